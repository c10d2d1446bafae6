// The vocabulary of asking: what the gate answers (Admission), why it refused
// (RefusalKind, ConsentReason), what it asks the person (ConsentQuestion) and
// what comes back (ConsentAnswer), and the interfaces of askers and of the
// windows that show questions.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"
#include "network/vocab.h"

namespace tolvar::network {

// How many times one question is put to the asker before it counts as unanswered.
inline constexpr int most_asks = 8;

enum class ConsentReason : std::uint8_t {
    allowed_once,
    always_allowed,
    remembered_permission,
    no_ask_mode,
    person_declined,
    no_answer,
    blocked,
    not_on_allow_list,
    key_refused,
    paired_device,
    pairing_code,
    device_not_paired,
    not_available_yet,
    local_only_api,
    local_only_code,
    turned_off_in_settings,
    not_a_public_address,
    nothing_left_to_search,
    chats_and_memory,
    files,
    forgets_only,
    sync_off,
    clock_off,
};

// The text the ledger records for a reason.
std::string_view as_str(ConsentReason reason);

enum class RefusalKind : std::uint8_t { blocked, declined, expired, host_not_allowed, ledger_unwritable };
std::string_view name(RefusalKind kind);

struct Refusal {
    RefusalKind kind{};
    ConsentReason reason{};
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

struct Admitted {
    std::optional<std::string> detail;
    std::optional<std::string> text;
    NetOutcome outcome{};
    friend bool operator==(const Admitted&, const Admitted&) = default;
};

// Admitted, or refused with a kind and a reason.
using Admission = std::expected<Admitted, Refusal>;

enum class ConsentDecision : std::uint8_t { allow_once, always, deny, edit };
std::string_view name(ConsentDecision decision);
json::Parsed<ConsentDecision> decision_from_json(const json::Value& value);

struct ConsentQuestion {
    std::string host;
    NetPurpose purpose{};
    std::string exact_text;
    std::optional<std::string> thread_id;
    bool profile = false;
    bool editable = false;
    bool masked = false;
};

struct ConsentAnswer {
    ConsentDecision decision = ConsentDecision::deny;
    std::optional<std::string> text;
    bool expired = false;  // the time limit passed; the decision is then deny
    friend bool operator==(const ConsentAnswer&, const ConsentAnswer&) = default;
};

// What one window is shown for one waiting question.
struct ConsentRequest {
    std::string request_id;
    std::string host;
    NetPurpose purpose{};
    bool profile = false;
    std::string exact_text;
    bool editable = false;
    bool masked = false;
    std::uint64_t waiting = 0;  // how many other questions wait
    std::optional<std::string> thread_id;
    friend bool operator==(const ConsentRequest&, const ConsentRequest&) = default;
};
json::Value request_json(const ConsentRequest& request);
// The notice that a question no longer waits.
json::Value settled_json(const std::string& request_id);

class ConsentAsker {
public:
    using OnAnswer = std::function<void(const ConsentAnswer&)>;
    virtual ~ConsentAsker() = default;
    // The answer, or nullopt to put the question once more (another question
    // for the same destination was being settled). on_answer runs on the
    // asking thread, with the answer, before ask returns it.
    virtual std::optional<ConsentAnswer> ask(const ConsentQuestion& question, const OnAnswer& on_answer) = 0;
};

class ConsentListener {
public:
    virtual ~ConsentListener() = default;
    // false when the listener is gone; it is then dropped.
    virtual bool send(ConsentRequest request) = 0;
    // true once nothing can receive a request any more (its page closed, or
    // a newer subscription of the same window took its place): dropped at
    // the next subscription, so a window's listeners go with it.
    virtual bool gone() const { return false; }
    // The question was answered (in any window) or ran out of time: a window
    // still showing it takes it away. Listeners that show nothing keep this.
    virtual bool settled(const std::string& /*request_id*/) { return true; }
};

// One connection as the caller describes it to the gate.
struct GateRequest {
    std::string host;
    NetPurpose purpose{};
    std::optional<std::string> text;
    std::optional<std::string> thread_id;
    bool editable = false;
    // The ledger detail when the allow-list admits it without a question.
    std::optional<std::string> note;
    NetCategory category{};
};

}  // namespace tolvar::network
