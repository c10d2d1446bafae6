// The session machine alone, with a handler that only notes what reaches
// it: a peer's frames are written into a real socket pair beforehand, the
// session reads them, and what it ends with and what it sent back are
// checked against the rules of each phase.
#include <gtest/gtest.h>

#include "frame.h"
#include "stream_pair.h"
#include "sync_session.h"

namespace tolvar::testing {
namespace {

using namespace tolvar::link;
using namespace tolvar::link::sync_session;
namespace sw = tolvar::link::sync_wire;

// Both members are shared pointers, so a copy of the handler adds to the same list and looks up
// the same answers, and the test can read the notes through the handler it made even if the
// session works on a copy.
struct NotingHandler {
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::map<sw::Kind, Step>> answers = std::make_shared<std::map<sw::Kind, Step>>();
    // A Hello that carries any proof ends the key phase.
    bool person_proof_ok(const sw::Hello&, const sw::Hello& peer) { return peer.person_proof.has_value(); }
    // The kind is noted before the answer is looked up, so a frame whose answer ends the session
    // still shows in the list. A kind with no entry in answers gets Step::nothing().
    Step on_frame(bool, sw::SyncFrame frame) {
        seen->emplace_back(sw::name_of(frame.kind()));
        auto answer = answers->find(frame.kind());
        return answer == answers->end() ? Step::nothing() : answer->second;
    }
};

// Without the flag person_proof stays unset and person_proof_ok says no; with it, the same Hello
// ends the key phase. The cases send the plain one first and the proof as a second Hello.
sw::Hello hello(bool proof = false) {
    sw::Hello h;
    h.device_id = "d";
    h.name = "Peer";
    if (proof) h.person_proof = "p";
    return h;
}

std::string bytes_of(const sw::SyncFrame& f) { return *sw::encode(f); }

struct Case {
    const char* name;
    std::vector<std::string> peer;  // raw bytes the peer writes, in order
    End end;
    std::vector<std::string> sent;  // kinds the session wrote
    std::vector<std::string> seen;  // kinds the handler was given
    std::map<sw::Kind, Step> answers = {};
    // When false, the peer's end is left open after its last byte, so the session meets silence
    // and runs into a time limit instead of an end of stream.
    bool peer_closes = true;
    // Compared with the last frame the session wrote, so set it only where sent ends in "refused".
    std::optional<sw::Refused> refusal = std::nullopt;
};

TEST(SyncSessionMachine, EachPhaseAdmitsOnlyItsFrames) {
    const auto h = bytes_of(hello()), proof = bytes_of(hello(true));
    const auto offer = bytes_of(sw::KeyOffer{"o", "k", 1, 1, "t"});
    // One Hello and nine offers: the first eight reach the handler, and the ninth ends the session
    // with key_frames(9, 8) before the handler sees it.
    std::vector<std::string> nine_offers = {h};
    for (int i = 0; i < 9; ++i) nine_offers.push_back(offer);
    const std::vector<std::string> eight(8, "key_offer");
    std::vector<std::string> eight_seen = eight;
    // In each case the session's own hello goes out first, and the peer's first Hello is not
    // passed to the handler. The broken frames differ in where they stop: the length 00 1e 84 80
    // is 2,000,000 and ends the session as oversize though no body follows, a length of 9 with two
    // bytes after it is a truncated body, and two bytes alone are a truncated length.
    const Case cases[] = {
        {"first frame not a Hello", {bytes_of(sw::Pull{0, {}, {}})}, End::out_of_phase(sw::Kind::pull, "key"),
         {"hello", "refused"}, {}, {}, true, sw::Refused{"key_phase", "the first frame of a session is Hello"}},
        {"data in the key phase", {h, bytes_of(sw::Batch{})}, End::out_of_phase(sw::Kind::batch, "key"),
         {"hello", "refused"}, {}, {}, true,
         sw::Refused{"key_phase", "the key phase accepts only Hello, the key frames, Bye and Refused"}},
        {"a ninth key frame", nine_offers, End::key_frames(9, 8), {"hello", "refused"}, eight_seen, {}, true,
         sw::Refused{"rate", "more key frames than one session allows"}},
        {"an offer after the key phase", {h, proof, bytes_of(sw::KeyAccept{"o", "t"})},
         End::out_of_phase(sw::Kind::key_accept, "sync"), {"hello", "refused"}, {"hello"}, {}, true,
         sw::Refused{"downgrade", "this session is past the key phase"}},
        {"key_change and Hello pass later", {h, proof, bytes_of(sw::KeyChange{}), h, bytes_of(sw::Tomb{})}, End::closed(),
         {"hello"}, {"hello", "key_change", "hello", "tomb"}},
        {"bye", {h, bytes_of(sw::Bye{"done"})}, End::bye("done"), {"hello"}, {}},
        {"refused", {h, bytes_of(sw::Refused{"key_conflict", "other group"})}, End::refused("key_conflict", "other group"),
         {"hello"}, {}},
        {"a handler's data frame in the key phase", {h, offer}, End::out_of_phase(sw::Kind::tomb, "key"), {"hello"},
         {"key_offer"}, {{sw::Kind::key_offer, Step::send(sw::Tomb{})}}},
        {"a handler's refusal", {h, offer}, End::refused("bad_offer", "no"), {"hello", "refused"}, {"key_offer"},
         {{sw::Kind::key_offer, Step::refuse("bad_offer", "no")}}, true, sw::Refused{"bad_offer", "no"}},
        {"a handler's bye", {h, bytes_of(sw::KeyDecline{"o"})}, End::bye("declined"), {"hello", "bye"}, {"key_decline"},
         {{sw::Kind::key_decline, Step::bye("declined")}}},
        {"oversize", {h, std::string("\x00\x1e\x84\x80", 4)}, End::bad_frame("oversize"), {"hello"}, {}},
        {"cut in the body", {h, std::string("\0\0\0\x09{}", 6)}, End::bad_frame("truncated body"), {"hello"}, {}},
        {"cut in the length", {h, std::string("\0\0", 2)}, End::bad_frame("truncated length"), {"hello"}, {}},
        {"not a frame", {h, std::string("\0\0\0\x02[]", 6)}, End::bad_frame("not a sync frame"), {"hello"}, {}},
        {"silent after the key phase", {h, proof}, End::data_phase_timeout(), {"hello", "bye"}, {"hello"}, {}, false},
        {"silent from the start", {}, End::key_phase_timeout(), {"hello", "bye"}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = *StreamPair::make();
        // All input is written before the session starts, on this one thread, so it has to fit in
        // what the pair buffers.
        for (const auto& bytes : c.peer) ASSERT_TRUE(pair.near().send->write(bytes));
        if (c.peer_closes) {
            ASSERT_TRUE(pair.near().send->finish());
        }
        NotingHandler handler;
        *handler.answers = c.answers;
        Limits limits;
        limits.key_phase_limit = limits.data_phase_limit = std::chrono::milliseconds(150);
        Session session(StreamWriter{*pair.far().send}, StreamReader{*pair.far().recv}, hello(), handler, limits);
        // A true result from open() means run() must not follow; end() is read right after, so it
        // has to be set on both paths.
        if (!session.open()) session.run();
        EXPECT_EQ(*session.end(), c.end) << session.end()->text();
        EXPECT_EQ(*handler.seen, c.seen);
        (void)pair.far().send->finish();
        std::vector<std::string> sent;
        std::optional<sw::SyncFrame> last;
        // The far side was finished above, so this loop meets the end of the stream after the last
        // frame. The five seconds bound each read, so a stream that stays open cannot hang the
        // test.
        while (true) {
            auto raw = frame::read_raw(*pair.near().recv, Clock::now() + std::chrono::seconds(5));
            if (!raw || !*raw) break;
            last = *sw::decode(**raw);
            sent.emplace_back(sw::name_of(last->kind()));
        }
        EXPECT_EQ(sent, c.sent);
        if (c.refusal) {
            EXPECT_EQ(last->as<sw::Refused>(), *c.refusal);
        }
        if (c.end.variant == End::DataPhaseTimeout || c.end.variant == End::KeyPhaseTimeout) {
            EXPECT_EQ(last->as<sw::Bye>().reason, "timeout");
        }
    }
}

TEST(SyncSessionMachine, EndsReadAsTheirTexts) {
    const std::pair<End, std::string_view> table[] = {
        {End::closed(), "closed"},
        {End::bye("done"), "bye: done"},
        {End::refused("clock", "off"), "refused: clock: off"},
        {End::out_of_phase(sw::Kind::batch, "key"), "out of phase: batch in key"},
        {End::key_frames(9, 8), "key frames: 9 of 8"},
        {End::key_phase_timeout(), "key phase timed out"},
        {End::data_phase_timeout(), "data phase timed out"},
        {End::bad_frame("oversize"), "bad frame: oversize"},
        {End::io("broken pipe"), "io: broken pipe"},
    };
    for (const auto& [end, text] : table) EXPECT_EQ(end.text(), text);
    // An end of stream inside a frame counts as the peer's bad frame and keeps its message; a
    // broken stream becomes an io end.
    EXPECT_EQ(end_from_io(IoError{IoKind::unexpected_eof, "truncated body"}), End::bad_frame("truncated body"));
    EXPECT_EQ(end_from_io(IoError{IoKind::broken, "reset"}), End::io("reset"));
}

}  // namespace
}  // namespace tolvar::testing
