#include "commands/ask.h"

#include "ask/ask.h"
#include "commands/models.h"
#include "inference/answer.h"
#include "startup/state.h"

namespace tolvar::commands::ask {

namespace {

using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;

template <class F>
Outcome blocking(Invocation& in, F work) {
    auto done = in.run_blocking(std::move(work));
    if (!done) return std::unexpected(models::lost_task());
    if (!*done) return core_failure(std::move(*done).error());
    return std::move(**done);
}

Outcome ask_question(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto question = TRY(in.arg<std::string>("question"));
    return blocking(in, [db = store->db, question = std::move(question)]() mutable -> Result<json::Value> {
        tolvar::ask::RealRetrievalBackend retrieval;
        tolvar::ask::RealAnswerBackend answer;
        return tolvar::ask::to_json(TRY(tolvar::ask::ask_on_store(*db, std::move(question), retrieval, answer)));
    });
}

Outcome ask_cancel(Invocation&) {
    inference::cancel_in_flight();
    return json::Value(nullptr);
}

Outcome inference_answer(Invocation& in) {
    auto question = TRY(in.arg<std::string>("question"));
    auto items = TRY(in.arg<std::vector<std::string>>("groundedMemories"));
    return blocking(in, [question = std::move(question), items = std::move(items)]() -> Result<json::Value> {
        auto got = TRY(inference::answer(question, items));
        return tolvar::ask::to_json(tolvar::ask::CitedAnswer{std::move(got.text), std::move(got.cited_ids)});
    });
}

}  // namespace

void register_ask_commands(ipc::BodyRegistry& registry) {
    registry.add("ask_question", ask_question);
    registry.add("ask_cancel", ask_cancel);
    registry.add("inference_answer", inference_answer);
}

}  // namespace tolvar::commands::ask
