// The real engine program as a child of the test: tiny models made once per
// test program, an engine started with the app's own argument list (over TCP
// or a UNIX socket) in its own process group, and a client waiting for it.
//
// One rule: an engine started here never outlives its suite; it is killed as
// a whole process group, whatever state the test left it in.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/client.h"
#include "engine/config.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace tolvar::testing {

// Why the engine cannot run here (no node, no installed node_modules), or
// nothing when it can.
std::optional<std::string> engine_missing_reason();

struct TinyModels {
    std::filesystem::path chat;
    std::filesystem::path embed;
    std::filesystem::path rerank;
};

// Made on first use and kept for the whole test program; an error text when
// the model maker failed.
const std::expected<TinyModels, std::string>& tiny_models();

enum class EngineTransport { tcp, unix_socket };

class RunningEngine {
public:
    // Starts the engine and returns once the process is running; readiness
    // is wait_ready's business.
    static std::expected<std::unique_ptr<RunningEngine>, std::string> start(engine::EngineConfig config,
                                                                           EngineTransport transport);
    ~RunningEngine();
    RunningEngine(const RunningEngine&) = delete;
    RunningEngine& operator=(const RunningEngine&) = delete;

    // Polls /health through the client until it says ready; every distinct
    // state seen on the way is kept in health_seen.
    std::expected<void, std::string> wait_ready(std::chrono::seconds limit);

    engine::LlamaClient client() const;
    engine::LlamaClient client_with_key(std::string key) const;
    std::string log() const;  // the engine's stdout and stderr so far
    const std::filesystem::path& folder() const { return dir_.path(); }

    // One entry per change: "unreachable", "loading", "ready" or "other 123".
    std::vector<std::string> health_seen;

private:
    RunningEngine() = default;

    TempDir dir_;
    engine::EngineEndpoint endpoint_;
    pid_t pid_ = -1;
};

// One engine for every test of a suite; `Setup` names the model, the mode and
// the transport.
template <class Setup>
class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (auto reason = engine_missing_reason()) {
            skip_reason_ = "the engine cannot run here: " + *reason;
            return;
        }
        const auto& models = tiny_models();
        if (!models) {
            problem_ = models.error();
            return;
        }
        slots_ = std::make_unique<TempDir>();
        engine::EngineConfig config;
        config.ctx_size = 2048;
        config.threads = 1;  // tiny models run fastest on one thread
        Setup::configure(config, *models, slots_->path());
        auto started = RunningEngine::start(std::move(config), Setup::transport);
        if (!started) {
            problem_ = started.error();
            return;
        }
        engine_ = std::move(*started);
        if (auto ready = engine_->wait_ready(std::chrono::seconds(60)); !ready) {
            problem_ = ready.error();
            engine_.reset();
        }
    }

    static void TearDownTestSuite() {
        engine_.reset();
        slots_.reset();
    }

    void SetUp() override {
        TOLVAR_NEEDS(!skip_reason_, *skip_reason_);
        ASSERT_FALSE(problem_) << *problem_;
    }

    static RunningEngine& engine() { return *engine_; }
    static engine::LlamaClient client() { return engine_->client(); }

    static inline std::optional<std::string> skip_reason_;
    static inline std::optional<std::string> problem_;
    static inline std::unique_ptr<TempDir> slots_;
    static inline std::unique_ptr<RunningEngine> engine_;
};


}  // namespace tolvar::testing
