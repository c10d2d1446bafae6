// The developer tool against a real encrypted store: the receipt it prints
// is the golden text, its saved files exist, and the privacy filters read
// standard input.
#include <gtest/gtest.h>

#include <filesystem>

#include "at_rest/at_rest.h"
#include "inference/data_paths.h"
#include "privacy/receipt_fixture.h"
#include "schema/open.h"
#include "secrets/store.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

ToolRun tool(const std::string& args, const std::string& input = "") { return run_tool(args, {.input = input}); }

TEST(PrivacyTool, ReceiptOfAnEncryptedStoreIsTheGoldenText) {
    TempDir dir;
    auto paths = inference::DataPaths::under(dir.path());
    auto secrets = secrets::migrating_store();
    auto key = at_rest::prepare(paths, *secrets);
    ASSERT_TRUE(key) << "the keychain is needed for an encrypted store";
    {
        auto conn = schema::open_with_key(paths.db, *key);
        ASSERT_TRUE(conn) << conn.error().message();
        write_period(std::make_shared<db::ChatDb>(std::move(*conn)));
    }
    ASSERT_NE(read_file(paths.db).substr(0, 15), "SQLite format 3");

    auto text = tool("network receipt " + dir.path().string() + " '{\"range\": \"all\", \"includeText\": true}' --text");
    ASSERT_EQ(text.status, 0);
    auto at = text.text.find("Generated: ");
    ASSERT_NE(at, std::string::npos);
    std::string golden = read_file(std::string(TOLVAR_SOURCE_DIR) + "/tests/privacy/golden/receipt.txt");
    EXPECT_EQ(text.text.substr(0, at) + "Generated: GENERATED" + text.text.substr(text.text.find('\n', at)), golden);

    auto j = tool("network receipt " + dir.path().string());
    ASSERT_EQ(j.status, 0);
    auto parsed = json::parse(j.text.substr(0, j.text.find('\n')));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["connections"], 6);
    EXPECT_EQ((*parsed)["notConnected"], 1);
    EXPECT_TRUE((*parsed)["verifyCommand"].get<std::string>().starts_with("lsof -nP -a -i -p "));

    std::filesystem::create_directory(dir / "out");
    auto saved = tool("network export " + dir.path().string() + " csv " + (dir / "out").string());
    ASSERT_EQ(saved.status, 0);
    auto result = json::parse(saved.text.substr(0, saved.text.find('\n')));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["rows"], 7);
    EXPECT_TRUE(read_file((*result)["path"].get<std::string>()).starts_with("time,destination,mode"));
    EXPECT_NE(tool("network export " + dir.path().string() + " html " + (dir / "out").string()).status, 0);
}

TEST(PrivacyTool, FiltersReadStandardInput) {
    EXPECT_EQ(tool("privacy scan", "4111 1111 1111 1111").text,
              "{\"detector\":\"luhn_valid_digit_run\",\"kind\":\"payment_card_number\"}\n");
    EXPECT_EQ(tool("privacy scan", "nothing").text, "null\n");
    EXPECT_EQ(tool("privacy idmask", "Order 12345678").text, "\"Order [REDACTED]\"\n");
    auto redacted = json::parse(tool("privacy redact", "mail a@b.com").text);
    ASSERT_TRUE(redacted);
    EXPECT_EQ((*redacted)["text"], "mail [REDACTED]");
    auto masked = json::parse(tool("privacy mask Ann", "Ann at a@b.com").text);
    ASSERT_TRUE(masked);
    EXPECT_EQ((*masked)["text"], "[personal-data-1] at [personal-data-2]");
    // Bytes that are not UTF-8 are replaced, never a failure.
    auto lossy = tool("privacy idmask", "\xff\xfe 12345678");
    EXPECT_EQ(lossy.status, 0);
    EXPECT_EQ(tool("privacy", "").status >> 8, 2);
}

}  // namespace
}  // namespace tolvar::testing
