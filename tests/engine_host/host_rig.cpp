/*
 * Sets up what an engine host test runs in: a migrated database in a temporary folder, a
 * supervisor that starts the given program behind the sitter, and a host whose memory, clock,
 * hardware and CPU counts are fixed or set by the test. Models enter through the registry, so the
 * host finds them where an install puts them. The supervisor reports state changes to a listener,
 * which has the host turn each into a view and appends it under a mutex that views() also takes.
 */
#include "host_rig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_log.h"
#include "inference/subprocess.h"
#include "models/registry.h"
#include "settings/store.h"
#include "support/gguf_writer.h"
#include "support/migrated_store.h"
#include "support/tiny_model.h"

namespace tolvar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path engine_program() { return fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine"; }

fs::path sitter_program() {
    const fs::path app = fs::path(TOLVAR_BINARY_DIR) / "app" / "tolvar";
    EXPECT_TRUE(fs::exists(app)) << "the app must be built: the engine runs behind its sitter";
    return app;
}

void write_fake_gguf(const fs::path& path, std::uint64_t size) {
    const auto header = model_gguf("llama", "").bytes();
    // A size below the header's length would make the truncate cut the header off, so it fails the
    // test.
    EXPECT_LE(header.size(), size) << "the header alone is longer than the file";
    write_file(path, header);
    // Grows the file with zeros that are never written, so even one of many GiB takes little disk
    // where sparse files are supported.
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

// The script's loop remembers the previous argument: "-c 4096 -ngl 0" ends with ctx=4096 and
// ngl=0. Without "-c", ctx stays 0 and passes any limit; without "-ngl", ngl is empty, which
// refuse_gpu also refuses.
fs::path engine_wrapper(const fs::path& folder, std::optional<std::uint32_t> ctx_limit, bool refuse_gpu, bool stall) {
    const fs::path path = folder / "wrapped-engine";
    std::string body = "#!/bin/sh\nctx=0\nngl=\nprev=\nfor a in \"$@\"; do\n  case \"$prev\" in -c) ctx=$a;; -ngl) ngl=$a;; esac\n"
                       "  prev=$a\ndone\n";
    if (stall) body += "sleep 60\nexit 1\n";
    if (ctx_limit)
        body += fmt::format("if [ \"$ctx\" -gt {} ]; then echo \"failed to create context: not enough memory for $ctx "
                            "tokens\" >&2; exit 1; fi\n",
                            *ctx_limit);
    if (refuse_gpu)
        body += "if [ \"$ngl\" != 0 ]; then echo \"failed to create context: the graphics chip has no room\" >&2; "
                "exit 1; fi\n";
    // exec replaces the shell, so the process the parent started becomes the engine itself.
    body += fmt::format("exec '{}' \"$@\"\n", engine_program().string());
    write_file(path, body);
    ::chmod(path.c_str(), 0755);
    return path;
}

HostRig::HostRig(std::optional<fs::path> program) : data(dir / "data") {
    fs::create_directories(data);
    db = std::make_shared<db::ChatDb>(open_migrated_store(data / "tolvar.sqlite3"));
    engine::SupervisorOptions options;
    options.log_dir = data / "logs";
    options.load_limit = 60s;
    options.sitter_program = sitter_program();
    options.always_sit = true;
    supervisor = std::shared_ptr<engine::EngineSupervisor>(
        engine::EngineSupervisor::with_options(program.value_or(engine_program()), std::move(options)));
    host = engine::EngineHost::create(supervisor, data, db, std::nullopt);
    host->set_memory_probe(memory);
    host->set_clock(clock.clock());
    host->set_hardware_probe([] { return models::hardware::HardwareInfo{.total_memory = 128ULL << 30, .available_memory = 64ULL << 30}; });
    host->set_cpu_counts({2, std::nullopt});
    // The weak pointer keeps the listener, held by the supervisor, from keeping the host alive.
    supervisor->add_listener([this, weak = std::weak_ptr<engine::EngineHost>(host)](const engine::EngineState& state) {
        auto host = weak.lock();
        if (!host) return;
        // The view is made before the lock is taken, so the host is not called with the mutex
        // held.
        auto view = host->view_reported(state);
        std::lock_guard lock(views_mutex_);
        views_.push_back(std::move(view));
    });
}

HostRig::~HostRig() {
    // Unloading comes first because views_ is destroyed before host and supervisor, and the
    // listener writes to it.
    host->unload();
    (void)db->release();
}

void install_copy(const fs::path& data, const std::string& id, const std::string& name, const fs::path& file,
                  std::uint64_t context_length, const std::string& architecture) {
    // The registry moves what it installs, and never a link: each install takes a copy.
    const fs::path staged = data / ("staged-" + id + ".gguf");
    fs::copy_file(file, staged, fs::copy_options::overwrite_existing);
    models::GgufInfo gguf;
    gguf.architecture = architecture;
    gguf.context_length = context_length;
    auto installed = models::ModelRegistry(data).install_file(id, name, models::ModelSource::imported, staged,
                                                              std::string(64, '0'), gguf);
    // A fatal failure leaves only this helper; the calling test goes on.
    ASSERT_TRUE(installed) << installed.error().message();
}

void HostRig::install(const std::string& id, const std::string& name, const fs::path& file,
                      const std::string& architecture) {
    install_copy(data, id, name, file, 4096, architecture);
}

// The text must be JSON, so a string value carries its own quotes. Text that does not parse fails
// the test like a refused write.
void HostRig::set_setting(const std::string& key, const std::string& json_text) {
    auto done = db->with_conn([&](db::Connection& conn) -> Result<> {
        auto value = json::parse(json_text);
        if (!value) return std::unexpected(CoreError(value.error()));
        return settings::SettingsStore(conn).put_json(key, *value);
    });
    ASSERT_TRUE(done) << done.error().message();
}

std::optional<std::string> HostRig::setting(const std::string& key) {
    auto text = db->with_conn([&](db::Connection& conn) { return settings::SettingsStore(conn).stored_text(key); });
    // A failed read and a missing key both come back as nullopt.
    return text ? *text : std::nullopt;
}

std::vector<engine::EngineStateView> HostRig::views() {
    std::lock_guard lock(views_mutex_);
    return views_;
}

}  // namespace tolvar::testing
