// A data folder with a real store, models installed as the registry lays
// them out, and an engine host over a real supervisor that starts the real
// engine through the app's sitter. Memory comes from a settable probe, time
// from a settable clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/chat_db.h"
#include "engine/host.h"
#include "engine/supervisor.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"

namespace tolvar::testing {

// Free and installed memory as a test sets them.
class SetMemory final : public engine::guard::MemoryProbe {
public:
    std::atomic<std::uint64_t> available{64ULL << 30};
    std::atomic<std::uint64_t> total{128ULL << 30};
    std::optional<std::uint64_t> available_bytes() override { return available.load(); }
    std::optional<std::uint64_t> total_bytes() override { return total.load(); }
};

// A monotonic clock the test moves.
struct SetClock {
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    engine::MonoClock clock() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
    }
    void advance(std::chrono::milliseconds by) const { ms->fetch_add(by.count()); }
};

std::filesystem::path engine_program();
// The app's own executable, which sits with "--sit"; the test fails without it.
std::filesystem::path sitter_program();

// A GGUF file with a model's header (architecture "llama", no name) that is
// `size` bytes long (sparse); no engine can load it.
void write_fake_gguf(const std::filesystem::path& path, std::uint64_t size);

// Installs a copy of `file` through the registry as model `id`, its header recorded with the architecture and context length.
void install_copy(const std::filesystem::path& data, const std::string& id, const std::string& name,
                  const std::filesystem::path& file, std::uint64_t context_length,
                  const std::string& architecture = "llama");

// The wrapper before the engine: with `ctx_limit` it refuses "-c" above the
// limit, with `refuse_gpu` every start without "-ngl 0", both the way the
// engine words a context it could not make; `stall` never execs the engine.
std::filesystem::path engine_wrapper(const std::filesystem::path& folder, std::optional<std::uint32_t> ctx_limit,
                                     bool refuse_gpu, bool stall = false);

class HostRig {
public:
    explicit HostRig(std::optional<std::filesystem::path> program = std::nullopt);
    ~HostRig();

    // install_copy into the rig's data folder, context 4096.
    void install(const std::string& id, const std::string& name, const std::filesystem::path& file,
                 const std::string& architecture = "llama");
    void set_setting(const std::string& key, const std::string& json_text);
    std::optional<std::string> setting(const std::string& key);
    std::vector<engine::EngineStateView> views();

    TempDir dir;
    std::filesystem::path data;
    db::SharedChatDb db;
    std::shared_ptr<engine::EngineSupervisor> supervisor;
    std::shared_ptr<engine::EngineHost> host;
    std::shared_ptr<SetMemory> memory = std::make_shared<SetMemory>();
    SetClock clock;

private:
    std::mutex views_mutex_;
    std::vector<engine::EngineStateView> views_;
};

}  // namespace tolvar::testing
