// The network service: one ledger store, one consent broker and one gate
// per app run, made together and shared by every user.
#pragma once

#include <memory>

#include "db/chat_db.h"
#include "network/broker.h"
#include "network/gate.h"
#include "network/ledger.h"

namespace tolvar::network {

class NetworkService {
public:
    // A broker with the standard 300 s time limit.
    static std::shared_ptr<NetworkService> create(db::SharedChatDb db);
    static std::shared_ptr<NetworkService> with_broker(db::SharedChatDb db, std::shared_ptr<ConsentBroker> broker);

    const SharedLedgerStore& ledger() const { return ledger_; }
    const std::shared_ptr<ConsentBroker>& broker() const { return broker_; }
    const std::shared_ptr<ConsentGate>& gate() const { return gate_; }

    Result<> revoke_grant(std::string_view host, NetPurpose purpose) { return ledger_->revoke_grant(host, purpose); }

private:
    SharedLedgerStore ledger_;
    std::shared_ptr<ConsentBroker> broker_;
    std::shared_ptr<ConsentGate> gate_;
};

}  // namespace tolvar::network
