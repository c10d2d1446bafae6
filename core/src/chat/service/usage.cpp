// How full the model's window would be if the draft were sent now: the
// chat's active path as a turn sends it, its assistant's system text, the
// draft's files and the earlier questions' pictures, counted as the reply
// would count them against the window of the model the turn goes to. A new
// chat (no thread id) counts its draft alone.
#include "chat/service/context_engine.h"
#include "chat/service/reply_steps.h"
#include "chat/service/server_route.h"
#include "chat/service/service.h"
#include "chat/service/turn_files.h"
#include "chat/service/worker.h"
#include "settings/store.h"
#include "utf8.h"

#include <algorithm>

namespace tolvar::chat::service {

namespace {

constexpr std::uint32_t fallback_window = 4'096;

struct UsageInput {
    std::vector<std::string> texts;  // messages and the system prompt
    // The draft's and the earlier questions' pictures the turn chooses, in its order.
    std::vector<StoredAttachment> pictures;
    GenerationParamsView params;
    bool server = false;
    bool has_history = false;
    bool has_instructions = false;
};

}  // namespace

Result<ContextUsage> ChatService::context_usage(std::string_view thread_id, std::string_view draft,
                                                const std::vector<std::string>& draft_attachment_ids) {
    auto& in = *inner_;
    std::vector<StoredAttachment> files;  // the draft's
    for (const auto& id : draft_attachment_ids) {
        if (!in.attachments) return std::unexpected(CoreError(errors::InvalidChatOperation{fmt::format("no attachment {}", id)}));
        files.push_back(TRY(in.attachments->get(id)));
    }
    std::optional<engine::ReadyEngine> ready;
    if (in.engine) ready = in.engine->peek();
    const bool sees = ready && ready->vision;
    const std::size_t most = pictures_in_request(ready ? ready->pictures_in_memory : 0);

    auto input = TRY(run_step<UsageInput>(*in.db, [&](db::Connection& conn) -> Result<UsageInput> {
        UsageInput out;
        // A chat not yet made holds only its draft, for the default model.
        if (thread_id.empty()) {
            TurnBasics none;
            none.default_model = TRY(settings::SettingsStore(conn).default_model());
            const auto model = chat_model(none);
            out.server = model && answered_by_server(*model);
            if (!out.server) out.pictures = TRY(next_turn_pictures(conn, std::nullopt, files, sees, most));
            return out;
        }
        auto basics = TRY(load_turn_basics(conn, thread_id));
        out.params = stored_params(basics);
        if (basics.assistant) {
            out.texts.push_back(basics.assistant->instructions);
            out.has_instructions = true;
        }
        // The model the turn goes to, chosen as the turn chooses it.
        const auto model = chat_model(basics);
        out.server = model && answered_by_server(*model);
        // What a turn would send: no withheld turn, no refused or stopped
        // question.
        const auto kept = TRY(shown_branch(conn, thread_id)).kept;
        // An answer is what a summary can shorten; a refusal leaves none.
        out.has_history = std::any_of(kept.begin(), kept.end(), [](const auto& m) {
            return m.role == Role::assistant && !utf8::trim(m.content).empty();
        });
        for (const auto& message : kept) out.texts.push_back(message.content);
        // Of the earlier questions' files only their pictures go again, chosen
        // by the turn's own rule; a server is sent no file at all.
        if (!out.server)
            out.pictures = TRY(next_turn_pictures(conn, basics.thread.active_leaf_id, files, sees, most));
        return out;
    }));
    // A server's turn counts without the engine, against its fixed window.
    if (input.server) {
        ready.reset();
        files.clear();
    }

    ContextUsage usage;
    const std::uint32_t window =
        input.server ? server_window
                     : ready ? ready->ctx : (in.engine ? in.engine->planned_ctx() : std::nullopt).value_or(fallback_window);
    usage.limit = window;
    // The answer's room comes off the window for what the conversation may
    // take, as the turn's own budget does.
    const std::uint32_t answer = answer_tokens(input.params, input.server, window);
    usage.budget = answer < window ? window - answer : 0;
    const engine::Tokenize* engine = ready ? ready->tokenizer.get() : nullptr;
    CachedEngineTokenizer cached(ready ? ready->model : std::string(), in.token_counts, engine);
    for (const auto& text : input.texts) usage.used += cached.count(text) + message_overhead_tokens;
    // The instructions are the first text when the chat has an assistant.
    const std::uint64_t fixed = input.has_instructions ? cached.count(input.texts.front()) + message_overhead_tokens : 0;
    usage.summarisable = input.has_history && leaves_room_for_question(fixed, usage.budget);
    // The draft's pictures are tried in turn until the request's count is
    // reached, as the turn tries them, then the earlier questions' chosen
    // ones: each the model is handed takes what its size costs, one it is
    // not handed the text the turn gives for it, one past the count nothing.
    std::vector<StoredAttachment> priced;
    for (const auto& file : files)
        if (sees && file.kind() == "image") priced.push_back(file);
    const std::size_t own_pictures = priced.size();
    const std::size_t own_chosen = std::min(own_pictures, most);
    const auto earlier = static_cast<std::ptrdiff_t>(std::min(own_chosen, input.pictures.size()));
    priced.insert(priced.end(), input.pictures.begin() + earlier, input.pictures.end());
    const auto costs = ready ? picture_costs(in.attachments.get(), *ready, priced)
                             : std::vector<std::optional<std::uint64_t>>(priced.size());
    for (std::size_t i = own_pictures; i < costs.size(); ++i) usage.used += costs[i].value_or(0);
    // A chat with no answer holds only questions a turn refused or stopped:
    // what is long there is the question, not the chat.
    usage.history = std::min<std::uint64_t>(input.has_history ? usage.used : fixed, usage.budget);
    std::size_t own_picture = 0, own_sent = 0;
    for (const auto& file : files) {
        if (!in.attachments) break;
        std::string text;
        if (sees && file.kind() == "image") {
            const auto& cost = costs[own_picture++];
            if (own_sent == most) continue;
            if (cost) {
                ++own_sent;
                usage.used += *cost;
                continue;
            }
        }
        if (file.kind() == "image") {
            FitKind kind = FitKind::left_out;
            text = unsent_picture_text(*in.attachments, file, sees, kind);
        } else {
            text = in.attachments->prompt_text(file, sees).text;
        }
        usage.used += cached.count(text) + message_overhead_tokens;
    }
    usage.pictures = most;
    usage.used += EngineTokenizer(engine).count(draft) + message_overhead_tokens;
    // A turn past its budget folds its older part into a summary, so what
    // it sends never passes the budget.
    usage.used = std::min<std::uint64_t>(usage.used, usage.budget);
    return usage;
}

}  // namespace tolvar::chat::service
