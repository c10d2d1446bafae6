#include "commands/ask.h"

#include <fmt/format.h>

#include "ask/ask.h"
#include "inference/answer.h"
#include "inference/extraction.h"
#include "startup/state.h"

namespace tolvar::commands::ask {

namespace {

using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;

// A task that never answered is the model's failure, in words fitting the command.
template <class F>
Outcome blocking(Invocation& in, std::string_view lost, F work) {
    auto done = in.run_blocking(std::move(work));
    if (!done) return core_failure(CoreError(errors::InferenceUnavailable{std::string(lost)}));
    if (!*done) return core_failure(std::move(*done).error());
    return std::move(**done);
}

constexpr std::string_view model_lost = "the model process ended unexpectedly";

Outcome ask_question(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto question = TRY(in.arg<std::string>("question"));
    if (startup->is_starting())
        return core_failure(CoreError(errors::InferenceUnavailable{
            fmt::format("{} - asking will be available in a moment", "Tolvar is still starting")}));
    return blocking(in, "asking ended unexpectedly",
                    [db = store->db, question = std::move(question)]() mutable -> Result<json::Value> {
                        tolvar::ask::RealRetrievalBackend retrieval;
                        tolvar::ask::RealAnswerBackend answer;
                        return tolvar::ask::to_json(
                            TRY(tolvar::ask::ask_on_store(*db, std::move(question), retrieval, answer)));
                    });
}

Outcome ask_cancel(Invocation&) {
    inference::cancel_in_flight();
    return json::Value(nullptr);
}

Outcome inference_answer(Invocation& in) {
    auto question = TRY(in.arg<std::string>("question"));
    auto items = TRY(in.arg<std::vector<std::string>>("groundedMemories"));
    return blocking(in, model_lost, [question = std::move(question), items = std::move(items)]() -> Result<json::Value> {
        auto got = TRY(inference::answer(question, items));
        return tolvar::ask::to_json(tolvar::ask::CitedAnswer{std::move(got.text), std::move(got.cited_ids)});
    });
}

// The caller's text is already redacted; nothing here changes it.
Outcome inference_extract(Invocation& in) {
    auto text = TRY(in.arg<std::string>("redactedDocumentText"));
    return blocking(in, model_lost, [text = std::move(text)]() -> Result<json::Value> {
        const auto got = TRY(inference::extract(text));
        auto parsed = json::parse(got.to_json());
        if (!parsed) return std::unexpected(CoreError::storage("the extraction could not be written as JSON"));
        return std::move(*parsed);
    });
}

}  // namespace

void register_ask_commands(ipc::BodyRegistry& registry) {
    registry.add("ask_question", ask_question);
    registry.add("ask_cancel", ask_cancel);
    registry.add("inference_answer", inference_answer);
    registry.add("inference_extract", inference_extract);
}

}  // namespace tolvar::commands::ask
