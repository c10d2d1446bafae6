// The local turn's seams in process: a scripted chat provider "local" that
// answers exact pieces and honours its stop flag like the engine wire, and
// an engine gate that counts the slot calls of the engine host, and a
// tokeniser that notes what it was asked.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "chat/service/titles.h"
#include "engine/client.h"
#include "engine/gate.h"
#include "providers/types.h"

namespace tolvar::testing {

namespace pv = providers;

class ScriptedProvider final : public pv::ChatProvider {
public:
    using Script = std::function<pv::ProviderResult<pv::StreamOutcome>(pv::StreamSink&, const pv::CancelPair&)>;

    const pv::ProviderId& provider_id() const override { return id_; }
    pv::ProviderResult<std::vector<pv::OfferedModel>> models() override { return std::vector<pv::OfferedModel>{}; }
    pv::ProviderResult<pv::StreamOutcome> stream(pv::ChatRequest request, pv::StreamSink& sink,
                                                 const pv::CancelPair& cancel) override {
        bool title = !request.messages.empty() &&
                     request.messages.front().content == chat::service::title_instruction;
        Script s;
        {
            std::lock_guard lock(mutex);
            requests.push_back(request);
            s = title ? title_script : (request.response_schema && schema_script) ? schema_script : script;
            if (by_request)
                if (auto chosen = by_request(request)) s = std::move(chosen);
        }
        if (!s) return std::unexpected(pv::ProviderError(pv::ProviderError::Unavailable{"no script"}));
        return s(sink, cancel);
    }
    pv::ProviderResult<pv::StreamOutcome> stream_turn(pv::ChatRequest request, pv::TurnExtras, pv::StreamSink& sink,
                                                      const pv::CancelPair& cancel) override {
        return stream(std::move(request), sink, cancel);
    }

    // The pieces in order, then usage; stops like the wire when the flag is set.
    static Script pieces(std::vector<std::string> text, std::vector<std::string> reasoning = {}) {
        return [text, reasoning](pv::StreamSink& sink, const pv::CancelPair& cancel) {
            pv::StreamOutcome out;
            for (const auto& r : reasoning) {
                sink.event({pv::StreamEvent::Reasoning{r}});
                out.reasoning += r;
            }
            for (const auto& p : text) {
                if (cancel.is_set()) {
                    out.finish = pv::FinishReason::Cancelled{};
                    return pv::ProviderResult<pv::StreamOutcome>(out);
                }
                sink.event({pv::StreamEvent::Text{p}});
                out.text += p;
            }
            out.usage = pv::Usage{17, std::nullopt, 12, std::uint32_t(text.size()), 42.5f};
            sink.event({pv::StreamEvent::Usage{*out.usage}});
            return pv::ProviderResult<pv::StreamOutcome>(out);
        };
    }
    // `unit` over and over until the stop flag is set (at most `limit` times).
    static Script until_stopped(std::string unit, int limit, std::atomic<int>* sent = nullptr) {
        return [unit, limit, sent](pv::StreamSink& sink, const pv::CancelPair& cancel) {
            pv::StreamOutcome out;
            for (int i = 0; i < limit; ++i) {
                if (cancel.is_set()) {
                    out.finish = pv::FinishReason::Cancelled{};
                    break;
                }
                sink.event({pv::StreamEvent::Text{unit}});
                out.text += unit;
                if (sent) ++*sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return pv::ProviderResult<pv::StreamOutcome>(out);
        };
    }

    std::mutex mutex;
    Script script;
    Script title_script;
    // Requests with an answer schema (the one-shot reads); the chat script when unset.
    Script schema_script;
    std::vector<pv::ChatRequest> requests;
    // Picks a script from the request itself; an empty one falls back to the above.
    std::function<Script(const pv::ChatRequest&)> by_request;

private:
    pv::ProviderId id_{"local"};
};

class CountingGate final : public engine::EngineGate {
public:
    Result<engine::ReadyEngine> ensure_ready(const std::optional<std::string>& model) override {
        std::function<void()> hook;
        engine::ReadyEngine ready;
        {
            std::lock_guard lock(mutex_);
            if (failure) return std::unexpected(CoreError(errors::EngineFailure{*failure}));
            auto name = model.value_or("tiny");
            if (!running_ || running_->model != name) {
                running_ =
                    engine::ReadyEngine{name, std::nullopt, tokenizer, ctx, vision, picture_tokens, pictures_in_memory};
                last_load_ = 5;
            }
            hook = std::exchange(once_ready, nullptr);
            ready = *running_;
        }
        if (hook) hook();
        return ready;
    }
    std::optional<engine::ReadyEngine> peek() override {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::optional<std::uint32_t> planned_ctx() override { return ctx; }
    std::optional<std::uint64_t> take_last_load_ms() override {
        std::lock_guard lock(mutex_);
        return std::exchange(last_load_, std::nullopt);
    }
    void restore_slot(std::string_view, std::string_view) override { ++restores; }
    void save_slot(std::string_view, std::string_view) override { ++saves; }
    void clear_slot_for_thread(std::string_view thread) override {
        std::lock_guard lock(mutex_);
        cleared.emplace_back(thread);
    }
    std::vector<std::string> cleared_slots() {
        std::lock_guard lock(mutex_);
        return cleared;
    }
    std::unique_ptr<engine::GateHold> hold() override { return nullptr; }
    std::vector<std::string> cleared;  // the threads whose slot files were cleared, in order

    // The engine ends (an idle unload or a crash): the next turn loads again.
    void end_engine() {
        std::lock_guard lock(mutex_);
        running_.reset();
    }

    std::uint32_t ctx = 4096;
    bool vision = false;  // the next engine's model reads pictures
    std::uint32_t picture_tokens = 0;  // what the next engine says a picture takes
    std::uint32_t pictures_in_memory = 0;  // how many pictures it says one request may carry
    std::shared_ptr<const engine::Tokenize> tokenizer;  // the next engine's; none counts by estimate
    std::function<void()> once_ready;                   // runs once, as the next ensure_ready answers
    std::optional<std::string> failure;
    std::atomic<int> restores{0};
    std::atomic<int> saves{0};

private:
    std::mutex mutex_;
    std::optional<engine::ReadyEngine> running_;
    std::optional<std::uint64_t> last_load_;
};

// One token a byte; notes each text it counts and wakes a waiter.
class NotingTokenizer final : public engine::Tokenize {
public:
    pv::ProviderResult<std::vector<std::uint32_t>> tokenize(std::string_view text) const override {
        std::lock_guard lock(mutex_);
        texts_.emplace_back(text);
        asked_.notify_all();
        return std::vector<std::uint32_t>(text.size(), 1);
    }
    bool wait_for(const std::string& text, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return asked_.wait_for(lock, limit, [&] { return std::ranges::count(texts_, text) > 0; });
    }
    long times(const std::string& text) const {
        std::lock_guard lock(mutex_);
        return std::ranges::count(texts_, text);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable asked_;
    mutable std::vector<std::string> texts_;
};

}  // namespace tolvar::testing
