// The tool-server service on a real store, keyring and registry, against the
// TLS fake: the add refusals in order, health after checks, switching,
// removing (token first, the grant of a host's last server), and load.
#include <shared_mutex>

#include "secrets/store.h"
#include "tools/mcp/service.h"
#include "tools/mcp_fixture.h"

namespace tolvar::tools::mcp {
namespace {

// A keyring whose deletes fail, for the one case the real one never shows.
class RefusingRemove final : public secrets::SecretStore {
public:
    explicit RefusingRemove(secrets::SharedSecretStore inner) : inner_(std::move(inner)) {}
    secrets::SecretResult<std::optional<std::string>> get(std::string_view n) override { return inner_->get(n); }
    secrets::SecretResult<secrets::QuietRead> get_quiet(std::string_view n) override { return inner_->get_quiet(n); }
    secrets::SecretResult<> set(std::string_view n, std::string_view v) override { return inner_->set(n, v); }
    secrets::SecretResult<> remove(std::string_view) override { return std::unexpected(std::string(secrets::refused)); }
    bool available() override { return true; }

private:
    secrets::SharedSecretStore inner_;
};

json::Value tool_list(int n) {
    json::Value tools = json::Value::array();
    for (int i = 0; i < n; ++i)
        tools.push_back({{"inputSchema", {{"type", "object"}}}, {"name", "tool" + std::to_string(i)}, {"title", "Tool " + std::to_string(i)}});
    return {{"tools", tools}};
}

class McpServiceTest : public McpFixture {
protected:
    std::shared_ptr<secrets::SecretStore> keyring = std::make_shared<secrets::KeychainSecretStore>(
        "tolvar-test-mcp-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::shared_mutex registry_lock;
    ToolRegistry registry;
    int tools_listed = 3;
    bool answering = true;

    McpService make(secrets::SharedSecretStore store, std::string platform = "linux") {
        return McpService(db, client, std::move(store), ledger,
                          [this](const std::function<void(ToolRegistry&)>& change) {
                              std::unique_lock lock(registry_lock);
                              change(registry);
                          },
                          std::move(platform));
    }
    McpService service = make(keyring);

    void SetUp() override {
        McpFixture::SetUp();
        ASSERT_TRUE(keyring->available());
        serve([this](const json::Value& m, const HubRequest& r) -> HubReply {
            if (!answering) return HubReply{503, {}, ""};
            if (r.header("authorization") == "Bearer wrong") return HubReply{401, {}, ""};
            if (m.value("method", "") == "tools/list") return result_of(m, tool_list(tools_listed));
            return handshake(m);
        });
    }
    std::vector<std::string> registered() {
        std::vector<std::string> out;
        for (const auto& t : registry.tools()) out.push_back(t->spec().name);
        return out;
    }
    std::int64_t count(const std::string& sql) {
        auto n = db->with_conn([&](db::Connection& c) -> Result<std::int64_t> {
            auto v = c.query_value<std::int64_t>(sql);
            if (!v) return std::unexpected(CoreError::from_sqlite(v.error()));
            return v->value_or(-1);
        });
        return n.value_or(-1);
    }
    std::vector<std::string> keyring_items() {
        std::vector<std::string> out;
        for (const auto& v : service.list().value())
            if (keyring->get(token_item(v.id)).value()) out.push_back(v.id);
        return out;
    }
};

CoreError setting(std::string_view key, std::string_view reason) { return CoreError::invalid_setting(key, reason); }

TEST_F(McpServiceTest, AddRefusalsInOrderLeaveNothingBehind) {
    ASSERT_TRUE(service.add({"Weather", std::string(server_url), std::nullopt}));
    struct Case {
        NewServer server;
        CoreError error;
    };
    const std::vector<Case> cases = {
        {{"", "https://a.example.com/mcp", std::nullopt}, setting("name", "give the server a name of 1 to 60 characters")},
        {{std::string(61, 'n'), "x", std::nullopt}, setting("name", "give the server a name of 1 to 60 characters")},
        {{"a\x01" "b", "x", std::nullopt}, setting("name", "give the server a name of 1 to 60 characters")},
        {{"W", "   ", std::nullopt}, setting("url", "type the server's address")},
        {{"W", "https://" + std::string(1995, 'a'), std::nullopt}, setting("url", "type the server's address")},
        {{"W", "ftp://a.example.com/", "bad token"}, setting("url", "the address must start with https:// and name the server")},
        {{"W", "https://a.example.com/mcp", "has space"}, setting("token", "the sign-in token has spaces or is too long")},
        {{"W", "https://a.example.com/mcp", std::string(4097, 't')}, setting("token", "the sign-in token has spaces or is too long")},
        {{"W", "  " + std::string(server_url) + " ", std::nullopt}, setting("url", "that server is already added")},
    };
    for (const auto& c : cases) {
        auto got = service.add(c.server);
        ASSERT_FALSE(got) << c.server.name << " " << c.server.url;
        EXPECT_EQ(got.error(), c.error) << got.error().message();
    }
    struct NoPlace final : secrets::SecretStore {
        secrets::SecretResult<std::optional<std::string>> get(std::string_view) override { return std::nullopt; }
        secrets::SecretResult<secrets::QuietRead> get_quiet(std::string_view) override { return secrets::QuietRead::Missing(); }
        secrets::SecretResult<> set(std::string_view, std::string_view) override { return {}; }
        secrets::SecretResult<> remove(std::string_view) override { return {}; }
        bool available() override { return false; }
    };
    EXPECT_EQ(make(std::make_shared<NoPlace>()).add({"W", "https://a.example.com/mcp", "tok"}).error(),
              setting("token", "this device has no safe place to keep a sign-in token"));
    EXPECT_EQ(make(keyring, "ios").add({"W", "https://a.example.com/mcp", std::nullopt}).error(),
              setting("url", "tool servers are not available on this device"));
    EXPECT_EQ(count("SELECT count(*) FROM mcp_server"), 1);
    EXPECT_EQ(service.check("nope").error(), CoreError(errors::InvalidChatOperation{"there is no such tool server"}));
    EXPECT_EQ(service.remove("nope").error(), CoreError(errors::InvalidChatOperation{"there is no such tool server"}));
}

TEST_F(McpServiceTest, AGoodAddKeepsTheTokenInTheKeyringAndRegistersTheTools) {
    auto added = service.add({"  My   Weather ", "https://tools.example.com/mcp", " secret-1 "});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->name, "My Weather");
    EXPECT_EQ(added->host, "tools.example.com");
    EXPECT_EQ(added->health, ServerHealth::ok);
    EXPECT_TRUE(added->has_token);
    EXPECT_EQ(added->tools, (std::vector<std::string>{"Tool 0", "Tool 1", "Tool 2"}));
    EXPECT_EQ(keyring->get(token_item(added->id)).value(), "secret-1");
    EXPECT_EQ(count("SELECT count(*) FROM mcp_server WHERE tools_json LIKE '%secret-1%' OR url LIKE '%secret%'"), 0);
    const std::string prefix = "mcp_" + added->id.substr(0, 8) + "_";
    EXPECT_EQ(registered(), (std::vector<std::string>{prefix + "tool0", prefix + "tool1", prefix + "tool2"}));
    auto json = to_json(*added);
    EXPECT_EQ(json.size(), 11u);
    EXPECT_EQ(json.begin().key(), "id");
    EXPECT_EQ(json::dump(json["tools"]), R"(["Tool 0","Tool 1","Tool 2"])");
    EXPECT_EQ(db->with_conn([](db::Connection& c) { return McpService::token_ids(c); }).value(),
              std::vector<std::string>{"mcp-" + added->id});
}

TEST_F(McpServiceTest, HealthAfterChecksKeepsTheLastGoodList) {
    auto added = service.add({"Weather", std::string(server_url), std::nullopt});
    ASSERT_TRUE(added);
    answering = false;
    auto failed = service.check(added->id);
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(failed->health, ServerHealth::unreachable);
    EXPECT_EQ(failed->health_detail, "The server answered with an error (503).");
    EXPECT_EQ(failed->tools.size(), 3u);
    EXPECT_EQ(registered().size(), 3u);
    answering = true;
    tools_listed = 1;
    auto good = service.check(added->id);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->health, ServerHealth::ok);
    EXPECT_EQ(good->health_detail, std::nullopt);
    EXPECT_EQ(registered().size(), 1u);

    auto refused = service.add({"Locked", "https://locked.example.com/mcp", "wrong"});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->health, ServerHealth::sign_in_failed);
    EXPECT_EQ(refused->health_detail, "The server did not accept the sign-in token.");
}

TEST_F(McpServiceTest, BlockedAddLeavesNoRowAndNoToken) {
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));
    auto got = service.add({"Weather", std::string(server_url), "tok"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), CoreError(errors::NetworkBlocked{}));
    EXPECT_EQ(count("SELECT count(*) FROM mcp_server"), 0);
    EXPECT_TRUE(keyring->list().value_or(std::vector<std::string>{}).empty());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(McpServiceTest, SwitchingOnANeverCheckedServerThatIsDeclinedTurnsItOffAgain) {
    auto id = db->with_conn([](db::Connection& c) { return store::insert(c, "W", server_url, false, 1); }).value();
    mode(network::ConsentMode::always_ask);
    window->then(ConsentDecision::deny);
    ASSERT_TRUE(service.set_enabled(id, false));
    EXPECT_EQ(service.set_enabled(id, true).error(), CoreError(errors::ConsentDeclined{}));
    EXPECT_EQ(count("SELECT enabled FROM mcp_server"), 0);
    EXPECT_TRUE(registered().empty());
}

TEST_F(McpServiceTest, RemovingDeletesTheTokenFirstAndRevokesTheHostsLastGrant) {
    auto a = service.add({"A", "https://tools.example.com/a", "tok-a"}).value();
    auto b = service.add({"B", "https://tools.example.com/b", std::nullopt}).value();
    ASSERT_TRUE(ledger->add_grant("tools.example.com", NetPurpose::mcp_server));
    auto stuck = make(std::make_shared<RefusingRemove>(keyring));
    EXPECT_EQ(stuck.remove(a.id).error(), CoreError::storage("could not remove the saved sign-in token"));
    EXPECT_EQ(count("SELECT count(*) FROM mcp_server"), 2);
    EXPECT_EQ(registered().size(), 6u);

    ASSERT_TRUE(service.remove(a.id));
    EXPECT_EQ(keyring->get(token_item(a.id)).value(), std::nullopt);
    EXPECT_EQ(registered().size(), 3u);
    EXPECT_EQ(ledger->grants().value().size(), 1u);
    ASSERT_TRUE(service.remove(b.id));
    EXPECT_TRUE(ledger->grants().value().empty());
    EXPECT_TRUE(registered().empty());
}

TEST_F(McpServiceTest, LoadRegistersStoredToolsWithoutConnecting) {
    auto on = service.add({"On", "https://tools.example.com/on", std::nullopt}).value();
    auto off = service.add({"Off", "https://tools.example.com/off", std::nullopt}).value();
    ASSERT_TRUE(service.set_enabled(off.id, false));
    auto broken = db->with_conn([](db::Connection& c) { return store::insert(c, "Broken", "https://b.example.com/", false, 9); }).value();
    ASSERT_TRUE(db->with_conn([&](db::Connection& c) {
        return store::set_health(c, broken, ServerHealth::ok, std::nullopt, 1, std::string("{not json"));
    }));
    service.unload_all();
    EXPECT_TRUE(registered().empty());
    hub.clear_requests();
    EXPECT_EQ(service.load().value(), 2u);
    EXPECT_EQ(registered().size(), 3u);
    EXPECT_TRUE(hub.requests().empty());
    auto views = service.list().value();
    ASSERT_EQ(views.size(), 3u);
    // Oldest first: the broken row was given the earliest time.
    EXPECT_EQ(views[0].id, broken);
    EXPECT_TRUE(views[0].tools.empty());
    EXPECT_EQ(views[1].id, on.id);
    EXPECT_EQ(make(keyring, "android").load().value(), 0u);
}

TEST_F(McpServiceTest, TheTableItsDefaultsOrderAndChecks) {
    auto ids = db->with_conn([](db::Connection& c) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const char* name : {"b", "a", "c"}) out.push_back(TRY(store::insert(c, name, "https://x.example.com/", false, 5)));
        return out;
    }).value();
    auto rows = db->with_conn([](db::Connection& c) { return store::list(c); }).value();
    ASSERT_EQ(rows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i].id, ids[i]) << "same millisecond: insertion order";
    EXPECT_TRUE(rows[0].enabled);
    EXPECT_EQ(rows[0].health, ServerHealth::unchecked);
    EXPECT_EQ(rows[0].health_detail, std::nullopt);
    EXPECT_EQ(rows[0].checked_ms, std::nullopt);
    EXPECT_EQ(rows[0].tools_json, "[]");
    EXPECT_EQ(ids[0].size(), 36u);
    EXPECT_EQ(ids[0][14], '4');
    for (auto [name, url] : {std::pair<std::string, std::string>{std::string(61, 'n'), "https://x.example.com/"},
                             {"n", "https:/"}}) {
        auto refused = db->with_conn([&](db::Connection& c) { return store::insert(c, name, url, false, 1); });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), "storage_failure");
    }
    for (std::string_view word : {"ok", "unreachable", "sign_in_failed", "not_mcp", "unchecked", "other"})
        EXPECT_EQ(word == "other" ? "unchecked" : word, tools::mcp::word(health_from_word(word)));
}

TEST_F(McpServiceTest, SwitchingOffDropsTheToolsAndOnAgainRegistersThemWithoutConnecting) {
    auto added = service.add({"Weather", std::string(server_url), std::nullopt}).value();
    auto off = service.set_enabled(added.id, false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_TRUE(registered().empty());
    hub.clear_requests();
    ASSERT_TRUE(service.set_enabled(added.id, true));
    EXPECT_EQ(registered().size(), 3u);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(service.set_enabled("nope", true).error(), CoreError(errors::InvalidChatOperation{"there is no such tool server"}));
}

}  // namespace
}  // namespace tolvar::tools::mcp
