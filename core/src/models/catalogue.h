// The shipped model catalogue: the rows compiled into the program from
// "catalogue.json", checked once and kept for the life of the process.
//
// Rule: every row handed out is immutable and lives until the process ends;
// lookups compare ids byte for byte. A row may lack its commit, digest and
// address until the download road pins them from the hub's answer (see
// catalogue_pins.h); check_row checks them only when they are present.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace tolvar::models {

// One row of a table of files compiled into the program (the catalogue, the
// tool marks): its name and its bytes.
struct EmbeddedFile { std::string_view name; std::string_view bytes; };

enum class PromptStyle : std::uint8_t { standard, no_system };

struct Capabilities {
    bool vision = false;
    bool tools = false;
    bool reasoning = false;
    bool thinking_switch = false;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct RowShape {
    std::uint32_t layers = 0;
    std::uint32_t embd = 0;
    std::uint32_t heads = 0;
    std::uint32_t kv_heads = 0;
    std::uint32_t key_dim = 0;
    std::uint32_t value_dim = 0;
    std::uint32_t vocab = 0;
    std::optional<std::uint32_t> sliding_window;
    friend bool operator==(const RowShape&, const RowShape&) = default;
};

struct ProjectorFile {
    std::string filename;
    std::optional<std::string> url;     // absent until pinned
    std::uint64_t size_bytes = 0;
    std::optional<std::string> sha256;  // absent until pinned
    friend bool operator==(const ProjectorFile&, const ProjectorFile&) = default;
};

struct Verified {
    bool loaded = false;
    bool template_ok = false;  // "template"
    bool thinking_off = false;
    bool vision = false;
    bool tools = false;
    bool memory = false;
    std::optional<std::uint32_t> start_ms;
    std::string checked_on;
    friend bool operator==(const Verified&, const Verified&) = default;
};

// One file of a model the hub keeps split over several files; the row's
// filename is the first part's and its size the sum of the parts' sizes.
struct RowPart {
    std::string filename;
    std::uint64_t size_bytes = 0;       // an estimate until pinned
    std::optional<std::string> sha256;  // absent until pinned
    friend bool operator==(const RowPart&, const RowPart&) = default;
};

struct ModelRow {
    std::string id;
    std::string name;
    std::string family;
    std::string quant;
    std::string repo;
    std::string filename;
    std::optional<std::string> revision;  // absent until pinned
    std::optional<std::string> url;       // absent until pinned
    std::uint64_t size_bytes = 0;         // an estimate until pinned
    std::optional<std::string> sha256;    // absent until pinned
    std::string provider;
    std::string licence;
    std::string licence_url;
    bool non_commercial = false;
    std::uint32_t ctx_train = 0;
    Capabilities capabilities;
    RowShape shape;
    std::string note;
    std::optional<ProjectorFile> projector;
    PromptStyle prompt_style = PromptStyle::standard;
    std::map<std::string, Verified> verified;
    // The repository and file names were checked against the hub's own
    // pages; only such rows are offered.
    bool hub_verified = false;
    std::vector<RowPart> parts;  // empty for a single-file model

    // The model qualified for memory work (see inference/verification.h).
    bool is_memory_qualified() const;
    friend bool operator==(const ModelRow&, const ModelRow&) = default;
};

namespace catalogue {

struct File {
    std::vector<ModelRow> models;
    std::vector<ModelRow> embedding_models;
    std::vector<ModelRow> reranker_models;
};

// Errors are the sentences of the checks ("catalogue is not valid: …",
// "unknown catalogue schema 2", "row id '…' must be [A-Za-z0-9._-]+").
std::expected<File, std::string> parse_file_all(std::string_view text);
// (chat rows, embedding rows)
std::expected<std::pair<std::vector<ModelRow>, std::vector<ModelRow>>, std::string> parse_file(std::string_view text);
std::expected<std::vector<ModelRow>, std::string> parse(std::string_view text);

// Adds the row's id to `seen`; the first failing rule's text, or nothing.
std::optional<std::string> check_row(const ModelRow& row, std::set<std::string>& seen, bool embedding_kind);

// The four lists, each built on first use.
const std::vector<ModelRow>& chat_rows();
const std::vector<ModelRow>& projector_rows();
const std::vector<ModelRow>& embedding_rows();
const std::vector<ModelRow>& reranker_rows();

// The memory-qualified model: its digest equals the built-in one, ignoring
// ASCII case (by id while no digest is built in).
bool is_qualified_model(std::string_view id, std::string_view sha256);

// Chat rows, then projector, embedding and reranker rows; none when unknown.
const ModelRow* find(std::string_view id);
bool is_picture_only(std::string_view architecture, std::string_view id);

// The derived "{id}.mmproj" row of a chat row with a projector.
std::optional<ModelRow> projector_row(const ModelRow& row);

// The row in its catalogue-file form (absent pins left out).
json::Value to_json(const ModelRow& row);

// The embedded text (or, in test-hook builds, the file TOLVAR_TEST_CATALOGUE names).
std::string shipped_text();

}  // namespace catalogue
}  // namespace tolvar::models
