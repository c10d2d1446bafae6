// The chat service's one-shot completion on the provider "local": one
// system and one user text, temperature 0, thinking off, the caller's
// answer limit and schema, not streamed to anyone.
//
// One rule: it never loads a model; the completion runs on what the
// provider's engine holds, and the hot slot is marked empty first, since
// the engine's slot holds this prompt afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/one_shot.h"
#include "chat/service/service.h"

namespace tolvar::chat::service {

class LocalOneShot final : public chat::OneShot {
public:
    // ModelUnavailable when no provider "local" is registered.
    static Result<LocalOneShot> on_local(Inner& inner, std::string model, json::Value schema, std::uint32_t limit,
                                         StopToken stop);
    Result<std::string> complete(std::string_view system, std::string_view user) override;

private:
    LocalOneShot(Inner& inner, providers::SharedProvider provider, std::string model, json::Value schema,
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
