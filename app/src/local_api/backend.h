// What the local API's routes call to answer: the installed models, one chat
// at a time on the local engine, cancellation of every answer in flight and
// the memory block of a key that may read memory.
//
// One rule: only one answer runs at a time; a chat that finds another being
// answered waits for it (polling, so a shutdown can call it off) and gives
// up with the busy text.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/chat_db.h"
#include "engine/host.h"
#include "providers/registry.h"
#include "providers/types.h"

namespace tolvar::local_api {

inline constexpr std::string_view busy_text = "Tolvar is busy with another answer. Try again shortly.";

// A refusal of the local API: its type word, HTTP status and sentence.
struct ApiError {
    std::string type;
    std::uint16_t status = 0;
    std::string message;
};

struct BackendFailure {
    struct Message {
        std::string text;
    };
    struct Model {
        std::string model;
        std::string reason;
    };
    // The prompt does not fit the model's context: the caller's to shorten.
    struct TooLong {
        std::string reason;
    };
    // The engine refused a parameter of the request (a temperature below 0,
    // a top_p above 1): the caller's to mend, its words name the parameter.
    struct Refused {
        std::string reason;
    };
    std::variant<Message, Model, TooLong, Refused> value;
};

using ChatResult = std::expected<providers::StreamOutcome, BackendFailure>;
// Called with each piece of text; false when the client did not get it.
using TextCallback = std::function<bool(const std::string&)>;

class Backend {
public:
    virtual ~Backend() = default;
    // Each model's id, which requests name, and the name people know it by.
    virtual std::expected<std::vector<providers::OfferedModel>, std::string> models() = 0;
    virtual std::string memory_block() = 0;
    virtual ChatResult chat(const providers::ChatRequest& request) = 0;
    virtual ChatResult stream(const providers::ChatRequest& request, const TextCallback& on_text) = 0;
    virtual std::string memory_block_for(std::string_view query) = 0;
    virtual void release_memory() = 0;
    virtual std::optional<std::string> current_completion_id() = 0;
    virtual void cancel_inflight() = 0;
};

// Every backend failure as the routes answer it: 503 "model_unavailable".
ApiError model_unavailable(const BackendFailure& failure, std::string_view requested_model);
bool is_busy(const BackendFailure& failure);

struct BackendTiming {
    std::chrono::milliseconds wait_limit{120'000};
    std::chrono::milliseconds poll{20};
};

class EngineBackend final : public Backend {
public:
    EngineBackend(std::shared_ptr<engine::EngineHost> host, std::shared_ptr<providers::ProviderRegistry> providers,
                  db::SharedChatDb store, BackendTiming timing = {});

    std::expected<std::vector<providers::OfferedModel>, std::string> models() override;
    std::string memory_block() override;
    ChatResult chat(const providers::ChatRequest& request) override;
    ChatResult stream(const providers::ChatRequest& request, const TextCallback& on_text) override;
    std::string memory_block_for(std::string_view query) override;
    void release_memory() override;
    std::optional<std::string> current_completion_id() override;
    void cancel_inflight() override;

private:
    ChatResult answer(const providers::ChatRequest& request, const TextCallback* on_text);

    std::shared_ptr<engine::EngineHost> host_;
    std::shared_ptr<providers::ProviderRegistry> providers_;
    db::SharedChatDb store_;
    BackendTiming timing_;
    std::shared_ptr<std::mutex> current_id_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<std::string>> current_id_ = std::make_shared<std::optional<std::string>>();
    std::mutex answer_lock_;
    std::atomic<std::uint64_t> cancel_generation_{0};
    std::mutex inflight_mutex_;
    std::vector<providers::CancelToken> inflight_;
};

}  // namespace tolvar::local_api
