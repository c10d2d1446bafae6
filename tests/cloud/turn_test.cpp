/*
 * Runs whole chat turns of the cloud provider against a scripted server on this machine. Each test
 * writes the server's bytes, calls stream() with a sink, and then compares three views of the same
 * turn: the returned reply or error, the events the sink collected, and what the server or the
 * network rows recorded. The tests cover masked names, broken text, server failures, refusals made
 * before connecting, and cancelling. The fixture supplies the entry, the gate and the short time
 * limits that let the silent cases end after a second.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"

namespace tolvar::providers::cloud {
namespace {

// Joins the text pieces in order and skips other events, so a check does not depend on how the
// stream was cut into pieces.
std::string texts(const std::vector<StreamEvent>& events) {
    std::string out;
    for (const auto& e : events)
        if (e.is<StreamEvent::Text>()) out += e.as<StreamEvent::Text>().piece;
    return out;
}

ChatRequest ask(std::string text, std::string model = "m") {
    ChatRequest r;
    r.model = std::move(model);
    r.messages = {ChatMessage::make(Role::user, std::move(text))};
    return r;
}

struct Turn : CloudFixture {
    // Changes a copy of the fixture's entry, so one test can hold an enabled and a disabled
    // provider for the same port.
    std::shared_ptr<CloudProvider> provider(std::uint16_t port, bool enabled = true) {
        auto e = entry(port);
        e.enabled = enabled;
        auto made = CloudProvider::make(e, shared_gated, quick_limits());
        EXPECT_TRUE(made);
        return *made;
    }
};

TEST_F(Turn, NamesGoOutMaskedAndComeBackWholeThroughPiecesSplitAnywhere) {
    // Without a known name there would be no placeholder in the request, and nothing to turn the
    // one in the reply back into.
    outbound_mask::set_known_names({"Ana Lima"});
    // The placeholder is cut between two deltas, and the bytes of "é" between two reads.
    const std::string stream = delta("Hello [personal-") + delta("data-1], caf\xC3\xA9 time.") +
                               finish_event("stop") +
                               testing::sse_event(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})") +
                               testing::sse_event("[DONE]");
    testing::ScriptedServer server([&](testing::ScriptedConnection& c) {
        c.send(sse_head());
        // find() gives the first of the two bytes of "é", so adding 1 puts the cut between C3 and
        // A9.
        const std::size_t cut = stream.find("\xC3\xA9") + 1;
        c.send(stream.substr(0, cut));
        // Gives the first half time to be read alone, before the rest follows in pieces of 7 bytes
        // that ignore event borders.
        c.pause(5ms);
        c.send_in_pieces(stream.substr(cut), 7, 1ms);
    });
    CollectingSink sink;
    auto reply = provider(server.port())->stream(ask("Tell Ana Lima about it"), sink, {});
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string sent = server.requests()[0].body;  // requests() answers a copy
    // The server must see the placeholder and no part of the name; the name comes back only on
    // this side.
    EXPECT_NE(sent.find("[personal-data-1]"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Ana"), std::string::npos) << sent;
    EXPECT_EQ(reply->text, "Hello Ana Lima, caf\xC3\xA9 time.");
    // The sink must get the restored name as well. A placeholder cut in two therefore has to be
    // held back until its end arrives, or the sink would show the first half as it stands.
    EXPECT_EQ(texts(sink.events), reply->text);
    EXPECT_TRUE(reply->id.starts_with("msg_"));
    // The prefix msg_ has 4 characters, which leaves 16 for the rest of the id.
    EXPECT_EQ(reply->id.size(), 20u);
    // The usage comes in an event with no choices, after the finish reason, so the turn has to
    // read on past that reason to have it.
    ASSERT_TRUE(reply->usage);
    EXPECT_EQ(reply->usage->completion, 3u);
    ASSERT_GE(sink.events.size(), 3u);
    EXPECT_TRUE(sink.events.front().is<StreamEvent::Started>());
    // Finished closes the event list although the finish reason arrived before the usage.
    EXPECT_EQ(sink.events.back(), StreamEvent{StreamEvent::Finished{FinishReason::Stop{}}});
    auto row = only_row();
    EXPECT_EQ(row.purpose, network::NetPurpose::cloud_provider);
    EXPECT_GT(row.bytes_out, 0u);
    EXPECT_GT(row.bytes_in, 0u);
}

// A stored passage holding bytes that are no UTF-8 goes to the server with
// each as U+FFFD, the turn made, never thrown out of.
TEST_F(Turn, BytesThatAreNoUtf8GoAsReplacementCharacters) {
    testing::ScriptedServer server([&](testing::ScriptedConnection& c) {
        c.send(sse_head());
        c.send(delta("ok") + finish_event("stop") + testing::sse_event("[DONE]"));
    });
    ChatRequest request = ask("read it");
    // C3 opens a two-byte character but a space follows, and FF can never occur in UTF-8, so each
    // of them becomes its own U+FFFD.
    request.messages.insert(request.messages.begin(), ChatMessage::make(Role::system, "A passage: caf\xC3 \xFF end"));
    CollectingSink sink;
    auto reply = provider(server.port())->stream(request, sink, {});
    ASSERT_TRUE(reply) << reply.error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string sent = server.requests()[0].body;
    EXPECT_NE(sent.find("caf\xEF\xBF\xBD \xEF\xBF\xBD end"), std::string::npos) << sent;
}

TEST_F(Turn, EachServerFailureHasItsText) {
    outbound_mask::set_known_names({"Ana Lima"});
    // The body is cut before the name is put back: the placeholder and its space take 18 bytes,
    // which leaves 1982 of the 5000 letters within 2000. Restoring first would leave 1991 letters
    // and fail the s500 row.
    const std::string long_body = "[personal-data-1] " + std::string(5000, 'e');
    testing::ScriptedServer server([&](testing::ScriptedConnection& c) {
        // The model name in the request picks the failure, so one server can play all the cases.
        auto body = nlohmann::json::parse(c.request().body);
        std::string model = body["model"];
        if (model == "s401") c.send(testing::http_response(401, "no"));
        else if (model == "s403") c.send(testing::http_response(403, ""));
        else if (model == "s429") c.send(testing::http_response(429, "", "Retry-After: 30\r\n"));
        else if (model == "s404") c.send(testing::http_response(404, "no such route"));
        else if (model == "s500") c.send(testing::http_response(500, long_body));
        else if (model == "s302") c.send(testing::http_response(302, "", "Location: http://127.0.0.1:1/\r\n"));
        else if (model == "close") return;
        else if (model == "nofinish") c.send(sse_head() + delta("part"));
        else if (model == "badjson") c.send(sse_head() + delta("kept ") + testing::sse_event("{not json"));
        else if (model == "stall") {
            // Sends a valid start and then nothing. The server waits up to 5 s, longer than the
            // client's limit of 1 s, so it is the client that ends the turn.
            c.send(sse_head() + delta("so far"));
            c.wait_for_client_close(5000ms);
        } else if (model == "silent") c.wait_for_client_close(5000ms);
    });
    // kept is the text that reached the sink before the failure and must not be lost. An empty
    // want checks just the kind of error, as for badjson.
    struct Case { std::string model, want, kept; };
    const std::vector<Case> cases = {
        {"s401", "the provider rejected the API key (HTTP 401)", ""},
        {"s403", "the provider rejected the API key (HTTP 403)", ""},
        {"s429", "the provider is rate limiting requests, retry in 30 s", ""},
        {"s404", "HTTP 404: no such route", ""},
        {"s500", "HTTP 500: Ana Lima " + std::string(1982, 'e'), ""},
        {"s302", "protocol error: the server redirected the request; it was not followed", ""},
        {"close", "provider not reachable: the server could not be reached", ""},
        {"nofinish", "protocol error: the stream ended without a finish reason", "part"},
        {"badjson", "", "kept "},
        {"stall", "connection error: no data from the server for 1 s", "so far"},
        {"silent", "connection error: no data from the server for 1 s", ""},
    };
    // One provider serves all the cases in turn, so a failed turn must leave it fit for the next
    // one.
    auto p = provider(server.port());
    for (const auto& c : cases) {
        CollectingSink sink;
        // The known name is in every question, so the placeholder in the s500 body has a name to
        // return to.
        auto got = p->stream(ask("hi Ana Lima", c.model), sink, {});
        ASSERT_FALSE(got) << c.model;
        if (!c.want.empty()) EXPECT_EQ(got.error().message(), c.want) << c.model;
        else EXPECT_TRUE(got.error().is<ProviderError::Protocol>()) << c.model << ": " << got.error().message();
        EXPECT_EQ(texts(sink.events), c.kept) << c.model;
        // The sink is told of the same error that stream() returns, as its last event.
        EXPECT_EQ(sink.events.back(), StreamEvent{StreamEvent::Failed{got.error()}}) << c.model;
    }
}

TEST_F(Turn, RefusalsComeBeforeAnyConnection) {
    // This answer should never be used; if a refusal came too late, the request would show up in
    // the server's list below.
    testing::ScriptedServer server([](testing::ScriptedConnection& c) { c.send(testing::http_response(500, "")); });
    auto with = [](auto change) {
        ChatRequest r = ask("hi");
        change(r);
        return r;
    };
    // The profile is recognised in a system message by this heading, so the text has to begin with
    // the real constant.
    const std::string profile = std::string(profile_heading) + "\n- likes tea";
    struct Case { std::shared_ptr<CloudProvider> p; ChatRequest request; std::string want; };
    const std::vector<Case> cases = {
        {provider(server.port(), false), ask("hi"), "provider unavailable: Lab is turned off"},
        {provider(server.port()), with([](ChatRequest& r) { r.messages[0].image_parts.push_back({"image/png", "AA=="}); }),
         "provider unavailable: images are not sent to a server on your network yet; send the message without them"},
        {provider(server.port()), with([](ChatRequest& r) { r.tools.push_back(json::Value::object()); }),
         "provider unavailable: tool calls are not sent to a server on your network yet; use a local model for tools"},
        {provider(server.port()), with([](ChatRequest& r) { r.messages.push_back(ChatMessage::make(Role::tool, "x")); }),
         "provider unavailable: tool calls are not sent to a server on your network yet; use a local model for tools"},
        {provider(server.port()),
         with([&](ChatRequest& r) { r.messages.insert(r.messages.begin(), ChatMessage::make(Role::system, profile)); }),
         "provider unavailable: your profile is not sent to a server on your network until you have agreed to that; "
         "send without memory or use a local model"},
        {provider(server.port()), ask("hi", ""), "provider unavailable: no model was named"},
    };
    for (const auto& c : cases) {
        CollectingSink sink;
        auto got = c.p->stream(c.request, sink, {});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
        // Even a refused turn opens with Started, followed by exactly one more event, so a
        // listener sees a beginning and an end.
        ASSERT_EQ(sink.events.size(), 2u);
        EXPECT_TRUE(sink.events[0].is<StreamEvent::Started>());
    }
    // Neither a request nor a network row may remain, since nothing left the device.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(rows().empty());
}

// Cancels the reply as soon as the first words arrive.
struct CancelOnText final : StreamSink {
    CancelToken token;
    std::optional<std::chrono::steady_clock::time_point> at;
    std::vector<StreamEvent> events;
    void event(StreamEvent e) override {
        if (e.is<StreamEvent::Text>() && !at) {
            at = std::chrono::steady_clock::now();
            // Cancels from inside the callback, while stream() is still running. The time is noted
            // once, on the first text, and the event is stored all the same.
            token.cancel();
        }
        events.push_back(std::move(e));
    }
};

TEST_F(Turn, CancelEndsTheWaitWithinOnePollAndTheWorkerStops) {
    testing::ScriptedServer server([&](testing::ScriptedConnection& c) {
        // The connection stays open after the first words, so the turn can end early only through
        // the token.
        c.send(sse_head() + delta("first "));
        c.wait_for_client_close(5000ms);
    });
    CancelOnText sink;
    auto reply = provider(server.port())->stream(ask("hi"), sink, CancelPair{sink.token, std::nullopt});
    auto ended = std::chrono::steady_clock::now();
    // Cancelling is no error: the reply keeps the words received so far and the last event is
    // Finished with Cancelled.
    ASSERT_TRUE(reply);
    ASSERT_TRUE(sink.at);
    EXPECT_LT(ended - *sink.at, 200ms);
    EXPECT_EQ(reply->text, "first ");
    EXPECT_EQ(sink.events.back(), StreamEvent{StreamEvent::Finished{FinishReason::Cancelled{}}});
    // The reply can return before its worker has ended, so the test waits up to a second for the
    // workers before it counts them.
    EXPECT_TRUE(shutdown_workers(1000ms));
    EXPECT_EQ(running_workers(), 0u);
}

}  // namespace
}  // namespace tolvar::providers::cloud
