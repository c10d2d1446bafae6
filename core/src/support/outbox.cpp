#include "support/outbox.h"

#include <unicode/uchar.h>

#include <fmt/core.h>

#include "network/deployment.h"
#include "utf8.h"

namespace tolvar::support_outbox {

namespace {

constexpr std::string_view view_columns =
    "id, created_ms, topic, state, ticket_ref, problem, problem_reason, attempts";

CoreError sql(const db::SqliteError& error) { return CoreError::from_sqlite(error); }

template <class E>
std::optional<E> named(std::string_view text, std::initializer_list<E> values) {
    for (E v : values)
        if (name(v) == text) return v;
    return std::nullopt;
}

Result<TicketView> read_view(const db::Statement& row) {
    TicketView v;
    v.id = row.text(0);
    v.created_ms = row.int64(1);
    auto topic = named(row.text_view(2), {SupportTopic::Problem, SupportTopic::Question, SupportTopic::Other});
    if (!topic) return std::unexpected(CoreError::storage("unknown topic value in support_outbox"));
    v.topic = *topic;
    auto state = named(row.text_view(3), {TicketState::Queued, TicketState::Sent, TicketState::Discarded});
    if (!state) return std::unexpected(CoreError::storage("unknown state value in support_outbox"));
    v.state = *state;
    v.ticket_ref = row.optional_text(4);
    if (!row.is_null(5)) {
        auto problem = named(row.text_view(5), {TicketProblem::Offline, TicketProblem::Blocked, TicketProblem::Busy,
                                                TicketProblem::Rejected});
        if (!problem) return std::unexpected(CoreError::storage("unknown problem value in support_outbox"));
        v.problem = *problem;
    }
    v.problem_reason = row.optional_text(6);
    std::int64_t attempts = row.int64(7);
    v.attempts = attempts < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(attempts, UINT32_MAX));
    return v;
}

bool reason_char(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE) return true;
    return std::u32string_view(U" !#'(),-.:;?").find(c) != std::u32string_view::npos;
}

std::optional<json::Value> object_of(std::string_view body) {
    if (body.empty()) return std::nullopt;
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::string_view name(SupportTopic topic) {
    switch (topic) {
        case SupportTopic::Problem: return "problem";
        case SupportTopic::Question: return "question";
        case SupportTopic::Other: return "other";
    }
    return "other";
}

std::string_view name(TicketState state) {
    switch (state) {
        case TicketState::Queued: return "queued";
        case TicketState::Sent: return "sent";
        case TicketState::Discarded: return "discarded";
    }
    return "queued";
}

std::string_view name(TicketProblem problem) {
    switch (problem) {
        case TicketProblem::Offline: return "offline";
        case TicketProblem::Blocked: return "blocked";
        case TicketProblem::Busy: return "busy";
        case TicketProblem::Rejected: return "rejected";
    }
    return "offline";
}

std::optional<SupportTopic> topic_named(std::string_view text) {
    return named(text, {SupportTopic::Problem, SupportTopic::Question, SupportTopic::Other});
}

std::optional<SupportTopic> topic_from_json(const json::Value& value) {
    if (value.is_string()) return topic_named(value.get_ref<const std::string&>());
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
        return topic_named(value.begin().key());
    return std::nullopt;
}

json::Value to_json(const TicketView& v) {
    auto opt = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); };
    json::Value out = json::Value::object();
    out["id"] = v.id;
    out["createdMs"] = v.created_ms;
    out["topic"] = name(v.topic);
    out["state"] = name(v.state);
    out["ticketRef"] = opt(v.ticket_ref);
    out["problem"] = v.problem ? json::Value(name(*v.problem)) : json::Value(nullptr);
    out["problemReason"] = opt(v.problem_reason);
    out["attempts"] = v.attempts;
    return out;
}

std::string rate_sentence() {
    return fmt::format("You have sent 5 messages in the last hour. Try again later or email {}.",
                       network::support_mailbox);
}

Result<std::int64_t> count_last_hour(db::Connection& conn, std::int64_t now) {
    auto n = conn.query_value<std::int64_t>("SELECT count(*) FROM support_outbox WHERE created_ms > ?1", now - hour_ms);
    if (!n) return std::unexpected(sql(n.error()));
    return n->value_or(0);
}

Result<TicketView> enqueue(db::Connection& conn, std::int64_t now, SupportTopic topic, std::string_view email,
                           std::string_view message, const std::optional<std::string>& diagnostics) {
    if (auto pruned = conn.execute("DELETE FROM support_outbox WHERE state <> 'queued' AND created_ms <= ?1",
                                   now - keep_ms);
        !pruned)
        return std::unexpected(sql(pruned.error()));
    auto count = count_last_hour(conn, now);
    if (!count) return std::unexpected(count.error());
    if (*count >= hourly_limit) return std::unexpected(CoreError::invalid_setting("support.rate", rate_sentence()));
    // A version 4 UUID made by the statement itself.
    auto id = conn.query_value<std::string>(
        "INSERT INTO support_outbox (id, created_ms, topic, email, message, diagnostics, state, attempts) "
        "VALUES ((WITH r(h) AS (SELECT lower(hex(randomblob(16)))) "
        "SELECT substr(h, 1, 8) || '-' || substr(h, 9, 4) || '-4' || substr(h, 14, 3) || '-' || "
        "substr('89ab', 1 + (abs(random()) % 4), 1) || substr(h, 18, 3) || '-' || substr(h, 21, 12) FROM r), "
        "?1, ?2, ?3, ?4, ?5, 'queued', 0) RETURNING id",
        now, name(topic), email, message, diagnostics);
    if (!id) return std::unexpected(sql(id.error()));
    if (!*id) return std::unexpected(CoreError::storage("the support message was not stored"));
    auto view = get(conn, **id);
    if (!view && view.error().is<errors::InvalidSetting>())
        return std::unexpected(CoreError::storage("the support message was not stored"));
    return view;
}

Result<std::vector<QueuedTicket>> queued(db::Connection& conn) {
    std::vector<QueuedTicket> out;
    auto done = conn.for_each(
        "SELECT id, topic, email, message, diagnostics FROM support_outbox WHERE state = 'queued' "
        "ORDER BY created_ms ASC, id ASC",
        [&](db::Statement& row) {
            if (row.is_null(2) || row.is_null(3)) return;
            out.push_back(QueuedTicket{row.text(0), row.text(2), row.text(3), row.optional_text(4),
                                       topic_named(row.text_view(1)).value_or(SupportTopic::Other)});
        });
    if (!done) return std::unexpected(sql(done.error()));
    return out;
}

Result<std::vector<TicketView>> pending(db::Connection& conn) {
    std::vector<TicketView> out;
    std::optional<CoreError> failed;
    auto done = conn.for_each(fmt::format("SELECT {} FROM support_outbox WHERE state = 'queued' "
                                          "ORDER BY created_ms ASC, id ASC",
                                          view_columns),
                              [&](db::Statement& row) {
                                  if (failed) return;
                                  auto v = read_view(row);
                                  if (!v) failed = v.error();
                                  else out.push_back(std::move(*v));
                              });
    if (!done) return std::unexpected(sql(done.error()));
    if (failed) return std::unexpected(*failed);
    return out;
}

Result<TicketView> get(db::Connection& conn, std::string_view id) {
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM support_outbox WHERE id = ?1", view_columns));
    if (!stmt) return std::unexpected(sql(stmt.error()));
    if (auto b = stmt->bind_all(id); !b) return std::unexpected(sql(b.error()));
    auto more = stmt->step();
    if (!more) return std::unexpected(sql(more.error()));
    if (!*more) return std::unexpected(CoreError::invalid_setting("support.id", "That message is no longer here."));
    return read_view(*stmt);
}

Result<TicketView> discard(db::Connection& conn, std::string_view id, std::int64_t now) {
    auto changed = conn.execute(
        "UPDATE support_outbox SET state = 'discarded', done_ms = ?2, email = NULL, message = NULL, "
        "diagnostics = NULL, problem_reason = NULL WHERE id = ?1 AND state = 'queued'",
        id, now);
    if (!changed) return std::unexpected(sql(changed.error()));
    if (*changed == 0)
        return std::unexpected(CoreError::invalid_setting("support.id", "That message is not waiting to be sent."));
    return get(conn, id);
}

Result<TicketView> record_with_reason(db::Connection& conn, std::string_view id, std::int64_t now,
                                      const SendOutcome& outcome) {
    auto changed =
        outcome.sent
            ? conn.execute("UPDATE support_outbox SET state = 'sent', ticket_ref = ?2, done_ms = ?3, problem = NULL, "
                           "problem_reason = NULL, email = NULL, message = NULL, diagnostics = NULL "
                           "WHERE id = ?1 AND state = 'queued'",
                           id, outcome.ticket_ref, now)
            : conn.execute("UPDATE support_outbox SET attempts = attempts + 1, problem = ?2, problem_reason = ?3 "
                           "WHERE id = ?1 AND state = 'queued'",
                           id, name(outcome.problem), outcome.reason);
    if (!changed) return std::unexpected(sql(changed.error()));
    if (*changed == 0)
        return std::unexpected(CoreError::invalid_setting("support.id", "That message is no longer waiting."));
    return get(conn, id);
}

std::optional<std::string> parse_ticket_ref(std::string_view body) {
    auto object = object_of(body);
    if (!object) return std::nullopt;
    auto it = object->find("ticket_ref");
    if (it == object->end() || !it->is_string()) return std::nullopt;
    std::string_view ref = utf8::trim(it->get_ref<const std::string&>());
    std::size_t n = utf8::char_count(ref);
    if (n < 1 || n > 32) return std::nullopt;
    for (char c : ref) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '#';
        if (!ok) return std::nullopt;
    }
    return std::string(ref);
}

std::optional<std::string> parse_refusal_reason(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("reason");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    std::string_view reason = utf8::trim(it->get_ref<const std::string&>());
    std::size_t n = utf8::char_count(reason);
    if (n < 1 || n > 120) return std::nullopt;
    for (std::size_t at = 0; at < reason.size();)
        if (!reason_char(utf8::next(reason, at))) return std::nullopt;
    while (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);
    return std::string(reason);
}

}  // namespace tolvar::support_outbox
