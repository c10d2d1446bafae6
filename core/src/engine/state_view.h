// What the front end is told about the chat engine: the supervisor's state
// turned into a view (view_of), with the fit ladder's intermediate context
// failures shown as "starting" and its final failure as the person-facing
// sentence (settle), and the view's JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/supervisor.h"
#include "json.h"

namespace tolvar::engine {

inline constexpr std::string_view no_fit_text =
    "It did not fit in this computer's memory, even with less context and without the graphics chip";

// The fit ladder's progress, read by the state view.
struct Ladder {
    std::optional<std::string> failure;
    std::uint32_t attempts = 0;
    bool climbing = false;
};

struct EngineStateView {
    struct Stopped {};
    struct Starting {
        std::string model;
    };
    struct Ready {
        std::string model;
        std::uint32_t ctx = 0;
        std::uint32_t slots = 1;
        bool memory_tight = false;
        std::optional<std::string> last_switch_error;
        std::optional<std::string> notice;
    };
    struct Failed {
        std::string reason;
    };
    std::variant<Stopped, Starting, Ready, Failed> value = Stopped{};

    template <class T> bool is() const { return std::holds_alternative<T>(value); }
    template <class T> const T& as() const { return std::get<T>(value); }
    // {"type": "stopped" | "starting" | "ready" | "failed", …}.
    json::Value to_json() const;
};

// A supervisor start failure whose text says the context could not be made.
bool is_context_failure_text(std::string_view text);

EngineStateView view_of(const EngineState& state, const std::optional<std::string>& model,
                        const std::optional<std::string>& last_switch_error, const std::optional<std::string>& notice);
EngineStateView settle(EngineStateView view, Ladder& ladder, const std::string& model, bool consume);

}  // namespace tolvar::engine
