// Follow-up questions after an answer: one small completion on the model
// the engine already holds, and only when that is cheap.
#include <algorithm>
#include <cmath>

#include "chat/extras.h"
#include "chat/message_store.h"
#include "chat/prompt.h"
#include "chat/context.h"
#include "chat/service/context_engine.h"
#include "chat/service/one_shot.h"
#include "chat/service/service.h"
#include "chat/thread_store.h"
#include "settings/store.h"
#include "utf8.h"

namespace tolvar::chat::service {

namespace {

constexpr std::string_view follow_up_instruction =
    "Write up to three short follow-up questions the person might ask next, in the same language as the chat. Reply "
    "with JSON only.";
constexpr std::uint32_t follow_up_limit = 120;
constexpr float slowest_tps = 8.0F;

json::Value follow_up_schema() {
    return json::Value{{"type", "object"},
                       {"properties",
                        {{"questions", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 3}}}}},
                       {"required", json::Value::array({"questions"})}};
}

struct FollowUpChat {
    bool allowed = false;
    std::optional<ModelRefView> model;
    std::optional<std::string> stored_ref;
};

}  // namespace

Result<std::vector<std::string>> ChatService::follow_ups(std::string_view thread_id) {
    auto& in = *inner_;
    const std::vector<std::string> none;
    if (thread_is_streaming(thread_id))
        return std::unexpected(CoreError(errors::InvalidChatOperation{"this chat is still writing a reply; stop it first"}));
    const bool on = TRY(run_step<bool>(*in.db, [](db::Connection& conn) { return settings::SettingsStore(conn).chat_follow_ups(); }));
    if (!on) return none;
    auto thread = TRY(run_step<Thread>(*in.db, [&](db::Connection& conn) { return ThreadStore(conn).get(thread_id); }));
    std::optional<ModelRefView> ref;
    if (thread.model_ref) ref = ModelRefView::parse(*thread.model_ref);
    if (ref && (ref->provider.starts_with("cloud:") || ref->provider.starts_with("link:"))) return none;
    if (any_reply_running()) return none;
    if (!ref || ref->model.empty()) return none;
    auto bench = run_step<std::optional<models::BenchResult>>(
        *in.db, [&](db::Connection& conn) { return settings::SettingsStore(conn).bench_result(*thread.model_ref); });
    // A speed never measured (or unreadable) is no reason to stop; NaN is too slow.
    if (bench && *bench && !((*bench)->gen_tps >= slowest_tps)) return none;
    if (!chat::prompt::model_size(ref->model)) return none;
    // The chat as a turn sends it: no refused or stopped question, none
    // withheld; a newest answer left out asks for no chips at all.
    auto shown = TRY(run_step<WithheldSplit>(*in.db, [&](db::Connection& conn) { return shown_branch(conn, thread_id); }));
    if (thread.active_leaf_id && std::ranges::find(shown.dropped, *thread.active_leaf_id) != shown.dropped.end())
        return none;
    const std::vector<Message>& path = shown.kept;
    const Message* last_answer = nullptr;
    for (auto it = path.rbegin(); it != path.rend() && !last_answer; ++it)
        if (it->role == Role::assistant) last_answer = &*it;
    if (!last_answer || last_answer->finish == "error") return none;
    auto ready = in.engine ? in.engine->peek() : std::nullopt;
    if (!ready) return none;
    StopToken token;
    {
        std::lock_guard lock(in.background_token_mutex);
        token = in.background_token;
    }
    if (is_stopped(token)) return none;
    auto one_shot = OneShot::on_local(in, ready->model, follow_up_schema(), follow_up_limit, std::move(token));
    if (!one_shot) return none;
    // The newest lines that fit the window by the engine's count: the
    // oldest part of a long chat is cut, never sent past the window.
    CachedEngineTokenizer tokenizer(ready->model, in.token_counts, ready->tokenizer.get());
    const std::uint64_t taken =
        tokenizer.count(follow_up_instruction) + follow_up_limit + summary_template_tokens;
    if (taken >= ready->ctx) return none;
    const auto lines = summary_lines(path);
    const auto newest = newest_within(lines, tokenizer, ready->ctx - taken);
    if (newest.empty()) return none;
    auto answer = one_shot->complete(follow_up_instruction, newest);
    // A small model may hand back the chat's own words: a chip that only
    // repeats the reply or the question asks nothing new.
    std::vector<std::string_view> said{last_answer->content};
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (it->role == Role::user) {
            said.push_back(it->content);
            break;
        }
    return chat::extras::drop_repeats(chat::extras::parse_follow_ups(answer.value_or(std::string())), said);
}

}  // namespace tolvar::chat::service
