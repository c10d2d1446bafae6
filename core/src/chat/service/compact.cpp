// Two helper completions on the model the engine already holds: a long chat
// continued in a new one from its summary, and a topic's research plan.
#include <fmt/format.h>

#include "chat/extras.h"
#include "chat/message_store.h"
#include "chat/context.h"
#include "chat/service/context_engine.h"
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
constexpr std::uint32_t compact_limit = summary_answer_tokens;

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

CoreError summary_failed(std::string reason, std::string cause) {
    return CoreError(errors::SummaryFailed{std::move(reason), std::move(cause)});
}

}  // namespace

std::vector<std::string> summary_lines(const std::vector<Message>& branch) {
    std::vector<std::string> out;
    for (const auto& m : branch) {
        const std::string_view label = m.role == Role::user ? "Person" : m.role == Role::assistant ? "Assistant" : "";
        const auto content = utf8::trim(m.content);
        if (label.empty() || content.empty()) continue;
        out.push_back(fmt::format("{}: {}", label, content));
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
        return std::unexpected(summary_failed("a cloud chat is not summarised by another send", "cloud_chat"));
    // Tidied of an unfinished comparison as the chat's messages are; what is
    // summarised is the branch as a turn would send it, without refused or
    // stopped questions.
    auto branch = TRY(run_step<WithheldSplit>(*in.db, [&](db::Connection& conn) -> Result<WithheldSplit> {
        TRY(tidy_compare(conn, thread_id));
        return shown_branch(conn, thread_id);
    }));
    const auto lines = summary_lines(branch.kept);
    if (lines.empty()) return std::unexpected(summary_failed("this chat has nothing to summarise", "nothing"));
    auto ready = in.engine ? in.engine->peek() : std::nullopt;
    if (!ready) return std::unexpected(summary_failed("no local model is ready", "no_model"));
    auto one_shot = OneShot::on_local_with_helper_token(in, ready->model, one_string_schema("summary"), compact_limit);
    if (!one_shot) return std::unexpected(summary_failed(one_shot.error().message(), "not_written"));
    // Each request fits the window by the engine's own count: the chat in
    // parts where it must be, each part read with the summary so far.
    CachedEngineTokenizer tokenizer(ready->model, in.token_counts, ready->tokenizer.get());
    const std::uint64_t fixed = tokenizer.count(compact_instruction) + compact_limit + summary_template_tokens;
    auto made = summarise_in_parts(
        lines, std::nullopt, tokenizer, ready->ctx, fixed,
        [&](const std::optional<std::string>& so_far, std::string part) -> Result<std::string> {
            auto answer = one_shot->answer(compact_instruction, with_summary_so_far(so_far, part));
            if (!answer) {
                // The engine's words are for the log; the person is told what to do.
                log_line(fmt::format("the chat's summary was not written: {}", answer.error().message()));
                return std::unexpected(summary_failed("the model could not write the summary", "not_written"));
            }
            // A model that writes past the limit leaves its object open: what
            // it wrote before the limit is the summary, as far as it goes.
            auto parsed = chat::extras::parse_summary(answer->text);
            if (!parsed && answer->cut) parsed = chat::extras::parse_cut_summary(answer->text);
            if (!parsed)
                return std::unexpected(answer->cut ? summary_failed("the model's answer was cut off before its summary could be read", "cut_off")
                                                         : summary_failed("the model's answer was not the summary it was asked for", "not_a_summary"));
            if (parsed->empty()) return std::unexpected(summary_failed("the summary came back empty", "empty"));
            return std::move(*parsed);
        });
    if (!made) return std::unexpected(std::move(made).error());
    const std::string summary = std::move(*made);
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
