// The asset table compiled into the program, and how a body that does not
// unpack is answered. Start-up unpacks only the document, so these are what
// catch a damaged table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/planted.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

#include "at_rest/protected_files.h"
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

// The file scheme: an attachment whole or by range, anything outside the
// attachments and pictures folders refused, a link out of them too.
TEST(FileScheme, AnAttachmentWholeOrByRangeAndNothingOutside) {
    namespace fs = std::filesystem;
    auto built = build();
    ASSERT_TRUE(built) << built.error().message();
    tolvar::testing::TempDir data;
    fs::create_directories(data.path() / "attachments" / "t1");
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    const fs::path file = data.path() / "attachments" / "t1" / "talk.pdf";
    std::ofstream(file, std::ios::binary) << "%PDF-1.7\n" << bytes;
    std::ofstream(data.path() / "secret.txt") << "keys";
    fs::create_symlink(data.path() / "secret.txt", data.path() / "attachments" / "t1" / "out.txt");
    const std::string whole = "%PDF-1.7\n" + bytes;

    auto all = built->serve_file(file.string(), data.path());
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(all.body, whole);

    struct Case { std::string range; int status; std::string body, content_range; };
    const auto size = std::to_string(whole.size());
    for (const Case& c : std::vector<Case>{
             {"bytes=0-3", 206, "%PDF", "bytes 0-3/" + size},
             {"bytes=900-", 206, whole.substr(900), "bytes 900-1008/" + size},
             {"bytes=-5", 206, whole.substr(whole.size() - 5), "bytes 1004-1008/" + size},
             {"bytes=1000-5000", 206, whole.substr(1000), "bytes 1000-1008/" + size},
             {"bytes=2000-", 416, "", "bytes */" + size},
             {"bytes=5-1", 200, whole, ""},
             {"bytes=0-1,5-6", 200, whole, ""},
             {"items=0-3", 200, whole, ""},
         }) {
        SCOPED_TRACE(c.range);
        auto r = built->serve_file(file.string(), data.path(), c.range);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        std::string got;
        for (const auto& [name, value] : r.headers)
            if (name == "Content-Range") got = value;
        EXPECT_EQ(got, c.content_range);
        if (c.status == 206) {
            EXPECT_EQ(r.content_type, all.content_type) << "a slice has the whole file's type";
        }
    }
    for (const fs::path& outside : {data.path() / "secret.txt", data.path() / "attachments" / "t1" / "out.txt",
                                    data.path() / "attachments" / ".." / "secret.txt", fs::path("/etc/hostname")}) {
        SCOPED_TRACE(outside.string());
        auto r = built->serve_file(outside.string(), data.path(), "bytes=0-1");
        EXPECT_EQ(r.status, 403);
        EXPECT_TRUE(r.body.empty());
    }
}

// What sits at a served name is read by the descriptor checked: a FIFO is
// refused at once, never waited on; a sparse file of 100 GB is never read
// whole, one of exactly a chat's largest file is, and a part of any file at
// most as long as such a file may be.
TEST(FileScheme, AFifoOrAHugeFileAtAnAttachmentsNameIsNeverWaitedOnOrReadWhole) {
    namespace fs = std::filesystem;
    auto built = build();
    ASSERT_TRUE(built) << built.error().message();
    tolvar::testing::TempDir data;
    const fs::path folder = data.path() / "attachments" / "t1";
    fs::create_directories(folder);
    tolvar::testing::plant_fifo(folder / "pipe.wav");
    { std::ofstream(folder / "huge.wav", std::ios::binary); }
    fs::resize_file(folder / "huge.wav", 100ull << 30);
    EXPECT_TRUE(tolvar::testing::finishes_within(10, [&] {
        return built->serve_file((folder / "pipe.wav").string(), data.path()).status == 403 &&
               built->serve_file((folder / "pipe.wav").string(), data.path(), "bytes=0-1").status == 403 &&
               built->serve_file((folder / "huge.wav").string(), data.path()).status == 403;
    }));
    const auto limit = tolvar::at_rest::largest_protected_content;
    // Whole, a file of exactly the ceiling is served and one byte more refused.
    for (const auto& [size, status] : std::vector<std::pair<std::uint64_t, int>>{{limit, 200}, {limit + 1, 403}}) {
        SCOPED_TRACE(size);
        const fs::path at = folder / ("at-" + std::to_string(size) + ".wav");
        std::ofstream(at, std::ios::binary) << "RIFF";
        fs::resize_file(at, size);
        auto r = built->serve_file(at.string(), data.path());
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body.size(), status == 200 ? size : 0u);
        if (status == 200) { EXPECT_EQ(r.body.substr(0, 4), "RIFF"); }
    }
    for (const auto& [range, last] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"bytes=0-", limit - 1}, {"bytes=5-" + std::to_string(limit + 4), limit + 4}, {"bytes=5-" + std::to_string(limit + 5), limit + 4}}) {
        SCOPED_TRACE(range);
        auto r = built->serve_file((folder / "huge.wav").string(), data.path(), range);
        EXPECT_EQ(r.status, 206);
        const std::uint64_t first = range == "bytes=0-" ? 0 : 5;
        EXPECT_EQ(r.body.size(), last - first + 1);
        std::string got;
        for (const auto& [name, value] : r.headers)
            if (name == "Content-Range") got = value;
        EXPECT_EQ(got, fmt::format("bytes {}-{}/{}", first, last, 100ull << 30));
    }
}

}  // namespace
}  // namespace tolvar::context
