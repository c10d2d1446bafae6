// The tool-server service against a server made with the official SDK, once
// answering in JSON and once in event streams: add, the token in the login
// keyring, masked calls, the picture block, an error mark, a session the
// server forgets, and the stored tools after the server is gone.
#include <shared_mutex>

#include "db/chat_db.h"
#include "egress/direct.h"
#include "egress/gated.h"
#include "inference/subprocess.h"
#include "network/broker.h"
#include "network/gate.h"
#include "network/ledger.h"
#include "privacy/outbound_mask.h"
#include "secrets/store.h"
#include "settings/view.h"
#include "support/mcp_peer.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "tools/mcp/service.h"

namespace tolvar::tools::mcp {
namespace {

using namespace std::chrono_literals;

// The gated transport with the content type of every answer noted, so each
// mode shows it really answered as it was set up to.
class NotingTransport final : public egress::Transport {
public:
    explicit NotingTransport(egress::SharedTransport inner) : inner_(std::move(inner)) {}
    egress::Fetched<std::uint64_t> fetch(const egress::Request& r, std::optional<std::uint64_t> from,
                                         egress::Sink& sink) override {
        Tee tee(sink, *this);
        return inner_->fetch(r, from, tee);
    }
    egress::Fetched<std::uint64_t> fetch_again(const egress::Request& r, std::optional<std::uint64_t> from,
                                               egress::Sink& sink) override {
        Tee tee(sink, *this);
        return inner_->fetch_again(r, from, tee);
    }
    egress::Fetched<std::uint64_t> fetch_range(const egress::Request& r, std::uint64_t a, std::uint64_t b, bool c,
                                               egress::Sink& sink) override {
        return inner_->fetch_range(r, a, b, c, sink);
    }
    std::vector<std::string> types() {
        std::lock_guard hold(lock_);
        return types_;
    }

private:
    struct Tee final : egress::Sink {
        Tee(egress::Sink& to, NotingTransport& owner) : to(to), owner(owner) {}
        egress::Fetched<> begin(bool r, std::optional<std::uint64_t> t) override { return to.begin(r, t); }
        egress::Fetched<> chunk(std::string_view b) override { return to.chunk(b); }
        egress::Fetched<> redirected(std::string_view u) override { return to.redirected(u); }
        egress::Fetched<> status(std::uint16_t c, std::optional<std::uint64_t> a) override { return to.status(c, a); }
        egress::Fetched<> headers(const std::optional<std::string>& type, const std::optional<std::string>& session) override {
            std::lock_guard hold(owner.lock_);
            owner.types_.push_back(type.value_or(""));
            return to.headers(type, session);
        }
        egress::Sink& to;
        NotingTransport& owner;
    };
    egress::SharedTransport inner_;
    std::mutex lock_;
    std::vector<std::string> types_;
};

class McpSdkPeer : public ::testing::TestWithParam<std::string> {
protected:
    testing::TempDir dir;
    testing::McpPeer peer{dir.path() / "peer"};
    db::SharedChatDb db = std::make_shared<db::ChatDb>(testing::open_migrated_store(dir.path() / "store.db"));
    network::SharedLedgerStore ledger = std::make_shared<network::LedgerStore>(db);
    std::shared_ptr<network::ConsentBroker> broker = std::make_shared<network::ConsentBroker>(2000ms);
    std::shared_ptr<NotingTransport> transport = std::make_shared<NotingTransport>(std::make_shared<egress::GatedTransport>(
        std::make_shared<egress::DirectTransport>(), std::make_shared<network::ConsentGate>(ledger, broker),
        egress::system_lookup));
    const std::string service_name = "tolvar-test-mcp-peer";
    secrets::SharedSecretStore keyring = std::make_shared<secrets::KeychainSecretStore>(service_name);
    std::shared_mutex lock;
    ToolRegistry registry;

    McpService make() {
        return McpService(db, McpClient(transport), keyring, ledger,
                          [this](const std::function<void(ToolRegistry&)>& change) {
                              std::unique_lock hold(lock);
                              change(registry);
                          },
                          "linux");
    }

    void SetUp() override {
        ASSERT_TRUE(peer.running());
        ASSERT_TRUE(ledger->set_prefs({.consent_mode = network::ConsentMode::never_ask}));
        settings::SEND_UNMASKED.store(false);
        outbound_mask::set_known_names({"Ana Lima"});
    }
    // Null, and the test failed, when the registry has no such tool.
    const Tool* tool(std::string_view name) {
        const ToolPtr* found = registry.find(name);
        if (!found) ADD_FAILURE() << "no tool " << name;
        return found ? found->get() : nullptr;
    }
    std::vector<json::Value> calls_of(std::string_view method) {
        std::vector<json::Value> out;
        for (auto& r : peer.requests())
            if (r["method"] == method) out.push_back(r);
        return out;
    }
};

TEST_P(McpSdkPeer, AddCallAndReconnectOnce) {
    McpService service = make();
    auto added = service.add({"Peer", "https://" + GetParam() + "/mcp", "peer-token"});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->health, ServerHealth::ok) << added->health_detail.value_or("");
    EXPECT_EQ(added->tools, (std::vector<std::string>{"Echo", "picture", "slow", "broken"}));
    const std::string p = "mcp_" + added->id.substr(0, 8) + "_";
    std::vector<std::string> names;
    for (const auto& t : registry.tools()) names.push_back(t->spec().name);
    EXPECT_EQ(names, (std::vector<std::string>{p + "broken", p + "echo", p + "picture", p + "slow"}));

    // The token is in the login keyring under its item name, not in the table.
    auto found = inference::subprocess::output_with_timeout(
        {"secret-tool", {"lookup", "service", service_name, "account", "provider-key:mcp-" + added->id}}, 5s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stdout_text, "peer-token");
    auto stored = db->with_conn([&](db::Connection& c) -> Result<std::int64_t> {
        return c.query_value<std::int64_t>("SELECT count(*) FROM mcp_server WHERE tools_json LIKE '%peer-token%'")
            .value()
            .value_or(-1);
    });
    EXPECT_EQ(stored.value(), 0);

    const Tool *echo = tool(p + "echo"), *picture = tool(p + "picture"), *broken = tool(p + "broken"),
               *slow = tool(p + "slow");
    ASSERT_TRUE(echo && picture && broken && slow);
    auto echoed = echo->run({}, {{"text", "hello Ana Lima"}});
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->text, "hello Ana Lima");
    auto sent = calls_of("tools/call");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["arguments"]["text"].get<std::string>().find("Ana"), std::string::npos) << sent[0];
    EXPECT_EQ(picture->run({}, json::Value::object()).value().text,
              "a red dot\n[content that is not text was left out]");
    EXPECT_EQ(broken->run({}, json::Value::object()).error(), "the server reported an error: no such place");

    const std::size_t handshakes = calls_of("initialize").size();
    ASSERT_TRUE(peer.end_sessions());
    EXPECT_EQ(slow->run({}, {{"ms", 10}}).value().text, "waited 10 ms");
    EXPECT_EQ(calls_of("initialize").size(), handshakes + 1);
    ASSERT_TRUE(service.remove(added->id));
    EXPECT_EQ(keyring->get("provider-key:mcp-" + added->id).value(), std::nullopt);

    // Every answer but the notifications' (202, no body) came in the mode's form.
    const std::string form = GetParam() == "mcp-json.example.com" ? "application/json" : "text/event-stream";
    std::size_t in_form = 0;
    for (const auto& type : transport->types()) in_form += type.starts_with(form);
    EXPECT_GE(in_form, 7u) << json::Value(transport->types());
}

TEST_P(McpSdkPeer, StoredToolsLoadWithTheServerGone) {
    auto added = make().add({"Peer", "https://" + GetParam() + "/mcp", std::nullopt});
    ASSERT_TRUE(added) << added.error().message();
    peer.stop();
    registry = ToolRegistry();
    McpService again = make();
    EXPECT_EQ(again.load().value(), 1u);
    ASSERT_EQ(registry.tools().size(), 4u);
    const Tool* echo = tool("mcp_" + added->id.substr(0, 8) + "_echo");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->run({}, {{"text", "x"}}).error(), "the server could not be reached");
    auto checked = again.check(added->id);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->health, ServerHealth::unreachable);
    EXPECT_EQ(checked->health_detail, "The server could not be reached.");
    EXPECT_EQ(registry.tools().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(JsonAndStreams, McpSdkPeer, ::testing::Values("mcp-json.example.com", "mcp-stream.example.com"),
                         [](const auto& info) { return info.param == "mcp-json.example.com" ? "Json" : "EventStreams"; });

}  // namespace
}  // namespace tolvar::tools::mcp
