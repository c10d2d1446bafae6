// The network service: one ledger store, one consent broker and one gate
// per app run, made together and shared by every user.
#pragma once

#include <memory>

#include "db/chat_db.h"
#include "network/broker.h"
#include "network/gate.h"
#include "network/ledger.h"
#include "web_search/mask.h"
#include "web_search/target.h"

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

    // The words a web search or page fetch would send, masked unless the
    // person turned masking off, and why nothing would be sent.
    Result<web_search::mask::ConsentPreview> preview(NetPurpose purpose, std::string_view text);
    // The name lookup of the page-fetch check (the system resolver by default).
    void set_page_resolver(web_search::target::Resolver resolve) { page_resolver_ = std::move(resolve); }

private:
    SharedLedgerStore ledger_;
    std::shared_ptr<ConsentBroker> broker_;
    std::shared_ptr<ConsentGate> gate_;
    web_search::target::Resolver page_resolver_ = web_search::target::system_resolver();
};

}  // namespace tolvar::network
