// The chat service's page read over the gated transport and the TLS fake as
// page host: the address read after redirects, the kept part of a long page,
// the ceiling on an endless one, and the refusals as the front end gets them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "chat/service/service.h"
#include "chat/service/web_context.h"
#include "egress/gated_fixture.h"

namespace tolvar::chat::service {
namespace {

using namespace std::chrono_literals;
using egress::HubReply;
using egress::HubRequest;
using network::ConsentDecision;

HubReply html(std::string body) { return {.status = 200, .headers = {{"content-type", "text/html"}}, .body = std::move(body)}; }

struct PageSources : egress::GatedFixture {
    Inner in;

    void SetUp() override {
        GatedFixture::SetUp();
        ::setenv("TOLVAR_TEST_PAGE_HOSTS", "pages.example.com", 1);
        hub.set_handler([](const HubRequest& r) -> HubReply {
            if (r.target == "/old") return testing::redirect_reply(302, "https://pages.example.com/new");
            if (r.target == "/long")
                return html("<html><head><title>Long</title></head><body><p>" + std::string(1'500'000, 'w') + "</p></body></html>");
            if (r.target == "/scripts") return html("<script>var a = 1;</script><style>p{}</style>");
            return html("<html><head><title>New page</title></head><body><p>Moved here.</p></body></html>");
        });
        exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('web_search_enabled', 'true', 'x')");
    }
};

TEST_F(PageSources, APageIsReadFromWhereItEndedUpAndALongOneFromItsStart) {
    EXPECT_EQ(fetch_page(in, "https://pages.example.com/old").error(),
              CoreError(errors::ModelOperation{"the page cannot be read on this computer"}));
    EXPECT_TRUE(hub.requests().empty());
    in.transport.set(shared_gated);

    window->then(ConsentDecision::allow_once);
    auto moved = fetch_page(in, "  https://pages.example.com/old ");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->url, "https://pages.example.com/new");
    EXPECT_EQ(moved->title, "New page");
    EXPECT_EQ(moved->text, "Moved here.");

    window->then(ConsentDecision::allow_once);
    auto long_page = fetch_page(in, "https://pages.example.com/long");
    ASSERT_TRUE(long_page) << long_page.error().message();
    EXPECT_EQ(long_page->url, "https://pages.example.com/long");
    EXPECT_EQ(long_page->title, "Long");
    EXPECT_TRUE(long_page->text.starts_with("wwww")) << long_page->text.substr(0, 40);

    window->then(ConsentDecision::allow_once);
    EXPECT_EQ(fetch_page(in, "https://pages.example.com/scripts").error(),
              CoreError(errors::ModelOperation{"the page had no readable text"}));
    window->then(ConsentDecision::allow_once);
    exec("UPDATE setting SET value_json = 'false' WHERE key = 'web_search_enabled'");
    EXPECT_EQ(fetch_page(in, "https://pages.example.com/new").error(),
              CoreError(errors::InvalidSetting{"url", "Use an https address on the public internet."}));
}

TEST(WebCaptureCaps, KeepsTheStartDropsTheRestAndStopsAtTheCeiling) {
    WebCapture capture;
    const std::string piece(600'000, 'a');
    EXPECT_TRUE(capture.chunk(piece));
    EXPECT_TRUE(capture.chunk(piece));
    EXPECT_EQ(capture.bytes().size(), web_kept_bytes);
    EXPECT_FALSE(capture.overran());
    EXPECT_TRUE(capture.chunk(std::string(web_body_ceiling - 2 * piece.size(), 'b')));
    EXPECT_EQ(capture.chunk("c"), std::unexpected(egress::FetchError::Stopped));
    EXPECT_TRUE(capture.overran());
    EXPECT_EQ(capture.bytes().size(), web_kept_bytes);

    StopToken stop;
    WebCapture watched(stop);
    EXPECT_FALSE(watched.stop_requested());
    service::stop(stop);
    EXPECT_TRUE(watched.stop_requested());
}

}  // namespace
}  // namespace tolvar::chat::service
