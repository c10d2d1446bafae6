/*
 * Runs model downloads from start to install against a fake hub and checks what ends up on disk,
 * in the rows sent to sinks and in the requests the hub saw. A test usually pins a model, scripts
 * the consent answers, makes a downloads hub, subscribes a recording sink, starts the download and
 * waits for a state by name. Bodies are served from a shared map, unless a hook that sees the
 * request first gives its own reply. Downloads run on other threads, so tests wait with deadlines
 * or polling, and slow the served body when something has to happen in the middle of it. Consent
 * answers must be scripted before the start that uses them, and sinks subscribed before the first
 * row they should see.
 */
#include "downloads/downloads_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/planted.h"
#include "support/within_seconds.h"

namespace tolvar::models {
namespace {

namespace fs = std::filesystem;
using network::ConsentDecision;
using testing::HubReply;
using testing::HubRequest;

// Joins the stem, a running count and the process id, so names differ between calls in one run and
// between test processes running side by side. It is used for file names and for model contents:
// distinct contents give distinct digests, and distinct names keep one test's pin from meeting
// another's. The counter is atomic, so two threads cannot draw the same number.
std::atomic<int> counter{0};
std::string unique(const std::string& stem) { return stem + "-" + std::to_string(counter++) + "-" + std::to_string(::getpid()); }

// Starts a download and returns once `bytes` of it have arrived, so a test
// can change what lies at its names while the body still comes.
::testing::AssertionResult started_past(DownloadsHub& downloads, RecordingRows& rows, const std::string& id, std::uint64_t bytes) {
    // The steps fail with separate messages, so a caller's assertion shows whether the start was
    // refused, the job did not run, or the bytes stopped coming.
    if (!downloads.start(id)) return ::testing::AssertionFailure() << "the download did not start";
    if (!rows.wait_for(id, "running")) return ::testing::AssertionFailure() << "the download never ran";
    // One deadline covers the whole polling loop; a download that ends early with too few bytes is
    // therefore reported after 20 seconds instead of looping for good.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Progress is read from the manager, not from the rows: rows are throttled and could lag
    // behind the bytes that have come in.
    while (downloads.manager().status(id).done < bytes)
        if (std::chrono::steady_clock::now() > until) return ::testing::AssertionFailure() << bytes << " bytes never arrived";
        else std::this_thread::sleep_for(5ms);
    // The body may still be coming at this point. A caller has to serve it slowly enough that its
    // next step lands before the last byte.
    return ::testing::AssertionSuccess();
}

// Four models share one hub, and each is waited for before the next starts, so the questions and
// requests counted in between belong to a single model.
TEST_F(DownloadsFixture, HubModelsOfEachShapeDownloadVerifyAndInstall) {
    // One file, one with a projector, a three-part split set, and one large
    // enough for segments; each asked about once, one ledger row per request.
    const std::string tag = unique("Shape");
    // The tag goes into the contents as well as the names, so the digests of these files differ
    // from those of other tests.
    const std::string single = model_bytes(tag + "one", 90 << 10);
    const std::string big = model_bytes(tag + "big", 700 << 10);
    const std::map<std::string, std::string> vision_files = {
        {"gemma-3-4b-it-Q4_K_M.gguf", model_bytes(tag + "vision", 120 << 10)},
        {"mmproj-Q8_0.gguf", model_bytes(tag + "proj", 20 << 10, "clip")},
    };
    // Just the first part is built by model_bytes; the other two are repeated digits ending in the
    // tag. The install has to accept them as parts of a set, checked by digest.
    const std::map<std::string, std::string> split_files = {
        {"Big-Model-Q4_K_M-00001-of-00003.gguf", model_bytes(tag + "p1", 50 << 10)},
        {"Big-Model-Q4_K_M-00002-of-00003.gguf", std::string(40 << 10, '2') + tag},
        {"Big-Model-Q4_K_M-00003-of-00003.gguf", std::string(30 << 10, '3') + tag},
        {"mmproj-F16.gguf", model_bytes(tag + "sp", 10 << 10, "clip")},
    };
    // Builds a repository from a fixture whose sizes and digests match the given files, picks one
    // model in it and serves its files. The parts count chooses the shape: 0 asks for an unsplit
    // file that has a projector, 3 for a three-part set. It returns a reference to the pinned row,
    // which the test goes on using after pinning others.
    auto pin_repo = [&](const std::string& fixture, const std::map<std::string, std::string>& files, std::size_t parts) -> const ModelRow& {
        auto repo = hub::parse_repo(testing::hub_fixture(fixture, files));
        EXPECT_TRUE(repo);
        const HubFile* chosen = nullptr;
        // There is no break, so if several files match, the last one is taken. With parts at 0 the
        // projector is required as well, or a plain file from the same repository would pass.
        for (const auto& f : repo->files)
            if (f.parts.size() == parts && (parts > 0 || f.projector)) chosen = &f;
        EXPECT_NE(chosen, nullptr) << fixture;
        const ModelRow& row = hub::pin(*chosen);
        for (const auto& [name, bytes] : files) {
            // The served map is shared with the fake hub, so it is changed under its lock. Its key
            // is the second half of the split address, the part a request to the hub carries as
            // its target.
            std::lock_guard guard(served_lock);
            served[egress::https_host(hub_file_address(repo->repo, repo->revision, name))->second] = Served{bytes};
        }
        return row;
    };
    // The two plain models differ in size on purpose: 90 KiB goes as one stream, while 700 KiB is
    // past the size from which a file is fetched in segments.
    const ModelRow& one = pin_model(tag + "-one-Q4_K_M.gguf", single);
    const ModelRow& segmented = pin_model(tag + "-big-Q4_K_M.gguf", big);
    const ModelRow& vision = pin_repo("repo-projectors.json", vision_files, 0);
    const ModelRow& split = pin_repo("repo-split.json", split_files, 3);
    ASSERT_TRUE(vision.projector);

    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    for (const ModelRow* row : {&one, &vision, &split, &segmented}) {
        // The list of questions grows across the loop, so the count before the start is kept and
        // the check is made on the difference.
        const std::size_t asked = window->asked.size();
        // Works out how many files a model needs. A plain one gives 1, one with a projector 1 + 1
        // = 2, and a three-part set with a projector 1 + 1 + 2 = 4, the first part being the 1.
        const std::size_t files = 1 + (row->projector ? 1 : 0) + (hub::parts_of(row->id).empty() ? 0 : 2);
        // One answer is scripted per file, because allow_once answers a single question. With
        // fewer, a later file of the same model would find no answer waiting.
        for (std::size_t i = 0; i < files; ++i) window->then(ConsentDecision::allow_once);
        auto started = downloads->start(row->id);
        ASSERT_TRUE(started) << started.error().message();
        ASSERT_TRUE(rows->wait_for(row->id, "done")) << row->id << " ended " << rows->states(row->id).back() << " "
                                                     << rows->of(row->id).back().error.value_or("");
        EXPECT_EQ(window->asked.size(), asked + files) << row->id << ": one question per file";
        // Answers left over here would be taken by the next model and hide a miscount of its
        // questions.
        window->script.clear();
    }
    // This registry is made after the downloads and given just the folder, so what it finds comes
    // from disk and not from the hub's memory.
    ModelRegistry registry(dir.path());
    EXPECT_EQ(read(*registry.model_path(one.id)), single);
    EXPECT_EQ(read(*registry.model_path(segmented.id)), big);
    EXPECT_EQ(read(*registry.model_path(vision.id)), vision_files.at("gemma-3-4b-it-Q4_K_M.gguf"));
    EXPECT_EQ(read(*registry.mmproj_path(vision.id)), vision_files.at("mmproj-Q8_0.gguf"));
    auto installed = registry.get(split.id);
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->parts.size(), 3u);
    // "verifying" stands twice because two states share that word: checking the digest and
    // installing both read as "verifying" in a row.
    EXPECT_EQ(rows->states(one.id), (std::vector<std::string>{"queued", "running", "verifying", "verifying", "done"}));
    // The fake's file requests and the ledger's rows match one for one.
    std::size_t file_requests = 0;
    // Counts requests for file contents by their path, leaving out other kinds of request the hub
    // may have had.
    for (const auto& r : hub.requests())
        if (r.target.find("/resolve/") != std::string::npos) ++file_requests;
    std::size_t download_rows = 0;
    // The class name is spelled out because the local variable rows hides the fixture's function
    // of that name. The comparison adds 1 for each matching ledger row and 0 for others.
    for (const auto& e : GatedFixture::rows()) download_rows += e.purpose == network::NetPurpose::model_download;
    EXPECT_EQ(download_rows, file_requests);
    // Nothing is left in the incoming folder but nothing: pins go with the install.
    for (const auto& entry : fs::directory_iterator(dirs().incoming)) ADD_FAILURE() << "left behind: " << entry.path();
}

// Pauses a segmented download part way, reads the record it left, and uses that record to judge
// the requests made after the resume.
TEST_F(DownloadsFixture, PauseAndResumeContinueFromThePartFiles) {
    const std::string bytes = model_bytes(unique("Pause"), 900 << 10);
    const ModelRow& row = pin_model(unique("pause") + "-Q4_K_M.gguf", bytes);
    // Without a slowed body, 900 KiB could arrive in full before the pause, and there would be
    // nothing left to resume.
    with_served(row, [](Served& s) { s.throttle = 512 << 10; });
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    window->then(ConsentDecision::allow_once);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "running"));
    while (downloads->manager().status(row.id).done < (200u << 10)) std::this_thread::sleep_for(5ms);
    // The pause answers with a view at once, while the job ends on its own thread. That is why the
    // record is read only after a wait.
    auto paused = downloads->pause(row.id);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, "paused");
    EXPECT_GT(paused->received, 0u);
    // The job winds down; its record then holds what it wrote.
    std::this_thread::sleep_for(300ms);
    // This copy of the record is the yardstick for the resume. It has to be read before the next
    // start, since the resumed job writes to the same record.
    auto record = segments::read_sidecar(dirs(), row.id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(fs::exists(dirs().part_path(row.id)));
    EXPECT_EQ(downloads->manager().status(row.id).tag, DownloadState::Tag::Paused);

    // Drops the first run's requests, so the loop at the end looks only at those made after the
    // pause.
    hub.clear_requests();
    with_served(row, [](Served& s) { s.throttle = 0; });
    // The first allow_once was spent on the first run, so the resume gets an answer of its own.
    window->then(ConsentDecision::allow_once);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "done")) << rows->of(row.id).back().state << rows->of(row.id).back().error.value_or("");
    // Comparing the bytes catches a segment written at the wrong offset, which would leave the
    // file's size correct.
    EXPECT_EQ(read(*ModelRegistry(dir.path()).model_path(row.id)), bytes);
    // No byte the record counted was asked for again.
    for (const auto& r : hub.requests()) {
        auto range = r.header("range");
        ASSERT_TRUE(range) << "a resumed segmented file asks only for ranges";
        // Skips the six characters of "bytes=", and stoull stops at the dash:
        // "bytes=262144-300000" gives 262144.
        const std::uint64_t start = std::stoull(range->substr(6));
        // Finds the block in which the request's first byte lies. As an example, with blocks of
        // 100000 bytes a request from 230000 falls in block 2, which begins at 200000. If the
        // record counts 30000 bytes done in that block, the request may not start below 230000.
        const std::size_t block = start / record->block;
        EXPECT_GE(start, block * record->block + record->done[block]) << *range;
    }
}

// Cancelling removes the bytes and the record of them but leaves the pin, so the model is still
// known by its id and can be started again.
TEST_F(DownloadsFixture, CancelRemovesPartFilesAndSidecarButKeepsThePin) {
    const std::string bytes = model_bytes(unique("Cancel"), 900 << 10);
    const ModelRow& row = pin_model(unique("cancel") + "-Q4_K_M.gguf", bytes);
    with_served(row, [](Served& s) { s.throttle = 1 << 20; });
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    window->then(ConsentDecision::allow_once);
    ASSERT_TRUE(downloads->start(row.id));
    while (downloads->manager().status(row.id).done < (100u << 10)) std::this_thread::sleep_for(5ms);
    // Pausing first gives a download at rest with both a part file and a record on disk, so that
    // the cancel has both to remove.
    ASSERT_TRUE(downloads->pause(row.id));
    std::this_thread::sleep_for(300ms);
    // Has to hold before the cancel; without a record here, finding none afterwards would prove
    // nothing.
    ASSERT_TRUE(fs::exists(segments::sidecar_path(dirs(), row.id)));
    auto cancelled = downloads->cancel(row.id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->state, "cancelled");
    EXPECT_FALSE(fs::exists(dirs().part_path(row.id)));
    EXPECT_FALSE(fs::exists(segments::sidecar_path(dirs(), row.id)));
    EXPECT_TRUE(fs::exists(dirs().incoming / (row.id + ".pin.json")));
    // Listed while tracked; deleting a part file that is gone is refused.
    auto listed = downloads->list();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const DownloadView& v) { return v.id == row.id && v.state == "cancelled"; }));
}

// Each case pins a row for good bytes and then spoils what is served, so the row's size and digest
// stay right and the body is what fails to match.
TEST_F(DownloadsFixture, WrongBytesEndInChecksumMismatchAndLeaveNoPartFile) {
    struct Case {
        std::string what;
        std::size_t size;
        std::function<void(Served&, std::string&)> spoil;
    };
    // The flipped bits leave the length alone, so they can be found only through the digest, once
    // for a single stream and once for segments. The other two cases differ in size: one in the
    // total the hub announces, one in a body five bytes longer than the row.
    const std::vector<Case> cases = {
        {"flipped byte, one stream", 100 << 10, [](Served& s, std::string&) { s.bytes[5000] ^= 1; }},
        {"flipped byte, segments", 600 << 10, [](Served& s, std::string&) { s.bytes[300000] ^= 1; }},
        {"announced total differs", 600 << 10, [](Served& s, std::string&) { s.knobs.wrong_total = "999"; }},
        {"more bytes than the row", 100 << 10, [](Served& s, std::string&) { s.bytes += "extra"; }},
    };
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    for (const auto& c : cases) {
        const std::string bytes = model_bytes(unique("Bad"), c.size);
        const ModelRow& row = pin_model(unique("bad") + "-Q4_K_M.gguf", bytes);
        // Runs after pin_model, which fixed the row from the good bytes. Spoiling before the pin
        // would give a row that agrees with the spoiled file.
        with_served(row, [&](Served& s) { std::string b = bytes; c.spoil(s, b); });
        window->then(ConsentDecision::always);
        ASSERT_TRUE(downloads->start(row.id));
        ASSERT_TRUE(rows->wait_for(row.id, "failed")) << c.what;
        // Takes a copy of the last row, so the checks below read one and the same row.
        const auto last = rows->of(row.id).back();
        EXPECT_EQ(last.failure, StopReason::checksum_mismatch) << c.what;
        EXPECT_EQ(last.error, "The downloaded file did not match the published checksum, so it was deleted.") << c.what;
        // The part file is deleted, so the row must not go on showing bytes that are no longer
        // there to resume from.
        EXPECT_EQ(last.received, 0u);
        EXPECT_FALSE(fs::exists(dirs().part_path(row.id))) << c.what;
        EXPECT_FALSE(fs::exists(segments::sidecar_path(dirs(), row.id))) << c.what;
    }
}

// A file the hub does not have is not a dropped connection: the first
// answer ends the download, with no retries and nothing left on disk.
TEST_F(DownloadsFixture, AFileTheHubDoesNotHaveStopsAsNotFoundWithoutRetrying) {
    struct Case {
        std::string what;
        std::size_t size;
        int status;
    };
    // Both statuses count as not found. The larger file checks that a segmented download also
    // stops at the first answer, before it opens further connections.
    const std::vector<Case> cases = {
        {"404, one stream", 100 << 10, 404},
        {"410, one stream", 100 << 10, 410},
        {"404, segments", 600 << 10, 404},
    };
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    for (const auto& c : cases) {
        const std::string bytes = model_bytes(unique("Gone"), c.size);
        // Pins the row directly; the answer for its target comes from the hook below, which sees
        // the request first.
        const ModelRow& row = hub::pin(file_of("tester/models-GGUF", unique("gone") + "-Q4_K_M.gguf", bytes));
        const std::string target = target_of(row);
        // The hook stays set after this turn of the loop, so it holds the target and the status by
        // value; a reference to the loop's variables would dangle. Returning nothing hands a
        // request on to the usual served files.
        answer_first = [target, status = c.status](const testing::HubRequest& r) -> std::optional<testing::HubReply> {
            if (r.target == target) return testing::json_reply("{}", status);
            return std::nullopt;
        };
        window->then(ConsentDecision::always);
        ASSERT_TRUE(downloads->start(row.id));
        ASSERT_TRUE(rows->wait_for(row.id, "failed")) << c.what;
        const auto last = rows->of(row.id).back();
        EXPECT_EQ(last.failure, StopReason::not_found) << c.what;
        EXPECT_EQ(last.error, "Hugging Face has no such repository or file any more, so nothing was downloaded.") << c.what;
        // Exactly one request shows two things at once: no retry followed the refusal, and no
        // second segment was asked for.
        EXPECT_EQ(requests_for(row), 1u) << c.what << ": not retried";
        EXPECT_FALSE(fs::exists(dirs().part_path(row.id))) << c.what;
        // The call returns how many downloads it put back in the queue. A missing file is not a
        // network failure, so it counts 0 here.
        EXPECT_EQ(downloads->resume_after_network_loss(), 0u) << c.what << ": not waiting for the network";
    }
}

TEST_F(DownloadsFixture, FreeSpaceIsCheckedBeforeAndDuringTheDownload) {
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    const std::string bytes = model_bytes(unique("Space"), 600 << 10);
    const ModelRow& row = pin_model(unique("space") + "-Q4_K_M.gguf", bytes);
    // The start needs the file's size plus 1 GiB free: 614400 + 1073741824 = 1074356224 bytes. The
    // test tries one byte less and then exactly this amount.
    const std::uint64_t need = bytes.size() + (1ull << 30);

    space->free = need - 1;
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "failed"));
    EXPECT_EQ(rows->of(row.id).back().failure, StopReason::disk_full);
    // No answer has been scripted either: the space check comes before the question, so a person
    // is not asked about a download that cannot fit.
    EXPECT_EQ(requests_for(row), 0u) << "nothing is asked before the space check";
    EXPECT_TRUE(window->asked.empty());

    // Exactly the need passes; space falling under 64 MiB on the way stops it.
    space->free = need;
    // The slow body leaves time to lower the free space while the download is still running.
    with_served(row, [](Served& s) { s.throttle = 200 << 10; });
    window->then(ConsentDecision::always);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "running"));
    while (downloads->manager().status(row.id).done < (64u << 10)) std::this_thread::sleep_for(5ms);
    // One byte under the limit that holds during a download. That limit, 64 MiB, is much lower
    // than the 1 GiB asked for at the start, so using up some of the margin on the way does not
    // stop a download.
    space->free = (64ull << 20) - 1;
    // The last argument asks for the second "failed" row. The first attempt already left one, and
    // waiting for just any would return at once.
    ASSERT_TRUE(rows->wait_for(row.id, "failed", 20s, 2));
    EXPECT_EQ(rows->of(row.id).back().failure, StopReason::space_ran_out);
    EXPECT_FALSE(fs::exists(dirs().part_path(row.id)));
}

TEST_F(DownloadsFixture, HostsThatMisbehaveStillComplete) {
    // A server ignoring ranges, drops mid-body and refused answers before
    // the body all end in the served file (back-off of 1 ms).
    struct Case {
        // The field drops says how many replies are cut short in the body; cases that leave it out
        // get 0 and are shaped by their knobs alone.
        std::string what;
        std::size_t size;
        std::function<void(Served&)> knobs;
        int drops = 0;
    };
    // Sizes choose the path: 100 and 200 KiB run as one stream, 600 KiB as segments. In the first
    // case the hub ignores the asked range, so the segments have to give way to a plain download
    // of the whole file.
    const std::vector<Case> cases = {
        {"range ignored, segments fall back", 600 << 10, [](Served& s) { s.knobs.ignore_range = true; }},
        {"server errors first", 100 << 10, [](Served& s) { s.fail_times = 3; }},
        {"drops mid-body, one stream", 200 << 10, [](Served&) {}, 3},
        {"drops mid-body, segments", 600 << 10, [](Served&) {}, 4},
    };
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    for (const auto& c : cases) {
        const std::string bytes = model_bytes(unique("Odd"), c.size);
        const ModelRow& row = pin_model(unique("odd") + "-Q4_K_M.gguf", bytes);
        with_served(row, c.knobs);
        // The count is shared and atomic because the hook runs on the fake hub's side, and copies
        // of it have to draw on the same count.
        auto drops = std::make_shared<std::atomic<int>>(c.drops);
        const std::string target = target_of(row);
        answer_first = [this, drops, target, bytes](const HubRequest& r) -> std::optional<HubReply> {
            // Once the drops are used up, or for another target, the request goes on to the usual
            // served file, which lets the download finish.
            if (r.target != target || drops->load() <= 0) return std::nullopt;
            --*drops;
            // The reply is built for the range the request asks for, so a cut connection still
            // hands over 20000 right bytes and the next request can go on from there.
            auto reply = testing::file_reply(r, bytes);
            reply.close_after = 20000;
            return reply;
        };
        window->then(ConsentDecision::always);
        ASSERT_TRUE(downloads->start(row.id));
        // If "done" does not come in time, a very short second wait accepts a "failed" row, so the
        // check below can report the error text instead of a bare timeout.
        ASSERT_TRUE(rows->wait_for(row.id, "done") || rows->wait_for(row.id, "failed", 1ms)) << c.what;
        EXPECT_EQ(rows->of(row.id).back().state, "done") << c.what << ": " << rows->of(row.id).back().error.value_or("");
        EXPECT_EQ(read(*ModelRegistry(dir.path()).model_path(row.id)), bytes) << c.what;
        // Taken away before the next case, whose row has another target and its own count of
        // drops.
        answer_first = nullptr;
    }
}

// After each dropped connection the next request asks for exactly the bytes
// not yet on disk: a resume from a wrong offset would still end in a file of
// the right size, so each Range is checked, and then the bytes.
TEST_F(DownloadsFixture, EveryRequestAfterADropAsksForTheRestByRange) {
    // Sizes keep this to one stream: 200 KiB is below the segment limit, so requests follow one
    // another and their order can be checked.
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    const std::string bytes = model_bytes(unique("Ranges"), 200 << 10);
    const ModelRow& row = pin_model(unique("ranges") + "-Q4_K_M.gguf", bytes);
    const std::string target = target_of(row);
    // Declared static, so the hook below can use it without capturing it, and the check on the
    // ranges uses the same number.
    static constexpr std::size_t cut = 20000;
    auto drops = std::make_shared<std::atomic<int>>(3);
    answer_first = [drops, target, bytes](const HubRequest& r) -> std::optional<HubReply> {
        if (r.target != target || drops->load() <= 0) return std::nullopt;
        --*drops;
        auto reply = testing::file_reply(r, bytes);
        reply.close_after = cut;
        return reply;
    };
    // Leaves just this download's requests in the list, so the first range found is the first
    // attempt's.
    hub.clear_requests();
    window->then(ConsentDecision::always);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "done")) << rows->of(row.id).back().error.value_or("");
    answer_first = nullptr;
    std::vector<std::string> ranges;
    for (const auto& r : hub.requests())
        if (r.target == target) ranges.push_back(r.header("range").value_or("none"));
    // Three cut replies and the one that completes make four requests. A fifth would mean a retry
    // without a cause, and fewer that a drop went unnoticed.
    ASSERT_EQ(ranges.size(), 4u) << "the first request and one after each drop";
    // A start from nothing may leave the range out or ask from 0; both mean the whole file.
    EXPECT_TRUE(ranges[0] == "none" || ranges[0] == "bytes=0-") << ranges[0];
    // The cuts give 20000 bytes apiece, so the later requests start at 20000, 40000 and 60000. The
    // last of them fetches the remaining 144800 of the 204800 bytes.
    for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i], fmt::format("bytes={}-", i * cut)) << i;
    EXPECT_EQ(read(*ModelRegistry(dir.path()).model_path(row.id)), bytes);
}

TEST_F(DownloadsFixture, APartFileLongerThanItsRowIsFetchedAgain) {
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    const std::string bytes = model_bytes(unique("Long"), 40 << 10);
    const ModelRow& row = pin_model(unique("long") + "-Q4_K_M.gguf", bytes);
    // No download has run yet in this test, so the folder for the part file is made here.
    fs::create_directories(dirs().incoming);
    // Writes the right bytes with 17 more behind them. Although the beginning matches, the file is
    // too long for its row and nothing in it is kept. The stream is a temporary, so the file is
    // closed before the download starts.
    std::ofstream(dirs().part_path(row.id)) << bytes << "more than the row";
    window->then(ConsentDecision::allow_once);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "done"));
    EXPECT_EQ(read(*ModelRegistry(dir.path()).model_path(row.id)), bytes);
    ASSERT_EQ(hub.requests().size(), 1u);
    // A range header here would mean the old part had been continued from some offset.
    EXPECT_EQ(hub.requests()[0].header("range"), std::nullopt) << "fetched from byte 0";
}

// Whatever sits at a download's part name (a FIFO, a socket, a folder, a
// link to a device), one stream or segments: the download is never held
// on it, and ends installed or failed in words within seconds.
TEST_F(DownloadsFixture, APartNameThatHoldsNoFileNeverHoldsTheDownload) {
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    fs::create_directories(dirs().incoming);
    for (const auto& kind : testing::planted_kinds()) {
        // The two sizes put the same obstacle in the way of a single stream and of segments, which
        // open their part files differently.
        for (const std::size_t size : {std::size_t{100} << 10, std::size_t{600} << 10}) {
            const std::string what = kind.name + ", " + std::to_string(size >> 10) + " KiB";
            const std::string bytes = model_bytes(unique("Planted"), size);
            const ModelRow& row = pin_model(unique("planted") + "-Q4_K_M.gguf", bytes);
            kind.plant(dirs().part_path(row.id));
            window->then(ConsentDecision::allow_once);
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(downloads->start(row.id)) << what;
            std::string last;
            // Polls for either ending, since both are accepted here, and gives up after 10
            // seconds. The list can still be empty at first, so it is checked before its last row
            // is read.
            while (last != "done" && last != "failed" && std::chrono::steady_clock::now() - t0 < 10s) {
                std::this_thread::sleep_for(20ms);
                const auto seen = rows->of(row.id);
                if (!seen.empty()) last = seen.back().state;
            }
            const bool done = last == "done", failed = last == "failed";
            EXPECT_TRUE(done || failed) << what << ": " << fmt::format("{}", rows->states(row.id));
            if (done) {
                EXPECT_EQ(read(*ModelRegistry(dir.path()).model_path(row.id)), bytes) << what;
            } else if (failed) {
                EXPECT_FALSE(rows->of(row.id).back().error.value_or("").empty()) << what;
            } else {
                // Neither ending came. The download is cancelled so it does not keep the worker
                // from the kinds that follow.
                downloads->cancel(row.id);
            }
        }
    }
}

// A FIFO at a part file's name is never opened to wait on: a single stream
// stops at once as not a file, the row saying what sat there; a segmented
// download, whose part without a record is an untrusted leftover, throws
// the name away and downloads anew.
TEST_F(DownloadsFixture, AFifoAtAPartFilesNameEndsTheDownloadAtOnce) {
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    // At 40 KiB the download is one stream and fails; at 600 KiB it is segmented and installs. The
    // branch below on 100 KiB tells the two apart.
    for (const std::size_t size : {std::size_t{40} << 10, std::size_t{600} << 10}) {
        const std::string bytes = model_bytes(unique("Fifo"), size);
        const ModelRow& row = pin_model(unique("fifo") + "-Q4_K_M.gguf", bytes);
        fs::create_directories(dirs().incoming);
        testing::plant_fifo(dirs().part_path(row.id));
        window->then(ConsentDecision::allow_once);
        ASSERT_TRUE(downloads->start(row.id));
        const auto until = std::chrono::steady_clock::now() + 20s;
        auto tag = downloads->manager().status(row.id).tag;
        // Watches the manager's state, which changes before the row is sent, and stops at either
        // ending or after 20 seconds.
        while (tag != DownloadState::Tag::Failed && tag != DownloadState::Tag::Installed && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            tag = downloads->manager().status(row.id).tag;
        }
        if (size < (100u << 10)) {
            ASSERT_EQ(tag, DownloadState::Tag::Failed) << size;
            // The state compares equal only if it also carries the kind of thing found, not merely
            // the failure.
            EXPECT_EQ(downloads->manager().status(row.id), DownloadState::not_a_file(NotRegularKind::fifo));
            // The state is kept before the row goes out: the row is waited for.
            ASSERT_TRUE(rows->wait_for(row.id, "failed", 10s));
            const DownloadView shown = rows->of(row.id).back();
            EXPECT_EQ(shown.failure, StopReason::not_a_file);
            EXPECT_EQ(shown.found, "fifo");
            // The kind has to reach the JSON too, which is the form in which a row leaves this
            // code.
            EXPECT_EQ(to_json(shown)["found"], "fifo");
            struct stat st {};
            // lstat looks at the name itself without opening it, so the check cannot block on the
            // FIFO, and a link in its place would not pass for one.
            EXPECT_TRUE(::lstat(dirs().part_path(row.id).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "left as it was";
        } else {
            ASSERT_EQ(tag, DownloadState::Tag::Installed) << size;
            EXPECT_EQ(read(*ModelRegistry(dir.path()).model_path(row.id)), bytes);
        }
    }

    // A paused segmented download whose record is trusted, its part file
    // swapped for a FIFO before the resume: refused within seconds.
    const std::string bytes = model_bytes(unique("Swap"), 900 << 10);
    const ModelRow& row = pin_model(unique("swap") + "-Q4_K_M.gguf", bytes);
    // Slow again, so that the pause leaves a part file and a record with bytes still missing.
    with_served(row, [](Served& s) { s.throttle = 512 << 10; });
    window->then(ConsentDecision::allow_once);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "running"));
    while (downloads->manager().status(row.id).done < (200u << 10)) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(downloads->pause(row.id));
    // The job winds down, however long a loaded machine takes, and its record then holds what it wrote.
    const auto wound_down = std::chrono::steady_clock::now() + 20s;
    // Waits for both the paused state and a readable record, since the state may change before the
    // record is written.
    while ((downloads->manager().status(row.id).tag != DownloadState::Tag::Paused || !segments::read_sidecar(dirs(), row.id)) &&
           std::chrono::steady_clock::now() < wound_down)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(segments::read_sidecar(dirs(), row.id));
    // Gives the stopped job time to let go of the part file before its name is taken over.
    std::this_thread::sleep_for(300ms);
    // The old part goes first, because a FIFO cannot be made at a name that is in use. The record
    // stays, and it is what makes the resume try to continue the file.
    fs::remove(dirs().part_path(row.id));
    testing::plant_fifo(dirs().part_path(row.id));
    with_served(row, [](Served& s) { s.throttle = 0; });
    window->then(ConsentDecision::allow_once);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "failed", 10s)) << rows->of(row.id).back().state;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(rows->of(row.id).back().failure, StopReason::not_a_file);
    EXPECT_EQ(rows->of(row.id).back().found, "fifo");
}

TEST_F(DownloadsFixture, ADeadServerFailsNetworkAndIsRequeuedAtMostFiveTimes) {
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    const std::string bytes = model_bytes(unique("Dead"), 50 << 10);
    const ModelRow& row = pin_model(unique("dead") + "-Q4_K_M.gguf", bytes);
    // Over a thousand million refusals, far more than the test asks for, so the server does not
    // recover within it.
    with_served(row, [](Served& s) { s.fail_times = 1 << 30; });
    window->then(ConsentDecision::always);
    // Counts failed rows rather than looking at the last state: the last state is already "failed"
    // from the round before and could not show that a new one has ended.
    auto failures = [&] {
        std::size_t n = 0;
        for (const auto& r : rows->of(row.id)) n += r.state == "failed";
        return n;
    };
    // The window says how many tries were made and how many there will be,
    // in the row that is sent and in the one listed.
    auto expect_tries = [&](std::uint32_t tries) {
        const DownloadView sent = rows->of(row.id).back();
        EXPECT_EQ(sent.failure, StopReason::network);
        // Checks both numbers as a pair. The limit works out as 6, the first start and five
        // requeues.
        EXPECT_EQ(std::pair(sent.tries, sent.max_tries), std::pair(tries, kNetworkTries));
        // The listed view is built separately from the row that was sent, so the same numbers are
        // checked there too.
        for (const auto& listed : downloads->list())
            if (listed.id == row.id) {
                EXPECT_EQ(std::pair(listed.tries, listed.max_tries), std::pair(tries, kNetworkTries));
            }
    };
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "failed"));
    expect_tries(1);
    // These 12 requests belong to a single try. The count of tries goes up once per failed run,
    // not once per request.
    EXPECT_EQ(requests_for(row), 12u) << "eleven retries after the first attempt";
    for (std::size_t round = 1; round <= 5; ++round) {
        // One call requeues the one download that failed for the network, and it runs again with
        // no new start from the test.
        EXPECT_EQ(downloads->resume_after_network_loss(), 1u) << round;
        // Waits up to 10 seconds for one more failure than there were. In round 1 one has been
        // counted already, so the loop ends when the second arrives.
        for (int i = 0; i < 2000 && failures() <= round; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(failures(), round + 1);
        expect_tries(static_cast<std::uint32_t>(round + 1));
    }
    // Five requeues have been used without a new byte, so the download stays failed; the tries
    // shown stay at the limit.
    EXPECT_EQ(downloads->resume_after_network_loss(), 0u) << "a sixth time without new bytes is skipped";
    expect_tries(kNetworkTries);
    // The person starting it again clears the count.
    ASSERT_TRUE(downloads->start(row.id));
    // Six failures are known by now, so this waits for the seventh, the one from the new start.
    for (int i = 0; i < 2000 && failures() <= 6; ++i) std::this_thread::sleep_for(5ms);
    expect_tries(1);
    // With the count cleared, the automatic requeue is open to this download again.
    EXPECT_EQ(downloads->resume_after_network_loss(), 1u);
}

TEST_F(DownloadsFixture, ADeclinedQuestionIsRefusedAndNothingReachesTheFake) {
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    const ModelRow& row = pin_model(unique("declined") + "-Q4_K_M.gguf", model_bytes(unique("Declined"), 50 << 10));
    // The answer is a plain no, and the download has to end on it: it neither asks again nor
    // retries as it would for a lost connection.
    window->then(ConsentDecision::deny);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "failed"));
    EXPECT_EQ(rows->of(row.id).back().failure, StopReason::refused);
    EXPECT_EQ(rows->of(row.id).back().error, "The download address was refused.");
    // One question and no request: the refusal takes effect before a connection is made.
    EXPECT_EQ(window->asked.size(), 1u);
    EXPECT_EQ(requests_for(row), 0u);
}

TEST_F(DownloadsFixture, APauseOrCancelRightAfterAResumeIsTheLastWord) {
    // The job may be just starting when the stop arrives; it must not come
    // back as running. A small model downloaded after each stop marks the end
    // of the stopped job, since one worker runs the jobs in turn.
    window->then(ConsentDecision::always);
    auto downloads = make_hub();
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    // The same race is run with both kinds of stop. Their names are also the state words in the
    // rows, so one string picks the call and checks its result.
    for (const std::string action : {"cancelled", "paused"}) {
        const std::string bytes = model_bytes(unique("Race"), 900 << 10);
        const ModelRow& row = pin_model(unique("race") + "-Q4_K_M.gguf", bytes);
        with_served(row, [](Served& s) { s.throttle = 256 << 10; });
        ASSERT_TRUE(downloads->start(row.id));
        while (downloads->manager().status(row.id).done < (20u << 10)) std::this_thread::sleep_for(2ms);
        // The loop begins from a paused download with some bytes on disk, so the first start is a
        // true resume.
        ASSERT_TRUE(downloads->pause(row.id));
        // The stop can reach the job at different moments of its start, so the pair is repeated 30
        // times to meet more of them.
        for (int round = 0; round < 30; ++round) {
            ASSERT_TRUE(downloads->start(row.id)) << action << " round " << round;
            ASSERT_TRUE(action == "paused" ? downloads->pause(row.id) : downloads->cancel(row.id));
            // A new marker each round, since one that is already installed would be refused a
            // second start.
            const ModelRow& marker = pin_model(unique("mark") + "-Q4_K_M.gguf", model_bytes(unique("Mark"), 2 << 10));
            ASSERT_TRUE(downloads->start(marker.id));
            ASSERT_TRUE(rows->wait_for(marker.id, "done"));
            const auto seen = rows->of(row.id);
            // The last row has to be the stop. A "running" row sent late by the stopped job would
            // stand behind it and fail here.
            ASSERT_EQ(seen.back().state, action) << "round " << round << ": " << fmt::format("{}", fmt::join(rows->states(row.id), " "));
            // The manager's own state is checked as well: the rows could end rightly while the
            // manager still held the download as running.
            ASSERT_EQ(DownloadView::from_state(row.id, downloads->manager().status(row.id), row.size_bytes).state, action) << "round " << round;
        }
    }
}

TEST_F(DownloadsFixture, AStalledBodyStillPausesCancelsAndQuits) {
    for (const std::string action : {"pause", "cancel", "quit"}) {
        const std::string bytes = model_bytes(unique("Stall"), 100 << 10);
        const ModelRow& row = pin_model(unique("stall") + "-Q4_K_M.gguf", bytes);
        const std::string target = target_of(row);
        // Sends 30000 bytes and then goes silent for 20 seconds with the connection open, so a job
        // that noticed a stop only when data arrives would sit out the silence.
        answer_first = [target, bytes](const HubRequest& r) -> std::optional<HubReply> {
            if (r.target != target) return std::nullopt;
            auto reply = testing::file_reply(r, bytes);
            reply.stall_after = 30000;
            reply.stall = 20s;
            return reply;
        };
        // Made anew for each action, because ending the hub is part of what is timed.
        auto downloads = make_hub();
        window->then(ConsentDecision::always);
        ASSERT_TRUE(downloads->start(row.id));
        while (downloads->manager().status(row.id).done < 30000) std::this_thread::sleep_for(5ms);
        // The bytes have been counted, and this short wait lets the job go back to reading, so the
        // stop meets it while it is blocked.
        std::this_thread::sleep_for(50ms);
        const auto begun = std::chrono::steady_clock::now();
        if (action == "pause") {
            ASSERT_TRUE(downloads->pause(row.id));
        }
        if (action == "cancel") {
            ASSERT_TRUE(downloads->cancel(row.id));
        }
        // For "quit" neither branch above ran, so closing the hub is itself the stop.
        downloads.reset();  // waits for the job
        const auto took = std::chrono::steady_clock::now() - begun;
        // Far below the 20 seconds of silence, so passing means the blocked read was broken off
        // and not waited out.
        EXPECT_LT(took, 1s) << action;
        if (action == "cancel") {
            EXPECT_FALSE(fs::exists(dirs().part_path(row.id)));
        } else {
            // The 30000 bytes that came before the silence are on disk, so a later start has them
            // to continue from.
            EXPECT_EQ(fs::file_size(dirs().part_path(row.id)), 30000u) << action << ": the part file stays";
        }
    }
    answer_first = nullptr;
}

TEST_F(DownloadsFixture, RowsReachSinksInOrderWithThrottledProgressAndRates) {
    // One stream, one thread: the clock moves 30 ms at every reading, so the
    // instants the sink sees are the hub's own.
    DownloadTuning tuning = small_tuning();
    // With one worker no other thread moves the clock between two progress rows.
    tuning.max_workers = 1;
    *test_clock.step = std::chrono::nanoseconds(30ms).count();
    // 2 MiB, large enough for several progress rows at the throttled pace.
    const std::string bytes = model_bytes(unique("Rows"), 2 << 20);
    const ModelRow& row = pin_model(unique("rows") + "-Q4_K_M.gguf", bytes);
    auto downloads = make_hub(tuning);
    // Notes the test clock's instant with each row, which is needed to measure the gaps between
    // rows.
    struct Timed final : DownloadSink {
        explicit Timed(TestClock c) : clock(c) {}
        bool send(const DownloadView& row) override {
            // Loads the clock's stored value directly, so taking the note does not itself move the
            // clock on. The clock is a copy, but its value sits behind a pointer and is shared
            // with the hub's.
            rows.push_back({clock.ns->load(), row});
            return true;
        }
        TestClock clock;
        std::vector<std::pair<std::int64_t, DownloadView>> rows;
    };
    auto timed = std::make_shared<Timed>(test_clock);
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(timed);
    downloads->subscribe(rows);
    window->then(ConsentDecision::allow_once);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "done"));
    // One "running" stands here for the several running rows that the timed sink counts below;
    // states() folds them together.
    EXPECT_EQ(rows->states(row.id), (std::vector<std::string>{"queued", "running", "verifying", "verifying", "done"}));
    std::optional<std::int64_t> last;
    std::size_t running = 0, rated = 0;
    for (const auto& [at, view] : timed->rows) {
        if (view.state != "running") continue;
        if (last) {
            // Rows are at least 250 ms apart by the hub's own readings. The clock may move between
            // its decision and the moment noted here, so two steps of 30 ms are allowed: the gap
            // must be 190 ms or more.
            EXPECT_GE(at - *last, std::chrono::nanoseconds(250ms).count() - 2 * *test_clock.step);
        } else {
            // A rate needs an earlier sample to measure from, and the first row has none.
            EXPECT_EQ(view.bytes_per_sec, 0u) << "the first progress row has no rate";
        }
        last = at;
        ++running;
        rated += view.bytes_per_sec > 0;
        EXPECT_EQ(view.total, bytes.size());
    }
    // Guards the checks inside the loop, which would pass without testing a thing if no running
    // rows had come.
    EXPECT_GE(running, 3u);
    EXPECT_GE(rated, 1u);
}

TEST_F(DownloadsFixture, RefusalsAndPartialFileDeletion) {
    auto downloads = make_hub();
    const ModelRow& row = pin_model(unique("refuse") + "-Q4_K_M.gguf", model_bytes(unique("Refuse"), 20 << 10));
    // Turns a result of whatever type into text, so accepted calls and refusals are compared in
    // the same way.
    auto reason = [](const auto& result) { return result ? std::string("accepted") : result.error().message(); };
    // A projector belongs to its model and cannot be started under an id of its own; it gets the
    // same answer as an unknown name.
    EXPECT_EQ(reason(downloads->start("qwen3-8b.mmproj")), "qwen3-8b.mmproj is not in the model catalogue or your search results");
    EXPECT_EQ(reason(downloads->start("nothing-like-it")), "nothing-like-it is not in the model catalogue or your search results");
    EXPECT_EQ(reason(downloads->pause("nothing-like-it")), "nothing-like-it is not in the model catalogue or your search results");
    EXPECT_EQ(reason(downloads->delete_partial(row.id)), "there is no part file to remove");
    // A part file left from an earlier run reads as paused, and its deletion deletes it.
    fs::create_directories(dirs().incoming);
    // Seven bytes, which is the count the paused state below must show. No download has run: the
    // state comes from the file alone.
    std::ofstream(dirs().part_path(row.id)) << "partial";
    EXPECT_EQ(downloads->manager().status(row.id), DownloadState::paused(7));
    EXPECT_EQ(reason(downloads->delete_partial(row.id)), "accepted");
    EXPECT_FALSE(fs::exists(dirs().part_path(row.id)));

    window->then(ConsentDecision::always);
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    ASSERT_TRUE(downloads->start(row.id));
    ASSERT_TRUE(rows->wait_for(row.id, "done"));
    EXPECT_EQ(reason(downloads->start(row.id)), "this model is already installed");
    // Once the model is installed the refusal changes: it points to removing the model, where the
    // earlier one said there was no part file.
    EXPECT_EQ(reason(downloads->delete_partial(row.id)), row.id + " is a whole model; remove it from your library instead");
}

TEST_F(DownloadsFixture, ReloadPinsTrustsOnlyRecordsThatNameTheirOwnDownload) {
    fs::create_directories(dirs().incoming);
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dirs().incoming / name) << text; };
    const std::string bytes = model_bytes(unique("Reload"), 10 << 10);
    // Four records from one repository with different contents. One has bytes, one is still held
    // by the manager, one has neither, and one will lie under a name that is not its own.
    HubFile good = file_of("tester/reload-GGUF", unique("reload") + "-Q4_K_M.gguf", bytes);
    HubFile queued = file_of("tester/reload-GGUF", unique("queued") + "-Q4_K_M.gguf", bytes + "q");
    HubFile stale = file_of("tester/reload-GGUF", unique("stale") + "-Q4_K_M.gguf", bytes + "s");
    HubFile other = file_of("tester/reload-GGUF", unique("other") + "-Q4_K_M.gguf", bytes + "o");
    write(good.id + ".pin.json", json::dump(to_json(good)));
    // The part file is what saves this record; its contents are not looked at here, so a few
    // letters will do.
    write(good.id + ".part", "some");
    write(queued.id + ".pin.json", json::dump(to_json(queued)));
    write(stale.id + ".pin.json", json::dump(to_json(stale)));
    // A record under another download's name, and one whose part escapes the folder.
    write("hf--someone--else--x.pin.json", json::dump(to_json(other)));
    // Bytes are present here on purpose, so that the record is not passed over merely for having
    // none.
    write(other.id + ".part", "some");
    json::Value escaping = to_json(other);
    // This id agrees with the record's file name, so what is wrong with the record is the path of
    // its part, which leads out of the folder.
    escaping["id"] = "hf--esc";
    HubFile part = other;
    part.id = "hf--esc-part";
    part.filename = "../x.gguf";
    json::Value part_json = to_json(part);
    // Set in the JSON itself too, so the path stands in the record whatever to_json wrote for it.
    part_json["filename"] = "../x.gguf";
    escaping["parts"] = json::Value::array({part_json});
    write("hf--esc.pin.json", json::dump(escaping));
    write("hf--esc-part.part", "some");
    // A record that cannot be parsed must not stop the reload: the call below still has to succeed
    // and pin the good one.
    write("broken.pin.json", "{not json");

    // Listing never drops a pin: the download may be waiting for its question.
    hub::pin(queued);
    (void)make_hub()->list();
    EXPECT_TRUE(fs::exists(dirs().incoming / (stale.id + ".pin.json")));

    // The second argument names the downloads the manager holds. Those keep their pins without a
    // part file, as they may not have begun to write one.
    ASSERT_TRUE(reload_pins(dirs(), {queued.id}));
    EXPECT_NE(hub::pinned(good.id), nullptr);
    EXPECT_TRUE(fs::exists(dirs().incoming / (queued.id + ".pin.json"))) << "a download the manager holds keeps its pin";
    EXPECT_FALSE(fs::exists(dirs().incoming / (stale.id + ".pin.json"))) << "a pin without bytes goes";
    // Neither the foreign name nor the record's own id leads to a pin.
    EXPECT_EQ(hub::pinned(other.id), nullptr);
    EXPECT_EQ(hub::pinned("hf--esc"), nullptr);
}

// A meter the tests set by hand. It starts metered and online, the state in which waiters stay
// waiting, and its flags are atomic because the hub may ask from another thread.
class Metered final : public NetworkMeter {
public:
    bool is_metered() override { return metered.load(); }
    bool is_online() override { return online.load(); }
    std::atomic<bool> metered{true}, online{true};
};

TEST_F(DownloadsFixture, WifiWaitersAreKeptRestoredAndReleased) {
    const ModelRow& row = pin_model(unique("wifi") + "-Q4_K_M.gguf", model_bytes(unique("Wifi"), 20 << 10));
    const fs::path file = dir.path() / "wifi-waiting.json";
    // Lives outside both blocks, so the second hub sees the same meter after the first is gone.
    auto meter = std::make_shared<Metered>();
    {
        auto downloads = make_hub();
        auto rows = std::make_shared<RecordingRows>();
        downloads->subscribe(rows);
        downloads->set_meter(meter);
        auto waiting = downloads->wait_for_wifi(row.id);
        ASSERT_TRUE(waiting);
        // Waiting for Wi-Fi is no state of its own: the row says "queued", and waiting_for tells
        // it from an ordinary place in the queue.
        EXPECT_EQ(waiting->state, "queued");
        EXPECT_EQ(waiting->waiting_for, "wifi");
        // A second call for the same model is accepted and sends a row, but the stored list still
        // holds the id once.
        ASSERT_TRUE(downloads->wait_for_wifi(row.id));
        EXPECT_EQ(read(file), "[\"" + row.id + "\"]");
        EXPECT_EQ(rows->of(row.id).size(), 2u) << "each call sends its row";
        // Unmetered but offline: one of the two is not enough, so the waiter is kept.
        meter->online = false;
        meter->metered = false;
        EXPECT_EQ(downloads->release_wifi_waiters(), 0u);
        EXPECT_EQ(downloads->wifi_waiting().size(), 1u);
        // Cancelling a waiter takes it off the list and tells the sinks.
        ASSERT_TRUE(downloads->cancel(row.id));
        // With its last waiter gone the list's file is removed, not left behind as an empty list.
        EXPECT_FALSE(fs::exists(file));
        ASSERT_EQ(rows->of(row.id).size(), 3u);
        // The row of the cancel no longer names Wi-Fi, so a window showing it stops saying that it
        // waits.
        EXPECT_EQ(rows->of(row.id).back().waiting_for, std::nullopt);
        meter->metered = true;
        // Puts the model back on the list, so a stored waiter is there when the first hub closes.
        ASSERT_TRUE(downloads->wait_for_wifi(row.id));
    }
    // A restart restores it once (a repeat and an unknown id are dropped).
    std::ofstream(file) << "[\"" << row.id << "\",\"" << row.id << "\",\"not-a-model\"]";
    {
        auto downloads = make_hub();
        auto rows = std::make_shared<RecordingRows>();
        downloads->subscribe(rows);
        EXPECT_EQ(downloads->restore_wifi_waiting(), 1u);
        // The file is rewritten with the cleaned list, so the repeat and the unknown id do not
        // come back at the next start.
        EXPECT_EQ(read(file), "[\"" + row.id + "\"]");
        meter->online = true;
        meter->metered = false;
        // The meter is handed over when it already reads unmetered and online; the waiter leaves
        // the list at the release call below.
        downloads->set_meter(meter);
        window->then(ConsentDecision::always);
        EXPECT_EQ(downloads->release_wifi_waiters(), 1u);
        // A released waiter leaves the stored list at once. Otherwise a restart would queue a
        // download that has already been let go.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(rows->wait_for(row.id, "done"));
    }
    // The array itself is well formed, but text follows it, and that is enough to discard the file
    // whole.
    std::ofstream(file) << "[\"a\"] trailing";
    EXPECT_EQ(make_hub()->restore_wifi_waiting(), 0u);
    EXPECT_FALSE(fs::exists(file)) << "a malformed file is discarded";

    // A list behind a link at its name is not read through it, and what the
    // link leads to is left as it was.
    const ModelRow& linked = pin_model(unique("wifi-linked") + "-Q4_K_M.gguf", model_bytes(unique("WifiLinked"), 20 << 10));
    testing::TempDir elsewhere;
    const std::string listed = "[\"" + linked.id + "\"]";
    std::ofstream(elsewhere / "list.json") << listed;
    // The link can be made here because the malformed file at this name has just been removed.
    fs::create_symlink(elsewhere / "list.json", file);
    EXPECT_EQ(make_hub()->restore_wifi_waiting(), 0u);
    EXPECT_EQ(read(elsewhere / "list.json"), listed);
}

// The waiters' list goes through a temporary beside it: anything planted at
// that name is neither waited on nor written through, and left as it was. A
// wait or a cancel that cannot store the list is refused, naming what sits
// there, and the list held stays the one stored, so this start and the next
// agree; a sparse file of 100 GB there is written afresh and moved into place.
TEST_F(DownloadsFixture, AWaitersListThatCannotBeStoredIsRefusedAndTheOneBeforeKept) {
    const ModelRow& first = pin_model(unique("wifi-kept") + "-Q4_K_M.gguf", model_bytes(unique("WifiKept"), 20 << 10));
    const ModelRow& other = pin_model(unique("wifi-other") + "-Q4_K_M.gguf", model_bytes(unique("WifiOther"), 20 << 10));
    const ModelRow& second = pin_model(unique("wifi-tmp") + "-Q4_K_M.gguf", model_bytes(unique("WifiTmp"), 20 << 10));
    const fs::path file = dir.path() / "wifi-waiting.json", temporary = dir.path() / "wifi-waiting.json.tmp";
    // The order matters: later checks compare the whole list, so a waiter put back at the end
    // instead of its old place would be noticed.
    const std::vector<std::string> held_before{first.id, other.id};
    const std::string stored = "[\"" + first.id + "\",\"" + other.id + "\"]";
    struct Plant {
        std::string name;
        // A plain function pointer is enough, as the lambda for the sparse file captures nothing.
        void (*plant)(const fs::path&);
        std::optional<NotRegularKind> found;  // none: the list is stored
    };
    std::vector<Plant> plants;
    for (const auto& kind : testing::planted_kinds()) plants.push_back({kind.name, kind.plant, kind.found});
    plants.push_back({"a sparse file of 100 GB", [](const fs::path& p) {
                          // The file is made empty and then stretched, so its 100 GB take up no
                          // real space. Code that read it or copied it would show in the time
                          // allowed below.
                          std::ofstream(p, std::ios::binary);
                          fs::resize_file(p, 100ull << 30);
                      }, std::nullopt});
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        // Starts without a stored list, so the two waits below write the same text for each kind.
        fs::remove(file);
        auto downloads = make_hub();
        // The default meter is metered, so the waiters are not released while the test looks at
        // them.
        downloads->set_meter(std::make_shared<Metered>());
        ASSERT_TRUE(downloads->wait_for_wifi(first.id));
        ASSERT_TRUE(downloads->wait_for_wifi(other.id));
        // Planted after two lists were stored, so the name is free until now and there is an
        // earlier list to fall back on.
        plant.plant(temporary);
        // Puts a limit of 10 on the one call that could block. It sits in an optional so that it
        // can be ended right after the call, before the slower checks.
        std::optional<testing::HeldTo> held(std::in_place, 10, "a wait with " + plant.name);
        const Result<DownloadView> waited = downloads->wait_for_wifi(second.id);
        held.reset();
        if (!plant.found) {
            EXPECT_TRUE(waited);
            // The temporary has been moved onto the list's name, so it is gone and the new list is
            // whole.
            EXPECT_FALSE(fs::exists(temporary));
            EXPECT_EQ(read(file), "[\"" + first.id + "\",\"" + other.id + "\",\"" + second.id + "\"]");
            continue;
        }
        ASSERT_FALSE(waited);
        const auto* found = waited.error().as<errors::NotAFile>();
        ASSERT_NE(found, nullptr) << waited.error().to_json().dump();
        EXPECT_EQ(found->found, *plant.found);
        // The waiter is taken back out of memory when the write fails. Left in, it would wait
        // until the next start and then be forgotten.
        EXPECT_EQ(downloads->wifi_waiting(), held_before) << "the list held is the one stored";
        EXPECT_EQ(read(file), stored);
        // A cancel that cannot store the shorter list is refused the same way, and the waiter still waits.
        auto cancelled = downloads->cancel(first.id);
        ASSERT_FALSE(cancelled);
        EXPECT_TRUE(cancelled.error().is<errors::NotAFile>());
        // The first waiter is the one cancelled, and it must still come first.
        EXPECT_EQ(downloads->wifi_waiting(), held_before) << "in its place";
        EXPECT_EQ(read(file), stored);
        struct stat st{};
        EXPECT_TRUE(::lstat(temporary.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << "left as it was";
        // With the obstacle gone the same cancel goes through, which shows that the refusals left
        // the hub in working order.
        fs::remove_all(temporary);
        EXPECT_TRUE(downloads->cancel(first.id));
        EXPECT_EQ(read(file), "[\"" + other.id + "\"]");
    }
}

TEST(DownloadView, RowsFollowTheStateTableAndWriteFourteenMembers) {
    // The expected numbers are kept as text, because they are pasted into the JSON that is
    // compared.
    struct Case {
        DownloadState state;
        std::string text, received, total;
    };
    // The model's size is 500. A running download shows its own total, 900 here, while a paused
    // one shows the 500 of the row. Once verifying begins the whole size counts as received, and a
    // cancelled one shows 0.
    const std::vector<Case> cases = {
        {DownloadState::not_started(), "queued", "0", "500"},
        {DownloadState::queued(), "queued", "0", "500"},
        {DownloadState::downloading(7, 900), "running", "7", "900"},
        {DownloadState::paused(9), "paused", "9", "500"},
        {DownloadState::verifying(), "verifying", "500", "500"},
        {DownloadState::installing(), "verifying", "500", "500"},
        {DownloadState::installed(), "done", "500", "500"},
        {DownloadState::cancelled(), "cancelled", "0", "500"},
    };
    for (const auto& c : cases) {
        const auto v = DownloadView::from_state("hf--owner--repo--My-Model-Q4_K_M", c.state, 500);
        // The whole text is compared, so the order of the members and the nulls are fixed along
        // with the values. The readable name and the detail are taken from the id:
        // "My-Model-Q4_K_M" under owner gives "My Model" and "owner · Q4_K_M".
        EXPECT_EQ(json::dump(to_json(v)), "{\"id\":\"hf--owner--repo--My-Model-Q4_K_M\",\"modelId\":\"hf--owner--repo--My-Model-Q4_K_M\","
                                          "\"name\":\"My Model\",\"displayName\":\"My Model\",\"detail\":\"owner · Q4_K_M\",\"received\":" +
                                              c.received + ",\"total\":" + c.total + ",\"bytesPerSec\":0,\"state\":\"" + c.text +
                                              "\",\"error\":null,\"failure\":null,\"found\":null,\"waitingFor\":null,\"tries\":0,\"maxTries\":0}")
            << c.text;
    }
    const auto failed = DownloadView::from_state("qwen3-8b", DownloadState::failed(StopReason::space_ran_out), 10);
    EXPECT_EQ(failed.name, catalogue::find("qwen3-8b")->name);
    // A catalogue id takes its name from the catalogue and has no detail, since there is no owner
    // in it to show.
    EXPECT_EQ(failed.detail, std::nullopt);
    EXPECT_EQ(to_json(failed)["failure"], "space_ran_out");
    EXPECT_EQ(to_json(failed)["error"], "The disk filled up during the download, so the partial file was deleted.");
    EXPECT_EQ(to_json(failed)["maxTries"], 0) << "only the network is tried again";
    // Listed in the order of the enumerators: the loop turns the index into a reason. A new reason
    // put in the middle would shift the ones behind it, here and in the words below.
    const std::vector<std::string> sentences = {
        "The connection dropped. Resume to continue where it stopped.",
        "The downloaded file did not match the published checksum, so it was deleted.",
        "There is not enough free disk space for this model.",
        "The disk filled up during the download, so the partial file was deleted.",
        "A file could not be written or moved.",
        "This model is not in the catalogue or your search results.",
        "The download address was refused.",
        "Connections are blocked in the Network settings, so nothing was sent.",
        "Could not record this connection, so it was not made.",
        "The downloaded file is not a usable model.",
        "Hugging Face sent a longer answer about this model than Tolvar reads, so the download stopped.",
        "Hugging Face has no such repository or file any more, so nothing was downloaded.",
    };
    for (std::size_t i = 0; i < sentences.size(); ++i) EXPECT_EQ(sentence(static_cast<StopReason>(i)), sentences[i]);
    // Same order again. These words go out in the JSON, so changing one changes what a reader of
    // the rows receives.
    const std::vector<std::string> words = {"network", "checksum_mismatch", "disk_full", "space_ran_out", "file_error",
                                            "unknown_model", "refused", "blocked", "not_recorded", "invalid_model",
                                            "answer_too_large", "not_found"};
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(json_name(static_cast<StopReason>(i)), words[i]);
}


// Whatever sits at the installed model's own name (a FIFO, a folder, a link
// to a device, a socket), and whatever is swapped in at the part name while
// a single stream writes it: the download ends within seconds and is not
// started again by itself. A folder at the installed name, which nothing can
// replace, is found before the question and the request; the rest there are
// replaced by the model. A thing swapped in at the part is named as it is
// before a download, and so is one at its pin's temporary name.
TEST_F(DownloadsFixture, AThingAtTheFinalNameOrSwappedInMidStreamNeverHoldsTheDownload) {
    // Armed at the end, however the test ends: a download that waited on a
    // FIFO would hold the hub's end for good, and the test ends there, in seconds.
    std::optional<testing::HeldTo> closing;
    auto downloads = make_hub();
    // Locals are destroyed in reverse order: this guard goes before the downloads and arms the
    // limit, then the downloads end under it, and closing, declared first, is released last.
    // Moving one of the three declarations breaks that.
    struct ArmAtEnd {
        std::optional<testing::HeldTo>& guard;
        ~ArmAtEnd() { guard.emplace(20, "ending the downloads"); }
    } arm_at_end{closing};
    auto rows = std::make_shared<RecordingRows>();
    downloads->subscribe(rows);
    fs::create_directories(dirs().incoming);
    // Things are planted in this folder before a download has had occasion to make it.
    fs::create_directories(dirs().active);
    // The last state of the row's rows sent after the first `from`.
    const auto ends = [&](const ModelRow& row, const std::string& what, std::size_t from = 0) {
        const auto t0 = std::chrono::steady_clock::now();
        std::string last;
        // Gives up after 15 seconds and returns the state last seen, or empty text if no row came,
        // so the caller's assertion fails instead of the test hanging.
        while (last != "done" && last != "failed" && std::chrono::steady_clock::now() - t0 < 15s) {
            std::this_thread::sleep_for(20ms);
            const auto seen = rows->of(row.id);
            // Rows up to the given count belong to an earlier download of the same id; reading
            // them would report its ending as this one's.
            if (seen.size() > from) last = seen.back().state;
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::fprintf(stderr, "%s: %s in %lld ms, %zu requests, error '%s'\n", what.c_str(), last.c_str(),
                     static_cast<long long>(took.count()), requests_for(row),
                     rows->of(row.id).empty() ? "" : rows->of(row.id).back().error.value_or("").c_str());
        return last;
    };
    for (const auto& kind : testing::planted_kinds()) {
        // At the installed name, before the download.
        {
            const std::string what = kind.name + " at the installed name";
            const std::string bytes = model_bytes(unique("Final"), 40 << 10);
            const ModelRow& row = pin_model(unique("final") + "-Q4_K_M.gguf", bytes);
            kind.plant(dirs().model_path(row.id));
            // Questions pile up over the whole test, so the number before the start is kept and
            // compared for the folder.
            const std::size_t questions = window->asked.size();
            window->then(ConsentDecision::allow_once);
            ASSERT_TRUE(downloads->start(row.id)) << what;
            const std::string last = ends(row, what);
            // Moving a file onto a name replaces a FIFO, a socket or a link, but not a folder, so
            // the two kinds of ending are checked apart.
            if (kind.found == NotRegularKind::folder) {
                // No download can replace a folder: nothing is asked of the hub for it.
                ASSERT_EQ(last, "failed") << what << ": " << fmt::format("{}", rows->states(row.id));
                EXPECT_EQ(rows->of(row.id).back().failure, StopReason::not_a_file) << what;
                EXPECT_EQ(rows->of(row.id).back().found, "folder") << what;
                EXPECT_EQ(requests_for(row), 0u) << what;
                EXPECT_EQ(window->asked.size(), questions) << what << ": a question for a download that cannot be saved";
                EXPECT_TRUE(fs::is_directory(dirs().model_path(row.id))) << what << ": left as it was";
            } else {
                // The name is replaced by the model, whose bytes it then holds.
                ASSERT_EQ(last, "done") << what << ": " << fmt::format("{}", rows->states(row.id));
                EXPECT_EQ(read(*ModelRegistry(dir.path()).model_path(row.id)), bytes) << what;
            }
            // Takes the count after the ending and looks again 1.5 seconds later; a retry by
            // itself would add requests in between.
            const std::size_t asked = requests_for(row);
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(requests_for(row), asked) << what << ": tried again into the same failure";
            // For a folder no question was asked, so its scripted answer is still there and must
            // not serve the next download.
            window->script.clear();
        }
        // Swapped in at the part name while a single stream writes it.
        {
            const std::string what = kind.name + " swapped in at the part name";
            const std::string bytes = model_bytes(unique("Swapped"), 80 << 10);
            const ModelRow& row = pin_model(unique("swapped") + "-Q4_K_M.gguf", bytes);
            // An 80 KiB body at this pace leaves time to swap the name after the first 10 KiB.
            with_served(row, [](Served& s) { s.throttle = 40 << 10; });
            window->then(ConsentDecision::allow_once);
            ASSERT_TRUE(started_past(*downloads, *rows, row.id, 10u << 10)) << what;
            std::error_code ignored;
            // The job still has the removed file open and can go on writing to it, so it must find
            // out that the name now leads elsewhere.
            fs::remove(dirs().part_path(row.id), ignored);
            kind.plant(dirs().part_path(row.id));
            const std::string last = ends(row, what);
            // Named as what sits there, as before a download, never as a file that could not be moved.
            ASSERT_EQ(last, "failed") << what << ": " << fmt::format("{}", rows->states(row.id));
            EXPECT_EQ(rows->of(row.id).back().failure, StopReason::not_a_file) << what;
            EXPECT_EQ(rows->of(row.id).back().found, std::string(kind_name(kind.found))) << what;
            EXPECT_FALSE(ModelRegistry(dir.path()).model_path(row.id)) << what;
            if (last != "done" && last != "failed") downloads->cancel(row.id);
            window->script.clear();
        }
        // At the temporary name of the record a paused download resumes from
        // after a restart: the download stops before anything is asked of
        // the hub, rather than run on a record held only in memory.
        {
            const std::string what = kind.name + " at the pin's temporary name";
            const ModelRow& row = pin_model(unique("pin") + "-Q4_K_M.gguf", model_bytes(unique("Pin"), 20 << 10));
            // The pin is written under this name first and then moved to its own, so a thing
            // sitting here keeps it from being stored.
            const fs::path temporary = dirs().incoming / (row.id + ".pin.json.tmp");
            kind.plant(temporary);
            window->then(ConsentDecision::allow_once);
            ASSERT_TRUE(downloads->start(row.id)) << what;
            const std::string last = ends(row, what);
            ASSERT_EQ(last, "failed") << what << ": " << fmt::format("{}", rows->states(row.id));
            EXPECT_EQ(rows->of(row.id).back().failure, StopReason::not_a_file) << what;
            EXPECT_EQ(rows->of(row.id).back().found, std::string(kind_name(kind.found))) << what;
            // Had the file been asked for, a restart after a pause would find bytes without the
            // record that says what they belong to.
            EXPECT_EQ(requests_for(row), 0u) << what;
            struct stat st{};
            EXPECT_TRUE(::lstat(temporary.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << what << ": left as it was";
            fs::remove_all(temporary);
            window->script.clear();
        }
    }

    // A regular file of the model's own size swapped in at the part name
    // while the body comes: what is installed is what the name holds, so it
    // is checked against the digest, never taken on the streamed bytes' word.
    {
        const std::string bytes = model_bytes(unique("Same"), 80 << 10);
        const ModelRow& row = pin_model(unique("same") + "-Q4_K_M.gguf", bytes);
        with_served(row, [](Served& s) { s.throttle = 40 << 10; });
        window->then(ConsentDecision::allow_once);
        ASSERT_TRUE(started_past(*downloads, *rows, row.id, 10u << 10));
        std::error_code ignored;
        fs::remove(dirs().part_path(row.id), ignored);
        const std::string other = model_bytes(unique("Other"), 80 << 10);
        // Both conditions matter: another size would give the swap away without a digest, and
        // equal bytes would make an install correct.
        ASSERT_EQ(other.size(), bytes.size());
        ASSERT_NE(other, bytes);
        // Written under the part's name while the job goes on streaming into the file it opened
        // earlier, so the digest of the stream and the file at the name now disagree.
        std::ofstream(dirs().part_path(row.id), std::ios::binary) << other;
        const std::string last = ends(row, "a file of the same size swapped in at the part name");
        ASSERT_EQ(last, "failed") << "installed bytes no digest vouches for";
        EXPECT_EQ(rows->of(row.id).back().failure, StopReason::checksum_mismatch);
        EXPECT_FALSE(ModelRegistry(dir.path()).model_path(row.id));
        window->script.clear();
    }

    // A picture model's projector: a folder at its installed name stops the
    // download before either file is asked for; anything at its part name
    // ends it within seconds, installed or failed in words.
    const std::string tag = unique("Seeing");
    for (const std::string at : {"projector installed", "projector part"}) {
        for (const auto& kind : testing::planted_kinds()) {
            // Other kinds at the installed name are replaced, as shown above for the model, so
            // just the folder is tried here.
            if (at == "projector installed" && kind.found != NotRegularKind::folder) continue;
            const std::string what = kind.name + " at the " + at + " name";
            // The contents include the kind and the place, so each turn has digests of its own
            // even though the file names repeat.
            const std::map<std::string, std::string> files = {
                {"gemma-3-4b-it-Q4_K_M.gguf", model_bytes(tag + what, 60 << 10)},
                {"mmproj-Q8_0.gguf", model_bytes(tag + what + "proj", 20 << 10, "clip")},
            };
            auto repo = hub::parse_repo(testing::hub_fixture("repo-projectors.json", files));
            ASSERT_TRUE(repo);
            const HubFile* chosen = nullptr;
            for (const auto& f : repo->files)
                if (f.parts.empty() && f.projector) chosen = &f;
            ASSERT_NE(chosen, nullptr);
            // The fixture's names give the same row id in each turn. That is why an installed
            // model is removed below, leftovers are cleared and earlier rows are skipped.
            const ModelRow& row = hub::pin(*chosen);
            (void)ModelRegistry(dir.path()).remove(row.id);
            for (const auto& [name, bytes] : files) {
                std::lock_guard guard(served_lock);
                served[egress::https_host(hub_file_address(repo->repo, repo->revision, name))->second] = Served{bytes};
            }
            // The projector has a row and an id of its own, and its part file is named by that id,
            // while its installed name goes by the model's.
            const auto projector = catalogue::projector_row(row);
            ASSERT_TRUE(projector);
            std::error_code ignored;
            fs::remove_all(dirs().mmproj_path(row.id), ignored);
            fs::remove_all(dirs().part_path(projector->id), ignored);
            kind.plant(at == "projector installed" ? dirs().mmproj_path(row.id) : dirs().part_path(projector->id));
            const std::size_t questions = window->asked.size();
            // Counts requests for the whole hub, not for one row, because either of two files
            // could have been asked for.
            const std::size_t before = hub.requests().size();
            const std::size_t from = rows->of(row.id).size();
            // Two answers for two files. When the folder stops the download before its first
            // question both stay unused, and they are cleared at the end of the turn.
            window->then(ConsentDecision::allow_once);
            window->then(ConsentDecision::allow_once);
            ASSERT_TRUE(downloads->start(row.id)) << what;
            const std::string last = ends(row, what, from);
            EXPECT_TRUE(last == "done" || last == "failed") << what << ": " << fmt::format("{}", rows->states(row.id));
            if (last == "failed") {
                EXPECT_FALSE(rows->of(row.id).back().error.value_or("").empty()) << what;
            } else if (last == "done") {
                // The projector is read back, since it is the file whose name was taken.
                EXPECT_EQ(read(*ModelRegistry(dir.path()).mmproj_path(row.id)), files.at("mmproj-Q8_0.gguf")) << what;
            }
            if (at == "projector installed") {
                EXPECT_EQ(last, "failed") << what;
                EXPECT_EQ(rows->of(row.id).back().found, "folder") << what;
                EXPECT_EQ(hub.requests().size(), before) << what;
                EXPECT_EQ(window->asked.size(), questions) << what;
            }
            if (last != "done" && last != "failed") downloads->cancel(row.id);
            window->script.clear();
            // Cleared even after a failure, so the next kind finds the names free.
            fs::remove_all(dirs().mmproj_path(row.id), ignored);
            fs::remove_all(dirs().part_path(projector->id), ignored);
        }
    }
}
}  // namespace

// The models folders are the data folder's own: models or incoming swapped
// for a link while a download runs, one stream dropped and resumed or
// segments paused with their record, takes nothing through the link (no
// part, no record, no installed model); the stream ends refused, in words.
TEST_F(DownloadsFixture, AModelsFolderSwappedForALinkMidDownloadTakesNothingThroughIt) {
    const fs::path models = dir / "models";
    // Swaps the whole models folder in one turn and just the incoming folder in it in the other,
    // so a check of the last folder alone would not be enough.
    for (const fs::path& at : {models, dirs().incoming}) {
        for (const std::size_t size : {std::size_t{100} << 10, std::size_t{600} << 10}) {
            // Asks the tuning for the limit instead of repeating it, so the branch below follows
            // the path the download takes.
            const bool segmented = size >= small_tuning().min_parallel_size;
            const std::string what = at.lexically_relative(dir.path()).string() + ", " + std::to_string(size >> 10) + " KiB";
            SCOPED_TRACE(what);
            // Starts with no models folder, so neither parts nor folders from the turn before are
            // reused.
            fs::remove_all(models);
            auto downloads = make_hub();
            auto rows = std::make_shared<RecordingRows>();
            downloads->subscribe(rows);
            const std::string bytes = model_bytes(unique("Linked"), size);
            const ModelRow& row = pin_model(unique("linked") + "-Q4_K_M.gguf", bytes);
            // A single stream dropped every 30 KiB opens its part again after the swap.
            with_served(row, [](Served& s) {
                s.throttle = 40 << 10;
                s.close_after = 30 << 10;
            });
            window->then(ConsentDecision::allow_once);
            ASSERT_TRUE(started_past(*downloads, *rows, row.id, 10u << 10));

            testing::TempDir elsewhere;
            // The link's target is given the folders a download expects. Without them a write
            // through the link would fail for lack of a folder, and the test would pass for the
            // wrong reason.
            fs::create_directories(elsewhere / "target" / (at == models ? "incoming" : ""));
            if (at == models) fs::create_directories(elsewhere / "target" / "active");
            // Moves the real folder away with the running download's files still in it. Files
            // already open stay usable there; what counts is where the next open by name leads.
            fs::rename(at, elsewhere / "moved");
            fs::create_directory_symlink(elsewhere / "target", at);

            if (segmented) {
                // The pause writes the record a resume starts from.
                ASSERT_TRUE(downloads->pause(row.id));
                // The pause itself still has to be answered with its row, although its record can
                // no longer be written in the usual place.
                ASSERT_TRUE(rows->wait_for(row.id, "paused")) << fmt::format("{}", rows->states(row.id));
                // Closing the downloads waits for the job to wind down.
                downloads.reset();
            } else {
                // After the next drop the stream has to open its part again by name, meets the
                // link and stops.
                ASSERT_TRUE(rows->wait_for(row.id, "failed", 20s)) << fmt::format("{}", rows->states(row.id));
                EXPECT_EQ(rows->of(row.id).back().failure, StopReason::file_error);
                EXPECT_FALSE(rows->of(row.id).back().error.value_or("").empty());
            }
            // Folders alone may be found here: they were made by the test, so a file at whatever
            // depth came through the link.
            for (const auto& entry : fs::recursive_directory_iterator(elsewhere / "target"))
                EXPECT_TRUE(entry.is_directory()) << entry.path() << " written through the link";
            EXPECT_FALSE(ModelRegistry(dir.path()).model_path(row.id));
            // For the single stream this waits for the job, so the link is not taken away under
            // it. After a pause the pointer is empty already and the call does nothing.
            downloads.reset();
            EXPECT_TRUE(fs::is_symlink(at)) << "left as it was";
            // Removes the link and not what it leads to, which leaves the name free for the next
            // turn.
            fs::remove(at);
            window->script.clear();
        }
    }
}

}  // namespace tolvar::models
