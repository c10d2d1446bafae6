// The developer tool's settings commands, run as a child process.
#include <cstdio>
#include <gtest/gtest.h>

#include "at_rest/at_rest.h"
#include "db/sqlite.h"
#include "schema/open.h"
#include "secrets/store.h"
#include "settings/store.h"
#include "support/keyed_store.h"
#include "support/temp_dir.h"

namespace tolvar::settings {
namespace {

// "settings get theme" runs as: tolvar-core settings get DIR theme.
std::string tool(const testing::TempDir& dir, const std::string& args) {
    auto first = args.find(' ');
    auto second = args.find(' ', first + 1);
    std::string rest = second == std::string::npos ? "" : args.substr(second);
    std::string command = std::string(TOLVAR_CORE_TOOL) + " " + args.substr(0, second) + " '" + dir.path().string() +
                          "'" + rest + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buf[4096];
    while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
    if (pipe) pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(SettingsTool, GetSetViewApply) {
    testing::TempDir dir;
    EXPECT_EQ(tool(dir, "settings get theme"), "\"system\"");
    EXPECT_EQ(tool(dir, "settings set theme dark"), "\"dark\"");
    // Written encrypted, with the key the app would use.
    auto conn = testing::open_written_store(dir / "tolvar.sqlite3");
    ASSERT_TRUE(conn);
    auto stored = conn->query_value<std::string>("SELECT value_json || ' ' || updated_at FROM setting WHERE key='theme'");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->substr(0, 7), "\"dark\" ");
    EXPECT_EQ((*stored)->size(), 7u + 24u);

    EXPECT_EQ(tool(dir, "settings set font_size 9"),
              R"({"kind":"invalid_setting","key":"font_size","reason":"must be 10 to 24"})");
    EXPECT_EQ(tool(dir, "settings set quick_ask_accel Super+Shift+M"),
              R"({"kind":"invalid_setting","key":"quick_ask_accel","reason":"is already used for Quick capture"})");
    EXPECT_EQ(tool(dir, R"(settings set local_server '{"enabled":true,"port":80}')"),
              R"({"kind":"invalid_setting","key":"local_server","reason":"port must be 1024 or higher"})");
    auto view = tool(dir, "settings view");
    EXPECT_NE(view.find(R"("voiceRate":1.0)"), std::string::npos) << view;
    EXPECT_NE(view.find(R"("localServer":{"enabled":false,"port":1337})"), std::string::npos);
    tool(dir, R"(settings apply '{"sendKey":"modEnter"}')");
    EXPECT_EQ(tool(dir, "settings get send_key"), "\"ctrl_enter\"");
    EXPECT_EQ(tool(dir, "settings apply '[]'"), R"({"kind":"invalid_setting","key":"patch","reason":"must be an object"})");
    tool(dir, R"(settings apply '{"chatFollowUps":false,"voiceRate":9}')");
    EXPECT_EQ(tool(dir, "settings get chat_follow_ups"), "true");
    EXPECT_EQ(tool(dir, "app-lock enable password1"), R"({"enabled":true,"has_password":true,"idle_minutes":5})");
    EXPECT_EQ(tool(dir, "app-lock verify password1"), "true");
    EXPECT_EQ(**conn->query_value<std::int64_t>("SELECT count(*) FROM audit_event WHERE action = 'enable_app_lock'"), 1);
}

// Rows the writers refuse, put straight into the store (another version, a
// restore, a hand): the tool's view and get read each as its default and the
// view names them, as the app's settings page does.
TEST(SettingsTool, ValuesTheWritersRefuseReadAsDefaultsAndAreNamed) {
    testing::TempDir dir;
    EXPECT_EQ(tool(dir, "settings set theme dark"), "\"dark\"");
    {
        auto conn = testing::open_written_store(dir / "tolvar.sqlite3");
        ASSERT_TRUE(conn);
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"web_search_endpoint", R"("file:///etc/passwd")"},
                 {"local_server", R"({"enabled":true,"port":80})"},
                 {"font_size", "99"}}) {
            ASSERT_TRUE(conn->execute("INSERT INTO setting (key, value_json, updated_at) VALUES (?1, ?2, 'x')", key, value));
        }
    }
    const auto view = tool(dir, "settings view");
    EXPECT_NE(view.find(R"("webSearchEndpoint":"")"), std::string::npos) << view;
    EXPECT_NE(view.find(R"("localServer":{"enabled":false,"port":1337})"), std::string::npos) << view;
    EXPECT_NE(view.find(R"("fontSize":15)"), std::string::npos) << view;
    for (const char* named : {"webSearchEndpoint: setting web_search_endpoint was not changed: the stored value cannot "
                              "be read: not a web address for a search",
                              "localServer: setting local_server was not changed: the stored value cannot be read: "
                              "port must be 1024 or higher",
                              "fontSize: setting font_size was not changed: the stored value cannot be read: must be 10 to 24"})
        EXPECT_NE(view.find(named), std::string::npos) << named << "\n" << view;
    EXPECT_EQ(tool(dir, "settings get local_server"), R"({"enabled":false,"port":1337})");
    EXPECT_EQ(tool(dir, "settings get web_search_endpoint"), "null");
    // A privacy switch whose value cannot be read reads as its more private
    // value through get too, as the app and the view read it.
    {
        auto conn = testing::open_written_store(dir / "tolvar.sqlite3");
        ASSERT_TRUE(conn);
        for (const char* key : {"local_only", "check_for_updates", "web_search_enabled", "include_in_device_backup",
                                "send_personal_data_unmasked"})
            ASSERT_TRUE(conn->execute("INSERT INTO setting (key, value_json, updated_at) VALUES (?1, '\"yes\"', 'x')", key));
    }
    for (const auto& [key, reads] : std::vector<std::pair<std::string, std::string>>{
             {"local_only", "true"},
             {"check_for_updates", "false"},
             {"web_search_enabled", "false"},
             {"include_in_device_backup", "false"},
             {"send_personal_data_unmasked", "false"}})
        EXPECT_EQ(tool(dir, "settings get " + key), reads) << key;
    const auto damaged = tool(dir, "settings view");
    EXPECT_NE(damaged.find(R"("localOnly":true)"), std::string::npos) << damaged;
    EXPECT_NE(damaged.find(R"("checkForUpdates":false)"), std::string::npos) << damaged;
    // A save of other members answers with the damaged ones still named; a
    // save that replaces one names the others only.
    const auto saved = tool(dir, R"(settings apply '{"theme":"light"}')");
    EXPECT_NE(saved.find(R"("theme":"light")"), std::string::npos) << saved;
    for (const char* named : {"webSearchEndpoint: ", "localServer: ", "fontSize: "})
        EXPECT_NE(saved.find(named), std::string::npos) << named << "\n" << saved;
    const auto replaced = tool(dir, R"(settings apply '{"localServer":{"enabled":false,"port":2000}}')");
    EXPECT_NE(replaced.find(R"("localServer":{"enabled":false,"port":2000})"), std::string::npos) << replaced;
    EXPECT_EQ(replaced.find("localServer: "), std::string::npos) << replaced;
    EXPECT_NE(replaced.find("fontSize: "), std::string::npos) << replaced;
}

// Whatever command first touches an empty folder, the store it leaves is
// encrypted with the key the app keeps, as a start of the app would leave it.
TEST(SettingsTool, NoCommandWritesAPlainStore) {
    for (std::string command : {"store open", "sql", "settings set"}) {
        testing::TempDir dir;
        if (command == "sql") {
            std::string line = std::string(TOLVAR_CORE_TOOL) + " sql '" + dir.path().string() + "' 'PRAGMA user_version' 2>&1";
            FILE* pipe = popen(line.c_str(), "r");
            ASSERT_TRUE(pipe);
            pclose(pipe);
        } else if (command == "settings set") {
            EXPECT_EQ(tool(dir, "settings set theme dark"), "\"dark\"");
        } else {
            tool(dir, command);
        }
        auto conn = testing::open_written_store(dir / "tolvar.sqlite3");
        ASSERT_TRUE(conn) << command;
        EXPECT_EQ(**conn->query_value<std::int64_t>("PRAGMA user_version"), schema::current_version()) << command;
    }
}

// Two fresh stores made at once under one keychain both open afterwards:
// the key is made once, and the second start takes the first one's.
TEST(SettingsTool, TwoFreshStoresMadeAtOnceShareTheOneKeyKept) {
    secrets::KeychainSecretStore keychain{std::string(secrets::current_service)};
    ASSERT_TRUE(keychain.available()) << "the test session has a Secret Service";
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(keychain.remove(at_rest::key_item));
        testing::TempDir a, b;
        auto start = [](const testing::TempDir& dir) {
            const std::string line =
                std::string(TOLVAR_CORE_TOOL) + " settings set '" + dir.path().string() + "' theme dark 2>&1";
            return popen(line.c_str(), "r");
        };
        FILE* first = start(a);
        FILE* second = start(b);
        ASSERT_TRUE(first && second);
        pclose(first);
        pclose(second);
        EXPECT_EQ(tool(a, "settings get theme"), "\"dark\"");
        EXPECT_EQ(tool(b, "settings get theme"), "\"dark\"");
        if (HasFailure()) break;
    }
}

// A process that opens the store a second time while its first connection is
// open, as the app does for its engine, keeps that connection's claim on the
// store: the tool's run in between must not take the store for unused and
// remove the write-ahead log under the app, which would hide every later
// write from other processes and lose it when the app stops.
TEST(SettingsTool, WritesOfAProcessThatOpenedTheStoreTwiceStayVisibleAndSurvive) {
    testing::TempDir dir;
    EXPECT_EQ(tool(dir, "settings get language"), "\"system\"");
    auto first = testing::open_written_store(dir / "tolvar.sqlite3");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->query_value<std::int64_t>("SELECT count(*) FROM setting"));
    auto second = testing::open_written_store(dir / "tolvar.sqlite3");
    ASSERT_TRUE(second);
    EXPECT_EQ(tool(dir, "settings get language"), "\"system\"");
    EXPECT_TRUE(std::filesystem::exists(dir / "tolvar.sqlite3-wal"));

    SettingsStore store(*first);
    ASSERT_TRUE(store.set_language(Language::de));
    EXPECT_EQ(tool(dir, "settings get language"), "\"de\"");
    second->close();
    first->close();
    EXPECT_EQ(tool(dir, "settings get language"), "\"de\"");
}

TEST(SettingsTool, InterviewProgressAndNoQuestionWhileMemoryIsOff) {
    testing::TempDir dir;
    EXPECT_EQ(tool(dir, "interview progress"),
              R"({"done":[],"blocked":[],"counts":{},"current":null,"question":null,"saved":[]})");
    EXPECT_EQ(tool(dir, R"(interview progress '{"done":["people","people","people","people","people","people","goals"],"blocked":[],"saved":[]}')"),
              R"({"done":["people","people","people","people","people","people","goals"],"blocked":[],"counts":{},"current":null,"question":null,"saved":[]})")
        << "seven entries of two topics are not every topic";
    EXPECT_EQ(tool(dir, R"(interview progress '{"done":[],"blocked":[]}')"), R"({"error":"PROGRESS_JSON: missing field `saved`"})");
    EXPECT_EQ(tool(dir, "interview next nap"),
              "{\"error\":\"TOPIC: unknown variant `nap`, expected one of `about_you`, `work_study`, `people`, `routines`, "
              "`preferences`, `personality`, `goals`\"}");
    tool(dir, R"(settings apply '{"memoryInChats":false}')");
    EXPECT_EQ(tool(dir, R"(interview next people '[["Who?","Ann"]]')"), R"({"status":"memoryOff"})")
        << "no model is installed, and none is needed";
}


// A voice's name and a chat's title are shown names: a control, direction or
// zero-width character is refused where the person gives one, and a stored
// voice name that holds one reads as none and is named.
TEST(SettingsTool, VoiceNamesAndChatTitlesRefuseWhatNoShownNameCarries) {
    testing::TempDir dir;
    const char* refused[] = {"Ann\a", "\u202e" "Ann", "An\u200b" "n", "Ann\u2028"};
    for (const char* bad : refused) {
        const std::string name = bad;
        EXPECT_EQ(tool(dir, "settings set voice_name '" + name + "'"),
                  R"({"kind":"invalid_setting","key":"voice_name","reason":"must be a voice name"})")
            << bad;
        const auto made = tool(dir, "chat new '" + name + "'");
        EXPECT_EQ(made.find("\"id\""), std::string::npos) << bad << ": " << made;
    }
    EXPECT_EQ(tool(dir, "settings get voice_name"), "null");
    EXPECT_EQ(tool(dir, "settings set voice_name 'Ann (UK)'"), "\"Ann (UK)\"");
    EXPECT_NE(tool(dir, "chat new 'Plans for May'").find("\"id\""), std::string::npos);
    {
        auto conn = testing::open_written_store(dir / "tolvar.sqlite3");
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute("UPDATE setting SET value_json = ?1 WHERE key = 'voice_name'", std::string("\"Ann\\u0007\"")));
    }
    EXPECT_EQ(tool(dir, "settings get voice_name"), "null");
    const auto view = tool(dir, "settings view");
    EXPECT_NE(view.find("voiceName: "), std::string::npos) << view;
}

}  // namespace
}  // namespace tolvar::settings
