/*
 * Keeps the process's table of pinned model rows in step with the pins file on disk.
 * pin_from_answer builds a new pin from the hub's answer, saves it to the file and then adds its
 * rows to the table; load() adds rows from the pins already in the file. Both go through
 * add_locked, which copies the shipped row and fills in the pinned commit, digests and sizes. The
 * table's one mutex guards the rows, and pin_from_answer also holds it while it reads and writes
 * the file. Rows are never removed or altered once added, so pointers to them outlive the lock.
 */
#include "models/catalogue_pins.h"
#include "regular_file.h"

#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core_error.h"
#include "durable_file.h"
#include "own_folder.h"
#include "json.h"
#include "models/hub_address.h"
#include "models/text.h"

namespace tolvar::models::catalogue_pins {

namespace {

using text::is_lower_hex;

// The rows sit in a deque because appending at its end leaves references to older elements valid;
// a vector could move them as it grows and break the pointers handed to callers.
struct Table {
    std::mutex lock;
    std::deque<ModelRow> rows;  // pinned rows and their projector rows
};

Table& table() {
    static Table t;
    return t;
}

// The caller must hold t.lock, since an append by another thread during the loop would be a data
// race.
const ModelRow* find_locked(Table& t, std::string_view id) {
    for (const auto& row : t.rows)
        if (row.id == id) return &row;
    return nullptr;
}

// The shipped rows a pin may stand for: chat rows and the companion
// (memory-search and passage-order) rows, which ship without a digest too.
const ModelRow* shipped_row(std::string_view id) {
    // The lists are searched in this order, so a chat row would win if an id stood in two of them.
    for (const auto* rows : {&catalogue::chat_rows(), &catalogue::embedding_rows(), &catalogue::reranker_rows()})
        for (const auto& row : *rows)
            if (row.id == id) return &row;
    return nullptr;
}

// Works on a copy, so the shipped row keeps its own values. The address is rebuilt with the pinned
// commit so that it names the same revision as the digest and size beside it.
ModelRow pinned_copy(const ModelRow& shipped, const CataloguePin& pin) {
    ModelRow row = shipped;
    row.revision = pin.revision;
    row.sha256 = pin.sha256;
    row.size_bytes = pin.size_bytes;
    row.url = hub_file_address(row.repo, pin.revision, row.filename);
    // Equal counts make index i valid in both lists; for a one-file row both are empty and the
    // loop does nothing.
    if (pin.parts.size() == row.parts.size()) {
        for (std::size_t i = 0; i < row.parts.size(); ++i) {
            row.parts[i].sha256 = pin.parts[i].sha256;
            row.parts[i].size_bytes = pin.parts[i].size_bytes;
        }
    }
    if (row.projector && pin.projector_sha256 && pin.projector_size_bytes) {
        row.projector->sha256 = pin.projector_sha256;
        row.projector->size_bytes = *pin.projector_size_bytes;
        row.projector->url = hub_file_address(row.repo, pin.revision, row.projector->filename);
    }
    return row;
}

// Adds the pin's rows unless the id is pinned already; answers the pinned row.
const ModelRow* add_locked(Table& t, const CataloguePin& pin) {
    // The first pin of an id wins, so loading the file again leaves the stored rows as they are.
    if (const ModelRow* existing = find_locked(t, pin.id)) return existing;
    const ModelRow* shipped = shipped_row(pin.id);
    if (!shipped) return nullptr;
    // projector_row is given the pinned row, not the shipped one, so it works from the pinned
    // projector values. The reference stays valid across the push_back below.
    const ModelRow& row = t.rows.emplace_back(pinned_copy(*shipped, pin));
    if (auto projector = catalogue::projector_row(row)) t.rows.push_back(std::move(*projector));
    return &row;
}

json::Parsed<CataloguePin> read_pin(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct CataloguePin"));
    CataloguePin pin;
    pin.id = TRY(json::required_string(v, "id"));
    pin.revision = TRY(json::required_string(v, "revision"));
    pin.sha256 = TRY(json::required_string(v, "sha256"));
    pin.size_bytes = TRY(json::required_u64(v, "size_bytes"));
    pin.projector_sha256 = TRY(json::optional_string(v, "projector_sha256"));
    pin.projector_size_bytes = TRY(json::optional_u64(v, "projector_size_bytes"));
    // Gathers the verdict on the parts; it is judged with the other fields at the end.
    bool parts_valid = true;
    if (auto it = v.find("parts"); it != v.end()) {
        if (!it->is_array()) return std::unexpected(json::invalid_type(*it, "a sequence"));
        std::uint64_t sum = 0;
        for (const auto& part : *it) {
            if (!part.is_object()) return std::unexpected(json::invalid_type(part, "struct PinnedPart"));
            PinnedPart p{TRY(json::required_string(part, "sha256")), TRY(json::required_u64(part, "size_bytes"))};
            parts_valid = parts_valid && is_lower_hex(p.sha256, 64) && p.size_bytes > 0;
            sum += p.size_bytes;
            pin.parts.push_back(std::move(p));
        }
        // The pin must fit the shipped row part for part, and its own size and digest must agree
        // with the list: parts of 40 and 60 bytes need size_bytes 100 and the first part's sha256.
        // A "parts" member that is present but empty is refused, even for a one-file row.
        const ModelRow* shipped = shipped_row(pin.id);
        parts_valid = parts_valid && !pin.parts.empty() && shipped && shipped->parts.size() == pin.parts.size() &&
                      sum == pin.size_bytes &&
                      pin.parts.front().sha256 == pin.sha256;
    } else if (const ModelRow* shipped = shipped_row(pin.id); shipped && !shipped->parts.empty()) {
        parts_valid = false;  // a split row's pin names every part
    }
    // The projector's digest and size come as a pair or not at all, which is what pinned_copy
    // relies on to fill in both.
    const bool valid = parts_valid && shipped_row(pin.id) && is_lower_hex(pin.revision, 40) && is_lower_hex(pin.sha256, 64) &&
                       pin.size_bytes > 0 && (!pin.projector_sha256 || is_lower_hex(*pin.projector_sha256, 64)) &&
                       pin.projector_sha256.has_value() == pin.projector_size_bytes.has_value();
    if (!valid) return std::unexpected(json::JsonError{"invalid catalogue pin"});
    return pin;
}

// Absent values are left out instead of written as null or an empty list; read_pin would refuse an
// empty "parts".
json::Value to_json(const CataloguePin& pin) {
    json::Value v = json::Value::object();
    v["id"] = pin.id;
    v["revision"] = pin.revision;
    v["sha256"] = pin.sha256;
    v["size_bytes"] = pin.size_bytes;
    if (pin.projector_sha256) v["projector_sha256"] = *pin.projector_sha256;
    if (pin.projector_size_bytes) v["projector_size_bytes"] = *pin.projector_size_bytes;
    if (!pin.parts.empty()) {
        json::Value parts = json::Value::array();
        for (const auto& part : pin.parts) parts.push_back(json::Value{{"sha256", part.sha256}, {"size_bytes", part.size_bytes}});
        v["parts"] = std::move(parts);
    }
    return v;
}

// Writes the whole list, so the caller must pass the old pins along with the new one.
std::expected<void, std::string> write_pins(const std::filesystem::path& data_folder, const std::vector<CataloguePin>& pins) {
    const auto path = pins_path(data_folder);
    // The models folder opened refusing a link at it, the pins placed in it.
    auto folder = own_folder::open(path.parent_path());
    if (!folder) return std::unexpected(fmt::format("could not open the models folder: {}", folder.error().message()));
    json::Value doc = json::Value::object();
    doc["version"] = 1;
    doc["pins"] = json::Value::array();
    for (const auto& pin : pins) doc["pins"].push_back(to_json(pin));
    // A catalogue's text that is no UTF-8 is kept as U+FFFD, never a failed save.
    const std::string text = doc.dump(2, ' ', false, json::Value::error_handler_t::replace);
    // Only the file name is passed, because it is resolved against the opened folder's descriptor.
    if (auto written = durable_file::replace(path.filename(), text, {.folder = folder->fd()}); !written)
        return std::unexpected(fmt::format("could not save the catalogue pins: {}", written.error().code.message()));
    return {};
}

}  // namespace

// An empty data folder gives the relative path "models/catalogue-pins.json", which read_pins uses
// to name the file under its root.
std::filesystem::path pins_path(const std::filesystem::path& data_folder) {
    return data_folder / "models" / "catalogue-pins.json";
}

// Takes no lock itself, so pin_from_answer can call it while holding the table's mutex, which is
// not recursive.
std::vector<CataloguePin> read_pins(const std::filesystem::path& data_folder) {
    // Through no link at the models folder or at the file, as they are written.
    auto file = read_regular_file_under(data_folder, pins_path({}), 64u << 20);
    if (!file) return {};
    auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()));
    if (!doc || !doc->is_object()) return {};
    auto version = json::required_u64(*doc, "version");
    auto list = doc->find("pins");
    if (!version || *version != 1 || list == doc->end() || !list->is_array()) return {};
    std::vector<CataloguePin> pins;
    std::set<std::string> seen;
    for (const auto& entry : *list) {
        auto pin = read_pin(entry);
        // All or nothing: one bad entry or repeated id discards the pins already gathered too.
        if (!pin || !seen.insert(pin->id).second) return {};
        pins.push_back(std::move(*pin));
    }
    return pins;
}

void load(const std::filesystem::path& data_folder) {
    const auto pins = read_pins(data_folder);
    auto& t = table();
    std::lock_guard guard(t.lock);
    for (const auto& pin : pins) add_locked(t, pin);
}

std::expected<const ModelRow*, std::string> pin_from_answer(const std::filesystem::path& data_folder, std::string_view id,
                                                            std::string_view body) {
    const ModelRow* shipped = shipped_row(id);
    if (!shipped) return std::unexpected("no such catalogue model");
    auto& t = table();
    // Held to the end, so two threads pinning at once cannot both read the old list and then
    // overwrite each other's addition.
    std::lock_guard guard(t.lock);
    if (const ModelRow* existing = find_locked(t, id)) return existing;
    // A pin written by an earlier run stands, even when this process has not loaded it.
    for (const auto& pin : read_pins(data_folder))
        if (pin.id == id) return add_locked(t, pin);

    auto doc = json::parse(body);
    if (!doc || !doc->is_object()) return std::unexpected("the hub's answer could not be read");
    auto sha = json::optional_string(*doc, "sha");
    // Three cases end here: "sha" of the wrong type, "sha" absent, and a value that is not 40
    // lowercase hex digits.
    if (!sha || !*sha || !is_lower_hex(**sha, 40)) return std::unexpected("the hub's answer names no commit");
    // The first sibling with the wanted name decides. If its "lfs" data is missing or malformed,
    // or its size is zero, the answer is nothing, and the caller reports the file as not listed.
    auto lfs_of = [&](std::string_view filename) -> std::optional<std::pair<std::string, std::uint64_t>> {
        auto siblings = doc->find("siblings");
        if (siblings == doc->end() || !siblings->is_array()) return std::nullopt;
        for (const auto& s : *siblings) {
            if (!s.is_object()) continue;
            auto name = json::optional_string(s, "rfilename");
            if (!name || *name != filename) continue;
            auto lfs = s.find("lfs");
            if (lfs == s.end() || !lfs->is_object()) return std::nullopt;
            auto digest = json::required_string(*lfs, "sha256");
            auto size = json::required_u64(*lfs, "size");
            if (!digest || !size || !is_lower_hex(*digest, 64) || *size == 0) return std::nullopt;
            return std::pair{*digest, *size};
        }
        return std::nullopt;
    };
    const auto file = lfs_of(shipped->filename);
    if (!file) return std::unexpected(fmt::format("the hub's answer does not list {}", shipped->filename));
    // For a split row this digest must equal the first part's, or read_pin would refuse the saved
    // pin; the shipped row's filename therefore has to name its first part.
    CataloguePin pin{std::string(id), **sha, file->first, file->second, {}, {}, {}};
    if (!shipped->parts.empty()) {
        // Reset before summing, or the first part would count twice: parts of 40 and 60 bytes
        // would give 140 instead of 100.
        pin.size_bytes = 0;
        for (const auto& part : shipped->parts) {
            const auto listed = lfs_of(part.filename);
            if (!listed) return std::unexpected(fmt::format("the hub's answer does not list {}", part.filename));
            pin.parts.push_back({listed->first, listed->second});
            pin.size_bytes += listed->second;
        }
    }
    if (shipped->projector) {
        const auto projector = lfs_of(shipped->projector->filename);
        if (!projector) return std::unexpected(fmt::format("the hub's answer does not list {}", shipped->projector->filename));
        pin.projector_sha256 = projector->first;
        pin.projector_size_bytes = projector->second;
    }
    auto pins = read_pins(data_folder);
    pins.push_back(pin);
    // Saved before the row is added, so a failed save leaves the id unpinned in this process as
    // well.
    if (auto written = write_pins(data_folder, pins); !written) return std::unexpected(written.error());
    return add_locked(t, pin);
}

// Takes the lock itself, so it must not be called by code already holding it. Null means that the
// id has no pinned row.
const ModelRow* pinned_row(std::string_view id) {
    auto& t = table();
    std::lock_guard guard(t.lock);
    return find_locked(t, id);
}

}  // namespace tolvar::models::catalogue_pins
