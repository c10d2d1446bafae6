// The Whisper model store against the fake hub through the real gated
// transport, on a list of small files of the test's own.
#include "speech/model_store.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "egress/gated_fixture.h"
#include "inference/verification.h"
#include "support/planted.h"
#include "support/within_seconds.h"

namespace tolvar::speech::model_store {
namespace {

using namespace std::chrono_literals;
using egress::HubReply;
using egress::HubRequest;
using network::ConsentDecision;

// Letters that depend on position and salt, so files of different models differ from their first
// byte. For 'b' (98) the text begins 98 % 26 = 20, 'u', then 105 % 26 = 1, 'b'; it repeats after
// 26 bytes.
std::string pattern(std::size_t n, char salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
    return s;
}

// Goes through a file because hash_file takes a path. The scratch file is gone again before the
// digest is returned, and value() throws if the hashing failed.
std::string sha256_of(const std::string& bytes, const std::filesystem::path& scratch) {
    testing::write_file(scratch, bytes);
    auto digest = inference::engine::hash_file(scratch);
    std::filesystem::remove(scratch);
    return digest.value();
}

// The hub's handler reads files, knobs, throttle and on_request as each request comes in, so a
// test can change them between downloads without setting up the hub again.
struct SpeechModelStore : egress::GatedFixture {
    std::map<std::string, std::string> files;  // hub path → bytes
    // How the hub treats requests for a range; the default values serve them properly.
    testing::RangeKnobs knobs;
    std::uint64_t throttle = 0;
    // Run as each request reaches the hub, before it is answered.
    std::function<void()> on_request;
    std::unique_ptr<SpeechModels> store;
    // Guards events, which a download may append to from another thread. Tests that read events
    // directly do so after the download has returned.
    std::mutex events_lock;
    std::vector<DownloadProgress> events;

    // The base goes first, since it supplies dir, hub, window and the shared gated transport. The
    // model list is replaced before the store is made, and the store's folder is data under dir,
    // where tests open further stores to play a restart.
    void SetUp() override {
        GatedFixture::SetUp();
        std::vector<SpeechModel> list;
        const std::string hub_host(network::build_hosts.model_hub_domain);
        for (auto [id, size, salt] : {std::tuple{"whisper-base", 300'000, 'b'}, std::tuple{"whisper-small", 200'000, 's'},
                                      std::tuple{"whisper-large-v3-turbo", 120'000, 't'}}) {
            const std::string file = std::string("ggml-") + id + ".bin";
            const std::string hub_path = "/speech-test/whisper.cpp/resolve/0123/" + file;
            files[hub_path] = pattern(size, salt);
            // URL, digest and size all describe the bytes put in files just before. A test that
            // later changes files leaves digest and size as they are, which is how wrong bytes are
            // made.
            list.push_back({id, id, file, "https://" + hub_host + hub_path,
                            sha256_of(files[hub_path], dir / "scratch"), "MIT", std::uint64_t(size), 1000});
        }
        replace_models_for_test(list);
        // on_request runs before the lookup and before the reply is built, so what it changes on
        // disk is in place when the store gets its answer.
        hub.set_handler([this](const HubRequest& r) -> HubReply {
            if (on_request) on_request();
            auto it = files.find(r.target);
            if (it == files.end()) return HubReply{404, {}, ""};
            auto reply = testing::file_reply(r, it->second, knobs);
            reply.throttle_bytes_per_s = throttle;
            return reply;
        });
        window->then(ConsentDecision::always);
        store = std::make_unique<SpeechModels>(dir.path() / "data", shared_gated);
    }
    // The list is shared by the whole process. nullopt brings back the built-in one, which
    // SpeechModelList counts on.
    void TearDown() override { replace_models_for_test(std::nullopt); }

    // The id has to be in the list or a known alias; find_model gives null for others and this
    // would follow it.
    const SpeechModel& model(std::string_view id) { return *find_model(id); }
    // What the hub serves now, found by the path part of the model's URL, so it follows a test's
    // changes to files.
    std::string served(std::string_view id) { return files.at(egress::https_host(model(id).url)->second); }
    // The event is stored first and also runs after the lock is released, so it may call states()
    // or go back into the store, as the pause test does.
    SpeechResult<void> download(std::string_view id, const ProgressFn& also = nullptr) {
        return store->download(id, [&](const DownloadProgress& p) {
            {
                std::lock_guard hold(events_lock);
                events.push_back(p);
            }
            if (also) also(p);
        });
    }
    // Runs of the same state shrink to one entry, because the number of progress events depends on
    // how the bytes arrive.
    std::vector<std::string> states() {
        std::lock_guard hold(events_lock);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (out.empty() || out.back() != e.state) out.push_back(e.state);
        return out;
    }
    // The range header of each request since the last clear, in order; nullopt marks a request for
    // the whole file.
    std::vector<std::optional<std::string>> ranges() {
        std::vector<std::optional<std::string>> out;
        for (const auto& r : hub.requests()) out.push_back(r.header("range"));
        return out;
    }
    std::filesystem::path part(std::string_view id) { return store->part_path(model(id)); }
    // Stands in for what an interrupted download leaves. The folder may not exist before a first
    // download, so it is made here.
    void write_part(std::string_view id, const std::string& bytes) {
        std::filesystem::create_directories(store->folder());
        testing::write_file(part(id), bytes);
    }
};

TEST_F(SpeechModelStore, DownloadsChecksInstallsAndMakesActive) {
    EXPECT_EQ(store->active(), std::nullopt);
    ASSERT_TRUE(download("whisper-small"));
    const auto seen = states();
    ASSERT_GE(seen.size(), 2u);
    // The last two states are fixed; what comes before them depends on how the transfer goes.
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"verifying", "done"}));
    EXPECT_EQ(events.back(), (DownloadProgress{"whisper-small", "done", "", 200'000, 200'000}));
    EXPECT_EQ(testing::read_file(*store->path("whisper-small")), served("whisper-small"));
    EXPECT_FALSE(std::filesystem::exists(part("whisper-small")));
    EXPECT_EQ(store->active()->id, "whisper-small");
    EXPECT_EQ(testing::read_file(store->folder() / "active.id"), "whisper-small");
    // One request without a range: a first download asks for the whole file, and once.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
    ASSERT_EQ(store->transfers().size(), 1u);
    EXPECT_EQ(store->transfers()[0].state, "done");

    // The choice outlives the store.
    SpeechModels again(dir.path() / "data", shared_gated);
    EXPECT_EQ(again.active()->id, "whisper-small");
}

TEST_F(SpeechModelStore, APausedDownloadResumesFromItsPart) {
    // At this rate the 300,000 bytes take about 0.75 s, which leaves time for the pause to land
    // mid-file.
    throttle = 400'000;  // 20 kB every 50 ms
    std::atomic<bool> asked{false};
    auto paused = download("whisper-base", [&](const DownloadProgress& p) {
        // The pause comes from inside the progress callback, on the thread doing the download, so
        // it has to take effect without waiting for that download to end. The exchange keeps later
        // events from asking again.
        if (p.state == "downloading" && !asked.exchange(true)) store->pause_download("whisper-base");
    });
    EXPECT_EQ(paused, std::unexpected(SpeechError::download_failed("paused")));
    EXPECT_EQ(states().back(), "paused");
    const auto kept = std::filesystem::file_size(part("whisper-base"));
    EXPECT_GT(kept, 0u);
    // Something was kept, but not the whole file; a full part would be checked without a request
    // and the resume below would prove nothing.
    EXPECT_LT(kept, 300'000u);
    ASSERT_EQ(store->transfers().size(), 1u);
    EXPECT_EQ(store->transfers()[0].state, "paused");
    EXPECT_EQ(store->transfers()[0].received, kept);

    // A store made afresh (an app restart) lists the leftover part as paused.
    SpeechModels restarted(dir.path() / "data", shared_gated);
    ASSERT_EQ(restarted.transfers().size(), 1u);
    EXPECT_EQ(restarted.transfers()[0].state, "paused");
    EXPECT_EQ(restarted.transfers()[0].received, kept);

    throttle = 0;
    // Leaves the resumed request as the one entry that ranges() can show.
    hub.clear_requests();
    ASSERT_TRUE(download("whisper-base"));
    // It begins at the first byte not yet held: a part of n bytes covers 0 to n - 1.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{"bytes=" + std::to_string(kept) + "-"}));
    EXPECT_EQ(testing::read_file(*store->path("whisper-base")), served("whisper-base"));
}

TEST_F(SpeechModelStore, AResumeTheServerRefusesStartsOnceMoreFromTheBeginning) {
    struct Case {
        const char* what;
        testing::RangeKnobs knobs;
        std::size_t requests;
    };
    testing::RangeKnobs wrong_start, refused, ignored;
    wrong_start.wrong_start = 17;
    refused.answer_416 = true;
    ignored.ignore_range = true;  // a whole answer to a resume: the transport starts the part again itself
    // A wrong start and a 416 each cost a second request, sent without a range. An ignored range
    // is settled within the one request.
    for (const Case& c : {Case{"wrong start", wrong_start, 2}, Case{"416", refused, 2}, Case{"ignored", ignored, 1}}) {
        // A model installed in the round before would otherwise be in place when the next one
        // starts.
        ASSERT_TRUE(store->remove("whisper-small"));
        // The 5,000 bytes are the file's true beginning, so the range asked for is bytes=5000-.
        // The refusal is the reason for starting again, not bad contents.
        write_part("whisper-small", served("whisper-small").substr(0, 5000));
        knobs = c.knobs;
        hub.clear_requests();
        ASSERT_TRUE(download("whisper-small")) << c.what;
        EXPECT_EQ(hub.requests().size(), c.requests) << c.what;
        EXPECT_EQ(ranges().front(), "bytes=5000-") << c.what;
        if (c.requests == 2) {
            EXPECT_EQ(ranges().back(), std::nullopt) << c.what;
        }
        // Shows that the kept bytes and the new answer were not joined into a wrong file.
        EXPECT_EQ(testing::read_file(*store->path("whisper-small")), served("whisper-small")) << c.what;
    }
}

TEST_F(SpeechModelStore, WrongBytesAreAChecksumFailureAndLeaveNoPart) {
    const std::string good = served("whisper-small");
    // Taken once, since both rounds put their bytes under the same path.
    const std::string hub_path = egress::https_host(model("whisper-small").url)->second;
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string flipped = good;
    // Changes one bit and leaves the size at 200,000, so the digest is what has to notice. The
    // other case is five bytes longer and ends in the same reason.
    flipped[1234] ^= 1;
    for (const Case& c : {Case{"one byte flipped", flipped}, Case{"a longer file announced", good + "extra"}}) {
        files[hub_path] = c.bytes;
        // events gathers over the whole test; emptied here, back() belongs to this round's
        // download.
        events.clear();
        EXPECT_EQ(download("whisper-small"), std::unexpected(SpeechError::download_failed("checksum"))) << c.what;
        EXPECT_EQ(events.back().state, "failed") << c.what;
        EXPECT_EQ(events.back().reason, "checksum") << c.what;
        // A part left behind would be taken up by the next download, which would then build on
        // wrong bytes.
        EXPECT_FALSE(std::filesystem::exists(part("whisper-small"))) << c.what;
        EXPECT_EQ(store->path("whisper-small"), std::nullopt) << c.what;
        EXPECT_EQ(store->transfers()[0].state, "failed");
        EXPECT_EQ(store->transfers()[0].error, "checksum");
    }
}

// Whatever sits at the part file's name that is no file, the download ends
// at once as not a file, naming what was found in its event, its error and
// its row, and leaves the thing where it was.
TEST_F(SpeechModelStore, SomethingOtherThanAFileAtThePartNameIsNamedAndNeverWaitedOn) {
    std::filesystem::create_directories(store->folder());
    for (const auto& kind : testing::planted_kinds()) {
        const std::string what(kind.name);
        events.clear();
        hub.clear_requests();
        kind.plant(part("whisper-small"));
        // A download that waits on it would hold the future's end: the test ends here, in seconds.
        const testing::HeldTo held(20, what);
        // Runs on its own thread so the test can stop waiting after 10 s and name the kind; the
        // guard of 20 s is there because the future's destructor waits for the thread.
        auto ended = std::async(std::launch::async, [&] { return download("whisper-small"); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << what << ": the download waited on it";
        const auto result = ended.get();
        EXPECT_EQ(result, std::unexpected(SpeechError::download_failed("not_a_file", std::string(kind_name(kind.found))))) << what;
        if (!result) { EXPECT_EQ(result.error().to_json()["found"], std::string(kind_name(kind.found))) << what; }
        ASSERT_FALSE(events.empty()) << what;
        EXPECT_EQ(events.back().state, "failed") << what;
        EXPECT_EQ(events.back().reason, "not_a_file") << what;
        EXPECT_EQ(to_json(events.back())["found"], std::string(kind_name(kind.found))) << what;
        ASSERT_EQ(store->transfers().size(), 1u) << what;
        EXPECT_EQ(store->transfers()[0].error, "not_a_file") << what;
        EXPECT_EQ(store->transfers()[0].found, std::string(kind_name(kind.found))) << what;
        // symlink_status looks at the name itself, so a link leading nowhere still counts as
        // there.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(part("whisper-small")))) << what << ": left as it was";
        EXPECT_EQ(store->path("whisper-small"), std::nullopt) << what;
        EXPECT_TRUE(hub.requests().empty()) << what << ": nothing is asked for";
        // Clears the name for the next kind, and takes away a link itself, not what it leads to.
        std::filesystem::remove(part("whisper-small"));
    }
}

// A folder at a speech model's installed name, which no download can
// replace, ends the download before a request, naming it; anything else
// there is replaced by the checked file.
TEST_F(SpeechModelStore, SomethingAtTheInstalledNameIsNamedBeforeAnyRequestOrReplaced) {
    std::filesystem::create_directories(store->folder());
    // The name the checked part is moved to, as opposed to the part's own name in the test above.
    const std::filesystem::path installed = store->folder() / model("whisper-small").file_name;
    for (const auto& kind : testing::planted_kinds()) {
        const std::string what = kind.name + " at the installed name";
        events.clear();
        hub.clear_requests();
        kind.plant(installed);
        // A download that waits on it would hold the future's end: the test ends here, in seconds.
        const testing::HeldTo held(20, what);
        auto ended = std::async(std::launch::async, [&] { return download("whisper-small"); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << what << ": the download waited on it";
        const auto result = ended.get();
        // A rename can put a file in place of a FIFO or a link, but not of a folder. That failure
        // is known before the transfer, so it has to come before the request.
        if (kind.found == NotRegularKind::folder) {
            EXPECT_EQ(result, std::unexpected(SpeechError::download_failed("not_a_file", "folder"))) << what;
            EXPECT_TRUE(hub.requests().empty()) << what << ": a request for a file that cannot be put in place";
            EXPECT_TRUE(std::filesystem::is_directory(installed)) << what << ": left as it was";
        } else {
            EXPECT_TRUE(result.has_value()) << what;
            // path() naming the model means that a real file of the listed size now sits where the
            // planted thing was.
            EXPECT_EQ(store->path("whisper-small"), installed) << what;
        }
        std::error_code ignored;
        (void)store->remove("whisper-small");
        // The folder is still there after the refused round. The error code keeps a name that is
        // already gone from throwing.
        std::filesystem::remove_all(installed, ignored);
        std::filesystem::remove_all(part("whisper-small"), ignored);
    }
}

TEST_F(SpeechModelStore, OutboundTrafficSwitchedOffIsBlockedBeforeAnyRequest) {
    // Set after consent was given as always, so this shows that the switch outranks a standing
    // consent.
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));
    EXPECT_EQ(download("whisper-small"), std::unexpected(SpeechError::download_failed("blocked")));
    // The total is the listed size even though nothing was asked for; it comes from the model list
    // and not from a reply.
    EXPECT_EQ(events.back(), (DownloadProgress{"whisper-small", "failed", "blocked", 0, 200'000}));
    // The exact text fixes key names and order, and shows that found is written as null when
    // nothing was found, not left out.
    EXPECT_EQ(json::dump(to_json(events.back())),
              R"({"modelId":"whisper-small","bytesDone":0,"totalBytes":200000,"state":"failed","reason":"blocked","found":null})");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(store->path("whisper-small"), std::nullopt);
    ASSERT_EQ(store->transfers().size(), 1u);
    EXPECT_EQ(store->transfers()[0].error, "blocked");
}

TEST_F(SpeechModelStore, DeletingADownloadingModelStopsItAndRemovesItsPart) {
    // Slow enough that the download is still going when the delete comes.
    throttle = 400'000;
    std::promise<void> started;
    // A promise may be set once and throws on a second try, while "downloading" can be reported
    // many times.
    std::atomic<bool> once{false};
    auto running = std::async(std::launch::async, [&] {
        return download("whisper-base", [&](const DownloadProgress& p) {
            if (p.state == "downloading" && !once.exchange(true)) started.set_value();
        });
    });
    // Without this wait the calls below could run before the download has begun.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(store->downloading());
    // One download runs at a time, even for another model: the second is turned away at once and
    // not queued.
    EXPECT_EQ(store->download("whisper-small", nullptr), std::unexpected(SpeechError::download_failed("already_running")));

    EXPECT_TRUE(store->remove("whisper-base"));
    EXPECT_FALSE(store->downloading());  // the delete returned after the download ended
    EXPECT_FALSE(std::filesystem::exists(part("whisper-base")));
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    // Deleting ends the download as cancelled, unlike a pause, which ends it as paused and keeps
    // the part.
    EXPECT_EQ(running.get(), std::unexpected(SpeechError::download_failed("cancelled")));
    ASSERT_EQ(store->transfers().size(), 1u);
    EXPECT_EQ(store->transfers()[0].state, "cancelled");
}

TEST_F(SpeechModelStore, LeftoverPartsAreCheckedOrStartedAgain) {
    // A part of the full size is checked without asking the hub.
    write_part("whisper-small", served("whisper-small"));
    // The part already holds all 200,000 bytes, so just the digest check and the move into place
    // are left.
    ASSERT_TRUE(download("whisper-small"));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(states(), (std::vector<std::string>{"verifying", "done"}));

    // One larger than the file is thrown away and the download starts at 0.
    write_part("whisper-base", std::string(300'001, 'x'));
    // 300,001 bytes against a listed 300,000: there is no range left to ask for, so the part
    // cannot be resumed.
    ASSERT_TRUE(download("whisper-base"));
    // A single entry, since the first half of the test made no request.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_TRUE(store->path("whisper-base"));
}

// The choice is written to a temporary beside active.id first: anything
// planted at that name, or a folder at active.id itself, is neither waited on
// nor written through and left as it was, and the use is refused, naming what
// sits at the temporary's name; the choice held and stored stays the one
// before, so this start and the next agree. A sparse file of 100 GB at the
// temporary's name is written afresh and moved into place.
TEST_F(SpeechModelStore, AChoiceThatCannotBeStoredIsRefusedAndTheOneBeforeKept) {
    namespace fs = std::filesystem;
    fs::create_directories(store->folder());
    // Both models are installed at full size, so a refused use comes from storing the choice and
    // not from a missing model.
    for (const char* id : {"whisper-small", "whisper-base"}) testing::write_file(store->folder() / model(id).file_name, served(id));
    const auto temporary = store->folder() / "active.id.new", chosen = store->folder() / "active.id";
    // plant is a plain function pointer, so the lambdas below capture nothing and get the place as
    // their argument. In found, "-" marks a use that is refused without naming a kind.
    struct Plant {
        std::string name;
        fs::path at;
        void (*plant)(const fs::path&);
        std::string found;  // "" for a use that succeeds
    };
    std::vector<Plant> plants;
    for (const auto& kind : testing::planted_kinds())
        plants.push_back({kind.name + " at the temporary's name", temporary, kind.plant, std::string(kind_name(kind.found))});
    // The link leads to whisper-base's own file. Writing the choice through it would change that
    // file's size, which the is_installed check further down would notice.
    plants.push_back({"a link to a file at the temporary's name", temporary,
                      [](const fs::path& p) { fs::create_symlink(p.parent_path() / "ggml-whisper-base.bin", p); }, "other"});
    // The folder has something in it, so it cannot be cleared away by removing an empty directory
    // either.
    plants.push_back({"a folder at the choice's own name", chosen, [](const fs::path& p) {
                          fs::create_directories(p / "inside");
                      }, "-"});
    plants.push_back({"a sparse file of 100 GB at the temporary's name", temporary, [](const fs::path& p) {
                          testing::write_file(p, "");
                          // Sets the length without writing data, so the file takes up next to no
                          // disk space; reading or copying it would run into the time guard.
                          fs::resize_file(p, 100ull << 30);
                      }, ""});
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        fs::remove_all(chosen);
        fs::remove_all(temporary);
        // Gives each round the same choice to fall back to. It needs both names clear, hence the
        // two removals before it.
        ASSERT_TRUE(store->set_active("whisper-base"));
        // set_active has just written a file here, and a folder cannot be made at a name that a
        // file holds.
        if (plant.at == chosen) fs::remove(chosen);
        plant.plant(plant.at);
        // Held in an optional so that the 10 s end with the use itself and do not run on through
        // the checks.
        std::optional<testing::HeldTo> held(std::in_place, 10, "a use with " + plant.name);
        const SpeechResult<void> used = store->set_active("whisper-small");
        held.reset();
        if (plant.found.empty()) {
            EXPECT_TRUE(used);
            EXPECT_FALSE(fs::exists(temporary));
            EXPECT_EQ(testing::read_file(chosen), "whisper-small");
            EXPECT_EQ(store->active()->id, "whisper-small");
            continue;
        }
        ASSERT_FALSE(used);
        EXPECT_EQ(used.error(), SpeechError::choice_not_saved(plant.found == "-" ? "" : plant.found));
        EXPECT_EQ(store->active()->id, "whisper-base") << "the choice held is the one stored";
        // A new store reads the disk, not the first store's memory. With a folder at active.id
        // there is no choice to read, and whisper-base is the answer as the first installed model
        // in the list.
        EXPECT_EQ(SpeechModels(dir.path() / "data").active()->id, "whisper-base") << "and the one the next start reads";
        struct stat st{};
        // lstat does not follow a link, so a planted link is seen as itself and not as the file it
        // leads to.
        EXPECT_TRUE(::lstat(plant.at.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << "left as it was";
        // Left out for the folder case, where active.id is the planted folder and has no text.
        if (plant.at == temporary) { EXPECT_EQ(testing::read_file(chosen), "whisper-base"); }
        EXPECT_TRUE(store->is_installed(model("whisper-base"))) << "nothing was written through a link";
        fs::remove_all(plant.at);
    }
}

// The choice is the data folder's own: a link at models or at models/speech,
// wherever it leads, takes no choice and is left as it stands; the model's
// file behind it is no installed model.
TEST_F(SpeechModelStore, ALinkAtTheModelsOrSpeechFolderTakesNoChoice) {
    namespace fs = std::filesystem;
    // First the models folder itself is the link, then speech inside it. Both have to be noticed,
    // not just the last part of the path.
    for (const fs::path& at : {store->folder().parent_path(), store->folder()}) {
        SCOPED_TRACE(at.filename().string());
        testing::TempDir elsewhere;
        // Takes away the link of the round before without following it, so the folder it led to is
        // not emptied.
        fs::remove_all(dir.path() / "data" / "models");
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(elsewhere.path(), at);
        // Goes through the link: in the first round it makes speech inside elsewhere, in the
        // second the folder is already there.
        fs::create_directories(store->folder());
        // The full bytes are reachable by the ordinary path, so the link is the one thing that
        // speaks against the model.
        testing::write_file(store->folder() / model("whisper-small").file_name, served("whisper-small"));
        const SpeechResult<void> used = store->set_active("whisper-small");
        ASSERT_FALSE(used);
        EXPECT_EQ(used.error().kind, SpeechError::Kind::ModelMissing);
        // Looks for names that begin with active.id, which covers the temporary active.id.new as
        // well as the choice.
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with("active.id")) << entry.path();
        EXPECT_TRUE(fs::is_symlink(at));
    }
}

// A model's file is installed only where the data folder holds it: the
// same bytes behind a link at its name, at models/speech or at models, a
// FIFO or a sparse file of another size at its name is no model to use,
// and nothing waits on the FIFO.
TEST_F(SpeechModelStore, AModelFileBehindALinkOrNoFileIsNotInstalled) {
    namespace fs = std::filesystem;
    const std::string name = model("whisper-small").file_name;
    struct Case {
        const char* what;
        std::function<void(const fs::path& elsewhere)> plant;
        bool installed;
    };
    // Writes the right bytes at the given place, so in the link cases the contents are not what
    // makes the difference.
    const auto real = [&](const fs::path& at) { testing::write_file(at, served("whisper-small")); };
    const Case cases[] = {
        {"the file itself", [&](const fs::path&) { real(store->folder() / name); }, true},
        {"a link at its name", [&](const fs::path& e) { real(e / name); fs::create_symlink(e / name, store->folder() / name); }, false},
        {"a link at models/speech", [&](const fs::path& e) {
             real(e / name);
             // Works because the folder was just made and is still empty; the link then takes its
             // name.
             fs::remove(store->folder());
             fs::create_directory_symlink(e, store->folder());
         }, false},
        {"a link at models", [&](const fs::path& e) {
             fs::create_directories(e / "speech");
             real(e / "speech" / name);
             // The models folder holds speech, so it has to go with its contents before a link can
             // stand there.
             fs::remove_all(store->folder().parent_path());
             fs::create_directory_symlink(e, store->folder().parent_path());
         }, false},
        {"a FIFO at its name", [&](const fs::path&) { ASSERT_EQ(::mkfifo((store->folder() / name).c_str(), 0600), 0); }, false},
        {"a sparse file one byte short", [&](const fs::path&) {
             testing::write_file(store->folder() / name, "");
             // 199,999 bytes instead of 200,000: a regular file in the right place, turned down by
             // its size.
             fs::resize_file(store->folder() / name, model("whisper-small").size_bytes - 1);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir elsewhere;
        // Each case starts from an empty folder, whatever the one before left or linked there.
        fs::remove_all(dir.path() / "data" / "models");
        fs::create_directories(store->folder());
        c.plant(elsewhere.path());
        // The three ways to ask must agree; a model that path() hides but set_active accepts would
        // become a choice with no file to load.
        EXPECT_EQ(store->is_installed(model("whisper-small")), c.installed);
        EXPECT_EQ(store->path("whisper-small").has_value(), c.installed);
        EXPECT_EQ(static_cast<bool>(store->set_active("whisper-small")), c.installed);
    }
}

// The speech folder swapped for a link after the download's checks, while
// it asks the hub: the fresh start after a refused resume opens its part
// again, and nothing is written through the link.
TEST_F(SpeechModelStore, ASpeechFolderSwappedForALinkMidDownloadTakesNoPart) {
    namespace fs = std::filesystem;
    testing::RangeKnobs refused;
    refused.answer_416 = true;
    knobs = refused;
    // The leftover part makes the first request a resume. The 416 then leads to the fresh start,
    // which has to open the part a second time.
    write_part("whisper-small", served("whisper-small").substr(0, 5000));
    testing::TempDir elsewhere;
    fs::create_directories(elsewhere / "target");
    std::atomic<bool> swapped{false};
    on_request = [&] {
        // Swaps at the first request alone; on a second one the folder is already a link and the
        // rename would move that.
        if (swapped.exchange(true)) return;
        // The folder moves away with the part in it, so a handle opened earlier still writes to
        // the moved file and not to the link's target.
        fs::rename(store->folder(), elsewhere / "moved");
        fs::create_directory_symlink(elsewhere / "target", store->folder());
    };
    EXPECT_EQ(download("whisper-small"), std::unexpected(SpeechError::download_failed("file_error")));
    EXPECT_TRUE(swapped.load());
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere / "target"))
        ADD_FAILURE() << entry.path() << " written through the link";
    EXPECT_TRUE(fs::is_symlink(store->folder()));
    // The function refers to swapped and elsewhere, which end with this test body, while the
    // fixture lives on.
    on_request = nullptr;
}

TEST_F(SpeechModelStore, TheActiveChoiceFollowsInstalledFiles) {
    std::filesystem::create_directories(store->folder());
    // Puts a model in place directly, without a download, and so without a request or a change of
    // the choice.
    auto install = [&](std::string_view id) { testing::write_file(store->folder() / model(id).file_name, served(id)); };
    // A file one byte short is not installed.
    testing::write_file(store->folder() / model("whisper-small").file_name, served("whisper-small").substr(1));
    EXPECT_FALSE(store->is_installed(model("whisper-small")));
    EXPECT_EQ(store->path("whisper-small"), std::nullopt);
    install("whisper-small");
    // Two models are needed: one to be chosen, and one to serve when the chosen one's file goes.
    install("whisper-large-v3-turbo");
    EXPECT_EQ(store->path("whisper-small"), store->folder() / "ggml-whisper-small.bin");

    // The legacy id in active.id, white space around it, chooses the turbo model;
    // with its file gone the first installed model serves and becomes the stored choice.
    testing::write_file(store->folder() / "active.id", "  whisper-large-v3-turbo-q5_0\n");
    {
        // Made without the gated transport: it can read, choose and store, but a download ends as
        // refused.
        SpeechModels reader(dir.path() / "data");  // a store that only reads
        EXPECT_EQ(reader.active()->id, "whisper-large-v3-turbo");
        // Moved aside rather than removed through the store, so the store has to notice by itself
        // at the next active().
        std::filesystem::rename(store->folder() / model("whisper-large-v3-turbo").file_name, dir / "aside");
        EXPECT_EQ(reader.active()->id, "whisper-small");
        // The choice was held when its file went, so the model that took over is stored. This
        // differs from a start with no stored choice, where the same model serves and nothing is
        // written.
        EXPECT_EQ(testing::read_file(store->folder() / "active.id"), "whisper-small");
        std::filesystem::rename(dir / "aside", store->folder() / model("whisper-large-v3-turbo").file_name);
        EXPECT_EQ(reader.download("whisper-base", nullptr), std::unexpected(SpeechError::download_failed("refused")));
        EXPECT_TRUE(hub.requests().empty());
    }

    // A choice whose file is missing, or an unknown id, is forgotten at start; the first installed model serves.
    for (const char* chosen : {" whisper-base \n", "whisper-huge"}) {
        // The first is a listed model that is not installed, with white space around its id; the
        // second is in no list. Both are dropped as the store is made, before active() is asked.
        testing::write_file(store->folder() / "active.id", chosen);
        SpeechModels forgetting(dir.path() / "data", shared_gated);
        EXPECT_FALSE(std::filesystem::exists(store->folder() / "active.id")) << chosen;
        EXPECT_EQ(forgetting.active()->id, "whisper-small") << chosen;
    }
    SpeechModels fresh(dir.path() / "data", shared_gated);
    EXPECT_EQ(fresh.active()->id, "whisper-small");
    EXPECT_FALSE(std::filesystem::exists(store->folder() / "active.id"));  // nothing written for a fallback

    // The older id is taken as another name for the turbo model, and active() reports the current
    // id.
    EXPECT_TRUE(fresh.set_active("whisper-large-v3-turbo-q5_0"));  // the legacy id
    EXPECT_EQ(fresh.active()->id, "whisper-large-v3-turbo");
    // A listed model without a file and an unknown id fail alike, as ModelMissing.
    EXPECT_EQ(fresh.set_active("whisper-base"), speech_failure(SpeechError::Kind::ModelMissing));
    EXPECT_EQ(fresh.set_active("nonsense"), speech_failure(SpeechError::Kind::ModelMissing));

    // Removing the model in use moves the choice to the next installed one and writes it down, so
    // no id of a deleted file stays in active.id.
    EXPECT_TRUE(fresh.remove("whisper-large-v3-turbo"));
    EXPECT_EQ(fresh.active()->id, "whisper-small");
    EXPECT_EQ(testing::read_file(store->folder() / "active.id"), "whisper-small");
    EXPECT_TRUE(fresh.remove("whisper-base"));  // not installed: nothing to do
    EXPECT_EQ(fresh.remove("nonsense"), speech_failure(SpeechError::Kind::ModelMissing));
    EXPECT_EQ(fresh.download("nonsense", nullptr), speech_failure(SpeechError::Kind::ModelMissing));
}

TEST(SpeechModelList, BuiltInListAndRedirects) {
    const auto& list = speech_models();
    // Holds with the built-in list in place, so a list put in by a test before this one has to be
    // undone.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list.front().id, "whisper-base");
    EXPECT_EQ(list.back().file_name, "ggml-large-v3-turbo-q5_0.bin");
    for (const auto& m : list) {
        // A SHA-256 digest is 32 bytes, or 64 hexadecimal digits.
        EXPECT_EQ(m.sha256.size(), 64u) << m.id;
        // Cuts the 40-character revision out of the URL and builds the ending again around it. For
        // the last model's 28-character file name the cut starts 28 + 41 = 69 characters from the
        // end and stops before the slash. A revision of another length, such as a branch name,
        // would not fit.
        EXPECT_TRUE(m.url.ends_with("/whisper.cpp/resolve/" + m.url.substr(m.url.size() - m.file_name.size() - 41, 40) +
                                    "/" + m.file_name))
            << m.url;
    }
    EXPECT_EQ(canonical_model_id("whisper-large-v3-turbo-q5_0"), "whisper-large-v3-turbo");
    EXPECT_EQ(canonical_model_id("whisper-base"), "whisper-base");
    ASSERT_NE(find_model("whisper-large-v3-turbo-q5_0"), nullptr);
    EXPECT_EQ(find_model("whisper-large-v3-turbo-q5_0")->id, "whisper-large-v3-turbo");
    // An unknown id gives null and not some default model, so callers have to test for it.
    EXPECT_EQ(find_model("whisper-huge"), nullptr);

    const std::string hub(network::build_hosts.model_hub_domain);
    const std::string cdn(network::build_hosts.model_hub_short_domain);
    struct Case {
        std::string to;
        bool allowed;
    };
    // The hub's own host and names under it pass, in upper case too; the short domain passes just
    // with a name before it. A path of "/" alone, a port, a user name or plain http is turned
    // down. "evil" set directly before the host has no dot between them, so comparing endings
    // alone would let it in.
    for (const Case& c : std::vector<Case>{{"https://" + hub + "/x", true},
                                           {"https://CDN." + hub + "/x", true},
                                           {"https://cdn-lfs." + cdn + "/blob", true},
                                           {"https://" + cdn + "/blob", false},
                                           {"https://" + hub + "/", false},
                                           {"https://" + hub + ":8443/x", false},
                                           {"https://me@" + hub + "/x", false},
                                           {"http://" + hub + "/x", false},
                                           {"https://evil" + hub + "/x", false},
                                           {"https://elsewhere.example.com/x", false}})
        EXPECT_EQ(redirect_allowed(c.to), c.allowed) << c.to;
}

}  // namespace
}  // namespace tolvar::speech::model_store
