// The gated transport: the one Transport every subsystem sends through. For
// each request it builds the connection request, has the consent gate
// decide, writes the ledger row, masks the words it sends where the kind
// asks for it, lets the inner transport work through a counting wrapper and
// then closes the row with bytes, final host, hops and outcome.
//
// One rule: nothing leaves before its ledger row exists; a request whose row
// cannot be written is not sent, and words go out only as confirmed and
// masked.
#pragma once

#include <functional>
#include <memory>

#include "egress/address.h"
#include "egress/interfaces.h"
#include "launch_flags.h"
#include "network/gate.h"

namespace tolvar::egress {

struct GateSwitches {
    // Whether a launch flag is on (hub_search, web_search).
    std::function<bool(launch_flags::LaunchFeature)> feature_on;
    // The process-wide copy of send_personal_data_unmasked.
    std::function<bool()> send_unmasked;
};

class GatedTransport final : public Transport {
public:
    GatedTransport(SharedTransport inner, std::shared_ptr<network::ConsentGate> gate, Lookup name_lookup,
                   GateSwitches switches = {});

    Fetched<std::uint64_t> fetch(const Request& request, std::optional<std::uint64_t> resume_from, Sink& sink) override;
    Fetched<std::uint64_t> fetch_again(const Request& request, std::optional<std::uint64_t> resume_from,
                                       Sink& sink) override;
    Fetched<std::uint64_t> fetch_range(const Request& request, std::uint64_t start, std::uint64_t end,
                                       bool already_confirmed, Sink& sink) override;

    struct Call;

private:
    Fetched<std::uint64_t> dispatch(Call& call, const Request& request);
    Fetched<std::uint64_t> run(Call& call);

    SharedTransport inner_;
    std::shared_ptr<network::ConsentGate> gate_;
    Lookup name_lookup_;
    GateSwitches switches_;
};

}  // namespace tolvar::egress
