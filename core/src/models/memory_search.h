// The memory-search model service: the background "memory-index" thread
// that gives new memories and document passages their meaning vectors in
// small passes, the start-up check that drops damaged vectors, the removal
// of the model with its vectors, and the status the settings card shows.
//
// One rule: one work mutex makes a pass's item and the whole removal
// exclude each other, and each item checks the model file first, so no
// vector is stored after a removal and a removal never restarts the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "engine/embedding.h"
#include "json.h"
#include "models/hardware.h"
#include "models/registry.h"

namespace tolvar::models::memory_search {

inline constexpr std::string_view model_id = "nomic-embed-text-v1.5";
inline constexpr std::string_view thread_name = "memory-index";
inline constexpr std::string_view repair_notice = "Memory search was repaired; it is rebuilding.";
inline constexpr std::size_t pass_limit = 32;
inline constexpr std::int64_t stored_vector_bytes = 1024;

// The indexer's waits; tests shorten them.
struct Waits {
    std::chrono::milliseconds first{10'000};
    std::chrono::milliseconds between{30'000};
    std::chrono::milliseconds step{250};
};

// What ended the last pass from outside its items, as the page words it.
enum class PassProblem : std::uint8_t { none, notStarted, stopped };
// "notStarted", "stopped"; none for none.
std::optional<std::string_view> word(PassProblem problem);

struct StatusView {
    std::string id;
    std::string name;
    std::uint64_t size_bytes = 0;
    std::string licence;
    std::string quant;
    std::string summary;
    std::string fit;  // "fits", "tight", "tooBig", "unknown"
    bool installed = false;
    std::uint32_t indexed = 0;
    std::uint32_t total = 0;
    std::optional<std::string> problem;
    PassProblem problem_kind = PassProblem::none;
    // Items the engine refused for their own text, left without a vector
    // and never sent again while their text stays the same.
    std::uint32_t too_long = 0;
    std::string state;  // "notInstalled", "preparing", "ready", "starting", "missing", "failed"
    bool repaired = false;
};
// The fifteen keys in order.
json::Value to_json(const StatusView& view);

struct CheckOutcome {
    std::uint64_t removed = 0;
    bool created = false;
};

// The hardware as the engine host keeps it; none when it is not known.
using HardwareSource = std::function<std::optional<hardware::HardwareInfo>()>;

// What the store keeps of a model's answers, its memory and passage vectors
// and its refusals, dropped however the model goes: a file installed again
// under the id may be another model.
Result<> drop_model_answers(db::Connection& conn, std::string_view id);

class MemorySearchService : public std::enable_shared_from_this<MemorySearchService> {
public:
    MemorySearchService(std::shared_ptr<engine::EmbeddingEngine> embedding, const std::filesystem::path& data_dir,
                        db::SharedChatDb db, HardwareSource hardware, Waits waits = {});

    // A new stop flag replaces the previous one; the thread holds a share of the service.
    std::thread spawn_indexer();
    // One pass of at most `limit` memories and `limit` passages; the items embedded.
    Result<std::uint32_t> index_pending_while(std::size_t limit, const std::function<bool()>& should_stop);
    Result<CheckOutcome> start_up_check();
    void request_shutdown();
    void reset();
    Result<> remove();
    Result<StatusView> status();

    // Whether every indexer thread ended within the limit (quit, erase).
    bool indexer_ended_within(std::chrono::milliseconds limit);

    std::optional<std::string> problem();
    bool repaired() const { return repaired_.load(std::memory_order_relaxed); }

private:
    bool model_installed() const;
    void set_problem(std::optional<std::string> text, PassProblem kind = PassProblem::none);
    void clear_problem_unless_notice();
    // Sleeps in steps up to `time`; true when the flag was set.
    bool wait(std::chrono::milliseconds time, const std::atomic<bool>& stop) const;
    void run(std::shared_ptr<std::atomic<bool>> stop);

    std::shared_ptr<engine::EmbeddingEngine> embedding_;
    ModelRegistry registry_;
    db::SharedChatDb db_;
    HardwareSource hardware_;
    Waits waits_;

    std::mutex problem_mutex_;
    std::optional<std::string> problem_;
    PassProblem problem_kind_ = PassProblem::none;
    std::mutex stop_mutex_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> repaired_{false};
    std::mutex work_mutex_;
    std::atomic<std::uint32_t> removing_{0};
    std::mutex running_mutex_;
    std::condition_variable running_changed_;
    std::uint32_t running_ = 0;
};

}  // namespace tolvar::models::memory_search
