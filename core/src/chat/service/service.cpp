/*
 * Holds the chat service's entry points and the bookkeeping of its reply threads. send_message
 * waits until the chat is free, stores the question with an empty reply, lets prepare_reply
 * register that reply in streams and has spawn_jobs start a thread for the batch. The shared state
 * sits in Inner, with separate mutexes for streams, grants, tokens, thread handles and the running
 * count. An entry in streams means a message is being written; the running count lasts until the
 * after-turn work is over. Shutdown stops the tokens, waits a bounded time for the threads, then
 * deletes private chats; a wipe waits and deletes without stopping anything itself.
 */
#include "chat/service/service.h"
#include "chat/service/web_context.h"

#include "tools/builtin.h"

#include <fmt/format.h>

#include "chat/rows.h"
#include "chat/thread_store.h"
#include "chat/service/context_engine.h"
#include "chat/service/reply_thread.h"
#include "device_link/peer_kind.h"
#include "tools/untrusted.h"
#include "memory/cleanup.h"
#include "memory/proposals.h"
#include "privacy/outbound_mask.h"
#include "settings/store.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

// How long ensure_not_busy waits for a reply that was stopped but has not left streams yet.
constexpr auto busy_wait = std::chrono::seconds(5);
// One budget for all threads together, not for each: with a poll every 20 ms it allows about 150
// looks at the done flags.
constexpr auto join_budget = std::chrono::seconds(3);
constexpr auto join_poll = std::chrono::milliseconds(20);


// No model has passed until the app installs the catalogue's marks.
class NoMarks final : public tools::ToolMarks {
public:
    bool passed(std::string_view) const override { return false; }
};

}  // namespace

ChatPaths ChatPaths::under(const std::filesystem::path& data_folder) {
    return {data_folder / "attachments", data_folder / "exports", data_folder};
}

// ---- Inner ----

void Inner::end_stream(std::string_view message_id) {
    // Set only when the chat's last entry goes, so grants survive while another reply of the same
    // chat is registered. With replies r1 and r2 in one chat, ending r1 keeps the grants and
    // ending r2 drops them.
    std::optional<std::string> last_of_thread;
    {
        std::lock_guard lock(streams_mutex);
        auto it = streams.find(std::string(message_id));
        // An id that is no longer there is fine: ensure_not_busy may have removed it already. The
        // waiters are still woken.
        if (it != streams.end()) {
            // Copied before the erase, which destroys the entry it is read from.
            const std::string thread_id = it->second.thread_id;
            streams.erase(it);
            if (std::ranges::none_of(streams, [&](const auto& s) { return s.second.thread_id == thread_id; }))
                last_of_thread = thread_id;
        }
    }
    // "Allow in this chat" lasts while the thread's reply runs.
    if (last_of_thread) {
        // streams_mutex is released by now, so this method never holds both locks at once.
        std::lock_guard lock(grants_mutex);
        grants.forget_thread(*last_of_thread);
    }
    streams_changed.notify_all();
}

// Stops whatever still holds the old token before installing a new one, so background work of an
// earlier turn gives way to the new turn. The returned copy shares its flags with the stored
// token, which is how cancel_all can reach it later.
StopToken Inner::renew_background_token() {
    std::lock_guard lock(background_token_mutex);
    stop(background_token);
    background_token = fresh_token();
    return background_token;
}

void Inner::clear_hot_slot() {
    std::lock_guard lock(hot_slot_mutex);
    hot_slot.reset();
}

// A slot that has passed to another chat in the meantime is left alone.
void Inner::clear_hot_slot_for(std::string_view thread_id) {
    std::lock_guard lock(hot_slot_mutex);
    if (hot_slot && hot_slot->thread_id == thread_id) hot_slot.reset();
}

// Model, chat and ctx must all agree; the same chat on another model, or with another ctx, is no
// match.
bool Inner::hot_slot_matches(std::string_view thread_id, const engine::ReadyEngine& ready) {
    std::lock_guard lock(hot_slot_mutex);
    return hot_slot && hot_slot->model == ready.model && hot_slot->thread_id == thread_id && hot_slot->ctx == ready.ctx;
}

bool Inner::thread_has_stream(std::string_view thread_id) {
    std::lock_guard lock(streams_mutex);
    for (const auto& [id, stream] : streams)
        if (stream.thread_id == thread_id) return true;
    return false;
}

CountedReply::CountedReply(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

// Runs when the last holder of the shared count lets go, on whatever path that happens. The test
// keeps the counter from dropping below zero, and waiters are woken only when it reaches zero.
CountedReply::~CountedReply() {
    if (!inner_) return;
    bool zero = false;
    {
        std::lock_guard lock(inner_->running_mutex);
        if (inner_->running > 0) --inner_->running;
        zero = inner_->running == 0;
    }
    if (zero) inner_->running_changed.notify_all();
}

// ---- the service and its registry ----

ChatService::ChatService(db::SharedChatDb db, std::shared_ptr<engine::EngineGate> engine,
                         std::shared_ptr<providers::ProviderRegistry> providers,
                         std::shared_ptr<Attachments> attachments, const ChatPaths& paths,
                         std::optional<CloudPair> cloud, std::shared_ptr<ReplyWorker> worker, ServiceSeams seams)
    : inner_(std::make_shared<Inner>()) {
    inner_->attachments = std::move(attachments);
    inner_->exports_dir = paths.exports;
    // Without a data folder these members are not filled in; remove_dropped_card_copies tests
    // data_paths for that reason.
    if (!paths.data_folder.empty()) {
        inner_->models.emplace(paths.data_folder);
        inner_->source_documents = paths.data_folder / "source-documents";
        inner_->data_paths = inference::DataPaths::under(paths.data_folder);
    }
    // Must stay ahead of the next line, which moves db away: both the test and the copy handed to
    // capture need it still in place.
    if (!paths.data_folder.empty() && db) inner_->capture.emplace(db, inference::DataPaths::under(paths.data_folder));
    inner_->db = std::move(db);
    inner_->engine = std::move(engine);
    inner_->providers = std::move(providers);
    inner_->cloud = std::move(cloud);
    inner_->worker = std::move(worker);
    inner_->seams = std::move(seams);
    // Starts as an object that passes no model, so check_agent_mode refuses agent turns on local
    // models until set_tool_marks installs real marks.
    inner_->tool_marks = std::make_shared<NoMarks>();
}

// Returns a copy taken under the shared lock, so the caller can go on using it while the registry
// changes.
tools::ToolRegistry ChatService::tools_snapshot() {
    std::shared_lock lock(inner_->tool_registry_mutex);
    return inner_->tool_registry;
}

Result<> ChatService::decide_tool(std::string_view action_id, tools::Decision decision) {
    return inner_->approvals.answer(action_id, decision);
}

// An offset out of range is dropped without an error and the earlier one stays in force.
void ChatService::set_utc_offset(std::int32_t minutes) {
    if (minutes > tools::max_utc_offset_minutes || minutes < -tools::max_utc_offset_minutes) return;
    inner_->utc_offset_minutes = minutes;
}

// A check already under way keeps the marks it copied. A null pointer here has the same effect as
// marks that pass no model.
void ChatService::set_tool_marks(std::shared_ptr<const tools::ToolMarks> marks) {
    std::lock_guard lock(inner_->tool_marks_mutex);
    inner_->tool_marks = std::move(marks);
}

bool ChatService::thread_is_streaming(std::string_view thread_id) { return inner_->thread_has_stream(thread_id); }

bool ChatService::any_reply_running() {
    std::lock_guard lock(inner_->streams_mutex);
    return !inner_->streams.empty();
}

// Only sets the flag. The entry stays in streams until end_stream takes it out, so a send right
// after this still finds the chat occupied and waits. An unknown id does nothing.
void ChatService::stop(std::string_view message_id) {
    std::lock_guard lock(inner_->streams_mutex);
    if (auto it = inner_->streams.find(std::string(message_id)); it != inner_->streams.end())
        service::stop(it->second.stop);
}

// Refuses at once if a reply of this chat runs and was not stopped; a stopped one gets up to 5
// seconds to leave streams. It blocks the caller and takes streams_mutex itself, so it must not be
// called with that lock held.
Result<> ChatService::ensure_not_busy(std::string_view thread_id) {
    auto& in = *inner_;
    const auto deadline = in.seams.clock->now() + busy_wait;
    std::unique_lock lock(in.streams_mutex);
    while (true) {
        // Every wake looks through the map afresh, because streams_changed also fires for other
        // chats and a condition variable may wake without cause.
        bool any = false;
        for (const auto& [id, stream] : in.streams) {
            if (stream.thread_id != thread_id) continue;
            any = true;
            if (!is_stopped(stream.stop))
                return std::unexpected(chat::rows::refused("this chat is still writing a reply; wait for it or stop it"));
        }
        if (!any) return {};
        const auto now = in.seams.clock->now();
        if (now >= deadline) {
            // A stopped reply that has not left in time is taken out by hand, so it cannot block
            // its chat for good. When its thread calls end_stream later, the entry is missing and
            // that call copes.
            std::erase_if(in.streams, [&](const auto& entry) { return entry.second.thread_id == thread_id; });
            // Released before the notify, so the woken waiters can take the mutex straight away.
            lock.unlock();
            in.streams_changed.notify_all();
            return {};
        }
        in.seams.clock->wait_for(in.streams_changed, lock, deadline - now);
    }
}

// Asks everything to stop and returns without waiting. The helper and background tokens are copied
// under their own locks and stopped after the release, which works because copies share their
// flags. Streams stay registered until their threads end them.
void ChatService::cancel_all() {
    auto& in = *inner_;
    StopToken helper, background;
    {
        std::lock_guard lock(in.helper_token_mutex);
        helper = in.helper_token;
    }
    service::stop(helper);
    {
        std::lock_guard lock(in.background_token_mutex);
        background = in.background_token;
    }
    service::stop(background);
    in.clear_hot_slot();
    std::lock_guard lock(in.streams_mutex);
    for (auto& [id, stream] : in.streams) service::stop(stream.stop);
}

// Empties the list while taking it, so two callers can never join or detach the same thread.
std::vector<ReplyHandle> ChatService::take_reply_threads() {
    std::lock_guard lock(inner_->reply_threads_mutex);
    return std::exchange(inner_->reply_threads, {});
}

// Polls the done flags instead of joining straight away, since std::thread::join has no time
// limit. Handles that are not done at the deadline are given back to the caller, who must join,
// detach or keep them.
std::vector<ReplyHandle> ChatService::wait_replies(std::vector<ReplyHandle> handles) {
    const auto& clock = *inner_->seams.clock;
    const auto deadline = clock.now() + join_budget;
    auto all_done = [&] {
        return std::all_of(handles.begin(), handles.end(), [](const ReplyHandle& h) { return h.done->load(); });
    };
    while (!all_done() && clock.now() < deadline) clock.sleep_for(join_poll);
    std::vector<ReplyHandle> left;
    for (auto& handle : handles) {
        // done is read once more, so a thread that finished after the last poll is joined too.
        // With done set, little more than the thread's exit remains, and the join does not stretch
        // the budget by much.
        if (!handle.done->load()) {
            left.push_back(std::move(handle));
        } else if (handle.thread.joinable()) {
            handle.thread.join();
        }
    }
    return left;
}

// The stop has to come first, or one long reply would use up the whole wait. Threads still running
// are detached, because destroying a joinable std::thread ends the process. The result is the
// number of threads left running; a failed deletion of private chats does not change it.
std::size_t ChatService::shutdown_bounded() {
    cancel_all();
    auto left = wait_replies(take_reply_threads());
    for (auto& handle : left) handle.thread.detach();
    (void)purge_private();
    return left.size();
}

// Gives the number of threads that did not finish in time. Their handles go back on the list, so a
// later call can wait for them again; with 0, every thread taken here has been joined.
std::size_t ChatService::join_replies_for_wipe() {
    auto left = wait_replies(take_reply_threads());
    const auto count = left.size();
    if (count > 0) {
        std::lock_guard lock(inner_->reply_threads_mutex);
        // Appended rather than assigned, because spawn_jobs may have added new handles since the
        // list was taken.
        for (auto& handle : left) inner_->reply_threads.push_back(std::move(handle));
    }
    (void)purge_private();
    return count;
}

// Makes the service usable again after cancel_all and forgets what belonged to the time before.
// Tokens are replaced, not reset, so work still holding an old one stays stopped while new work
// starts with clear flags. Each lock is let go before the next is taken.
void ChatService::reopen() {
    auto& in = *inner_;
    {
        std::lock_guard lock(in.helper_token_mutex);
        in.helper_token = fresh_token();
    }
    {
        std::lock_guard lock(in.background_token_mutex);
        in.background_token = fresh_token();
    }
    in.clear_hot_slot();
    {
        std::lock_guard lock(in.profile_answers_mutex);
        in.profile_answers.clear();
    }
    {
        std::lock_guard lock(in.token_counts.mutex);
        in.token_counts.counts.clear();
    }
    std::lock_guard lock(in.deferred_deletes_mutex);
    in.deferred_deletes.clear();
}

// With replies_marked true the marking step is skipped and the result is 0. The private chats are
// deleted either way, and a failure there is only logged.
Result<std::uint64_t> ChatService::recover_interrupted(bool replies_marked) {
    std::uint64_t marked = 0;
    if (!replies_marked)
        marked = TRY(run_step<std::uint64_t>(*inner_->db, [](db::Connection& conn) {
            return MessageStore(conn).fail_interrupted_replies();
        }));
    report_step_failure("delete the private chats left at start-up", purge_private());
    return marked;
}

// Count and ids are read before the deletion, as the rows are gone afterwards. Files and slots
// follow only once delete_private has succeeded, so a failed deletion does not strip chats that
// still exist of their attachments.
Result<std::uint64_t> ChatService::purge_private() {
    auto& db = *inner_->db;
    auto count = TRY(run_step<std::int64_t>(db, [](db::Connection& conn) -> Result<std::int64_t> {
        auto n = TRY(rows::read_first(conn, "SELECT COUNT(*) FROM thread WHERE private = 1",
                                      [](const db::Statement& s) -> Result<std::int64_t> { return s.int64(0); }));
        return n.value_or(0);
    }));
    auto ids = TRY(run_step<std::vector<std::string>>(db, [](db::Connection& conn) {
        return rows::read_all(conn, "SELECT id FROM thread WHERE private = 1",
                              [](const db::Statement& s) -> Result<std::string> { return s.text(0); });
    }));
    auto paths = TRY(run_step<std::vector<UntrustedAttachmentPath>>(
        db, [](db::Connection& conn) { return ThreadStore(conn).delete_private(); }));
    remove_unused_files(*inner_, paths);
    for (const auto& id : ids) clear_slots_of(id);
    // From here on failures are only logged: the chats are already gone, and the caller still gets
    // their number.
    report_step_failure("drop the sensitive cards still waiting",
                        run_step<std::uint64_t>(db, [](db::Connection& conn) {
                            return memory::reject_thread_candidates(conn, {});
                        }));
    remove_dropped_card_copies();
    // The clamp keeps a negative number from turning into a huge unsigned one.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(count, 0));
}

void ChatService::remove_dropped_card_copies() {
    if (!inner_->data_paths) return;
    report_step_failure("remove the stored copy of a dropped sensitive card",
                        run_step<std::uint64_t>(*inner_->db, [&](db::Connection& conn) {
                            return memory::remove_purged_record_copies(conn, *inner_->data_paths);
                        }));
}

// Counts batches, not messages: spawn_jobs adds one for a whole batch, so two jobs in one batch
// count as 1 until the last of their after-turn work is over.
std::uint64_t ChatService::running_replies() {
    std::lock_guard lock(inner_->running_mutex);
    return inner_->running;
}

// ---- sending ----

Result<> ensure_not_waiting(db::Connection& conn, std::string_view thread_id) {
    // The last message of the active path is the active leaf; reading only it
    // keeps a send's cost independent of the chat's length.
    auto leaf = TRY(rows::read_first(
        conn, "SELECT active_leaf_id FROM thread WHERE id = ?1",
        [](const db::Statement& s) -> Result<std::optional<std::string>> { return s.optional_text(0); }, thread_id));
    // The result has two layers. No row means the chat does not exist; a row with a null leaf is a
    // chat without messages, where nothing can be waiting.
    if (!leaf) return std::unexpected(CoreError(errors::UnknownThread{std::string(thread_id)}));
    if (!*leaf) return {};
    auto last = TRY(MessageStore(conn).get(**leaf));
    if (last.finish == "waiting")
        return std::unexpected(chat::rows::refused("this chat is already waiting to send a message; wait for it or stop it"));
    return {};
}

// The chat's own model wins, then the default of its assistant, then the one in the settings. An
// assistant whose row is gone or has no default falls through to the settings.
Result<std::optional<std::string>> chat_model_ref(db::Connection& conn, const Thread& thread) {
    if (thread.model_ref) return thread.model_ref;
    if (thread.assistant_id) {
        auto row = TRY(rows::read_first(
            conn, "SELECT default_model_ref FROM assistant WHERE id = ?1",
            [](const db::Statement& s) -> Result<std::optional<std::string>> { return s.optional_text(0); },
            *thread.assistant_id));
        if (row && *row) return *row;
    }
    return settings::SettingsStore(conn).default_model();
}

// Passes when no model is chosen or the reference has no slash, as there is nothing to judge.
// "cloud:x/m" is refused as not local; "local/a/b" is looked up as "a/b", because the split is at
// the first slash.
Result<> check_agent_mode(Inner& inner, db::Connection& conn, const Thread& thread) {
    auto reference = TRY(chat_model_ref(conn, thread));
    if (!reference) return {};
    auto slash = reference->find('/');
    if (slash == std::string::npos) return {};
    if (std::string_view(*reference).substr(0, slash) != "local")
        return std::unexpected(CoreError(errors::ToolRefused{ToolRefusalCode::not_local_model,
                                                             "Agent mode runs only on a model on this device."}));
    // The pointer is copied under the lock and used after it, so passed() does not run with
    // tool_marks_mutex held and the object stays alive even if set_tool_marks swaps it meanwhile.
    std::shared_ptr<const tools::ToolMarks> marks;
    {
        std::lock_guard lock(inner.tool_marks_mutex);
        marks = inner.tool_marks;
    }
    if (marks && marks->passed(std::string_view(*reference).substr(slash + 1))) return {};
    return std::unexpected(CoreError(errors::ToolRefused{
        ToolRefusalCode::model_not_tested, "Agent mode needs a model that passed the tool test. Pick another model."}));
}

namespace {

// ASCII is decided by ranges alone. From 0x80 up to 0xA9 nothing counts as a word character; from
// 0xAA the text helpers decide.
bool word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return c >= 0xAA && (text::is_alphabetic(c) || text::is_numeric(c));
}

// Code points that belong to the character before them, so a title must not be cut right in front
// of one.
bool mark_char(char32_t c) {
    return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           (c >= 0x3099 && c <= 0x309A) || c == 0x200D || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0100 && c <= 0xE01EF);
}

std::vector<char32_t> chars_of(std::string_view s) {
    std::vector<char32_t> out;
    // next_lossy moves at forward itself, which is why the loop has no step of its own.
    for (std::size_t at = 0; at < s.size();) out.push_back(utf8::next_lossy(s, at));
    return out;
}

}  // namespace

// Makes a title from the first line that holds a letter or digit. A message of "--", then "Hello,
// world!" skips the first line, takes the second and drops the closing mark, giving "Hello,
// world". Without such a line the title is "New chat".
std::string fallback_title(std::string_view text) {
    std::optional<std::string_view> picked;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        for (char32_t c : chars_of(line))
            if (word_char(c)) {
                picked = line;
                break;
            }
        // Ends on a hit or after the last line; a text without a newline, or an empty one, takes a
        // single pass.
        if (picked || end == text.size()) break;
        start = end + 1;
    }
    if (!picked) return "New chat";
    // The title is a shown name: a control, direction or zero-width character
    // typed in the message does not reach it.
    const std::string line = utf8::shown(*picked);
    auto words = text::split_white_space(line);
    std::string joined;
    // At most six words, joined by single spaces whatever white space stood between them.
    for (std::size_t i = 0; i < words.size() && i < 6; ++i) {
        if (i) joined += ' ';
        joined += words[i];
    }
    auto chars = chars_of(joined);
    while (!chars.empty() && !word_char(chars.back())) chars.pop_back();
    // The length is measured in code points, after trailing punctuation has gone; a title of
    // exactly 48 stays whole.
    if (chars.size() > 48) {
        // 47 kept plus the ellipsis make 48, so a title of 60 becomes 47 and "…". The loop steps
        // back while the first dropped code point is a mark or the last kept one is the joiner
        // 0x200D, so a combined character is dropped whole and not split.
        std::size_t keep = 47;
        while (keep > 0 && (mark_char(chars[keep]) || chars[keep - 1] == 0x200D)) --keep;
        chars.resize(keep);
        chars.push_back(U'…');
    }
    std::string out;
    for (char32_t c : chars) utf8::append(out, c);
    return out.empty() ? "New chat" : out;
}

// A missing or blank instruction leaves the text as it is; otherwise the trimmed instruction
// follows after an empty line.
std::string join_with_instruction(std::string_view text, const std::optional<std::string>& instruction) {
    if (!instruction) return std::string(text);
    auto trimmed = utf8::trim(*instruction);
    if (trimmed.empty()) return std::string(text);
    return fmt::format("{}\n\n{}", text, trimmed);
}

// No pages give none and not an empty string, so send_message leaves page_text unset.
std::optional<std::string> join_page_blocks(const std::vector<PageSource>& pages) {
    if (pages.empty()) return std::nullopt;
    std::string out;
    for (const auto& block : page_blocks(pages)) {
        if (!out.empty()) out += "\n\n";
        out += block;
    }
    return out;
}

// One id that cannot be found fails the whole list. An empty list passes even without an
// attachment store, because the store is only needed inside the loop.
Result<CheckedAttachments> check_attachments(Inner& inner, const std::vector<std::string>& attachment_ids) {
    std::vector<StoredAttachment> files;
    CheckedAttachments out;
    for (const auto& id : attachment_ids) {
        if (!inner.attachments)
            return std::unexpected(CoreError(errors::InvalidChatOperation{fmt::format("no attachment {}", id)}));
        files.push_back(TRY(inner.attachments->get(id)));
        out.image = out.image || files.back().kind() == "image";
    }
    out.json = chat::attachments_json(files);
    return out;
}

namespace {

// A picture goes to a paired computer only when its model reads pictures.
Result<> check_picture_route(Inner& in, db::Connection& conn, const Thread& thread) {
    // Each early success below means the rule does not apply: no model chosen, a reference that
    // does not parse, a model that is not on a paired computer, or no remote link installed.
    auto reference = TRY(chat_model_ref(conn, thread));
    if (!reference) return {};
    auto parsed = ModelRefView::parse(*reference);
    if (!parsed) return {};
    auto device = parsed->remote_device();
    auto remote = in.remote.get();
    if (!device || !remote || !*remote) return {};
    auto marks = (*remote)->marks(*device, parsed->model);
    // Missing marks count as not reading pictures, so an unknown model is refused.
    if (marks && marks->reads_pictures) return {};
    auto kind = device_link::name_of(device_link::peer_kind(conn, *device, true));
    return std::unexpected(CoreError(errors::DeviceLink{
        "refused", fmt::format("Files are not sent to your {} yet. Remove the file, or use a model on this device.", kind)}));
}

struct StoredTurn {
    Message user;
    Message reply;
};

}  // namespace

Result<SentIds> ChatService::send_message(const SendRequest& request, SharedSink sink, bool agent, bool web_offline,
                                          std::optional<ModelRefView> model_override) {
    if (utf8::trim(request.text).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    TRY(rows::within(request.text, max_message_chars));
    // May block for up to 5 seconds, so it runs before the store step and not while the connection
    // is in use.
    TRY(ensure_not_busy(request.thread_id));
    // The notice is for a plain turn that asked for the web while it was offline; agent turns do
    // not get it.
    const bool notice = !agent && web_offline && request.search_web;
    auto& in = *inner_;
    // One transaction: a failed send stores nothing (no question without
    // its placeholder, no placeholder that no thread will finish).
    auto turn = TRY(run_step<StoredTurn>(*in.db, [&](db::Connection& conn) -> Result<StoredTurn> {
        auto savepoint = db::Savepoint::begin(conn, "user_turn");
        if (!savepoint) return std::unexpected(CoreError::from_sqlite(savepoint.error()));
        // The files are looked up under the connection, so a deletion of one
        // (which checks and removes under it too) cannot fall in between.
        auto checked = TRY(check_attachments(in, request.attachment_ids));
        auto thread = TRY(ThreadStore(conn).get(request.thread_id));
        // ensure_not_busy looked at the replies in memory; this looks at the stored finish, so a
        // message left as "waiting" in the store blocks the send as well.
        TRY(ensure_not_waiting(conn, request.thread_id));
        if (checked.image) TRY(check_picture_route(in, conn, thread));
        outbound_mask::refresh_known_names(conn);
        if (agent) TRY(check_agent_mode(in, conn, thread));
        // Only a chat without a title is named after the question; a title that is already there
        // stays.
        if (thread.title.empty()) TRY(ThreadStore(conn).rename(request.thread_id, fallback_title(request.text)));
        MessageStore messages(conn);
        NewMessage user;
        user.content = request.text;
        user.attachments_json = std::move(checked.json);
        std::optional<std::string_view> parent;
        // The question hangs under the active leaf, or has no parent in an empty chat, and the
        // reply then hangs under the question. parent only views the string inside thread, so
        // thread must outlive the append.
        if (thread.active_leaf_id) parent = *thread.active_leaf_id;
        auto stored_user = TRY(messages.append_step(request.thread_id, parent, user));
        auto stored_reply = TRY(messages.append_step(request.thread_id, stored_user.id, NewMessage::empty()));
        if (notice) {
            TRY(messages.set_notice(stored_reply.id, std::pair<std::string, std::string>{"web_offline", ""}));
            // The reply was returned before the notice was written; setting the fields by hand
            // keeps the copy in step with its row without a second read.
            stored_reply.notice_kind = "web_offline";
            stored_reply.notice_text = "";
        }
        if (auto r = savepoint->commit(); !r) return std::unexpected(CoreError::from_sqlite(r.error()));
        return StoredTurn{std::move(stored_user), std::move(stored_reply)};
    }));

    Result<std::shared_ptr<ReplyJob>> prepared;
    if (!agent) {
        prepared = prepare_reply(turn.user.id, turn.reply, request.text, request.params, std::nullopt,
                            std::move(model_override), request.thinking, request.instruction);
    } else {
        // An agent turn passes no model override: check_agent_mode judged the chat's own model,
        // and an override would bring in one it never saw.
        prepared = prepare_reply(turn.user.id, turn.reply, request.text, request.params, std::nullopt, std::nullopt,
                                 request.thinking, request.instruction);
    }
    if (!prepared) return std::unexpected(std::move(prepared).error());
    auto job = std::move(*prepared);
    // These fields are set while no reply thread has the job yet, so they need no lock. A plain
    // turn keeps its pages as sources, an agent turn carries them as finished text in page_text.
    if (!agent) {
        job->search_web = request.search_web;
        job->web_offline = web_offline;
        job->pages = request.pages;
    } else {
        job->agent = true;
        if (auto pages = join_page_blocks(request.pages)) job->page_text.set(std::move(*pages));
    }
    // Copied now, because job moves into the batch below.
    SentIds ids{job->message_id, job->user_message_id};
    Batch batch;
    batch.emplace_back(std::move(job), std::move(sink));
    spawn_jobs(std::move(batch));
    return ids;
}

Result<PageSource> ChatService::fetch_page(std::string_view address) { return service::fetch_page(*inner_, address); }

// ---- model routes and new chats ----

Result<> route_for(Inner& in, const ModelRefView& ref) {
    // Tells whether a model can be used at the moment and changes nothing. A provider that starts
    // with neither "link:" nor "cloud:" passes unchecked.
    const std::string_view provider = ref.provider;
    // Four characters or fewer cannot start with either prefix, as "link:" alone has five.
    if (provider.size() <= 4) return {};
    if (provider.starts_with("link:")) {
        auto remote = in.remote.get();
        if (!remote || !*remote)
            return std::unexpected(
                CoreError(errors::DeviceLink{"failed", "Using your computer is not available in this build."}));
        auto checked = (*remote)->check(provider.substr(5), ref.model);
        if (!checked) return std::unexpected(std::move(checked.error()).to_core_error());
        return {};
    }
    if (!provider.starts_with("cloud:")) return {};
    auto unavailable = [](std::string reason) { return std::unexpected(CoreError(errors::CloudUnavailable{std::move(reason)})); };
    // reply_on_server makes these checks again when a turn runs, since settings can change in
    // between; a pass here is no promise for later.
    if (!in.cloud || !in.cloud->manager) return unavailable("Cloud models are not available in this build.");
    auto local_only = TRY(run_step<bool>(*in.db, [](db::Connection& conn) -> Result<bool> {
        return settings::SettingsStore(conn).local_only();
    }));
    if (local_only) return unavailable("Local only is on, so cloud models are off. Turn it off in Settings to use one.");
    const std::string id(provider.substr(6));
    auto state = TRY(run_step<std::optional<tolvar::cloud::ProviderState>>(
        *in.db, [&](db::Connection& conn) { return in.cloud->manager->state(conn, id); }));
    if (!state) return unavailable("That cloud provider is not set up.");
    if (auto reason = state->unusable_reason()) return unavailable(std::move(*reason));
    for (const auto& model : state->models)
        if (model == ref.model) return {};
    return unavailable(fmt::format("{} does not list the model {}.", state->label, ref.model));
}

Result<ThreadView> ChatService::thread_create(std::optional<std::string> assistant_id,
                                              std::optional<ModelRefView> model_ref, bool private_thread) {
    // Checked before the chat is created, so a refused model leaves no empty chat behind.
    if (model_ref) TRY(route_for(*inner_, *model_ref));
    NewThread request;
    request.assistant_id = assistant_id.value_or("tolvar");
    if (model_ref) request.model_ref = fmt::format("{}/{}", model_ref->provider, model_ref->model);
    auto thread = TRY(run_step<Thread>(
        *inner_->db, [&](db::Connection& conn) { return ThreadStore(conn).create(request, private_thread); }));
    return with_cloud_label(ThreadView::from(thread));
}

ThreadView ChatService::with_cloud_label(ThreadView view) {
    auto& in = *inner_;
    if (!in.cloud || !in.cloud->manager || !view.model_ref) return view;
    auto id = view.model_ref->cloud_id();
    if (!id) return view;
    auto label = run_step<std::optional<std::string>>(*in.db, [&](db::Connection& conn) -> Result<std::optional<std::string>> {
        return in.cloud->manager->label_of(conn, *id);
    });
    // The label is for show only: a failed lookup clears it and the view is still returned.
    view.model_ref->label = label ? *label : std::nullopt;
    return view;
}

// ---- starting a reply ----

namespace {

// The question counted into the turn's cache for the running engine's model;
// a turn on another model, or a question the fit reads with a preface, only
// misses the cache. None without a running engine or a thread.
std::optional<std::thread> count_question(Inner& in, std::string text) {
    auto running = in.engine ? in.engine->peek() : std::nullopt;
    if (!running || !running->tokenizer) return std::nullopt;
    // The closure holds token_counts by reference, so this thread must end before Inner does;
    // text, model and tokenizer are held by value. Everything thrown is swallowed, because an
    // exception leaving a std::thread's body would end the process.
    auto started = in.seams.threads->start(
        "tolvar-chat-count",
        [&counts = in.token_counts, text = std::move(text), model = running->model, tokenizer = running->tokenizer] {
            try {
                (void)CachedEngineTokenizer(model, counts, tokenizer.get()).count(text);
            } catch (...) {
            }
        });
    // The count only fills a cache, so a refused thread is no error for the reply.
    if (!started) return std::nullopt;
    return std::move(*started);
}

}  // namespace

Result<std::shared_ptr<ReplyJob>> ChatService::prepare_reply(std::string_view user_message_id, const Message& reply,
                                                     std::string text, std::optional<GenerationParamsView> params,
                                                     std::optional<std::pair<std::string, std::string>> on_device,
                                                     std::optional<ModelRefView> model_override,
                                                     std::optional<bool> thinking,
                                                     std::optional<std::string> instruction) {
    auto& in = *inner_;
    auto job = std::make_shared<ReplyJob>();
    // The token exists before the reply is registered, so stop and cancel_all can reach the reply
    // from the moment it is in streams.
    job->stop = fresh_token();
    job->thread_id = reply.thread_id;
    job->message_id = reply.id;
    // Registered before the thread is read: a deletion either sees this
    // reply, or has marked the thread (refused here), or has removed its
    // row (refused by the read below).
    {
        std::lock_guard lock(in.streams_mutex);
        // The test and the insert share one lock, so no deletion can mark the chat between them.
        if (in.deleting.contains(job->thread_id))
            return std::unexpected(CoreError(errors::UnknownThread{job->thread_id}));
        in.streams.insert_or_assign(job->message_id, ActiveStream{job->thread_id, job->stop});
    }
    auto private_ = run_step<std::optional<bool>>(*in.db, [&](db::Connection& conn) -> Result<std::optional<bool>> {
        return rows::read_first(conn, "SELECT private FROM thread WHERE id = ?1",
                                [](const db::Statement& s) -> Result<bool> { return s.int64(0) != 0; },
                                reply.thread_id);
    });
    // The read worked but found no row, so the chat is gone. The entry made above has to come out
    // again, or the id would go on counting as a running reply.
    if (private_ && !*private_) {
        in.end_stream(job->message_id);
        return std::unexpected(CoreError(errors::UnknownThread{job->thread_id}));
    }
    // Comes after the refusals, so a reply that is turned away does not stop the background work
    // of the turn before it.
    job->background = in.renew_background_token();
    job->user_message_id = std::string(user_message_id);
    job->text = std::move(text);
    job->params = std::move(params);
    job->on_device = std::move(on_device);
    job->model_override = std::move(model_override);
    job->instruction = std::move(instruction);
    job->started_at = in.seams.clock->now();
    // The inner value is present here, because the case without a row returned above.
    job->private_ = private_ && **private_;
    job->thinking = thinking;
    // Needs job->text, so it follows that assignment; the count can then run while the reply
    // thread is still starting.
    job->question_count.thread = count_question(in, job->text);
    return job;
}

void ChatService::spawn_jobs(Batch batch) {
    auto& in = *inner_;
    {
        std::lock_guard lock(in.running_mutex);
        // Counted before the thread exists, so running_replies has no gap in which it misses a
        // batch about to start. The CountedReply made next takes the number back on every path,
        // including a failed start.
        ++in.running;
    }
    auto counted = std::make_shared<CountedReply>(inner_);
    std::vector<std::pair<std::string, SharedSink>> keep;
    // The batch itself moves into the thread; ids and sinks are kept here so that a failed start
    // can be reported for each job.
    for (const auto& [job, sink] : batch) keep.emplace_back(job->message_id, sink);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // std::function needs a closure that can be copied; behind a shared pointer the batch can be
    // captured without being copied, and the thread moves it out once.
    auto shared_batch = std::make_shared<Batch>(std::move(batch));
    auto started = in.seams.threads->start("tolvar-chat-reply", [inner = inner_, shared_batch, counted, done]() mutable {
        try {
            // counted is moved along, so the thread gives up its share of the count before done is
            // set.
            run_reply_thread(std::move(*shared_batch), std::move(counted), inner);
        } catch (...) {
            log_line("the reply thread stopped unexpectedly");
        }
        // Set last, also after an exception. wait_replies takes it as leave to join, and the
        // clean-up in spawn_jobs as leave to detach.
        done->store(true);
    });
    if (started) {
        std::lock_guard lock(in.reply_threads_mutex);
        // Finished threads are let go at each start, so the list does not grow by one for every
        // reply; detach never waits.
        std::erase_if(in.reply_threads, [](ReplyHandle& h) {
            if (!h.done->load()) return false;
            h.thread.detach();
            return true;
        });
        in.reply_threads.push_back(ReplyHandle{std::move(*started), done});
        return;
    }
    // The closure went with the failed start, so this drops the last share of the count and then
    // the jobs, before the failures are reported.
    counted.reset();
    shared_batch.reset();
    // For each job the stream ends first, the message is then stored as "error" and the event goes
    // out last, so whoever receives it finds the chat free again. A failed store step is only
    // logged and does not hold back the event.
    for (const auto& [message_id, sink] : keep) {
        in.end_stream(message_id);
        log_line(fmt::format("could not start the reply thread: {}", started.error()));
        report_step_failure("mark the unstarted reply failed",
                            run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
                                TRY(MessageStore(conn).finish(message_id, FinishStats{"error"}));
                                return std::monostate{};
                            }));
        sink->send(events::Error{"internal", fmt::format("the reply could not be started: {}", started.error())});
    }
}

}  // namespace tolvar::chat::service
