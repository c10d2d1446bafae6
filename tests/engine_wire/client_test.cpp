// LlamaClient against a scripted engine on 127.0.0.1 and on a UNIX socket:
// every call's request, its result and its error shapes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/client.h"
#include "engine/random.h"
#include "json.h"
#include "engine/supervisor.h"
#include "printers.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using namespace tolvar::engine;
using namespace tolvar::providers;
using tolvar::testing::chunked;
using tolvar::testing::http_response;
using tolvar::testing::ScriptedConnection;
using tolvar::testing::ScriptedServer;
using tolvar::testing::Script;
using tolvar::testing::sse_event;

namespace {

// Selects how the scripted engine listens and which form of EngineEndpoint the client gets: a port
// for tcp, a socket path for unix_socket. Every TEST_P below runs once for each value, so its
// expectations must hold on both.
enum class Transport { tcp, unix_socket };

// Holds one scripted server at a time. Each call of serve or reply_with replaces the server before
// it, so only_request speaks of the newest one. The fixture outlives the locals of a test body,
// and so does a server that is still running: a script must own what it uses, or the test must see
// it finished before those locals go.
class ClientTest : public ::testing::TestWithParam<Transport> {
protected:
    // Starts the scripted engine and a client of it with short limits.
    LlamaClient serve(Script script) {
        if (GetParam() == Transport::unix_socket) {
            // A fresh path per server: a replaced server removes its own file.
            const auto path = dir_ / fmt::format("engine{}.sock", ++servers_);
            server_ = std::make_unique<ScriptedServer>(std::move(script), path);
            // With a path given the port is unused and stays 0; the TCP form below leaves the path
            // empty and takes the port the server reports. The key is the one the health test
            // expects back as "Bearer key-1".
            return shorten(LlamaClient(EngineEndpoint{"key-1", path.string(), 0}));
        }
        server_ = std::make_unique<ScriptedServer>(std::move(script));
        return shorten(LlamaClient(EngineEndpoint{"key-1", std::nullopt, server_->port()}));
    }

    // Takes the client by value and hands it back, so it can wrap the constructor call directly.
    // At 20 ms a step, the 500 ms limit is 25 steps of silence for the plain calls. The two
    // silence limits of chat_stream are left as they are; tests that need short ones set them on
    // the client they get.
    static LlamaClient shorten(LlamaClient client) {
        client.read_step = 20ms;
        client.request_limit = 500ms;
        return client;
    }

    // Serves one fixed reply to every request.
    LlamaClient reply_with(std::string response) {
        // The reply is captured by copy because the script runs after this function has returned,
        // when the parameter is gone.
        return serve([response](ScriptedConnection& c) { c.send(response); });
    }

    // Checks that the current server got exactly one request and returns it. EXPECT does not stop
    // the test, so with no request an empty one is returned: the caller's own checks then fail
    // instead of reading past an empty list. Tests call it several times on one server, which
    // works because asking does not use the request up.
    tolvar::testing::ReceivedRequest only_request() {
        auto requests = server_->requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? tolvar::testing::ReceivedRequest{} : requests[0];
    }

    // Declared before server_ on purpose of lifetime: members are destroyed in reverse order, so
    // the server is gone before the directory that holds its socket file.
    tolvar::testing::TempDir dir_;
    std::unique_ptr<ScriptedServer> server_;
    int servers_ = 0;
};

std::string ok_json(std::string_view body) { return http_response(200, body, "Content-Type: application/json\r\n"); }

// The head announces chunked coding and no length, so the client has to undo the chunk framing
// before it can look for event boundaries; a chunk may end in the middle of an event.
std::string stream_response(std::string_view events) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(events, 37);
}

// The doubled braces are fmt's escape for one literal brace, so "a" gives
// {"choices":[{"delta":{"content":"a"}}]}. The text goes in unescaped: a quote, a backslash or a
// line break in it would make the chunk invalid JSON.
std::string text_event(std::string_view text) {
    return sse_event(fmt::format(R"({{"choices":[{{"delta":{{"content":"{}"}}}}]}})", text));
}

// The empty delta means this chunk brings a finish reason and no text, so it adds no Text event to
// what a test counts.
std::string finish_event(std::string_view reason) {
    return sse_event(fmt::format(R"({{"choices":[{{"delta":{{}},"finish_reason":"{}"}}]}})", reason));
}

// Sets just the model and one user message. All else stays at the defaults of ChatRequest, whose
// exact wire form DefaultsAndExactForm pins down.
ChatRequest simple_request() {
    ChatRequest request;
    request.model = "m";
    request.messages.push_back(ChatMessage::make(Role::user, "hi"));
    return request;
}

// Needs a sink whose last event is Failed, so callers first assert that the outcome is an error.
// The reference points into the sink's own list and holds as long as that list is left alone.
const ProviderError& failed_error(const CollectingSink& sink) {
    return sink.events.back().as<StreamEvent::Failed>().error;
}

// Sets the token from another thread a little after the first text piece.
class CancelLater final : public StreamSink {
public:
    // The token is taken as a copy, and setting the copy must be seen by the call under test:
    // copies of a CancelToken share one state. The tests rely on this when they pass cancel.own or
    // *cancel.outer.
    CancelLater(CancelToken token, std::chrono::milliseconds delay) : token_(std::move(token)), delay_(delay) {}
    void event(StreamEvent event) override {
        // A thread that has been started stays joinable until the destructor joins it, so this
        // test also means "not started yet". Without it a second text would assign over a running
        // std::thread, which terminates the program.
        if (event.is<StreamEvent::Text>() && !canceller_.joinable()) {
            canceller_ = std::thread([this] {
                std::this_thread::sleep_for(delay_);
                // The time is taken before the token is set, so the span a test measures from it
                // covers the whole of the cancel and cannot come out too short.
                cancelled_at = std::chrono::steady_clock::now();
                token_.cancel();
            });
        }
        // Stored after the check above, since a moved-from event could no longer be asked for its
        // kind.
        events.push_back(std::move(event));
    }
    // Destroying a joinable std::thread ends the program, and this one uses the token and
    // cancelled_at through `this`. Joining here, in the destructor's body, comes before any member
    // is destroyed. If no text came there is no thread to wait for.
    ~CancelLater() override {
        if (canceller_.joinable()) canceller_.join();
    }
    std::vector<StreamEvent> events;
    std::chrono::steady_clock::time_point cancelled_at;

private:
    CancelToken token_;
    std::chrono::milliseconds delay_;
    std::thread canceller_;
};

}  // namespace

// The lambda supplies the last part of each test name, so a failure reads as
// Transports/ClientTest.Embed/Tcp or .../Unix and either transport can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::Values(Transport::tcp, Transport::unix_socket),
                         [](const auto& info) { return info.param == Transport::tcp ? "Tcp" : "Unix"; });

TEST_P(ClientTest, HealthMapsStatuses) {
    // An unhappy status is still a successful call: health returns a value in all three rows and
    // an error in none. 200 and 503 map to states of their own, while 500 becomes `other` and
    // carries its number along.
    const std::vector<std::pair<int, EngineHealth>> cases = {
        {200, {EngineHealth::State::ready}},
        {503, {EngineHealth::State::loading}},
        {500, {EngineHealth::State::other, 500}},
    };
    for (const auto& [status, expected] : cases) {
        // A fresh server each round keeps the count in only_request at one; a single server would
        // hold three requests by the last round.
        auto client = reply_with(http_response(status, R"({"status":"x"})"));
        auto health = client.health();
        ASSERT_TRUE(health) << health.error().message();
        EXPECT_EQ(*health, expected) << status;
        const auto request = only_request();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/health");
        EXPECT_EQ(request.headers.at("authorization"), "Bearer key-1");
        EXPECT_EQ(request.body, "");
    }
}

TEST_P(ClientTest, TokenizeReadsTokenIds) {
    auto client = reply_with(ok_json(R"({"tokens":[1,0,4294967295]})"));
    auto tokens = client.tokenize("héllo");
    ASSERT_TRUE(tokens) << tokens.error().message();
    // 4294967295 is the largest value 32 bits hold and must survive unchanged. ReplyErrors has the
    // value one above it, which is refused.
    EXPECT_EQ(*tokens, (std::vector<std::uint32_t>{1, 0, 4294967295u}));
    const auto request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/tokenize");
    EXPECT_EQ(request.body, R"({"content":"héllo"})");
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
}

// Text that reaches the engine from outside may hold bytes that are no
// UTF-8 (a stored passage, a tool's answer): each goes as U+FFFD, in a count
// of its tokens and in a chat, and the request is made, never thrown out of.
TEST_P(ClientTest, BytesThatAreNoUtf8GoAsReplacementCharacters) {
    // Three bytes are invalid here. \xc3 opens a two-byte character, but a space follows, so it
    // alone becomes U+FFFD and the space is kept. \xff and \xfe occur nowhere in UTF-8 and become
    // one replacement each, not one for the pair. That gives the three EF BF BD groups in `said`.
    const std::string bad = "caf\xc3 \xff\xfe end";
    const std::string said = "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd end";
    auto counter = reply_with(ok_json(R"({"tokens":[1]})"));
    auto tokens = counter.tokenize(bad);
    ASSERT_TRUE(tokens) << tokens.error().message();
    EXPECT_EQ(only_request().body, R"({"content":")" + said + R"("})");

    auto chatter = reply_with(stream_response(finish_event("stop") + "data: [DONE]\n\n"));
    ChatRequest request = simple_request();
    // Added behind the valid user message, so the bad bytes sit in a tool message deep in the body
    // and not in the first string written.
    request.messages.push_back(ChatMessage::make(Role::tool, bad));
    CollectingSink sink;
    auto outcome = chatter.chat_stream(request, sink, CancelPair{});
    ASSERT_TRUE(outcome) << outcome.error().message();
    const std::string body = only_request().body;
    EXPECT_NE(body.find(said), std::string::npos) << body;
    // Together with the check above this shows that the raw bytes were replaced, not sent along
    // beside the replacement.
    EXPECT_EQ(body.find(bad), std::string::npos);
}

TEST_P(ClientTest, ReplyErrors) {
    struct Case {
        std::string response;
        ProviderError error;
    };
    // The status is judged before the body, so a 500 with plain text is an Http error and not a
    // JSON one. 1.0 is refused although its value is whole, and 4294967296 is one more than 32
    // bits hold. The JSON messages give the column: {"tokens":[1, is 13 characters long and the
    // parser runs out at 13, while the second "a" starts at column 8. The row with Content-Length
    // 50 sends 13 bytes of valid JSON, and the short body still counts as a broken connection, not
    // as an empty token list.
    const std::vector<Case> cases = {
        {ok_json(R"({"tokens":[-1]})"), ProviderError::Protocol{"token id is not an unsigned integer"}},
        {ok_json(R"({"tokens":[4294967296]})"), ProviderError::Protocol{"token id is not an unsigned integer"}},
        {ok_json(R"({"tokens":[1.0]})"), ProviderError::Protocol{"token id is not an unsigned integer"}},
        {ok_json(R"({"tokens":"1 2"})"), ProviderError::Protocol{"tokenize reply has no tokens array"}},
        {ok_json(R"([1,2])"), ProviderError::Protocol{"tokenize reply has no tokens array"}},
        {ok_json(R"({"tokens":[1,)"),
         ProviderError::Protocol{"/tokenize reply is not JSON: EOF while parsing a value at line 1 column 13"}},
        {ok_json(R"({"a":1,"a":2})"),
         ProviderError::Protocol{"/tokenize reply is not JSON: duplicate field `a` at line 1 column 8"}},
        {http_response(500, "boom \xff"), ProviderError::Http{500, "boom \xEF\xBF\xBD"}},
        {http_response(404, ""), ProviderError::Http{404, ""}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"tokens\":[]}",
         ProviderError::Connection{"connection closed before the body was complete"}},
        {"garbage\r\n\r\n", ProviderError::Connection{"not an HTTP/1.x response"}},
    };
    for (const auto& c : cases) {
        auto client = reply_with(c.response);
        auto tokens = client.tokenize("x");
        ASSERT_FALSE(tokens) << c.response;
        EXPECT_EQ(tokens.error(), c.error) << tokens.error().message();
    }
}

TEST_P(ClientTest, SilentEngineTimesTheRequestOut) {
    // The script sends nothing at all. Its 5 s wait is ten times the client's 500 ms limit, so the
    // client gives up first, and its closing lets the script end early.
    auto client = serve([](ScriptedConnection& c) { c.wait_for_client_close(5s); });
    auto tokens = client.tokenize("x");
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error(), ProviderError(ProviderError::Connection{"response timed out"}));
}

TEST_P(ClientTest, ErrorBodyIsCutTo2000Characters) {
    std::string body;
    // Each é is one character and two bytes, so the body is 3000 characters and 6000 bytes. The
    // limit counts characters: 2000 of them are the 4000 bytes expected below. A cut by bytes
    // would keep half as much and could split a character elsewhere.
    for (int i = 0; i < 3000; ++i) body += "é";
    auto client = reply_with(http_response(500, body));
    auto prompt = client.apply_template({{"user", "hi"}});
    ASSERT_FALSE(prompt);
    ASSERT_TRUE(prompt.error().is<ProviderError::Http>());
    EXPECT_EQ(prompt.error().as<ProviderError::Http>().body, body.substr(0, 4000));
}

TEST_P(ClientTest, ApplyTemplate) {
    auto client = reply_with(ok_json(R"({"prompt":"<|im_start|>user\nhi"})"));
    auto prompt = client.apply_template({{"system", "be brief"}, {"user", "hi"}});
    ASSERT_TRUE(prompt) << prompt.error().message();
    EXPECT_EQ(*prompt, "<|im_start|>user\nhi");
    EXPECT_EQ(only_request().target, "/apply-template");
    // Members come out in alphabetical order, content before role, whatever order the pairs were
    // given in. The messages themselves keep their order.
    EXPECT_EQ(only_request().body,
              R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}]})");

    // A prompt that is there but is a number gets the same error as one that is absent.
    auto missing = reply_with(ok_json(R"({"prompt":7})"));
    EXPECT_EQ(missing.apply_template({}).error(), ProviderError(ProviderError::Protocol{"apply-template reply has no prompt"}));
}

// A companion's request waits out the engine's silence for as many read
// steps as its deadline holds, and not one more: held at the last silent
// step the deadline allows, a reply sent then is read; a read held for the
// step one past it never gets there, as the deadline ends it first. The
// read is held at its chosen step by a gate until the reply is on its way,
// so no clock decides either case, however loaded the machine.
TEST_P(ClientTest, ACompanionRequestWaitsOutItsDeadlineToTheStepAndNoFurther) {
    SupervisorOptions options;
    options.companion_request = 80ms;  // four steps of 20 ms
    // 80 ms at 20 ms a step allows four silent steps. They count from 0, so step 3 is the last one
    // reached and step 4 lies just past the deadline. The two rounds pin the limit from both
    // sides.
    for (const auto& [held_at, answered] : {std::pair{3, true}, std::pair{4, false}}) {
        SCOPED_TRACE(held_at);
        // A new directory for each round: the marker file left by the first round would otherwise
        // look like the second round's read reaching its gate.
        tolvar::testing::TempDir gate;
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<bool> sent{false}, done{false};
        auto client = serve([&](ScriptedConnection& c) {
            const std::string body = R"({"data":[{"embedding":[0.5]}]})";
            // The head goes out at once with the full length and the body is held back, so the
            // client is already waiting for body bytes when the silent steps are counted.
            c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                               body.size()));
            released.wait();
            sent = c.send(body);
        });
        client.request_limit = options.companion_request;
        // The steps 3 and 4 chosen above are right only for four idle steps. If the read step or
        // the limit changes, the test stops here with a plain number instead of failing later at
        // the gate. No helper thread has been started yet, so returning from here is harmless.
        ASSERT_EQ(idle_steps(client.request_limit, client.read_step), 4u);
        const std::string point = fmt::format("engine::read_body::idle::{}", held_at);
        ::setenv("TOLVAR_GATE_AT", point.c_str(), 1);
        ::setenv("TOLVAR_GATE_DIR", gate.path().c_str(), 1);
        // The name ends in this process's own id because the client, and so the gate it stops at,
        // runs in the test process itself.
        const auto entered = gate / ("entered-" + std::to_string(::getpid()));
        std::once_flag once;
        // Both the helper thread and the test body call this, and a second set_value on one
        // promise throws. call_once lets whichever comes first release the script and makes the
        // other call do nothing.
        auto let_go = [&] { std::call_once(once, [&] { release.set_value(); }); };
        // Plays the answered round in strict order: wait until the read is held at its step,
        // release the body, wait until it has been sent, then write "go" to let the read continue.
        // Writing "go" any earlier would let the read run on to its deadline before the reply was
        // under way.
        std::thread meddler([&] {
            while (!done && !std::filesystem::exists(entered)) std::this_thread::sleep_for(5ms);
            // In the round for step 4 the marker does not appear and the loop ends through `done`.
            // The body is then left for the test body to release.
            if (done) return;
            let_go();
            while (!sent) std::this_thread::sleep_for(1ms);
            tolvar::testing::write_file(gate / "go", "");
        });
        auto vector = client.embed("text");
        // Set before the join: when the gate was not reached, this flag is what ends the helper's
        // loop, and joining first would wait forever.
        done = true;
        meddler.join();
        ::unsetenv("TOLVAR_GATE_AT");
        // In the unanswered round nobody has released the script yet, and it would still be
        // blocked in released.wait() when the server is torn down below. In the answered round
        // this call does nothing.
        let_go();
        // Its thread still waits on this round's promise and writes `sent`:
        // it ends before they do.
        server_.reset();
        // The marker file is the direct proof of how far the read came; the result checked next
        // could also be right for another reason, such as a slow start.
        EXPECT_EQ(std::filesystem::exists(entered), answered) << "the read reached the step it was held at";
        if (answered) {
            ASSERT_TRUE(vector) << vector.error().message();
            EXPECT_EQ(*vector, std::vector<float>{0.5f});
        } else {
            ASSERT_FALSE(vector);
            EXPECT_EQ(vector.error(), ProviderError(ProviderError::Connection{"response timed out"}));
        }
    }
}

TEST_P(ClientTest, Embed) {
    // The second entry's embedding is a string and does no harm, since data[0] alone is read.
    // Whole numbers such as 1 and -2 are accepted as floats, unlike token ids, where 1.0 is
    // refused.
    auto client = reply_with(ok_json(R"({"data":[{"embedding":[0.5,1,-2,0.1]},{"embedding":"ignored"}]})"));
    auto vector = client.embed("text");
    ASSERT_TRUE(vector) << vector.error().message();
    EXPECT_EQ(*vector, (std::vector<float>{0.5f, 1.0f, -2.0f, 0.1f}));
    EXPECT_EQ(only_request().target, "/v1/embeddings");
    EXPECT_EQ(only_request().body, R"({"input":"text"})");

    // Values are not converted or skipped: the string "2" and null each fail the whole vector,
    // though a good number stands before them. An empty data array and an embedding that is an
    // object both count as having no array.
    const std::vector<std::pair<std::string, std::string>> errors = {
        {R"({"data":[]})", "embeddings reply has no data[0].embedding array"},
        {R"({"data":[{"embedding":{}}]})", "embeddings reply has no data[0].embedding array"},
        {R"({"data":[{"embedding":[1,"2"]}]})", "an embedding value is not a finite number"},
        {R"({"data":[{"embedding":[1,null]}]})", "an embedding value is not a finite number"},
    };
    for (const auto& [reply, text] : errors) {
        auto bad = reply_with(ok_json(reply));
        EXPECT_EQ(bad.embed("x").error(), ProviderError(ProviderError::Protocol{text})) << reply;
    }
}

TEST_P(ClientTest, PicturePositionsAreOnePerSizeInOrder) {
    auto client = reply_with(ok_json(R"({"positions":[256,3328,256]})"));
    // The size 9 by 9 is asked for twice and goes out twice. Nothing is merged, so answer i
    // belongs to size i and the caller can match them by position.
    auto positions = client.picture_positions({{9, 9}, {2000, 2000}, {9, 9}});
    ASSERT_TRUE(positions) << positions.error().message();
    EXPECT_EQ(*positions, (std::vector<std::uint32_t>{256, 3328, 256}));
    EXPECT_EQ(only_request().target, "/picture-positions");
    EXPECT_EQ(only_request().body, R"({"sizes":[[9,9],[2000,2000],[9,9]]})");

    // Each reply below answers a request for two sizes, so one entry and three entries are both a
    // wrong count. The last three rows have the right count and fail on the value of the second
    // entry: negative, one above the 32-bit range, and not whole.
    const std::vector<std::pair<std::string, std::string>> errors = {
        {R"({"positions":[256]})", "picture-positions reply has no positions for each size"},
        {R"({"positions":[256,256,256]})", "picture-positions reply has no positions for each size"},
        {R"({"positions":"256,256"})", "picture-positions reply has no positions for each size"},
        {R"([256,256])", "picture-positions reply has no positions for each size"},
        {R"({"positions":[256,-1]})", "a picture's positions are not an unsigned integer"},
        {R"({"positions":[256,4294967296]})", "a picture's positions are not an unsigned integer"},
        {R"({"positions":[256,2.5]})", "a picture's positions are not an unsigned integer"},
    };
    for (const auto& [reply, text] : errors) {
        auto bad = reply_with(ok_json(reply));
        EXPECT_EQ(bad.picture_positions({{9, 9}, {10, 10}}).error(), ProviderError(ProviderError::Protocol{text})) << reply;
    }
}

TEST_P(ClientTest, Rerank) {
    auto client = reply_with(ok_json(
        R"({"results":[{"index":2,"relevance_score":0.25},{"index":0,"relevance_score":9},{"index":1,"relevance_score":-1},{"index":0,"relevance_score":0.5}]})"));
    auto scores = client.rerank("q", {"a", "b", "c"});
    ASSERT_TRUE(scores) << scores.error().message();
    // The scores are placed by index, not in the order of the reply: 2 gets 0.25, 0 gets 9, 1 gets
    // -1, then 0 gets 0.5 in place of 9. Read by index that is 0.5, -1, 0.25.
    EXPECT_EQ(*scores, (std::vector<float>{0.5f, -1.0f, 0.25f})) << "a later result for an index replaces it";
    EXPECT_EQ(only_request().target, "/v1/rerank");
    // top_n equals the number of passages, so the engine is asked to score all of them and not
    // just the best few.
    EXPECT_EQ(only_request().body, R"({"documents":["a","b","c"],"query":"q","top_n":3})");

    // Three passages are sent, so valid indexes are 0 to 2. The first row scores two of them and
    // leaves the third without a score. 1e300 is a valid JSON number but too large for a float; it
    // ends as a passage without a score, not as the "not a finite number" error that the string
    // "high" gets. The last row's member is `result`, without the s, which counts as no array.
    const std::vector<std::pair<std::string, std::string>> errors = {
        {R"({"results":[{"index":0,"relevance_score":1},{"index":1,"relevance_score":1}]})",
         "a passage got no relevance score"},
        {R"({"results":[{"index":3,"relevance_score":1}]})", "a rerank result names no passage it was sent"},
        {R"({"results":[{"index":-1,"relevance_score":1}]})", "a rerank result names no passage it was sent"},
        {R"({"results":[5]})", "a rerank result names no passage it was sent"},
        {R"({"results":[{"index":0,"relevance_score":"high"}]})", "a rerank score is not a finite number"},
        {R"({"results":[{"index":0,"relevance_score":1e300},{"index":1,"relevance_score":1},{"index":2,"relevance_score":1}]})",
         "a passage got no relevance score"},
        {R"({"result":[]})", "rerank reply has no results array"},
    };
    for (const auto& [reply, text] : errors) {
        auto bad = reply_with(ok_json(reply));
        EXPECT_EQ(bad.rerank("q", {"a", "b", "c"}).error(), ProviderError(ProviderError::Protocol{text})) << reply;
    }
}

TEST_P(ClientTest, SlotSaveAndRestoreReturnTheReply) {
    auto client = reply_with(ok_json(R"({"id_slot":0,"filename":"t.bin","n_saved":42})"));
    auto saved = client.save_slot("t.bin");
    ASSERT_TRUE(saved) << saved.error().message();
    // The reply is handed back whole, with its members in the order the engine sent them; sorted
    // by name, filename would come before id_slot.
    EXPECT_EQ(tolvar::json::dump(*saved), R"({"id_slot":0,"filename":"t.bin","n_saved":42})");
    EXPECT_EQ(only_request().target, "/slots/0?action=save");
    EXPECT_EQ(only_request().body, R"({"filename":"t.bin"})");

    auto restorer = reply_with(ok_json(R"({"n_restored":42})"));
    auto restored = restorer.restore_slot("t.bin");
    ASSERT_TRUE(restored);
    EXPECT_EQ((*restored)["n_restored"], 42);
    EXPECT_EQ(only_request().target, "/slots/0?action=restore");

    // No server is needed for these two: making a client does not connect. They pin the default
    // limits, 300 s for a client made for slot calls and 30 s for an ordinary one, which serve
    // hides elsewhere by setting 500 ms.
    EXPECT_EQ(LlamaClient::for_slots(EngineEndpoint{}).request_limit, std::chrono::seconds(300));
    EXPECT_EQ(LlamaClient(EngineEndpoint{}).request_limit, std::chrono::seconds(30));
}

TEST_P(ClientTest, StreamDeliversEventsInOrderWhateverTheSplits) {
    // The tool call comes in two parts: the first has id, name and {"tz": while the second has
    // just the index and "UTC"}. Joined by index they give {"tz":"UTC"}. The line starting with a
    // colon is an SSE comment and yields nothing. The usage chunk has no choices and follows the
    // finish reason, so the client may not stop at that reason. The text behind [DONE] must not
    // show up anywhere.
    const std::string events =
        sse_event(R"({"choices":[{"delta":{"reasoning_content":"Let me think."}}]})") +
        ": keep-alive comment\n\n" + text_event("Hello") + text_event(", world") +
        sse_event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"now","arguments":"{\"tz\":"}}]}}]})") +
        sse_event(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"UTC\"}"}}]}}]})") +
        finish_event("tool_calls") +
        sse_event(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4},"timings":{"prompt_ms":12.5,"predicted_per_second":40.0}})") +
        "data: [DONE]\n\n" + text_event("after the end is ignored");
    const std::string response = stream_response(events);
    // Single bytes split every header line, chunk size and JSON string at each possible place; 5
    // bytes give other splits, and the full size gives none. The expected events are the same for
    // all three.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, response.size()}) {
        SCOPED_TRACE(piece);
        // The script owns its reply: the server may still be sending after [DONE]
        // when the client has returned and this test has ended.
        auto client = serve([response, piece](ScriptedConnection& c) { c.send_in_pieces(response, piece, 0ms); });
        CollectingSink sink;
        auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
        ASSERT_TRUE(outcome) << outcome.error().message();
        ASSERT_EQ(sink.events.size(), 7u);
        // The id differs from call to call, so it is read from the first event and then used to
        // build the expected list. Its length of 20 is "msg_" and 16 more characters.
        const std::string id = sink.events[0].as<StreamEvent::Started>().id;
        ASSERT_EQ(id.size(), 20u);
        EXPECT_TRUE(id.starts_with("msg_"));
        // 9 and 4 come from the chunk's usage member and 40.0 from predicted_per_second in its
        // timings, so one Usage is put together from both objects.
        const Usage usage{13, std::nullopt, 9, 4, 40.0f};
        const ToolCall call{"c1", "now", R"({"tz":"UTC"})"};
        // The two tool-call parts become one event, sent when the call is complete. Finished comes
        // last, behind Usage, although the engine gave the finish reason before the usage numbers.
        EXPECT_EQ(sink.events, (std::vector<StreamEvent>{
                                   {StreamEvent::Started{id}},
                                   {StreamEvent::Reasoning{"Let me think."}},
                                   {StreamEvent::Text{"Hello"}},
                                   {StreamEvent::Text{", world"}},
                                   {StreamEvent::ToolCall{call}},
                                   {StreamEvent::Usage{usage}},
                                   {StreamEvent::Finished{FinishReason::ToolCalls{}}},
                               }));
        EXPECT_EQ(outcome->id, id);
        EXPECT_EQ(outcome->text, "Hello, world");
        EXPECT_EQ(outcome->reasoning, "Let me think.");
        EXPECT_EQ(outcome->tool_calls, std::vector<ToolCall>{call});
        EXPECT_EQ(outcome->usage, usage);
        EXPECT_EQ(outcome->finish, FinishReason(FinishReason::ToolCalls{}));
        EXPECT_EQ(only_request().target, "/v1/chat/completions");
    }
}

TEST_P(ClientTest, StreamEndings) {
    // Each row fills exactly one of finish and error. The loop branches on finish, so a row with
    // neither would dereference an empty error.
    struct Case {
        const char* name;
        std::string response;
        std::optional<FinishReason> finish;  // else the error
        std::optional<ProviderError> error;
    };
    // This head has no length and no chunked coding, so the body ends where the connection closes.
    // An end of that kind is a regular end, unlike a close inside a counted chunk.
    const std::string until_close = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
    // A finish reason decides success, not [DONE]: the first row succeeds without [DONE], and the
    // third fails with it. An unknown finish word is kept as Other instead of failing. The broken
    // chunk {"choices is 9 characters long, hence column 9. In the dropped chunk, 40 is
    // hexadecimal and promises 64 bytes, of which 7 arrive.
    const std::vector<Case> cases = {
        {"end of body with a finish reason", until_close + text_event("a") + finish_event("stop"), FinishReason::Stop{},
         std::nullopt},
        {"end of body without a finish reason", until_close + text_event("a"), std::nullopt,
         ProviderError::Protocol{"the stream ended without a finish reason"}},
        {"done without a finish reason", stream_response(text_event("a") + "data: [DONE]\n\n"), std::nullopt,
         ProviderError::Protocol{"the stream ended without a finish reason"}},
        {"other finish word", stream_response(finish_event("content_filter") + "data: [DONE]\n\n"),
         FinishReason::Other{"content_filter"}, std::nullopt},
        {"chunk not JSON", stream_response(text_event("a") + "data: {\"choices\n\n"), std::nullopt,
         ProviderError::Protocol{"chunk is not JSON: EOF while parsing a string at line 1 column 9"}},
        {"error chunk", stream_response(text_event("a") + sse_event(R"({"error":{"message":"context full"}})")),
         std::nullopt, ProviderError::Protocol{"server error in stream: context full"}},
        {"dropped in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\ndata: {", std::nullopt,
         ProviderError::Connection{"connection closed before the body was complete"}},
        {"dropped before the head", "HTTP/1.1 200", std::nullopt,
         ProviderError::Connection{"connection closed before a response"}},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", std::nullopt,
         ProviderError::Connection{"bad chunk size \"xyz\""}},
        {"error status", http_response(400, R"({"error":"bad"})"), std::nullopt,
         ProviderError::Http{400, R"({"error":"bad"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = reply_with(c.response);
        CollectingSink sink;
        auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
        // Started comes first in every row, even where the connection breaks before a full status
        // line, so a sink can rely on it before any failure.
        ASSERT_TRUE(sink.events.front().is<StreamEvent::Started>());
        if (c.finish) {
            ASSERT_TRUE(outcome) << outcome.error().message();
            EXPECT_EQ(outcome->finish, *c.finish);
            EXPECT_EQ(sink.events.back(), StreamEvent{StreamEvent::Finished{*c.finish}});
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.error) << outcome.error().message();
            EXPECT_EQ(failed_error(sink), *c.error) << "the failure is also the last event";
        }
    }
}

TEST_P(ClientTest, ErrorStatusBodyJoinsBytesAlreadyReceived) {
    std::string body(3000, 'x');
    // Marks the very start of the body. Without it, losing the first 100 bytes would go unseen:
    // 2900 x would remain, and the first 2000 of them would look just like the expected cut.
    body[0] = 'A';
    const std::string response = "HTTP/1.1 503 Loading\r\nContent-Length: 3000\r\n\r\n";
    // Part of the body comes with the head, the rest later.
    auto client = serve([response, body](ScriptedConnection& c) {
        // These 100 bytes can reach the client in the same read as the head. They have to be kept
        // and put in front of the 2900 that follow after the pause.
        c.send(response + body.substr(0, 100));
        c.pause(50ms);
        c.send(body.substr(100));
    });
    CollectingSink sink;
    auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ProviderError(ProviderError::Http{503, body.substr(0, 2000)}));
    // Started and Failed: the error text is not passed on as stream text.
    EXPECT_EQ(sink.events.size(), 2u);
}

TEST_P(ClientTest, SilenceBeforeFirstDataUsesTheFirstLimit) {
    auto client = serve([](ScriptedConnection& c) {
        // A response head is not data. The client has its 200 status here and still waits under
        // first_data_limit.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        c.wait_for_client_close(10s);
    });
    // The two limits differ so that the seconds in the message tell which one ended the call. Both
    // are longer than the 500 ms request_limit, which therefore does not govern a stream.
    client.first_data_limit = 2s;
    client.between_data_limit = 1s;
    CollectingSink sink;
    const auto start = std::chrono::steady_clock::now();
    auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ProviderError(ProviderError::Connection{"no data from the engine for 2 s"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << "never before the limit";
}

TEST_P(ClientTest, SilenceAfterDataUsesTheBetweenLimit) {
    auto client = serve([](ScriptedConnection& c) {
        // Chunk sizes are written in hexadecimal as the coding requires. Each event is its own
        // chunk, so the first text is complete and delivered before the pause begins.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               fmt::format("{:x}\r\n{}\r\n", text_event("a").size(), text_event("a")));
        // 300 ms is well inside the 1 s allowed between data, so the stream goes on and "b"
        // arrives. The silence after it is what ends the call, and the message then names 1 s, not
        // the 2 s of the first limit.
        c.pause(300ms);
        c.send(fmt::format("{:x}\r\n{}\r\n", text_event("b").size(), text_event("b")));
        c.wait_for_client_close(10s);
    });
    client.first_data_limit = 2s;
    client.between_data_limit = 1s;
    CollectingSink sink;
    auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), ProviderError(ProviderError::Connection{"no data from the engine for 1 s"}));
    ASSERT_EQ(sink.events.size(), 4u) << "Started, two texts, Failed";
    EXPECT_EQ(sink.events[2], StreamEvent{StreamEvent::Text{"b"}});
}

TEST_P(ClientTest, CancelDuringAStreamStopsWithinAReadStep) {
    // Carries the script's finding back to the test: whether it saw the client close within its 20
    // s. Waiting on the future below also keeps the promise alive until the script has filled it.
    std::promise<bool> client_closed;
    auto closed = client_closed.get_future();
    auto client = serve([&](ScriptedConnection& c) {
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               fmt::format("{:x}\r\n{}\r\n", text_event("partial").size(), text_event("partial")));
        client_closed.set_value(c.wait_for_client_close(20s));
    });
    client.read_step = 50ms;

    // Both tokens are given so that outer holds one to copy from. This test cancels through outer,
    // and CancelBetweenTwoPayloadsOfOneBlock through own; either must end the stream.
    CancelPair cancel{CancelToken{}, CancelToken{}};
    CancelLater sink(*cancel.outer, 100ms);
    auto outcome = client.chat_stream(simple_request(), sink, cancel);
    const auto returned = std::chrono::steady_clock::now();
    // A cancel is a successful outcome with its own finish reason, and the text received so far is
    // kept. No Failed event is sent.
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->finish, FinishReason(FinishReason::Cancelled{}));
    EXPECT_EQ(outcome->text, "partial");
    // The engine would have stalled for 20 s; the outer token ends it at the next step.
    EXPECT_LT(returned - sink.cancelled_at, 5s);
    EXPECT_TRUE(closed.get()) << "the engine sees the connection close";
    EXPECT_EQ(sink.events.back(), StreamEvent{StreamEvent::Finished{FinishReason::Cancelled{}}});
}

TEST_P(ClientTest, CancelBetweenTwoPayloadsOfOneBlock) {
    const std::string events = text_event("first") + text_event("second") + finish_event("stop") +
                               sse_event(R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})") + "data: [DONE]\n\n";
    // All events go out in a single send, so the client can hold the whole answer before it
    // delivers the first text. Checking for a cancel just when it reads from the socket would come
    // too late here.
    auto client = reply_with("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(events.size()) + "\r\n\r\n" + events);
    class CancelOnText final : public StreamSink {
    public:
        explicit CancelOnText(CancelToken token) : token(std::move(token)) {}
        void event(StreamEvent event) override {
            // Cancels from inside the call, on the thread that runs chat_stream, so the token is
            // set before the first event has even returned. That leaves no timing to chance.
            if (event.is<StreamEvent::Text>()) token.cancel();
            events.push_back(std::move(event));
        }
        CancelToken token;
        std::vector<StreamEvent> events;
    };
    CancelPair cancel;
    CancelOnText sink(cancel.own);
    auto outcome = client.chat_stream(simple_request(), sink, cancel);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->finish, FinishReason(FinishReason::Cancelled{}));
    // The second text, the stop reason and the usage may already be in memory at this point and
    // are dropped all the same; the finish is Cancelled and not the engine's stop.
    EXPECT_EQ(outcome->text, "first");
    EXPECT_FALSE(outcome->usage);
    EXPECT_TRUE(outcome->tool_calls.empty());
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[1], StreamEvent{StreamEvent::Text{"first"}});
    EXPECT_EQ(sink.events[2], StreamEvent{StreamEvent::Finished{FinishReason::Cancelled{}}});
}

TEST_P(ClientTest, CancelledBeforeTheStartSendsNothing) {
    auto client = reply_with(stream_response(text_event("x")));
    CancelPair cancel{CancelToken{}, CancelToken{}};
    cancel.outer->cancel();
    CollectingSink sink;
    auto outcome = client.chat_stream(simple_request(), sink, cancel);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->finish, FinishReason(FinishReason::Cancelled{}));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_TRUE(sink.events[0].is<StreamEvent::Started>());
    // Even a call that sends nothing gets an id, and the outcome carries the same one as the
    // Started event.
    EXPECT_EQ(outcome->id, sink.events[0].as<StreamEvent::Started>().id);
    EXPECT_EQ(sink.events[1], StreamEvent{StreamEvent::Finished{FinishReason::Cancelled{}}});
    // A request sent by mistake would reach the server on another thread. The pause gives it time
    // to be recorded, so the empty list below means something.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_P(ClientTest, StreamToAnEngineThatIsGone) {
    // The server has to exist first, so that the client gets a real port or path; taking it away
    // afterwards leaves an address where nobody answers.
    LlamaClient client = serve([](ScriptedConnection&) {});
    server_.reset();  // nothing listens any more
    CollectingSink sink;
    auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().is<ProviderError::Connection>());
    // The refusal differs by transport. On TCP the port still has a host behind it that refuses,
    // while the socket file was removed with its server, so the path itself is not found.
    const std::string expected = GetParam() == Transport::tcp ? std::strerror(ECONNREFUSED) : std::strerror(ENOENT);
    EXPECT_EQ(outcome.error().as<ProviderError::Connection>().detail, expected);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_TRUE(sink.events[0].is<StreamEvent::Started>());
}

#if TOLVAR_TEST_HOOKS
// The test-hook note of the chat body is written while the engine is still
// generating, after the first words: a benchmark timing the app's reply
// against the engine alone must not count the note's file write in either
// the first token or the reply's end.
TEST_P(ClientTest, TheChatBodyNoteIsWrittenOnceTheFirstWordsArrive) {
    tolvar::testing::TempDir notes;
    const auto note = notes.path() / "chat-request.json";
    ::setenv("TOLVAR_TEST_ENGINE_NOTES", notes.path().c_str(), 1);
    // Written on the server's side and read here, hence atomic. Each starts at the value that
    // fails its check, so a script that never ran cannot make the test pass.
    std::atomic<bool> noted_before_first{true}, noted_mid_stream{false};
    auto client = serve([&](ScriptedConnection& c) {
        // Looked at when the request has arrived and before a single reply byte is sent, so a note
        // found here was written too early.
        noted_before_first = std::filesystem::exists(note);
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               fmt::format("{:x}\r\n{}\r\n", text_event("Hel").size(), text_event("Hel")));
        // Keeps the stream open until the note appears, for at most 200 looks 10 ms apart, about 2
        // s. After that the rest is sent anyway: a client that writes the note at the end fails
        // the flag check below instead of hanging both sides.
        for (int i = 0; i < 200 && !noted_mid_stream; ++i) {
            noted_mid_stream = std::filesystem::exists(note);
            if (!noted_mid_stream) c.pause(10ms);
        }
        const std::string rest = text_event("lo") + finish_event("stop") + "data: [DONE]\n\n";
        // The closing zero-size chunk and blank line end the body, so the stream finishes normally
        // after [DONE].
        c.send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", rest.size(), rest));
    });
    CollectingSink sink;
    auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
    ::unsetenv("TOLVAR_TEST_ENGINE_NOTES");
    // The variable is cleared before this first ASSERT, because a failing one returns at once and
    // would leave it set for the tests that follow in this process.
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->text, "Hello");
    EXPECT_FALSE(noted_before_first);
    EXPECT_TRUE(noted_mid_stream) << "the note waited for the end of the stream";
    // The note has to equal the sent body byte for byte, not just as JSON.
    EXPECT_EQ(tolvar::testing::read_file(note), only_request().body);
}

// A stream that ends without words is still noted.
TEST_P(ClientTest, AStreamWithoutWordsIsNotedAtItsEnd) {
    tolvar::testing::TempDir notes;
    ::setenv("TOLVAR_TEST_ENGINE_NOTES", notes.path().c_str(), 1);
    // The finish chunk has an empty delta, so no first word comes to trigger the note; the end of
    // the stream has to do it.
    auto client = reply_with(stream_response(finish_event("stop") + "data: [DONE]\n\n"));
    CollectingSink sink;
    auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
    ::unsetenv("TOLVAR_TEST_ENGINE_NOTES");
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(tolvar::testing::read_file(notes.path() / "chat-request.json"), only_request().body);
}

TEST(ChatStream, FailingRandomSourceFailsInsteadOfMakingAWeakId) {
    fail_random_source_for_tests(EIO);
    // No server is started for this client. The call must fail while making its id, which shows
    // below as Unavailable and not as a Connection error.
    LlamaClient client(EngineEndpoint{"k", std::nullopt, 9});
    CollectingSink sink;
    auto outcome = client.chat_stream(simple_request(), sink, CancelPair{});
    // The setting outlives this test body, so it is taken back before the first ASSERT can return
    // early; later streams in the same process need their ids.
    fail_random_source_for_tests(0);
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().is<ProviderError::Unavailable>());
    // The one event is Failed. There is no Started before it, since that event carries the id that
    // could not be made. This is the exception to the order the other stream tests check.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(failed_error(sink), outcome.error());
}
#endif

TEST(ChatRequestBody, DefaultsAndExactForm) {
    const auto request = simple_request();
    // Compares the whole text, so a new member, a changed default or another order shows up here.
    // The long decimals are floats widened to double: 0.05f is stored as 0.05000000074505806.
    // Optional members that were not set are left out, not sent as null.
    EXPECT_EQ(chat_request_body(request).dump(),
              R"({"messages":[{"content":"hi","role":"user"}],"min_p":0.05000000074505806,"model":"m",)"
              R"("stop":["<|im_start|>","<|im_end|>"],"stream":true,"stream_options":{"include_usage":true},)"
              R"("temperature":0.800000011920929,"top_k":40,"top_p":0.949999988079071})");
}

TEST(ChatRequestBody, OptionalMembers) {
    struct Case {
        const char* name;
        std::function<void(ChatRequest&)> change;
        std::vector<std::pair<std::string, std::string>> members;  // member → its JSON text ("" = absent)
    };
    // A budget of 0 does two things: it is sent, and it also turns enable_thinking off, while 100
    // sends just the budget. An effort travels inside chat_template_kwargs and adds no budget. A
    // schema is wrapped under the fixed name "answer" with strict set, and its members are sorted
    // like the rest, so "required" precedes "type". Members not listed in a row are not checked.
    const std::vector<Case> cases = {
        {"thinking off", [](ChatRequest& r) { r.reasoning_budget = 0; },
         {{"reasoning_budget_tokens", "0"}, {"chat_template_kwargs", R"({"enable_thinking":false})"}}},
        {"budget only", [](ChatRequest& r) { r.reasoning_budget = 100; },
         {{"reasoning_budget_tokens", "100"}, {"chat_template_kwargs", ""}}},
        {"effort", [](ChatRequest& r) { r.reasoning_effort = "high"; },
         {{"reasoning_budget_tokens", ""}, {"chat_template_kwargs", R"({"reasoning_effort":"high"})"}}},
        {"neither", [](ChatRequest&) {}, {{"chat_template_kwargs", ""}, {"tools", ""}, {"response_format", ""},
                                          {"repeat_penalty", ""}, {"max_tokens", ""}}},
        {"sampling", [](ChatRequest& r) {
             // Zero is a real setting here, not a sign for "unset": temperature and top_k go out
             // as 0.0 and 0 instead of being dropped or replaced by their defaults.
             r.temperature = 0.0f;
             r.top_p = 1.0f;
             r.top_k = 0;
             // JSON has no NaN, so the value is written as null. The member itself stays in the
             // body.
             r.min_p = std::numeric_limits<float>::quiet_NaN();
             r.repeat_penalty = 1.1f;
             r.max_tokens = 64;
         },
         {{"temperature", "0.0"}, {"top_p", "1.0"}, {"top_k", "0"}, {"min_p", "null"},
          {"repeat_penalty", "1.100000023841858"}, {"max_tokens", "64"}}},
        {"schema", [](ChatRequest& r) { r.response_schema = tolvar::json::Value::parse(R"({"type":"object","required":["a"]})"); },
         {{"response_format",
           R"({"json_schema":{"name":"answer","schema":{"required":["a"],"type":"object"},"strict":true},"type":"json_schema"})"}}},
        {"tools", [](ChatRequest& r) { r.tools.push_back(tolvar::json::Value::parse(R"({"type":"function","function":{"name":"now"}})")); },
         {{"tools", R"([{"function":{"name":"now"},"type":"function"}])"}}},
    };
    for (const auto& c : cases) {
        // Each case starts from a new request, so a change made by one row cannot show up in the
        // next.
        auto request = simple_request();
        c.change(request);
        const auto body = chat_request_body(request);
        for (const auto& [member, text] : c.members) {
            if (text.empty()) {
                EXPECT_FALSE(body.contains(member)) << c.name << ": " << member;
            } else {
                ASSERT_TRUE(body.contains(member)) << c.name << ": " << member;
                // Compares the JSON text and not the value, so 0.0 and 0 count as different.
                EXPECT_EQ(body[member].dump(), text) << c.name << ": " << member;
            }
        }
    }
}

TEST(ChatRequestBody, MessageWireForms) {
    ChatRequest request = simple_request();
    request.messages.clear();
    ChatMessage pictures = ChatMessage::make(Role::user, "what is this?");
    // With pictures the content becomes an array: the pictures first, in their order, then the
    // text as the last part. Each picture is a data: URL made from its media type and the base64
    // text, which is passed on as given. The other messages here keep a plain string as content.
    pictures.image_parts = {{"image/png", "iVBO"}, {"image/jpeg", "/9j/"}};
    ChatMessage asks = ChatMessage::make(Role::assistant, "");
    // The arguments are JSON text and stay a string on the wire, "{}" in quotes and not an object.
    // The empty content is still sent as "" beside the calls.
    asks.tool_calls = {{"c1", "now", "{}"}};
    ChatMessage answer = ChatMessage::make(Role::tool, "12:00");
    // Ties this answer to the call "c1" above; the id is written into the tool message so the
    // engine can pair the two.
    answer.tool_call_id = "c1";
    request.messages = {ChatMessage::make(Role::system, "s"), pictures, asks, answer};
    EXPECT_EQ(chat_request_body(request)["messages"].dump(),
              R"([{"content":"s","role":"system"},)"
              R"({"content":[{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"},)"
              R"({"image_url":{"url":"data:image/jpeg;base64,/9j/"},"type":"image_url"},)"
              R"({"text":"what is this?","type":"text"}],"role":"user"},)"
              R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"now"},"id":"c1","type":"function"}]},)"
              R"({"content":"12:00","role":"tool","tool_call_id":"c1"}])");
}

TEST_P(ClientTest, CancelHoldsAgainstAnEngineThatNeverEndsItsTrailer) {
    // Bytes keep coming but none of them is body data: the step must still
    // come back so the cancel flag is seen.
    auto client = serve([](ScriptedConnection& c) {
        // The last line is the zero-size chunk that ends the data, but the blank line that would
        // end the trailer is withheld. The body is thus over in content and not in form.
        c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
               fmt::format("{:x}\r\n{}\r\n0\r\n", text_event("a").size(), text_event("a")));
        // Up to 4000 lines with 5 ms between them, which makes 20 s of pauses if nobody stops it.
        // A failed send, as when the client has closed, ends the loop early. The lines come far
        // more often than the client's 50 ms step, so a read that waited for silence would not
        // return.
        for (int i = 0; i < 4000 && c.send("X-Trailer: more\r\n"); ++i) c.pause(5ms);
    });
    client.read_step = 50ms;
    CancelPair cancel;
    // Cancelled while the trailer is flowing, not at the text itself.
    CancelLater sink(cancel.own, 200ms);
    auto outcome = client.chat_stream(simple_request(), sink, cancel);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->finish, FinishReason(FinishReason::Cancelled{}));
    EXPECT_LT(std::chrono::steady_clock::now() - sink.cancelled_at, 5s) << "the engine would trickle for 10 s and more";
}

// A server that answers as soon as it has the head and closes without reading
// the body, as a server refusing a request may: the client still reads the
// answer instead of reporting the broken pipe of its unfinished send.
TEST(EarlyAnswer, ARefusalBeforeTheBodyIsReadIsTheAnswer) {
    tolvar::testing::TempDir dir;
    const auto path = (dir.path() / "early.sock").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Bound and listening before the thread starts and the client connects, so the connection is
    // queued even if accept has not been reached yet.
    ASSERT_EQ(::listen(listener, 1), 0);
    std::thread server([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        // Read byte by byte up to the blank line, so no byte of the body is taken from the socket
        // and closing happens with the body unread.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(peer, &c, 1) == 1) head += c;
        // The length of 21 matches the JSON text exactly, so the client can tell that the answer
        // is complete even though the connection breaks right after it.
        const std::string reply =
            "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
            "{\"error\":\"refused!!\"}";
        (void)::write(peer, reply.data(), reply.size());
        ::close(peer);
    });
    // Far more than a socket buffer holds, so the send is still going when
    // the server closes.
    auto tokens = LlamaClient(EngineEndpoint{"key", path, 0}).tokenize(std::string(8 << 20, 'a'));
    // Joined before the first ASSERT: a failing one would return and destroy a joinable thread,
    // which ends the whole test program.
    server.join();
    ::close(listener);
    ASSERT_FALSE(tokens);
    // The error must be the server's own 401 with its body. A Connection error here would mean
    // that the failed send hid the answer.
    ASSERT_TRUE(tokens.error().is<ProviderError::Http>()) << tokens.error().message();
    EXPECT_EQ(tokens.error().as<ProviderError::Http>().status, 401);
    EXPECT_EQ(tokens.error().as<ProviderError::Http>().body, R"({"error":"refused!!"})");
}
