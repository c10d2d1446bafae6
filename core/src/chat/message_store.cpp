/*
 * Keeps each thread's messages as a tree in SQLite, where a row points at its parent and the
 * thread row points at the tip of the branch on show. New versions never overwrite old ones: a
 * regenerated or edited message goes in as another child of the same parent, through one shared
 * insert that also moves the active leaf. Reads walk the tree up to the root or down to the newest
 * leaf. A reply is a row whose finish column is NULL while it runs; text is appended to it in
 * place until its end is recorded. No state is held here besides the borrowed connection, so
 * callers decide how calls are grouped.
 */
#include "chat/message_store.h"

#include "chat/attachments.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "chat/attachments.h"
#include "chat/rows.h"
#include "chat/rules.h"
#include "db/sql_ids.h"
#include "db/tx.h"
#include "records/checks.h"
#include "sync/kept_stamps.h"
#include "utf8.h"
#include "webhook/notify.h"

namespace tolvar::chat {

namespace {

// Stored in the finish column of user rows. mark_waiting writes it and clear_waiting and waiting
// match on it, so the three must share one spelling.
constexpr std::string_view waiting_mark = "waiting";

// The text is built on the first call and reused, since the column list does not change while the
// program runs.
const std::string& select_by_id() {
    static const std::string sql = fmt::format("SELECT {} FROM message WHERE id = ?1", message_columns);
    return sql;
}

// Returned as a CoreError so that callers can wrap it in std::unexpected or hand it to
// rows::update_one as the error for a row that is not there.
CoreError unknown_message(std::string_view id) { return errors::UnknownMessage{std::string(id)}; }
Result<std::string> text_of_row(const db::Statement& row) { return row.text(0); }

// Millisecond figures are unsigned; SQLite integers are signed.
Result<std::optional<std::int64_t>> signed_millis(std::optional<std::uint64_t> value) {
    // An absent figure stays absent, so the column gets NULL and not 0.
    if (!value) return std::optional<std::int64_t>{};
    // INT64_MAX itself still passes: 9223372036854775807 is stored, 9223372036854775808 is
    // refused. Without this check the cast below would turn the larger figure negative.
    if (*value > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(CoreError::storage(fmt::format("integer {} is too large for the database", *value)));
    return std::optional<std::int64_t>(static_cast<std::int64_t>(*value));
}

}  // namespace

NewMessage NewMessage::empty() {
    NewMessage m;
    // The member default is Role::user, so the role has to be set here; the content stays empty
    // and both JSON columns keep "[]".
    m.role = Role::assistant;
    return m;
}

// --- reading the tree ---

Result<Message> MessageStore::get(std::string_view message_id) {
    auto found = TRY(rows::read_first(conn_, select_by_id(), message_from_row, message_id));
    if (!found) return std::unexpected(unknown_message(message_id));
    return std::move(*found);
}

// A message that exists in another thread gives the same error as one that does not exist. The
// methods that change the tree by thread and message id call this first, which keeps one thread's
// leaf from naming another thread's message.
Result<Message> MessageStore::get_in_thread(std::string_view thread_id, std::string_view message_id) {
    auto message = TRY(get(message_id));
    if (message.thread_id != thread_id) return std::unexpected(unknown_message(message_id));
    return message;
}

// Answers the branch from the root down to message_id, that message included. The recursive query
// collects ids upward, and ORDER BY n then turns them round, because a parent is inserted before
// its children and so has the smaller n.
Result<std::vector<Message>> MessageStore::path_to(std::string_view message_id) {
    // Called only for its error: without it an unknown id would give an empty path instead of
    // UnknownMessage.
    TRY(get(message_id));
    // UNION, not UNION ALL, drops ids already collected, so the recursion ends even if the parent
    // links form a loop.
    static const std::string sql = fmt::format(
        "WITH RECURSIVE up(id) AS ( SELECT id FROM message WHERE id = ?1 UNION SELECT m.parent_id FROM message m "
        "JOIN up ON m.id = up.id WHERE m.parent_id IS NOT NULL ) SELECT {} FROM message WHERE id IN (SELECT id FROM "
        "up) ORDER BY n",
        message_columns);
    return rows::read_all(conn_, sql, message_from_row, message_id);
}

// Walks one parent link per pass with a single prepared statement that is bound again for each
// row, so stopping early leaves the older rows unread.
Result<std::vector<BranchRow>> MessageStore::read_up(
    std::string_view message_id, const std::function<bool(const std::vector<BranchRow>&)>& enough) {
    static const std::string sql =
        fmt::format("SELECT {}, withheld_from_context FROM message WHERE id = ?1", message_columns);
    auto stmt = TRY(rows::bound(conn_, sql, message_id));
    std::vector<BranchRow> out;
    std::unordered_set<std::string> seen;
    while (true) {
        // No row on the first pass means message_id is unknown. On a later pass it means a parent
        // id leads nowhere, and the branch read so far is returned as it is.
        if (!TRY(rows::step(stmt))) {
            if (out.empty()) return std::unexpected(unknown_message(message_id));
            break;
        }
        // Index 22 is withheld_from_context, the column right after message_columns. The number
        // counts on that list having 22 entries, 0 to 21, and has to change together with it.
        BranchRow row{TRY(message_from_row(stmt)), stmt.int64(22) == 1};
        // A damaged store could hold a loop; it ends where it turns back.
        if (!seen.insert(row.message.id).second) break;
        // Copied out first, because the next line moves row away and the parent id is still needed
        // for the next bind.
        std::optional<std::string> parent = row.message.parent_id;
        out.push_back(std::move(row));
        // The row is already in out, so enough sees at least one row, and the row that makes it
        // answer true is part of the result. At a root it is not asked at all.
        if (!parent || enough(out)) break;
        // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
        // has to come before the bind.
        stmt.reset();
        if (auto b = stmt.bind(1, *parent); !b) return std::unexpected(CoreError::from_sqlite(b.error()));
    }
    return out;
}

// Two levels of optional are in play: the outer one is empty when the thread does not exist, which
// is an error, and the inner one when the thread has no active leaf, which gives an empty path.
Result<std::vector<Message>> MessageStore::active_path(std::string_view thread_id) {
    auto row = TRY(rows::read_first(
        conn_, "SELECT active_leaf_id FROM thread WHERE id = ?1",
        [](const db::Statement& s) -> Result<std::optional<std::string>> { return s.optional_text(0); }, thread_id));
    if (!row) return std::unexpected(rows::unknown_thread(thread_id));
    if (!*row) return std::vector<Message>{};
    return path_to(**row);
}

// Goes down by taking the newest child at each level until a message has none. If A has children B
// and C, C is the newer and C has one child D, then the leaf under A is D, while the leaf under a
// childless B is B itself.
Result<std::string> MessageStore::leaf_under(std::string_view message_id) {
    std::string leaf = TRY(get(message_id)).id;
    while (true) {
        auto child = TRY(rows::read_first(conn_, "SELECT id FROM message WHERE parent_id = ?1 ORDER BY n DESC LIMIT 1",
                                          text_of_row, leaf));
        if (!child) return leaf;
        leaf = std::move(*child);
    }
}

// Includes the message itself. The comparison is IS and not =, because a root has a NULL parent
// and = never matches NULL; with IS the roots of a thread find one another.
Result<std::vector<Message>> MessageStore::siblings(std::string_view message_id) {
    auto message = TRY(get(message_id));
    static const std::string sql =
        fmt::format("SELECT {} FROM message WHERE thread_id = ?1 AND parent_id IS ?2 ORDER BY n", message_columns);
    return rows::read_all(conn_, sql, message_from_row, message.thread_id, message.parent_id);
}

// Fetches ids only, so no message text is read to work out a position. Siblings of either role
// count here, whereas thread_view_meta numbers each role apart.
Result<VersionInfo> MessageStore::version_info(std::string_view message_id) {
    struct Place {
        std::string thread_id;
        std::optional<std::string> parent_id;
    };
    auto place = TRY(rows::read_first(
        conn_, "SELECT thread_id, parent_id FROM message WHERE id = ?1",
        [](const db::Statement& s) -> Result<Place> { return Place{s.text(0), s.optional_text(1)}; }, message_id));
    if (!place) return std::unexpected(unknown_message(message_id));
    auto ids = TRY(rows::read_all(conn_, "SELECT id FROM message WHERE thread_id = ?1 AND parent_id IS ?2 ORDER BY n",
                                  text_of_row, place->thread_id, place->parent_id));
    // With sibling ids a, b, c in creation order, b gets index 2 and count 3. An index left at 0
    // would mean the message was not among its siblings.
    VersionInfo info{0, ids.size()};
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == message_id) info.index = i + 1;
    return info;
}

// An unknown thread gives an empty list, not an error.
Result<std::vector<Message>> MessageStore::all(std::string_view thread_id) {
    static const std::string sql = fmt::format("SELECT {} FROM message WHERE thread_id = ?1 ORDER BY n", message_columns);
    return rows::read_all(conn_, sql, message_from_row, thread_id);
}

// --- changing the tree ---

Result<Message> MessageStore::insert_step(std::string_view thread_id, std::optional<std::string_view> parent_id,
                                          const NewMessage& message, std::optional<std::string_view> finish,
                                          std::optional<std::string_view> fork) {
    // The checks on the text and on the thread and parent come before the first write, so refused
    // input leaves the database unchanged even when the caller's transaction goes on.
    TRY(rows::checked(message_rules, {{"content", message.content},
                                  {"attachments_json", message.attachments_json},
                                  {"memory_refs_json", message.memory_refs_json},
                                  {"reasoning", records::field(message.reasoning)},
                                  {"model_ref", records::field(message.model_ref)}}));
    if (!TRY(rows::exists(conn_, "SELECT 1 FROM thread WHERE id = ?1", thread_id)))
        return std::unexpected(rows::unknown_thread(thread_id));
    // Looking for the id together with thread_id keeps a branch within one thread; a parent from
    // another thread is reported as unknown. Without a parent the message becomes a root.
    if (parent_id &&
        !TRY(rows::exists(conn_, "SELECT 1 FROM message WHERE id = ?1 AND thread_id = ?2", *parent_id, thread_id)))
        return std::unexpected(unknown_message(*parent_id));

    // The id is made by SQLite inside the statement, and RETURNING is how it gets back here for
    // the steps below.
    static const std::string insert = fmt::format(
        "INSERT INTO message (id, thread_id, parent_id, role, content, reasoning, attachments_json, model_ref, "
        "finish, created_at, memory_refs_json) VALUES ({}, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, {}, ?9) RETURNING id",
        db::uuid_v4_sql, db::now_sql);
    auto id = TRY(rows::read_first(conn_, insert, text_of_row, thread_id, parent_id, role_text(message.role),
                                   message.content, message.reasoning, message.attachments_json, message.model_ref,
                                   finish, message.memory_refs_json));
    if (!id) return std::unexpected(CoreError::storage("the message insert returned no id"));

    // The new message becomes the tip shown, whichever branch was active before. This runs in the
    // same transaction as the insert, so the leaf and the row appear together.
    static const std::string leaf =
        fmt::format("UPDATE thread SET active_leaf_id = ?2, updated_at = {} WHERE id = ?1", db::now_sql);
    TRY(rows::execute(conn_, leaf, thread_id, *id));

    // Sync fills these only once it is switched on for the store.
    TRY(rows::execute(conn_,
                      "UPDATE message SET authored_parent_id = COALESCE(authored_parent_id, parent_id), fork = CASE "
                      "WHEN EXISTS ( SELECT 1 FROM message o WHERE o.thread_id = message.thread_id AND o.n < "
                      "message.n AND ((o.parent_id IS NULL AND message.parent_id IS NULL) OR o.parent_id = "
                      "message.parent_id) ) THEN COALESCE(?2, CASE WHEN message.role = 'user' THEN 'edit' ELSE "
                      "'regenerate' END) ELSE NULL END WHERE id = ?1 AND EXISTS (SELECT 1 FROM sync_self)",
                      *id, fork));
    // Read back from the table and not built from the input, so the result also holds what SQL
    // filled in. When the sync_self table has a row, that includes fork: NULL for the first child
    // of a parent, and for a later one the caller's value, or else 'edit' for a user message and
    // 'regenerate' for another role.
    return get(*id);
}

Result<Message> MessageStore::insert_in_transaction(std::string_view thread_id,
                                                    std::optional<std::string_view> parent_id,
                                                    const NewMessage& message, std::optional<std::string_view> finish,
                                                    std::optional<std::string_view> fork) {
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // change the thread or the parent between the checks in insert_step and its writes.
    auto tx = TRY(db::Tx::immediate(conn_));
    auto stored = TRY(insert_step(thread_id, parent_id, message, finish, fork));
    TRY(tx.commit());
    return stored;
}

Result<Message> MessageStore::append(std::string_view thread_id, std::optional<std::string_view> parent_id,
                                     const NewMessage& message) {
    // The finish value is NULL, so an assistant message added this way counts as still running
    // until finish() is called on it.
    return insert_in_transaction(thread_id, parent_id, message, std::nullopt, std::nullopt);
}

Result<Message> MessageStore::append_step(std::string_view thread_id, std::optional<std::string_view> parent_id,
                                          const NewMessage& message) {
    // Autocommit is on exactly when no transaction is open. The insert and the leaf update would
    // then commit one by one, and a failure between them could leave a message that is not the
    // active leaf.
    if (conn_.autocommit()) return std::unexpected(CoreError::storage("append_step needs an open transaction"));
    return insert_step(thread_id, parent_id, message, std::nullopt, std::nullopt);
}

Result<Message> MessageStore::append_to_active(std::string_view thread_id, const NewMessage& message) {
    auto row = TRY(rows::read_first(
        conn_, "SELECT active_leaf_id FROM thread WHERE id = ?1",
        [](const db::Statement& s) -> Result<std::optional<std::string>> { return s.optional_text(0); }, thread_id));
    if (!row) return std::unexpected(rows::unknown_thread(thread_id));
    // A thread without an active leaf gets the message as a root.
    if (!*row) return append(thread_id, std::nullopt, message);
    return append(thread_id, std::string_view(**row), message);
}

// Leaves updated_at alone, so changing the branch on show does not count as a change to the
// thread.
Result<> MessageStore::set_active_leaf(std::string_view thread_id, std::string_view message_id) {
    TRY(get_in_thread(thread_id, message_id));
    TRY(rows::execute(conn_, "UPDATE thread SET active_leaf_id = ?2 WHERE id = ?1", thread_id, message_id));
    return {};
}

// The chosen version need not be a tip: the thread is set to the newest leaf below it, and that
// leaf's id is returned. Picking an older answer thus brings back the conversation that followed
// it.
Result<std::string> MessageStore::switch_to_version(std::string_view thread_id, std::string_view message_id) {
    TRY(get_in_thread(thread_id, message_id));
    auto leaf = TRY(leaf_under(message_id));
    TRY(set_active_leaf(thread_id, leaf));
    return leaf;
}

// The old reply stays as it is. The new one is an empty sibling under the same parent with the
// same model_ref and no finish value, ready to be filled by append_text.
Result<Message> MessageStore::regenerate(std::string_view thread_id, std::string_view reply_id) {
    auto reply = TRY(get_in_thread(thread_id, reply_id));
    if (reply.role != Role::assistant)
        return std::unexpected(CoreError(errors::InvalidChatOperation{"only an assistant reply can be regenerated"}));
    NewMessage fresh = NewMessage::empty();
    fresh.model_ref = reply.model_ref;
    // A view into reply, which therefore has to outlive the insert.
    std::optional<std::string_view> parent;
    if (reply.parent_id) parent = *reply.parent_id;
    return insert_in_transaction(thread_id, parent, fresh, std::nullopt, "regenerate");
}

Result<Message> MessageStore::edit_as_new_branch(std::string_view thread_id, std::string_view message_id,
                                                 std::string_view new_text) {
    // Trimming serves only this test; the text is stored with its outer spaces as given.
    if (utf8::trim(new_text).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    TRY(rows::checked(message_rules, {{"content", new_text}}));
    auto edited = TRY(get_in_thread(thread_id, message_id));
    // Role, attachments, memory references and model carry over from the edited message. Its
    // reasoning does not, so the new version has none.
    NewMessage version;
    version.content = std::string(new_text);
    version.role = edited.role;
    version.attachments_json = edited.attachments_json;
    version.memory_refs_json = edited.memory_refs_json;
    version.model_ref = edited.model_ref;
    // An edited assistant reply is complete at once. With a NULL finish it would look like a
    // running reply, and fail_interrupted_replies would later mark it 'error'.
    std::optional<std::string_view> finish;
    if (edited.role == Role::assistant) finish = "stop";
    std::optional<std::string_view> parent;
    if (edited.parent_id) parent = *edited.parent_id;
    return insert_in_transaction(thread_id, parent, version, finish, "edit");
}

Result<> MessageStore::delete_subtree(std::string_view thread_id, std::string_view message_id) {
    // Besides checking the thread, this keeps the parent id, which is needed after the row is gone
    // to find a new active leaf.
    auto doomed = TRY(get_in_thread(thread_id, message_id));
    auto tx = TRY(db::Tx::immediate(conn_));
    struct Marks {
        std::optional<std::string> active_leaf_id;
        std::optional<std::string> summary_through_id;
    };
    // Both marks and the ids of the subtree are read before the DELETE; afterwards the walk down
    // from message_id would find nothing to compare them with.
    auto marks = TRY(rows::read_first(
        conn_, "SELECT active_leaf_id, summary_through_id FROM thread WHERE id = ?1",
        [](const db::Statement& s) -> Result<Marks> { return Marks{s.optional_text(0), s.optional_text(1)}; },
        thread_id));
    if (!marks) return std::unexpected(rows::unknown_thread(thread_id));
    auto subtree = TRY(rows::read_all(conn_,
                                      "WITH RECURSIVE down(id) AS ( SELECT id FROM message WHERE id = ?1 UNION SELECT "
                                      "m.id FROM message m JOIN down ON m.parent_id = down.id ) SELECT id FROM down",
                                      text_of_row, message_id));
    auto in_subtree = [&](const std::optional<std::string>& id) {
        return id && std::find(subtree.begin(), subtree.end(), *id) != subtree.end();
    };
    // Has to be made before the DELETE, since drop_changed takes it afterwards to deal with what
    // the removal changed.
    const sync::kept_stamps::Touched touched(conn_);
    TRY(rows::execute(conn_, "DELETE FROM message WHERE id = ?1", message_id));
    // As deleting the chat: the removal of what a restore brought is kept,
    // and no digest of the deleted words stays.
    TRY(sync::kept_stamps::drop_changed(conn_, touched));
    // The summary reaches up to the message it names. When that message goes, text and mark are
    // cleared together, so no summary is left that rests on deleted words.
    if (in_subtree(marks->summary_through_id))
        TRY(rows::execute(conn_, "UPDATE thread SET summary = NULL, summary_through_id = NULL WHERE id = ?1", thread_id));
    // The new leaf comes from the newest sibling left, or failing that from the parent, which by
    // then has no children and so is the leaf itself. With neither, leaf stays empty and NULL is
    // stored. Deleting C from siblings A, B, C, for example, moves the thread to the leaf under B.
    // An active leaf outside the subtree is not touched.
    if (in_subtree(marks->active_leaf_id)) {
        std::optional<std::string> leaf;
        auto sibling = TRY(rows::read_first(
            conn_, "SELECT id FROM message WHERE thread_id = ?1 AND parent_id IS ?2 ORDER BY n DESC LIMIT 1",
            text_of_row, thread_id, doomed.parent_id));
        if (sibling) leaf = TRY(leaf_under(*sibling));
        else if (doomed.parent_id) leaf = TRY(leaf_under(*doomed.parent_id));
        TRY(rows::execute(conn_, "UPDATE thread SET active_leaf_id = ?2 WHERE id = ?1", thread_id, leaf));
    }
    TRY(tx.commit());
    return {};
}

// --- single columns ---

template <class... Args>
Result<> MessageStore::update_one(std::string_view message_id, std::string_view sql, const Args&... args) {
    // message_id is bound as ?1 and the further arguments from ?2 on, so each statement passed in
    // has to number its parameters that way. Storing the value a row already has still counts as a
    // changed row in SQLite and is no error.
    return rows::update_one(conn_, unknown_message(message_id), sql, message_id, args...);
}

Result<> MessageStore::set_content(std::string_view id, std::string_view content) {
    return update_one(id, "UPDATE message SET content = ?2 WHERE id = ?1", content);
}
// Without a value the column is set to NULL, which removes the reasoning.
Result<> MessageStore::set_reasoning(std::string_view id, std::optional<std::string_view> reasoning) {
    TRY(rows::checked(message_rules, {{"reasoning", reasoning}}));
    return update_one(id, "UPDATE message SET reasoning = ?2 WHERE id = ?1", reasoning);
}
Result<> MessageStore::set_model_ref(std::string_view id, std::string_view model_ref) {
    TRY(rows::checked(message_rules, {{"model_ref", model_ref}}));
    return update_one(id, "UPDATE message SET model_ref = ?2 WHERE id = ?1", model_ref);
}
Result<> MessageStore::set_model_label(std::string_view id, std::optional<std::string_view> label) {
    TRY(rows::checked(message_rules, {{"model_label", label}}));
    return update_one(id, "UPDATE message SET model_label = ?2 WHERE id = ?1", label);
}
Result<> MessageStore::set_thinking_ms(std::string_view id, std::uint64_t thinking_ms) {
    // A figure beyond the signed range fails here, before the row is touched.
    auto value = TRY(signed_millis(thinking_ms));
    return update_one(id, "UPDATE message SET thinking_ms = ?2 WHERE id = ?1", value);
}
Result<> MessageStore::set_memories_available(std::string_view id, std::int64_t count) {
    return update_one(id, "UPDATE message SET memories_available = ?2 WHERE id = ?1", count);
}
Result<> MessageStore::set_no_covering_memory(std::string_view id, bool flag) {
    return update_one(id, "UPDATE message SET no_covering_memory = ?2 WHERE id = ?1", flag);
}

// A column name cannot be a bound parameter, so it is written into the SQL text. Pass only fixed
// names from the code, as the three callers below do; the same name also selects the rule that
// checks the value.
Result<> MessageStore::set_json_column(std::string_view column, std::string_view id, std::string_view json_array) {
    TRY(rows::checked(message_rules, {{column, json_array}}));
    return update_one(id, fmt::format("UPDATE message SET {} = ?2 WHERE id = ?1", column), json_array);
}
Result<> MessageStore::set_memory_refs(std::string_view id, std::string_view json_array) {
    return set_json_column("memory_refs_json", id, json_array);
}
Result<> MessageStore::set_attachments_json(std::string_view id, std::string_view json_array) {
    return set_json_column("attachments_json", id, json_array);
}
Result<> MessageStore::set_document_sources(std::string_view id, std::string_view json_array) {
    return set_json_column("document_sources_json", id, json_array);
}

// Kind and text are written by one statement, so a row never has a new kind with an old text.
// Passing no notice sets both to NULL.
Result<> MessageStore::set_notice(std::string_view id, std::optional<std::pair<std::string, std::string>> notice) {
    auto [kind, text] = rows::pair_or_nulls(std::move(notice));
    TRY(rows::checked(message_rules, {{"notice_kind", records::field(kind)}, {"notice_text", records::field(text)}}));
    return update_one(id, "UPDATE message SET notice_kind = ?2, notice_text = ?3 WHERE id = ?1", kind, text);
}

// --- waiting and marks ---

Result<> MessageStore::mark_waiting(std::string_view id) {
    // Because of the role condition, an assistant message's id changes no row and is reported as
    // UnknownMessage.
    return update_one(id, "UPDATE message SET finish = ?2 WHERE id = ?1 AND role = 'user'", waiting_mark);
}

// True only for the call that really removed the mark. A second call, an unknown id or a message
// that was not waiting gives false and no error, so the answer can decide who goes on with the
// message.
Result<bool> MessageStore::clear_waiting(std::string_view id) {
    return TRY(rows::execute(conn_, "UPDATE message SET finish = NULL WHERE id = ?1 AND role = 'user' AND finish = ?2",
                             id, waiting_mark)) == 1;
}

// Covers all threads, oldest message first.
Result<std::vector<Message>> MessageStore::waiting() {
    static const std::string sql =
        fmt::format("SELECT {} FROM message WHERE role = 'user' AND finish = ?1 ORDER BY n", message_columns);
    return rows::read_all(conn_, sql, message_from_row, waiting_mark);
}

Result<> MessageStore::mark_compare_answer(std::string_view id) {
    return update_one(id, "UPDATE message SET compare_answer = 1 WHERE id = ?1");
}

namespace {
Result<bool> flag_column(db::Connection& conn, std::string_view sql, std::string_view id) {
    auto value = TRY(rows::read_first(conn, sql, [](const db::Statement& s) -> Result<std::int64_t> { return s.int64(0); }, id));
    if (!value) return std::unexpected(unknown_message(id));
    return *value == 1;
}
}  // namespace

Result<bool> MessageStore::is_compare_answer(std::string_view id) {
    return flag_column(conn_, "SELECT compare_answer FROM message WHERE id = ?1", id);
}

Result<bool> MessageStore::no_covering_memory(std::string_view id) {
    return flag_column(conn_, "SELECT no_covering_memory FROM message WHERE id = ?1", id);
}

// A NULL finish on an assistant row is the sign of a running reply, and this cannot tell a live
// one from one cut off. It therefore has to run before a new reply begins.
Result<std::uint64_t> MessageStore::fail_interrupted_replies() {
    return static_cast<std::uint64_t>(
        TRY(rows::execute(conn_, "UPDATE message SET finish = 'error' WHERE role = 'assistant' AND finish IS NULL")));
}

Result<bool> MessageStore::attachment_in_use(std::string_view attachment_id) {
    // Hex digits only, so no LIKE wildcard or quote can reach the pattern.
    if (!is_attachment_id(attachment_id)) return false;
    // Matches the id as a piece of the stored JSON text, quotes included, so a longer id that
    // merely contains this one does not match. The pattern has no space after the colon, so
    // attachments_json has to be written in that compact form to be found.
    return rows::exists(conn_, "SELECT 1 FROM message WHERE attachments_json LIKE ?1 LIMIT 1",
                        fmt::format("%\"id\":\"{}\"%", attachment_id));
}

Result<std::unordered_map<std::string, ViewMeta>> MessageStore::thread_view_meta(std::string_view thread_id) {
    struct Row {
        std::string id;
        std::optional<std::string> parent_id;
        bool no_covering_memory;
        std::string role;
    };
    auto all_rows = TRY(rows::read_all(
        conn_, "SELECT id, parent_id, no_covering_memory, role FROM message WHERE thread_id = ?1 ORDER BY n",
        [](const db::Statement& s) -> Result<Row> {
            return Row{s.text(0), s.optional_text(1), s.int64(2) == 1, s.text(3)};
        },
        thread_id));
    // Versions are the children of one parent in one role (a question that
    // once hung beside a stopped answer is no version of it). Roots group
    // under the empty parent; no message id is empty.
    std::unordered_map<std::string, std::vector<const Row*>> groups;
    // The separator keeps parent id and role apart within the key. The groups hold pointers into
    // all_rows, which must stay unchanged until the loop below is done.
    for (const auto& row : all_rows) groups[row.parent_id.value_or("") + '\x1f' + row.role].push_back(&row);
    std::unordered_map<std::string, ViewMeta> meta;
    // Rows arrive in creation order, so the place in a group is the version number. Three answers
    // to one question get 1, 2 and 3 of 3, and a user message under the same parent gets 1 of 1.
    for (const auto& [parent, members] : groups)
        for (std::size_t i = 0; i < members.size(); ++i)
            meta[members[i]->id] = ViewMeta{{i + 1, members.size()}, members[i]->no_covering_memory};
    return meta;
}

// --- the end of a reply ---

Result<> MessageStore::finish(std::string_view message_id, const FinishStats& stats) {
    // Declared outside the block because it is read within the transaction but used after the
    // commit.
    std::optional<std::string> model_ref;
    {
        auto tx = TRY(db::Tx::immediate(conn_));
        auto ttft = TRY(signed_millis(stats.ttft_ms));
        auto load = TRY(signed_millis(stats.load_ms));
        auto changed = TRY(rows::execute(conn_,
                                         "UPDATE message SET finish = ?2, tokens_in = ?3, tokens_out = ?4, tps = ?5, "
                                         "ttft_ms = ?6, load_ms = ?7 WHERE id = ?1",
                                         message_id, stats.finish, stats.tokens_in, stats.tokens_out, stats.tps, ttft,
                                         load));
        // Leaves before the commit, so an unknown id neither touches a thread nor sends a webhook.
        if (changed == 0) return std::unexpected(unknown_message(message_id));
        static const std::string touch = fmt::format(
            "UPDATE thread SET updated_at = {} WHERE id = (SELECT thread_id FROM message WHERE id = ?1)", db::now_sql);
        TRY(rows::execute(conn_, touch, message_id));
        // A failed read only loses the webhook's "model" member.
        if (auto read = rows::read_first(conn_, "SELECT model_ref FROM message WHERE id = ?1",
                                         [](const db::Statement& s) -> Result<std::optional<std::string>> {
                                             return s.optional_text(0);
                                         },
                                         message_id);
            read && *read)
            model_ref = std::move(**read);
        TRY(tx.commit());
    }
    // Placed after the block so that the event speaks only of a reply whose end is already
    // committed. Other finish values, such as 'error', send nothing.
    if (stats.finish == "stop" || stats.finish == "end_turn") {
        json::Value payload = json::Value::object();
        payload["outcome"] = "ok";
        if (model_ref) payload["model"] = *model_ref;
        webhook::notify(webhook::WebhookEvent::reply_finished, std::move(payload));
    }
    return {};
}

// The new text is joined on inside SQLite, so the text so far need not be read back for each
// piece. In SQL, NULL || 'ab' is NULL, hence the COALESCE: a first piece 'ab' gives 'ab'. An empty
// piece leaves a NULL reasoning NULL.
Result<> MessageStore::append_text(std::string_view message_id, std::string_view content, std::string_view reasoning) {
    // With nothing to add the call succeeds without looking at the database, even for an unknown
    // id.
    if (content.empty() && reasoning.empty()) return {};
    return update_one(message_id,
                      "UPDATE message SET content = content || ?2, reasoning = CASE WHEN ?3 = '' THEN reasoning ELSE "
                      "COALESCE(reasoning, '') || ?3 END WHERE id = ?1",
                      content, reasoning);
}

}  // namespace tolvar::chat
