// The consent gate: the one place that decides whether a connection may be
// made, from the person's preferences, the remembered permissions, the
// build's allow-list and, when needed, the person's answer.
//
// One rule: it fails closed. A preference, permission or ledger that cannot
// be read refuses the connection (ledger_unwritable); nothing is admitted on
// a guess. The gate keeps no lock and no state of its own.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "network/consent.h"
#include "network/deployment.h"
#include "network/ledger.h"

namespace tolvar::network {

// Whether host is on the build's allow-list for purpose (byte for byte, no
// case folding).
bool allow_listed(std::string_view host, NetPurpose purpose, const DeploymentHosts& hosts = build_hosts);

// The words to ask about after the person edited them.
struct EditedText {
    std::string text;
    bool masked = false;
    std::string host;
    friend bool operator==(const EditedText&, const EditedText&) = default;
};
// Web searches and page fetches are masked again; a hub search's words are
// masked by the transport once admitted; every other purpose is declined.
std::expected<EditedText, ConsentReason> apply_edit(LedgerStore& ledger, NetPurpose purpose, std::string_view text,
                                                    std::string_view host);

class ConsentGate {
public:
    ConsentGate(SharedLedgerStore ledger, std::shared_ptr<ConsentAsker> asker);

    // The decision for one outbound connection: fixed refusals, the
    // allow-list, the consent mode, a remembered permission, else the
    // person's answer (at most eight questions). Blocks while one is open.
    Admission admit(const GateRequest& request, bool may_remember, bool use_allow_list, bool masked);

    // A new destination being added (a webhook's address): nothing when it
    // may be added, else why not. Only an "always" answer is remembered.
    std::expected<void, Refusal> ask_for_add(const GateRequest& request);
    // A connection that continues an operation already admitted; never asks.
    Admission admit_continuing(const GateRequest& request);
    // A device-link or sync connection, recorded with the given note.
    Admission admit_device(ConsentReason note);

    const SharedLedgerStore& ledger() const { return ledger_; }
    const std::shared_ptr<ConsentAsker>& asker() const { return asker_; }

private:
    SharedLedgerStore ledger_;
    std::shared_ptr<ConsentAsker> asker_;
};

}  // namespace tolvar::network
