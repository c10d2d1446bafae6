#include "commands/interview.h"

#include "chat/interview.h"
#include "chat_app/chat_app.h"
#include "ipc/failure.h"
#include "settings/store.h"
#include "startup/state.h"

namespace tolvar::commands::interview {

namespace {

namespace iv = tolvar::chat::interview;
using chat_app::ChatApp;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

CoreError interview_ended_unexpectedly() {
    return CoreError(errors::InvalidChatOperation{"the interview request ended unexpectedly"});
}

Outcome next(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    auto topic = TRY(in.record<iv::InterviewTopic>("topic", iv::read_topic));
    auto recent = TRY(in.record<std::vector<iv::InterviewExchange>>("recent", iv::read_exchanges));
    auto service = app->chat;
    auto asked = in.run_blocking([service, topic, recent] { return service->interview_next(topic, recent); });
    if (!asked) return core_failure(interview_ended_unexpectedly());
    if (!*asked) return core_failure(std::move(*asked).error());
    return tolvar::chat::service::to_json(**asked);
}

Outcome progress_get(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto progress = store->db->with_conn([](db::Connection& conn) -> Result<iv::InterviewProgress> {
        return tolvar::settings::SettingsStore(conn).interview_progress();
    });
    if (!progress) return core_failure(std::move(progress).error());
    return iv::to_json(*progress);
}

Outcome progress_set(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto progress = TRY(in.record<iv::InterviewProgress>("progress", iv::read_progress));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    auto saved = store->db->with_conn([&](db::Connection& conn) -> Result<> {
        return tolvar::settings::SettingsStore(conn).set_interview_progress(progress);
    });
    if (!saved) return core_failure(std::move(saved).error());
    return json::Value(nullptr);
}

}  // namespace

void register_interview_commands(ipc::BodyRegistry& registry) {
    registry.add("interview_next", next, ipc::CommandFailure(interview_ended_unexpectedly()));
    registry.add("interview_progress_get", progress_get);
    registry.add("interview_progress_set", progress_set);
}

}  // namespace tolvar::commands::interview
