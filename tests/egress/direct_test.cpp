/*
 * Drives DirectTransport against a fake hub and checks both ends: what the sink hears (begins,
 * body, redirects, statuses) and which requests reached the hub. Each test installs a handler that
 * plays the server, fetches a typed request, and compares the byte count or the FetchError.
 * Handlers that capture the test's locals by reference let it change the server's behaviour
 * between two fetches. The hub and the remembered final addresses are shared between tests, so the
 * fixture resets them before each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "egress/direct.h"
#include "egress/requests.h"
#include "egress/test_sinks.h"
#include "models/hub.h"
#include "support/fake_hub.h"
#include "support/hub_fixtures.h"

namespace tolvar::egress {
namespace {

using namespace std::chrono_literals;
using testing::FakeHub;
using testing::HubReply;
using testing::HubRequest;

// Byte i is 'a' + i % 26, so a slice taken at a wrong offset differs unless it is off by a
// multiple of 26. Byte 1000 is 'm', since 1000 = 38 * 26 + 12.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

struct DirectFixture : ::testing::Test {
    FakeHub& hub = testing::shared_fake_hub();
    std::string file = pattern(5000);
    const models::ModelRow* row = nullptr;
    std::string file_path;  // path of the model file on the hub

    // Final addresses are remembered outside any one transport. One left over from another test
    // would let a range fetch skip the first hop that a test expects to see.
    void SetUp() override {
        hub.set_untrusted_hosts({});
        hub.clear_requests();
        forget_final_addresses();
        row = &test_pin();
        // https_host splits the URL; second is the path, which the handlers compare with the
        // request's target.
        file_path = https_host(*row->url)->second;
    }
    void serve(std::function<HubReply(const HubRequest&)> handler) { hub.set_handler(std::move(handler)); }
    // Joins host and target, so a single comparison shows which servers were reached and in what
    // order.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : hub.requests()) out.push_back(r.host + r.target);
        return out;
    }
};

TEST_F(DirectFixture, RangesAreCheckedAsAsked) {
    testing::RangeKnobs knobs;
    // knobs is captured by reference, so each assignment below changes how the next request is
    // answered.
    serve([&](const HubRequest& r) { return testing::file_reply(r, file, knobs); });
    DirectTransport t;
    Request download = req::Download{row->id};

    RecordingSink whole;
    EXPECT_EQ(t.fetch(download, std::nullopt, whole), 5000u);
    // A begin holds whether the body continues at the offset asked for, and the full size if the
    // server named one.
    EXPECT_EQ(whole.begins, (std::vector<std::pair<bool, std::optional<std::uint64_t>>>{{false, 5000}}));
    EXPECT_EQ(whole.body, file);

    RecordingSink resumed;
    // The result counts the bytes of this call, not the file: resuming at 1000 of 5000 gives 4000,
    // while the total in begins stays 5000.
    EXPECT_EQ(t.fetch(download, 1000, resumed), 4000u);
    EXPECT_EQ(resumed.begins.front(), (std::pair<bool, std::optional<std::uint64_t>>{true, 5000}));
    EXPECT_EQ(resumed.body, file.substr(1000));
    EXPECT_EQ(hub.requests().back().header("range"), "bytes=1000-");

    knobs.ignore_range = true;  // a 200 to a resume starts the body at byte 0
    RecordingSink restarted;
    EXPECT_EQ(t.fetch(download, 1000, restarted), 5000u);
    EXPECT_EQ(restarted.begins.front(), (std::pair<bool, std::optional<std::uint64_t>>{false, 5000}));
    RecordingSink strict;
    // fetch can restart from byte 0 when the range is ignored, but a caller who asked for bytes 0
    // to 99 cannot use a whole file. The error comes before any begin, so the sink has nothing to
    // undo.
    EXPECT_EQ(t.fetch_range(download, 0, 99, true, strict), std::unexpected(FetchError::BadRange));
    EXPECT_TRUE(strict.begins.empty());

    knobs = {};
    // The reply claims to start at 999 where 1000 was asked for; appending it would shift the file
    // by one byte.
    knobs.wrong_start = 999;
    RecordingSink wrong;
    EXPECT_EQ(t.fetch(download, 1000, wrong), std::unexpected(FetchError::BadRange));
    knobs = {};
    // A Content-Range may give * for an unknown size. The resume still goes ahead, with nullopt as
    // the total.
    knobs.wrong_total = "*";
    RecordingSink star;
    EXPECT_TRUE(t.fetch(download, 1000, star));
    EXPECT_EQ(star.begins.front(), (std::pair<bool, std::optional<std::uint64_t>>{true, std::nullopt}));
    knobs = {};
    // Offset 6000 lies past the 5000 bytes of the file. The 416 is reported as BadRange, which a
    // caller can tell from a Network failure.
    knobs.answer_416 = true;
    RecordingSink gone;
    EXPECT_EQ(t.fetch(download, 6000, gone), std::unexpected(FetchError::BadRange));

    serve([](const HubRequest&) {
        HubReply r;
        r.status = 206;
        // The start is the 1000 asked for, and the unit differs from "bytes" only in its capital
        // B; the reply is refused all the same.
        r.headers.emplace_back("Content-Range", "Bytes 1000-1999/5000");
        r.body = "x";
        return r;
    });
    RecordingSink capital;
    EXPECT_EQ(t.fetch(download, 1000, capital), std::unexpected(FetchError::BadRange));
    serve([](const HubRequest&) { return testing::json_reply("missing", 404); });
    RecordingSink missing;
    EXPECT_EQ(t.fetch(download, std::nullopt, missing), std::unexpected(FetchError::Network));
}

TEST_F(DirectFixture, RedirectsAreFollowedThreeHopsAtMost) {
    // /hop/N redirects N more times, then the file.
    std::string style = "absolute";
    // A download takes hops_left + 1 redirects: one from the file path to /hop/N, then one for
    // each step down to /hop/0. So 2 gives three redirects and passes, while 3 gives four and
    // fails.
    std::atomic<int> hops_left{0};
    serve([&](const HubRequest& r) -> HubReply {
        if (r.target == file_path) return testing::redirect_reply(302, "https://cdn-lfs.hf.co/hop/" + std::to_string(hops_left.load()));
        if (r.target.starts_with("/hop/")) {
            int left = std::stoi(r.target.substr(5));
            if (left == 0) return testing::file_reply(r, file);
            std::string next = "/hop/" + std::to_string(left - 1);
            if (style == "relative") return testing::redirect_reply(307, next);
            if (style == "scheme-relative") return testing::redirect_reply(301, "//cdn-lfs.hf.co" + next);
            if (style == "none") return HubReply{302, {}, "moved"};
            if (style == "control") return testing::redirect_reply(302, "https://cdn-lfs.hf.co/\x01");
            // This style also changes host, from cdn-lfs.hf.co to cas-bridge.hf.co, so the
            // three-hop case covers a move between two hosts that are both accepted.
            return testing::redirect_reply(308, "https://cas-bridge.hf.co" + next);
        }
        return testing::json_reply("", 404);
    });
    DirectTransport t;
    Request download = req::Download{row->id};

    hops_left = 2;
    RecordingSink three;
    EXPECT_EQ(t.fetch(download, std::nullopt, three), 5000u);
    EXPECT_EQ(three.redirects.size(), 3u);
    EXPECT_EQ(three.redirects.back(), "https://cas-bridge.hf.co/hop/0");

    hops_left = 3;
    RecordingSink four;
    EXPECT_EQ(t.fetch(download, std::nullopt, four), std::unexpected(FetchError::Network));
    // The bodies of redirect replies are not announced to the sink, so a walk that runs out of
    // hops leaves it untouched.
    EXPECT_TRUE(four.begins.empty());

    // A Location holding just a path is resolved against the host that sent it, and the sink hears
    // the full address.
    style = "relative";
    hops_left = 1;
    RecordingSink relative;
    EXPECT_TRUE(t.fetch(download, std::nullopt, relative));
    EXPECT_EQ(relative.redirects.back(), "https://cdn-lfs.hf.co/hop/0");

    // A Location starting with // is refused as a cross-host redirect even though it names the
    // same host, and the sink hears it unresolved, just as it was sent.
    style = "scheme-relative";
    RecordingSink scheme;
    EXPECT_EQ(t.fetch(download, std::nullopt, scheme), std::unexpected(FetchError::CrossHostRedirect));
    EXPECT_EQ(scheme.redirects.back(), "//cdn-lfs.hf.co/hop/0");

    // "none" sends a 302 without a Location, and "control" puts the byte 0x01 in it. Neither gives
    // an address to go on to.
    for (std::string s : {"none", "control"}) {
        style = s;
        RecordingSink bad;
        EXPECT_EQ(t.fetch(download, std::nullopt, bad), std::unexpected(FetchError::Network)) << s;
    }
}

TEST_F(DirectFixture, AFinalAddressIsReusedThenDroppedWhenGoneOrOld) {
    // How many more times /blob answers 404 before it serves the file again.
    std::atomic<int> gone{0};
    serve([&](const HubRequest& r) -> HubReply {
        if (r.target == file_path) return testing::redirect_reply(302, "https://cdn-lfs.hf.co/blob");
        if (r.target == "/blob") {
            if (gone > 0) {
                --gone;
                return testing::json_reply("expired", 404);
            }
            return testing::file_reply(r, file);
        }
        return testing::json_reply("", 404);
    });
    auto now = std::chrono::steady_clock::now();
    // The transport reads its time from now, so adding to that variable ages the remembered
    // address without any waiting.
    DirectTransport t({}, [&] { return now; });
    Request download = req::Download{row->id};

    RecordingSink first;
    EXPECT_EQ(t.fetch_range(download, 0, 99, true, first), 100u);
    // Clearing after the first walk leaves just the second range's requests in targets(): the
    // blob, with no visit to the file path.
    hub.clear_requests();
    RecordingSink second;
    EXPECT_EQ(t.fetch_range(download, 100, 199, true, second), 100u);
    EXPECT_EQ(second.body, file.substr(100, 100));
    EXPECT_EQ(targets(), (std::vector<std::string>{"cdn-lfs.hf.co/blob"}));
    // The reused address is still reported to the sink, although no server sent a redirect this
    // time.
    EXPECT_EQ(second.redirects, (std::vector<std::string>{"https://cdn-lfs.hf.co/blob"}));

    gone = 1;  // the cached address answers 404: walked again from the start
    hub.clear_requests();
    RecordingSink third;
    EXPECT_EQ(t.fetch_range(download, 200, 299, true, third), 100u);
    // The remembered address uses up the single 404, the walk starts over at the file path, and
    // the redirect leads to the same blob, which then answers. The caller sees one plain success
    // of 100 bytes.
    EXPECT_EQ(targets(), (std::vector<std::string>{"cdn-lfs.hf.co/blob", "huggingface.co" + file_path,
                                                   "cdn-lfs.hf.co/blob"}));

    now += 601s;  // too old to use
    hub.clear_requests();
    RecordingSink fourth;
    EXPECT_TRUE(t.fetch_range(download, 300, 399, true, fourth));
    // The first target decides: had the old address been used, the blob would stand here.
    EXPECT_EQ(targets().front(), "huggingface.co" + file_path);

    RecordingSink search;
    // Ranges apply to downloads, so a search is refused as BadRange, while a download with an
    // unknown id fails on the id.
    EXPECT_EQ(t.fetch_range(Request(req::HubSearch{"qwen"}), 0, 9, true, search), std::unexpected(FetchError::BadRange));
    EXPECT_EQ(t.fetch_range(Request(req::Download{"unknown"}), 0, 9, true, search), std::unexpected(FetchError::OffCatalogueId));
}

TEST_F(DirectFixture, AServerNotSignedByTheTestCaIsRefused) {
    hub.set_untrusted_hosts({"rogue.hf.co"});
    serve([&](const HubRequest& r) -> HubReply {
        if (r.target == file_path) return testing::redirect_reply(302, "https://rogue.hf.co/blob");
        return testing::file_reply(r, file);
    });
    DirectTransport t;
    RecordingSink sink;
    EXPECT_EQ(t.fetch(Request(req::Download{row->id}), std::nullopt, sink), std::unexpected(FetchError::Network));
    EXPECT_TRUE(sink.body.empty());
    // The connection fails before a request is written. An entry for the rogue host would mean
    // that the path had already been sent to it.
    for (const auto& r : hub.requests()) EXPECT_NE(r.host, "rogue.hf.co");
}

TEST_F(DirectFixture, AStallEndsAtItsLimitAndAStopWithinAPoll) {
    serve([&](const HubRequest& r) {
        HubReply reply = testing::file_reply(r, file);
        // The server sends 100 bytes and then falls silent for 3 s, ten times the limit set below.
        reply.stall_after = 100;
        reply.stall = 3s;
        return reply;
    });
    DirectLimits limits;
    limits.stall = 300ms;
    DirectTransport t(limits);
    Request download = req::Download{row->id};

    RecordingSink stalled;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.fetch(download, std::nullopt, stalled), std::unexpected(FetchError::Network));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    // The bound of 2 s lies under the 3 s silence, so the fetch must have ended by its own limit
    // and not because the server went on.
    EXPECT_LT(took, 2s);
    // Bytes that arrived before the stall have already reached the sink when the error is
    // returned.
    EXPECT_EQ(stalled.body.size(), 100u);

    DirectTransport patient;  // 60 s stall limit: only the stop ends it
    RecordingSink stopping;
    // The flag is set while the fetch waits on a silent server. No data arrives to wake it, so the
    // fetch has to look at the flag on its own.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stopping.stop = true;
    });
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(patient.fetch(download, std::nullopt, stopping), std::unexpected(FetchError::Stopped));
    took = std::chrono::steady_clock::now() - start;
    // The thread writes to stopping, and destroying a std::thread that was not joined ends the
    // program, so the join must come before either goes out of scope.
    stopper.join();
    // The first 300 ms are the stopper's sleep, which leaves 250 ms to notice the flag and return.
    EXPECT_LT(took, 300ms + 250ms);
}

// An answer that trickles (keep-alive comments, a byte at a time) resets
// the read timeout on every byte; its whole-answer deadline still ends it.
TEST_F(DirectFixture, AWholeAnswerDeadlineEndsATrickle) {
    serve([&](const HubRequest&) {
        // The body is 14 + 200 = 214 bytes; at 40 bytes a second it takes a little over 5 s, and
        // only some 40 bytes arrive within the first second.
        HubReply reply = testing::json_reply(": keep-alive\n\n" + std::string(200, ':'));
        reply.headers = {{"Content-Type", "text/event-stream"}};
        reply.throttle_bytes_per_s = 40;  // about five seconds for the whole
        return reply;
    });
    DirectTransport t;
    req::Mcp call{"tools", "https://tools.example.com/mcp", "{}"};
    // The other limits lie well above one second, so total_timeout is the one that can end this
    // call.
    call.connect_timeout = call.response_timeout = 5s;
    call.read_timeout = 60s;
    call.total_timeout = 1s;
    RecordingSink sink;
    const auto start = std::chrono::steady_clock::now();
    // A passed deadline is TimedOut, unlike a stall, which the test above sees as Network.
    EXPECT_EQ(t.fetch(Request(call), std::nullopt, sink), std::unexpected(FetchError::TimedOut));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 3s);
    EXPECT_LT(sink.body.size(), 200u);
}

TEST_F(DirectFixture, ConnectionsAreKeptAliveAndNothingIsSentForReservedKinds) {
    serve([](const HubRequest&) { return testing::json_reply(testing::hub_fixture("repo-single.json")); });
    DirectTransport t;
    // The hub counts connections across tests, so the difference is compared. With at most one new
    // connection for three fetches, the second and third must reuse an open one.
    std::size_t before = hub.connections();
    for (int i = 0; i < 3; ++i) {
        RecordingSink sink;
        EXPECT_TRUE(t.fetch(Request(req::HubRepo{"Qwen/Qwen3-8B-GGUF"}), std::nullopt, sink));
    }
    EXPECT_LE(hub.connections() - before, 1u);
    // After this, the empty list at the end proves that both kinds are refused before anything is
    // sent.
    hub.clear_requests();
    RecordingSink none;
    EXPECT_EQ(t.fetch(Request(req::Connections{}), std::nullopt, none), std::unexpected(FetchError::HostNotAllowed));
    EXPECT_EQ(t.fetch(Request(req::Schedules{}), std::nullopt, none), std::unexpected(FetchError::HostNotAllowed));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DirectFixture, HttpRequestsReportStatusAndNeverFollowRedirects) {
    std::atomic<int> status{200};
    serve([&](const HubRequest& r) {
        HubReply reply = testing::json_reply("{\"ok\":true}", status);
        if (status == 302) reply.headers.emplace_back("Location", "https://elsewhere.example/");
        // The default value has spaces around it and must still reach the sink as the number 30.
        reply.headers.emplace_back("Retry-After", r.header("x-retry").value_or(" 30 "));
        reply.headers.emplace_back("Mcp-Session-Id", "sess-1");
        return reply;
    });
    DirectTransport t;
    RecordingSink ok;
    // The reply {"ok":true} is 11 bytes long.
    EXPECT_EQ(t.fetch(Request(req::CrashReport{"boom"}), std::nullopt, ok), 11u);
    EXPECT_EQ(ok.statuses, (std::vector<std::pair<std::uint16_t, std::optional<std::uint64_t>>>{{200, 30}}));
    EXPECT_EQ(ok.session_id, "sess-1");
    auto sent = hub.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "boom");
    // Without an Expect header the body goes out at once instead of waiting for a 100 Continue.
    EXPECT_EQ(sent.header("expect"), std::nullopt);
    EXPECT_EQ(sent.host, "crash.tolvar.app");

    status = 302;
    RecordingSink moved;
    EXPECT_EQ(t.fetch(Request(req::CrashReport{"boom"}), std::nullopt, moved), std::unexpected(FetchError::CrossHostRedirect));
    // The request was answered: the sink hears the status and the hop it was not taken on.
    EXPECT_EQ(moved.statuses.front().first, 302);
    EXPECT_EQ(moved.redirects, std::vector<std::string>{"https://elsewhere.example/"});
    // The last request seen is still the one to the crash host, so the report was not sent on to
    // the redirect's target.
    EXPECT_EQ(hub.requests().back().host, "crash.tolvar.app");
    // 304 is a 3xx status too, but it points to no other address, so it counts as an ordinary
    // answer.
    status = 304;
    RecordingSink unchanged;
    EXPECT_TRUE(t.fetch(Request(req::CrashReport{"boom"}), std::nullopt, unchanged));
    EXPECT_EQ(unchanged.statuses.front().first, 304);

    status = 200;
    req::OpenApi patch{"api", "https://api.example.com/items/1", "PATCH", "update", "{\"a\":1}"};
    patch.connect_timeout = patch.response_timeout = patch.read_timeout = 5s;
    RecordingSink patched;
    auto got = t.fetch(Request(patch), std::nullopt, patched);
    // The streamed part runs only if the check fails, so error() is not called on a result that
    // holds a value.
    EXPECT_TRUE(got) << name(got.error());
    EXPECT_EQ(hub.requests().back().method, "PATCH");
    EXPECT_EQ(hub.requests().back().body, "{\"a\":1}");
    patch.method = "patch";  // the builder upper-cases known methods
    RecordingSink lower;
    EXPECT_TRUE(t.fetch(Request(patch), std::nullopt, lower));
    EXPECT_EQ(hub.requests().back().method, "PATCH");
}

}  // namespace
}  // namespace tolvar::egress
