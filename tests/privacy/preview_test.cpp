// The consent preview of a web search or page fetch, with the least search
// masking and page-target check it relies on.
#include <gtest/gtest.h>

#include "network/service.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

using namespace network;
namespace mask = web_search::mask;
namespace target = web_search::target;

target::IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    target::IpAddress ip;
    ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
    return ip;
}
target::IpAddress v6(std::initializer_list<std::uint8_t> bytes) {
    target::IpAddress ip;
    ip.v6 = true;
    std::copy(bytes.begin(), bytes.end(), ip.bytes.begin());
    return ip;
}

// Names the test knows; anything else does not resolve.
target::Resolver resolver() {
    return [](const std::string& host) -> std::optional<std::vector<target::IpAddress>> {
        if (host == "public.example") return std::vector{v4(93, 184, 216, 34)};
        if (host == "mixed.example") return std::vector{v4(93, 184, 216, 34), v4(192, 168, 1, 2)};
        if (host == "empty.example") return std::vector<target::IpAddress>{};
        return std::nullopt;
    };
}

struct PreviewStore {
    TempDir dir;
    db::SharedChatDb db = std::make_shared<db::ChatDb>(open_migrated_store(dir / "tolvar.sqlite3"));
    std::shared_ptr<NetworkService> service = NetworkService::create(db);
    PreviewStore() { service->set_page_resolver(resolver()); }
    void setting(std::string_view key, std::string_view json) {
        ASSERT_TRUE(db->with_conn([&](db::Connection& conn) -> Result<> {
            auto r = conn.execute("INSERT INTO setting (key, value_json, updated_at) VALUES (?1, ?2, 'now') ON "
                                  "CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
                                  key, json);
            if (!r) return std::unexpected(CoreError(r.error()));
            return {};
        }));
    }
};

TEST(ConsentPreview, MasksBlocksOrPassesByPurposeAndSetting) {
    PreviewStore s;
    auto search = s.service->preview(NetPurpose::web_search, "ann@example.com");
    ASSERT_TRUE(search) << search.error().message();
    EXPECT_EQ(json::dump(mask::preview_json(*search)),
              R"({"text":"[email]","masked":true,"unmasked":false,"blocked":"nothing_left"})");
    auto words = s.service->preview(NetPurpose::web_search, "opening hours 020 7946 0958 order 1234567");
    EXPECT_EQ(json::dump(mask::preview_json(*words)),
              R"({"text":"opening hours [phone] order [id]","masked":true,"unmasked":false,"blocked":null})");
    auto page = s.service->preview(NetPurpose::page_fetch, "https://public.example/people/Jane-Doe?mail=a@b.com&q=tea");
    EXPECT_EQ(json::dump(mask::preview_json(*page)),
              R"({"text":"https://public.example/people/[name]?mail=[email]&q=tea","masked":true,"unmasked":false,"blocked":null})");
    auto private_page = s.service->preview(NetPurpose::page_fetch, "https://mixed.example/a");
    EXPECT_EQ(private_page->blocked, "not_public");
    auto other = s.service->preview(NetPurpose::cloud_provider, "ann@example.com");
    EXPECT_EQ(json::dump(mask::preview_json(*other)),
              R"({"text":"ann@example.com","masked":false,"unmasked":false,"blocked":null})");

    s.setting("web_search_enabled", "true");
    s.setting("web_search_unmasked", "true");
    auto plain = s.service->preview(NetPurpose::web_search, "ann@example.com");
    EXPECT_EQ(json::dump(mask::preview_json(*plain)),
              R"({"text":"ann@example.com","masked":false,"unmasked":true,"blocked":null})");
    auto plain_page = s.service->preview(NetPurpose::page_fetch, "https://public.example/a@b.com");
    EXPECT_EQ(plain_page->text, "https://public.example/a@b.com");
    EXPECT_TRUE(plain_page->unmasked);
    EXPECT_FALSE(plain_page->blocked);

    // An unreadable choice reads as its default: masked.
    s.setting("web_search_unmasked", "\"not a flag\"");
    auto unreadable = s.service->preview(NetPurpose::web_search, "ann@example.com");
    ASSERT_TRUE(unreadable) << unreadable.error().message();
    EXPECT_FALSE(unreadable->unmasked);
    EXPECT_NE(unreadable->text, "ann@example.com");
}

TEST(SearchMasking, NothingLeftAndUrls) {
    const std::vector<std::pair<std::string, bool>> left = {
        {"", true}, {"[name]", true}, {"[name] [phone] ?", true}, {"[name]'s", false}, {"[id] 2", false}, {"tea", false},
    };
    for (const auto& [text, want] : left) EXPECT_EQ((mask::Masked{text, 0}.nothing_left()), want) << text;
    const std::vector<std::pair<std::string, std::string>> urls = {
        {"https://h.example/people/Jane-Doe/photo.jpg", "https://h.example/people/[name]/[name]"},
        {"https://h.example/search?q=Call+me#top", "https://h.example/search?q=Call%2Bme%23top"},
        {"https://user@h.example:8443//a/", "https://user@h.example:8443//a/"},
        {"https://h.example/1234567/x", "https://h.example/[name]/x"},
        {"mail a@b.com", "mail [email]"},
        {"https://h.example/caf%C3%A9", "https://h.example/caf%C3%A9"},
    };
    for (const auto& [in, want] : urls) EXPECT_EQ(mask::mask_url(in).text, want) << in;
    EXPECT_EQ(mask::mask_text("order #123456, 12345", false).text, "order [id] 12345");
}

TEST(PageTarget, HttpsWithAPathOnPublicHostsOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://Public.Example/page?x=1", true}, {"https://public.example", false}, {"https://public.example/", false},
        {"http://public.example/page", false},     {"https://public.example:443/page", false},
        {"https://u@public.example/page", false},  {"https://mixed.example/page", false},
        {"https://empty.example/page", false},     {"https://unknown.example/page", false},
    };
    for (const auto& [address, ok] : cases) EXPECT_EQ(target::page_target(address, resolver()).has_value(), ok) << address;
    auto t = target::page_target("https://Public.Example/page?x=1", resolver());
    EXPECT_EQ(t->host, "public.example");
    EXPECT_EQ(t->path, "/page?x=1");

    const std::vector<std::pair<target::IpAddress, bool>> ips = {
        {v4(100, 64, 0, 1), false},  {v4(100, 128, 0, 1), true}, {v4(198, 19, 255, 255), false},
        {v4(198, 20, 0, 0), true},   {v4(127, 0, 0, 1), false},  {v4(240, 0, 0, 1), true},
        {v4(255, 255, 255, 255), false},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}), false},
        {v6({0x26, 0x06, 0x47, 0x00}), true},
        {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
        {v6({0xfe, 0x80}), false}, {v6({0xfd, 0x12}), false}, {v6({0x20, 0x01, 0x0d, 0xb8}), false},
        {v6({0x00, 0x64, 0xff, 0x9b}), false},
    };
    for (std::size_t i = 0; i < ips.size(); ++i) EXPECT_EQ(target::is_public(ips[i].first), ips[i].second) << i;
}

}  // namespace
}  // namespace tolvar::testing
