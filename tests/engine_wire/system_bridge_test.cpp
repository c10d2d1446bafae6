// The system model bridge functions of this build and the backend over a
// bridge: the platform's refusal (availability 2, one end with code 2 off
// the caller's thread), and a fake bridge that streams from a thread of its
// own through snapshots, a stop and every end code.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/sysmodel.h"
#include "engine/system_bridge.h"
#include "printers.h"

namespace tolvar::engine {
namespace {

struct EndSeen {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::int32_t code = -1;
    bool message_null = false;
    std::thread::id thread;
};

TEST(SystemBridge, ThePlatformHasNoModelAndSaysSoOnceOffTheCallersThread) {
    EXPECT_EQ(tolvar_sysmodel_availability(), 2);
    EndSeen seen;
    tolvar_sysmodel_respond(
        "Be brief.", "Hello", &seen, [](void*, const char*) { return true; },
        [](void* context, std::int32_t code, const char* message) {
            auto& s = *static_cast<EndSeen*>(context);
            std::lock_guard lock(s.mutex);
            ++s.calls;
            s.code = code;
            s.message_null = message == nullptr;
            s.thread = std::this_thread::get_id();
            s.changed.notify_one();
        });
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(5), [&] { return seen.calls > 0; }));
    EXPECT_EQ(seen.code, 2);
    EXPECT_TRUE(seen.message_null);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    // No second end follows.
    EXPECT_FALSE(seen.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return seen.calls > 1; }));

    BridgeSystemModel backend;
    EXPECT_EQ(backend.availability(), SystemStatus::unsupported);
    int snapshots = 0;
    EXPECT_EQ(backend.respond("", "Hello", [&](std::string_view) { return ++snapshots, true; }), "declined");
    EXPECT_EQ(snapshots, 0);
    EXPECT_FALSE(offers_system_model(tolvar_sysmodel_availability())) << "no system model is built on this platform";
}

// The fake bridge's script, read by its own thread.
struct Script {
    std::int32_t availability = 0;
    std::vector<std::string> snapshots;
    std::int32_t end = 0;
    // What the fake saw.
    std::vector<std::string> sent;
    bool stopped = false;
    std::string instructions;
    std::string prompt;
    int calls = 0;
};
Script script;

SystemBridge fake_bridge() {
    return SystemBridge{
        [] { return script.availability; },
        [](const char* instructions, const char* prompt, void* context, bool (*on_text)(void*, const char*),
           void (*on_end)(void*, std::int32_t, const char*)) {
            ++script.calls;
            script.instructions = instructions;
            script.prompt = prompt;
            std::thread([context, on_text, on_end] {
                for (const auto& s : script.snapshots) {
                    script.sent.push_back(s);
                    if (!on_text(context, s.c_str())) {
                        script.stopped = true;
                        on_end(context, 1, nullptr);
                        return;
                    }
                }
                on_end(context, script.end, nullptr);
            }).detach();
        }};
}

TEST(SystemBridge, TheBackendStreamsStopsAndNamesEachEnd) {
    BridgeSystemModel backend(fake_bridge());
    for (const auto& [code, status] : {std::pair{0, SystemStatus::ready}, std::pair{1, SystemStatus::turnOn},
                                       std::pair{2, SystemStatus::unsupported}, std::pair{3, SystemStatus::downloading},
                                       std::pair{4, SystemStatus::unsupported}, std::pair{5, SystemStatus::needsDownload},
                                       std::pair{9, SystemStatus::unsupported}}) {
        script.availability = code;
        EXPECT_EQ(backend.availability(), status) << code;
    }

    script = Script{};
    script.snapshots = {"One", "One two", "One two three."};
    std::vector<std::string> seen;
    EXPECT_EQ(backend.respond("Be brief.", "Count", [&](std::string_view s) { return seen.emplace_back(s), true; }),
              std::nullopt);
    EXPECT_EQ(seen, script.snapshots);
    EXPECT_EQ(script.instructions, "Be brief.");
    EXPECT_EQ(script.prompt, "Count");

    // A stop at the first snapshot: the bridge is told at once and ends with 1.
    script = Script{};
    script.snapshots = {"One", "One two"};
    seen.clear();
    EXPECT_EQ(backend.respond("", "Count", [&](std::string_view s) { return seen.emplace_back(s), false; }), std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::string>{"One"}));
    EXPECT_TRUE(script.stopped);
    EXPECT_EQ(script.sent.size(), 1u);

    for (const auto& [end, word] : {std::pair{2, "declined"}, std::pair{3, "language"}, std::pair{4, "toolong"},
                                    std::pair{5, "busy"}, std::pair{77, "declined"}}) {
        script = Script{};
        script.end = end;
        EXPECT_EQ(backend.respond("", "x", [](std::string_view) { return true; }), std::optional<std::string>(word)) << end;
    }

    script = Script{};
    EXPECT_EQ(backend.respond(std::string_view("a\0b", 3), "x", [](std::string_view) { return true; }),
              "the instructions cannot hold a zero byte");
    EXPECT_EQ(backend.respond("", std::string_view("a\0b", 3), [](std::string_view) { return true; }),
              "the prompt cannot hold a zero byte");
    EXPECT_EQ(script.calls, 0);
}

TEST(SystemBridge, AStreamedAnswerReachesTheChatAsPieces) {
    script = Script{};
    script.snapshots = {"Hel", "Hello", "Hello there"};
    auto model = std::make_shared<SystemModel>(
        SystemModel{{}, "system-apple-intelligence", std::make_shared<BridgeSystemModel>(fake_bridge())});
    providers::ChatRequest request;
    request.model = "system-apple-intelligence";
    request.messages = {providers::ChatMessage::make(providers::Role::user, "Hi")};
    providers::CollectingSink sink;
    auto out = model->stream(request, sink, {});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->text, "Hello there");
    EXPECT_EQ(script.prompt, "Person: Hi\nTolvar:");
}

}  // namespace
}  // namespace tolvar::engine
