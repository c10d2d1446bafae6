/*
 * Sets up what tests need to run the real engine program: tiny models made by a node script,
 * supervisor options with the app as sitter, and a complete data folder with an attached host.
 * EngineScript and MeddleAtGate work through environment variables, which belong to the whole
 * process, so two of the same kind must not overlap. Problems are reported with EXPECT_ and
 * ADD_FAILURE, because gtest's fatal checks cannot be used in constructors or in functions that
 * return a value.
 */
#include "companion_rig.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/embedding.h"
#include "inference/subprocess.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name alone is the cache key: a second call with the same name but another kind or other
// arguments gets the first file. Use a new name for each variant.
fs::path tiny_model(const std::string& name, const std::string& kind, std::vector<std::string> extra) {
    static TempDir folder;
    static std::mutex mutex;
    static std::map<std::string, fs::path> made;
    // Held while the maker runs, so two threads asking for one name make it once.
    std::lock_guard lock(mutex);
    if (auto it = made.find(name); it != made.end()) return it->second;
    const fs::path out = folder / name;
    std::vector<std::string> args{(fs::path(TOLVAR_SOURCE_DIR) / "tools" / "tiny-model" / "make-tiny-model.mjs").string(),
                                  "--kind", kind, "--out", out.string()};
    for (auto& arg : extra) args.push_back(std::move(arg));
    auto run = inference::subprocess::output_with_timeout({"node", args, std::nullopt}, 120000ms);
    if (!run || run->status != 0)
        ADD_FAILURE() << "the tiny model maker failed: " << (run ? run->stderr_text : run.error().text());
    made.emplace(name, out);
    return out;
}

EngineScript::EngineScript() {
    // The file exists before the variable names it, and only engines started afterwards inherit
    // the variable.
    write_file(dir / "engine-script.txt", "");
    EXPECT_EQ(::setenv("TOLVAR_ENGINE_SCRIPT", (dir / "engine-script.txt").c_str(), 1), 0);
}

EngineScript::~EngineScript() { ::unsetenv("TOLVAR_ENGINE_SCRIPT"); }

// Reads 0001.json, 0002.json and so on up to the first missing number; with no 0001.json the
// result is empty.
std::vector<std::string> EngineScript::ranked() const {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
        const fs::path body = dir / "engine-script.txt.ranked" / fmt::format("{:04}.json", n);
        if (!fs::exists(body)) return out;
        out.push_back(read_file(body));
    }
}

fs::path engine_program() { return fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine"; }

engine::SupervisorOptions test_supervisor_options() {
    auto options = engine::companion::supervisor_options();
    options.load_limit = 60s;
    const fs::path app = fs::path(TOLVAR_BINARY_DIR) / "app" / "tolvar";
    EXPECT_TRUE(fs::exists(app)) << "the app must be built: the engine runs behind its sitter";
    options.sitter_program = app;
    options.always_sit = true;
    return options;
}

MeddleAtGate::MeddleAtGate(const fs::path& gate, const std::string& point, std::function<void()> meddle) {
    ::setenv("TOLVAR_GATE_AT", point.c_str(), 1);
    ::setenv("TOLVAR_GATE_DIR", gate.c_str(), 1);
    // Both captures are copies or moved in, because the thread outlives the constructor's
    // arguments.
    meddler_ = std::thread([gate, meddle = std::move(meddle)] {
        const fs::path entered = gate / ("entered-" + std::to_string(::getpid()));
        // Waits at most about 10 s (1000 steps of 10 ms), then goes on anyway, so the join in the
        // destructor ends even if the gate is never reached.
        for (int i = 0; i < 1000 && !fs::exists(entered); ++i) std::this_thread::sleep_for(10ms);
        meddle();
        // Written only after `meddle` has returned, since this file is what lets the held code go
        // on.
        write_file(gate / "go", "");
    });
}

MeddleAtGate::~MeddleAtGate() {
    // Joined first, so whatever `meddle` refers to in the test is no longer in use once this
    // object is gone.
    meddler_.join();
    ::unsetenv("TOLVAR_GATE_AT");
}

}  // namespace tolvar::testing

#include "inference/qualified_model.h"
#include "settings/store.h"
#include "support/migrated_store.h"

namespace tolvar::testing {

namespace {
// Fixed figures, 64 GiB free of 128 GiB, keep the outcome independent of the machine's own memory;
// the hardware probe below reports the same.
class PlentyOfMemory final : public engine::guard::MemoryProbe {
public:
    std::optional<std::uint64_t> available_bytes() override { return 64ULL << 30; }
    std::optional<std::uint64_t> total_bytes() override { return 128ULL << 30; }
};
}  // namespace

// `data` is built from `dir`, so `dir` must stay declared before it.
QualifiedRig::QualifiedRig(std::uint32_t ctx) : data(dir / "data") {
    fs::create_directories(data);
    db = std::make_shared<db::ChatDb>(open_migrated_store(data / "tolvar.sqlite3"));
    auto options = test_supervisor_options();
    options.log_dir = data / "logs";
    supervisor = std::shared_ptr<engine::EngineSupervisor>(
        engine::EngineSupervisor::with_options(engine_program(), std::move(options)));
    host = engine::EngineHost::create(supervisor, data, db, std::nullopt);
    host->set_memory_probe(std::make_shared<PlentyOfMemory>());
    host->set_hardware_probe([] { return models::hardware::HardwareInfo{.total_memory = 128ULL << 30, .available_memory = 64ULL << 30}; });
    host->set_cpu_counts({2, std::nullopt});

    const fs::path model = data / "model.gguf";
    fs::copy_file(tiny_model("qualified-chat.gguf", "chat"), model);
    inference::test_hooks::set_expected_digest(inference::engine::hash_file(model).value());
    EXPECT_TRUE(inference::reconnect_stored_model(model));
    if (auto id = host->pinned_local_id()) {
        // Doubled braces are literal ones for fmt; only the value of ctx_size is filled in, as in
        // "ctx_size":2048.
        const std::string settings = fmt::format(
            R"({{"ctx_size":{},"n_gpu_layers":0,"flash_attn":false,"cache_type_k":"f16","cache_type_v":"f16","threads":null,"spec_mode":"off","storage_streaming":false}})",
            ctx);
        auto stored = db->with_conn([&](db::Connection& conn) -> Result<> {
            return settings::SettingsStore(conn).put_json("model:" + *id, json::parse(settings).value());
        });
        EXPECT_TRUE(stored) << stored.error().message();
    } else {
        ADD_FAILURE() << "the host does not list model.gguf";
    }
    // Attached last, once the model is proved and its settings are stored.
    inference::attach_engine_host(host);
}

QualifiedRig::~QualifiedRig() {
    // Detached first, so that no answer reaches the host while it unloads. The database is
    // released after that, and the folder goes last, with the members.
    inference::detach_engine_host();
    inference::clear_engine();
    inference::test_hooks::set_expected_digest(std::nullopt);
    host->unload();
    (void)db->release();
}

}  // namespace tolvar::testing
