/*
 * Gives each fetch error its text, and lets a sink without its own redirect rule fall back to
 * redirect_hop_allowed.
 */
#include "egress/interfaces.h"

#include "egress/address.h"

namespace tolvar::egress {

std::string_view name(FetchError error) {
    // Indexed by the enum's number, so a new FetchError needs its name at the same position here.
    static constexpr std::string_view names[] = {
        "OffCatalogueId", "NonHttpsUrl", "HostNotAllowed", "NotInThisBuild", "ProviderHost", "NotLocalAddress",
        "NameResolvesPublic", "CrossHostRedirect", "Network", "BadRange", "DiskFull", "Stopped", "TimedOut",
        "Unreachable", "Blocked", "Declined", "Expired", "LedgerUnwritable",
    };
    auto i = static_cast<std::size_t>(error);
    return i < std::size(names) ? names[i] : "Unknown";
}

Fetched<> Sink::redirected(std::string_view to) { return redirect_hop_allowed(to); }

}  // namespace tolvar::egress
