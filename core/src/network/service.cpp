/*
 * Builds the ledger, broker and gate as one connected set and works out what text a consent
 * question would show. The gate shares the service's own ledger and broker, so the ledger must
 * exist before it.
 */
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

// The masking preference is read first, so a failure there fails the preview for any purpose.
// Purposes other than search and page fetch get their text back unchanged.
Result<web_search::mask::ConsentPreview> NetworkService::preview(NetPurpose purpose, std::string_view text) {
    web_search::mask::ConsentPreview out;
    const bool unmasked = TRY(ledger_->web_search_unmasked());
    if (purpose != NetPurpose::web_search && purpose != NetPurpose::page_fetch) {
        out.text = std::string(text);
        return out;
    }
    out.unmasked = unmasked;
    if (purpose == NetPurpose::web_search) {
        if (out.unmasked) {
            out.text = std::string(text);
        } else {
            auto masked = web_search::mask::mask_text(text, true);
            out.masked = masked.replaced > 0;
            // Set when masking leaves no query worth sending.
            if (masked.nothing_left()) out.blocked = "nothing_left";
            out.text = std::move(masked.text);
        }
        return out;
    }
    if (out.unmasked) {
        out.text = std::string(text);
    } else {
        auto masked = web_search::mask::mask_url(text);
        out.masked = masked.replaced > 0;
        out.text = std::move(masked.text);
    }
    // Checked on the text after masking, since that is the address shown, and on unmasked
    // addresses too.
    if (!web_search::target::page_target(out.text, page_resolver_)) out.blocked = "not_public";
    return out;
}

}  // namespace tolvar::network
