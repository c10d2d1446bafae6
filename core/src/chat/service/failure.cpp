/*
 * Maps core errors and provider errors to a Failure, a text paired with a short code. Both
 * conversions take the general message as the text unless a case needs a special form, and the
 * core conversion falls back to the code "store". The codes are string literals because Failure
 * keeps only a view of them; a code built at run time would dangle. No path here sets continuable,
 * so it stays false.
 */
#include "chat/service/failure.h"

#include <fmt/format.h>

#include "engine/locator.h"

namespace tolvar::chat::service {

Failure Failure::from(CoreError error) {
    if (error.is<errors::ContextTooSmall>()) return {error.message(), "context"};
    if (error.is<errors::InstructionsTooLong>()) return {error.message(), "instructions_too_long"};
    if (error.is<errors::SummaryFailed>()) return {error.message(), "summary"};
    if (const auto* e = error.as<errors::EngineFailure>()) {
        // Tested first, so such a reason leaves whole, prefix included: "system:x" gives the text
        // "system:x" with the code "engine".
        if (e->reason.starts_with("system:")) return {e->reason, "engine"};
        if (engine::is_missing_engine_reason(e->reason))
            return {"Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.", "engine"};
        return {error.message(), "engine"};
    }
    // The text is a record of colon-separated fields in fixed order, not a sentence: needed 8 and
    // free 5 give a text that begins "memory-tight:8:5:".
    if (const auto* e = error.as<errors::MemoryTight>())
        return {fmt::format("memory-tight:{}:{}:{}:{}", e->needed, e->free, e->band, e->model), "memory_tight"};
    // The text is the bare architecture name.
    if (const auto* e = error.as<errors::UnsupportedModel>()) return {e->architecture, "model_type"};
    return {error.message(), "store"};
}

Failure Failure::from(providers::ProviderError error) {
    using PE = providers::ProviderError;
    // The branch is chosen at compile time from the alternative held. One without a branch of its
    // own ends up as "refused", so a new provider error compiles without a code until it is named
    // here.
    std::string_view code = std::visit(
        [](const auto& v) -> std::string_view {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PE::Unavailable>) return "unavailable";
            else if constexpr (std::is_same_v<T, PE::Busy>) return "busy";
            else if constexpr (std::is_same_v<T, PE::Http>) return "http";
            else if constexpr (std::is_same_v<T, PE::Connection>) return "io";
            else if constexpr (std::is_same_v<T, PE::Protocol>) return "protocol";
            else if constexpr (std::is_same_v<T, PE::UnknownModel>) return "model";
            else if constexpr (std::is_same_v<T, PE::Unreachable>) return "offline";
            else if constexpr (std::is_same_v<T, PE::KeyRejected>) return "key_rejected";
            else if constexpr (std::is_same_v<T, PE::RateLimited>) return "rate_limited";
            else return "refused";
        },
        error.value());
    // Only the text changes here; the code remains "unavailable".
    if (error.is<PE::Unavailable>() && error.as<PE::Unavailable>().detail.starts_with("system:"))
        return {error.as<PE::Unavailable>().detail, code};
    return {error.message(), code};
}

Failure Failure::internal() { return {"the reply stopped unexpectedly", "internal"}; }

}  // namespace tolvar::chat::service
