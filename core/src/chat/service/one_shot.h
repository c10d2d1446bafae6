// The chat service's one-shot completion on the provider "local": one
// system and one user text, temperature 0, thinking off, the caller's
// answer limit and schema, not streamed to anyone. Every helper question
// the service asks the local model (follow-ups, fact rewrites) goes
// through it.
//
// One rule: it never loads a model; the completion runs on what the
// provider's engine holds, and the hot slot is marked empty first, since
// the engine's slot holds this prompt afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/service/service.h"

namespace tolvar::chat::service {

// A helper request's provider failure as the person is told it: the engine
// refusing it for its length is the window's kind (with the engine's own
// counts), refusing it otherwise or not being reached is a worded
// unavailability, and only an engine that is not ready reads as not ready.
// The engine's own text goes to the log, never into the sentence.
CoreError helper_failure(const providers::ProviderError& error);

// The first registered provider whose id is "local", or null.
providers::SharedProvider local_provider(Inner& inner);

class OneShot {
public:
    // ModelUnavailable when no provider "local" is registered.
    static Result<OneShot> on_local(Inner& inner, std::string model, json::Value schema, std::uint32_t limit,
                                    StopToken stop);
    // The same on a copy of the service's helper token, so shutdown and
    // erase stop it.
    static Result<OneShot> on_local_with_helper_token(Inner& inner, std::string model, json::Value schema,
                                                      std::uint32_t limit);
    // The answer text; EngineFailure "cancelled" once the token is stopped,
    // else the provider's failure as helper_failure says it. Callers treat
    // any error as no answer.
    Result<std::string> complete(std::string_view system, std::string_view user);
    // The same with whether the answer was cut at the limit before it ended.
    struct Answer {
        std::string text;
        bool cut = false;
    };
    Result<Answer> answer(std::string_view system, std::string_view user);

    // The completion function a memory capture takes: through a reference
    // it may be called any number of times; called on a temporary (once),
    // the completion is dropped right after its answer.
    Result<std::string> operator()(std::string_view system, std::string_view user) & { return complete(system, user); }
    Result<std::string> operator()(std::string_view system, std::string_view user) && {
        OneShot self = std::move(*this);
        return self.complete(system, user);
    }

private:
    OneShot(Inner& inner, providers::SharedProvider provider, std::string model, json::Value schema,
            std::uint32_t limit, StopToken stop)
        : inner_(&inner), provider_(std::move(provider)), model_(std::move(model)), schema_(std::move(schema)),
          limit_(limit), stop_(std::move(stop)) {}
    Inner* inner_;
    providers::SharedProvider provider_;
    std::string model_;
    json::Value schema_;
    std::uint32_t limit_;
    StopToken stop_;
};

}  // namespace tolvar::chat::service
