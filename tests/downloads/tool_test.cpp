// tolvar-core downloads against the fake hub: a catalogue row of a test
// catalogue, pinned from the hub's answer, survives the tool being killed
// right after a segment record was saved and finishes in a new process; a
// row the hub does not list, or whose repository it does not have, stops.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json.h"
#include "models/segments.h"
#include "support/closed_port.h"
#include "support/fake_hub.h"
#include "support/gguf_writer.h"
#include "support/hub_fixtures.h"
#include "support/migrated_store.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

// A catalogue row of one file, "tester/{stem}-GGUF" / "{stem}-Q4_K_M.gguf",
// and a catalogue of such rows, as the tool reads it.
std::string one_file_row(const std::string& id, const std::string& name, const std::string& stem) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","family":"F","quant":"Q4_K_M","repo":"tester/)" + stem +
           R"(-GGUF","filename":")" + stem + R"(-Q4_K_M.gguf","size_bytes":900000,"provider":"M","licence":"MIT",
        "licence_url":"https://x.example","ctx_train":1,"capabilities":{"vision":false,"tools":false,"reasoning":false},
        "shape":{"layers":1,"embd":1,"heads":1,"kv_heads":1,"key_dim":1,"value_dim":1,"vocab":1},"note":"n"})";
}
std::string catalogue_of(const std::vector<std::string>& rows) {
    std::string out = R"({"schema":1,"models":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
    return out + "]}";
}

std::vector<json::Value> lines_of(const std::string& text) {
    std::vector<json::Value> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (auto v = json::parse(text.substr(at, end - at))) out.push_back(*v);
        at = end + 1;
    }
    return out;
}

TEST(DownloadsTool, AKilledDownloadResumesInANewProcessFromItsRecord) {
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    std::string filler(900 << 10, '\0');
    for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<char>(i * 131 >> 3);
    const std::string bytes = model_gguf("llama", "Tool Tiny").tail(filler).bytes();
    const std::string sha = sha256_hex(bytes);
    const std::string commit(40, 'c');
    const std::string file_target = "/tester/tiny-GGUF/resolve/" + commit + "/tiny-Q4_K_M.gguf";
    std::atomic<bool> slow{true};
    hub.set_handler([&](const HubRequest& r) {
        if (r.target.starts_with("/api/models/tester/tiny-GGUF"))
            return json_reply(R"({"id":"tester/tiny-GGUF","sha":")" + commit + R"(","siblings":[{"rfilename":"tiny-Q4_K_M.gguf","lfs":{"sha256":")" +
                              sha + R"(","size":)" + std::to_string(bytes.size()) + "}}]}");
        if (r.target.starts_with("/api/models/tester/gone-GGUF"))
            return json_reply(R"({"id":"tester/gone-GGUF","sha":")" + commit + R"(","siblings":[{"rfilename":"other.gguf","lfs":{"sha256":")" +
                              sha + R"(","size":5}}]})");
        if (r.target == file_target) {
            auto reply = file_reply(r, bytes);
            if (slow.load()) reply.throttle_bytes_per_s = 200 << 10;
            return reply;
        }
        return json_reply("{}", 404);
    });
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    write_file(dir / "catalogue.json",
               catalogue_of({one_file_row("tiny-dl", "Tiny Download", "tiny"), one_file_row("tiny-gone", "Tiny Gone", "gone"),
                             one_file_row("tiny-missing", "Tiny Missing", "missing")}));
    const std::string d = dir.path().string();
    const std::string env = "TOLVAR_TEST_CATALOGUE=" + (dir / "catalogue.json").string() +
                            " TOLVAR_TEST_DOWNLOAD_TUNING='{\"block_size\":65536,\"min_parallel_size\":262144,\"backoff_base_ms\":1}'";
    hub.clear_requests();

    auto killed = run_tool("downloads start " + d + " tiny-dl --answer allow_once",
                           {.env = env + " TOLVAR_KILL_AT=models::segments::record_saved"});
    EXPECT_EQ(killed.status, 70 << 8) << killed.text;
    auto record = models::segments::read_sidecar(models::ModelDirs::under(dir.path()), "tiny-dl");
    ASSERT_TRUE(record) << "the record was saved before the kill";
    std::uint64_t counted = 0;
    for (auto n : record->done) counted += n;
    ASSERT_GT(counted, 0u);
    // A request the kill cut off may have its row without the hub ever
    // reading it: rows are written before the request goes.
    auto hub_saw = [&](std::size_t from) {
        std::size_t n = 0;
        const auto seen = hub.requests();
        for (std::size_t i = from; i < seen.size(); ++i)
            n += seen[i].target == file_target || seen[i].target.starts_with("/api/models/");
        return n;
    };
    const std::size_t killed_rows = run_tool("network list " + d).json.size();
    EXPECT_GE(killed_rows, hub_saw(0));

    auto status = run_tool("downloads status " + d + " tiny-dl", {.env = env});
    EXPECT_EQ(status.json["state"], "paused") << status.text;
    EXPECT_EQ(status.json["received"], counted);

    const auto before = hub.requests().size();
    slow = false;
    auto resumed = run_tool("downloads start " + d + " tiny-dl --answer allow_once", {.env = env});
    ASSERT_EQ(resumed.status, 0) << resumed.text;
    const auto rows = lines_of(resumed.text);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front()["state"], "paused");
    EXPECT_EQ(rows.front()["received"], counted);
    EXPECT_EQ(rows.back()["state"], "done");

    // The new process asks only for what the record had not counted, and the
    // catalogue pin was asked for once in all.
    std::size_t pin_requests = 0;
    const auto all = hub.requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].target.starts_with("/api/models/")) ++pin_requests;
        if (i < before || all[i].target != file_target) continue;
        auto range = all[i].header("range");
        ASSERT_TRUE(range);
        const std::uint64_t start = std::stoull(range->substr(6));
        const std::size_t block = start / record->block;
        EXPECT_GE(start, block * record->block + record->done[block]) << *range;
    }
    EXPECT_EQ(pin_requests, 1u);
    EXPECT_EQ(read_file(dir / "models" / "active" / "tiny-dl.gguf"), bytes);
    EXPECT_TRUE(run_tool("downloads list " + d, {.env = env}).text.empty()) << "an installed model is not listed";

    // A catalogue row the hub's answer does not list is no download.
    hub.clear_requests();
    auto gone = run_tool("downloads start " + d + " tiny-gone --answer allow_once", {.env = env});
    EXPECT_EQ(gone.status, 1 << 8);
    EXPECT_EQ(lines_of(gone.text).back()["failure"], "unknown_model") << gone.text;
    ASSERT_EQ(hub.requests().size(), 1u) << "the pin request only";
    EXPECT_FALSE(std::filesystem::exists(dir / "models" / "catalogue-pins.json.tmp"));

    auto network = run_tool("network list " + d);
    ASSERT_TRUE(network.json.is_array());
    std::size_t file_requests = 0;
    for (std::size_t i = before; i < all.size(); ++i)
        file_requests += all[i].target == file_target || all[i].target.starts_with("/api/models/");
    EXPECT_EQ(network.json.size() - killed_rows, file_requests + 1)
        << "one ledger row per request after the kill, the unlisting answer included";

    // A repository the hub does not have says so, at its first answer.
    hub.clear_requests();
    auto missing = run_tool("downloads start " + d + " tiny-missing --answer allow_once", {.env = env});
    EXPECT_EQ(missing.status, 1 << 8);
    EXPECT_EQ(lines_of(missing.text).back()["failure"], "not_found") << missing.text;
    EXPECT_EQ(lines_of(missing.text).back()["error"], "Hugging Face has no such repository or file any more, so nothing was downloaded.");
    ASSERT_EQ(hub.requests().size(), 1u) << "the pin request only";
}

TEST(DownloadsTool, ADiskThatFillsDuringTheDownloadDeletesThePartFile) {
    // The incoming folder is a tmpfs of its own (a private mount namespace),
    // filled up from outside the tool once its part file has begun.
    TOLVAR_NEEDS(std::system("unshare -rm true 2>/dev/null") == 0, "unshare(1) with user and mount namespaces");
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    const std::string bytes = model_gguf("llama", "Tool Full").tail(std::string(900 << 10, 'f')).bytes();
    const std::string commit(40, 'e');
    const std::string file_target = "/tester/full-GGUF/resolve/" + commit + "/full-Q4_K_M.gguf";
    hub.set_handler([&](const HubRequest& r) {
        if (r.target.starts_with("/api/models/tester/full-GGUF"))
            return json_reply(R"({"id":"tester/full-GGUF","sha":")" + commit + R"(","siblings":[{"rfilename":"full-Q4_K_M.gguf","lfs":{"sha256":")" +
                              sha256_hex(bytes) + R"(","size":)" + std::to_string(bytes.size()) + "}}]}");
        if (r.target != file_target) return json_reply("{}", 404);
        auto reply = file_reply(r, bytes);
        reply.throttle_bytes_per_s = 150 << 10;
        return reply;
    });
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    write_file(dir / "catalogue.json", catalogue_of({one_file_row("tiny-full", "Tiny Full", "full")}));
    const auto incoming = dir / "models" / "incoming";
    std::filesystem::create_directories(incoming);
    // A download needs its size and 1 GiB free: the tmpfs passes that check, then fills.
    write_file(dir / "run.sh", "set -e\n"
                               "mount -t tmpfs -o size=1040m tmpfs \"$IN\"\n"
                               "\"$TOOL\" downloads start \"$DIR\" tiny-full --answer allow_once > \"$OUT\" &\n"
                               "pid=$!\n"
                               "while [ ! -s \"$IN/tiny-full.part\" ]; do sleep 0.01; done\n"
                               // Filled at once, so the disk is full while the transfer still runs.
                               "avail=$(df --output=avail -B1 \"$IN\" | tail -n 1)\n"
                               "fallocate -l $((avail - 1048576)) \"$IN/fill\" 2>/dev/null || true\n"
                               "dd if=/dev/zero of=\"$IN/fill\" bs=64k oflag=append conv=notrunc 2>/dev/null || true\n"
                               "status=0; wait $pid || status=$?\n"
                               "ls \"$IN\" > \"$OUT.ls\"\n"
                               "exit $status\n");
    const std::string command = "TOLVAR_TEST_CATALOGUE=" + (dir / "catalogue.json").string() +
                                " TOLVAR_TEST_DOWNLOAD_TUNING='{\"block_size\":65536,\"min_parallel_size\":262144}'" +
                                " TOOL=" + std::string(TOLVAR_BINARY_DIR) + "/tools/tolvar-core DIR=" + dir.path().string() +
                                " IN=" + incoming.string() + " OUT=" + (dir / "out").string() + " unshare -rm sh " +
                                (dir / "run.sh").string() + " 2>/dev/null";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 1 << 8);
    const auto rows = lines_of(read_file(dir / "out"));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back()["failure"], "space_ran_out") << read_file(dir / "out");
    EXPECT_EQ(read_file(dir / "out.ls"), "fill\n") << "the part file and its record are gone";
}

TEST(DownloadsTool, AnOverlongHubAnswerEndsTheDownloadAsFailedWithItsOwnSentence) {
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    hub.set_handler([](const HubRequest& r) {
        // A valid start, then more than the 4 MiB a hub answer may take.
        if (r.target.starts_with("/api/models/tester/huge-GGUF"))
            return json_reply(R"({"id":"tester/huge-GGUF","note":")" + std::string(5 << 20, 'n') + R"("})");
        return json_reply("{}", 404);
    });
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    write_file(dir / "catalogue.json", catalogue_of({one_file_row("tiny-huge", "Tiny Huge", "huge")}));
    const std::string d = dir.path().string();
    const std::string env = "TOLVAR_TEST_CATALOGUE=" + (dir / "catalogue.json").string();
    auto started = run_tool("downloads start " + d + " tiny-huge --answer allow_once", {.env = env});
    EXPECT_EQ(started.status, 1 << 8) << started.text;
    const auto rows = lines_of(started.text);
    ASSERT_FALSE(rows.empty()) << started.text;
    EXPECT_EQ(rows.back()["state"], "failed") << started.text;
    EXPECT_EQ(rows.back()["failure"], "answer_too_large") << started.text;
    EXPECT_EQ(rows.back()["error"], "Hugging Face sent a longer answer about this model than Tolvar reads, so the download stopped.")
        << started.text;
    EXPECT_EQ(started.text.find("Can't reach"), std::string::npos) << started.text;
}

// A folder at a catalogue row's installed name, which no download can
// replace: the tool's download stops before the hub is asked anything (its
// pin or its file), naming the folder, and leaves it where it was.
TEST(DownloadsTool, AFolderAtTheInstalledNameStopsTheDownloadBeforeTheHubIsAsked) {
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    hub.clear_requests();
    hub.set_handler([](const HubRequest&) { return json_reply("{}", 404); });
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    write_file(dir / "catalogue.json", catalogue_of({one_file_row("tiny-held", "Tiny Held", "held")}));
    std::filesystem::create_directories(dir / "models" / "active" / "tiny-held.gguf");
    const std::string env = "TOLVAR_TEST_CATALOGUE=" + (dir / "catalogue.json").string();
    auto started = run_tool("downloads start " + dir.path().string() + " tiny-held --answer allow_once", {.env = env});
    EXPECT_EQ(started.status, 1 << 8) << started.text;
    const auto rows = lines_of(started.text);
    ASSERT_FALSE(rows.empty()) << started.text;
    EXPECT_EQ(rows.back()["state"], "failed") << started.text;
    EXPECT_EQ(rows.back()["failure"], "not_a_file") << started.text;
    EXPECT_EQ(rows.back()["found"], "folder") << started.text;
    EXPECT_TRUE(hub.requests().empty()) << hub.requests().front().target;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "models" / "active" / "tiny-held.gguf"));
}

// Offline (the hub's port refuses every connection): a row never checked on
// the hub shows no total, as Discover shows it no size, while a checked one
// shows its estimate; and each try is in the ledger as tried and not
// connected, with nothing sent.
TEST(DownloadsTool, AnOfflineTryShowsOnlyTheSizesDiscoverShowsAndIsLedgeredAsNotConnected) {
    ClosedPort closed;
    ASSERT_NE(closed.port(), 0) << "no port of 127.0.0.1 could be held";
    std::string checked = one_file_row("tiny-checked", "Tiny Checked", "checked");
    checked.insert(checked.rfind('}'), R"(,"hub_verified":true)");
    for (const auto& [row, id, total] : {std::tuple{one_file_row("tiny-unchecked", "Tiny Unchecked", "unchecked"), "tiny-unchecked", 0},
                                         std::tuple{checked, "tiny-checked", 900000}}) {
        SCOPED_TRACE(id);
        TempDir dir;
        { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
        write_file(dir / "catalogue.json", catalogue_of({row}));
        const std::string d = dir.path().string();
        const std::string env = "TOLVAR_TEST_CATALOGUE=" + (dir / "catalogue.json").string() + " TOLVAR_TEST_HUB=127.0.0.1:" +
                                std::to_string(closed.port()) +
                                " TOLVAR_TEST_DOWNLOAD_TUNING='{\"block_size\":65536,\"min_parallel_size\":262144,\"backoff_base_ms\":1}'";
        auto started = run_tool("downloads start " + d + " " + id + " --answer allow_once", {.env = env});
        const auto rows = lines_of(started.text);
        ASSERT_FALSE(rows.empty()) << started.text;
        for (const auto& r : rows) EXPECT_EQ(r["total"], json::Value(total)) << started.text;
        auto listed = run_tool("network list " + d);
        ASSERT_EQ(listed.status, 0) << listed.text;
        const auto events = lines_of(listed.text);
        std::size_t tries = 0;
        for (const auto& e : events) {
            const json::Value& list = e.is_array() ? e : e["events"];
            if (!list.is_array()) continue;
            for (const auto& ev : list) {
                ++tries;
                EXPECT_EQ(ev["outcome"], "not_connected") << listed.text;
                EXPECT_EQ(ev["bytesOut"], json::Value(0)) << listed.text;
                EXPECT_EQ(ev["bytesIn"], json::Value(0)) << listed.text;
            }
        }
        EXPECT_GE(tries, 1u) << listed.text;
    }
}

TEST(DownloadsTool, UsageAndRefusals) {
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    const std::string d = dir.path().string();
    EXPECT_EQ(run_tool("downloads frob " + d + " x").status, 2 << 8);
    EXPECT_EQ(run_tool("downloads start " + d).status, 2 << 8);
    auto refused = run_tool("downloads start " + d + " qwen3-8b.mmproj");
    EXPECT_EQ(refused.status, 1 << 8);
    EXPECT_NE(refused.text.find("qwen3-8b.mmproj is not in the model catalogue or your search results"), std::string::npos) << refused.text;
}

TEST(DownloadsTool, ASplitCatalogueRowDownloadsEveryPartAndInstallsThemAsOneModel) {
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    const std::vector<std::string> names{"split-Q4-00001-of-00003.gguf", "split-Q4-00002-of-00003.gguf",
                                         "split-Q4-00003-of-00003.gguf"};
    const std::vector<std::string> bytes{model_gguf("llama", "Split Tiny").tail(std::string(300 << 10, 'a')).bytes(),
                                         std::string(200 << 10, 'b'), std::string(100 << 10, 'c')};
    const std::string commit(40, 'd');
    std::string siblings;
    for (std::size_t i = 0; i < names.size(); ++i)
        siblings += fmt::format(R"({}{{"rfilename":"{}","lfs":{{"sha256":"{}","size":{}}}}})", i ? "," : "", names[i],
                                sha256_hex(bytes[i]), bytes[i].size());
    hub.set_handler([&](const HubRequest& r) {
        if (r.target.starts_with("/api/models/tester/split-GGUF"))
            return json_reply(R"({"id":"tester/split-GGUF","sha":")" + commit + R"(","siblings":[)" + siblings + "]}");
        for (std::size_t i = 0; i < names.size(); ++i)
            if (r.target == "/tester/split-GGUF/resolve/" + commit + "/" + names[i]) return file_reply(r, bytes[i]);
        return json_reply("{}", 404);
    });
    TempDir dir;
    { auto conn = open_migrated_store(dir / "tolvar.sqlite3"); }
    // The sizes are estimates until the hub's answer pins them.
    write_file(dir / "catalogue.json", R"({"schema":1,"models":[{"id":"tiny-split","name":"Tiny Split","family":"F",
        "quant":"Q4","repo":"tester/split-GGUF","filename":"split-Q4-00001-of-00003.gguf","size_bytes":600000,
        "parts":[{"filename":"split-Q4-00001-of-00003.gguf","size_bytes":300000},
                 {"filename":"split-Q4-00002-of-00003.gguf","size_bytes":200000},
                 {"filename":"split-Q4-00003-of-00003.gguf","size_bytes":100000}],
        "provider":"M","licence":"MIT","licence_url":"https://x.example","ctx_train":1,
        "capabilities":{"vision":false,"tools":false,"reasoning":false},"hub_verified":true,
        "shape":{"layers":1,"embd":1,"heads":1,"kv_heads":1,"key_dim":1,"value_dim":1,"vocab":1},"note":"n"}]})");
    const std::string d = dir.path().string();
    const std::string env = "TOLVAR_TEST_CATALOGUE=" + (dir / "catalogue.json").string();
    hub.clear_requests();

    auto run = run_tool("downloads start " + d + " tiny-split --answer allow_once", {.env = env});
    ASSERT_EQ(run.status, 0) << run.text;
    EXPECT_EQ(lines_of(run.text).back()["state"], "done") << run.text;
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_file(dir / "models" / "active" / "tiny-split" / names[i]), bytes[i]) << names[i];
    std::set<std::string> asked;
    for (const auto& r : hub.requests()) asked.insert(r.target);
    for (const auto& name : names) EXPECT_TRUE(asked.contains("/tester/split-GGUF/resolve/" + commit + "/" + name)) << name;

    // One installed model whose record lists the parts in order, under the first part's digest.
    auto record = json::parse(read_file(dir / "models" / "active" / "tiny-split.json"));
    ASSERT_TRUE(record) << "the installed record";
    EXPECT_EQ((*record)["sha256"], sha256_hex(bytes[0]));
    EXPECT_EQ((*record)["size_bytes"], bytes[0].size() + bytes[1].size() + bytes[2].size());
    ASSERT_EQ((*record)["parts"].size(), 3u);
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*record)["parts"][i]["filename"], names[i]);
    auto pins = json::parse(read_file(dir / "models" / "catalogue-pins.json"));
    ASSERT_TRUE(pins);
    EXPECT_EQ((*pins)["pins"][0]["parts"].size(), 3u) << "every part's digest is pinned";
}

}  // namespace
}  // namespace tolvar::testing
