// The chat service: the one handle through which the app reaches chat, its
// shared state and the reply registry (which replies are being written and
// how to stop them), sending a message and starting its reply thread.
//
// One rule: every reply is registered under its message id before its
// thread starts, and only end_stream removes it (or the busy check, 5 s
// after the reply was asked to stop); each mutex guards one member and no
// two are held at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chat/bring_preview.h"
#include "chat/context.h"
#include "chat/interview.h"
#include "chat/memory_capture.h"
#include "inference/data_paths.h"
#include "photo_capture/photo_capture.h"
#include "chat/attachments.h"
#include "chat/profile_asker.h"
#include "chat/remote.h"
#include "cloud/manager.h"
#include "chat/message_store.h"
#include "chat/service/compare.h"
#include "chat/service/context_engine.h"
#include "chat/service/emitter.h"
#include "chat/service/events.h"
#include "chat/service/failure.h"
#include "chat/service/scaffold.h"
#include "egress/interfaces.h"
#include "chat/service/waiting.h"
#include "chat/thread_store.h"
#include "chat/view.h"
#include "ledger/suggestions.h"
#include "db/chat_db.h"
#include "engine/chat_priority.h"
#include "engine/embedding.h"
#include "engine/gate.h"
#include "memory/source_app.h"
#include "models/registry.h"
#include "providers/registry.h"
#include "chat/tool_turn/approvals.h"
#include "tools/grants.h"
#include "tools/marks.h"
#include "tools/registry.h"

namespace tolvar::chat::service {

using PageSource = chat::PageSource;

struct SavedFact {
    std::string text;
    std::string taken_from;
};

// A helper thread of one reply, joined on every path out.
struct JoinedThread {
    std::optional<std::thread> thread;
    void join() {
        if (thread && thread->joinable()) thread->join();
        thread.reset();
    }
    ~JoinedThread() { join(); }
};

struct ReplyJob {
    std::string thread_id;
    std::string user_message_id;
    std::string message_id;
    std::string text;
    std::vector<PageSource> pages;
    std::optional<GenerationParamsView> params;
    std::optional<std::pair<std::string, std::string>> on_device;  // (server label, reason)
    std::optional<ModelRefView> model_override;
    std::optional<std::string> instruction;
    Clock::time_point started_at;
    StopToken stop;
    StopToken background;
    SetOnce<bool> proposals_offered;
    SetOnce<SavedFact> saved_fact;
    SetOnce<std::string> page_text;
    bool private_ = false;
    bool agent = false;
    bool search_web = false;
    bool web_offline = false;
    std::optional<bool> thinking;
    // Counts the question's tokens on the running engine from the moment the
    // reply is prepared, beside the store steps and the start of its thread;
    // the window fit joins it first.
    JoinedThread question_count;
};

struct Inner;

// The work of one reply (context, route, streaming, finish). The reply
// thread runs it; a failure comes back as a value.
class ReplyWorker {
public:
    virtual ~ReplyWorker() = default;
    virtual std::expected<void, Failure> run_reply(Inner& inner, ReplyJob& job, Emitter& emitter) = 0;
    // After-turn memory proposals and commitment suggestions of the first
    // job of a batch; the memory work fills it in.
    virtual void after_turn(Inner& inner, const ReplyJob& job, const SharedSink& sink) = 0;
};

struct ActiveStream {
    std::string thread_id;
    StopToken stop;
};

// A started reply thread and the flag it sets as its very last act.
struct ReplyHandle {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Which chat's prompt cache the engine's slot holds, and for which load.
struct HotSlot {
    std::string model;
    std::string thread_id;
    std::uint32_t ctx = 0;
};

// The memory context of the last local turn, kept for a retry of the same
// message with thinking off.
struct MemoryCacheEntry {
    std::string thread_id;
    std::string user_message_id;
    std::uint32_t ctx = 0;
    bool memory_allowed = false;
    memory_bridge::MemoryContextSnapshot snapshot;
    std::optional<std::string> documents_block;
    std::vector<memory::document_search::DocumentSource> document_sources;
};

struct ChatPaths {
    std::filesystem::path attachments;
    std::filesystem::path exports;
    std::filesystem::path data_folder;  // where the installed models' records live
    static ChatPaths under(const std::filesystem::path& data_folder);
};

// Everything the service needs besides the store, the engine and the
// providers; the defaults are the real ones.
struct ServiceSeams {
    std::shared_ptr<const Clock> clock = system_clock();
    std::shared_ptr<ThreadStarter> threads = system_threads();
};

// The chat servers of the build and the profile question; absent when cloud
// models are not in the build.
struct CloudPair {
    std::shared_ptr<tolvar::cloud::CloudManager> manager;
    std::shared_ptr<ProfileAsker> asker;
};

struct Inner {
    std::shared_ptr<Attachments> attachments;
    std::filesystem::path exports_dir;
    // Where the stored copies of memories saved in a turn go.
    std::filesystem::path source_documents;
    // The data folder's paths; none without a data folder.
    std::optional<inference::DataPaths> data_paths;
    // Proposals from chat texts; none without a data folder.
    std::optional<capture::MemoryCapture> capture;
    db::SharedChatDb db;
    std::shared_ptr<engine::EngineGate> engine;
    std::shared_ptr<providers::ProviderRegistry> providers;
    std::shared_ptr<ReplyWorker> worker;
    ServiceSeams seams;
    // What the installed models can do (thinking, pictures); none without a data folder.
    std::optional<models::ModelRegistry> models;

    std::mutex helper_token_mutex;
    StopToken helper_token;
    std::mutex background_token_mutex;
    StopToken background_token;
    std::mutex slot_lock;
    std::mutex hot_slot_mutex;
    std::optional<HotSlot> hot_slot;

    std::mutex streams_mutex;
    std::unordered_map<std::string, ActiveStream> streams;
    // Threads whose rows a deletion is removing; no reply registers there.
    std::unordered_set<std::string> deleting;
    std::condition_variable streams_changed;

    std::mutex reply_threads_mutex;
    std::vector<ReplyHandle> reply_threads;

    std::mutex running_mutex;
    std::uint64_t running = 0;
    std::condition_variable running_changed;

    TokenCounts token_counts;
    std::shared_ptr<engine::chat_priority::Board> board = engine::chat_priority::Board::shared();
    std::mutex memory_cache_mutex;
    std::optional<MemoryCacheEntry> memory_cache;
    std::mutex profile_answers_mutex;
    std::unordered_map<std::string, bool> profile_answers;
    std::mutex deferred_deletes_mutex;
    std::unordered_set<std::string> deferred_deletes;
    std::mutex grants_mutex;
    tools::ConversationGrants grants;

    std::optional<CloudPair> cloud;
    SetOnce<std::shared_ptr<remote::RemoteChat>> remote;
    // The memory-search model's engine: a local turn's question is embedded
    // with it while its model is installed.
    SetOnce<std::shared_ptr<engine::EmbeddingEngine>> embedder;
    SetOnce<std::shared_ptr<engine::RerankEngine>> reranker;
    SetOnce<SharedSink> background_sink;
    // The gated transport a turn's web search and a page read go through.
    SetOnce<egress::SharedTransport> transport;
    // Parked messages in the order they were parked.
    std::mutex waiting_mutex;
    std::vector<WaitingEntry> waiting;
    // One flush at a time, taken before the store; see flush_waiting.
    std::mutex flush_mutex;
    std::mutex tool_marks_mutex;
    std::shared_ptr<const tools::ToolMarks> tool_marks;
    // Built once at start-up; a turn copies it under the read lock.
    std::shared_mutex tool_registry_mutex;
    tools::ToolRegistry tool_registry;
    tool_turn::ToolApprovals approvals;
    std::chrono::milliseconds approval_wait{std::chrono::seconds(300)};
    // The person's offset from UTC as the page last reported it.
    std::atomic<std::int32_t> utc_offset_minutes{0};

    void end_stream(std::string_view message_id);
    StopToken renew_background_token();
    void clear_hot_slot();
    void clear_hot_slot_for(std::string_view thread_id);
    // Under hot_slot_mutex: the slot holds this chat for this load.
    bool hot_slot_matches(std::string_view thread_id, const engine::ReadyEngine& ready);
    bool thread_has_stream(std::string_view thread_id);
};

// Holds one count of `running`; dropping it takes the count back and wakes
// waiters when it reaches zero.
class CountedReply {
public:
    explicit CountedReply(std::shared_ptr<Inner> inner);
    CountedReply(CountedReply&& other) noexcept = default;
    CountedReply& operator=(CountedReply&&) = delete;
    ~CountedReply();

private:
    std::shared_ptr<Inner> inner_;
};

struct SendRequest {
    std::string thread_id;
    std::string text;
    std::vector<std::string> attachment_ids;
    std::vector<PageSource> pages;
    std::optional<std::string> instruction;
    std::optional<GenerationParamsView> params;
    bool search_web = false;
    std::optional<bool> thinking;
};

struct SentIds {
    std::string message_id;
    std::string user_message_id;
};

// A change of a whole thread; an absent member leaves its column alone.
// The newest `limit` messages above `before`, or ending at the branch's tip.
struct MessagePage {
    std::size_t limit = 0;
    std::optional<std::string> before;
};

struct ThreadUpdate {
    std::optional<std::string> title;
    std::optional<bool> pinned;
    std::optional<bool> archived;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> assistant_id;
    std::optional<ModelRefView> model_ref;
    std::optional<assistants::GenerationParams> params;
};

struct ContextUsage {
    std::uint64_t used = 0;
    std::uint32_t limit = 0;  // the model's window
    // What the conversation may take of it: the window less the answer's
    // room, the turn's own budget. Whatever decides from the meter (the
    // long-chat notice, the summary offer) measures against this.
    std::uint32_t budget = 0;
    // Of `used`, what the chat holds before the question being written (its
    // instructions, and its kept messages and earlier pictures once it has an
    // answer): what a new chat would leave behind, so what the long-chat
    // notice measures.
    std::uint64_t history = 0;
    // The most pictures one question sends to the loaded engine, as the turn
    // sends them: the composer says which attached pictures are past it.
    std::size_t pictures = 0;
    // Whether "Summarise and continue" can work: the chat holds something
    // to summarise and its fixed part leaves room for a question.
    bool summarisable = false;
};

using Batch = std::vector<std::pair<std::shared_ptr<ReplyJob>, SharedSink>>;

// The interview's next question: one to show, none usable this time, or
// nothing asked because memory is off for chats.
struct NextQuestion {
    enum class Kind { question, no_question, memory_off };
    Kind kind = Kind::no_question;
    std::string text;
    friend bool operator==(const NextQuestion&, const NextQuestion&) = default;
};
// {"status": "question", "text": …}, {"status": "noQuestion"} or {"status": "memoryOff"}.
json::Value to_json(const NextQuestion& next);

// A topic's research plan: 1 to 5 steps; the search that would carry it
// out is never ready from this operation.
struct ResearchPlan {
    std::vector<std::string> steps;
    bool search_ready = false;
};

class ChatService {
public:
    ChatService(db::SharedChatDb db, std::shared_ptr<engine::EngineGate> engine,
                std::shared_ptr<providers::ProviderRegistry> providers, std::shared_ptr<Attachments> attachments,
                const ChatPaths& paths, std::optional<CloudPair> cloud, std::shared_ptr<ReplyWorker> worker,
                ServiceSeams seams = {});

    const std::shared_ptr<Inner>& inner() const { return inner_; }

    void set_tool_marks(std::shared_ptr<const tools::ToolMarks> marks);
    // Tools: the registry replaced whole at start-up (its write lock held
    // by the caller's closure), listed under its read lock.
    template <class F>
    void change_tools(F&& change) {
        std::unique_lock lock(inner_->tool_registry_mutex);
        change(inner_->tool_registry);
    }
    tools::ToolRegistry tools_snapshot();
    // The person's answer to a waiting tool call.
    Result<> decide_tool(std::string_view action_id, tools::Decision decision);
    // Offsets beyond 840 minutes either way are ignored.
    void set_utc_offset(std::int32_t minutes);
    // How long a call waits for the person (test builds shorten it).
    void set_approval_wait(std::chrono::milliseconds wait) { inner_->approval_wait = wait; }
    // Installed once by the app's automatic model loading; a second call is ignored.
    void set_background_sink(SharedSink sink) { inner_->background_sink.set(std::move(sink)); }
    // Installed once by the app with its device-link service.
    void set_remote(std::shared_ptr<remote::RemoteChat> remote) { inner_->remote.set(std::move(remote)); }
    void set_embedder(std::shared_ptr<engine::EmbeddingEngine> embedder) { inner_->embedder.set(std::move(embedder)); }
    void set_reranker(std::shared_ptr<engine::RerankEngine> reranker) { inner_->reranker.set(std::move(reranker)); }
    // Installed once by the app; until then no turn searches and no page is read.
    void set_transport(egress::SharedTransport transport) { inner_->transport.set(std::move(transport)); }
    // One page, read through the transport, as a send's page source.
    Result<PageSource> fetch_page(std::string_view address);

    // The registry.
    bool thread_is_streaming(std::string_view thread_id);
    bool any_reply_running();
    void stop(std::string_view message_id);
    Result<> ensure_not_busy(std::string_view thread_id);
    void cancel_all();
    std::size_t shutdown_bounded();
    std::size_t join_replies_for_wipe();
    void reopen();
    // Marks the replies the last exit cut off (unless the start-up checks
    // did already) and deletes the private chats left; answers how many
    // replies it marked.
    Result<std::uint64_t> recover_interrupted(bool replies_marked = false);
    Result<std::uint64_t> purge_private();
    std::uint64_t running_replies();

    // Sending.
    Result<SentIds> send_message(const SendRequest& request, SharedSink sink, bool agent, bool web_offline,
                                 std::optional<ModelRefView> model_override);

    // The message tree on the person's request: a new version of a reply or
    // of a question answered again, another version shown, and the shown
    // path. Each answers (new reply, its user message) once its thread runs.
    Result<SentIds> regenerate_with_thinking(std::string_view message_id, std::optional<GenerationParamsView> params,
                                             std::optional<bool> thinking, SharedSink sink);
    Result<SentIds> regenerate_on_device(std::string_view message_id, std::optional<GenerationParamsView> params,
                                         SharedSink sink);
    Result<SentIds> edit(std::string_view message_id, std::string text, std::optional<GenerationParamsView> params,
                         SharedSink sink);
    // Never waits: a reply that is only being stopped still refuses it.
    Result<std::vector<MessageView>> switch_branch(std::string_view message_id, std::int32_t direction);
    // The active path, or one page of it (branch_page_views); with no reply
    // of the chat running, first removes the empty answers an abandoned
    // comparison left.
    Result<std::vector<MessageView>> messages(std::string_view thread_id, std::optional<MessagePage> page = {});

    // The waiting queue: park a message until a model can answer it, start
    // the replies of those whose model is ready, withdraw one, list them.
    Result<WaitingView> send_waiting(const SendRequest& request, SharedSink sink);
    Result<std::size_t> flush_waiting(const IsReady& is_ready);
    Result<bool> waiting_remove(std::string_view message_id);
    Result<std::vector<WaitingView>> waiting_messages();

    // Model routes and new chats.
    Result<ThreadView> thread_create(std::optional<std::string> assistant_id, std::optional<ModelRefView> model_ref,
                                     bool private_thread);
    ThreadView with_cloud_label(ThreadView view);

    // Thread operations; they run beside a reply, except deletion.
    Result<ThreadView> thread_update(std::string_view thread_id, const ThreadUpdate& update);
    Result<ThreadView> set_model(std::string_view thread_id, const ModelRefView& model_ref);
    Result<ThreadView> thread_set_folder(std::string_view thread_id, std::optional<std::string_view> folder);
    Result<> thread_delete(std::string_view thread_id);
    // The page applies to the list, not to a search's hits.
    Result<std::vector<ThreadView>> threads_list_tagged(std::optional<std::string_view> query,
                                                        std::optional<std::string_view> tag, ListPage page = {});
    Result<std::vector<ThreadView>> threads_archived();

    // Commitment suggestions: a chat's pending ones on every branch, and the
    // person's two decisions; neither waits for a reply being written.
    Result<std::vector<commitment_suggestions::CommitmentSuggestionView>> pending_commitment_suggestions(
        std::string_view thread_id);
    Result<std::string> approve_commitment_suggestion(std::string_view suggestion_id, std::string_view what,
                                                      std::string_view to_whom, std::string_view due_date);
    Result<> dismiss_commitment_suggestion(std::string_view suggestion_id);

    // Saves the chat as JSON (`json`) or Markdown into `destination`, or the
    // exports folder, and answers the file's path. Only the store step holds
    // the connection; the write happens after it.
    Result<std::string> thread_export_to(std::string_view thread_id, bool json,
                                         std::optional<std::filesystem::path> destination);

    // Attachments of a chat, stored before the message that names them.
    Result<AttachmentFileView> attach(const std::filesystem::path& path);
    Result<std::string> attachment_receive(std::string_view file_name, const std::optional<std::string>& picture_base64,
                                           const std::optional<std::string>& text, std::uint64_t declared_bytes);
    // A message's own text kept as a text file to attach in its place, when
    // the message is too long for the model to read as a question.
    Result<AttachmentFileView> attach_text(std::string_view file_name, std::string_view text);
    Result<> attachment_delete(std::string_view attachment_id);
    // The tokens the next turn would take, with the draft and the draft's files.
    // Up to three questions the person might ask next; empty whenever they
    // would not be cheap. Refused only while this chat writes a reply.
    Result<std::vector<std::string>> follow_ups(std::string_view thread_id);
    Result<ContextUsage> context_usage(std::string_view thread_id, std::string_view draft,
                                       const std::vector<std::string>& draft_attachment_ids = {});
    // A long chat continued in a new one whose first message is the old
    // one's summary, with the opening note before it; the old chat is not
    // touched, and nothing of the new one stays when its first message
    // cannot be stored.
    Result<ThreadView> compact_continue(std::string_view thread_id, std::string_view opening_note);
    // A short numbered plan for looking a topic up, on the model already loaded.
    Result<ResearchPlan> deep_research_plan(std::string_view topic);
    // The interview's next question on a topic, written by the local model
    // (started if none runs) and grounded in the profile; refused questions
    // become the topic's fixed one or none. Runs beside any reply.
    Result<NextQuestion> interview_next(chat::interview::InterviewTopic topic,
                                        const std::vector<chat::interview::InterviewExchange>& recent);

    // Starting a reply; nothing that can fail may come between the two.
    // A thread being deleted, or already gone, refuses with UnknownThread.
    Result<std::shared_ptr<ReplyJob>> prepare_reply(std::string_view user_message_id, const Message& reply,
                                            std::string text, std::optional<GenerationParamsView> params,
                                            std::optional<std::pair<std::string, std::string>> on_device,
                                            std::optional<ModelRefView> model_override, std::optional<bool> thinking,
                                            std::optional<std::string> instruction);
    void spawn_jobs(Batch batch);

    // One proposal from a photo the person sent with a message: a person's
    // card becomes a memory proposal, a receipt a pending promise to pay.
    // Runs on the caller's thread and sends no events.
    std::expected<photo_capture::PhotoCapture, photo_capture::PhotoError> propose_from_photo(
        std::string_view user_message_id, std::span<const std::uint8_t> bytes,
        const photo_capture::PictureReader& reader);

    // Memory from chat: proposals for a fact typed into the Remember box
    // (or its Replace / Keep both question), for one of the person's own
    // messages, and the proposals still waiting in a chat, oldest first.
    Result<std::vector<ProposalView>> remember_text(std::string_view text, std::optional<MemoryKind> kind);
    Result<std::vector<ProposalView>> remember_message(std::string_view message_id);
    Result<std::vector<ProposalView>> proposals(std::string_view thread_id);
    // A paste from another AI app, screened and read into pending
    // candidates; at most 20,000 characters, counted untrimmed.
    Result<bring::BringPreview> bring_memories(std::string_view text, memory::SourceApp app);

    // Compare mode.
    Result<CompareStarted> compare_send(const SendRequest& request, const ModelRefView& left,
                                        const ModelRefView& right, SharedSink left_sink, SharedSink right_sink);
    Result<std::vector<MessageView>> compare_keep(std::string_view keep_id, std::string_view discard_id);
    // Stops both replies and waits (at most 30 s) for the chat to stop writing.
    Result<std::vector<MessageView>> compare_close(std::string_view thread_id, std::string_view user_message_id);

private:
    // Marks the attachments whose stored file is not there.
    void mark_missing_files(std::vector<MessageView>& views);
    Result<SentIds> start_one_reply(const Message& user, const Message& reply, std::string text,
                                    std::optional<GenerationParamsView> params,
                                    std::optional<std::pair<std::string, std::string>> on_device,
                                    std::optional<bool> thinking, SharedSink sink);
    // Forgets the chat's prompt cache, in memory and in the engine's files.
    void clear_slots_of(std::string_view thread_id);
    // The stored copies of sensitive cards dropped with their chat; a
    // failure is only logged.
    void remove_dropped_card_copies();
    // Joins the threads that end within 3 s; answers the rest in their order.
    std::vector<ReplyHandle> wait_replies(std::vector<ReplyHandle> handles);
    std::vector<ReplyHandle> take_reply_threads();
    std::shared_ptr<Inner> inner_;
};

// Milliseconds since the epoch and one process-wide count, both in
// lower-case hex: "18c9f0a1b2c-0".
std::string next_request_id();

// Removes the folders of a deleted chat's files that no remaining message names.
void remove_unused_files(Inner& in, const std::vector<UntrustedAttachmentPath>& paths);

// The pieces of a send that other sends reuse.
struct CheckedAttachments {
    std::string json;  // the message's attachment list
    bool image = false;
};
// Each id's stored form, in order; the first that does not load fails. Run
// it under the connection, so a deletion cannot fall between look-up and use.
Result<CheckedAttachments> check_attachments(Inner& inner, const std::vector<std::string>& attachment_ids);
Result<> ensure_not_waiting(db::Connection& conn, std::string_view thread_id);
Result<> check_agent_mode(Inner& inner, db::Connection& conn, const Thread& thread);
// The chat's model: its own, else its assistant's default, else "default_model".
Result<std::optional<std::string>> chat_model_ref(db::Connection& conn, const Thread& thread);
std::string fallback_title(std::string_view text);
std::optional<std::string> join_page_blocks(const std::vector<PageSource>& pages);
// Whether the named route can be used now; "local" and other short providers pass.
Result<> route_for(Inner& inner, const ModelRefView& model_ref);
std::string join_with_instruction(std::string_view text, const std::optional<std::string>& instruction);
// Removes the empty answers of a comparison nobody decided, as the chat's
// messages are read.
Result<> tidy_compare(db::Connection& conn, std::string_view thread_id);
// "Person: …" / "Assistant: …" lines of a branch as a summary reads it, in
// chat order: other roles and blank messages give none.
std::vector<std::string> summary_lines(const std::vector<Message>& branch);

}  // namespace tolvar::chat::service
