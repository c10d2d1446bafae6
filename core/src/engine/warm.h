// Warm-up: load a model before the person's first message, measure its
// speed once when none is known, and have the engine process the chat
// turn's system prompt with a one-token request. Progress goes to the warm
// board as warm events.
//
// One rule: one warm-up per model at a time, and warm-up never takes the
// engine from a reply running on another model.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/opening.h"
#include "core_error.h"
#include "db/chat_db.h"
#include "engine/host.h"
#include "json.h"
#include "providers/types.h"

namespace tolvar::engine {

enum class WarmPhase { loading, ready, failed };

struct WarmEvent {
    std::string model;
    WarmPhase phase = WarmPhase::loading;
    std::optional<std::string> reason;  // failed only
    json::Value to_json() const;        // {"model", "phase", "reason" (failed only)}
    friend bool operator==(const WarmEvent&, const WarmEvent&) = default;
};

enum class WarmOutcome { warmed, already_warm, already_running, system, busy };
std::string_view text(WarmOutcome outcome);  // "warmed", "already_warm", …

class WarmBoard {
public:
    void emit(const WarmEvent& event);
    std::optional<WarmEvent> last();
    void add_listener(std::function<void(const WarmEvent&)> listener);

private:
    std::mutex last_mutex_;
    std::optional<WarmEvent> last_;
    std::mutex listeners_mutex_;
    std::vector<std::function<void(const WarmEvent&)>> listeners_;
};

// The warm-up request: the system prompt a turn with this opening sends on
// this model, "Hi", one greedy token.
providers::ChatRequest warm_request(const chat::opening::Opening& opening, std::string_view model);
// The same for a new chat, its opening read from the store as its turn reads it.
Result<providers::ChatRequest> warm_request(db::Connection& conn, std::string_view model);

class Warmer {
public:
    // Whether the machine is busy enough that a speed measured now says more
    // of its load than of the model (none: unknown). Empty: this machine's
    // run queue (`models::hardware::this_machine_saturated`).
    using LoadProbe = std::function<std::optional<bool>()>;

    Warmer(std::shared_ptr<EngineHost> host, std::shared_ptr<providers::ChatProvider> provider, db::SharedChatDb db,
           LoadProbe saturated = {});

    Result<WarmOutcome> warm(const std::string& model, const std::function<bool()>& busy);
    void system_status_changed();
    const std::shared_ptr<WarmBoard>& board() const { return board_; }

private:
    void post_system(const std::string& model);
    void speed_test(const std::string& model);

    std::shared_ptr<EngineHost> host_;
    std::shared_ptr<providers::ChatProvider> provider_;
    db::SharedChatDb db_;
    LoadProbe saturated_;
    std::shared_ptr<WarmBoard> board_ = std::make_shared<WarmBoard>();
    std::mutex warming_mutex_;
    std::set<std::string> warming_;
    std::mutex last_warmed_mutex_;
    std::optional<std::string> last_warmed_;
};

}  // namespace tolvar::engine
