#include "engine/state_view.h"

#include "ascii.h"


namespace tolvar::engine {

bool is_context_failure_text(std::string_view text) {
    const std::string lower = ascii::lower(text);
    return lower.find("failed to create context") != std::string::npos ||
           lower.find("failed to create_context") != std::string::npos;
}

EngineStateView view_of(const EngineState& state, const std::optional<std::string>& model,
                        const std::optional<std::string>& last_switch_error,
                        const std::optional<std::string>& notice) {
    const std::string id = model.value_or("");
    if (state.is<EngineState::Starting>()) return {EngineStateView::Starting{id}};
    if (state.is<EngineState::Ready>()) {
        const auto& ready = state.as<EngineState::Ready>();
        return {EngineStateView::Ready{id, ready.ctx, 1, ready.memory_tight, last_switch_error, notice}};
    }
    if (state.is<EngineState::Failed>()) return {EngineStateView::Failed{state.as<EngineState::Failed>().reason}};
    return {EngineStateView::Stopped{}};
}

EngineStateView settle(EngineStateView view, Ladder& ladder, const std::string& model, bool consume) {
    if (!view.is<EngineStateView::Failed>()) return view;
    const auto& reason = view.as<EngineStateView::Failed>().reason;
    if (ladder.climbing && is_context_failure_text(reason)) {
        if (ladder.attempts > 0) {
            if (consume) --ladder.attempts;
            return {EngineStateView::Starting{model}};
        }
        return {EngineStateView::Failed{std::string(no_fit_text) + "."}};
    }
    if (ladder.failure) return {EngineStateView::Failed{*ladder.failure + "."}};
    return view;
}

json::Value EngineStateView::to_json() const {
    json::Value out = json::Value::object();
    if (is<Stopped>()) {
        out["type"] = "stopped";
    } else if (is<Starting>()) {
        out["type"] = "starting";
        out["model"] = as<Starting>().model;
    } else if (is<Ready>()) {
        const auto& r = as<Ready>();
        out["type"] = "ready";
        out["model"] = r.model;
        out["ctx"] = r.ctx;
        out["slots"] = r.slots;
        out["memoryTight"] = r.memory_tight;
        out["lastSwitchError"] = r.last_switch_error ? json::Value(*r.last_switch_error) : json::Value(nullptr);
        out["notice"] = r.notice ? json::Value(*r.notice) : json::Value(nullptr);
    } else {
        out["type"] = "failed";
        out["reason"] = as<Failed>().reason;
    }
    return out;
}

}  // namespace tolvar::engine
