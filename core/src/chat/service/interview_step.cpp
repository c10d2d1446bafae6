// The interview's next question: one short free-text completion on the
// local model, grounded in the always-on profile. Unlike the other helper
// completions it may start the engine, since the person asked for it, and
// it samples warmer so the questions do not repeat. The hot-slot record is
// left as it is, although the engine's slot holds the interview's prompt
// afterwards: the chat it names then skips its slot restore once and its
// next turn reads its whole prompt again, slower but still right, since the
// engine reuses only the tokens its cache really shares.
#include "chat/interview.h"
#include "chat/service/one_shot.h"
#include "chat/service/service.h"
#include "memory/profile.h"
#include "settings/store.h"

namespace tolvar::chat::service {

namespace {

constexpr float interview_temperature = 0.5F;
constexpr std::uint32_t interview_limit = 80;

struct InterviewGrounds {
    bool memory_in_chats = true;
    std::optional<std::string> profile;
};

}  // namespace

json::Value to_json(const NextQuestion& next) {
    switch (next.kind) {
        case NextQuestion::Kind::question: return json::Value{{"status", "question"}, {"text", next.text}};
        case NextQuestion::Kind::memory_off: return json::Value{{"status", "memoryOff"}};
        case NextQuestion::Kind::no_question: break;
    }
    return json::Value{{"status", "noQuestion"}};
}

Result<NextQuestion> ChatService::interview_next(chat::interview::InterviewTopic topic,
                                                 const std::vector<chat::interview::InterviewExchange>& recent) {
    auto& in = *inner_;
    auto grounds = TRY(run_step<InterviewGrounds>(*in.db, [](db::Connection& conn) -> Result<InterviewGrounds> {
        InterviewGrounds out;
        out.memory_in_chats = TRY(settings::SettingsStore(conn).privacy()).memory_in_chats;
        if (auto profile = TRY(memory::profile::get(conn))) out.profile = std::move(profile->text);
        return out;
    }));
    if (!grounds.memory_in_chats) return NextQuestion{NextQuestion::Kind::memory_off, {}};

    if (!in.engine) return std::unexpected(CoreError(errors::ModelUnavailable{}));
    auto ready = in.engine->peek();
    if (!ready) ready = TRY(in.engine->ensure_ready(std::nullopt));
    auto provider = local_provider(in);
    if (!provider) return std::unexpected(CoreError(errors::ModelUnavailable{}));

    const std::optional<std::string_view> known =
        grounds.profile ? std::optional<std::string_view>(*grounds.profile) : std::nullopt;
    providers::ChatRequest request;
    request.model = ready->model;
    request.messages.push_back(
        providers::ChatMessage::make(providers::Role::system, chat::interview::system_prompt(topic, known)));
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, chat::interview::user_turn(recent)));
    request.temperature = interview_temperature;
    request.max_tokens = interview_limit;

    StopToken token;
    {
        std::lock_guard lock(in.helper_token_mutex);
        token = in.helper_token;
    }
    providers::CollectingSink sink;
    auto outcome = provider->stream(std::move(request), sink, token);
    if (!outcome) return std::unexpected(helper_failure(outcome.error()));
    if (auto question = chat::interview::accepted_question(outcome->text, topic, known))
        return NextQuestion{NextQuestion::Kind::question, std::move(*question)};
    return NextQuestion{NextQuestion::Kind::no_question, {}};
}

}  // namespace tolvar::chat::service
