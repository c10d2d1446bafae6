// The backend over the real engine on the tiny model: one answer at a time,
// calling off waiting and running answers, a client gone mid-stream, and the
// memory block a memory-reading key adds (seen by a local provider that
// records what it was asked).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>

#include "engine_host/host_rig.h"
#include "local_api/backend.h"
#include "local_api/server.h"
#include "memory/remember.h"
#include "network/ledger.h"
#include "support/tiny_model.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using local_api::ApiScope;
using local_api::EngineBackend;

// Builds a one-message request for "alpha", the model id Rig installs. Temperature is 0 and the
// token cap is the caller's, so a test sets how long an answer can run: 2 for a quick one, 400 for
// one that must still be going when it is called off.
providers::ChatRequest ask(std::uint32_t tokens, std::string text = "Tell me a long story") {
    providers::ChatRequest request;
    request.model = "alpha";
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, std::move(text)));
    request.temperature = 0.0f;
    request.max_tokens = tokens;
    return request;
}

// A gate the first text of an answer waits at until the test opens it.
struct Gate {
    // Guards both flags. They are changed and tested only while it is held, so a wake-up cannot
    // fall between a waiter's check and its sleep.
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false, open = false;
    // Called on the answer's thread, from inside the text callback, so the answer cannot go on
    // until release(). The gate never shuts again: once open is set, a later arrive() returns at
    // once.
    void arrive() {
        std::unique_lock lock(mutex);
        reached = true;
        cv.notify_all();
        // The wait gives the mutex up while it sleeps, which is what lets wait_reached() and
        // release() take it in the meantime.
        cv.wait(lock, [&] { return open; });
    }
    // Called on the test's thread. It returns straight away if the answer has already arrived,
    // because the predicate is checked before the first sleep.
    void wait_reached() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return reached; })) << "the answer never produced text";
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// The real engine host with one model, and a backend over it. The registry is shared with the
// backend, so a provider a test registers later is the one the backend then asks. Members are
// destroyed in reverse order, so the rig lets go of the backend and the registry before the host.
struct Rig {
    HostRig host;
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();
    std::shared_ptr<EngineBackend> backend;

    Rig() {
        host.install("alpha", "Alpha", tiny_chat_model());
        registry->register_provider(host.host->provider());
        backend = std::make_shared<EngineBackend>(host.host, registry, host.db);
    }
};

// Each answer runs on its own async thread, while the test's thread holds and frees them through
// gates. That fixes the order of events without relying on timing. The first half shows a second
// answer waiting its turn, the second half calls off one running and one waiting answer.
TEST(LocalApiBackend, AnswersOneAtATimeAndCallsOffWaitingAndRunningAnswers) {
    Rig rig;
    auto& backend = *rig.backend;
    const auto offered = backend.models();
    ASSERT_TRUE(offered && offered->size() == 1u);
    EXPECT_EQ((*offered)[0].id, "alpha");
    EXPECT_EQ((*offered)[0].name, "Alpha") << "the name beside the id";

    // The first answer holds its first text; a second one waits meanwhile.
    Gate gate;
    std::atomic<bool> first_done{false};
    // Plain values written on the answers' threads. They are read only after get() on both
    // futures, which orders the writes before the reads.
    Clock::time_point first_end, second_text;
    auto first = std::async(std::launch::async, [&] {
        bool once = false;
        auto outcome = backend.stream(ask(8), [&](const std::string&) {
            // exchange returns the old value: false at the first text, so that one waits at the
            // gate, and true from then on, so later texts pass by.
            if (!std::exchange(once, true)) gate.arrive();
            return true;
        });
        first_end = Clock::now();
        first_done = true;
        return outcome;
    });
    // The second answer may start only once the first is known to be producing text; otherwise
    // either could take the turn first.
    gate.wait_reached();
    auto second = std::async(std::launch::async, [&] {
        return backend.stream(ask(2, "Hi"), [&](const std::string&) {
            // A default time point means no text yet, so only the first text's time is kept.
            if (second_text == Clock::time_point{}) second_text = Clock::now();
            return true;
        });
    });
    // Timing out is the wanted result here: the first answer is still parked at its gate, so the
    // second must not have finished.
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the second answer did not wait";
    // Has to come before first.get(), which would otherwise wait for an answer that is itself
    // waiting for this gate.
    gate.release();
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    // An answer capped at 2 tokens may end without calling back with any text; there is then no
    // time to compare.
    if (second_text != Clock::time_point{}) {
        EXPECT_GT(second_text, first_end);
    }
    // A missing id becomes an empty string, which fails the prefix check instead of throwing.
    EXPECT_TRUE(backend.current_completion_id().value_or("").starts_with("msg_"));

    // Calling off: the waiting answer is told busy at its next poll, the
    // running one stops at its next text.
    Gate held;
    std::atomic<int> texts{0};
    auto running = std::async(std::launch::async, [&] {
        return backend.stream(ask(400), [&](const std::string&) {
            // fetch_add returns the count before adding, so 0 picks out the first text; the count
            // keeps growing for the check at the end.
            if (texts.fetch_add(1) == 0) held.arrive();
            return true;
        });
    });
    held.wait_reached();
    auto waiting = std::async(std::launch::async, [&] { return backend.chat(ask(2, "Hi")); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    const auto called_off = Clock::now();
    // The running answer is still held at its gate at this point, so the waiting one cannot return
    // because its turn came. It has to notice the call-off by itself.
    backend.cancel_inflight();
    // Five seconds only keeps a failure from hanging the test; the real limit is checked on the
    // time measured next.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const auto answered = Clock::now() - called_off;
    auto refused = waiting.get();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(local_api::is_busy(refused.error()));
    EXPECT_LE(answered, 40ms) << "one 20 ms poll, with room for a loaded machine";
    // Opened only after the waiting answer has been checked. The running answer then leaves its
    // callback and can see that it was called off.
    held.release();
    (void)running.get();
    // The held text counts as 1, which leaves room for two more. An answer that ignored the
    // call-off could go on towards its 400 tokens.
    EXPECT_LE(texts.load(), 3) << "the running answer went on after it was called off";
}

// First the wording alone, from failures made by hand, then the same wording from failures the
// real backend returns.
TEST(LocalApiBackend, EveryFailureIsAServiceUnavailableSentence) {
    using F = local_api::BackendFailure;
    struct Case {
        F failure;
        std::string message;
    };
    // The three rows take different paths. The busy text is passed on bare. Another message is put
    // after "Tolvar could not load alpha: ", with the name given by the caller, and its own full
    // stop is not doubled. A model failure uses the name it carries, so "beta" wins over the
    // caller's "alpha", and a full stop is added.
    for (const auto& c : std::vector<Case>{
             {{F::Message{std::string(local_api::busy_text)}}, std::string(local_api::busy_text)},
             {{F::Message{"Tolvar's model engine did not answer."}},
              "Tolvar could not load alpha: Tolvar's model engine did not answer."},
             {{F::Model{"beta", "is no longer installed here"}}, "Tolvar could not load beta: is no longer installed here."},
         }) {
        auto error = local_api::model_unavailable(c.failure, "alpha");
        EXPECT_EQ(error.status, 503);
        EXPECT_EQ(error.type, "model_unavailable");
        EXPECT_EQ(error.message, c.message);
    }
    // A model the engine cannot start.
    Rig rig;
    // ask() always names "alpha", so a lambda called on the spot swaps in an id that was never
    // installed.
    auto missing = rig.backend->chat([] {
        auto r = ask(2);
        r.model = "not-installed";
        return r;
    }());
    ASSERT_FALSE(missing);
    EXPECT_EQ(local_api::model_unavailable(missing.error(), "not-installed").message,
              "Tolvar could not load not-installed: the model could not be started.");
    // A model on the disk whose record is damaged: said as present and
    // unusable, with why and what to do, and never offered.
    rig.host.install("gamma", "Gamma", tiny_chat_model());
    // The JSON breaks off after a comma with no closing brace, so it cannot be parsed. The model
    // is installed first, so that only its record is damaged.
    write_file(rig.host.data / "models" / "active" / "gamma.json", R"({"id":"gamma",)");
    auto unusable = rig.backend->chat([] {
        auto r = ask(2);
        r.model = "gamma";
        return r;
    }());
    ASSERT_FALSE(unusable);
    EXPECT_EQ(local_api::model_unavailable(unusable.error(), "gamma").message,
              "Tolvar could not load gamma: it is on this computer but cannot be used: its record is damaged; delete it in "
              "Tolvar's Models page, then bring it in again.");
    const auto offered = rig.backend->models();
    // One damaged record must not fail the whole list: it still has to come back, just without
    // gamma.
    ASSERT_TRUE(offered);
    for (const auto& m : *offered) EXPECT_NE(m.id, "gamma");
    // A question of nothing but spaces and tabs gives no memory block at all.
    EXPECT_EQ(rig.backend->memory_block_for("   \t"), "");
}

// The local provider in place of the engine's: records what it was asked.
class RecordingLocal final : public providers::ChatProvider {
public:
    const providers::ProviderId& provider_id() const override { return id_; }
    providers::ProviderResult<std::vector<providers::OfferedModel>> models() override { return std::vector<providers::OfferedModel>{}; }
    // Records the request, then plays a complete answer of one text at once, without a model. The
    // lock is held until the return, so a sink must not take this mutex itself.
    providers::ProviderResult<providers::StreamOutcome> stream(providers::ChatRequest request, providers::StreamSink& sink,
                                                               const providers::CancelPair&) override {
        std::lock_guard lock(mutex);
        asked.push_back(request.messages);
        tools.push_back(request.tools);
        sink.event({providers::StreamEvent::Started{"msg_0123456789abcdef"}});
        sink.event({providers::StreamEvent::Text{"ok"}});
        // Repeats the id and text of the events, so a caller that reads only the outcome gets the
        // same answer as one that follows the sink.
        providers::StreamOutcome out;
        out.id = "msg_0123456789abcdef";
        out.text = "ok";
        return out;
    }
    // Leaves the extras unused and goes through stream(), so a turn is recorded in the same way as
    // a plain request.
    providers::ProviderResult<providers::StreamOutcome> stream_turn(providers::ChatRequest request, providers::TurnExtras,
                                                                    providers::StreamSink& sink,
                                                                    const providers::CancelPair& cancel) override {
        return stream(std::move(request), sink, cancel);
    }
    // Held by stream() on whichever thread asks, and by the tests while they read the two lists.
    std::mutex mutex;
    // Grows by one entry for each request, in step with tools, so back() of both lists belongs to
    // the latest request.
    std::vector<std::vector<providers::ChatMessage>> asked;
    std::vector<std::vector<json::Value>> tools;

private:
    // The id under which the tests register this provider in place of the engine's.
    providers::ProviderId id_{"local"};
};

// The local provider in place of the engine's: refuses every request with
// the HTTP answer it was given, as the engine answers one it will not take.
class RefusingLocal final : public providers::ChatProvider {
public:
    explicit RefusingLocal(std::string body) : body_(std::move(body)) {}
    const providers::ProviderId& provider_id() const override { return id_; }
    providers::ProviderResult<std::vector<providers::OfferedModel>> models() override { return std::vector<providers::OfferedModel>{}; }
    providers::ProviderResult<providers::StreamOutcome> stream(providers::ChatRequest, providers::StreamSink&,
                                                               const providers::CancelPair&) override {
        // The status is 400 for every body, so whatever differs in what the caller is told comes
        // from the body alone.
        return std::unexpected(providers::ProviderError(providers::ProviderError::Http{400, body_}));
    }
    providers::ProviderResult<providers::StreamOutcome> stream_turn(providers::ChatRequest request, providers::TurnExtras,
                                                                    providers::StreamSink& sink,
                                                                    const providers::CancelPair& cancel) override {
        return stream(std::move(request), sink, cancel);
    }

private:
    std::string body_;
    providers::ProviderId id_{"local"};
};

// The engine's refusals reach the caller in the local API's own words, by
// the error's type: pictures past its memory bound as fewer or smaller
// pictures (whatever its message says), a request it reads as wrong in its
// own message, a prompt past the context from its figures; anything else as
// the engine having stopped answering.
TEST(LocalApiBackend, TheEnginesRefusalsAreSaidByTheirType) {
    // Makes the engine's error shape, for example
    // {"error":{"code":400,"message":"...","type":"..."}}, with the type and message as the only
    // parts that vary.
    const auto error_body = [](std::string_view type, std::string_view message) {
        return json::dump(json::Value{{"error", {{"code", 400}, {"message", message}, {"type", type}}}});
    };
    // Expected word for word in three cases whose engine messages differ, one of them empty, which
    // shows that the type alone decides.
    const std::string pictures =
        "The request was refused: the request's pictures need more of the model engine's memory than it allows one "
        "request; send fewer or smaller pictures.";
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string message;
    };
    // The last two rows are near misses. One type has a single letter too many, and one body is
    // the right word but not JSON. Both must end as 503, so the type has to match exactly and be
    // read from a parsed body. The base64 row shows the engine's message kept, with an opening and
    // a full stop added.
    const Case cases[] = {
        {"pictures past the bound",
         error_body("pictures_memory_error", "the request's 2 pictures may take 2100 MB of the engine's memory with this "
                                             "projector, more than the 1200 MB it allows the pictures of one request; send "
                                             "fewer pictures"),
         400, pictures},
        {"one picture past the bound, its own remedy",
         error_body("pictures_memory_error", "the request's picture may take 1300 MB; send a smaller picture"), 400, pictures},
        {"pictures past the bound, no message", error_body("pictures_memory_error", ""), 400, pictures},
        {"a request the engine reads as wrong", error_body("invalid_request_error", "picture 1 is not valid base64"), 400,
         "The request was refused: picture 1 is not valid base64."},
        {"a type the engine never sends", error_body("pictures_memory_errors", "send fewer pictures"), 503,
         "Tolvar could not load alpha: Tolvar stopped answering while the model was working."},
        {"no JSON", "pictures_memory_error", 503,
         "Tolvar could not load alpha: Tolvar stopped answering while the model was working."},
    };
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round registers a new provider under the same id, so each answer comes from its
        // own case's body. The rig is built once and serves all the cases.
        rig.registry->register_provider(std::make_shared<RefusingLocal>(c.body));
        auto answer = rig.backend->chat(ask(2));
        ASSERT_FALSE(answer);
        const auto error = local_api::model_unavailable(answer.error(), "alpha");
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.message, c.message);
    }
}

// Asks the system for a free loopback port. The address starts zeroed, so bind sees port 0 and
// picks one; getsockname writes the choice back, and the close frees the port for the server to
// listen on.
std::uint16_t unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The port is in network byte order in the address, and callers want the plain number.
    return ntohs(addr.sin_port);
}

// The caller owns the socket returned and has to close it.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// The whole request as one string, so its size() is also the number of bytes the server receives.
// Content-Length counts the body's bytes only.
std::string post(std::uint16_t port, const std::string& key, const std::string& body) {
    return fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost:{}\r\nAuthorization: Bearer {}\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       port, key, body.size(), body);
}

// Collects until the peer closes, the read fails, or 20 seconds pass with nothing arriving. The
// limit applies to each wait, so a slow answer that keeps sending is read to its end.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // A peer that has closed also makes poll return 1; recv then gives 0 and the loop ends.
    while (::poll(&p, 1, 20'000) == 1) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A running local API server on its own port over a Rig. The control is declared after the rig and
// the ledger, so it is destroyed before them.
struct Served {
    Rig rig;
    std::shared_ptr<network::LedgerStore> ledger = std::make_shared<network::LedgerStore>(rig.host.db);
    std::unique_ptr<local_api::LocalApiControl> control;
    std::uint16_t port = unused_port();

    // Without a backend of its own, a test gets the rig's. It can still change who answers by
    // registering a provider in the rig's registry.
    explicit Served(std::shared_ptr<local_api::Backend> backend = nullptr) {
        auto started = local_api::LocalApiControl::start(
            port, local_api::ServerState{rig.host.db, ledger, backend ? backend : rig.backend, nullptr, 0});
        // The error is only read when the expectation fails, since the streamed part is not
        // evaluated otherwise. After a failure control stays null.
        EXPECT_TRUE(started) << started.error().message();
        if (started) control = std::move(*started);
    }
    // Makes a key with these scopes and returns its secret, or an empty string if that failed. The
    // name "cli" is what the tests look for in the ledger's details.
    std::string key(std::vector<ApiScope> scopes) {
        auto made = rig.host.db->with_conn([&](db::Connection& c) { return local_api::KeyStore(c).create("cli", scopes, 1); });
        return made ? made->secret : "";
    }
    // Runs a query for one number. No value and a failed query both give -1, which a count or a
    // byte total cannot be.
    std::int64_t value(const std::string& sql) {
        return rig.host.db->with_conn([&](db::Connection& c) -> Result<std::int64_t> {
            auto v = c.query_value<std::int64_t>(sql);
            if (!v) return std::unexpected(CoreError::from_sqlite(v.error()));
            return v->value_or(-1);
        }).value_or(-1);
    }
};

// The same body is sent with two keys, and the recording provider shows what the model would have
// been asked in each case.
TEST(LocalApiServer, AMemoryReadingKeyBringsTheMatchingMemoryBeforeTheQuestion) {
    auto recording = std::make_shared<RecordingLocal>();
    Served s;
    s.rig.registry->register_provider(recording);
    ASSERT_TRUE(s.rig.host.db->with_conn([](db::Connection& c) {
        return memory::remember(c, "My cat is called Miso.", MemoryKind::assertion, "seed-1");
    }));
    const std::string body = json::dump(json::Value{
        {"model", "alpha"},
        {"messages", json::Value::array({{{"role", "user"}, {"content", "Earlier"}},
                                         {{"role", "assistant"}, {"content", "Yes"}},
                                         {{"role", "user"}, {"content", "What is my cat called?"}}})}});
    // Both rounds use one server and one stored memory, so the second round's missing block can
    // only come from the key's scopes.
    for (bool memory : {true, false}) {
        auto key = s.key(memory ? std::vector{ApiScope::chat, ApiScope::memory_read} : std::vector{ApiScope::chat});
        int fd = connect_to(s.port);
        auto request = post(s.port, key, body);
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        auto answer = read_to_end(fd);
        ::close(fd);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
        // The request was recorded on another thread, so the list is read under the provider's own
        // lock.
        std::lock_guard lock(recording->mutex);
        const auto& messages = recording->asked.back();
        if (memory) {
            // Fatal, because entries 2 and 3 are read next. The order is "Earlier", "Yes", the
            // memory block as a system message, then the question, so the block goes right before
            // the last message and not at the front.
            ASSERT_EQ(messages.size(), 4u);
            EXPECT_EQ(messages[2].role, providers::Role::system);
            EXPECT_NE(messages[2].content.find("Miso"), std::string::npos) << messages[2].content;
            EXPECT_EQ(messages[3].content, "What is my cat called?");
        } else {
            EXPECT_EQ(messages.size(), 3u);
        }
    }
    // The two queries compare the whole detail, so the row of the memory-reading key is not
    // counted again by the plain one.
    EXPECT_EQ(s.value("SELECT count(*) FROM network_event WHERE detail = 'local key: cli (memory read)'"), 1);
    EXPECT_EQ(s.value("SELECT count(*) FROM network_event WHERE detail = 'local key: cli'"), 1);
}

// Each message as "role:text", with its tool calls and tool-call id.
std::vector<std::string> shown(const std::vector<providers::ChatMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
        std::string line = fmt::format("{}:{}", providers::wire_name(m.role), m.content);
        for (const auto& call : m.tool_calls) line += fmt::format(" call({},{},{})", call.id, call.name, call.arguments);
        if (m.tool_call_id) line += " for " + *m.tool_call_id;
        out.push_back(std::move(line));
    }
    return out;
}

TEST(LocalApiServer, BothFormsReachTheModelAsTheirRulesSay) {
    auto recording = std::make_shared<RecordingLocal>();
    Served s;
    s.rig.registry->register_provider(recording);
    const auto key = s.key({ApiScope::chat});
    struct Case {
        std::string path, body;
        // As shown() writes them. In the chat form a developer message becomes a system one, and
        // "Hel" and "lo" join into "Hello". In the other form the system blocks join into "AB", a
        // tool_use without input gets {}, input keys come out sorted, a tool_result becomes a tool
        // message holding its content as JSON, and an empty system text adds no message.
        std::vector<std::string> messages;
        // The tools as one JSON array. The chat form's go through as sent, while the other form's
        // are rewritten as functions. An entry that is not an object, the 7, still yields one,
        // with a null name and an empty object schema.
        std::string tools;
    };
    const std::vector<Case> cases = {
        {"/v1/chat/completions",
         R"({"model":"alpha","messages":[{"role":"developer","content":"Be brief."},)"
         R"({"role":"user","content":[{"type":"text","text":"Hel"},{"type":"text","text":"lo"}]},)"
         R"({"role":"assistant","content":"Asking.","tool_calls":[{"id":"c1","type":"function","function":{"name":"w","arguments":"{}"}}]},)"
         R"({"role":"tool","tool_call_id":"c1","content":"sunny"}],"tools":[{"type":"function","function":{"name":"w"}}]})",
         // The assistant's tool calls are not carried; the tools go on unchanged.
         {"system:Be brief.", "user:Hello", "assistant:Asking.", "tool:sunny for c1"},
         R"([{"type":"function","function":{"name":"w"}}])"},
        {"/v1/messages",
         R"({"model":"alpha","system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],"messages":[)"
         R"({"role":"user","content":[{"type":"text","text":"Hi "},{"type":"text","text":"there"}]},)"
         R"({"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"t1","name":"find"},)"
         R"({"type":"tool_use","id":"t2","name":"get","input":{"b":1,"a":2}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"found"}]}]},)"
         R"({"role":"user","content":[]}],"tools":[{"name":"find","input_schema":{"type":"object"}},7]})",
         {"system:AB", "user:Hi there", R"(assistant:Let me look. call(t1,find,{}) call(t2,get,{"a":2,"b":1}))",
          R"(tool:[{"text":"found","type":"text"}] for t1)", "user:"},
         R"([{"type":"function","function":{"name":"find","description":"","parameters":{"type":"object"}}},)"
         R"({"type":"function","function":{"name":null,"description":"","parameters":{"type":"object","properties":{}}}}])"},
        {"/v1/messages", R"({"model":"alpha","system":"","messages":[{"role":"user","content":""}]})", {"user:"}, "[]"},
    };
    for (const auto& c : cases) {
        int fd = connect_to(s.port);
        // Sends the key in x-api-key where post() uses a bearer token, and names the host by
        // address. Both paths have to accept this, as every case expects 200.
        auto request = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-api-key: {}\r\nContent-Length: {}\r\n\r\n{}",
                                   c.path, s.port, key, c.body.size(), c.body);
        ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        auto answer = read_to_end(fd);
        ::close(fd);
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << c.path << answer;
        std::lock_guard lock(recording->mutex);
        EXPECT_EQ(shown(recording->asked.back()), c.messages) << c.body;
        // Starts as an array and not as a null value, so that a request without tools is written
        // "[]", as the last case expects.
        json::Value tools = json::Value::array();
        for (const auto& t : recording->tools.back()) tools.push_back(t);
        EXPECT_EQ(json::dump(tools), c.tools);
    }
}

// The client leaves after the first event, and the ledger row then shows how far the server went
// on writing.
TEST(LocalApiServer, AClientGoneMidStreamStopsTheReplyAndItsRowKeepsTheBytesWritten) {
    Served s;
    auto key = s.key({ApiScope::chat});
    const std::string body = json::dump(json::Value{{"model", "alpha"},
                                                    {"stream", true},
                                                    {"max_tokens", 2000},
                                                    {"messages", json::Value::array({{{"role", "user"}, {"content", "Go on"}}})}});
    int fd = connect_to(s.port);
    auto request = post(s.port, key, body);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string got;
    char buf[512];
    // Reads until the first event has come, so the client is sure to leave in the middle of the
    // stream and not before it began.
    while (got.find("data: {") == std::string::npos) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << got;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The row is finished once the call ends; the reply stopped long before 2000 tokens.
    const auto deadline = Clock::now() + 30s;
    std::int64_t out = 0;
    // The row is finished on the server's side some time after the client closes, so it is polled.
    // Both -1, for no value yet, and 0 mean keep waiting.
    while (Clock::now() < deadline) {
        out = s.value("SELECT bytes_out FROM network_event WHERE detail = 'local key: cli'");
        if (out > 0) break;
        std::this_thread::sleep_for(20ms);
    }
    // got holds the status line and headers too. The server must have written at least what
    // arrived here, and may have written more that the client never read.
    EXPECT_GE(out, static_cast<std::int64_t>(got.size()));
    // If each of the 2000 tokens went out as its own event of ten bytes or more, a full reply
    // would reach this limit.
    EXPECT_LT(out, 20'000) << "the reply went on after its client had gone";
    // The bytes received cover the whole request, with its request line and headers, not just the
    // body.
    EXPECT_EQ(s.value("SELECT bytes_in FROM network_event WHERE detail = 'local key: cli'"),
              static_cast<std::int64_t>(request.size()));
}

}  // namespace
}  // namespace tolvar::testing
