// What the engine's prompt cache leaves on disk after a chat is deleted,
// edited or purged: the real app with the engine program and the tiny model,
// a marker in a chat, the action, then every file under the data folder and
// the person's runtime folder read for the marker's token ids; once with the
// cache in a private runtime folder, once without one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "engine_host/host_rig.h"
#include "fixture.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The markers' token ids from the tiny model's own engine, as a slot file
// stores them: little-endian int32, one after the other.
std::vector<std::string> slot_needles_of(const std::vector<std::string>& markers) {
    HostRig rig;
    rig.install("tiny", "Tiny", tiny_chat_model());
    auto ready = rig.host->ensure_ready(std::nullopt, nullptr);
    if (!ready) {
        ADD_FAILURE() << ready.error().message();
        return {};
    }
    std::vector<std::string> needles;
    for (const auto& marker : markers) {
        auto ids = ready->tokenizer->tokenize(marker);
        if (!ids || ids->empty()) {
            ADD_FAILURE() << marker << " was not tokenized";
            return {};
        }
        std::string bytes;
        for (const std::uint32_t id : *ids)
            for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((id >> shift) & 0xff));
        needles.push_back(std::move(bytes));
    }
    return needles;
}

// Every regular file under the folders whose bytes hold `needle`.
std::vector<fs::path> files_holding_needle(const std::vector<fs::path>& roots, const std::string& needle) {
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec) || type_ec) continue;
            if (read_file(it->path()).find(needle) != std::string::npos) out.push_back(it->path());
        }
    }
    return out;
}

std::string listed(const std::vector<fs::path>& files) {
    std::string text;
    for (const auto& f : files) text += f.string() + "\n";
    return text;
}

class SlotMarker : public RunningApp {
protected:
    void SetUp() override {
        RunningApp::SetUp();
        runtime_dir = work.path() / "runtime";
        fs::create_directories(runtime_dir);
        ::chmod(runtime_dir.c_str(), 0700);
    }

    // With a private runtime folder the cache lives there; without one, in the
    // data folder.
    void start_with_engine(bool private_runtime) {
        start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
               {"XDG_RUNTIME_DIR", private_runtime ? runtime_dir.string() : std::string()}});
        const std::string model = use_tiny_model();
        // One engine thread: ggml's spinning workers crawl on a busy machine.
        auto settings = ok("models_settings_get", {{"id", model}});
        ASSERT_TRUE(settings.is_object()) << settings;
        settings["threads"] = 1;
        ok("models_settings_set", {{"id", model}, {"settings", settings}});
    }

    // Runs a command that streams a reply on a fresh channel to its end; answers
    // its ids.
    json::Value answered(std::string_view command, json::Value args) {
        const std::uint32_t ch = next_channel++;
        args["onEvent"] = channel(ch);
        auto ids = ok(command, args);
        EXPECT_TRUE(ids.is_object()) << ids;
        EXPECT_TRUE(client->wait_for_end(ch, 120s)) << app->output();
        return ids;
    }

    std::vector<fs::path> holding(const std::string& needle) const {
        return files_holding_needle({data(), runtime_dir}, needle);
    }

    // The cache is saved once the reply has ended; waits until a file holds the
    // needle.
    bool saved_with(const std::string& needle) const {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (holding(needle).empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    fs::path runtime_dir;
    std::uint32_t next_channel = 1;
};

struct SlotAction {
    const char* name;
    bool private_chat;
    // Runs the action on the chat and its user message.
    std::function<void(const std::string& thread, const std::string& message)> run;
};

TEST_F(SlotMarker, NoFileKeepsTheMarkersTokensAfterTheChatIsDeletedEditedOrPurged) {
    const json::Value brief = {{"maxTokens", 8}};
    std::string needle;  // the row's marker, as its slot file would store it
    const std::vector<SlotAction> actions = {
        {"deleted", false,
         [this](const std::string& thread, const std::string&) {
             EXPECT_TRUE(ok("chat_thread_delete", {{"id", thread}}).is_null());
         }},
        // The edit's own reply saves the chat's cache again when it ends, over
        // the old file: a long reply leaves time to look before that.
        {"edited", false,
         [&](const std::string&, const std::string& message) {
             const std::uint32_t ch = next_channel++;
             auto ids = ok("chat_edit", {{"messageId", message},
                                         {"text", "nothing to see"},
                                         {"params", {{"maxTokens", 400}}},
                                         {"onEvent", channel(ch)}});
             EXPECT_TRUE(ids.is_object()) << ids;
             EXPECT_EQ(listed(holding(needle)), "") << "while the edit's reply is written";
             EXPECT_TRUE(client->wait_for_end(ch, 120s)) << app->output();
         }},
        // A private chat is purged when the app ends; its cache was never a file.
        {"purged", true, [this](const std::string&, const std::string&) { stop(); }},
    };
    std::vector<std::string> markers;
    for (int n = 1; n <= 6; ++n) markers.push_back(fmt::format("QZXV{}KJWPLM", n));
    const auto needles = slot_needles_of(markers);
    ASSERT_FALSE(HasFailure());
    std::size_t n = 0;
    for (const bool private_runtime : {true, false}) {
        stop();
        for (const auto& action : actions) {
            SCOPED_TRACE(fmt::format("{}, cache in the {} folder", action.name, private_runtime ? "runtime" : "data"));
            if (!app) start_with_engine(private_runtime);
            if (HasFatalFailure()) return;
            const std::string& marker = markers.at(n);
            needle = needles.at(n++);
            auto made = ok("chat_thread_create", {{"private", action.private_chat}});
            ASSERT_TRUE(made.is_object()) << made;
            const std::string thread = made["id"];
            // Not "remember": that would save the marker as a memory, and the
            // edit's prompt may carry it back into the cache in its memory lines.
            auto ids = answered("chat_send", {{"threadId", thread},
                                              {"text", "Repeat " + marker + " please"},
                                              {"attachmentIds", json::Value::array()},
                                              {"params", brief}});
            ASSERT_TRUE(ids.is_object());
            if (action.private_chat) {
                EXPECT_EQ(listed(holding(needle)), "") << "a private chat's prompt cache was written";
            } else {
                ASSERT_TRUE(saved_with(needle)) << "the chat's prompt cache holds the marker before the action\n"
                                                << app->output();
                const fs::path home_of_cache = private_runtime ? runtime_dir : data() / "engine-slots";
                for (const auto& file : holding(needle))
                    EXPECT_TRUE(file.string().starts_with(home_of_cache.string() + "/")) << file;
            }

            action.run(thread, ids["userMessageId"]);
            EXPECT_EQ(listed(holding(needle)), "") << (app ? app->output() : "");
        }
    }
}

}  // namespace
}  // namespace tolvar::testing
