// The engine, download and memory-search model commands in the running app,
// through the headless transport: the real engine program with a tiny chat
// model, the fake hub serving downloads, and two pages following events.
#include <fmt/core.h>

#include "fixture.h"
#include "models/gguf.h"
#include "models/registry.h"
#include "support/fake_hub.h"
#include "support/gguf_writer.h"
#include "support/hub_fixtures.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using RuntimeCommands = RunningApp;

// The fake hub reports this value as the repository's sha and also expects it in the file path, so
// a download is served only when the app asks for the revision it was told about.
const std::string commit(40, 'c');

// The three arguments are spliced into the JSON without escaping, so they must hold no quotes or
// backslashes. The size is fixed at 900000 whatever the hub serves; the download test compares
// totals with the served byte count instead.
std::string row(const std::string& id, const std::string& repo, const std::string& file) {
    return R"({"id":")" + id + R"(","name":"Tiny )" + id + R"(","family":"F","quant":"Q4_K_M","repo":")" + repo +
           R"(","filename":")" + file + R"(","size_bytes":900000,"provider":"M","licence":"MIT",
           "licence_url":"https://x.example","ctx_train":2048,"capabilities":{"vision":false,"tools":false,"reasoning":false},
           "shape":{"layers":2,"embd":64,"heads":2,"kv_heads":2,"key_dim":32,"value_dim":32,"vocab":256},"note":"n"})";
}

// The catalogue has to be written before the app starts with this environment. The engine program
// is taken from the source tree, so it must be present there for a load to succeed.
std::map<std::string, std::string> app_env(const fs::path& catalogue) {
    return {{"TOLVAR_TEST_CATALOGUE", catalogue.string()},
            {"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()}};
}

// The event messages of a channel.
std::vector<json::Value> messages(const std::vector<json::Value>& frames) {
    // Frames without a message are skipped, so an index into this result is not an index into the
    // raw frames. Don't mix the two counts.
    std::vector<json::Value> out;
    for (const auto& f : frames)
        if (f.contains("message")) out.push_back(f["message"]);
    return out;
}

// The states of one download in order, repeated progress rows folded.
std::vector<std::string> states_of(const std::vector<json::Value>& frames, const std::string& id) {
    // Only neighbouring repeats are folded: running, running, paused, running becomes running,
    // paused, running. The result is empty when the id never appeared, so callers that use back()
    // must first have waited for a row.
    std::vector<std::string> out;
    for (const auto& m : messages(frames))
        if (m["id"] == id && (out.empty() || out.back() != m["state"].get<std::string>()))
            out.push_back(m["state"].get<std::string>());
    return out;
}

// Searches the whole history, so a state the download has already left still matches. To wait for
// a state to come round again, look at the last entry of states_of instead.
auto has_state(const std::string& id, const std::string& state) {
    return [id, state](const std::vector<json::Value>& frames) {
        for (const auto& m : messages(frames))
            if (m["id"] == id && m["state"] == state) return true;
        return false;
    };
}

// The offset counts messages, not frames, and skips that many from the start. With an offset past
// the end the loop does not run and the wait simply goes on.
auto has_type(const std::string& type, std::size_t after = 0) {
    return [type, after](const std::vector<json::Value>& frames) {
        auto all = messages(frames);
        for (std::size_t i = after; i < all.size(); ++i)
            if (all[i]["type"] == type) return true;
        return false;
    };
}

// Puts a model straight into the app's data folder through a registry of its own, without a
// download. The registry is handed a copy, so the model passed in stays in place whatever the
// install does with its file.
void install(const fs::path& data, const std::string& id, const fs::path& model) {
    models::ModelRegistry registry(data);
    TempDir staging;
    const fs::path file = staging / "model.gguf";
    fs::copy_file(model, file);
    auto info = models::read_gguf_info(file);
    // Guards the dereference below. A failed ASSERT leaves only this helper, so the calling test
    // carries on and fails again at its next check.
    ASSERT_TRUE(info);
    ASSERT_TRUE(registry.install_file(id, "Tiny", models::ModelSource::catalogue, file, sha256_hex(read_file(model)), *info));
}

TEST_F(RuntimeCommands, EnginePagesFollowLoadAndUnloadAndReadTheLogTail) {
    TempDir folder;
    // The catalogue is empty, so tiny-chat is known to the app only through the install below.
    write_file(folder / "catalogue.json", R"({"schema":1,"models":[]})");
    start(app_env(folder / "catalogue.json"));
    install(data(), "tiny-chat", tiny_chat_model());
    tool::IpcClient other = app->connect();

    ok("engine_events", {{"onEvent", "__CHANNEL__:1"}});
    // An ASSERT, because the next line indexes the first message.
    ASSERT_EQ(messages(client->frames(1)).size(), 1u) << "the current view is sent before the answer";
    EXPECT_EQ(messages(client->frames(1))[0], (json::Value{{"type", "stopped"}}));
    EXPECT_TRUE(other.call("engine_events", {{"onEvent", "__CHANNEL__:7"}}).ok);
    EXPECT_EQ(ok("engine_state"), (json::Value{{"type", "stopped"}}));

    auto preflight = ok("engine_preflight", {{"modelId", "tiny-chat"}});
    EXPECT_EQ(preflight["modelId"], "tiny-chat");
    EXPECT_EQ(preflight["needsConfirmation"], false) << preflight;
    EXPECT_EQ(preflight["blocked"], false);
    EXPECT_TRUE(preflight["message"].is_null());
    EXPECT_TRUE(preflight["suggestion"].is_null());

    EXPECT_TRUE(ok("engine_load", {{"modelId", "tiny-chat"}}).is_null());
    // A real engine process has to start and load the model, hence the long limit; the app's
    // output is printed if it never gets there.
    ASSERT_TRUE(client->wait_for(1, has_type("ready"), 30s)) << app->output();
    auto seen = messages(client->frames(1));
    // At least the opening stopped view, starting and ready. Further messages between the last two
    // are allowed, which is why ready is taken from the back.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1], (json::Value{{"type", "starting"}, {"model", "tiny-chat"}}));
    const auto& ready = seen.back();
    EXPECT_EQ(ready["type"], "ready");
    EXPECT_EQ(ready["model"], "tiny-chat");
    EXPECT_EQ(ready["slots"], 1);
    EXPECT_GT(ready["ctx"].get<std::uint32_t>(), 0u);
    // Only the presence of these keys is checked; their values are left open.
    for (const char* key : {"memoryTight", "lastSwitchError", "notice"}) EXPECT_TRUE(ready.contains(key)) << key;
    ASSERT_TRUE(other.wait_for(7, has_type("ready"), 10s));
    // Both pages subscribed while the engine was stopped, so each got one opening view and then
    // the same changes.
    EXPECT_EQ(messages(other.frames(7)).size(), seen.size()) << "both pages heard every change";

    // The other page reloads: it is dropped at the next change; this one keeps hearing.
    other.reload();
    // This is a raw frame count, used only against other raw counts, while the next one counts
    // messages and serves as the offset for has_type.
    const std::size_t before_other = other.frames(7).size();
    const std::size_t before = seen.size();
    EXPECT_TRUE(ok("engine_unload").is_null());
    // The opening view was already stopped, so without the offset this wait would succeed at once
    // on message 0.
    ASSERT_TRUE(client->wait_for(1, has_type("stopped", before), 10s));
    EXPECT_EQ(ok("engine_state"), (json::Value{{"type", "stopped"}}));
    EXPECT_TRUE(ok("engine_load", {{"modelId", "tiny-chat"}}).is_null());
    // With three messages seen before, the new stopped is at index 3 or later, so the search for
    // the new ready starts at 4 and cannot match the old one at index 2.
    ASSERT_TRUE(client->wait_for(1, has_type("ready", before + 1), 30s));
    EXPECT_TRUE(ok("engine_unload").is_null());
    (void)other.wait_for(7, [&](const auto& f) { return f.size() > before_other; }, 300ms);
    // The wait above gives a stray frame 300 ms to turn up. Its result is ignored because timing
    // out is the expected outcome.
    EXPECT_EQ(other.frames(7).size(), before_other) << "nothing reached the reloaded page";

    // A log of 20,000 bytes: at most the last 16,384, from a line start.
    const fs::path log = data() / "logs" / "engine.log";
    ASSERT_TRUE(fs::exists(log));
    std::string text;
    // Each line is 92 bytes: 11 of prefix, 80 of filler and the newline. The loop stops after 218
    // lines, at 20,056 bytes, and the resize cuts the last line short.
    for (int i = 0; text.size() < 20'000; ++i) text += fmt::format("line {:05} {}\n", i, std::string(80, 'x'));
    text.resize(20'000);
    write_file(log, text);
    auto tail = ok("engine_log_tail");
    ASSERT_TRUE(tail.is_string());
    const std::string got = tail.get<std::string>();
    EXPECT_LE(got.size(), 16'384u);
    // The last 16,384 bytes begin at offset 3,616, inside a line. The next line starts at 3,680,
    // which leaves 16,320 bytes, so dropping a partial line stays well above this bound.
    EXPECT_GT(got.size(), 16'000u);
    EXPECT_TRUE(text.ends_with(got));
    // The byte just before the tail must end a line, here offset 3,679. The index cannot go below
    // zero because the tail is shorter than the text.
    EXPECT_EQ(text[text.size() - got.size() - 1], '\n');

    // Refusals with the engine's sentences.
    EXPECT_EQ(refused("engine_load", {{"modelId", "system-apple-intelligence"}}),
              (json::Value{{"kind", "engine_failure"},
                           {"reason", "Built-in models need no loading. Send a message to use one."}}));
    EXPECT_EQ(refused("engine_preflight", {{"modelId", "nope"}}),
              (json::Value{{"kind", "engine_failure"}, {"reason", "the model nope is not installed"}}));
    EXPECT_EQ(refused("engine_load", {{"modelId", "nope"}})["reason"], "the model nope is not installed");
    stop();
}

TEST_F(RuntimeCommands, DownloadsReachBothPagesAndTheActionsAnswerTheirViews) {
    FakeHub& hub = shared_fake_hub();
    // The hub is shared, so this setting is reset rather than taken as another test left it.
    hub.set_untrusted_hosts({});
    std::string filler(600 << 10, '\0');
    // Varies the bytes instead of leaving 614,400 zeros: positions 1, 2 and 3 become 16, 32 and
    // 49, and the cast keeps the low eight bits.
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>(i * 131 >> 3);
    const std::string bytes = model_gguf("llama", "Tiny Download").tail(filler).bytes();
    const std::string sha = sha256_hex(bytes);
    std::atomic<bool> slow{false};
    hub.set_handler([&](const HubRequest& r) {
        for (const std::string repo : {"tester/fast-GGUF", "tester/slow-GGUF"}) {
            // A prefix match, so whatever the app appends to the model path gets the same listing.
            // The hash and size in it are those of the bytes served below.
            if (r.target.starts_with("/api/models/" + repo))
                return json_reply(R"({"id":")" + repo + R"(","sha":")" + commit +
                                  R"(","siblings":[{"rfilename":"tiny-Q4_K_M.gguf","lfs":{"sha256":")" + sha +
                                  R"(","size":)" + std::to_string(bytes.size()) + "}}]}");
            if (r.target == "/" + repo + "/resolve/" + commit + "/tiny-Q4_K_M.gguf") {
                auto reply = file_reply(r, bytes);
                // At 65,536 bytes a second the file takes over nine seconds, which leaves room to
                // pause, resume and cancel it in mid-transfer.
                if (repo == "tester/slow-GGUF" && slow.load()) reply.throttle_bytes_per_s = 64 << 10;
                return reply;
            }
        }
        return json_reply("{}", 404);
    });
    TempDir folder;
    write_file(folder / "catalogue.json", R"({"schema":1,"models":[)" + row("tiny-fast", "tester/fast-GGUF", "tiny-Q4_K_M.gguf") +
                                              "," + row("tiny-slow", "tester/slow-GGUF", "tiny-Q4_K_M.gguf") + "]}");
    start(app_env(folder / "catalogue.json"));
    tool::IpcClient other = app->connect();
    EXPECT_TRUE(ok("downloads_events", {{"onEvent", "__CHANNEL__:3"}}).is_null());
    EXPECT_TRUE(other.call("downloads_events", {{"onEvent", "__CHANNEL__:4"}}).ok);

    auto started = ok("downloads_start", {{"modelId", "tiny-fast"}});
    EXPECT_EQ(started["id"], "tiny-fast");
    EXPECT_EQ(started["modelId"], "tiny-fast");
    ASSERT_TRUE(client->wait_for(3, has_state("tiny-fast", "done"), 60s)) << app->output();
    ASSERT_TRUE(other.wait_for(4, has_state("tiny-fast", "done"), 10s));
    const std::vector<std::string> path{"queued", "running", "verifying", "done"};
    EXPECT_EQ(states_of(client->frames(3), "tiny-fast"), path);
    EXPECT_EQ(states_of(other.frames(4), "tiny-fast"), path);
    auto last = messages(client->frames(3)).back();
    // No other download has started yet, so the last message on the channel is the done row of
    // tiny-fast.
    EXPECT_EQ(last["received"], bytes.size());
    EXPECT_EQ(last["total"], last["received"]);

    // Pause, resume and cancel answer their views.
    slow.store(true);
    // The throttle is switched on before this start, so the first request for the file is already
    // slow.
    ok("downloads_start", {{"modelId", "tiny-slow"}});
    ASSERT_TRUE(client->wait_for(3, has_state("tiny-slow", "running"), 30s));
    EXPECT_EQ(ok("downloads_pause", {{"id", "tiny-slow"}})["state"], "paused");
    const auto resumed = ok("downloads_resume", {{"id", "tiny-slow"}})["state"].get<std::string>();
    // The answer may be taken before or after the transfer begins again, so both states are
    // accepted.
    EXPECT_TRUE(resumed == "queued" || resumed == "running") << resumed;
    // The history already holds a running row from before the pause, so has_state would return at
    // once. The last state has to be checked.
    ASSERT_TRUE(client->wait_for(3, [](const auto& f) { return states_of(f, "tiny-slow").back() == "running"; }, 30s));
    // Once the resumed transfer is well under way.
    (void)client->wait_for(3, [](const auto&) { return false; }, 1s);
    // The predicate above is never true, which turns that wait into a plain one-second pause.
    EXPECT_EQ(ok("downloads_cancel", {{"id", "tiny-slow"}})["state"], "cancelled");
    ASSERT_TRUE(client->wait_for(3, has_state("tiny-slow", "cancelled"), 10s));
    (void)client->wait_for(3, [](const auto&) { return false; }, 300ms);
    EXPECT_EQ(states_of(client->frames(3), "tiny-slow").back(), "cancelled") << "no progress row after the cancel";

    auto list = ok("downloads_list");
    ASSERT_TRUE(list.is_array());
    std::vector<std::string> listed;
    for (const auto& r : list) listed.push_back(r["id"].get<std::string>() + " " + r["state"].get<std::string>());
    EXPECT_EQ(listed, std::vector<std::string>{"tiny-slow cancelled"}) << "installed models are not download rows";

    // Refusals send no event.
    (void)client->wait_for(3, [](const auto&) { return false; }, 300ms);
    // Counted after a quiet spell, so a late event from the cancel is not blamed on the refusals
    // below.
    const std::size_t frames = client->frames(3).size();
    EXPECT_EQ(refused("downloads_start", {{"modelId", "tiny-fast"}}),
              (json::Value{{"kind", "model_operation"}, {"reason", "this model is already installed"}}));
    EXPECT_EQ(refused("downloads_cancel", {{"id", "tiny-slow.mmproj"}}),
              (json::Value{{"kind", "model_operation"},
                           {"reason", "tiny-slow.mmproj is not in the model catalogue or your search results"}}));
    EXPECT_EQ(refused("downloads_pause", {{"id", "nope"}})["reason"],
              "nope is not in the model catalogue or your search results");
    EXPECT_EQ(refused("downloads_resume", {{"id", "nope"}})["reason"],
              "nope is not in the model catalogue or your search results");
    (void)client->wait_for(3, [](const auto&) { return false; }, 300ms);
    EXPECT_EQ(client->frames(3).size(), frames) << client->frames(3).back();
    stop();
}

TEST_F(RuntimeCommands, TheMemorySearchCardShowsAndRemovesTheModel) {
    TempDir folder;
    const std::string embed_row = R"({"id":"nomic-embed-text-v1.5","name":"Memory Search","family":"E","quant":"Q8_0",
        "repo":"tester/embed-GGUF","filename":"e.gguf","size_bytes":1000,"provider":"M","licence":"Apache-2.0",
        "licence_url":"https://x.example","ctx_train":2048,"capabilities":{"vision":false,"tools":false,"reasoning":false},
        "shape":{"layers":2,"embd":64,"heads":2,"kv_heads":2,"key_dim":32,"value_dim":32,"vocab":256},"note":"Finds memories."})";
    write_file(folder / "catalogue.json", R"({"schema":1,"models":[],"embedding_models":[)" + embed_row + "]}");
    start(app_env(folder / "catalogue.json"));

    auto status = ok("memory_search_model_status");
    // The keys are compared as an ordered list, so a reordered, added or dropped field fails the
    // test.
    const std::vector<std::string> keys{"id", "name", "sizeBytes", "licence", "quant", "summary", "fit",
                                        "installed", "indexed", "total", "problem", "problemKind", "tooLong", "state",
                                        "repaired"};
    std::vector<std::string> got;
    for (auto it = status.begin(); it != status.end(); ++it) got.push_back(it.key());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(status["id"], "nomic-embed-text-v1.5");
    EXPECT_EQ(status["summary"], "Finds memories.");
    EXPECT_EQ(status["state"], "notInstalled");
    EXPECT_EQ(status["installed"], false);

    EXPECT_EQ(refused("memory_search_model_remove"),
              (json::Value{{"kind", "model_operation"}, {"reason", "no such model"}}));
    // The refused removal leaves its reason in the status, but with nothing installed the state
    // remains notInstalled. Once a model is installed, the same leftover problem shows as failed.
    status = ok("memory_search_model_status");
    EXPECT_EQ(status["state"], "notInstalled");
    EXPECT_EQ(status["problem"], "no such model");

    // The tiny chat model's file is registered under the search model's id. That is enough here,
    // since the test reads status and never searches.
    install(data(), "nomic-embed-text-v1.5", tiny_chat_model());
    status = ok("memory_search_model_status");
    EXPECT_EQ(status["installed"], true);
    EXPECT_EQ(status["state"], "failed") << "the failed removal's text stays until a pass completes";
    EXPECT_TRUE(ok("memory_search_model_remove").is_null());
    status = ok("memory_search_model_status");
    EXPECT_EQ(status["state"], "notInstalled");
    EXPECT_EQ(status["installed"], false);
    EXPECT_EQ(status["indexed"], 0);
    // Removal has to delete the file itself, not only change the reported status.
    EXPECT_FALSE(fs::exists(data() / "models" / "active" / "nomic-embed-text-v1.5.gguf"));
    stop();
}

}  // namespace
// This test sits outside the unnamed namespace but can still use its helpers, because they are
// visible throughout the enclosing namespace in this source file.
TEST_F(RuntimeCommands, ThePassageOrderStatusReadsTheCatalogueRowAndTheInstalledFile) {
    TempDir folder;
    const std::string rerank_row = R"({"id":"bge-reranker-v2-m3","name":"Passage Order","family":"R","quant":"Q4_K_M",
        "repo":"tester/rerank-GGUF","filename":"r.gguf","size_bytes":2000,"provider":"M","licence":"MIT",
        "licence_url":"https://x.example","ctx_train":2048,"capabilities":{"vision":false,"tools":false,"reasoning":false},
        "shape":{"layers":2,"embd":64,"heads":2,"kv_heads":2,"key_dim":32,"value_dim":32,"vocab":256},"note":"Orders passages."})";
    write_file(folder / "catalogue.json", R"({"schema":1,"models":[],"reranker_models":[)" + rerank_row + "]}");
    start(app_env(folder / "catalogue.json"));

    // The whole object is compared, so an extra field would fail too. The size comes from the
    // catalogue row, as no file is installed yet.
    const json::Value absent{{"id", "bge-reranker-v2-m3"}, {"name", "Passage Order"}, {"sizeBytes", 2000},
                             {"quant", "Q4_K_M"}, {"licence", "MIT"}, {"installed", false}};
    EXPECT_EQ(ok("knowledge_reranker_status"), absent);
    install(data(), "bge-reranker-v2-m3", tiny_chat_model());
    EXPECT_EQ(ok("knowledge_reranker_status")["installed"], true);
    (void)ok("models_delete", {{"id", "bge-reranker-v2-m3"}});
    // The model is removed with the general delete command, and the status must follow on the next
    // call.
    EXPECT_EQ(ok("knowledge_reranker_status")["installed"], false);
    stop();
}

}  // namespace tolvar::testing
