// The host's checks, held pictures and reply states, and its admission of
// paired devices, pairing attempts and strangers between two real stores.
#include <gtest/gtest.h>

#include "frame.h"
#include "link_rig.h"
#include "pairing.h"
#include "requests.h"
#include "serve.h"
#include "stream_pair.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link;
namespace r = wire::req;
namespace s = wire::resp;

// Nullopt means the request passed; otherwise the string is the sentence given as the answer.
std::optional<std::string> check(wire::Req req) { return host::check_request(req); }
// The ids and the model are valid here, so a refusal can come only from the text or the files a
// case passes in.
r::Chat chat_with(std::string text, std::vector<wire::FileFrame> files = {}) {
    return r::Chat{"c", "q", std::move(text), "tiny", std::move(files), std::nullopt};
}

// Limits are mostly tested in pairs, the last value accepted and the first refused, so moving one
// by a single step breaks a case. The exact sentence is compared too, which shows that the
// intended check answered and not another one.
TEST(HostChecks, EveryLimitAtItsEdge) {
    const std::string bad_id = "That message could not be read: the chat or request id is not valid.";
    wire::FileFrame doc{"a", "text/plain", "document", "", 0};
    auto named = [&](std::size_t n) { auto f = doc; f.name = std::string(n, 'n'); return f; };
    auto image = [&](std::uint64_t bytes) { return wire::FileFrame{"p", "image/png", "image", "", bytes}; };
    // Ids take 1 to 128 characters; `!` passes, while a space and 0x7F do not. Message and file
    // text share one total: 131,071 + 2 = 131,073 is one over 131,072. The file with 65,537
    // characters stays under that total, so its own limit answers. Picture index 31 is the last,
    // matching the 32 files a message may carry. A hello passes even with a name of 1,000
    // characters.
    struct Case { wire::Req req; std::optional<std::string> answer; } cases[] = {
        {{r::Chat{std::string(128, '!'), "q", "hi", "tiny", {}, std::nullopt}}, std::nullopt},
        {{r::Chat{std::string(129, 'a'), "q", "hi", "tiny", {}, std::nullopt}}, bad_id},
        {{r::Chat{"a b", "q", "hi", "tiny", {}, std::nullopt}}, bad_id},
        {{r::Chat{"c", "", "hi", "tiny", {}, std::nullopt}}, bad_id},
        {{r::Chat{"c", "q\x7f", "hi", "tiny", {}, std::nullopt}}, bad_id},
        {{chat_with(std::string(131'072, 'x'))}, std::nullopt},
        {{chat_with(std::string(131'071, 'x'), {[&] { auto f = doc; f.text = "xx"; return f; }()})},
         "That message is too long to send to your computer. Shorten it."},
        {{chat_with("hi", std::vector<wire::FileFrame>(32, doc))}, std::nullopt},
        {{chat_with("hi", std::vector<wire::FileFrame>(33, doc))}, "That message carries too many files."},
        {{chat_with("hi", {named(255)})}, std::nullopt},
        {{chat_with("hi", {named(256)})}, "That file's name is too long to send to your computer."},
        {{chat_with("hi", {[&] { auto f = doc; f.text = std::string(65'537, 'x'); return f; }()})},
         "That file holds too many words to send to your computer."},
        {{chat_with("hi", {image(10'485'760)})}, std::nullopt},
        {{chat_with("hi", {image(10'485'761)})}, "That file is too large to send to your computer."},
        {{chat_with("hi", {wire::FileFrame{"a", "x", "audio", "", 0}})}, "That file is not a picture or a document."},
        {{r::Pair{std::string(256, 'n'), "p", std::nullopt}}, std::nullopt},
        {{r::Pair{std::string(257, 'n'), "p", std::nullopt}}, "That pairing request could not be read."},
        {{r::Picture{"c", "q", 31, std::string(699'048, 'A'), true}}, std::nullopt},
        {{r::Picture{"c", "q", 32, "AAAA", true}}, "That picture belongs to no file of the message."},
        {{r::Picture{"c", "q", 0, std::string(699'049, 'A'), true}}, "That picture piece is too large."},
        {{r::Resume{"c", " ", 0}}, bad_id},
        {{r::Hello{std::string(1000, 'h')}}, std::nullopt},
    };
    // The index goes into the failure message because several cases share the same answer and
    // could not be told apart by it.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(check(cases[i].req), cases[i].answer) << "case " << i;
}

TEST(HostPictures, HeldWithinTheirBoundAndTakenWhole) {
    host::PictureTable table;
    const std::string piece(699'048, 'A');
    // Twenty full pieces make 13,980,960 characters. The next line adds the remaining 56 and lands
    // exactly on 13,981,016, which is the base64 length of 10,485,760 bytes, the largest picture
    // the request check accepts. A single character more is refused.
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(host::hold_picture(table, "c", "q", 0, piece, false));
    EXPECT_FALSE(host::hold_picture(table, "c", "q", 0, std::string(13'981'016 - 20 * 699'048, 'A'), false));
    EXPECT_EQ(host::hold_picture(table, "c", "q", 0, "A", true), "That picture is too large to send to your computer.");
    EXPECT_EQ(host::hold_picture(table, "c", "other", 1, "AAAA", true), "That picture belongs to no file of the message.");

    wire::FileFrame image{"p.png", "image/png", "image", "", 10};
    // Ten bytes take 16 base64 characters: four groups of three bytes, rounded up, at four
    // characters each. Twelve is too short and twenty too long. Sixteen `A`s carry no padding and
    // would decode to 12 bytes, yet they pass, so it is the encoded length that is compared with
    // the declared size.
    for (auto [text, complete] : {std::pair{16, true}, {12, false}, {20, false}}) {
        // A fresh table for each length, since a finished picture takes no more pieces.
        host::PictureTable t;
        ASSERT_FALSE(host::hold_picture(t, "c", "q", 0, std::string(text, 'A'), true));
        // The piece before was marked last, so this one has to be refused. `value_or("")` turns an
        // accepted piece into an empty string, which fails the check.
        EXPECT_FALSE(host::hold_picture(t, "c", "q", 0, "AAAA", true).value_or("").empty());  // already finished
        auto files = host::take_files(t, "c", "q", {image});
        EXPECT_EQ(files.has_value(), complete) << text;
        if (!complete) { EXPECT_EQ(files.error(), "A picture did not arrive complete. Send the message again."); }
        // Taking the files empties the table whether or not they were complete, so a failed
        // message leaves no picture text behind.
        EXPECT_TRUE(t.held.empty());
    }
}

// Counts the calls instead of setting a flag, so the test can tell one cancel from two.
struct CountingHandle final : backend::ReplyHandle {
    std::atomic<int> cancels{0};
    void cancel() override { ++cancels; }
};

// Memories may be replaced and the latest pair stands, but the end is fixed by whichever of
// `error` and `end` comes first. Here the failure stays and the later "stop" is dropped.
TEST(HostReplyState, TheFirstEndWinsAndACancelledStateCancelsItsHandle) {
    auto state = host::ReplyState::create("q");
    state->memories(1, 2);
    state->memories(3, 4);
    state->text("ab");
    state->error("start", "no");
    state->end("stop", 5);
    state->with_body([](host::ReplyState::Body& b) {
        EXPECT_EQ(b.text, "ab");
        EXPECT_EQ(b.memories, (std::pair<std::uint32_t, std::uint32_t>{3, 4}));
        // Guards the dereference below. A failed ASSERT leaves only this lambda, and the test
        // carries on after `with_body`.
        ASSERT_TRUE(b.end);
        EXPECT_EQ(std::get<host::ReplyState::Failed>(*b.end).kind, "start");
    });
    auto handle = std::make_shared<CountingHandle>();
    // The cancel arrives before there is a handle to pass it to. The state must remember it and
    // cancel the handle as soon as it is set, or a reply started late would run on with nobody
    // wanting it.
    state->cancel();
    state->set_handle(handle);
    EXPECT_EQ(handle->cancels.load(), 1);
    // With the handle in place each further cancel is passed on again, so a handle has to put up
    // with repeated calls.
    state->cancel();
    EXPECT_EQ(handle->cancels.load(), 2);
}

using Pairing = LinkRig;

// The two rows mirror each other: A keeps B as a client and B keeps A as a server. Success also
// uses up the offer, so the same code cannot pair a second device.
TEST_F(Pairing, BPairsWithTheCodeAndEachSideKeepsItsRow) {
    pair();
    auto client = device_link::DeviceStore(a.store.db).get(b.id, device_link::DeviceRole::client);
    ASSERT_TRUE(client && *client);
    EXPECT_EQ((*client)->name, "Anna's phone");
    EXPECT_EQ((*client)->kind, device_link::DeviceKind::phone);
    auto server = b.devices.get(a.id, device_link::DeviceRole::server);
    ASSERT_TRUE(server && *server);
    EXPECT_EQ((*server)->name, "Desk");
    EXPECT_FALSE(a.offers->is_open(std::chrono::steady_clock::now()));
    // Ends the pairing connection first, because its ledger row gets its outcome when the
    // connection ends.
    dialer->reset();
    // The pairing connection's row ends as a success, noted as a pairing code.
    EXPECT_EQ(a.ledger_rows(), "device:" + b.id.substr(0, 8) + "|device_link|none|allowed|pairing code");
}

// The sixth try uses the right code and still fails, which proves that the offer is closed and not
// just that the proofs were wrong. The closing shows one try earlier: the fifth wrong proof
// already gets the "run out" answer, so four answers say "did not match" and two say "run out".
TEST_F(Pairing, FiveWrongProofsCloseTheOfferAndNothingIsStored) {
    auto code = a.offers->open(std::chrono::steady_clock::now());
    ASSERT_TRUE(code);
    std::vector<std::string> answers;
    for (int i = 0; i < 6; ++i) {
        const std::string try_code = i < 5 ? "ZZZZ-ZZZZ-ZZZZ" : code->code;
        auto joined = link::peer::pair_join(*dialer, b.devices, {try_code, a.id, b.id, "B", std::nullopt});
        ASSERT_FALSE(joined);
        answers.push_back(joined.error().code() + ": " + joined.error().text());
    }
    const std::string wrong = "pair_closed: That code did not match. Check it and try again.";
    const std::string closed = "pair_closed: That code has run out or was already used. Show a new one on your computer.";
    EXPECT_EQ(answers, (std::vector<std::string>{wrong, wrong, wrong, wrong, closed, closed}));
    EXPECT_EQ(b.devices.list(std::nullopt)->size(), 0u);
    EXPECT_EQ(device_link::DeviceStore(a.store.db).list(std::nullopt)->size(), 0u);
    // Each pairing connection that did not pair ends as denied in A's ledger,
    // once the stream A was still serving as B went away has ended.
    dialer->reset();
    // DISTINCT folds equal outcomes into one, so the text is exactly "denied" once every recorded
    // outcome is that. Any other outcome among the rows would be listed beside it.
    const auto outcomes = [&] { return a.store.sql_text("SELECT group_concat(DISTINCT outcome) FROM network_event"); };
    // The last stream ends on its own time after the reset, so the ledger is polled for up to
    // three seconds. The check after the loop reports whatever was there at the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (outcomes() != "denied" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(outcomes(), "denied");
}

TEST_F(Pairing, AProofForAnotherComputerIsWrongAndStoresNothing) {
    auto code = a.offers->open(std::chrono::steady_clock::now());
    // B believes it dials a different computer: its proof cannot match A's.
    auto joined = link::peer::pair_join(*dialer, b.devices, {code->code, new_device_id(), b.id, "B", std::nullopt});
    // The code itself is right, so this refusal shows that the proof also covers the computer's
    // id. The answer is the same as for a mistyped code.
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text(), "That code did not match. Check it and try again.");
    EXPECT_EQ(b.devices.list(std::nullopt)->size(), 0u);
}

// A computer that answers every pairing request as paired, with the
// confirmation it is given: a dishonest one cannot know the right one.
struct AnsweringComputer final : peer::Dialer {
    // `computer` is the id it claims through `peer`; `answer` is sent back as the confirmation
    // whatever the joiner proves.
    AnsweringComputer(std::string computer, std::string answer) : id(std::move(computer)), confirm(std::move(answer)) {}
    std::string id, confirm;
    // Keeps both ends of every opened pair for as long as the dialer lives, so the far end is
    // still there while the joiner reads its answer.
    std::vector<StreamPair> streams;
    Io<Duplex> open() override {
        auto made = StreamPair::make();
        if (!made) return std::unexpected(made.error());
        // The answer is written before the stream is handed over, so it already waits when the
        // joiner first reads. No thread has to play the computer, and the joiner's request is
        // never looked at.
        auto written = frame::write(*made->far().send, wire::Resp{s::Paired{"Desk", confirm, "computer"}});
        if (!written) return std::unexpected(written.error());
        streams.push_back(*made);
        return made->near();
    }
    void reset() override {}
    std::string peer() const override { return id; }
    bool paused() const override { return false; }
};

TEST_F(Pairing, AComputerThatCannotConfirmTheCodeIsNeverStored) {
    const std::string code = "ABCD-EFGH-JKMN";
    struct Case {
        std::string name, confirm;
    };
    // Each wrong confirmation changes one thing, so together they show that it depends on the
    // code, on the joiner's id and on the direction. Were proof and confirmation computed alike, a
    // computer could pass by echoing what it had just received.
    const std::vector<Case> dishonest{
        {"empty", ""},
        {"the joiner's own proof sent back", pairing::client_proof(code, a.id, b.id)},
        {"for another joiner", pairing::server_confirm(code, a.id, new_device_id())},
        {"for another code", pairing::server_confirm("ZZZZ-ZZZZ-ZZZZ", a.id, b.id)},
        {"one character short", pairing::server_confirm(code, a.id, b.id).substr(1)},
    };
    for (const auto& c : dishonest) {
        AnsweringComputer computer(a.id, c.confirm);
        auto joined = peer::pair_join(computer, b.devices, {code, a.id, b.id, "B", std::nullopt});
        ASSERT_FALSE(joined) << c.name;
        EXPECT_EQ(joined.error().text(), "That is not the computer that showed the code. Nothing was saved.") << c.name;
        // Checked inside the loop, so a row stored by one case is reported under that case's name.
        EXPECT_EQ(b.devices.list(std::nullopt)->size(), 0u) << c.name;
    }
    // The same computer with the right confirmation pairs.
    AnsweringComputer honest(a.id, pairing::server_confirm(code, a.id, b.id));
    // The control case: the same fake dialer succeeds once the confirmation is right, so the
    // refusals above come from the confirmation and not from the way the fake answers.
    ASSERT_TRUE(peer::pair_join(honest, b.devices, {code, a.id, b.id, "B", std::nullopt}));
    EXPECT_EQ(b.devices.list(std::nullopt)->size(), 1u);
}

TEST_F(Pairing, AtTheLimitOnlyAKnownDevicePairsAgain) {
    // Lets go of the rig's host before another is built over the same store, backend and offers,
    // this time with a limit of one device.
    a.host = nullptr;
    auto limit = std::make_shared<std::atomic<std::uint64_t>>(1);
    a.host = host::Host::with_kind_and_limit({a.id, "Desk", std::make_shared<pairs::StorePairs>(device_link::DeviceStore(a.store.db)),
                                              a.backend, std::make_shared<core_backend::CoreAudit>(a.consent), a.offers,
                                              nullptr, limit});
    dialer = std::make_shared<peer::MemoryDialer>(a.host, b.id);
    // B takes the only place.
    pair();
    auto other = std::make_shared<peer::MemoryDialer>(a.host, new_device_id());
    auto code = a.offers->open(std::chrono::steady_clock::now());
    // The temporary `Device` lives until the end of this statement, so its store stays valid for
    // the whole call.
    auto refused = link::peer::pair_join(*other, Device().devices, {code->code, a.id, "x", "C", std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "peer_limit_reached");
    EXPECT_EQ(refused.error().text(), peer::peer_limit_text(1));
    // The refusal for the limit must not use up the offer, because the known device pairs with the
    // very same code below.
    EXPECT_TRUE(a.offers->is_open(std::chrono::steady_clock::now()));
    dialer->reset();
    // B already has its row, so pairing again adds no device and passes although one of one places
    // is taken.
    EXPECT_TRUE(link::peer::pair_join(*dialer, b.devices, {code->code, a.id, b.id, "Anna", std::nullopt}));
}

TEST_F(Pairing, APausedDeviceIsTurnedAwayUntilResumed) {
    pair();
    dialer->reset();
    EXPECT_TRUE(a.host->admit(b.id));
    // The pause is written straight to the store and the host is not told. The next `admit` has to
    // find it there, and the same goes for resuming.
    ASSERT_TRUE(device_link::set_client_paused(*a.store.db, b.id, true));
    EXPECT_FALSE(a.host->admit(b.id));
    // Paused twice is listed once; resuming removes the list with its last key.
    ASSERT_TRUE(device_link::set_client_paused(*a.store.db, b.id, true));
    EXPECT_EQ(a.store.sql_text("SELECT value FROM device_link_pref WHERE key = 'paused_clients'"), "[\"" + b.id + "\"]");
    ASSERT_TRUE(device_link::set_client_paused(*a.store.db, b.id, false));
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM device_link_pref WHERE key = 'paused_clients'"), "0");
    EXPECT_TRUE(a.host->admit(b.id));
}

TEST_F(Pairing, AStrangerIsTurnedAwayAndRecordedOncePerWindow) {
    const auto stranger = new_device_id();
    auto denied = [&] {
        return a.store.sql_text("SELECT count(*) FROM network_event WHERE outcome = 'denied' AND detail = 'device not paired'");
    };
    // Both attempts are turned away, but the second falls within the window of the first and adds
    // no row. The count without a filter below makes sure it was not recorded under another
    // outcome either.
    EXPECT_FALSE(a.host->admit(stranger));
    EXPECT_FALSE(a.host->admit(stranger));
    EXPECT_EQ(denied(), "1");
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM network_event"), "1");
    // Once the window has passed the next attempt is recorded again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (denied() == "1" && std::chrono::steady_clock::now() < deadline) (void)a.host->admit(stranger);
    EXPECT_EQ(denied(), "2");
    // A full table turns everyone away without a record. The window is long
    // here so no entry ages out while a slow build fills the table.
    auto long_window = short_timing();
    long_window.stranger_window = std::chrono::minutes(10);
    link::set_timing_for_tests(long_window);
    // 300 new ids are more than the 256 strangers the table has room for, so it is full well
    // before the loop ends.
    for (int i = 0; i < 300; ++i) (void)a.host->admit(new_device_id());
    const auto rows = a.store.sql_text("SELECT count(*) FROM network_event");
    EXPECT_FALSE(a.host->admit(new_device_id()));
    EXPECT_EQ(a.store.sql_text("SELECT count(*) FROM network_event"), rows);
    // Two rows were there before the loop, and it can add at most 256. The bound is not an
    // equality because the earlier stranger may still hold a place in the table.
    EXPECT_LE(std::stoi(rows), 2 + 256);
}

TEST_F(Pairing, AnUnpairedSendersPicturesAreRefused) {
    // An offer is open, so the stranger is admitted as a pairing attempt.
    ASSERT_TRUE(a.offers->open(std::chrono::steady_clock::now()));
    // `pair` was never called, so A has no row for B and the open offer is all that lets this
    // connection in.
    auto stream = dialer->open();
    ASSERT_TRUE(stream);
    // 699,048 characters is the largest piece the request check allows, so the refusal cannot be
    // about size. The piece is not marked last either: a host that held it would wait for more
    // instead of answering.
    ASSERT_TRUE(frame::write(*stream->send, wire::Req{r::Picture{"c", "q", 0, std::string(699'048, 'A'), false}}));
    auto reply = frame::read<wire::Resp>(*stream->recv, Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(reply && *reply);
    // Must stop the test on failure, because the next line reads the reply as a `Refused`.
    ASSERT_TRUE((*reply)->is<s::Refused>());
    EXPECT_EQ((*reply)->as<s::Refused>().reason, wire::RefusalReason::not_paired);
    // The stream is over: nothing more is read, so nothing more is held.
    EXPECT_FALSE(*frame::read<wire::Resp>(*stream->recv, Clock::now() + std::chrono::seconds(5)));
}

// A connection that closes while one of its streams is still served keeps
// its row open until that stream ends: a hello answered as B goes away is
// counted both ways.
TEST_F(Pairing, TheRowOfAClosedConnectionWaitsForTheStreamStillServed) {
    pair();
    // Admitted and served by hand on this thread, without the dialer, so the order of close and
    // serve is fixed and not left to timing.
    auto conn = a.host->admit(b.id);
    ASSERT_TRUE(conn);
    auto streams = StreamPair::make();
    ASSERT_TRUE(streams);
    // Written ahead of `serve`, which then finds the hello waiting and does not block this thread.
    ASSERT_TRUE(frame::write(*streams->near().send, wire::Req{r::Hello{"Anna"}}));
    // The hold marks a stream as still served while the connection closes. Without it the row
    // could be finished at `close`, before the hello's bytes were counted.
    auto held = (*conn)->hold_stream();
    (*conn)->close();
    host::serve(a.host, *conn, streams->far());
    // Releases the last claim on the connection, so the row can be completed before it is read.
    held.reset();
    // Joins two comparisons into one text, so "11" means that bytes were counted both out and in.
    // The newest row is taken because `pair` has already left an older one.
    EXPECT_EQ(a.store.sql_text("SELECT (bytes_out > 0) || (bytes_in > 0) FROM network_event ORDER BY rowid DESC LIMIT 1"), "11");
}

TEST_F(Pairing, PauseKicksConnectionsAndRefusesRequests) {
    pair();
    dialer->reset();
    auto before = peer::hello(*dialer, "Anna");
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(before->name, "Desk");
    ASSERT_EQ(before->models.size(), 1u);
    // The name comes from the paired row, not from the "Anna" sent in the hello.
    EXPECT_EQ(a.host->connected(), (std::vector<std::string>{"Anna's phone"}));

    auto kicked = a.host->begin_pause();
    // At least one, not exactly one, since B has opened more than one connection in this test and
    // an earlier one may still be listed.
    EXPECT_GE(std::ranges::count_if(kicked, [&](const auto& c) { return c->device() == b.id; }), 1);
    auto after = peer::hello(*dialer, "Anna");
    ASSERT_FALSE(after);
    // B is still paired, so it is told of the pause by a code of its own, with the computer's name
    // in the text, and not turned away like a stranger.
    EXPECT_EQ(after.error().code(), "paused");
    EXPECT_EQ(after.error().text(), "Desk paused sharing. Open Tolvar on it to continue.");
}

}  // namespace
}  // namespace tolvar::testing
