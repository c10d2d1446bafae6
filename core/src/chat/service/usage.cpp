// How full the model's window would be if the draft were sent now: the
// chat's active path as a turn sends it, its assistant's system text, the files of both and
// the draft, counted as the reply would count them. A new chat (no thread
// id) counts its draft alone.
#include "chat/service/context_engine.h"
#include "chat/service/reply_steps.h"
#include "chat/service/service.h"
#include "chat/service/turn_files.h"
#include "utf8.h"

#include <algorithm>

namespace tolvar::chat::service {

namespace {

constexpr std::uint32_t cloud_window = 32'768;
constexpr std::uint32_t fallback_window = 4'096;

struct UsageInput {
    std::vector<std::string> texts;  // messages and the system prompt
    std::vector<StoredAttachment> files;  // the draft's
    std::size_t earlier_pictures = 0;  // on the kept messages
    bool cloud = false;
    bool has_history = false;
    bool has_instructions = false;
};

// A stored list that cannot be read counts no file, as the message view shows none.
void add_files(std::vector<StoredAttachment>& into, std::string_view list) {
    auto value = json::parse(list);
    if (!value || !value->is_array()) return;
    for (const auto& element : *value)
        if (auto stored = read_stored_attachment(element)) into.push_back(std::move(*stored));
}

}  // namespace

Result<ContextUsage> ChatService::context_usage(std::string_view thread_id, std::string_view draft,
                                                const std::vector<std::string>& draft_attachment_ids) {
    auto& in = *inner_;
    auto input = TRY(run_step<UsageInput>(*in.db, [&](db::Connection& conn) -> Result<UsageInput> {
        UsageInput out;
        // A chat not yet made holds only its draft; the window is still the engine's.
        if (thread_id.empty()) return out;
        auto basics = TRY(load_turn_basics(conn, thread_id));
        if (basics.assistant) {
            out.texts.push_back(basics.assistant->instructions);
            out.has_instructions = true;
        }
        if (basics.thread.model_ref)
            if (auto ref = ModelRefView::parse(*basics.thread.model_ref))
                out.cloud = ref->provider.size() > 5 && ref->provider.starts_with("cloud:");
        // What a turn would send: no withheld turn, no refused or stopped
        // question, and of the earlier questions' files only their pictures
        // (a text file goes with its own question only).
        const auto kept = TRY(shown_branch(conn, thread_id)).kept;
        // An answer is what a summary can shorten; a refusal leaves none.
        out.has_history = std::any_of(kept.begin(), kept.end(), [](const auto& m) {
            return m.role == Role::assistant && !utf8::trim(m.content).empty();
        });
        for (const auto& message : kept) {
            out.texts.push_back(message.content);
            std::vector<StoredAttachment> files;
            add_files(files, message.attachments_json);
            out.earlier_pictures += static_cast<std::size_t>(
                std::ranges::count_if(files, [](const StoredAttachment& file) { return file.kind() == "image"; }));
        }
        return out;
    }));
    for (const auto& id : draft_attachment_ids) {
        if (!in.attachments) return std::unexpected(CoreError(errors::InvalidChatOperation{fmt::format("no attachment {}", id)}));
        input.files.push_back(TRY(in.attachments->get(id)));
    }

    std::optional<engine::ReadyEngine> ready;
    ContextUsage usage;
    if (input.cloud) {
        usage.limit = cloud_window;
    } else {
        if (in.engine) ready = in.engine->peek();
        usage.limit = ready ? ready->ctx : (in.engine ? in.engine->planned_ctx() : std::nullopt).value_or(fallback_window);
    }
    const engine::Tokenize* engine = ready ? ready->tokenizer.get() : nullptr;
    CachedEngineTokenizer cached(ready ? ready->model : std::string(), in.token_counts, engine);
    for (const auto& text : input.texts) usage.used += cached.count(text) + message_overhead_tokens;
    // The instructions are the first text when the chat has an assistant.
    const std::uint64_t fixed = input.has_instructions ? cached.count(input.texts.front()) + message_overhead_tokens : 0;
    usage.summarisable = input.has_history && leaves_room_for_question(fixed, usage.limit);
    const bool sees = ready && ready->vision;
    std::size_t pictures = 0;
    for (const auto& file : input.files) {
        // A picture given as a picture takes its share of the window, not its sentence's.
        if (sees && file.kind() == "image") {
            ++pictures;
            continue;
        }
        const auto prompt = in.attachments ? in.attachments->prompt_text(file, sees) : AttachmentPrompt{};
        usage.used += cached.count(prompt.text) + message_overhead_tokens;
    }
    if (sees) pictures += input.earlier_pictures;
    usage.pictures = pictures_in_request(ready ? ready->pictures_in_memory : 0);
    usage.used += std::min(pictures, usage.pictures) * picture_tokens(ready ? ready->picture_tokens : 0);
    usage.used += EngineTokenizer(engine).count(draft) + message_overhead_tokens;
    // A turn past the window folds its older part into a summary, so what
    // it sends never passes the window.
    usage.used = std::min<std::uint64_t>(usage.used, usage.limit);
    return usage;
}

}  // namespace tolvar::chat::service
