#include "support/service.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "network/deployment.h"
#include "privacy/outbound_mask.h"
#include "settings/view.h"
#include "utf8.h"

namespace tolvar::support {

namespace {

using egress::FetchError;
using support_outbox::SendOutcome;
using support_outbox::TicketProblem;

CoreError refused(std::string_view key, std::string_view reason) { return CoreError::invalid_setting(key, reason); }

bool is_no_longer_waiting(const CoreError& error) {
    auto* e = error.as<errors::InvalidSetting>();
    return e && e->key == "support.id";
}

SendOutcome outcome_of(const egress::Fetched<std::uint64_t>& fetched, const ReplySink& reply) {
    const std::string host(network::build_hosts.support_server);
    if (!fetched) {
        switch (fetched.error()) {
            case FetchError::CrossHostRedirect:
                return SendOutcome::failed(TicketProblem::Busy,
                                           "The support address sent Tolvar to a sign-in page instead of taking the "
                                           "message. That is a problem on our side, not on your device.");
            case FetchError::Network:
                return SendOutcome::failed(TicketProblem::Offline,
                                           fmt::format("The secure connection to {} failed.", host));
            case FetchError::TimedOut:
                return SendOutcome::failed(TicketProblem::Offline, "Support did not answer in time.");
            case FetchError::Unreachable:
                return SendOutcome::failed(TicketProblem::Offline, fmt::format("Tolvar could not reach {}.", host));
            case FetchError::Blocked: return SendOutcome::failed(TicketProblem::Blocked);
            default: return SendOutcome::failed(TicketProblem::Offline);
        }
    }
    std::uint16_t status = reply.status_code();
    if (status >= 200 && status <= 299) return SendOutcome::delivered(support_outbox::parse_ticket_ref(reply.body()));
    if (status == 429 || status >= 500)
        return SendOutcome::failed(TicketProblem::Busy, fmt::format("Support answered with error {}.", status));
    return SendOutcome::failed(TicketProblem::Rejected, support_outbox::parse_refusal_reason(reply.body()));
}

}  // namespace

egress::Fetched<> ReplySink::begin(bool, std::optional<std::uint64_t> total) {
    if (total && *total > limit) return std::unexpected(FetchError::DiskFull);
    body_.clear();
    return {};
}

egress::Fetched<> ReplySink::chunk(std::string_view bytes) {
    if (body_.size() + bytes.size() > limit) return std::unexpected(FetchError::DiskFull);
    body_.append(bytes);
    return {};
}

egress::Fetched<> ReplySink::status(std::uint16_t code, std::optional<std::uint64_t>) {
    status_ = code;
    return {};
}

Result<std::string> checked_email(std::string_view email) {
    const auto bad = [] { return std::unexpected(refused("support.email", "Enter an email address we can reply to.")); };
    if (!utf8::is_valid(email)) return bad();
    std::string_view e = utf8::trim(email);
    if (e.empty() || utf8::char_count(e) > 254) return bad();
    for (std::size_t at = 0; at < e.size();)
        if (utf8::is_white_space(utf8::next(e, at))) return bad();
    std::size_t sign = e.find('@');
    if (sign == std::string_view::npos || e.find('@', sign + 1) != std::string_view::npos) return bad();
    std::string_view local = e.substr(0, sign), domain = e.substr(sign + 1);
    if (local.empty() || domain.empty() || domain.find('.') == std::string_view::npos) return bad();
    return std::string(e);
}

Result<std::string> checked_message(std::string_view message) {
    std::string_view m = utf8::is_valid(message) ? utf8::trim(message) : std::string_view();
    if (m.empty()) return std::unexpected(refused("support.message", "Write a few words about what you need."));
    if (utf8::char_count(m) > 5000) return std::unexpected(refused("support.message", "At most 5000 characters."));
    return std::string(m);
}

SupportService::SupportService(db::SharedChatDb db, egress::SharedTransport transport,
                               network::SharedLedgerStore ledger, Clock clock)
    : db_(std::move(db)), transport_(std::move(transport)), ledger_(std::move(ledger)), clock_(std::move(clock)) {}

std::int64_t SupportService::now() const {
    if (clock_) return clock_();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, ms.count());
}

Result<TicketView> SupportService::submit(const Submission& submission) {
    auto email = checked_email(submission.email);
    if (!email) return std::unexpected(email.error());
    auto message = checked_message(submission.message);
    if (!message) return std::unexpected(message.error());
    std::optional<std::string> diagnostics;
    if (submission.diagnostics && utf8::is_valid(*submission.diagnostics) &&
        !utf8::trim(*submission.diagnostics).empty())
        diagnostics = submission.diagnostics;

    std::lock_guard lock(send_lock_);
    auto view = db_->with_conn_mut([&](db::Connection& conn) {
        return support_outbox::enqueue(conn, now(), submission.topic, *email, *message, diagnostics);
    });
    if (!view) return std::unexpected(view.error());
    return send(QueuedTicket{view->id, *email, *message, diagnostics, submission.topic});
}

Result<std::vector<TicketView>> SupportService::flush(const std::optional<std::string>& id) {
    std::lock_guard lock(send_lock_);
    auto views = db_->with_conn([](db::Connection& conn) { return support_outbox::pending(conn); });
    if (!views) return std::unexpected(views.error());
    auto waiting = db_->with_conn([](db::Connection& conn) { return support_outbox::queued(conn); });
    if (!waiting) return std::unexpected(waiting.error());
    auto prefs = ledger_->prefs();
    if (!prefs) return std::unexpected(prefs.error());

    std::vector<QueuedTicket> chosen;
    for (const auto& ticket : *waiting) {
        if (id) {
            if (ticket.id == *id) chosen.push_back(ticket);
            continue;
        }
        auto view = std::find_if(views->begin(), views->end(), [&](const TicketView& v) { return v.id == ticket.id; });
        if (view != views->end() && view->problem == TicketProblem::Rejected) continue;
        chosen.push_back(ticket);
    }

    std::vector<TicketView> tried;
    for (const auto& ticket : chosen) {
        Result<TicketView> result =
            prefs->block_all ? db_->with_conn([&](db::Connection& conn) {
                return support_outbox::record_with_reason(conn, ticket.id, now(),
                                                          SendOutcome::failed(TicketProblem::Blocked));
            })
                             : send(ticket);
        if (!result) {
            if (is_no_longer_waiting(result.error())) continue;
            return std::unexpected(result.error());
        }
        tried.push_back(std::move(*result));
    }

    auto after = db_->with_conn([](db::Connection& conn) { return support_outbox::pending(conn); });
    if (!after) return std::unexpected(after.error());
    std::vector<TicketView> out = tried;
    for (auto& v : *after)
        if (std::none_of(tried.begin(), tried.end(), [&](const TicketView& t) { return t.id == v.id; }))
            out.push_back(std::move(v));
    return out;
}

Result<TicketView> SupportService::send(const QueuedTicket& ticket) {
    (void)db_->with_conn([](db::Connection& conn) -> Result<int> {
        outbound_mask::refresh_known_names(conn);
        return 0;
    });
    auto mask = outbound_mask::OutboundMask::with_names(outbound_mask::known_names());

    json::Value body = json::Value::object();
    body["diagnostics"] = ticket.diagnostics ? json::Value(*ticket.diagnostics) : json::Value(nullptr);
    body["email"] = ticket.email;
    body["message"] = ticket.message;
    body["request_id"] = ticket.id;
    body["source"] = "app";
    body["topic"] = support_outbox::name(ticket.topic);

    const bool unmasked = settings::SEND_UNMASKED.load();
    // The reply address goes as typed: masked, nobody could answer it.
    if (!unmasked) {
        body["message"] = mask.mask_json(body["message"]);
        body["diagnostics"] = mask.mask_json(body["diagnostics"]);
    }
    const auto masked = static_cast<std::uint32_t>(unmasked ? 0 : mask.entries().size());

    ReplySink reply;
    auto fetched = transport_->fetch(egress::req::SupportTicket{json::dump(body), masked, unmasked}, std::nullopt, reply);
    SendOutcome outcome = outcome_of(fetched, reply);
    return db_->with_conn(
        [&](db::Connection& conn) { return support_outbox::record_with_reason(conn, ticket.id, now(), outcome); });
}

}  // namespace tolvar::support
