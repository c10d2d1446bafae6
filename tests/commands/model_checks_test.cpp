// The system model's download request, on a host given a scripted backend
// (this platform itself has no system model).
#include <gtest/gtest.h>

#include "commands/models.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

using commands::models::SystemDownloadOutcome;
using engine::SystemStatus;

// The defaults describe a device that needs the download and agrees to start it. The test changes
// the fields between calls to play the next stage, while started counts every request that reaches
// the backend, refused ones included.
struct ScriptedBackend final : engine::SystemModelBackend {
    SystemStatus status = SystemStatus::needsDownload;
    bool starts = true;
    std::uint8_t state = 0;
    int started = 0;
    SystemStatus availability() override { return status; }
    bool start_download() override {
        ++started;
        return starts;
    }
    std::uint8_t download_state() override { return state; }
    std::optional<std::string> respond(std::string_view, std::string_view, const engine::SnapshotCallback&) override {
        return "declined";
    }
};

// A null backend gives a host with no system model at all. The caller keeps its own pointer to the
// backend, so changes made to it later are seen by the host.
std::shared_ptr<engine::EngineHost> host_with(std::shared_ptr<ScriptedBackend> backend, const TempDir& dir) {
    auto supervisor = std::shared_ptr<engine::EngineSupervisor>(engine::EngineSupervisor::with_options("tolvar-engine", {}));
    auto host = engine::EngineHost::create(supervisor, dir.path(), std::make_shared<db::ChatDb>(), std::nullopt);
    if (backend) host->set_system_model(std::make_shared<engine::SystemModel>(engine::SystemModel{{}, "system-gemini-nano", backend}));
    return host;
}

TEST(SystemModelDownload, OneRequestReachesTheBackendUntilItEnds) {
    TempDir dir;
    auto backend = std::make_shared<ScriptedBackend>();
    auto host = host_with(backend, dir);
    using commands::models::start_system_model_download;
    EXPECT_EQ(*start_system_model_download(*host), SystemDownloadOutcome::started);
    // The backend still reports needsDownload, so this answer comes from the request remembered by
    // the first call. The count of 1 below shows that the backend was not asked again.
    EXPECT_EQ(*start_system_model_download(*host), SystemDownloadOutcome::already_running);
    EXPECT_EQ(backend->started, 1);
    backend->state = 2;  // the backend's download ended
    EXPECT_EQ(*start_system_model_download(*host), SystemDownloadOutcome::started);
    backend->state = 0;
    // Here the status alone says that a download is under way, whoever began it.
    backend->status = SystemStatus::downloading;
    EXPECT_EQ(*start_system_model_download(*host), SystemDownloadOutcome::already_running);
    backend->status = SystemStatus::ready;
    EXPECT_EQ(*start_system_model_download(*host), SystemDownloadOutcome::not_needed);
    backend->status = SystemStatus::needsDownload;
    // To be refused, a request must reach the backend, so the earlier one has to count as over by
    // now. If a refusal left its own request open, the second call would answer already_running.
    backend->starts = false;
    EXPECT_EQ(*start_system_model_download(*host), SystemDownloadOutcome::refused);
    EXPECT_EQ(*start_system_model_download(*host), SystemDownloadOutcome::refused) << "a refusal clears the flag";

    // Having no system model is an error, distinct from the not_needed outcome of a model that is
    // ready.
    auto none = host_with(nullptr, dir);
    EXPECT_EQ(start_system_model_download(*none).error(),
              CoreError(errors::ModelOperation{"this device has no built-in model"}));
}

TEST(DownloadSpaceCheck, CountsTheRowsFilesLessWhatIsOnDisk) {
    TempDir dir;
    auto host = host_with(nullptr, dir);
    models::ModelsService service(host, std::make_shared<db::ChatDb>(), nullptr);
    models::DownloadsHub downloads(dir.path(), nullptr);
    const auto& row = models::catalogue::chat_rows().front();
    const std::uint64_t size = models::row_total(row);

    auto fresh = commands::models::space_check_for_model(row.id, downloads, service);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(fresh->size_bytes, size);
    // The need is the size of the row's files plus a margin of 1 GiB (1,073,741,824 bytes). A row
    // of 2,000,000,000 bytes would need 3,073,741,824.
    EXPECT_EQ(fresh->needed_bytes, size + (1ull << 30));
    // Free space differs from machine to machine, so the test asks only that a figure was read.
    ASSERT_TRUE(fresh->free_bytes) << "df reads this folder's volume";
    EXPECT_EQ(fresh->tiers.size(), service.setup_tier_sizes().size());

    const auto incoming = host->installed_models().dirs().incoming;
    std::filesystem::create_directories(incoming);
    // A partial download lies in the incoming folder under the row's id with ".part" added. Its
    // 4,096 bytes are already on disk and come off the need, while the margin stays whole.
    write_file(incoming / (row.id + ".part"), std::string(4096, 'x'));
    EXPECT_EQ(commands::models::space_check_for_model(row.id, downloads, service)->needed_bytes,
              size + (1ull << 30) - 4096);

    EXPECT_EQ(commands::models::space_check_for_model("nope", downloads, service).error(),
              CoreError(errors::ModelOperation{"nope is not in the model catalogue or your search results"}));
    // The service was given a ChatDb that this test never opens.
    EXPECT_TRUE(commands::models::no_installed_models(service)) << "a closed store counts as none";
}

}  // namespace
}  // namespace tolvar::testing
