// The asking side against a scripted computer on a socket pair: what it
// sends, and how it judges each answer.
#include <gtest/gtest.h>

#include <future>

#include "frame.h"
#include "link_error.h"
#include "link_rig.h"
#include "peer.h"
#include "stream_pair.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link;
using namespace std::chrono_literals;
namespace r = wire::req;
namespace s = wire::resp;

// A computer that reads every request of a stream up to the first that is
// not a picture, then writes the attempt's scripted answers (none: silence
// until the stream is dropped).
class ScriptedComputer final : public peer::Dialer {
public:
    std::vector<std::vector<wire::Resp>> attempts;
    bool stall = false;  // after its answers, silence until the device gives up
    std::mutex mutex;
    std::vector<std::vector<wire::Req>> seen;
    int resets = 0;

    Io<Duplex> open() override {
        auto pair = StreamPair::make();
        std::vector<wire::Resp> answers;
        {
            std::lock_guard lock(mutex);
            const auto n = seen.size();
            if (n < attempts.size()) answers = attempts[n];
            seen.emplace_back();
        }
        threads_.emplace_back([this, far = pair->far(), answers] {
            std::size_t index;
            {
                std::lock_guard lock(mutex);
                index = seen.size() - 1;
            }
            while (true) {
                auto got = frame::read<wire::Req>(*far.recv, Clock::now() + 5s);
                if (!got || !*got) return;
                {
                    std::lock_guard lock(mutex);
                    seen[index].push_back(**got);
                }
                if (!(*got)->is<r::Picture>()) break;
            }
            for (const auto& a : answers) (void)frame::write(*far.send, a);
            if (answers.empty() || stall) {
                // Silence: wait until the device gives up on this stream.
                (void)frame::read_raw(*far.recv, Clock::now() + 5s);
            }
            (void)far.send->finish();
        });
        return pair->near();
    }
    void reset() override { ++resets; }
    std::string peer() const override { return std::string(64, 'a'); }
    bool paused() const override { return false; }

private:
    std::vector<std::jthread> threads_;
};

struct Peer : ::testing::Test {
    ScriptedComputer computer;
    RecordingRemoteSink sink;
    void SetUp() override { link::set_timing_for_tests(short_timing()); }
    void TearDown() override { link::set_timing_for_tests(link::Timing{}); }
    std::expected<peer::Outcome, peer::LinkError> run(providers::CancelPair stop = {}) {
        return peer::stream_reply(computer, {std::string(64, 'a'), "c", "hi", "tiny", {}, std::nullopt}, stop, sink);
    }
    static wire::Resp text(std::uint64_t at, std::string t) { return {s::Text{at, std::move(t)}}; }
    static wire::Resp done(std::uint64_t bytes, std::string finish = "stop") { return {s::Done{finish, 4, bytes}}; }
};

TEST_F(Peer, JudgesEachAnswer) {
    const wire::Resp started{s::Started{}};
    struct Case {
        std::vector<wire::Resp> answers;
        std::string result;
    } cases[] = {
        {{started, text(0, "abc"), text(3, "de"), done(5)}, "stop 4 abcde"},
        {{started, {s::Memories{3, 12}}, text(0, "abc"), text(2, "de")}, "failed: The reply from your computer arrived out of order."},
        {{started, text(0, "abcde"), done(4)}, "failed: The reply from your computer was cut short."},
        {{started, {s::Gone{}}}, "failed: Your computer no longer has this reply."},
        {{started, {s::Hello{"A", {}}}}, "failed: Your computer answered something unexpected."},
        {{{s::Error{"start", "It broke."}}}, "failed: It broke."},
        {{{s::Refused{wire::RefusalReason::busy, "Busy here."}}}, "busy: Busy here."},
        {{started, text(0, "ab"), done(2, "cancelled")}, "unreachable: Your computer is not reachable."},
        // Past what a stored reply holds (1,600,000 bytes), however it comes in frames.
        {{started, text(0, std::string(1'000'000, 'a')), text(1'000'000, std::string(600'001, 'b'))},
         "failed: The reply from your computer was longer than a reply may be."},
    };
    for (const auto& c : cases) {
        computer.attempts = {c.answers};
        computer.seen.clear();
        sink.text.clear();
        auto got = run();
        const auto result = got ? got->finish + " " + std::to_string(got->tokens) + " " + sink.text
                                : got.error().code() + ": " + got.error().text();
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(Peer, ABreakAfterAcceptanceResumesWithTheSameRequest) {
    computer.attempts = {{{s::Started{}}, text(0, "abc")}, {{s::Started{}}, text(3, "de"), done(5)}};
    auto got = run();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(sink.text, "abcde");
    ASSERT_EQ(computer.seen.size(), 2u);
    const auto& chat = computer.seen[0].back().as<r::Chat>();
    ASSERT_EQ(computer.seen[1].size(), 1u);
    const auto& resume = computer.seen[1][0].as<r::Resume>();
    EXPECT_EQ(resume.req, chat.req);
    EXPECT_EQ(resume.at, 3u);
    EXPECT_EQ(chat.req.size(), 24u);
}

TEST_F(Peer, FiveSilentAttemptsAreUnreachableAndAFifthThatAnswersIsNot) {
    auto quick = short_timing();
    quick.first_reply = 100ms;
    link::set_timing_for_tests(quick);
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "unreachable");
    EXPECT_EQ(computer.seen.size(), 5u);
    EXPECT_EQ(computer.resets, 5);

    ScriptedComputer patient;
    patient.attempts = {{}, {}, {}, {}, {{s::Started{}}, text(0, "ok"), done(2)}};
    auto fifth = peer::stream_reply(patient, {std::string(64, 'a'), "c", "hi", "tiny", {}, std::nullopt}, {}, sink);
    ASSERT_TRUE(fifth) << fifth.error().text();
    // Nothing was accepted before, so every attempt sent the whole request.
    for (const auto& attempt : patient.seen) EXPECT_TRUE(attempt.back().is<r::Chat>());
}

TEST_F(Peer, AComputerThatStallsAfterItStartedIsLeftAtTheLaterFramesDeadline) {
    auto quick = short_timing();
    quick.later_reply = 100ms;
    link::set_timing_for_tests(quick);
    const wire::Resp started{s::Started{}};
    computer.stall = true;
    computer.attempts = {{started, text(0, "ab")}, {started}, {started}, {started}, {started}};
    const auto start = std::chrono::steady_clock::now();
    auto got = run();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "unreachable");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(computer.seen.size(), 5u);
    EXPECT_EQ(sink.text, "ab");
    // The later attempts resumed where the reply stood.
    EXPECT_EQ(computer.seen[1].back().as<r::Resume>().at, 2u);
}

TEST_F(Peer, AStopBeforeAcceptanceSendsNothing) {
    providers::CancelPair stop;
    stop.own.cancel();
    auto got = run(stop);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->finish, "cancelled");
    EXPECT_EQ(got->tokens, 0u);
    EXPECT_TRUE(computer.seen.empty());
}

TEST_F(Peer, PicturesGoAheadInPiecesKeepingTheirFileIndex) {
    computer.attempts = {{{s::Started{}}, done(0)}};
    const std::string big(1'500'000, 'A');
    chat::remote::RemoteRequest req{std::string(64, 'a'), "c", "hi", "tiny", {}, std::nullopt};
    req.files.push_back({"a.txt", "text/plain", "document", "words", "", 5});
    req.files.push_back({"p.png", "image/png", "image", "", big, 1'125'000});
    ASSERT_TRUE(peer::stream_reply(computer, req, {}, sink));
    const auto& sent = computer.seen[0];
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = sent[i].as<r::Picture>();
        EXPECT_EQ(p.file, 1u);
        EXPECT_EQ(p.last, i == 2);
        sizes.push_back(p.data.size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{699'048, 699'048, 101'904}));
    EXPECT_EQ(sent[3].as<r::Chat>().files.size(), 2u);

    // A picture that is not base64 text ends the reply before anything goes out.
    ScriptedComputer untouched;
    req.files[1].image = "not base64!";
    auto bad = peer::stream_reply(untouched, req, {}, sink);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "failed");
    EXPECT_TRUE(untouched.seen.empty());
}

TEST_F(Peer, HelloReadsThePeerLimitFromItsOwnWord) {
    struct Case { std::string message; std::uint64_t limit; } cases[] = {
        {peer::peer_limit_text(7), 7}, {"No number here.", 5}, {"Up to 7devices", 5}, {"Only +3 allowed", 3}};
    for (const auto& c : cases) {
        ScriptedComputer full;
        full.attempts = {{{s::Refused{wire::RefusalReason::peer_limit_reached, c.message}}}};
        auto got = peer::hello(full, "B");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "peer_limit_reached");
        EXPECT_EQ(got.error().text(), peer::peer_limit_text(c.limit)) << c.message;
    }
}

TEST(LinkErrors, CodesAndTexts) {
    auto core = [](const peer::LinkError& e) { return e.into_core().message() + " / " + e.code(); };
    EXPECT_EQ(core(peer::LinkError::peer_limit(5)), peer::peer_limit_text(5) + " / peer_limit_reached");
    EXPECT_EQ(core(peer::LinkError::refused(wire::RefusalReason::blocked, "All connections are blocked in your network settings.")),
              "All connections are blocked in your network settings. / blocked");
    EXPECT_EQ(core(peer::LinkError::from(IoError{IoKind::broken, "connection lost"})), "connection lost / failed");
    EXPECT_EQ(core(peer::LinkError::unreachable()), "Your computer is not reachable. / unreachable");
    // The chat's failure and the core error name the same refusal differently.
    auto remote = remote::remote_error(peer::LinkError::refused(wire::RefusalReason::busy, "Busy."));
    EXPECT_EQ(std::move(remote).kind_and_message().first, "link_refused");
    auto as_core = remote::remote_error(peer::LinkError::refused(wire::RefusalReason::busy, "Busy.")).to_core_error();
    EXPECT_EQ(json::dump(as_core.to_json()), R"({"kind":"device_link","code":"refused","reason":"Busy."})");
    // The computer's refusal of what a question asks keeps its kind; any other failure is the link's.
    for (const auto& [kind, want] : std::vector<std::pair<std::string, std::string>>{
             {"context", "context"}, {"message_too_long", "message_too_long"}, {"instructions_too_long", "instructions_too_long"},
             {"pictures_too_large", "pictures_too_large"}, {"picture_refused", "picture_refused"},
             {"start", "link"}, {"engine", "link"}, {"", "link"}, {"link_refused", "link"}}) {
        auto kept = remote::remote_error(peer::LinkError::failed(wire::resp::Error{kind, "It broke."}));
        EXPECT_EQ(std::move(kept).kind_and_message(), std::make_pair(want, std::string("It broke."))) << kind;
    }
}

}  // namespace
}  // namespace tolvar::testing
