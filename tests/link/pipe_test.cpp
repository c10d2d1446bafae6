// The pipe tool end to end: a phone's store paired with a computer's over a
// pipe, its chat answered by the computer's engine program with a tiny model.
#include <gtest/gtest.h>

#include <cstdio>

#include "inference/subprocess.h"
#include "json.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value tool(std::vector<std::string> args) {
    auto run = inference::subprocess::output_with_timeout(
        {(fs::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core").string(), std::move(args), std::nullopt}, 120000ms);
    EXPECT_TRUE(run);
    if (!run) return {};
    EXPECT_EQ(run->status, 0) << run->stdout_text << run->stderr_text;
    auto value = json::parse(run->stdout_text.substr(0, run->stdout_text.find('\n')));
    EXPECT_TRUE(value) << run->stdout_text;
    return value ? *value : json::Value{};
}

// A SQL string literal of any text.
std::string literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

TEST(LinkPipe, APhonesChatIsAnsweredByTheComputersEngine) {
    TempDir computer, phone;
    tool({"models", "import", computer.path().string(), tiny_chat_model().string()});
    auto reply = tool({"link", "pipe", computer.path().string(), phone.path().string(), "Hello there"});
    ASSERT_TRUE(reply.is_object());
    EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
    EXPECT_FALSE(reply["reply"].get<std::string>().empty());
    const std::string short_id = reply["phone"].get<std::string>().substr(0, 8);

    auto sql = [](const TempDir& dir, const std::string& query) { return tool({"sql", dir.path().string(), query}).dump(); };
    EXPECT_EQ(sql(phone, "SELECT role, name, kind FROM device_link_peer"), R"([["server","Computer","computer"]])");
    EXPECT_EQ(sql(phone, "SELECT content = " + literal(reply["reply"].get<std::string>()) + ", finish FROM message WHERE role = 'assistant'"),
              "[[1," + json::dump(reply["finish"]) + "]]");
    EXPECT_EQ(sql(computer, "SELECT role, name, kind FROM device_link_peer"), R"([["client","Phone","phone"]])");
    EXPECT_EQ(sql(computer, "SELECT t.title FROM device_link_chat c JOIN thread t ON t.id = c.thread_id"),
              R"([["From Phone"]])");
    EXPECT_EQ(sql(computer, "SELECT content = " + literal(reply["reply"].get<std::string>()) + " FROM message WHERE role = 'assistant'"),
              "[[1]]");
    auto rows = sql(computer, "SELECT DISTINCT host, purpose, detail FROM network_event WHERE category = 'chat_text'");
    EXPECT_EQ(rows, "[[\"device:" + short_id + "\",\"device_link\",\"paired device\"]]");
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// A question the computer refuses for what it asks reaches the phone as that
// refusal, in words and with its kind, not as a failed link; the phone's next
// question is answered.
TEST(LinkPipe, AQuestionTheComputerRefusesKeepsItsKindOnThePhone) {
    auto pipe = [&](const TempDir& computer, const TempDir& phone, const std::string& text) {
        auto run = inference::subprocess::output_with_timeout(
            {(fs::path(TOLVAR_BINARY_DIR) / "tools" / "tolvar-core").string(),
             {"link", "pipe", computer.path().string(), phone.path().string(), text}, std::nullopt},
            120000ms);
        EXPECT_TRUE(run);
        if (!run) return json::Value{};
        auto value = json::parse(run->stdout_text.substr(0, run->stdout_text.find('\n')));
        EXPECT_TRUE(value) << run->stdout_text << run->stderr_text;
        return value ? *value : json::Value{};
    };
    for (const char* unit : {" tide rows east of the quay,", "\xd8\xa7\xd9\x84\xd9\x85\xd8\xaf ", "\xf0\x9f\x8c\x8a"}) {
        SCOPED_TRACE(unit);
        // Each pipe pairs a phone of its own: a computer of their own for each script.
        TempDir computer, phone;
        tool({"models", "import", computer.path().string(), tiny_chat_model().string()});
        std::string text = "MARK-LINK";
        while (text.size() < 8'000) text += unit;
        const auto refused = pipe(computer, phone, text);
        // The question alone is past the window: its tokens and the fewer left for it.
        EXPECT_EQ(refused.value("kind", std::string()), "message_too_long") << refused.dump();
        unsigned message = 0, room = 0;
        EXPECT_EQ(std::sscanf(refused.value("error", std::string()).c_str(), "%u:%u", &message, &room), 2) << refused.dump();
        EXPECT_GT(message, room) << refused.dump();
        const auto answered = pipe(computer, phone, "hello");
        EXPECT_TRUE(answered.contains("reply") && answered.value("error", json::Value()).is_null()) << answered.dump();
    }
}

}  // namespace
}  // namespace tolvar::testing
