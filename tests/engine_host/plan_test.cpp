/*
 * Checks what the engine host decides around a start: thread counts, recommended settings, which
 * model is chosen, the launch plan, the preflight answer, and the views made from engine states.
 * Where models are needed, fake GGUF files are installed through a HostRig, their JSON records or
 * the stored settings are edited, free memory is set through the probe, and the host is then
 * asked. Those files cannot be loaded, so the checks look at returned plans, messages and views
 * rather than at a running engine. A record can be edited only after the install that writes it,
 * and before the host is asked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/host.h"
#include "engine/slots.h"
#include "host_rig.h"
#include "models/catalogue.h"
#include "support/temp_dir.h"

namespace tolvar::engine {
namespace {

namespace fs = std::filesystem;
using testing::HostRig;
using testing::write_fake_gguf;
using testing::write_file;
constexpr std::uint64_t MiB = 1ULL << 20;
constexpr std::uint64_t GiB = 1ULL << 30;

// Puts success and failure into one string, so a single comparison covers both and a mismatch
// prints what was chosen or why nothing was.
std::string error_text(const Result<std::string>& r) { return r ? "chose " + *r : r.error().message(); }

TEST(EngineConfigThreads, CoreCountsGiveThreadCounts) {
    struct Case {
        CpuCounts cpus;
        std::optional<std::uint32_t> setting;
        std::optional<std::uint32_t> threads;
        std::optional<std::uint32_t> threads_batch;
    };
    // Each row gives the physical and performance core counts, the person's own thread setting,
    // then the expected threads and batch threads. Four cores give 3 threads and three give 2, one
    // fewer than the cores; ten leave the count unset. Ten performance cores out of ten are no
    // hybrid and behave like plain ten. A setting of 5 wins over the 8 performance cores and
    // leaves the batch count unset.
    const Case cases[] = {
        {{12, 8}, std::nullopt, 8, 8},   // hybrid: the performance cores
        {{4, std::nullopt}, std::nullopt, 3, std::nullopt},
        {{3, std::nullopt}, std::nullopt, 2, std::nullopt},
        {{10, std::nullopt}, std::nullopt, std::nullopt, std::nullopt},
        {{10, 10}, std::nullopt, std::nullopt, std::nullopt},
        {{std::nullopt, std::nullopt}, std::nullopt, std::nullopt, std::nullopt},
        {{12, 8}, 5, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        settings::ModelSettings s;
        s.ctx_size = 2048;
        s.threads = c.setting;
        const auto config = engine_config("/m.gguf", s, std::nullopt, c.cpus);
        EXPECT_EQ(config.threads, c.threads);
        EXPECT_EQ(config.threads_batch, c.threads_batch);
        // These values must not depend on the core counts, so they are checked for every row.
        EXPECT_EQ(config.parallel, 1u);
        EXPECT_TRUE(config.jinja && config.reasoning_deepseek);
    }
}

TEST(EngineConfigThreads, CountsComeFromTheTopologyOfSys) {
    testing::TempDir sys;
    // One pair of package and core id per logical CPU. The six CPUs make four distinct pairs:
    // (0,0), (0,1), (0,2) and (1,0). Counting core ids alone would give 3, because core 0 exists
    // in both packages.
    const std::pair<int, int> topology[] = {{0, 0}, {0, 0}, {0, 1}, {0, 1}, {0, 2}, {1, 0}};
    for (int cpu = 0; cpu < 6; ++cpu) {
        const auto folder = sys / ("devices/system/cpu/cpu" + std::to_string(cpu) + "/topology");
        fs::create_directories(folder);
        write_file(folder / "physical_package_id", std::to_string(topology[cpu].first) + "\n");
        write_file(folder / "core_id", std::to_string(topology[cpu].second) + "\n");
    }
    // The name starts with "cpu" but belongs to no processor, so the reader must not count it.
    fs::create_directories(sys / "devices/system/cpu/cpufreq");
    auto counts = CpuCounts::read(sys.path());
    EXPECT_EQ(counts.physical, 4u);
    EXPECT_EQ(counts.performance, std::nullopt) << "not a hybrid processor";
    fs::create_directories(sys / "devices/cpu_core");
    // CPUs 0 to 3 are two threads each of cores (0,0) and (0,1), so the range stands for 2
    // performance cores, not 4. The counts are read again because the first result was taken
    // before this file existed.
    write_file(sys / "devices/cpu_core/cpus", "0-3\n");
    counts = CpuCounts::read(sys.path());
    EXPECT_EQ(counts.performance, 2u);
}

TEST(RecommendedSettings, ContextAndCachesFollowTheModel) {
    HostRig rig;
    // Only the fields that vary between the cases are parameters; the key and value lengths are
    // kept equal.
    auto model = [](std::uint64_t ctx, std::string arch, std::uint64_t key) {
        InstalledModel m;
        m.id = "m";
        m.name = "M";
        m.size_bytes = 1000;
        m.gguf.architecture = std::move(arch);
        m.gguf.context_length = ctx;
        m.gguf.key_length = key;
        m.gguf.value_length = key;
        return m;
    };
    // The recommendation stays within bounds: a trained context of 131,072 comes down to 4,096,
    // and one of 128 goes up to 256.
    auto big = rig.host->recommended_settings(model(131072, "llama", 128));
    EXPECT_EQ(big.ctx_size, 4096u);
    EXPECT_EQ(big.cache_type_k, settings::CacheKind::q8_0);
    EXPECT_TRUE(big.flash_attn);
    EXPECT_EQ(big.n_gpu_layers, -1);
    EXPECT_EQ(rig.host->recommended_settings(model(128, "llama", 128)).ctx_size, 256u);
    // The capital letter shows that the architecture is matched whatever its case. This one gets
    // neither flash attention nor a quantised cache.
    auto grok = rig.host->recommended_settings(model(8192, "Grok", 128));
    EXPECT_FALSE(grok.flash_attn);
    EXPECT_EQ(grok.cache_type_v, settings::CacheKind::f16);
    // A q8_0 cache packs values in blocks of 32. A key length of 128 is four whole blocks, while
    // 80 is two and a half, so the caches fall back to f16 and flash attention stays on.
    auto odd = rig.host->recommended_settings(model(8192, "llama", 80));
    EXPECT_TRUE(odd.flash_attn);
    EXPECT_EQ(odd.cache_type_k, settings::CacheKind::f16);
}

TEST(HardwareCache, AProbeThatHangsIsWaitedForAtMostFiveSeconds) {
    HostRig rig;
    // Holds the probe inside its call until the test opens it, and counts how often the probe was
    // entered.
    struct Latch {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        int calls = 0;
    };
    // Shared with the probe's closure, so the latch stays alive for a probe call that runs on
    // after the test's own reference is gone.
    auto latch = std::make_shared<Latch>();
    rig.host->set_hardware_probe([latch]() -> std::optional<models::hardware::HardwareInfo> {
        std::unique_lock lock(latch->mutex);
        ++latch->calls;
        latch->cv.wait(lock, [&] { return latch->open; });
        return models::hardware::HardwareInfo{.total_memory = 16 * GiB, .available_memory = 8 * GiB};
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.host->hardware());
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound proves that the host really waited for the probe; the upper one leaves room
    // for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(6500));
    // The probe is still blocked here, so the quick empty answer shows that the wait is not served
    // a second time.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.host->hardware());
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(100)) << "past the limit: at once";
    {
        // The flag changes under the mutex the probe waits with, so the probe cannot check it,
        // miss the change and then sleep through the notification.
        std::lock_guard lock(latch->mutex);
        latch->open = true;
        EXPECT_EQ(latch->calls, 1) << "callers never run the probe themselves";
    }
    latch->cv.notify_all();
    // The probe finishes on another thread, so its result is polled for, up to 100 times with 10
    // ms between.
    for (int i = 0; i < 100 && !rig.host->hardware(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto now = rig.host->hardware_now();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->total_memory, 16 * GiB);
    // The rig's memory probe reports 64 GiB free and the hardware probe 16 GiB in total, so the
    // answer is the smaller, 16 GiB. The 8 GiB the hardware probe called available is not used.
    EXPECT_EQ(now->available_memory, 16 * GiB) << "this moment's free memory, lowered to the total";
}

TEST(GroupDigits, CommasBetweenGroupsOfThree) {
    // 256 needs no comma, and 1234567 starts with a group of one digit, so both edges of the
    // grouping are covered.
    EXPECT_EQ(group_digits(8192), "8,192");
    EXPECT_EQ(group_digits(256), "256");
    EXPECT_EQ(group_digits(1234567), "1,234,567");
}

// A model whose shape is known, so the estimate counts its cache.
void install_shaped(HostRig& rig, const std::string& id, std::uint64_t key_length) {
    // The file can be small because the shape is written into the registry's record afterwards,
    // and the plan takes it from there. Installing records only the architecture and context
    // length.
    write_fake_gguf(rig.dir / (id + ".gguf"), 1 * MiB);
    rig.install(id, id, rig.dir / (id + ".gguf"));
    const auto record_path = rig.data / "models" / "active" / (id + ".json");
    auto record = json::parse(testing::read_file(record_path)).value();
    record["gguf"]["block_count"] = 32;
    record["gguf"]["head_count"] = 32;
    record["gguf"]["head_count_kv"] = 8;
    // The one figure the callers vary: 128 lets the plan use q8_0 caches, 80 keeps it at f16.
    record["gguf"]["key_length"] = key_length;
    record["gguf"]["value_length"] = key_length;
    record["gguf"]["vocab_size"] = 32000;
    write_file(record_path, record.dump(2));
}

// Replaces the 4,096 that HostRig::install records, so it has to run after the install.
void set_trained_context(HostRig& rig, const std::string& id, std::uint64_t ctx) {
    const auto record_path = rig.data / "models" / "active" / (id + ".json");
    auto record = json::parse(testing::read_file(record_path)).value();
    record["gguf"]["context_length"] = ctx;
    write_file(record_path, record.dump(2));
}

// A split model's plan hands the engine every part, in order, each as the
// registry keeps it (the file a link led to), and counts every part's bytes;
// a part whose kept file became a link since is no model, named.
TEST(LaunchPlan, ASplitModelsPlanCarriesEveryPartAndRefusesOneAtALink) {
    HostRig rig;
    install_shaped(rig, "split", 80);
    const fs::path active = rig.data / "models" / "active";
    const fs::path first = active / "split" / "m-00001-of-00002.gguf";
    fs::create_directories(first.parent_path());
    // The single installed file becomes the first part, a regular file in a folder of its own. The
    // second part is a link to a file outside the data folder, whose name holds a space.
    fs::rename(active / "split.gguf", first);
    const fs::path elsewhere = rig.dir / "second half.gguf";
    write_fake_gguf(elsewhere, 2 * MiB);
    fs::create_symlink(elsewhere, first.parent_path() / "m-00002-of-00002.gguf");
    auto record = json::parse(testing::read_file(active / "split.json")).value();
    const auto one = fs::file_size(first), two = fs::file_size(elsewhere);
    // The record's total has to cover both parts, since the registry wrote it for a single file.
    record["size_bytes"] = one + two;
    record["parts"] = json::Value::array();
    record["parts"].push_back({{"filename", "m-00001-of-00002.gguf"}, {"sha256", "a"}, {"size_bytes", one}});
    record["parts"].push_back({{"filename", "m-00002-of-00002.gguf"}, {"sha256", "b"}, {"size_bytes", two}});
    write_file(active / "split.json", record.dump(2));

    auto plan = rig.host->plan_start("split");
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->config.model, first);
    // The parts after the first are listed separately, and the linked one appears as the file it
    // leads to, not as the link.
    EXPECT_EQ(plan->config.model_parts, std::vector<fs::path>{fs::canonical(elsewhere)});
    EXPECT_EQ(plan->config.file_bytes(), one + two);

    // The bytes can still be reached, but the file the part's link leads to is now a link itself.
    // The plan must refuse that second link rather than follow it.
    fs::rename(elsewhere, rig.dir / "moved.gguf");
    fs::create_symlink(rig.dir / "moved.gguf", elsewhere);
    EXPECT_FALSE(rig.host->plan_start("split")) << "a part at a link is no model";
}

TEST(LaunchPlan, AContextThatDoesNotFitStepsDown) {
    HostRig rig;
    install_shaped(rig, "compact", 128);  // q8_0 caches recommended
    install_shaped(rig, "plain", 80);     // f16 only
    auto full = rig.host->plan_start("compact");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->config.ctx_size, 4096u);
    EXPECT_FALSE(full->notice);
    // The later steps use the plan's own figure, so they do not depend on how the estimate is made
    // up.
    const auto needed_4096 = full->needed_bytes;

    // One byte too few is enough to rule out 4,096 tokens, and the next candidate that fits is
    // 2,048.
    rig.memory->available = needed_4096 - 1;
    auto stepped = rig.host->plan_start("compact");
    ASSERT_TRUE(stepped);
    EXPECT_EQ(stepped->config.ctx_size, 2048u);
    EXPECT_EQ(stepped->config.cache_type_k, CacheKind::q8_0);
    EXPECT_LT(stepped->needed_bytes, needed_4096);
    EXPECT_EQ(stepped->notice, "Using a 2048-token context window so the model fits available memory.");

    // The model file alone takes 1 MiB of these 2 MiB, and no context on the ladder fits in what
    // is left.
    rig.memory->available = 2 * MiB;
    auto refused = rig.host->plan_start("plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->config.ctx_size, 4096u) << "every candidate refused: the plan stays as it was";
    EXPECT_EQ(refused->config.cache_type_k, CacheKind::f16);
    EXPECT_FALSE(refused->notice);

    // The memory is as short as in the first case, but the context is now the person's own choice,
    // so the plan keeps it.
    rig.set_setting("model:compact", R"({"ctx_size":4096,"n_gpu_layers":-1,"flash_attn":true,"cache_type_k":"q8_0","cache_type_v":"q8_0","threads":null,"spec_mode":"off","storage_streaming":false})");
    rig.memory->available = needed_4096 - 1;
    auto stored = rig.host->plan_start("compact");
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->config.ctx_size, 4096u) << "stored settings are never changed by the memory check";

    // A record this version cannot read is no stored choice: it plans as none does.
    rig.set_setting("model:compact", "5");
    auto unreadable = rig.host->plan_start("compact");
    ASSERT_TRUE(unreadable) << unreadable.error().message();
    EXPECT_EQ(unreadable->config.ctx_size, 2048u);
    EXPECT_EQ(unreadable->notice, stepped->notice);
}

TEST(LaunchPlan, AStoredContextPastTheTrainedOneRunsAtTheTrainedOne) {
    HostRig rig;
    install_shaped(rig, "short", 128);
    set_trained_context(rig, "short", 4096);
    // planned_ctx takes no model id and follows the default, so the default has to name this
    // model.
    rig.set_setting("default_model", R"("local/short")");
    const std::string tail = R"(,"n_gpu_layers":-1,"flash_attn":true,"cache_type_k":"f16","cache_type_v":"f16","threads":null,"spec_mode":"off","storage_streaming":false})";
    // The smaller of the stored and the trained context wins: 32,768 comes down to 4,096, while
    // 2,048 is already below it and stays.
    for (const auto& [stored, runs] : {std::pair{32768u, 4096u}, {2048u, 2048u}}) {
        rig.set_setting("model:short", "{\"ctx_size\":" + std::to_string(stored) + tail);
        auto plan = rig.host->plan_start("short");
        ASSERT_TRUE(plan) << plan.error().message();
        EXPECT_EQ(plan->config.ctx_size, runs) << stored;
        EXPECT_EQ(rig.host->planned_ctx(), runs) << "the counter's window before the load is the one the load uses";
    }
}

TEST(LaunchPlan, TheEstimateCountsTheCacheKindThePersonChose) {
    HostRig rig;
    install_shaped(rig, "wide", 128);
    install_shaped(rig, "narrow", 128);
    // At the recorded 4,096 the stored 8,192 would be cut down, and the cache would be half of
    // what the sum below counts.
    for (const char* id : {"wide", "narrow"}) set_trained_context(rig, id, 32768);
    const std::string tail = R"(,"threads":null,"spec_mode":"off","storage_streaming":false})";
    rig.set_setting("model:wide", R"({"ctx_size":8192,"n_gpu_layers":-1,"flash_attn":true,"cache_type_k":"f16","cache_type_v":"f16")" + tail);
    rig.set_setting("model:narrow", R"({"ctx_size":8192,"n_gpu_layers":-1,"flash_attn":true,"cache_type_k":"q8_0","cache_type_v":"q8_0")" + tail);
    auto wide = rig.host->plan_start("wide");
    auto narrow = rig.host->plan_start("narrow");
    ASSERT_TRUE(wide && narrow);
    // 32 layers × 8 heads × 128 × 2 (keys and values) × 8192 tokens at 2 and 1.0625 bytes.
    const double cache_gap = 32.0 * 8 * 128 * 2 * 8192 * (2.0 - 1.0625);
    // The sum is 536,870,912 cached values times 0.9375 bytes, which is 480 MiB. The 1.0625 comes
    // from q8_0 storing 32 values in 34 bytes. The real difference may be larger, so this is a
    // lower bound.
    EXPECT_GE(static_cast<double>(wide->needed_bytes - narrow->needed_bytes), cache_gap);
}

TEST(LaunchPlan, SwitchesAndPlanningTouchNoSlotFile) {
    HostRig rig;
    write_fake_gguf(rig.dir / "a.gguf", 10 * MiB);
    rig.install("alpha", "Alpha", rig.dir / "a.gguf");
    rig.set_setting("model:alpha", R"({"ctx_size":2048,"n_gpu_layers":-1,"flash_attn":true,"cache_type_k":"f16","cache_type_v":"f16","threads":null,"spec_mode":"n_gram","storage_streaming":false})");
    auto plan = rig.host->plan_start("alpha");
    ASSERT_TRUE(plan) << plan.error().message();
    // The stored "n_gram" choice counts while the reuse switch is unset. The same stored settings
    // are planned again below with the switch off.
    EXPECT_TRUE(std::holds_alternative<SpecNgram>(plan->config.spec_mode));
    EXPECT_FALSE(fs::exists(slots::root_under(rig.data))) << "a plan makes no slot folder";

    // Placed by hand as a chat saved earlier would be, so that any clearing by a plan or a
    // preflight would show.
    const auto slot = slots::root_under(rig.data) / "somemodel" / "t.slot";
    fs::create_directories(slot.parent_path());
    write_file(slot, "saved");
    rig.set_setting("engine_keep_chats_ready", "false");
    rig.set_setting("engine_reuse_earlier_text", "false");
    plan = rig.host->plan_start("alpha");
    ASSERT_TRUE(plan);
    // The switch for reusing earlier text overrides the model's stored "n_gram", while the switch
    // for keeping chats ready only changes the plan's flag.
    EXPECT_TRUE(std::holds_alternative<SpecOff>(plan->config.spec_mode));
    EXPECT_FALSE(plan->keep_chats_ready);
    // 1 MiB is far below the 10 MiB model, so the preflight runs short of memory, the case where
    // freeing saved caches would be tempting. It still returns an answer rather than an error.
    rig.memory->available = 1 * MiB;
    EXPECT_TRUE(rig.host->preflight("alpha"));
    EXPECT_TRUE(fs::exists(slot)) << "neither a plan nor a preflight deletes saved chat caches";
}

TEST(Preflight, AnswersForComfortableTightAndRefusedLoads) {
    HostRig rig;
    rig.memory->total = 16 * GiB;
    // No shape is recorded for these models, so no cache is counted and the memory needed is
    // exactly the file's size.
    write_fake_gguf(rig.dir / "a.gguf", 1 * GiB);
    write_fake_gguf(rig.dir / "b.gguf", 100 * MiB);
    rig.install("alpha", "Alpha", rig.dir / "a.gguf");
    rig.install("beta", "Beta", rig.dir / "b.gguf");

    rig.memory->available = 10 * GiB;
    auto comfortable = rig.host->preflight("alpha");
    ASSERT_TRUE(comfortable) << comfortable.error().message();
    auto json = comfortable->to_json();
    EXPECT_EQ(json["modelId"], "alpha");
    EXPECT_EQ(json["name"], "Alpha");
    EXPECT_EQ(json["needed"], 1 * GiB);
    EXPECT_EQ(json["available"], 10 * GiB);
    EXPECT_EQ(json["needsConfirmation"], false);
    EXPECT_EQ(json["blocked"], false);
    EXPECT_TRUE(json["message"].is_null());
    EXPECT_TRUE(json["suggestion"].is_null());

    // Alpha needs 1 GiB of the 1.1 free, which leaves 100 MiB, less than the half gigabyte kept
    // for other apps. That asks for confirmation but does not block. Beta needs only 100 MiB, so
    // it is suggested.
    rig.memory->available = 1 * GiB + 100 * MiB;
    auto tight = rig.host->preflight("alpha").value().to_json();
    EXPECT_EQ(tight["message"],
              "Memory is tight for Alpha: it needs about 1.0 GB and 1.1 GB is free right now, which leaves less than "
              "0.5 GB for your other apps. Switch to Beta, or close other apps first.");
    EXPECT_EQ(tight["needsConfirmation"], true);
    EXPECT_EQ(tight["blocked"], false);
    EXPECT_EQ(tight["suggestion"]["modelId"], "beta");
    EXPECT_EQ(tight["suggestion"]["name"], "Beta");

    // Less is free than alpha's 1 GiB, so the load is blocked. Beta's 100 MiB still fits and is
    // suggested.
    rig.memory->available = 500 * MiB;
    auto refused = rig.host->preflight("alpha").value().to_json();
    EXPECT_EQ(refused["blocked"], true);
    // Only the start and end are compared, because the reason in between is worded elsewhere.
    const std::string message = refused["message"];
    EXPECT_TRUE(message.starts_with("Alpha: ")) << message;
    EXPECT_TRUE(message.ends_with(". Switch to Beta, or close other apps first.")) << message;

    // Beta does not fit in 50 MiB, and the only other model is larger, so there is nothing to
    // suggest and the advice is only to close other apps.
    rig.memory->available = 50 * MiB;
    auto alone = rig.host->preflight("beta").value().to_json();
    EXPECT_EQ(alone["blocked"], true);
    EXPECT_TRUE(alone["suggestion"].is_null());
    const std::string alone_message = alone["message"];
    EXPECT_TRUE(alone_message.starts_with("Beta: ")) << alone_message;
    EXPECT_TRUE(alone_message.ends_with(". Close other apps first.")) << alone_message;

    // A built-in model is answered with an error and not with a preflight of zero bytes, because
    // there is nothing to load.
    auto builtin = rig.host->preflight("system-apple-intelligence");
    ASSERT_FALSE(builtin);
    EXPECT_EQ(builtin.error().message(),
              "the chat engine is not ready: Built-in models need no loading. Send a message to use one.");
    auto missing = rig.host->preflight("gamma");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("the model gamma is not installed"), std::string::npos);
}

// Reports whatever status the test last put into its public field, so one backend can go through
// every state while the host holds on to it.
class FixedSystem final : public SystemModelBackend {
public:
    explicit FixedSystem(SystemStatus status) : status(status) {}
    SystemStatus availability() override { return status; }
    std::optional<std::string> respond(std::string_view, std::string_view, const SnapshotCallback&) override {
        return "declined";
    }
    SystemStatus status;
};

TEST(ModelChoice, RequestsDefaultsAndFallbacks) {
    HostRig rig;
    // The file exists but is not installed yet, so the first choice finds no model at all.
    write_fake_gguf(rig.dir / "a.gguf", 20 * MiB);
    EXPECT_EQ(error_text(rig.host->choose_model(std::nullopt)),
              "the chat engine is not ready: no model is installed yet. Choose one in Models to start chatting.");
    rig.install("alpha", "Alpha", rig.dir / "a.gguf");
    rig.install("beta", "Beta", rig.dir / "a.gguf");
    rig.install("nomic-embed-text-v1.5", "Embed", rig.dir / "a.gguf");
    // An embedding file taken in before imports refused them: first by id, yet never a chat model.
    rig.install("aaa-embed", "Nomic Embed", rig.dir / "a.gguf", "nomic-bert");
    // The file stays on disk but is hidden from the list of installed models. Asking for it by id
    // still gets a message that says what it is, unlike an unknown id.
    EXPECT_FALSE(rig.host->has_installed("aaa-embed"));
    EXPECT_FALSE(std::ranges::any_of(rig.host->installed(), [](const auto& m) { return m.id == "aaa-embed"; }));
    EXPECT_EQ(error_text(rig.host->choose_model("aaa-embed")),
              "the chat engine is not ready: Nomic Embed is a search model and cannot chat. Choose a chat model in Models.");

    EXPECT_EQ(error_text(rig.host->choose_model("beta")), "chose beta");
    EXPECT_EQ(error_text(rig.host->choose_model("gamma")),
              "the chat engine is not ready: the model gamma is not installed. Install it from Models.");
    // An id that looks like a path must not reach the installed alpha by way of the folder above.
    EXPECT_EQ(error_text(rig.host->choose_model("../alpha")),
              "the chat engine is not ready: the model ../alpha is not installed. Install it from Models.");
    EXPECT_EQ(error_text(rig.host->choose_model("nomic-embed-text-v1.5")),
              "the chat engine is not ready: the model nomic-embed-text-v1.5 is not installed. Install it from Models.");
    // No system model has been set on the host yet, and that reads as unsupported.
    EXPECT_EQ(error_text(rig.host->choose_model("system-apple-intelligence")),
              "the chat engine is not ready: system:unsupported:system-apple-intelligence");
    // One letter short of the system model's id: the id must match whole, so this is an ordinary
    // missing model.
    EXPECT_EQ(error_text(rig.host->choose_model("system-apple-intelligenc")),
              "the chat engine is not ready: the model system-apple-intelligenc is not installed. Install it from "
              "Models.");

    EXPECT_EQ(error_text(rig.host->choose_model(std::nullopt)), "chose alpha") << "the first installed chat model";
    rig.set_setting("default_model", "\"local/beta\"");
    EXPECT_EQ(error_text(rig.host->choose_model(std::nullopt)), "chose beta");
    // A default that names no installed model is passed over, and the choice falls back to alpha
    // as if none were stored.
    rig.set_setting("default_model", "\"gone\"");
    EXPECT_EQ(error_text(rig.host->choose_model(std::nullopt)), "chose alpha");
    rig.set_setting("default_model", "5");
    EXPECT_EQ(error_text(rig.host->choose_model(std::nullopt)), "chose alpha") << "unreadable counts as none";

    // The pinned model (under 10 MB, named "model.gguf") is the granite one and is preferred.
    write_fake_gguf(rig.data / "model.gguf", 1 * MiB);
    EXPECT_EQ(error_text(rig.host->choose_model(std::nullopt)), "chose granite-4.1-3b");

    // The test keeps its own pointer to the backend, so it can change the status after the host
    // has been given the model.
    auto backend = std::make_shared<FixedSystem>(SystemStatus::turnOn);
    auto system = std::make_shared<SystemModel>(SystemModel{{}, "system-apple-intelligence", backend});
    rig.host->set_system_model(system);
    const std::pair<SystemStatus, std::string> refusals[] = {
        {SystemStatus::turnOn, "system:off:system-apple-intelligence"},
        {SystemStatus::unsupported, "system:unsupported:system-apple-intelligence"},
        {SystemStatus::downloading, "system:preparing:system-apple-intelligence"},
        {SystemStatus::needsDownload, "system:preparing:system-apple-intelligence"},
    };
    // Asked for by id, a system model that is not ready gives a refusal and not another model.
    // Downloading and needing a download share one text.
    for (const auto& [status, text] : refusals) {
        backend->status = status;
        EXPECT_EQ(error_text(rig.host->choose_model("system-apple-intelligence")),
                  "the chat engine is not ready: " + text);
    }
    // With no model named, a system model that is not ready is passed over for the pinned one.
    // Once ready, it comes before the pinned one.
    EXPECT_EQ(error_text(rig.host->choose_model(std::nullopt)), "chose granite-4.1-3b");
    backend->status = SystemStatus::ready;
    EXPECT_EQ(error_text(rig.host->choose_model(std::nullopt)), "chose system-apple-intelligence")
        << "a stored default that is gone falls back to the available system model";
    auto ready = rig.host->ensure_ready(std::string("system-apple-intelligence"));
    ASSERT_TRUE(ready) << ready.error().message();
    // There is no engine process behind a system model, so there is no endpoint to connect to.
    EXPECT_FALSE(ready->endpoint);
    EXPECT_EQ(ready->ctx, 4096u);
    EXPECT_FALSE(ready->vision);
    // Five characters give two tokens, numbered 0 and 1.
    EXPECT_EQ(ready->tokenizer->tokenize("abcde").value(), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(rig.host->planned_ctx(), 4096u);
    // A default-built state is the stopped one, so the supervisor was never asked to start.
    EXPECT_EQ(rig.supervisor->state(), EngineState{}) << "a system model starts no engine";
}

// What stands at the pinned model's name is judged as itself: a link there
// (to a model that would pass) is no pinned model, and a file at the name is
// sized by what was opened, a sparse one at its full length.
TEST(InstalledModels, ThePinnedModelIsNeverReadThroughALink) {
    HostRig rig;
    // The target would pass as a pinned model, so only the link can be the reason for the refusal.
    write_fake_gguf(rig.dir / "outside.gguf", 3 * MiB);
    fs::create_symlink(rig.dir / "outside.gguf", rig.data / "model.gguf");
    EXPECT_FALSE(rig.host->pinned_local_model());
    EXPECT_FALSE(rig.host->model_path("granite-4.1-3b"));

    // The link goes first, because writing to the name would otherwise follow it and change the
    // file outside.
    fs::remove(rig.data / "model.gguf");
    write_fake_gguf(rig.data / "model.gguf", 2 * MiB);
    // Stretches the file to 64 GiB without filling it. The reported size must be this full length,
    // not the blocks in use.
    fs::resize_file(rig.data / "model.gguf", 64ull << 30);
    auto pinned = rig.host->pinned_local_model();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->size_bytes, 64ull << 30);
}

TEST(InstalledModels, ThePinnedModelAndItsProjector) {
    HostRig rig;
    write_fake_gguf(rig.dir / "z.gguf", 2 * MiB);
    rig.install("zeta", "Zeta", rig.dir / "z.gguf");
    // A model installed through the registry does not count as pinned; only the file at the fixed
    // name does.
    EXPECT_FALSE(rig.host->pinned_local_model());

    write_file(rig.data / "model.gguf", "not a model at all");
    EXPECT_FALSE(rig.host->pinned_local_model()) << "a model.gguf that is not GGUF is no pinned model";

    // Small and with no name in its header, the file is taken for the granite model.
    write_fake_gguf(rig.data / "model.gguf", 3 * MiB);
    auto pinned = rig.host->pinned_local_model();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->id, "granite-4.1-3b");
    EXPECT_EQ(pinned->name, "Granite 4.1 3B");
    auto list = rig.host->installed();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "granite-4.1-3b");
    EXPECT_EQ(list[1].id, "zeta");
    EXPECT_EQ(rig.host->model_path("granite-4.1-3b"), rig.data / "model.gguf");
    EXPECT_TRUE(rig.host->has_installed("granite-4.1-3b"));

    // Only the fourth letter differs from the GGUF magic, so a check of fewer than four bytes
    // would let this file through.
    write_file(rig.data / "model.mmproj.gguf", "GGUX and more");
    EXPECT_FALSE(rig.host->mmproj_path("granite-4.1-3b"));
    write_fake_gguf(rig.data / "model.mmproj.gguf", 4096);
    EXPECT_EQ(rig.host->mmproj_path("granite-4.1-3b"), rig.data / "model.mmproj.gguf");

    // A catalogue row of the file's exact size names it (a shipped row no other row shares its size with).
    const auto& rows = models::catalogue::chat_rows();
    // A size shared by two rows could not tell which one names the file, so the first row with a
    // size of its own is taken.
    const auto sized = std::ranges::find_if(rows, [&](const models::ModelRow& row) {
        return std::ranges::count(rows, row.size_bytes, &models::ModelRow::size_bytes) == 1;
    });
    ASSERT_NE(sized, rows.end());
    write_fake_gguf(rig.data / "model.gguf", sized->size_bytes);
    // The file was replaced under a running host, so the answer must come from what is there now
    // and not from the earlier look.
    pinned = rig.host->pinned_local_model();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->id, sized->id);
    EXPECT_EQ(pinned->name, sized->name);

    // Large, of no row's size, no header name: the architecture names it.
    write_fake_gguf(rig.data / "model.gguf", 200 * MiB);
    pinned = rig.host->pinned_local_model();
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->id, "pinned-local");
    EXPECT_EQ(pinned->name, "Local model (llama)");
}

TEST(StateView, ViewsSettleAndTheirJson) {
    // One more attempt is allowed. The first context failure uses it up and is shown as still
    // starting, under the model's name, so the person does not see a failure while a smaller start
    // is tried. The second finds no attempts left and becomes the message that nothing fits.
    Ladder climbing{std::nullopt, 1, true};
    const EngineState context_failure{EngineState::Failed{"the engine process exited (exit status: 1): failed to create context: x"}};
    auto view = settle(view_of(context_failure, "alpha", std::nullopt, std::nullopt), climbing, "alpha", true);
    EXPECT_EQ(view.to_json(), json::parse(R"({"type":"starting","model":"alpha"})").value());
    EXPECT_EQ(climbing.attempts, 0u);
    view = settle(view_of(context_failure, "alpha", std::nullopt, std::nullopt), climbing, "alpha", true);
    EXPECT_EQ(view.to_json()["reason"], std::string(no_fit_text) + ".");

    // The reason kept in the ladder replaces the one in the state, "other". A full stop is added
    // because the text has none.
    Ladder ended{"the engine did not start: boom", 0, false};
    view = settle(view_of(EngineState{EngineState::Failed{"other"}}, "a", std::nullopt, std::nullopt), ended, "a", false);
    EXPECT_EQ(view.to_json()["reason"], "the engine did not start: boom.");

    Ladder idle;
    // The view carries the model id passed in, not the name the engine reported, "file-stem". The
    // switch error and the notice appear as given.
    const EngineState ready{EngineState::Ready{"file-stem", 2048, true}};
    view = settle(view_of(ready, "alpha", std::string("switch failed."), std::string("a notice")), idle, "alpha", false);
    EXPECT_EQ(view.to_json(), json::parse(R"({"type":"ready","model":"alpha","ctx":2048,"slots":1,"memoryTight":true,)"
                                          R"("lastSwitchError":"switch failed.","notice":"a notice"})")
                                  .value());
    // Empty optional parts are left out of the JSON altogether, while a start without a known
    // model still has a "model" key, with an empty text.
    EXPECT_EQ(view_of(EngineState{}, std::nullopt, std::nullopt, std::nullopt).to_json(),
              json::parse(R"({"type":"stopped"})").value());
    EXPECT_EQ(view_of(EngineState{EngineState::Starting{}}, std::nullopt, std::nullopt, std::nullopt).to_json(),
              json::parse(R"({"type":"starting","model":""})").value());
}

}  // namespace
}  // namespace tolvar::engine

namespace tolvar::engine {
namespace {

TEST(StartRefusals, ErasingAndAMissingEngineStartNothing) {
    HostRig rig;
    write_fake_gguf(rig.dir / "a.gguf", 1 * MiB);
    // Alpha is installed so that a missing model cannot be the cause of any refusal below.
    rig.install("alpha", "Alpha", rig.dir / "a.gguf");
    const std::string erasing = "the chat engine is not ready: " + std::string(erasing_text);
    // Both ways into a start, ensure_ready and load, have to refuse with the same text while data
    // is being erased.
    rig.host->set_erasing(true);
    auto ready = rig.host->ensure_ready(std::nullopt, nullptr);
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message(), erasing);
    auto loaded = rig.host->load("alpha");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), erasing);
    // Lifted again, so that the refusals that follow come from their own causes.
    rig.host->set_erasing(false);

    // The flag is set before the call, so the request counts as cancelled from the outset, with an
    // error of its own kind rather than a message about the engine.
    std::atomic<bool> stop{true};
    auto stopped = rig.host->ensure_ready(std::nullopt, &stop);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is<errors::Cancelled>());

    // A second host on the same supervisor and store, created with a reason why the engine cannot
    // be used. That reason becomes the text of the refusal.
    auto missing = EngineHost::create(rig.supervisor, rig.data, rig.db, std::string("the engine is missing"));
    missing->set_memory_probe(rig.memory);
    auto refused = missing->ensure_ready(std::nullopt, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the chat engine is not ready: the engine is missing");
    // Both hosts share this supervisor, so one look at its state shows that none of the refused
    // calls started anything.
    EXPECT_TRUE(rig.supervisor->state().is<EngineState::Stopped>());
    EXPECT_EQ(rig.host->load("system-apple-intelligence").error().message(),
              "the chat engine is not ready: " + std::string(built_in_text));
}

}  // namespace
}  // namespace tolvar::engine
