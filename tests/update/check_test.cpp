// The update check: the version rules, the feed's package rules, the body
// cap, and whole look-ups through the gated transport against the fake hub
// serving the update host.
#include <gtest/gtest.h>

#include "egress/gated_fixture.h"
#include "update/check.h"

namespace tolvar::update_check {
namespace {

using Kind = CheckOutcome::Kind;

TEST(UpdateVersion, ComparesByNumbersAndNeverOffersAPreRelease) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"v1.2.3", "1.2.3", false},      {"1.2", "1.2.0", false},        {"1.10.0", "1.9.9", true},
        {"1.3.0-beta.1", "1.2.0", false}, {"1.3.0", "1.3.0-rc.1", true},  {"1.3.0+build.7", "1.3.0", false},
        {"2.0", "nightly", false},        {"1.3 .0", "1.0", false},        {"V2", "1.9.99", true},
        {"18446744073709551616", "1", false},  // past 64 bits: rejected
        {"01.2", "1.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    // The trailing hyphen must leave a list holding one empty string. If it were read as no
    // pre-release at all, 1.0.0- would pass for a final version. The assertion also guards the two
    // dereferences that follow.
    auto pre = parse_version("1.0.0-");
    ASSERT_TRUE(pre && pre->pre);
    EXPECT_EQ(*pre->pre, std::vector<std::string>{""}) << "an empty pre-release is still one";
    EXPECT_FALSE(parse_version("1..2"));
    EXPECT_FALSE(parse_version(""));
}

// Builds a body with one platform entry under the given key. The default signature just has to be
// non-blank here, because reading the feed does not verify it.
std::string feed(std::string version, std::string key, std::string url, std::string signature = "c2ln") {
    return json::dump(json::Value{{"version", version},
                                  {"platforms", {{key, {{"url", url}, {"signature", signature}}}}}});
}

// The address rules differ in strictness: the host matches in any letter case and blanks around
// the address are dropped, but an upper-case scheme, a port, a user name or a longer host that
// merely begins with the right one loses the package.
TEST(UpdateFeed, OffersAPackageOnlyFromTheUpdateHostOverHttps) {
    const std::string host = "download.tolvar.app";
    struct Case {
        std::string body;
        Kind kind;
        // False beside Kind::Newer means the newer version is still reported, but with nothing to
        // install. Failed is for a body or version that cannot be read.
        bool package;
    } cases[] = {
        {feed("1.3.0", "linux-x86_64", "https://download.tolvar.app/pkg"), Kind::Newer, true},
        {feed(" 1.3.0 ", "linux-x86_64", " https://DOWNLOAD.tolvar.app/pkg "), Kind::Newer, true},
        {feed("1.3.0", "linux-x86_64", "https://download.tolvar.app"), Kind::Newer, true},
        {feed("1.3.0", "linux-x86_64", "HTTPS://download.tolvar.app/pkg"), Kind::Newer, false},
        {feed("1.3.0", "linux-x86_64", "https://download.tolvar.app:8443/pkg"), Kind::Newer, false},
        {feed("1.3.0", "linux-x86_64", "https://me@download.tolvar.app/pkg"), Kind::Newer, false},
        {feed("1.3.0", "linux-x86_64", "https://evil.example.com/pkg"), Kind::Newer, false},
        {feed("1.3.0", "linux-x86_64", "https://download.tolvar.app.evil.example.com/pkg"), Kind::Newer, false},
        {feed("1.3.0", "linux-x86_64", "http://download.tolvar.app/pkg"), Kind::Newer, false},
        {feed("1.3.0", "Linux-x86_64", "https://download.tolvar.app/pkg"), Kind::Newer, false},
        {feed("1.3.0", "linux-x86_64", "https://download.tolvar.app/pkg", "  "), Kind::Newer, false},
        {feed("1.1.0", "linux-x86_64", "https://download.tolvar.app/pkg"), Kind::Newest, false},
        {feed("1.3.0-beta_1", "linux-x86_64", "https://download.tolvar.app/pkg"), Kind::Failed, false},
        {feed("1.3.0_beta", "linux-x86_64", "https://download.tolvar.app/pkg"), Kind::Failed, false},
        {feed("", "linux-x86_64", "https://download.tolvar.app/pkg"), Kind::Failed, false},
        // A member given twice makes the body unreadable, whichever copy wins.
        {R"({"version":"1.3.0","version":"1.3.0","platforms":{}})", Kind::Failed, false},
        {R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://download.tolvar.app/a",)"
         R"("url":"https://download.tolvar.app/b","signature":"s"}}})",
         Kind::Failed, false},
        {R"({"version":"1.3.0"})", Kind::Failed, false},
        {R"({"version":1.3,"platforms":{}})", Kind::Failed, false},
        {"<html>busy</html>", Kind::Failed, false},
        // Other platforms' entries are not read.
        {R"({"version":"1.3.0","platforms":{"darwin-aarch64":7}})", Kind::Newer, false},
    };
    for (const auto& c : cases) {
        // The running version is fixed at 1.2.0, so a feed of 1.1.0 comes out as Newest while
        // 1.3.0 is Newer.
        auto got = read_feed(c.body, Platform::Linux, host, "1.2.0");
        EXPECT_EQ(got.kind, c.kind) << c.body;
        EXPECT_EQ(got.package.has_value(), c.package) << c.body;
        if (got.kind == Kind::Newer) {
            // This also holds for the row with blanks around its version, so the outcome carries
            // the trimmed text.
            EXPECT_EQ(got.version, "1.3.0") << c.body;
        }
    }
    // The blanks around the address and the signature must be gone from the stored package, not
    // just ignored while checking, or the comparison below fails.
    auto good = read_feed(feed("1.3.0", "linux-x86_64", " https://download.tolvar.app/p ", " sig "), Platform::Linux,
                          host, "1.2.0");
    EXPECT_EQ(*good.package, (UpdatePackage{"1.3.0", "https://download.tolvar.app/p", "sig"}));
    EXPECT_EQ(read_feed(feed("1.3.0", "darwin-aarch64", "https://download.tolvar.app/p"), Platform::Mac, host, "1.0")
                  .package.has_value(),
              true);
}

TEST(UpdateFeed, TheBodyIsCappedAt64KiB) {
    FeedReply reply;
    ASSERT_TRUE(reply.begin(false, FeedReply::limit));
    // The cap counts the running total, not the size of one chunk: 65,535 bytes, then one more,
    // reach the limit, and the next single byte is refused.
    ASSERT_TRUE(reply.chunk(std::string(FeedReply::limit - 1, ' ')));
    EXPECT_TRUE(reply.chunk(" ")) << "exactly 65,536 bytes are read";
    EXPECT_FALSE(reply.chunk(" "));
    FeedReply announced;
    // An announced length over the cap is enough to refuse the body before a chunk arrives.
    EXPECT_FALSE(announced.begin(false, FeedReply::limit + 1));
}

class UpdateCheckOnHub : public egress::GatedFixture {
protected:
    void serve(int status, std::string body) {
        // The body and status are captured by copy because the handler outlives this call.
        // Matching the start of the target lets the query vary, and calling serve again swaps the
        // answer within a test.
        hub.set_handler([=](const testing::HubRequest& r) {
            if (r.target.starts_with("/update/stable.json")) return testing::json_reply(body, status);
            return testing::json_reply("{}", 404);
        });
    }
    UpdateCheck check{"download.tolvar.app", shared_gated};
};

TEST_F(UpdateCheckOnHub, ALookUpNamesThisBuildAndReadsTheFeed) {
    serve(200, feed("9.0.0", "linux-x86_64", "https://download.tolvar.app/tolvar-9.tar.gz", "sig"));
    // The space in the version is deliberate: it has to reach the host as %201 in the query rather
    // than break the request line.
    auto got = check.check_on(Platform::Linux, "1.2.0-beta 1");
    ASSERT_EQ(got.kind, Kind::Newer);
    EXPECT_EQ(got.package->url, "https://download.tolvar.app/tolvar-9.tar.gz");
    auto asked = hub.requests();
    // One request means the look-up reads the feed and does not fetch the package it names.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].host, "download.tolvar.app");
    EXPECT_EQ(asked[0].target, "/update/stable.json?version=1.2.0-beta%201&platform=linux");
    EXPECT_EQ(only_row().purpose, network::NetPurpose::update_check);
    // The whole value is compared, so a field added to or lost from the page's JSON fails here.
    EXPECT_EQ(to_json(got, Platform::Linux),
              (json::Value{{"kind", "newer"},
                           {"version", "9.0.0"},
                           {"package",
                            {{"version", "9.0.0"}, {"url", "https://download.tolvar.app/tolvar-9.tar.gz"}, {"signature", "sig"}}},
                           {"platform", "linux"}}));
}

TEST_F(UpdateCheckOnHub, AFailureAfterTheRequestLeftDoesNotSayNothingWasSent) {
    // An error status gives a plain failure without a reason, unlike the 200 below whose body
    // cannot be read.
    serve(503, "<html>down</html>");
    auto got = check.check_on(Platform::Linux, "1.0.0");
    EXPECT_EQ(got.kind, Kind::Failed);
    EXPECT_EQ(sentence(got), "Tolvar could not look for a new version.");
    EXPECT_FALSE(to_json(got, Platform::Linux).contains("reason"));
    EXPECT_EQ(rows().size(), 1u) << "the ledger holds the request";

    serve(200, "<html>busy</html>");
    got = check.check_on(Platform::Linux, "1.0.0");
    EXPECT_EQ(sentence(got), "Tolvar could not look for a new version: the update server's answer could not be read.");
    EXPECT_EQ(to_json(got, Platform::Linux)["reason"], "unreadable") << "the page words the reason in its language";

    serve(200, std::string(FeedReply::limit + 1, ' '));
    EXPECT_EQ(check.check_on(Platform::Linux, "1.0.0").kind, Kind::Failed);

    // A blank host ends the look-up before the transport is used, which is why the count at the
    // end stays at three.
    EXPECT_EQ(UpdateCheck("  ", shared_gated).check_on(Platform::Linux, "1.0").kind, Kind::NoHost);
    EXPECT_EQ(sentence({.kind = Kind::NoHost}), "No published version to check yet. Nothing was sent.");
    EXPECT_EQ(sentence({.kind = Kind::Blocked}), "Tolvar could not look for a new version. Nothing was sent.");
    // For a failure it is the sent flag that decides whether the sentence may claim nothing was
    // sent.
    EXPECT_EQ(sentence({.kind = Kind::Failed, .sent = false}), "Tolvar could not look for a new version. Nothing was sent.");
    EXPECT_EQ(hub.requests().size(), 3u);
}

TEST_F(UpdateCheckOnHub, BlockedSettingsSendNothing) {
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));
    // A good, newer feed is on offer, so the empty request list below comes from the setting and
    // not from a lack of anything to find.
    serve(200, feed("9.0.0", "linux-x86_64", "https://download.tolvar.app/p"));
    auto got = check.check_on(Platform::Linux, "1.0.0");
    EXPECT_EQ(got.kind, Kind::Blocked);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace tolvar::update_check
