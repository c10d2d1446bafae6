#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"

namespace tolvar::providers::cloud {
namespace {

struct Check : CloudFixture {
    Manager m = manager();
    // Guards the two reply values, which both the server's handler and set use.
    std::mutex lock;
    std::string models_reply = R"({"data":[{"id":"a"},{"id":"b"}]})";
    int chat_status = 200;
    std::unique_ptr<testing::ScriptedServer> server;

    void SetUp() override {
        CloudFixture::SetUp();
        server = std::make_unique<testing::ScriptedServer>([this](testing::ScriptedConnection& c) {
            std::lock_guard guard(lock);
            if (c.request().method == "GET" && c.request().target == "/v1/models") {
                c.send(testing::http_response(200, models_reply));
            } else if (chat_status == 200) {
                // A good chat reply here has no text at all, only a finish event and the end
                // marker, and the check must still count it as ok.
                c.send(sse_head() + finish_event("length") + testing::sse_event("[DONE]"));
            } else {
                // Retry-After goes out with every failing status, but only the 429 answer is
                // expected to repeat it.
                c.send(testing::http_response(chat_status, "", "Retry-After: 30\r\n"));
            }
        });
        // The server has to be running first, because its port is part of the address. The model
        // list is left empty so that the first check must fetch it.
        auto added = conn([&](db::Connection& c) {
            return m.add(c, {"Lab", "K", fmt::format("http://127.0.0.1:{}/v1", server->port()), {}});
        });
        ASSERT_TRUE(added);
    }
    void TearDown() override {
        (void)keyring->remove(token_key("lab"));
        CloudFixture::TearDown();
    }
    // A check asks every time: a remembered permission covers chat turns only.
    std::string check() {
        // The permission is queued before the call that asks for it.
        window->then(network::ConsentDecision::allow_once);
        auto got = m.test(*db, "lab", {});
        if (!got) return "error " + got.error().message();
        return to_json(*got).dump();
    }
    std::string token_state() {
        auto views = conn([&](db::Connection& c) { return m.provider_views(c); });
        return views && !views->empty() ? std::string(wire_name(views->front().token_state)) : "<none>";
    }
    void set(std::string reply, int status) {
        std::lock_guard guard(lock);
        models_reply = std::move(reply);
        chat_status = status;
    }
};

TEST_F(Check, TheModelListFillsTheEntryAndThenThePingTestsTheToken) {
    EXPECT_EQ(check(), R"({"ok":true,"models":["a","b"]})");
    auto entry = conn([&](db::Connection& c) { return m.config_of(c, "lab"); });
    EXPECT_EQ(entry->models, (std::vector<std::string>{"a", "b"}));
    auto first = server->requests().at(0);
    EXPECT_EQ(first.headers["authorization"], "Bearer K");

    set("", 401);
    // The model list reply is now empty text, yet the answer follows the chat status, because the
    // entry already has names to ping with.
    EXPECT_EQ(check(), R"({"ok":false,"reason":"key_rejected"})");
    auto ping = nlohmann::json::parse(server->requests().back().body);
    // The ping uses the first saved name and asks for one token at most.
    EXPECT_EQ(ping["model"], "a");
    EXPECT_EQ(ping["max_tokens"], 1);
    EXPECT_EQ(ping["messages"][0]["content"], "ping");
    EXPECT_EQ(token_state(), "rejected");

    set("", 429);
    EXPECT_EQ(check(), R"({"ok":false,"reason":"rate_limited","retryAfterSeconds":30})");
    set("", 404);
    EXPECT_EQ(check(), R"({"ok":false,"reason":"not_found"})");
    set("", 502);
    EXPECT_EQ(check(), R"({"ok":false,"reason":"server_error"})");
    set("", 200);
    // The names come from the entry, since the list reply is still empty. The good ping also
    // clears the rejected mark that the 401 left.
    EXPECT_EQ(check(), R"({"ok":true,"models":["a","b"]})");
    EXPECT_EQ(token_state(), "saved");
}

TEST_F(Check, NothingIsSentWhenLocalOnlyOrOffAndOddListsAreTheirOwnAnswers) {
    ASSERT_TRUE(conn([](db::Connection& c) { return settings::SettingsStore(c).put_json("local_only", true); }));
    EXPECT_EQ(check(), R"({"ok":false,"reason":"local_only"})");
    // local_only is still on here, so an unknown id is reported ahead of that setting.
    EXPECT_EQ(m.test(*db, "nope", {}).error().message(), "setting id was not changed: no such server");
    ASSERT_TRUE(conn([](db::Connection& c) { return settings::SettingsStore(c).put_json("local_only", false); }));
    ASSERT_TRUE(conn([&](db::Connection& c) -> Result<ProviderView> {
        auto e = m.config_of(c, "lab");
        e->enabled = false;
        return m.save(c, *e);
    }));
    EXPECT_EQ(check(), R"({"ok":false,"reason":"provider_off"})");
    EXPECT_TRUE(server->requests().empty());
    // The entry still has no models, so each check below depends on the list reply.
    ASSERT_TRUE(conn([&](db::Connection& c) -> Result<ProviderView> {
        auto e = m.config_of(c, "lab");
        e->enabled = true;
        return m.save(c, *e);
    }));

    set("<html>hello</html>", 200);
    EXPECT_EQ(check(), R"({"ok":false,"reason":"not_openai_compatible"})");
    set(R"([{"id":"a"}])", 200);
    // Valid JSON is not enough: a bare array without the data object around it is refused.
    EXPECT_EQ(check(), R"({"ok":false,"reason":"not_openai_compatible"})");
    set(R"({"data":[]})", 200);
    EXPECT_EQ(check(), R"({"ok":true,"models":[]})");
    set(R"({"data":[{"id":"bad name"}]})", 200);
    // One bad name refuses the list as a whole, and the entry keeps its empty list.
    EXPECT_EQ(check(), "error setting models was not changed: names may use only letters, digits and . _ - : /");
    EXPECT_TRUE(conn([&](db::Connection& c) { return m.config_of(c, "lab"); })->models.empty());
}

}  // namespace
}  // namespace tolvar::providers::cloud
