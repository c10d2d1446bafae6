#include <gtest/gtest.h>

#include "egress/address.h"
#include "egress/interfaces.h"

namespace tolvar::egress {
namespace {

IpAddress ip(std::string_view text) { return *parse_ip(text); }

// A lookup that answers from a table and counts its calls.
struct TableLookup {
    std::map<std::string, std::vector<std::string>> names;
    int calls = 0;
    Lookup fn() {
        return [this](const std::string& host, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
            ++calls;
            auto it = names.find(host);
            if (it == names.end()) return std::nullopt;
            std::vector<IpAddress> out;
            for (const auto& a : it->second) out.push_back(ip(a));
            return out;
        };
    }
};

TEST(CheckAddress, VerdictsForEachModeAndForm) {
    TableLookup table{{{"nas.local", {"192.168.1.5"}},
                       {"pub.local", {"203.0.113.9"}},
                       {"link.local", {"192.168.1.5", "169.254.0.7"}}}};
    using E = FetchError;
    struct Case {
        std::string_view address;
        CheckMode mode;
        Fetched<CheckedAddress> want;
    };
    const std::vector<Case> cases = {
        {"http://192.168.1.20:8080/v1", CheckMode::Fetch, CheckedAddress{"192.168.1.20", true}},
        {"http://8.8.8.8/", CheckMode::Fetch, std::unexpected(E::NonHttpsUrl)},
        {"http://169.254.1.1/", CheckMode::Fetch, std::unexpected(E::NotLocalAddress)},
        {"http://[fd00::1]:11434/", CheckMode::Fetch, CheckedAddress{"fd00::1", true}},
        {"http://[fd7a:115c:a1e0::1]/", CheckMode::Fetch, std::unexpected(E::NonHttpsUrl)},
        {"http://LocalHost:1234", CheckMode::Fetch, CheckedAddress{"localhost", true}},
        {"http://localhost./", CheckMode::Fetch, std::unexpected(E::NotLocalAddress)},
        {"http://nas.local/", CheckMode::Stored, CheckedAddress{"nas.local", true}},
        {"http://nas.local/", CheckMode::Fetch, CheckedAddress{"nas.local", true}},
        {"http://pub.local/", CheckMode::Fetch, std::unexpected(E::NameResolvesPublic)},
        {"http://link.local/", CheckMode::Fetch, std::unexpected(E::NotLocalAddress)},
        {"http://gone.local/", CheckMode::Fetch, std::unexpected(E::Unreachable)},
        {"http://gone.local/", CheckMode::Entry, std::unexpected(E::NotLocalAddress)},
        {"http://127.1/", CheckMode::Fetch, std::unexpected(E::NotLocalAddress)},
        {"http://0x7f.1/", CheckMode::Fetch, std::unexpected(E::NotLocalAddress)},
        {"http://010.0.0.1/", CheckMode::Fetch, std::unexpected(E::NotLocalAddress)},
        {"http://10.0.0.1.nip.io/", CheckMode::Fetch, std::unexpected(E::NotLocalAddress)},
        {"http://intranet/", CheckMode::Fetch, std::unexpected(E::NonHttpsUrl)},
        {"https://user@host.example/", CheckMode::Fetch, std::unexpected(E::HostNotAllowed)},
        {"https://host.example/a b", CheckMode::Fetch, std::unexpected(E::HostNotAllowed)},
        {"https://host.example/a\u00a0b", CheckMode::Fetch, std::unexpected(E::HostNotAllowed)},
        {"https://host.example\\x/", CheckMode::Fetch, std::unexpected(E::HostNotAllowed)},
        {"https://host.example:99999/", CheckMode::Fetch, std::unexpected(E::HostNotAllowed)},
        {"https://host.example:/", CheckMode::Fetch, std::unexpected(E::HostNotAllowed)},
        {"https://fe80::1/", CheckMode::Fetch, std::unexpected(E::HostNotAllowed)},
        {"https://./", CheckMode::Fetch, std::unexpected(E::HostNotAllowed)},
        {"ftp://host.example/", CheckMode::Fetch, std::unexpected(E::NonHttpsUrl)},
        {"HTTPS://host.example/", CheckMode::Fetch, std::unexpected(E::NonHttpsUrl)},
        {"https://Public.Example.:8443/x", CheckMode::Fetch, CheckedAddress{"public.example", false}},
        {"https://API.OpenAI.com/v1", CheckMode::Fetch, std::unexpected(E::ProviderHost)},
        {"https://me.openai.azure.com/", CheckMode::Fetch, std::unexpected(E::ProviderHost)},
        {"http://openai.azure.com/", CheckMode::Fetch, std::unexpected(E::ProviderHost)},
    };
    for (const auto& c : cases) EXPECT_EQ(check_address(c.address, table.fn(), c.mode), c.want) << c.address;

    // https is judged by its text alone; a stored local name is not looked up.
    TableLookup counted;
    EXPECT_TRUE(check_address("https://anything.example/", counted.fn(), CheckMode::Fetch));
    EXPECT_TRUE(check_address("http://printer.local/", counted.fn(), CheckMode::Stored));
    EXPECT_TRUE(check_address("http://localhost/", counted.fn(), CheckMode::Fetch));
    EXPECT_EQ(counted.calls, 0);
}

TEST(AddressRanges, OwnNetworkSpecialAndLocalNames) {
    for (auto host : {"127.0.0.1", "10.1.2.3", "::1", "LocalHost", "::ffff:192.168.0.1", "fd12::1"})
        EXPECT_TRUE(is_own_network_host(host)) << host;
    for (auto host : {"8.8.8.8", "nas.local", "010.0.0.1", "fe80::1", "fd7a:115c:a1e0::5", "172.32.0.1"})
        EXPECT_FALSE(is_own_network_host(host)) << host;
    for (auto a : {"169.254.3.3", "224.0.0.1", "0.0.0.0", "255.255.255.255", "fe80::1", "ff02::1", "::", "::ffff:169.254.1.1"})
        EXPECT_TRUE(is_special_address(ip(a))) << a;
    EXPECT_FALSE(is_special_address(ip("8.8.8.8")));
    EXPECT_TRUE(is_local_name("a.local"));
    EXPECT_FALSE(is_local_name(".local"));
    EXPECT_EQ(keep_own_network({ip("8.8.8.8"), ip("10.0.0.2"), ip("::1")}).size(), 2u);
    EXPECT_FALSE(system_lookup("no-such-name.invalid", 80));
    EXPECT_TRUE(system_lookup("127.0.0.1", 80));
}

TEST(AddressPolicy, HttpsHostRedirectHopsAndSentences) {
    EXPECT_EQ(https_host("https://HuggingFace.co/Path?Q"), (std::pair<std::string, std::string>{"huggingface.co", "/Path?Q"}));
    for (auto bad : {"https://huggingface.co", "https://huggingface.co/", "https://huggingface.co:443/x", "https://u@huggingface.co/x"})
        EXPECT_EQ(https_host(bad), std::unexpected(FetchError::HostNotAllowed)) << bad;
    EXPECT_EQ(https_host("http://huggingface.co/x"), std::unexpected(FetchError::NonHttpsUrl));

    EXPECT_TRUE(redirect_hop_allowed("https://cdn-lfs.hf.co/file"));
    EXPECT_TRUE(redirect_hop_allowed("https://download.tolvar.app/m.gguf"));
    EXPECT_TRUE(redirect_hop_allowed("https://cas.huggingface.co/x"));
    EXPECT_EQ(redirect_hop_allowed("http://huggingface.co/x"), std::unexpected(FetchError::CrossHostRedirect));
    EXPECT_EQ(redirect_hop_allowed("https://router.huggingface.co/v1"), std::unexpected(FetchError::CrossHostRedirect));
    EXPECT_EQ(redirect_hop_allowed("https://hf.co.evil.example/x"), std::unexpected(FetchError::CrossHostRedirect));
    EXPECT_EQ(redirect_hop_allowed("https://huggingface.co:8443/x"), std::unexpected(FetchError::HostNotAllowed));

    EXPECT_EQ(address_refusal_sentence(FetchError::NonHttpsUrl, "computer"),
              "Use https://. Plain http:// is allowed only for this computer or a server on your own network.");
    EXPECT_EQ(address_refusal_sentence(FetchError::NotLocalAddress, "computer"), "That address is not on your own network.");
    EXPECT_EQ(address_refusal_sentence(FetchError::NameResolvesPublic, "x"),
              "That name points to an address on the internet. Use https://.");
    EXPECT_EQ(address_refusal_sentence(FetchError::Network, "computer"), std::nullopt);

    EXPECT_TRUE(PROVIDER_HOSTS.starts_with("# One host or `*.suffix` per line."));
}

TEST(AddressPolicy, LookAlikeHostsWithoutALabelBoundaryAreForeign) {
    struct Case {
        const char* host;
        bool model_host;
    };
    // The hub is huggingface.co (short hf.co), the maker's host download.tolvar.app.
    const Case cases[] = {
        {"huggingface.co", true},
        {"cdn-lfs.huggingface.co", true},
        {"cdn-lfs.hf.co", true},
        {"download.tolvar.app", true},
        {"evilhuggingface.co", false},
        {"xhf.co", false},
        {"hf.co", false},
        {"my-hf.co", false},
        {"huggingface.co.evil.example", false},
        {"huggingface.com", false},
        {"evil-download.tolvar.app", false},
        {"download.tolvar.app.evil.example", false},
        {"xdownload.tolvar.app", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_model_host(c.host), c.model_host) << c.host;
        const std::string address = std::string("https://") + c.host + "/file.gguf";
        EXPECT_EQ(redirect_hop_allowed(address).has_value(), c.model_host) << address;
    }
    // A hosted AI service is matched on its labels too.
    EXPECT_TRUE(is_provider_host("eu.openai.azure.com"));
    EXPECT_FALSE(is_provider_host("myopenai.azure.com"));
    EXPECT_FALSE(is_provider_host("xrouter.huggingface.co"));
    EXPECT_TRUE(is_provider_host("router.huggingface.co"));
}

TEST(AddressRanges, EveryIpv6SpellingOfAnIpv4AddressIsJudgedAsThatAddress) {
    struct Case {
        const char* address;
        bool own_network;
        bool is_public;
    };
    const Case cases[] = {
        {"192.168.1.9", true, false},
        {"::ffff:192.168.1.9", true, false},
        {"::ffff:c0a8:109", true, false},
        {"0:0:0:0:0:ffff:192.168.1.9", true, false},
        {"::FFFF:10.0.0.1", true, false},
        {"::ffff:127.0.0.1", true, false},
        {"8.8.8.8", false, true},
        {"::ffff:8.8.8.8", false, true},
        {"::ffff:808:808", false, true},
        // IPv4-compatible addresses are not routed as IPv4: never own, never public.
        {"::192.168.1.9", false, false},
        {"::c0a8:109", false, false},
        {"::8.8.8.8", false, false},
        {"::127.0.0.1", false, false},
        // The translation prefix reaches IPv4 through a gateway: never public.
        {"64:ff9b::10.0.0.1", false, false},
        {"64:ff9b::8.8.8.8", false, false},
    };
    for (const auto& c : cases) {
        const auto a = ip(c.address);
        EXPECT_EQ(is_own_network_ip(a), c.own_network) << c.address;
        EXPECT_EQ(judge_dial(DialRule::LocalName, a) == std::nullopt, c.own_network) << c.address;
        EXPECT_EQ(judge_dial(DialRule::PublicOnly, a) == std::nullopt, c.is_public) << c.address;
    }
    EXPECT_TRUE(is_own_network_host("::ffff:192.168.1.9"));
    EXPECT_FALSE(is_own_network_host("::ffff:8.8.8.8"));
}

TEST(DialRules, PublicOnlyRefusesLoopbackAndPrivateAddresses) {
    for (auto a : {"127.0.0.1", "10.0.0.1", "192.168.1.1", "::1", "fd00::1", "169.254.1.1", "100.64.0.1"})
        EXPECT_EQ(judge_dial(DialRule::PublicOnly, ip(a)), DialRefusal::NonPublic) << a;
    EXPECT_EQ(judge_dial(DialRule::PublicOnly, ip("93.184.216.34")), std::nullopt);
    EXPECT_EQ(judge_dial(DialRule::LocalName, ip("93.184.216.34")), DialRefusal::NotOwnNetwork);
    EXPECT_EQ(judge_dial(DialRule::LocalName, ip("192.168.1.9")), std::nullopt);
    EXPECT_EQ(judge_dial(DialRule::System, ip("127.0.0.1")), std::nullopt);
}

TEST(FetchErrors, NumbersAreStable) {
    EXPECT_EQ(static_cast<int>(FetchError::OffCatalogueId), 0);
    EXPECT_EQ(static_cast<int>(FetchError::Network), 8);
    EXPECT_EQ(static_cast<int>(FetchError::LedgerUnwritable), 17);
    EXPECT_EQ(name(FetchError::BadRange), "BadRange");
}

// A sink with only begin and chunk keeps the defaults.
struct BareSink final : Sink {
    Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    Fetched<> chunk(std::string_view) override { return {}; }
};

TEST(SinkDefaults, RedirectsFollowTheHopRuleAndTheRestIsAccepted) {
    BareSink sink;
    EXPECT_EQ(sink.redirected("https://evil.example/x"), std::unexpected(FetchError::CrossHostRedirect));
    EXPECT_TRUE(sink.redirected("https://cdn-lfs.hf.co/x"));
    EXPECT_TRUE(sink.status(500, 3));
    EXPECT_TRUE(sink.headers("text/html", std::nullopt));
    EXPECT_FALSE(sink.stop_requested());
}

}  // namespace
}  // namespace tolvar::egress
