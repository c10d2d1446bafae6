// The chat service's operations on whole threads and on the attachments
// stored before a send: change, file, delete and list chats; attach,
// receive and delete files.
#include <fmt/format.h>

#include <unordered_set>

#include "chat/export_file.h"
#include "chat/message_store.h"
#include "chat/service/service.h"
#include "chat/tag_store.h"
#include "chat/thread_store.h"
#include "db/sqlite.h"
#include "memory/proposals.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

constexpr std::string_view still_writing = "this chat is still writing a reply; stop it first";
// Counts hits, not threads: 100 hits that all lie in one thread list a single thread.
constexpr std::uint32_t search_hit_limit = 100;

// Blank text counts as no filter: "  " gives nullopt, " tax " gives "tax". The result is a view
// that owns nothing, so the caller's text must outlive it.
std::optional<std::string_view> present(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto trimmed = utf8::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

// Fields left unset in the update stay as they are. The model route and the parameters are checked
// before the database is touched, the thread and its tags before the first write. The returned
// view is read back after the writes, so it shows what was stored and not what was asked.
Result<ThreadView> ChatService::thread_update(std::string_view thread_id, const ThreadUpdate& update) {
    auto& in = *inner_;
    // Only a failure matters here, the route itself is dropped: a model that cannot be routed ends
    // the update before any write.
    if (update.model_ref) TRY(route_for(in, *update.model_ref));
    if (update.params) TRY(update.params->check("thread"));
    // One savepoint around every write and the rejection that archiving
    // asks: a refusal or a failure anywhere leaves the thread as it was.
    auto view = TRY(run_step<ThreadView>(*in.db, [&](db::Connection& conn) -> Result<ThreadView> {
        // Each TRY below can leave the lambda with the savepoint uncommitted; commit() is reached
        // only when the writes and the read back have all succeeded.
        auto savepoint = db::Savepoint::begin(conn, "thread_update");
        if (!savepoint) return std::unexpected(CoreError::from_sqlite(savepoint.error()));
        ThreadStore threads(conn);
        TagStore tags(conn);
        // Called for its error alone: a thread that cannot be read is refused before anything is
        // written.
        TRY(threads.get(thread_id));
        if (update.tags) TRY(tags.validate_tags(thread_id, *update.tags));
        if (update.title) TRY(threads.rename(thread_id, utf8::trim(*update.title)));
        if (update.pinned) TRY(threads.set_pinned(thread_id, *update.pinned));
        if (update.archived) TRY(threads.set_archived(thread_id, *update.archived));
        // An empty id is the window's "No assistant".
        if (update.assistant_id)
            TRY(threads.set_assistant(thread_id, update.assistant_id->empty()
                                                     ? std::nullopt
                                                     : std::optional<std::string_view>(*update.assistant_id)));
        // Stored as one string, so provider "local" with model "small" becomes "local/small".
        if (update.model_ref)
            TRY(threads.set_model_ref(thread_id, fmt::format("{}/{}", update.model_ref->provider, update.model_ref->model)));
        if (update.tags) TRY(tags.set_tags(thread_id, *update.tags));
        if (update.params) TRY(threads.set_params(thread_id, *update.params));
        // An unset optional does not equal true, so neither an update without this field nor one
        // that unarchives rejects candidates.
        if (update.archived == true) TRY(memory::reject_thread_candidates_tx(conn, thread_id));
        auto stored = ThreadView::from(TRY(threads.get(thread_id)));
        if (auto done = savepoint->commit(); !done) return std::unexpected(CoreError::from_sqlite(done.error()));
        return stored;
    }));
    // Reached only after the step has succeeded, since a failed one has already returned at the
    // TRY above.
    if (update.archived == true) remove_dropped_card_copies();
    return with_cloud_label(std::move(view));
}

// Goes through thread_update, so the same route check and savepoint apply to a change of model
// alone.
Result<ThreadView> ChatService::set_model(std::string_view thread_id, const ModelRefView& model_ref) {
    ThreadUpdate update;
    update.model_ref = model_ref;
    return thread_update(thread_id, update);
}

Result<ThreadView> ChatService::thread_set_folder(std::string_view thread_id, std::optional<std::string_view> folder) {
    auto view = TRY(run_step<ThreadView>(*inner_->db, [&](db::Connection& conn) -> Result<ThreadView> {
        ThreadStore threads(conn);
        TRY(threads.set_folder(thread_id, folder));
        return ThreadView::from(TRY(threads.get(thread_id)));
    }));
    return with_cloud_label(std::move(view));
}

// Deletes an idle thread before returning. One that is still writing is refused, unless it is
// private: then its streams are told to stop, its id joins deferred_deletes, and the call returns
// success without having deleted the rows itself.
Result<> ChatService::thread_delete(std::string_view thread_id) {
    auto& in = *inner_;
    const std::string id(thread_id);
    bool running = false;
    {
        // The check and the mark are one step under the registry's mutex:
        // a reply registering after it is refused (see prepare_reply).
        std::lock_guard lock(in.streams_mutex);
        for (const auto& [_, stream] : in.streams) running = running || stream.thread_id == id;
        // Marked only when no stream runs, so the running branch below returns without a mark to
        // clear.
        if (!running) in.deleting.insert(id);
    }
    if (running) {
        auto private_ = run_step<bool>(*in.db, [&](db::Connection& conn) -> Result<bool> {
            return TRY(ThreadStore(conn).get(id)).private_;
        });
        // A failed read is treated like a thread that is not private: the delete is refused and
        // nothing is stopped.
        if (!private_ || !*private_) return std::unexpected(CoreError(errors::InvalidChatOperation{std::string(still_writing)}));
        {
            // The mutex was released for the database read, so the streams are looked through
            // again under a new hold.
            std::lock_guard lock(in.streams_mutex);
            for (const auto& [_, stream] : in.streams)
                if (stream.thread_id == id) service::stop(stream.stop);
        }
        // The block above has released streams_mutex, so this function never holds the two mutexes
        // together.
        std::lock_guard lock(in.deferred_deletes_mutex);
        in.deferred_deletes.insert(id);
        return {};
    }
    in.renew_background_token();
    // Kept as a Result instead of unwrapped with TRY: an early return here would leave the id in
    // deleting, and new replies in a thread that still exists would go on being refused. The error
    // is passed on only after the mark is cleared.
    auto paths = run_step<std::vector<UntrustedAttachmentPath>>(
        *in.db, [&](db::Connection& conn) { return ThreadStore(conn).delete_thread(id); });
    {
        std::lock_guard lock(in.streams_mutex);
        in.deleting.erase(id);
    }
    if (!paths) return std::unexpected(std::move(paths).error());
    remove_dropped_card_copies();
    // Must follow the delete: until then the thread's own messages would still count as using
    // these files.
    remove_unused_files(in, *paths);
    {
        std::lock_guard lock(in.grants_mutex);
        in.grants.forget_thread(id);
    }
    clear_slots_of(id);
    return {};
}

// Both slots are cleared under one hold of slot_lock; without an engine only the hot slot is.
void ChatService::clear_slots_of(std::string_view thread_id) {
    auto& in = *inner_;
    std::lock_guard slot(in.slot_lock);
    in.clear_hot_slot_for(thread_id);
    if (in.engine) in.engine->clear_slot_for_thread(thread_id);
}

// The page applies to the plain list only; a search is bounded by search_hit_limit instead. A
// blank query gives the plain list, and a blank tag filters nothing.
Result<std::vector<ThreadView>> ChatService::threads_list_tagged(std::optional<std::string_view> query,
                                                                 std::optional<std::string_view> tag, ListPage page) {
    const auto search = present(query);
    const auto label = present(tag);
    auto views = TRY(run_step<std::vector<ThreadView>>(*inner_->db, [&](db::Connection& conn) -> Result<std::vector<ThreadView>> {
        ThreadStore threads(conn);
        std::vector<ThreadView> out;
        if (!search) {
            for (const auto& thread : TRY(threads.list_tagged(false, label, page))) out.push_back(ThreadView::from(thread));
            return out;
        }
        // One thread can have several hits; its first hit sets its place. Hits in threads A, B, A
        // list A, then B.
        std::unordered_set<std::string> seen;
        for (const auto& hit : TRY(threads.search_tagged(*search, label, search_hit_limit)))
            if (seen.insert(hit.thread_id).second) out.push_back(ThreadView::from(TRY(threads.get(hit.thread_id))));
        return out;
    }));
    // Labels are added after the database step, as in the other calls that return views.
    for (auto& view : views) view = with_cloud_label(std::move(view));
    return views;
}

Result<std::vector<ThreadView>> ChatService::threads_archived() {
    auto views = TRY(run_step<std::vector<ThreadView>>(*inner_->db, [&](db::Connection& conn) -> Result<std::vector<ThreadView>> {
        std::vector<ThreadView> out;
        // The archived flag is tested on each thread, so the result does not depend on the list
        // holding archived ones only.
        for (const auto& thread : TRY(ThreadStore(conn).list_tagged(true, std::nullopt)))
            if (thread.archived) out.push_back(ThreadView::from(thread));
        return out;
    }));
    for (auto& view : views) view = with_cloud_label(std::move(view));
    return views;
}

// ---- attachments ----

void remove_unused_files(Inner& in, const std::vector<UntrustedAttachmentPath>& paths) {
    // Without an attachment folder or any paths there is nothing to remove, and the database is
    // not asked.
    if (!in.attachments || paths.empty()) return;
    // Sync may have given two chats the same file: a folder that a message
    // still names stays.
    std::vector<UntrustedAttachmentPath> unused;
    auto checked = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
        MessageStore messages(conn);
        for (const auto& p : paths) {
            // The id is the path's first part: "ab12/photo.png" gives "ab12". Without a slash,
            // find returns npos and substr keeps the whole path.
            const std::string id = p.path.substr(0, p.path.find('/'));
            if (!TRY(messages.attachment_in_use(id))) unused.push_back(p);
        }
        return std::monostate{};
    });
    report_step_failure("check which files of the deleted chat are still used", checked);
    // If the check fails midway, even files already found unused stay on disk. The failure is only
    // reported, so the delete of the thread still counts as done.
    if (checked) in.attachments->remove_paths(unused);
}

Result<AttachmentFileView> ChatService::attach(const std::filesystem::path& path) {
    auto& files = inner_->attachments;
    if (!files) return std::unexpected(CoreError(errors::InvalidChatOperation{"cannot store the file: no attachment folder"}));
    auto stored = TRY(files->attach(path));
    return files->file_view(stored);
}

// Gives back only the id of the stored file, where attach and attach_text return a view of it.
Result<std::string> ChatService::attachment_receive(std::string_view file_name,
                                                    const std::optional<std::string>& picture_base64,
                                                    const std::optional<std::string>& text,
                                                    std::uint64_t declared_bytes) {
    auto& files = inner_->attachments;
    if (!files) return std::unexpected(CoreError(errors::InvalidChatOperation{"cannot store the file: no attachment folder"}));
    return TRY(files->receive(file_name, picture_base64, text, declared_bytes)).id();
}

Result<AttachmentFileView> ChatService::attach_text(std::string_view file_name, std::string_view text) {
    auto& files = inner_->attachments;
    if (!files) return std::unexpected(CoreError(errors::InvalidChatOperation{"cannot store the file: no attachment folder"}));
    // The text takes the same way in as a received file, with no picture. Its declared size is in
    // bytes, not characters: "é" in UTF-8 declares 2.
    auto stored = TRY(files->receive(file_name, std::nullopt, std::string(text), text.size()));
    return files->file_view(stored);
}

Result<> ChatService::attachment_delete(std::string_view attachment_id) {
    auto& files = inner_->attachments;
    // Without an attachment folder no id can be found, so the error names the id and not the
    // folder.
    if (!files) return std::unexpected(CoreError(errors::InvalidChatOperation{fmt::format("no attachment {}", attachment_id)}));
    // Called for its error, so that an id the folder cannot supply is refused before the database
    // step.
    TRY(files->get(attachment_id));
    // The check and the removal under one hold of the connection, where a
    // send looks its files up: no message can come to name a removed file.
    TRY(run_step<std::monostate>(*inner_->db, [&](db::Connection& conn) -> Result<std::monostate> {
        if (TRY(MessageStore(conn).attachment_in_use(attachment_id)))
            return std::unexpected(CoreError(errors::InvalidChatOperation{"a message already uses this file"}));
        TRY(files->remove(attachment_id));
        return std::monostate{};
    }));
    return {};
}

// Title and text are read in one database step; the file is written after it, so a slow disk does
// not prolong the step. Returns the path that was written.
Result<std::string> ChatService::thread_export_to(std::string_view thread_id, bool json,
                                                  std::optional<std::filesystem::path> destination) {
    auto& in = *inner_;
    struct Export {
        std::string title;
        std::string text;
    };
    auto made = TRY(run_step<Export>(*in.db, [&](db::Connection& conn) -> Result<Export> {
        ThreadStore threads(conn);
        auto thread = TRY(threads.get(thread_id));
        // Used while export_markdown runs; it captures by reference and must not outlive this
        // lambda. It yields nullopt when there is no model list or the id is not in it.
        const ThreadStore::ModelNamer name_of = [&](std::string_view id) -> std::optional<std::string> {
            if (!in.models) return std::nullopt;
            auto model = in.models->get(id);
            return model ? std::optional(in.models->shown_name(*model)) : std::nullopt;
        };
        return Export{std::move(thread.title), json ? TRY(threads.export_json(thread_id)) : TRY(threads.export_markdown(thread_id, name_of))};
    }));
    const auto name = export_file_name(made.title, thread_id, json);
    // A destination given by the caller wins; otherwise the file goes to exports_dir. Both use the
    // same name, made from title, id and format.
    auto path = TRY(destination ? write_export(*destination, name, made.text)
                                : write_own_export(in.exports_dir, name, made.text));
    // A path need not be valid Unicode, so the returned text can differ from the real path and is
    // not a sure way to open the file.
    return utf8::lossy(path.native());
}

}  // namespace tolvar::chat::service
