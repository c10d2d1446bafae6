#include <gtest/gtest.h>

#include "egress/requests.h"
#include "models/hub.h"
#include "support/hub_fixtures.h"

namespace tolvar::egress {
namespace {

TEST(RequestBuilding, EncodingAndHubAddresses) {
    EXPECT_EQ(percent_encode("a b&c"), "a%20b%26c");
    EXPECT_EQ(percent_encode("AZaz09-._~/é"), "AZaz09-._~%2F%C3%A9");
    EXPECT_EQ(hub_search_url("a b&c"), "https://huggingface.co/api/models?search=a%20b%26c&filter=gguf&limit=60");
    EXPECT_EQ(catalogue_sync_url(CatalogueSyncSort::likes, std::nullopt, 0),
              "https://huggingface.co/api/models?sort=likes&direction=-1&filter=gguf&limit=1");
    EXPECT_EQ(catalogue_sync_url(CatalogueSyncSort::downloads, CatalogueSyncAuthor::ggml_org, 500),
              "https://huggingface.co/api/models?author=ggml-org&sort=downloads&direction=-1&filter=gguf&limit=100");
    EXPECT_EQ(hub_repo_url("Qwen/Qwen3-8B-GGUF"), "https://huggingface.co/api/models/Qwen/Qwen3-8B-GGUF?blobs=true");
}

TEST(RequestBuilding, HostOfTakesTheBareHost) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://User:pw@Host.Example:8443/path", "host.example"},
        {"host.example/path", "host.example"},
        {"", "invalid"},
        {"https://", "invalid"},
        {"http://[::1]:80/", "["},
    };
    for (const auto& [address, want] : cases) EXPECT_EQ(host_of(address), want) << address;
}

TEST(RequestBuilding, DestinationsAndTheirChecks) {
    using E = FetchError;
    EXPECT_EQ(Request(req::Download{"no-such-model"}).destination(), std::unexpected(E::OffCatalogueId));
    // A hub search of 100 characters is accepted (multi-byte letters count once); 101 or blank is not.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "ж";
    EXPECT_TRUE(Request(req::HubSearch{"  " + hundred + "\u3000"}).destination());
    EXPECT_EQ(Request(req::HubSearch{hundred + "x"}).destination(), std::unexpected(E::HostNotAllowed));
    EXPECT_EQ(Request(req::HubSearch{" \t "}).destination(), std::unexpected(E::HostNotAllowed));
    EXPECT_EQ(Request(req::HubRepo{"Qwen"}).destination(), std::unexpected(E::OffCatalogueId));
    EXPECT_EQ(Request(req::HubRepo{"Qwen/Qwen3-8B-GGUF"}).destination()->host, "huggingface.co");
    EXPECT_EQ(Request(req::UpdatePackage{"https://evil.example/pkg.deb"}).destination(), std::unexpected(E::HostNotAllowed));
    EXPECT_EQ(Request(req::UpdateFeed{"1.0 beta", "linux"}).destination()->url,
              "https://download.tolvar.app/update/stable.json?version=1.0%20beta&platform=linux");
    EXPECT_EQ(Request(req::Connections{}).destination(), std::unexpected(E::HostNotAllowed));
    EXPECT_EQ(Request(req::Schedules{}).destination(), std::unexpected(E::HostNotAllowed));
    EXPECT_EQ(Request(req::WebSearch{std::string(401, 'a'), std::nullopt}).destination(), std::unexpected(E::HostNotAllowed));
    EXPECT_EQ(Request(req::CrashReport{"x"}).destination()->host, "crash.tolvar.app");
    EXPECT_EQ(check_model_url("https://cdn-lfs.hf.co/x"), std::unexpected(E::HostNotAllowed));
    EXPECT_TRUE(check_model_url("https://download.tolvar.app/x"));
    EXPECT_EQ(model_source("tesseract-eng-fast")->url,
              "https://download.tolvar.app/ocr/tessdata_fast/65727574dfcd264acbb0c3e07860e4e9e9b22185/eng.traineddata");
}

TEST(RequestBuilding, BuildersAndByteCounts) {
    auto crash = crash_report_request(std::string(1000, 'r'));
    std::string line = "POST /v1/crash-report HTTP/1.1\r\nHost: crash.tolvar.app\r\ncontent-length: 1000\r\n";
    EXPECT_EQ(post_request_bytes(crash), line.size() + (12 + 25 + 4) + 2 + 1000);
    EXPECT_EQ(crash.call.tag, CallKind::Tag::KeyTest);
    EXPECT_EQ(crash.connect_timeout, std::chrono::seconds(10));

    EXPECT_EQ(get_request_bytes("https://huggingface.co/a", std::nullopt),
              std::string("GET /a HTTP/1.1\r\nHost: huggingface.co\r\n\r\n").size());
    EXPECT_EQ(get_request_bytes("https://huggingface.co/a", 1000),
              std::string("GET /a HTTP/1.1\r\nHost: huggingface.co\r\nRange: bytes=1000-\r\n\r\n").size());
    EXPECT_EQ(get_request_bytes("http://x.example", std::nullopt),
              std::string("GET / HTTP/1.1\r\nHost: x.example\r\n\r\n").size());

    auto method = [](std::string m) { return openapi_request(req::OpenApi{"api", "https://a.example/x", m, "op", "{}"}).call.method; };
    EXPECT_EQ(method("Patch"), "PATCH");
    EXPECT_EQ(method("options"), "POST");
    EXPECT_EQ(method(""), "POST");
    EXPECT_EQ(method("get"), "GET");

    req::Mcp mcp{"srv", "https://m.example/mcp", "{}", "Bearer t", "s1", std::nullopt};
    mcp.masked_items = 2;
    auto m = mcp_request(mcp);
    ASSERT_EQ(m.headers.size(), 4u);
    EXPECT_EQ(m.headers[2], (std::pair<std::string, std::string>{"authorization", "Bearer t"}));
    EXPECT_EQ(m.headers[3].first, "mcp-session-id");
    EXPECT_EQ(m.masked_items, 2u);

    auto built_in = web_search_request("a b", std::nullopt);
    EXPECT_EQ(built_in.body, "q=a+b");
    EXPECT_EQ(built_in.call.tag, CallKind::Tag::KeyTest);
    EXPECT_EQ(web_search_request("a", std::string("https://s.example/find?lang=en")).url, "https://s.example/find?lang=en&q=a");
    EXPECT_EQ(web_search_request("a", std::string("https://s.example/find")).url, "https://s.example/find?q=a");
    EXPECT_EQ(web_search_request("a", std::string("https://s.example/find")).call.method, "GET");
}

TEST(RequestBuilding, HubPinsAreSourcesAfterTheShippedRows) {
    auto repo = models::hub::parse_repo(testing::hub_fixture("repo-single.json"));
    ASSERT_TRUE(repo);
    ASSERT_FALSE(repo->files.empty());
    const models::ModelRow& row = models::hub::pin(repo->files.front());
    auto source = model_source(row.id);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->pin, &row);
    EXPECT_TRUE(source->url.starts_with("https://huggingface.co/"));
    EXPECT_EQ(Request(req::Download{row.id}).destination()->host, "huggingface.co");
}

}  // namespace
}  // namespace tolvar::egress
