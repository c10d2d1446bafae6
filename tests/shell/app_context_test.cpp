// The asset table compiled into the program, and how a body that does not
// unpack is answered. Start-up unpacks only the document, so these are what
// catch a damaged table.
#include <gtest/gtest.h>

#include <string>

#include "context/app_context.h"

namespace tolvar::context {

extern const EmbeddedFile ui_assets[];
extern const std::size_t ui_assets_count;

namespace {

TEST(AssetTable, EveryCompiledBodyUnpacksAndServes) {
    auto built = build();
    ASSERT_TRUE(built) << built.error().message();
    const auto keys = built->asset_keys();
    ASSERT_EQ(keys.size(), ui_assets_count);
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        auto body = built->asset(key);
        ASSERT_TRUE(body.has_value());
        EXPECT_FALSE(body->empty());
        auto served = built->serve(key);
        ASSERT_TRUE(served) << served.error().message();
        EXPECT_EQ(served->body, *body);
    }
}

TEST(AssetTable, BodyThatDoesNotUnpackFailsOnlyItsRequest) {
    std::string_view document;
    for (std::size_t i = 0; i < ui_assets_count; ++i) {
        if (ui_assets[i].name == "index.html") document = ui_assets[i].bytes;
    }
    ASSERT_FALSE(document.empty());
    const EmbeddedFile table[] = {{"index.html", document}, {"assets/broken.js", "not a packed body"}};
    AppContext context(table, "");

    auto broken = context.serve("/assets/broken.js");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message().find("does not unpack"), std::string::npos) << broken.error().message();
    EXPECT_FALSE(context.asset("/assets/broken.js").has_value());

    auto page = context.serve("/index.html");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->body.find("<div id=\"root\">"), std::string::npos);
}

// A body unpacked ahead is served for its own path only: the document a
// request falls back to is unpacked from the table as before.
TEST(AssetTable, ABodyUnpackedAheadServesItsOwnPathOnly) {
    auto built = build();
    ASSERT_TRUE(built) << built.error().message();
    const auto script = built->asset("/assets/index.js");
    ASSERT_TRUE(script.has_value());
    auto served = built->serve("/assets/index.js", *script);
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(served->body, *script);
    EXPECT_EQ(served->content_type, built->serve("/assets/index.js")->content_type);

    auto fallback = built->serve("/no/such/page", std::string("not the document"));
    ASSERT_TRUE(fallback) << fallback.error().message();
    EXPECT_EQ(fallback->body, *built->asset("/index.html"));
}

}  // namespace
}  // namespace tolvar::context
