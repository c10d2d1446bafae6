// Sends support messages to the maker's support desk as tickets: each one is
// checked, stored in the outbox and tried at once; one that does not go
// waits there with its problem until a later flush.
//
// One rule: one send lock is held over every submit and flush, network
// exchange included, so a message is never on the wire twice at once and
// two submits cannot both pass the hourly limit.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "egress/interfaces.h"
#include "network/ledger.h"
#include "support/outbox.h"

namespace tolvar::support {

using support_outbox::QueuedTicket;
using support_outbox::SupportTopic;
using support_outbox::TicketView;

struct Submission {
    std::string email, message;
    std::optional<std::string> diagnostics;
    SupportTopic topic = SupportTopic::Other;
};

// The reply of the desk, capped.
class ReplySink final : public egress::Sink {
public:
    static constexpr std::size_t limit = 65536;
    egress::Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override;
    egress::Fetched<> chunk(std::string_view bytes) override;
    egress::Fetched<> status(std::uint16_t code, std::optional<std::uint64_t> retry_after) override;
    const std::string& body() const { return body_; }
    std::uint16_t status_code() const { return status_; }

private:
    std::string body_;
    std::uint16_t status_ = 0;
};

// The checked, trimmed address, or the "support.email" refusal.
Result<std::string> checked_email(std::string_view email);
Result<std::string> checked_message(std::string_view message);

class SupportService {
public:
    using Clock = std::function<std::int64_t()>;  // ms since the epoch
    SupportService(db::SharedChatDb db, egress::SharedTransport transport, network::SharedLedgerStore ledger,
                   Clock clock = {});

    Result<TicketView> submit(const Submission& submission);
    Result<std::vector<TicketView>> flush(const std::optional<std::string>& id);
    // One attempt; the caller holds the send lock.
    Result<TicketView> send(const QueuedTicket& ticket);

private:
    std::int64_t now() const;

    db::SharedChatDb db_;
    egress::SharedTransport transport_;
    network::SharedLedgerStore ledger_;
    Clock clock_;
    std::mutex send_lock_;
};

}  // namespace tolvar::support
