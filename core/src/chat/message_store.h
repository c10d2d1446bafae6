// MessageStore: the message tree of every thread, and the per-row writes a
// running reply makes.
//
// Messages of one thread that share a parent (roots counting as siblings)
// are versions of one another, ordered by creation (`n`); the thread's
// active_leaf_id names the tip of the branch shown. One rule: the store keeps
// the tree sound — a parent is always of the same thread, every insert
// becomes the active leaf, and the active leaf and the summary never name a
// deleted message. The handle borrows the connection of one ChatDb closure.
// append, append_to_active, regenerate, edit_as_new_branch, delete_subtree
// and finish each run one transaction of their own and must not be called
// inside another; several may follow each other in one closure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/records.h"
#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::chat {

struct NewMessage {
    std::string content;
    std::string attachments_json = "[]";
    std::string memory_refs_json = "[]";
    std::optional<std::string> reasoning;
    std::optional<std::string> model_ref;
    Role role = Role::user;

    // The empty assistant reply a chat turn starts with.
    static NewMessage empty();
};

struct VersionInfo {
    std::uint64_t index = 0;  // 1-based among the siblings, in creation order
    std::uint64_t count = 0;  // the message included
    friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// One message of a branch read upward from its tip, with its withheld mark.
struct BranchRow {
    Message message;
    bool withheld = false;
};

struct ViewMeta {
    VersionInfo version;
    bool no_covering_memory = false;
};

// The end of a reply, one value per column; none stores NULL.
struct FinishStats {
    std::string finish;
    std::optional<std::int64_t> tokens_in;
    std::optional<std::int64_t> tokens_out;
    std::optional<double> tps;
    std::optional<std::uint64_t> ttft_ms;
    std::optional<std::uint64_t> load_ms;
};

class MessageStore {
public:
    explicit MessageStore(db::Connection& conn) : conn_(conn) {}

    // Reading the tree.
    Result<Message> get(std::string_view message_id);
    Result<Message> get_in_thread(std::string_view thread_id, std::string_view message_id);
    Result<std::vector<Message>> path_to(std::string_view message_id);
    // The branch from message_id up towards its root, newest first, one row
    // at a time until `enough` (given the rows so far) says so or the root is
    // reached: a long chat costs what is read, not its length.
    Result<std::vector<BranchRow>> read_up(std::string_view message_id,
                                           const std::function<bool(const std::vector<BranchRow>&)>& enough);
    Result<std::vector<Message>> active_path(std::string_view thread_id);
    Result<std::string> leaf_under(std::string_view message_id);
    Result<std::vector<Message>> siblings(std::string_view message_id);
    Result<VersionInfo> version_info(std::string_view message_id);
    Result<std::vector<Message>> all(std::string_view thread_id);

    // Changing the tree.
    Result<Message> append(std::string_view thread_id, std::optional<std::string_view> parent_id, const NewMessage& message);
    Result<Message> append_to_active(std::string_view thread_id, const NewMessage& message);
    // append for a caller that already holds a transaction (or savepoint) on
    // the connection and commits several writes together; refused outside one.
    Result<Message> append_step(std::string_view thread_id, std::optional<std::string_view> parent_id,
                                const NewMessage& message);
    Result<std::string> switch_to_version(std::string_view thread_id, std::string_view message_id);
    Result<> set_active_leaf(std::string_view thread_id, std::string_view message_id);
    Result<Message> regenerate(std::string_view thread_id, std::string_view reply_id);
    Result<Message> edit_as_new_branch(std::string_view thread_id, std::string_view message_id, std::string_view new_text);
    Result<> delete_subtree(std::string_view thread_id, std::string_view message_id);

    // Single columns; each fails with UnknownMessage when no row changed.
    Result<> set_content(std::string_view message_id, std::string_view content);
    Result<> set_reasoning(std::string_view message_id, std::optional<std::string_view> reasoning);
    Result<> set_model_ref(std::string_view message_id, std::string_view model_ref);
    Result<> set_model_label(std::string_view message_id, std::optional<std::string_view> label);
    Result<> set_thinking_ms(std::string_view message_id, std::uint64_t thinking_ms);
    Result<> set_memories_available(std::string_view message_id, std::int64_t count);
    Result<> set_no_covering_memory(std::string_view message_id, bool flag);
    Result<> set_memory_refs(std::string_view message_id, std::string_view json_array);
    Result<> set_attachments_json(std::string_view message_id, std::string_view json_array);
    Result<> set_document_sources(std::string_view message_id, std::string_view json_array);
    Result<> set_notice(std::string_view message_id, std::optional<std::pair<std::string, std::string>> notice);

    // A person's message parked until a model is ready.
    Result<> mark_waiting(std::string_view message_id);
    Result<bool> clear_waiting(std::string_view message_id);
    Result<std::vector<Message>> waiting();

    Result<> mark_compare_answer(std::string_view message_id);
    Result<bool> is_compare_answer(std::string_view message_id);
    Result<bool> no_covering_memory(std::string_view message_id);
    // Start-up: every reply still streaming was cut off; answers how many.
    Result<std::uint64_t> fail_interrupted_replies();
    // Only hexadecimal ids are looked up; anything else is not in use.
    Result<bool> attachment_in_use(std::string_view attachment_id);
    // Version figures and flags of every message of the thread, in one query.
    Result<std::unordered_map<std::string, ViewMeta>> thread_view_meta(std::string_view thread_id);

    // Ends a reply in one transaction; "reply_finished" fires after the
    // commit, for "stop" and "end_turn" only.
    Result<> finish(std::string_view message_id, const FinishStats& stats);
    // Appends to content and (when not empty) reasoning; one statement.
    Result<> append_text(std::string_view message_id, std::string_view content, std::string_view reasoning);

private:
    Result<Message> insert_step(std::string_view thread_id, std::optional<std::string_view> parent_id,
                                const NewMessage& message, std::optional<std::string_view> finish,
                                std::optional<std::string_view> fork);
    Result<Message> insert_in_transaction(std::string_view thread_id, std::optional<std::string_view> parent_id,
                                          const NewMessage& message, std::optional<std::string_view> finish,
                                          std::optional<std::string_view> fork);
    template <class... Args>
    Result<> update_one(std::string_view message_id, std::string_view sql, const Args&... args);
    Result<> set_json_column(std::string_view column, std::string_view message_id, std::string_view json_array);

    db::Connection& conn_;
};

}  // namespace tolvar::chat
