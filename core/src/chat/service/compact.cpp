// Two helper completions on the model the engine already holds: a long chat
// continued in a new one from its summary, and a topic's research plan.
#include <fmt/format.h>

#include "chat/extras.h"
#include "chat/message_store.h"
#include "chat/service/one_shot.h"
#include "chat/service/service.h"
#include "chat/thread_store.h"
#include "failure_injection.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

constexpr std::string_view compact_instruction =
    "Summarise this chat so the person can continue in a new thread. Keep facts. Do not invent. Reply with JSON only.";
constexpr std::uint32_t compact_limit = 400;
// Tokens of the context the prompt itself and the answer keep for themselves.
constexpr std::uint32_t reserved_ctx = 656;
constexpr std::size_t chars_per_token = 3;

constexpr std::string_view plan_instruction =
    "Write a short research plan of at most 5 numbered steps to look this topic up on the public web. No tools. Reply "
    "as Plan: then numbered lines.";
constexpr std::uint32_t plan_limit = 240;
// A topic is a few words; a longer paste is cut rather than refused, so it
// cannot crowd the plan out of a small context.
constexpr std::size_t max_topic_chars = 500;
constexpr std::string_view no_plan = "the plan could not be written on this device";

json::Value one_string_schema(std::string_view member) {
    return json::Value{{"type", "object"},
                       {"properties", {{std::string(member), {{"type", "string"}}}}},
                       {"required", json::Value::array({std::string(member)})}};
}

CoreError summary_failed(std::string reason) { return CoreError(errors::SummaryFailed{std::move(reason)}); }

}  // namespace

std::size_t summary_budget(std::uint32_t ctx) {
    return ctx <= reserved_ctx ? 0 : chars_per_token * static_cast<std::size_t>(ctx - reserved_ctx);
}

std::string summary_transcript(const std::vector<MessageView>& path, std::size_t budget) {
    std::vector<std::string> taken;
    std::size_t spent = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const std::string_view label = it->role == Role::user        ? "Person"
                                       : it->role == Role::assistant ? "Assistant"
                                                                     : "";
        const auto content = utf8::trim(it->content);
        if (label.empty() || content.empty()) continue;
        const std::size_t remaining = budget > spent ? budget - spent : 0;
        const std::size_t length = label.size() + 2 + utf8::char_count(content);
        if (length > remaining) {
            // Only the newest message is ever shortened; older ones that do
            // not fit end the walk whole.
            if (taken.empty() && remaining > label.size() + 2) {
                const std::size_t room = remaining - label.size() - 2;
                taken.push_back(fmt::format("{}: {}…", label, text::grapheme_prefix(content, room - 1)));
            }
            break;
        }
        taken.push_back(fmt::format("{}: {}", label, content));
        spent += length + 1;
    }
    std::string out;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (!out.empty()) out.push_back('\n');
        out += *it;
    }
    return out;
}

Result<ThreadView> ChatService::compact_continue(std::string_view thread_id, std::string_view opening_note) {
    auto& in = *inner_;
    if (thread_is_streaming(thread_id))
        return std::unexpected(CoreError(errors::InvalidChatOperation{"this chat is still writing a reply; stop it first"}));
    auto old = TRY(run_step<Thread>(*in.db, [&](db::Connection& conn) { return ThreadStore(conn).get(thread_id); }));
    std::optional<ModelRefView> ref;
    if (old.model_ref) ref = ModelRefView::parse(*old.model_ref);
    if (ref && (ref->provider.starts_with("cloud:") || ref->provider.starts_with("link:")))
        return std::unexpected(summary_failed("a cloud chat is not summarised by another send"));
    auto path = TRY(messages(thread_id));
    if (path.empty()) return std::unexpected(summary_failed("this chat has nothing to summarise"));
    auto ready = in.engine ? in.engine->peek() : std::nullopt;
    if (!ready) return std::unexpected(summary_failed("no local model is ready"));
    auto one_shot = OneShot::on_local_with_helper_token(in, ready->model, one_string_schema("summary"), compact_limit);
    if (!one_shot) return std::unexpected(summary_failed(one_shot.error().message()));
    auto answer = one_shot->complete(compact_instruction, summary_transcript(path, summary_budget(ready->ctx)));
    if (!answer) return std::unexpected(summary_failed(answer.error().message()));
    auto parsed = chat::extras::parse_summary(*answer);
    if (!parsed) return std::unexpected(summary_failed("the model's answer was not the summary it was asked for"));
    const std::string summary = std::move(*parsed);
    if (summary.empty()) return std::unexpected(summary_failed("the summary came back empty"));
    const auto note = utf8::trim(opening_note);
    NewMessage first;
    first.role = Role::assistant;
    first.content = note.empty() ? summary : fmt::format("{}\n\n{}", note, summary);
    if (ref) first.model_ref = fmt::format("{}/{}", ref->provider, ref->model);

    auto created = TRY(thread_create(old.assistant_id, ref, old.private_));
    auto stored = run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
        MessageStore messages(conn);
        auto message = TRY(messages.append_to_active(created.id, first));
        if (failure_injection::fail_at("chat::compact_continue::finish"))
            return std::unexpected(CoreError::storage("failed at chat::compact_continue::finish"));
        TRY(messages.finish(message.id, FinishStats{"stop"}));
        return std::monostate{};
    });
    if (!stored) {
        // A chat without its summary is no continuation; its own failure to
        // go away is not the failure the person needs to see.
        (void)thread_delete(created.id);
        return std::unexpected(std::move(stored).error());
    }
    auto thread = TRY(run_step<Thread>(*in.db, [&](db::Connection& conn) { return ThreadStore(conn).get(created.id); }));
    return with_cloud_label(ThreadView::from(thread));
}

Result<ResearchPlan> ChatService::deep_research_plan(std::string_view topic) {
    auto& in = *inner_;
    const auto trimmed = utf8::trim(topic);
    if (trimmed.empty()) return std::unexpected(CoreError(errors::InvalidChatOperation{"type a topic first"}));
    const auto asked = utf8::trim(text::grapheme_prefix(trimmed, max_topic_chars));
    auto ready = in.engine ? in.engine->peek() : std::nullopt;
    if (!ready) return std::unexpected(CoreError(errors::EngineFailure{std::string(no_plan)}));
    auto one_shot = TRY(OneShot::on_local_with_helper_token(in, ready->model, one_string_schema("plan"), plan_limit));
    auto answer = TRY(one_shot.complete(plan_instruction, asked));
    std::string plan = answer;
    if (auto value = json::parse(utf8::trim(answer)); value && value->is_object())
        if (auto member = value->find("plan"); member != value->end() && member->is_string())
            plan = member->get<std::string>();
    auto steps = chat::extras::parse_research_plan(plan);
    if (steps.empty()) return std::unexpected(CoreError(errors::EngineFailure{std::string(no_plan)}));
    return ResearchPlan{std::move(steps), false};
}

}  // namespace tolvar::chat::service
