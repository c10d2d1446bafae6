// The support outbox: every support message is stored here first and waits,
// queued, until it has left or the person gives it up. Five may be made in
// any hour.
//
// One rule: texts live in a row only while it is queued; sending or
// discarding clears them in the same statement, and every change of state
// is guarded by the state "queued", so a row is never sent or discarded twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"
#include "json.h"

namespace tolvar::support_outbox {

enum class SupportTopic : std::uint8_t { Problem, Question, Other };
enum class TicketState : std::uint8_t { Queued, Sent, Discarded };
enum class TicketProblem : std::uint8_t { Offline, Blocked, Busy, Rejected };

std::string_view name(SupportTopic topic);
std::string_view name(TicketState state);
std::string_view name(TicketProblem problem);
std::optional<SupportTopic> topic_named(std::string_view text);
// The IPC form: a name, or an object of one name whose value is null.
std::optional<SupportTopic> topic_from_json(const json::Value& value);

struct QueuedTicket {
    std::string id, email, message;
    std::optional<std::string> diagnostics;
    SupportTopic topic = SupportTopic::Other;
};

struct TicketView {
    std::string id;
    std::int64_t created_ms = 0;
    SupportTopic topic = SupportTopic::Other;
    TicketState state = TicketState::Queued;
    std::optional<std::string> ticket_ref;
    std::optional<TicketProblem> problem;
    std::optional<std::string> problem_reason;
    std::uint32_t attempts = 0;
};
json::Value to_json(const TicketView& view);

struct SendOutcome {
    bool sent = false;
    std::optional<std::string> ticket_ref;  // sent
    TicketProblem problem = TicketProblem::Offline;
    std::optional<std::string> reason;  // a problem's
    static SendOutcome delivered(std::optional<std::string> ref) { return {true, std::move(ref), {}, {}}; }
    static SendOutcome failed(TicketProblem p, std::optional<std::string> why = {}) {
        return {false, std::nullopt, p, std::move(why)};
    }
};

inline constexpr std::int64_t hour_ms = 3'600'000;
inline constexpr std::int64_t keep_ms = 2'592'000'000;  // 30 days
inline constexpr std::int64_t hourly_limit = 5;
std::string rate_sentence();

Result<TicketView> enqueue(db::Connection& conn, std::int64_t now, SupportTopic topic, std::string_view email,
                           std::string_view message, const std::optional<std::string>& diagnostics);
Result<std::int64_t> count_last_hour(db::Connection& conn, std::int64_t now);
Result<std::vector<QueuedTicket>> queued(db::Connection& conn);
Result<std::vector<TicketView>> pending(db::Connection& conn);
Result<TicketView> get(db::Connection& conn, std::string_view id);
Result<TicketView> discard(db::Connection& conn, std::string_view id, std::int64_t now);
Result<TicketView> record_with_reason(db::Connection& conn, std::string_view id, std::int64_t now,
                                      const SendOutcome& outcome);

std::optional<std::string> parse_ticket_ref(std::string_view body);
std::optional<std::string> parse_refusal_reason(std::string_view body);

}  // namespace tolvar::support_outbox
