// Downloads against the fake hub through the real gated transport: hub files
// made for each test (a valid GGUF header, then filler), pinned as a search
// would pin them, served with ranges; a downloads hub over a store-backed
// ledger, with a fake free-space probe, a test clock and small blocks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>

#include "egress/gated_fixture.h"
#include "models/downloads_hub.h"
#include "models/hub.h"
#include "models/hub_address.h"
#include "models/segments.h"
#include "support/gguf_writer.h"
#include "support/hub_fixtures.h"

namespace tolvar::models {

using namespace std::chrono_literals;

class SetSpace final : public SpaceProbe {
public:
    std::optional<std::uint64_t> available_bytes(const std::filesystem::path&) override { return free.load(); }
    std::atomic<std::uint64_t> free{1ull << 40};
};

// Advances by `step` on every reading, so throttles can be checked without sleeping.
struct TestClock {
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
    std::shared_ptr<std::atomic<std::int64_t>> step = std::make_shared<std::atomic<std::int64_t>>(5'000'000);
    DownloadClock clock() const {
        return [ns = ns, step = step] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->fetch_add(step->load()) + step->load()));
        };
    }
    void advance(std::chrono::nanoseconds d) const { ns->fetch_add(d.count()); }
};

class RecordingRows final : public DownloadSink {
public:
    bool send(const DownloadView& row) override {
        std::lock_guard guard(lock);
        rows.push_back(row);
        changed.notify_all();
        return true;
    }
    // Waits until a row of `id` has this state; false after the limit.
    bool wait_for(const std::string& id, const std::string& state, std::chrono::milliseconds limit = 20s, std::size_t times = 1) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] {
            return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const DownloadView& r) {
                       return r.id == id && r.state == state;
                   })) >= times;
        });
    }
    std::vector<std::string> states(const std::string& id) {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& r : rows)
            if (r.id == id && (out.empty() || out.back() != r.state || r.state != "running")) out.push_back(r.state);
        return out;
    }
    std::vector<DownloadView> of(const std::string& id) {
        std::lock_guard guard(lock);
        std::vector<DownloadView> out;
        for (const auto& r : rows)
            if (r.id == id) out.push_back(r);
        return out;
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DownloadView> rows;
};

struct Served {
    std::string bytes;
    testing::RangeKnobs knobs;
    std::optional<std::uint64_t> close_after;
    std::uint64_t throttle = 0;
    int fail_times = 0;  // answer 503 this many times first
};

struct DownloadsFixture : egress::GatedFixture {
    SetSpace* space = nullptr;
    std::shared_ptr<SetSpace> space_owner = std::make_shared<SetSpace>();
    TestClock test_clock;
    std::mutex served_lock;
    std::map<std::string, Served> served;  // by request target
    std::function<std::optional<testing::HubReply>(const testing::HubRequest&)> answer_first;

    void SetUp() override {
        GatedFixture::SetUp();
        space = space_owner.get();
        hub.set_handler([this](const testing::HubRequest& r) -> testing::HubReply {
            if (answer_first)
                if (auto reply = answer_first(r)) return *reply;
            std::lock_guard guard(served_lock);
            auto it = served.find(r.target);
            if (it == served.end()) return testing::json_reply("{}", 404);
            if (it->second.fail_times > 0) {
                --it->second.fail_times;
                return testing::json_reply("{}", 503);
            }
            auto reply = testing::file_reply(r, it->second.bytes, it->second.knobs);
            reply.close_after = it->second.close_after;
            reply.throttle_bytes_per_s = it->second.throttle;
            return reply;
        });
    }

    static DownloadTuning small_tuning() {
        DownloadTuning t;
        t.block_size = 64 << 10;
        t.min_parallel_size = 256 << 10;
        t.backoff_base_ms = 1;
        t.ramp_interval = 50ms;
        t.space_check_interval = 50ms;
        return t;
    }

    std::unique_ptr<DownloadsHub> make_hub(DownloadTuning tuning = small_tuning()) {
        return std::make_unique<DownloadsHub>(dir.path(), shared_gated, DownloadsHubParts{tuning, space_owner, test_clock.clock()});
    }

    static std::string target_of(const ModelRow& row) { return egress::https_host(*row.url)->second; }

    // Model bytes: a readable GGUF header, then `size` filler bytes unique to the name.
    static std::string model_bytes(const std::string& name, std::size_t size, std::string_view arch = "llama") {
        std::string filler(size, '\0');
        for (std::size_t i = 0; i < size; ++i) filler[i] = static_cast<char>((i * 31 + name.size() * 7 + name[i % name.size()]) & 0xff);
        return testing::model_gguf(arch, name).tail(filler).bytes();
    }

    HubFile file_of(const std::string& repo, const std::string& filename, const std::string& bytes) {
        HubFile f;
        f.repo = repo;
        f.filename = filename;
        f.quant = "Q4_K_M";
        f.size_bytes = bytes.size();
        f.sha256 = testing::sha256_hex(bytes);
        f.revision = std::string(40, 'a');
        f.licence = "apache-2.0";
        f.id = hub::hub_model_id(repo, filename, f.sha256);
        return f;
    }

    void serve(const ModelRow& row, const std::string& bytes) {
        std::lock_guard guard(served_lock);
        served[target_of(row)] = Served{bytes};
    }
    template <class F>
    void with_served(const ModelRow& row, F change) {
        std::lock_guard guard(served_lock);
        change(served[target_of(row)]);
    }

    // Pins (and serves) a one-file hub model.
    const ModelRow& pin_model(const std::string& filename, const std::string& bytes) {
        const HubFile f = file_of("tester/models-GGUF", filename, bytes);
        const ModelRow& row = hub::pin(f);
        serve(row, bytes);
        return row;
    }

    std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::size_t requests_for(const ModelRow& row) {
        std::size_t n = 0;
        for (const auto& r : hub.requests())
            if (r.target == target_of(row)) ++n;
        return n;
    }
    ModelDirs dirs() { return ModelDirs::under(dir.path()); }
};

}  // namespace tolvar::models
