// ThreadStore: the conversations themselves — made, read, listed, filed,
// renamed, searched and deleted. The messages inside a thread belong to
// MessageStore, its tags to TagStore.
//
// One rule: every read selects thread_columns and reads it with
// thread_from_row, so every caller sees the same record (tags and preview
// included). Private threads are found by id but never listed or searched.
// Names, tags, titles and search text are folded with full Unicode case
// mapping in the program, never by SQLite (whose lower() knows ASCII only).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistants/records.h"
#include "chat/records.h"
#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::chat {

struct NewThread {
    std::string title;
    std::optional<std::string> assistant_id;
    std::optional<std::string> model_ref;
};

struct ThreadSearchHit {
    std::string thread_id;
    std::string title;
    std::string message_id;
    std::string snippet;
    friend bool operator==(const ThreadSearchHit&, const ThreadSearchHit&) = default;
};

// A "path" member read from a message's stored attachment list. Sync can
// write that list, so the path is not trusted: whoever removes it must first
// check that it lies inside the attachments folder.
struct UntrustedAttachmentPath {
    std::string path;
    friend bool operator==(const UntrustedAttachmentPath&, const UntrustedAttachmentPath&) = default;
};

inline constexpr std::int64_t search_pool = 500;

// A page of a list: up to limit rows (every row without one) after skipping offset.
struct ListPage {
    std::optional<std::uint64_t> limit;
    std::uint64_t offset = 0;
};

// The sixteen expressions every thread read selects, in thread_from_row's order.
extern const std::string thread_columns;

class ThreadStore {
public:
    explicit ThreadStore(db::Connection& conn) : conn_(conn) {}

    Result<Thread> create(const NewThread& request, bool private_thread);
    Result<Thread> get(std::string_view thread_id);
    // Pinned first, then latest activity; never private threads. The whole
    // list, or one page of it.
    Result<std::vector<Thread>> list_tagged(bool include_archived, std::optional<std::string_view> tag,
                                            ListPage page = {});
    // Every word must occur; the last may be a word's beginning. Best first
    // by bm25 among the newest search_pool matches (more while too few show).
    Result<std::vector<ThreadSearchHit>> search_tagged(std::string_view query, std::optional<std::string_view> tag,
                                                       std::uint32_t limit);

    Result<> rename(std::string_view thread_id, std::string_view title);
    Result<bool> title_taken(std::string_view title, std::string_view except_thread_id);
    Result<> set_folder(std::string_view thread_id, std::optional<std::string_view> folder);
    Result<> set_params(std::string_view thread_id, const std::optional<assistants::GenerationParams>& params);
    Result<> set_summary(std::string_view thread_id, std::optional<std::pair<std::string, std::string>> summary);
    Result<> set_pinned(std::string_view thread_id, bool pinned);
    Result<> set_archived(std::string_view thread_id, bool archived);
    Result<> set_assistant(std::string_view thread_id, std::optional<std::string_view> assistant_id);
    Result<> set_model_ref(std::string_view thread_id, std::optional<std::string_view> model_ref);
    Result<bool> set_model_ref_if_unset(std::string_view thread_id, std::string_view model_ref);
    Result<std::uint64_t> clear_model_ref_matching(std::string_view model_id);

    // The saved forms of a chat (chat/thread_export.cpp); they read, never write.
    // JSON: the thread and every message of every branch, members sorted at
    // every depth, two-space indents. Markdown: the title and the shown branch.
    Result<std::string> export_json(std::string_view thread_id);
    // A local model's name for its id, for the headings people read; without
    // one (or when it has none) a heading keeps the reference as stored.
    using ModelNamer = std::function<std::optional<std::string>(std::string_view model_id)>;
    Result<std::string> export_markdown(std::string_view thread_id, const ModelNamer& name_of = {});

    // One transaction; answers the attachment paths the caller removes.
    Result<std::vector<UntrustedAttachmentPath>> delete_thread(std::string_view thread_id);
    // Every private thread, each in its own transaction; stops at the first failure.
    Result<std::vector<UntrustedAttachmentPath>> delete_private();

private:
    template <class... Args>
    Result<> update_one(std::string_view thread_id, std::string_view sql, const Args&... args);
    db::Connection& conn_;
};

// The folder name as stored (trimmed), or the sentence that refuses it.
Result<std::string> normalize_folder(std::string_view name);

// The FTS5 match expression of a person's query: quoted words, the last a
// prefix; empty when the query has no word.
std::string match_expression(std::string_view query);

// The document search's terms: each query word as a phrase; each word to
// widen of more than three characters as a prefix; each Arabic one as a
// phrase and with the article "ال" in front. The caller joins them with " OR ".
std::vector<std::string> fts_terms(const std::vector<std::string>& query_words,
                                   const std::vector<std::string>& widen_words);

}  // namespace tolvar::chat
