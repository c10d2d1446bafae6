// A chat server the test scripts on 127.0.0.1, reached through the real
// gated transport on a real ledger, with its entry, registry and keyring.
#pragma once

#include <gtest/gtest.h>

#include "egress/gated_fixture.h"
#include "privacy/outbound_mask.h"
#include "providers/cloud/manager.h"
#include "providers/cloud/provider.h"
#include "providers/cloud/worker.h"
#include "secrets/store.h"
#include "support/scripted_server.h"

namespace tolvar::providers::cloud {

using namespace std::chrono_literals;

inline std::string sse_head() {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
}
// The outer braces make choices an array of one object. For the text hi the event holds
// {"choices":[{"delta":{"content":"hi"}}]}.
inline std::string delta(std::string_view text) {
    return testing::sse_event(nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump());
}
inline std::string finish_event(std::string_view reason) {
    return testing::sse_event(nlohmann::json{{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}}.dump());
}

// Quick limits so silences end in about a second.
inline Limits quick_limits() { return Limits{5000ms, 50ms, 1000ms, 1000ms}; }

struct CloudFixture : egress::GatedFixture {
    std::shared_ptr<ProviderRegistry> registry = std::make_shared<ProviderRegistry>();
    // A test that stores a token here takes it out again in its own TearDown, before calling the
    // one below.
    secrets::SharedSecretStore keyring =
        std::make_shared<secrets::KeychainSecretStore>(std::string(secrets::current_service));

    void SetUp() override {
        GatedFixture::SetUp();
        outbound_mask::set_known_names({});
        // Stands in for a permission the user gave earlier, so calls it covers need no queued
        // answer. It is kept by host, without a port.
        ASSERT_TRUE(ledger->add_grant("127.0.0.1", network::NetPurpose::cloud_provider));
    }
    void TearDown() override { EXPECT_TRUE(shutdown_workers()); }

    // Passing false leaves the Manager with a null keyring, as on a device that cannot keep
    // secrets.
    Manager manager(bool with_secrets = true, Limits limits = quick_limits()) {
        return Manager(registry, shared_gated, with_secrets ? keyring : nullptr, ledger, limits);
    }
    template <class F>
    auto conn(F&& f) {
        return db->with_conn([&](db::Connection& c) { return f(c); });
    }
    // Builds the entry directly, so none of the Manager's checks on labels, addresses or model
    // names have run on it.
    static tolvar::cloud::CloudProviderConfig entry(std::uint16_t port, std::vector<std::string> models = {"m"}) {
        return {"lab", "Lab", fmt::format("http://127.0.0.1:{}/v1", port), std::move(models), true, 1};
    }
};

}  // namespace tolvar::providers::cloud
