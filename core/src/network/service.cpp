#include "network/service.h"

namespace tolvar::network {

std::shared_ptr<NetworkService> NetworkService::create(db::SharedChatDb db) {
    return with_broker(std::move(db), std::make_shared<ConsentBroker>());
}

std::shared_ptr<NetworkService> NetworkService::with_broker(db::SharedChatDb db, std::shared_ptr<ConsentBroker> broker) {
    auto service = std::make_shared<NetworkService>();
    service->ledger_ = std::make_shared<LedgerStore>(std::move(db));
    service->broker_ = std::move(broker);
    service->gate_ = std::make_shared<ConsentGate>(service->ledger_, service->broker_);
    return service;
}

}  // namespace tolvar::network
