// The real app, started headless on its own data folder with a real
// encrypted store (the key in the session's gnome-keyring), and a client on
// its command socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>
#include <thread>
#include <fstream>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app_process.h"
#include "at_rest/at_rest.h"
#include "engine/slots.h"
#include "secrets/store.h"
#include "support/app_store.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace tolvar::testing {

class RunningApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::getenv("DISPLAY")) << "needs a display: run under xvfb-run";
        ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            << "needs a Secret Service: run under dbus-run-session -- scripts/with-keyring.sh";
    }

    // Starts (or starts again) the app and waits until start-up ended;
    // answers its report.
    json::Value launch(std::map<std::string, std::string> env = {}) {
        client.reset();
        app.reset();
        app = std::make_unique<AppProcess>(home.path(), work.path(), std::move(env));
        client.emplace(app->connect());
        return app->wait_until_started(*client);
    }

    // The same, for a start that must open the store.
    void start(std::map<std::string, std::string> env = {}) {
        auto report = launch(std::move(env));
        ASSERT_EQ(report["schema"]["kind"], "ok") << report << "\n" << app->output();
    }

    tool::IpcReply call(std::string_view command, const json::Value& args = json::Value::object()) {
        auto id = client->send(command, args);
        auto reply = client->wait(id, std::chrono::seconds(60));
        if (!reply) {
            ADD_FAILURE() << command << " did not answer:\n" << app->output();
            return {};
        }
        return std::move(*reply);
    }

    // The answer of a call that must succeed.
    json::Value ok(std::string_view command, const json::Value& args = json::Value::object()) {
        auto reply = call(command, args);
        EXPECT_TRUE(reply.ok) << command << " " << args << " → " << reply.value;
        return reply.value;
    }

    // The rejection of a call that must fail.
    json::Value refused(std::string_view command, const json::Value& args = json::Value::object()) {
        auto reply = call(command, args);
        EXPECT_FALSE(reply.ok) << command << " " << args << " → " << reply.value;
        return reply.value;
    }

    std::filesystem::path data() const { return home.path() / "tolvar"; }
    // Where the app keeps this folder's prompt caches: the session's runtime folder when it has one.
    std::filesystem::path slot_root() const { return engine::slots::root_under(data()); }

    // Imports a tiny chat model (by default the common one) from a picked copy
    // and makes it the default; answers its id.
    std::string use_tiny_model(const std::filesystem::path& file = tiny_chat_model()) {
        TempDir picks;
        write_file(picks.path() / "tiny.gguf", read_file(file));
        auto imported = ok("models_import", {{"path", (picks.path() / "tiny.gguf").string()}});
        EXPECT_TRUE(imported.is_object()) << imported;
        const std::string model = imported.value("id", "");
        EXPECT_TRUE(ok("models_set_default", {{"id", model}}).is_null());
        return model;
    }

    // The engine program's scripted mode (TOLVAR_ENGINE_SCRIPT): the file it
    // answers from, and the request bodies it keeps beside it.
    std::filesystem::path script() const { return work.path() / "engine-script.txt"; }

    // Replies the engine gives to the next requests, in order.
    void then_replies(const std::vector<std::string>& replies) {
        std::ofstream out(script(), std::ios::app);
        for (const auto& r : replies) out << r << "\n---reply---\n";
    }

    // Where the engine keeps the body of its n-th chat request (from 1).
    std::filesystem::path request_file(int n) const {
        return std::filesystem::path(script().string() + ".requests") / fmt::format("{:04}.json", n);
    }

    // How many chat requests the engine has kept so far.
    int kept_requests() const {
        int n = 0;
        while (std::filesystem::exists(request_file(n + 1))) ++n;
        return n;
    }

    // The body of the engine's n-th chat request (from 1), once it is kept.
    json::Value engine_request(int n) {
        const std::filesystem::path file = request_file(n);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto body = json::parse(read_file(file));
        EXPECT_TRUE(body) << file << "\n" << app->output();
        return body.value_or(json::Value());
    }

    // The store as the app opens it, keyed from the keychain (app stopped).
    std::optional<db::Connection> open_store() { return open_app_store(data()); }

    // Whether the newest app start was marked as shut down cleanly (app stopped).
    std::optional<std::int64_t> newest_clean_shutdown() {
        auto conn = open_store();
        if (!conn) return std::nullopt;
        auto clean = conn->query_value<std::int64_t>(
            "SELECT clean_shutdown FROM feedback_app_start ORDER BY started_at DESC, rowid DESC LIMIT 1");
        return clean ? *clean : std::nullopt;
    }

    void stop() {
        client.reset();
        if (app) app->signal(SIGTERM);
        if (app) {
            EXPECT_TRUE(app->wait_exit(std::chrono::seconds(15)));
        }
        app.reset();
    }

    TempDir home;
    TempDir work;
    std::unique_ptr<AppProcess> app;
    std::optional<tool::IpcClient> client;
};

// The channel argument of a command that streams to the page.
inline std::string channel(std::uint32_t id) { return fmt::format("__CHANNEL__:{}", id); }

// How often the app recorded an answer notice ("answerStart", "answerEnd").
inline std::size_t recorded(const std::string& output, std::string_view notice) {
    const std::string line = fmt::format("[answer] recorded {}\n", notice);
    std::size_t count = 0;
    for (auto at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++count;
    return count;
}

// The refusal of a command argument that does not decode.
inline std::string invalid(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

inline json::Value invalid_setting(std::string_view key, std::string_view reason) {
    return json::Value{{"key", key}, {"kind", "invalid_setting"}, {"reason", reason}};
}

}  // namespace tolvar::testing
