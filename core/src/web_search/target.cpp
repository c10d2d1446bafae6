#include "web_search/target.h"

#include <algorithm>
#include <cstdlib>

#include "egress/address.h"
#include "network/vocab.h"

namespace tolvar::web_search::target {
namespace {

bool v4_public(const std::uint8_t* a) {
    struct Range {
        std::uint32_t net;
        int bits;
    };
    static constexpr Range refused[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15}, {0xC6336400, 24},
        {0xCB007100, 24}, {0xE0000000, 4},  {0xFFFFFFFF, 32},
    };
    const std::uint32_t v =
        (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
    return std::none_of(std::begin(refused), std::end(refused), [&](const Range& r) {
        return (v & (~std::uint32_t{0} << (32 - r.bits))) == r.net;
    });
}

}  // namespace

bool is_public(const IpAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) return v4_public(b.data());
    auto zero = [&](int from, int to) { return std::all_of(b.begin() + from, b.begin() + to, [](auto x) { return x == 0; }); };
    if (zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4_public(b.data() + 12);
    if (zero(0, 12)) return false;  // ::, ::1 and the IPv4-compatible ::/96
    if (b[0] == 0xFF) return false;
    if ((b[0] & 0xFE) == 0xFC) return false;
    if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return false;
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {
        if (zero(4, 12)) return false;
        if (b[4] == 0x00 && b[5] == 0x01) return false;
    }
    if (b[0] == 0x01 && b[1] == 0x00 && zero(2, 8)) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
    if (zero(0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return false;
    return true;
}

Resolver system_resolver() {
    return [](const std::string& host) -> std::optional<std::vector<IpAddress>> {
#if TOLVAR_TEST_HOOKS
        // Test builds: the page hosts the fake server answers for (a comma
        // list) pass the check as one public address; the transport's
        // connection seam then dials the fake itself.
        if (const char* hosts = std::getenv("TOLVAR_TEST_PAGE_HOSTS")) {
            std::string_view rest(hosts);
            while (!rest.empty()) {
                const std::size_t comma = rest.find(',');
                if (rest.substr(0, comma) == host) return std::vector<IpAddress>{IpAddress{false, {93, 184, 215, 14}}};
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
#endif
        return egress::system_lookup(host, 443);
    };
}

Page page_target(std::string_view address, const Resolver& resolve) {
    using egress::FetchError;
    using network::ConsentReason;
    auto refuse = [](FetchError e, ConsentReason r) { return std::unexpected(PageRefusal{e, r}); };
    auto target = egress::https_host(address);
    if (!target) {
        if (target.error() == FetchError::NonHttpsUrl)
            return refuse(FetchError::HostNotAllowed, ConsentReason::not_a_public_address);
        return refuse(target.error(), ConsentReason::not_on_allow_list);
    }
    auto addresses = resolve(target->first);
    if (!addresses) return refuse(FetchError::Unreachable, ConsentReason::not_a_public_address);
    if (addresses->empty() || !std::all_of(addresses->begin(), addresses->end(), is_public))
        return refuse(FetchError::HostNotAllowed, ConsentReason::not_a_public_address);
    return PageTarget{std::move(target->first), std::move(target->second)};
}

Page page_target(std::string_view address) { return page_target(address, system_resolver()); }

}  // namespace tolvar::web_search::target
