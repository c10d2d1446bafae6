// The reading model's download through the real gated transport against the
// fake hub serving Debian's copy of the same file.
#include <gtest/gtest.h>

#include <fstream>
#include <fmt/format.h>

#include <future>

#include "egress/gated_fixture.h"
#include "inference/verification.h"
#include "ocr/model_store.h"
#include "ocr/ocr.h"
#include "support/planted.h"
#include "support/prerequisite.h"
#include "support/small_disk.h"
#include "support/within_seconds.h"

namespace tolvar::egress {
namespace {

using ocr::model_store::DownloadProgress;
using ocr::model_store::OcrDownloadResult;
using ocr::model_store::OcrModelStore;

const std::filesystem::path system_copy = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";

struct OcrDownload : GatedFixture {
    std::string served;
    std::vector<DownloadProgress> events;
    std::shared_ptr<OcrModelStore> store;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool hold = false;
    std::optional<std::uint64_t> cut_after;  // the server hangs up after this many bytes

    void SetUp() override {
        GatedFixture::SetUp();
        TOLVAR_NEEDS(std::filesystem::is_regular_file(system_copy), "Tesseract's English data (tesseract-ocr-eng)");
        served = testing::read_file(system_copy);
        hub.set_handler([this](const HubRequest& r) -> HubReply {
            if (r.target.starts_with("/ocr/tessdata_fast/")) {
                if (hold) released.wait_for(10s);
                auto reply = testing::file_reply(r, served);
                reply.close_after = cut_after;
                return reply;
            }
            return testing::json_reply("{}");
        });
        store = std::make_shared<OcrModelStore>(dir.path() / "data", shared_gated);
    }
    OcrDownloadResult run() {
        return store->download([this](const DownloadProgress& p) { events.push_back(p); });
    }
};

TEST_F(OcrDownload, FetchedCheckedAndPutInPlace) {
    EXPECT_FALSE(store->is_present());
    window->then(ConsentDecision::allow_once);
    EXPECT_EQ(run(), OcrDownloadResult::done);
    ASSERT_TRUE(store->is_present());
    EXPECT_EQ(inference::engine::hash_file(store->installed_path()).value(), ocr::model_store::ocr_model().digest);
    EXPECT_FALSE(std::filesystem::exists(store->part_path()));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().state, "downloading");
    EXPECT_EQ(events.back().state, "done");
    // The downloaded copy is the one recognition now reads.
    EXPECT_EQ(ocr::find_language_data(dir.path() / "data").value(), ocr::tessdata_dir(dir.path() / "data"));
}

// An older copy is moved into place as it lies, and one behind a link at a
// folder on its way or at its own name is left where the link leads.
TEST_F(OcrDownload, AnOlderCopyIsMovedInButNeverThroughALink) {
    namespace fs = std::filesystem;
    const fs::path data = dir.path() / "data";
    const std::string name(ocr::model_store::ocr_model().file_name);
    struct Case {
        const char* what;
        fs::path link;
        bool folder;
    };
    for (const Case& c : {Case{"a link at data/ocr", data / "ocr", true}, Case{"a link at its own name", data / "models" / "ocr" / name, false}}) {
        SCOPED_TRACE(c.what);
        testing::TempDir elsewhere;
        const fs::path file = c.folder ? elsewhere / "tessdata" / name : elsewhere / name;
        fs::remove_all(data);
        fs::create_directories(file.parent_path());
        testing::write_file(file, served);
        fs::create_directories(c.link.parent_path());
        if (c.folder) fs::create_directory_symlink(elsewhere.path(), c.link);
        else fs::create_symlink(file, c.link);
        EXPECT_FALSE(store->is_present());
        EXPECT_EQ(testing::read_file(file), served) << "left where the link leads";
        EXPECT_FALSE(fs::exists(store->installed_path()));
    }
    fs::remove_all(data);
    fs::create_directories(data / "models" / "ocr");
    testing::write_file(data / "models" / "ocr" / name, served);
    EXPECT_TRUE(store->is_present());
    EXPECT_FALSE(fs::exists(data / "models" / "ocr" / name));
}

// The installed copy is the data folder's own too: the same bytes behind a
// link at its name or at a folder on its way are not present, and
// recognition reads no language data through the link.
TEST_F(OcrDownload, AnInstalledCopyBehindALinkIsNotPresent) {
    namespace fs = std::filesystem;
    const fs::path data = dir.path() / "data";
    const std::string name(ocr::model_store::ocr_model().file_name);
    struct Case {
        const char* what;
        fs::path link;  // where the link is, leading to the same place under elsewhere
    };
    for (const Case& c : {Case{"a link at its name", ocr::tessdata_dir(data) / name},
                          Case{"a link at tessdata", ocr::tessdata_dir(data)},
                          Case{"a link at models/ocr", data / "models" / "ocr"}}) {
        SCOPED_TRACE(c.what);
        testing::TempDir elsewhere;
        const fs::path target = elsewhere / "target";
        fs::remove_all(data);
        fs::create_directories(c.link.parent_path());
        if (c.link.filename() == name) {
            fs::create_directories(target);
            testing::write_file(target / name, served);
            fs::create_symlink(target / name, c.link);
        } else {
            const fs::path inside = target / ocr::tessdata_dir(data).lexically_relative(c.link) / name;
            fs::create_directories(inside.parent_path());
            testing::write_file(inside, served);
            fs::create_directory_symlink(target, c.link);
        }
        ASSERT_TRUE(fs::is_regular_file(store->installed_path())) << "the link leads to the bytes";
        EXPECT_FALSE(store->is_present());
        const auto found = ocr::find_language_data(data);
        EXPECT_TRUE(!found || *found != ocr::tessdata_dir(data));
    }
}

TEST_F(OcrDownload, WrongBytesLeaveNoPartFileAndLocalOnlySendsNothing) {
    served[1000] ^= 1;
    window->then(ConsentDecision::allow_once);
    EXPECT_EQ(run(), OcrDownloadResult::checksum);
    EXPECT_EQ(events.back().state, "failed");
    EXPECT_EQ(events.back().reason, "checksum");
    EXPECT_FALSE(std::filesystem::exists(store->part_path()));
    EXPECT_FALSE(store->is_present());

    events.clear();
    hub.clear_requests();
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));
    EXPECT_EQ(run(), OcrDownloadResult::local_only);
    EXPECT_EQ(events.back().reason, "local_only");
    EXPECT_TRUE(hub.requests().empty());
}

// The reading data's folders are the data folder's own: a link at models,
// ocr or tessdata, wherever it leads, ends the download before any request
// and takes no byte.
TEST_F(OcrDownload, ALinkAtAFolderOnTheWayAsksNothingAndTakesNothing) {
    window->then(ConsentDecision::always);
    const std::filesystem::path data = dir.path() / "data";
    for (const std::filesystem::path& at : {data / "models", data / "models" / "ocr", ocr::tessdata_dir(data)}) {
        SCOPED_TRACE(at.lexically_relative(data).string());
        testing::TempDir elsewhere;
        std::filesystem::remove_all(data / "models");
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_directory_symlink(elsewhere.path(), at);
        hub.clear_requests();
        EXPECT_EQ(run(), OcrDownloadResult::file_error);
        EXPECT_TRUE(hub.requests().empty());
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
        EXPECT_TRUE(std::filesystem::is_symlink(at));
    }
}

// A fresh data folder and store, with a refusal as the only answer ready:
// the maker's download server is on the built-in allow list, so no question
// is put and no earlier answer decides the download.
// Whatever sits at the part file's name that is no file, the download ends
// at once as not a file (never as a full disk), its event naming what was
// found, and the thing is left where it was.
TEST_F(OcrDownload, SomethingOtherThanAFileAtThePartNameIsNamedAndNeverWaitedOn) {
    window->then(ConsentDecision::always);
    std::filesystem::create_directories(store->part_path().parent_path());
    for (const auto& kind : testing::planted_kinds()) {
        const std::string what(kind.name);
        events.clear();
        hub.clear_requests();
        kind.plant(store->part_path());
        // A download that waits on it would hold the future's end: the test ends here, in seconds.
        const testing::HeldTo held(30, what);
        auto ended = std::async(std::launch::async, [&] { return run(); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << what << ": the download waited on it";
        EXPECT_EQ(ended.get(), OcrDownloadResult::not_a_file) << what;
        ASSERT_FALSE(events.empty()) << what;
        EXPECT_EQ(events.back().state, "failed") << what;
        EXPECT_EQ(events.back().reason, "not_a_file") << what;
        const auto sent = ocr::model_store::to_json(events.back());
        EXPECT_EQ(sent["found"], std::string(kind_name(kind.found))) << what;
        EXPECT_EQ(sent["reason"], "not_a_file") << what;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(store->part_path()))) << what << ": left as it was";
        EXPECT_FALSE(store->is_present()) << what;
        EXPECT_TRUE(hub.requests().empty()) << what << ": nothing is asked for";
        std::filesystem::remove(store->part_path());
    }
}

// A link at the part name to a whole, right copy elsewhere is no part
// already fetched: it is never taken as the finished download and moved in
// as the installed copy, which would then be read through the link.
TEST_F(OcrDownload, ALinkAtThePartNameIsNeverTakenAsTheDownload) {
    namespace fs = std::filesystem;
    window->then(ConsentDecision::always);
    fs::create_directories(store->part_path().parent_path());
    testing::TempDir elsewhere;
    const fs::path copy = elsewhere.path() / "eng.traineddata";
    fs::copy_file(system_copy, copy);
    fs::create_symlink(copy, store->part_path());
    const testing::HeldTo held(30, "a link at the part name");
    run();
    EXPECT_FALSE(fs::is_symlink(store->installed_path())) << "the link was moved in as the installed copy";
    EXPECT_EQ(testing::read_file(copy), served) << "what the link leads to is left as it was";
}

// Whatever sits at the installed copy's own name, and whatever is swapped in
// at the part name while the body comes: the download ends within seconds,
// done with the right bytes or failed with a reason, never waiting on it,
// and a folder that no download can replace is found before a request.
TEST_F(OcrDownload, SomethingAtTheInstalledNameOrSwappedInMidDownloadNeverHoldsIt) {
    window->then(ConsentDecision::always);
    std::filesystem::create_directories(store->part_path().parent_path());
    for (const auto& kind : testing::planted_kinds()) {
        const std::string what = kind.name + " at the installed name";
        events.clear();
        hub.clear_requests();
        kind.plant(store->installed_path());
        // A download that waits on it would hold the future's end: the test ends here, in seconds.
        const testing::HeldTo held(30, what);
        auto ended = std::async(std::launch::async, [&] { return run(); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << what << ": the download waited on it";
        const auto result = ended.get();
        ASSERT_FALSE(events.empty()) << what;
        if (result == OcrDownloadResult::done) {
            EXPECT_EQ(inference::engine::hash_file(store->installed_path()).value(), ocr::model_store::ocr_model().digest) << what;
        } else {
            EXPECT_EQ(events.back().state, "failed") << what;
            EXPECT_FALSE(events.back().reason.empty()) << what;
        }
        if (kind.found == NotRegularKind::folder) {
            EXPECT_EQ(result, OcrDownloadResult::not_a_file) << what;
            EXPECT_TRUE(hub.requests().empty()) << what << ": a request for a copy that cannot be put in place";
        }
        std::error_code ignored;
        std::filesystem::remove_all(store->installed_path(), ignored);
        std::filesystem::remove_all(store->part_path(), ignored);
    }
    hold = true;
    for (const auto& kind : testing::planted_kinds()) {
        const std::string what = kind.name + " swapped in at the part name";
        events.clear();
        std::promise<void> go;
        release.swap(go);
        released = release.get_future().share();
        // A download that waits on it would hold the future's end: the test ends here, in seconds.
        const testing::HeldTo held(40, what);
        auto ended = std::async(std::launch::async, [&] { return run(); });
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (hub.requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(100ms);
        std::error_code ignored;
        std::filesystem::remove_all(store->part_path(), ignored);
        kind.plant(store->part_path());
        release.set_value();
        ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << what << ": the download waited on it";
        const auto result = ended.get();
        if (result == OcrDownloadResult::done) {
            EXPECT_EQ(inference::engine::hash_file(store->installed_path()).value(), ocr::model_store::ocr_model().digest) << what;
        } else {
            ASSERT_FALSE(events.empty()) << what;
            EXPECT_EQ(events.back().state, "failed") << what;
            EXPECT_FALSE(events.back().reason.empty()) << what;
        }
        std::fprintf(stderr, "%s: %s\n", what.c_str(), events.empty() ? "?" : events.back().reason.c_str());
        std::filesystem::remove_all(store->installed_path(), ignored);
        std::filesystem::remove_all(store->part_path(), ignored);
        hub.clear_requests();
    }
}

TEST_F(OcrDownload, TheAllowListedServerIsNeverAskedSoNoEarlierAnswerDecides) {
    window->then(ConsentDecision::deny);
    EXPECT_EQ(run(), OcrDownloadResult::done);
    EXPECT_TRUE(window->asked.empty());
    const auto row = only_row();
    EXPECT_EQ(row.purpose, network::NetPurpose::model_download);
    EXPECT_EQ(row.outcome, network::NetOutcome::allowed);
    EXPECT_TRUE(store->is_present());
}

TEST_F(OcrDownload, PartFileOfTheFullSizeIsCheckedWithoutARequest) {
    std::filesystem::create_directories(ocr::tessdata_dir(dir.path() / "data"));
    testing::write_file(store->part_path(), served);
    EXPECT_EQ(run(), OcrDownloadResult::done);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(events.front().state, "verifying");
}

TEST_F(OcrDownload, ASecondDownloadMeanwhileIsRefused) {
    hold = true;
    window->then(ConsentDecision::allow_once);
    auto first = std::async(std::launch::async, [this] { return store->download({}); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (hub.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(store->busy());
    std::vector<DownloadProgress> second_events;
    EXPECT_EQ(store->download([&](const DownloadProgress& p) { second_events.push_back(p); }),
              OcrDownloadResult::already_running);
    EXPECT_TRUE(second_events.empty());
    release.set_value();
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get(), OcrDownloadResult::done);
}

// Cut off part-way, by the server or by a full disk (the data folder's, or
// one mounted at the language data's folder itself): the failure names its
// cause, the part file stays and never counts as the model, and the next
// download asks only for the rest.
TEST_F(OcrDownload, ACutOffDownloadNamesItsCauseAndTheNextGoesOnFromItsPart) {
    testing::SmallDisk disk("8m");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    testing::SmallDisk at_folder("8m", dir.path() / "own" / "models" / "ocr" / "tessdata");
    ASSERT_TRUE(at_folder.mounted()) << at_folder.error();
    for (const std::string place : {"network", "disk_full", "disk_full at its folder"}) {
        SCOPED_TRACE(place);
        const bool network = place == "network";
        const std::string cause = network ? "network" : "disk_full";
        const std::filesystem::path data = network ? dir.path() / "cut" : place == "disk_full" ? disk / "data" : dir.path() / "own";
        const std::filesystem::path filler = place == "disk_full" ? disk / "filler" : at_folder / "filler";
        store = std::make_shared<OcrModelStore>(data, shared_gated);
        if (network) cut_after = 1'500'000;
        else testing::write_file(filler, std::string(6 << 20, 'x'));
        events.clear();
        EXPECT_EQ(run(), network ? OcrDownloadResult::network : OcrDownloadResult::disk_full) << cause;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().state, "failed") << cause;
        EXPECT_EQ(events.back().reason, cause);
        std::error_code ec;
        const auto kept = std::filesystem::file_size(store->part_path(), ec);
        EXPECT_FALSE(ec) << cause;
        EXPECT_GT(kept, 0u) << cause;
        EXPECT_LT(kept, ocr::model_store::ocr_model().size) << cause;
        EXPECT_FALSE(store->is_present()) << cause;
        EXPECT_FALSE(std::filesystem::exists(store->installed_path())) << cause;

        cut_after.reset();
        if (!network) std::filesystem::remove(filler);
        hub.clear_requests();
        EXPECT_EQ(run(), OcrDownloadResult::done) << cause;
        const auto asked = hub.requests();
        ASSERT_EQ(asked.size(), 1u) << cause;
        EXPECT_EQ(asked[0].header("range").value_or(""), fmt::format("bytes={}-", kept)) << cause;
        EXPECT_TRUE(store->is_present()) << cause;
        EXPECT_EQ(inference::engine::hash_file(store->installed_path()).value(), ocr::model_store::ocr_model().digest) << cause;
    }
}

TEST_F(OcrDownload, AnOlderCopyIsMovedIntoPlace) {
    const auto old = dir.path() / "data" / "models" / "ocr" / "eng.traineddata";
    std::filesystem::create_directories(old.parent_path());
    testing::write_file(old, "too short");
    EXPECT_FALSE(store->is_present());
    EXPECT_TRUE(std::filesystem::exists(old));
    testing::write_file(old, served);
    EXPECT_TRUE(store->is_present());
    EXPECT_FALSE(std::filesystem::exists(old));
}

}  // namespace
}  // namespace tolvar::egress
