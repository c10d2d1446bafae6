// The local API of the running app on 127.0.0.1: keys made over the command
// socket, the server following its setting, every refusal of a raw request
// with its exact body, and chats in both forms answered by the tiny model.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <regex>

#include "ascii.h"
#include "commands/fixture.h"
#include "support/loopback_listener.h"
#include "support/reserved_port.h"
#include "support/tool_run.h"
#include "local_api/backend.h"
#include "local_api/server.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

int dial(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// Everything the server sends until it closes, or until the deadline.
std::string read_all(int fd, std::chrono::milliseconds limit = 20s) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the server did not close in time; got " << out;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) {
            out += "<reset>";
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct Reply {
    int status = 0;
    std::string head, body;
};

Reply parse(const std::string& raw) {
    Reply r;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.body = raw;
        return r;
    }
    r.head = raw.substr(0, end);
    r.body = raw.substr(end + 4);
    if (r.head.starts_with("HTTP/1.1 ")) r.status = std::stoi(r.head.substr(9, 3));
    return r;
}

// Sends the bytes (as far as the server takes them) and reads the answer.
Reply roundtrip(std::uint16_t port, const std::string& bytes) {
    int fd = dial(port);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    auto raw = read_all(fd);
    ::close(fd);
    return parse(raw);
}

std::string request(std::uint16_t port, std::string_view method, std::string_view path, const std::string& key,
                    const std::string& body = "", const std::string& extra = "") {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, path, port);
    if (!key.empty()) out += "Authorization: Bearer " + key + "\r\n";
    out += extra;
    if (!body.empty() || method == "POST") out += fmt::format("Content-Length: {}\r\n", body.size());
    return out + "\r\n" + body;
}

std::string openai_error(std::string_view type, std::string_view message) {
    return json::dump(json::Value{{"error", {{"message", message}, {"type", type}}}});
}

std::string anthropic_error(std::string_view type, std::string_view message) {
    return json::dump(json::Value{{"error", {{"message", message}, {"type", type}}}, {"type", "error"}});
}

// One app for the suite: its start and the tiny model's import are the slow part.
class LocalApi : public RunningApp {
protected:
    static inline RunningApp* shared = nullptr;
    static inline std::string model, secret, key_id;
    static inline std::uint16_t port = 0;
    static inline ReservedPort* reserved = nullptr;  // the app's server port, free until it binds it

    class Holder : public RunningApp {
    public:
        void TestBody() override {}
        using RunningApp::call;
        using RunningApp::data;
        using RunningApp::ok;
        using RunningApp::refused;
        using RunningApp::script;
        using RunningApp::start;
        using RunningApp::then_replies;
        using RunningApp::stop;
        using RunningApp::use_tiny_model;
        void begin() { SetUp(); }
        pid_t pid() const { return RunningApp::app->pid(); }
    };

    static Holder& app() { return *static_cast<Holder*>(shared); }

    static void SetUpTestSuite() { begin_suite(false); }
    // With `scripted`, the engine answers from the app's script in place of
    // the model, so a test can hold an answer while it runs.
    static void begin_suite(bool scripted) {
        auto* holder = new Holder();
        shared = holder;
        holder->begin();
        if (scripted)
            holder->start({{"TOLVAR_ENGINE_SCRIPT", holder->script().string()}});
        else
            holder->start();
        model = holder->use_tiny_model();
        auto made = holder->ok("local_api_key_create", {{"name", "cli"}, {"scopes", {"chat"}}});
        secret = made.value("secret", "");
        key_id = made["key"].value("id", "");
        reserved = new ReservedPort;
        port = static_cast<std::uint16_t>(reserved->port());
        holder->ok("settings_set", {{"patch", {{"localServer", {{"enabled", true}, {"port", port}}}}}});
    }
    static void TearDownTestSuite() {
        app().stop();
        delete shared;
        shared = nullptr;
        delete reserved;
        reserved = nullptr;
    }

    void SetUp() override {}

    // The local_api rows of the ledger, newest first: detail, bytes in, bytes out.
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> rows() {
        auto conn = open_app_store(app().data());
        std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
        if (!conn) {
            ADD_FAILURE() << "the store could not be read";
            return out;
        }
        auto stmt = conn->prepare(
            "SELECT coalesce(detail, ''), bytes_in, bytes_out FROM network_event WHERE purpose = 'local_api' ORDER BY "
            "at_ms DESC, rowid DESC");
        while (stmt && stmt->step().value_or(false)) out.emplace_back(stmt->text(0), stmt->int64(1), stmt->int64(2));
        return out;
    }
    std::size_t allowed_rows() {
        std::size_t n = 0;
        for (auto& [detail, in, out] : rows())
            if (detail.starts_with("local key:")) ++n;
        return n;
    }

    json::Value chat_body(bool stream, int max_tokens = 3) {
        return {{"model", model},
                {"messages", json::Value::array({{{"role", "user"}, {"content", "Say hi"}}})},
                {"max_tokens", max_tokens},
                {"temperature", 0},
                {"stream", stream}};
    }
};

TEST(LocalApiReport, AServerNotServingReportsTheSetPort) {
    using local_api::Status;
    struct Case {
        std::optional<Status> status;
        bool running;
        std::uint16_t port;
        std::string address;
        json::Value error;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, false, 4242, "", nullptr},
             {Status{Status::Kind::stopped, 4242, ""}, false, 4242, "", nullptr},
             {Status{Status::Kind::starting, 5000, ""}, false, 4242, "", nullptr},
             {Status{Status::Kind::running, 5000, ""}, true, 5000, "http://127.0.0.1:5000/v1", nullptr},
             {Status{Status::Kind::failed, 5000, "taken"}, false, 5000, "", "taken"},
         }) {
        auto j = local_api::to_json(local_api::report_of(c.status, 4242));
        EXPECT_EQ(j["running"], c.running);
        EXPECT_EQ(j["port"], c.port);
        EXPECT_EQ(j["address"], c.address);
        EXPECT_EQ(j["error"], c.error);
    }
}

TEST_F(LocalApi, KeysAreMadeListedAndRevokedOverTheCommandSocket) {
    EXPECT_EQ(secret.size(), 68u);
    // Two processes of the tool make two secrets; the table shows neither.
    const std::string dir = shell_quote(app().data().string());
    auto one = run_tool("local-api key " + dir + " tool-one");
    auto two = run_tool("local-api key " + dir + " tool-two --memory");
    ASSERT_EQ(one.status, 0) << one.text;
    ASSERT_EQ(two.status, 0) << two.text;
    const std::string first = one.json.value("secret", ""), second = two.json.value("secret", "");
    EXPECT_EQ(first.size(), 68u);
    EXPECT_NE(first, second);
    EXPECT_EQ(two.json["key"]["scopes"], (json::Value{"chat", "memory:read"}));
    auto table = run_tool("sql " + dir + " " + shell_quote("SELECT * FROM local_api_key WHERE name = 'tool-one'"));
    ASSERT_EQ(table.status, 0);
    EXPECT_EQ(table.text.find(first.substr(12)), std::string::npos) << table.text;
    EXPECT_NE(table.text.find(first.substr(0, 12)), std::string::npos) << table.text;
    for (const auto& id : {one.json["key"]["id"], two.json["key"]["id"]}) app().ok("local_api_key_revoke", {{"id", id}});

    auto listed = app().ok("local_api_keys_list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("secret"));
    EXPECT_EQ(listed[0]["prefix"], secret.substr(0, 12));
    EXPECT_EQ(app().refused("local_api_key_create", {{"name", "x"}, {"scopes", {"chat", "admin"}}}),
              invalid("scopes", "local_api_key_create", "unknown variant `admin`, expected one of `chat`, `memory:read`"));

    // A revoked key is refused at once.
    auto spare = app().ok("local_api_key_create", {{"name", "spare"}, {"scopes", {{{"chat", nullptr}}}}});
    const std::string spare_secret = spare.value("secret", "");
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", spare_secret)).status, 200);
    EXPECT_EQ(app().ok("local_api_key_revoke", {{"id", spare["key"]["id"]}}), true);
    EXPECT_EQ(app().ok("local_api_key_revoke", {{"id", spare["key"]["id"]}}), false);
    auto after = roundtrip(port, request(port, "GET", "/v1/models", spare_secret));
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, openai_error("invalid_api_key", "This key is not valid. Make a key in Tolvar, Settings, Developer."));
}

TEST_F(LocalApi, ModelsAreListedWithTheKeyAndTheKeysLastUseMoves) {
    EXPECT_EQ(app().ok("local_api_status"),
              (json::Value{{"running", true},
                           {"port", port},
                           {"address", fmt::format("http://127.0.0.1:{}/v1", port)},
                           {"error", nullptr},
                           {"loadFailure", nullptr}}));
    const auto before = app().ok("local_api_keys_list")[0]["lastUsedMs"];
    auto reply = roundtrip(port, request(port, "GET", "/v1/models", secret));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The id a program sends back, and beside it the name the Library shows,
    // made readable from the stored one as the window makes it.
    const auto installed = app().ok("models_installed")[0];
    const std::string shown_name = installed["displayName"];
    EXPECT_NE(shown_name, model);
    EXPECT_NE(shown_name, installed.value("name", "")) << "the stored name, not the one the window shows";
    EXPECT_EQ(reply.body, json::dump(json::Value{
                              {"data", json::Value::array({{{"id", model}, {"name", shown_name}, {"object", "model"}, {"owned_by", "tolvar"}}})},
                              {"object", "list"}}));
    auto after = app().ok("local_api_keys_list")[0]["lastUsedMs"];
    ASSERT_TRUE(after.is_number()) << after;
    if (before.is_number()) {
        EXPECT_GE(after.get<std::int64_t>(), before.get<std::int64_t>());
    }
}

TEST_F(LocalApi, EveryBadRequestIsRefusedWithItsOwnBody) {
    const std::string mal = openai_error("malformed_request", "The request could not be read: malformed HTTP.");
    const std::string large = openai_error("too_large", "The request is too large. The limit is 1 MB.");
    const std::string head_large =
        openai_error("too_large", "The request's headers are too large. The limit is 16 KB.");
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    const std::string bad_body = openai_error("invalid_request_error", std::string(
                                                                          "The request could not be read: the request body is not valid JSON."));
    auto chat = [&](const std::string& body) { return request(port, "POST", "/v1/chat/completions", secret, body); };
    const std::string msgs = R"("messages":[{"role":"user","content":"hi"}])";
    auto left_out = [](const char* type) {
        return fmt::format("Tolvar's local API takes text only, so the model would not see the request's {} part. Send "
                           "the text alone, or ask about pictures and files in the Tolvar window.",
                           type);
    };
    struct Case {
        std::string name, bytes;
        int status;
        std::string body;
    };
    const auto rows_before = allowed_rows();
    const std::vector<Case> cases = {
        {"head of 16385 bytes", "GET /v1/models HTTP/1.1\r\n" + host + "X-Pad: " + std::string(16'385, 'a'), 413,
         head_large},
        // The refused body is sent all the same: the answer must still arrive.
        {"body above 1 MB",
         fmt::format("POST /v1/chat/completions HTTP/1.1\r\n{}Content-Length: 1048577\r\n\r\n{}", host,
                     std::string(1'048'577, 'b')),
         413, large},
        {"transfer-encoding", request(port, "GET", "/v1/models", secret, "", "Transfer-Encoding: identity\r\n"), 400, mal},
        {"HTTP/2", fmt::format("GET /v1/models HTTP/2\r\n{}\r\n", host), 400, mal},
        {"two spaces", fmt::format("GET  /v1/models HTTP/1.1\r\n{}\r\n", host), 400, mal},
        {"header name with a space", fmt::format("GET /v1/models HTTP/1.1\r\n{}Bad Name: x\r\n\r\n", host), 400, mal},
        {"host without port", "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret + "\r\n\r\n",
         421, openai_error("misdirected_request", "host mismatch")},
        {"no host", "GET /v1/models HTTP/1.1\r\nAuthorization: Bearer " + secret + "\r\n\r\n", 421,
         openai_error("misdirected_request", "host mismatch")},
        {"host in capitals",
         fmt::format("GET /v1/models HTTP/1.1\r\nHost: LOCALHOST:{}\r\nAuthorization: Bearer {}\r\n\r\n", port, secret), 421,
         openai_error("misdirected_request", "host mismatch")},
        // The scheme is case-insensitive: the key is read, and the route answers.
        {"lower-case bearer", fmt::format("GET /nope HTTP/1.1\r\n{}Authorization: bearer {}\r\n\r\n", host, secret),
         404, openai_error("not_found", "unknown route")},
        {"BEARER in capitals", fmt::format("GET /nope HTTP/1.1\r\n{}Authorization: BEARER {}\r\n\r\n", host, secret),
         404, openai_error("not_found", "unknown route")},
        // Two Host headers leave the server meant unsaid, whatever the second holds.
        {"host twice", fmt::format("GET /v1/models HTTP/1.1\r\n{}Host: example.com\r\nAuthorization: Bearer {}\r\n\r\n",
                                   host, secret),
         400, mal},
        {"host then an empty host", fmt::format("GET /v1/models HTTP/1.1\r\n{}Host:\r\nAuthorization: Bearer {}\r\n\r\n",
                                                host, secret),
         400, mal},
        {"HOST and host", fmt::format("GET /v1/models HTTP/1.1\r\nHOST: 127.0.0.1:{}\r\nhost: 127.0.0.1:{}\r\n"
                                      "Authorization: Bearer {}\r\n\r\n", port, port, secret),
         400, mal},
        {"no key on /v1/messages", fmt::format("POST /v1/messages HTTP/1.1\r\n{}Content-Length: 0\r\n\r\n", host), 401,
         anthropic_error("authentication_error", "A key is needed to use Tolvar. Make one in Settings, Developer.")},
        {"401 before 404", fmt::format("GET /nope HTTP/1.1\r\n{}\r\n", host), 401,
         openai_error("invalid_api_key", "This key is not valid. Make a key in Tolvar, Settings, Developer.")},
        {"unknown route", request(port, "GET", "/nope", secret), 404, openai_error("not_found", "unknown route")},
        {"x-api-key empty falls back", request(port, "GET", "/nope", secret, "", "x-api-key: \r\n"), 404,
         openai_error("not_found", "unknown route")},
        {"GET of chat", request(port, "GET", "/v1/chat/completions", secret), 405,
         openai_error("method_not_allowed", "POST is required")},
        {"POST of models", request(port, "POST", "/v1/models", secret), 405,
         openai_error("method_not_allowed", "GET is required")},
        {"not JSON", chat("{"), 400, bad_body},
        {"repeated member", chat(fmt::format(R"({{"model":"{}","model":"{}",{}}})", model, model, msgs)), 400, bad_body},
        {"null messages", chat(fmt::format(R"({{"model":"{}","messages":null}})", model)), 400, bad_body},
        {"no model", chat(fmt::format(R"({{{}}})", msgs)), 400,
         openai_error("invalid_request_error", "The request could not be read: model is required.")},
        {"max_tokens below zero", chat(fmt::format(R"({{"model":"{}",{},"max_tokens":-1}})", model, msgs)), 400,
         openai_error("invalid_request_error", "The request could not be read: max_tokens is out of range.")},
        {"temperature past a float", chat(fmt::format(R"({{"model":"{}",{},"temperature":1e39}})", model, msgs)), 400,
         openai_error("invalid_request_error", "The request could not be read: temperature is out of range.")},
        // What the engine refuses is the caller's to mend, named as it said it.
        {"temperature below zero", chat(fmt::format(R"({{"model":"{}",{},"temperature":-0.0001}})", model, msgs)), 400,
         openai_error("invalid_request_error", R"(The request was refused: "temperature" must be a number of at least 0.)")},
        {"top_p above one", chat(fmt::format(R"({{"model":"{}",{},"top_p":1.0001}})", model, msgs)), 400,
         openai_error("invalid_request_error", R"(The request was refused: "top_p" must be a number from 0 to 1.)")},
        {"Anthropic max_tokens past 32 bits",
         request(port, "POST", "/v1/messages", secret,
                 fmt::format(R"({{"model":"{}","max_tokens":4294967296,"messages":[{{"role":"user","content":"x"}}]}})",
                             model)),
         400, anthropic_error("invalid_request_error", "The request could not be read: max_tokens is out of range.")},
        {"Anthropic no model", request(port, "POST", "/v1/messages", secret, R"({"messages":[{"role":"user","content":"x"}]})"),
         400, anthropic_error("invalid_request_error", "The request could not be read: model is required.")},
        {"no messages", chat(fmt::format(R"({{"model":"{}","messages":[],"stream":true,"tools":[{{}}]}})", model)), 400,
         openai_error("invalid_request_error", "The request could not be read: messages must not be empty.")},
        {"stream with tools", chat(fmt::format(R"({{"model":"{}",{},"stream":true,"tools":[{{}}]}})", model, msgs)), 400,
         openai_error("invalid_request_error", "Streaming tool calls are not supported. Ask without streaming.")},
        {"unknown role", chat(fmt::format(R"({{"model":"{}","messages":[{{"role":"critic","content":"x"}}]}})", model)),
         400, openai_error("invalid_request_error", "The request could not be read: unknown role: critic.")},
        {"Anthropic system role",
         request(port, "POST", "/v1/messages", secret,
                 fmt::format(R"({{"model":"{}","max_tokens":3,"messages":[{{"role":"system","content":"x"}}]}})", model)),
         400, anthropic_error("invalid_request_error", "The request could not be read: unknown role: system.")},
        {"Anthropic no messages",
         request(port, "POST", "/v1/messages", secret, fmt::format(R"({{"model":"{}","messages":[]}})", model)), 400,
         anthropic_error("invalid_request_error", "The request could not be read: messages must not be empty.")},
        {"Anthropic unknown model",
         request(port, "POST", "/v1/messages", secret,
                 fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"x"}}]}})", "NoSuch")),
         404, anthropic_error("not_found_error", "The model is not installed on this device.")},
        // A picture is never passed to the model here: said, not left out in silence.
        {"a picture part",
         chat(fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":[{{"type":"text","text":"What is this?"}},)"
                          R"({{"type":"image_url","image_url":{{"url":"data:image/png;base64,iVBORw0KGgo="}}}}]}}]}})",
                          model)),
         400, openai_error("invalid_request_error", left_out("image_url"))},
        {"a sound part",
         chat(fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":[{{"type":"text","text":"Transcribe"}},)"
                          R"({{"type":"input_audio","input_audio":{{"data":"AAAA","format":"wav"}}}}]}}]}})",
                          model)),
         400, openai_error("invalid_request_error", left_out("input_audio"))},
        {"Anthropic picture block",
         request(port, "POST", "/v1/messages", secret,
                 fmt::format(R"({{"model":"{}","max_tokens":3,"messages":[{{"role":"user","content":[)"
                             R"({{"type":"image","source":{{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}}},)"
                             R"({{"type":"text","text":"What is this?"}}]}}]}})",
                             model)),
         400, anthropic_error("invalid_request_error", left_out("image"))},
        {"Anthropic document block",
         request(port, "POST", "/v1/messages", secret,
                 fmt::format(R"({{"model":"{}","max_tokens":3,"messages":[{{"role":"user","content":[)"
                             R"({{"type":"document","source":{{"type":"text","media_type":"text/plain","data":"x"}}}}]}}]}})",
                             model)),
         400, anthropic_error("invalid_request_error", left_out("document"))},
        {"unknown model in another case",
         chat(fmt::format(R"({{"model":"{}",{}}})", ascii::lower(model) == model ? model + "X" : ascii::lower(model), msgs)),
         404, ""},
    };
    for (const auto& c : cases) {
        auto reply = roundtrip(port, c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.head << reply.body;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.name;
        }
    }
    // Only the failed model checks and the two the engine refused left rows.
    EXPECT_EQ(allowed_rows(), rows_before + 4);
}

// A request with a good key whose body never comes.
int stall_body(std::uint16_t port, const std::string& key) {
    int fd = dial(port);
    const std::string head = fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: 100\r\n\r\n",
        port, key);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
}

// Sends the first bytes, waits until the answer has come, sends more (as a
// client still writing its body does) and then reads.
Reply answer_while_sending(std::uint16_t port, const std::string& first, int fd = -1) {
    if (fd < 0) fd = dial(port);
    (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1);
    // A refused request closed at once would reset these sends.
    const std::string more(8 * 1024, 'm');
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(::send(fd, more.data(), more.size(), MSG_NOSIGNAL), static_cast<ssize_t>(more.size()))
            << "send " << i << ": " << std::strerror(errno);
    auto raw = read_all(fd);
    ::close(fd);
    return parse(raw);
}

TEST_F(LocalApi, ARefusalOfAnUnreadRequestReachesAClientStillSending) {
    const std::string large = openai_error("too_large", "The request is too large. The limit is 1 MB.");
    auto head = answer_while_sending(port, "GET /v1/models HTTP/1.1\r\nX-Pad: " + std::string(16'400, 'a'));
    EXPECT_EQ(head.status, 413);
    EXPECT_EQ(head.body, openai_error("too_large", "The request's headers are too large. The limit is 16 KB."));
    auto body = answer_while_sending(
        port, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 9999999\r\n\r\n", port));
    EXPECT_EQ(body.status, 413);
    EXPECT_EQ(body.body, large);
}

// Time until the server closes the connection, feeding it one byte of `bytes`
// every `every` meanwhile; at most `limit`.
std::chrono::milliseconds closed_after(int fd, const std::string& bytes, std::chrono::milliseconds every,
                                       std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() - start < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(every.count())) == 1) {
            char c;
            if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) break;
            continue;
        }
        if (sent < bytes.size()) (void)::send(fd, bytes.data() + sent++, 1, MSG_NOSIGNAL);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(LocalApi, IdleOrTricklingClientsNeverCrowdOutAClientWithAKey) {
    // A thousand connections that never send a byte, then a real client.
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) idle.push_back(dial(port));
    const auto start = std::chrono::steady_clock::now();
    auto models = roundtrip(port, request(port, "GET", "/v1/models", secret));
    EXPECT_EQ(models.status, 200) << models.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Bodies that never come hold no slot: beside four, a request without a
    // key is told why and one with the key is answered.
    std::vector<int> holders;
    const auto held = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) holders.push_back(stall_body(port, secret));
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", "")).status, 401);
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", secret)).status, 200);
    for (int fd : idle) ::close(fd);

    // A body or a head sent a byte at a time is cut at its whole deadline,
    // however recently the last byte came.
    // The three connections are timed side by side: each deadline is its own.
    std::vector<std::future<std::chrono::milliseconds>> heads;
    for (const auto& bytes : {std::string(), request(port, "GET", "/v1/models", secret)})
        heads.push_back(std::async(std::launch::async, [fd = dial(port), bytes] {
            const auto took = closed_after(fd, bytes, 300ms, 12s);
            ::close(fd);
            return took;
        }));
    (void)closed_after(holders[0], std::string(100, ' '), 300ms, 20s);
    const auto body_time = std::chrono::steady_clock::now() - held;
    EXPECT_GE(body_time, local_api::body_deadline - 1s);
    EXPECT_LT(body_time, local_api::body_deadline + 2s);
    for (int fd : holders) ::close(fd);
    for (const char* name : {"silent", "trickled head"}) {
        const auto took = heads.front().get();
        heads.erase(heads.begin());
        EXPECT_GE(took, local_api::head_deadline - 1s) << name;
        EXPECT_LT(took, local_api::head_deadline + 2s) << name;
    }
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", secret)).status, 200);
}

// However a client's bytes arrive within the deadlines, its one request is
// read whole and answered once: a byte per write, a head of exactly the
// limit with its body behind it in the same write, a client that half-closes
// once it has sent, or one that sends three requests on one connection.
TEST_F(LocalApi, ARequestIsAnsweredOnceHoweverItsBytesArrive) {
    const std::string models = request(port, "GET", "/v1/models", secret);
    const std::string bad_body = openai_error("invalid_request_error",
                                              "The request could not be read: the request body is not valid JSON.");
    // Heads padded to exactly the limit, ending blank line included.
    auto padded = [&](std::string head, const std::string& body) {
        head += "X-Pad: ";
        head += std::string(local_api::max_head_bytes - head.size() - 4, 'p') + "\r\n\r\n";
        return head + body;
    };
    const std::string auth = fmt::format("Host: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n", port, secret);
    const std::string exact = padded("GET /v1/models HTTP/1.1\r\n" + auth, "");
    const std::string exact_post = padded("POST /v1/chat/completions HTTP/1.1\r\n" + auth + "Content-Length: 1\r\n", "{");
    ASSERT_EQ(exact.size(), local_api::max_head_bytes);
    const std::string chat = request(port, "POST", "/v1/chat/completions", secret, "{");
    struct Case {
        std::string name, bytes;
        std::size_t piece;  // bytes per write; 0: all at once
        bool half_close;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"in one write", models, 0, false, 200, ""},
             {"a byte per write", models, 1, false, 200, ""},
             {"head and body apart", chat, chat.size() - 1, false, 400, bad_body},
             {"whole, then half-closed", chat, 0, true, 400, bad_body},
             {"head of exactly the limit", exact, 0, false, 200, ""},
             {"head of exactly the limit, its body in the same write", exact_post, 0, false, 400, bad_body},
             {"three requests on one connection", models + models + models, 0, false, 200, ""},
         }) {
        const int fd = dial(port);
        int no_delay = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
        const std::size_t piece = c.piece ? c.piece : c.bytes.size();
        for (std::size_t at = 0; at < c.bytes.size(); at += piece)
            ASSERT_GT(::send(fd, c.bytes.data() + at, std::min(piece, c.bytes.size() - at), MSG_NOSIGNAL), 0) << c.name;
        if (c.half_close) ::shutdown(fd, SHUT_WR);
        const auto raw = read_all(fd);
        ::close(fd);
        const auto reply = parse(raw);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << raw;
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body) << c.name;
        }
        std::size_t answers = 0;
        for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++answers;
        EXPECT_EQ(answers, 1u) << c.name << ": " << raw;
        EXPECT_EQ(raw.find("<reset>"), std::string::npos) << c.name;
    }
}

// The cap of connections still coming from one peer address, as the app
// (which has this process's open-file limit) applies it.
std::size_t peer_cap() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    return std::min({local_api::max_unfinished_per_peer, local_api::max_unfinished,
                     static_cast<std::size_t>(files.rlim_cur / 4)});
}

// A flood of new connections, silent or each sending one byte and stopping,
// beyond the peer's cap: the quietest go first, so a client whose head comes
// in two writes keeps its place however many come after its first.
TEST_F(LocalApi, AFloodPushesOutTheQuietestConnectionsNotAClientThatSentBytes) {
    const std::string bytes = request(port, "GET", "/v1/models", secret);
    const std::size_t half = bytes.size() / 2;
    const std::size_t cap = peer_cap();
    for (const std::string flood_sends : {"", "G"}) {
        std::vector<int> flood;
        auto dial_flood = [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                flood.push_back(dial(port));
                if (!flood_sends.empty()) (void)::send(flood.back(), flood_sends.data(), flood_sends.size(), MSG_NOSIGNAL);
            }
        };
        const auto first_dialled = std::chrono::steady_clock::now();
        dial_flood(cap - 1);
        const int client = dial(port);
        ASSERT_EQ(::send(client, bytes.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
        dial_flood(cap / 2);
        ASSERT_EQ(::send(client, bytes.data() + half, bytes.size() - half, MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size() - half));
        const auto reply = parse(read_all(client));
        ::close(client);
        EXPECT_EQ(reply.status, 200) << "flood sending \"" << flood_sends << "\": " << reply.body;
        // The first of the flood went to make room: the server closed it.
        // Its own head deadline would close it too, so it is waited for only
        // until shortly before that deadline: a server that lost the
        // address's cap keeps it open that long.
        const auto before_its_deadline = first_dialled + local_api::head_deadline - 300ms;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(before_its_deadline -
                                                                                std::chrono::steady_clock::now());
        ASSERT_GT(left.count(), 0) << "the flood took longer than the first connection's deadline";
        char c;
        pollfd p{flood.front(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, static_cast<int>(left.count())), 1) << "the quietest connection was kept";
        EXPECT_LE(::recv(flood.front(), &c, 1, MSG_DONTWAIT), 0) << "the quietest connection was kept";
        for (int fd : flood) ::close(fd);
    }
}

// A connection to the port from another loopback address (all of 127/8 is
// this computer's).
int dial_from(std::uint16_t port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
}

// Each peer address has its own cap: a flood from one, twice its cap, does
// not push out a client from another that has sent only half its head and
// is, by then, the quietest of all.
TEST_F(LocalApi, AFloodFromOneAddressLeavesAnotherAddressItsPlaces) {
    const std::string bytes = request(port, "GET", "/v1/models", secret);
    const std::size_t half = bytes.size() / 2;
    const int client = dial_from(port, "127.0.0.2");
    ASSERT_EQ(::send(client, bytes.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
    std::vector<int> flood;
    for (std::size_t i = 0; i < 2 * peer_cap(); ++i) {
        flood.push_back(dial(port));
        (void)::send(flood.back(), "G", 1, MSG_NOSIGNAL);
    }
    ASSERT_EQ(::send(client, bytes.data() + half, bytes.size() - half, MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size() - half));
    const auto reply = parse(read_all(client));
    ::close(client);
    for (int fd : flood) ::close(fd);
    EXPECT_EQ(reply.status, 200) << reply.body;
}

// The threads of a process, from its /proc entry.
std::size_t threads_of(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) ++n;
    return n;
}

// Whole requests knocking with no key, with a text no key can be, or with
// one of a key's form that was never made, sent by many threads as fast as
// they are answered: the first are refused without a place in the queue, the
// last cannot take the places kept for keys found good, so a client with a
// key that has been served once is served beside them every time, at once.
TEST_F(LocalApi, KnocksWithoutAUsableKeyLeaveAClientWithAKeyServed) {
    const std::string refused = openai_error("invalid_api_key", "This key is not valid. Make a key in Tolvar, Settings, Developer.");
    struct Knock {
        const char* name;
        std::string key;
        bool queued;  // whether it waits for a worker's check of its key
    };
    const std::vector<Knock> knocks{{"no key", "", false},
                                    {"a short key", "tlv-0123", false},
                                    {"a key with capitals", "tlv-" + std::string(64, 'A'), false},
                                    {"a key a digit too long", "tlv-" + std::string(65, '0'), false},
                                    {"a key never made", "tlv-" + std::string(64, '0'), true}};
    ASSERT_EQ(roundtrip(port, request(port, "GET", "/v1/models", secret)).status, 200);
    const std::size_t threads_before = threads_of(app().pid());
    for (const auto& knock : knocks) {
        EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", knock.key)).body, refused) << knock.name;
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0}, busy{0};
        std::vector<std::thread> flood;
        for (int i = 0; i < 48; ++i)
            flood.emplace_back([&] {
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
                    auto reply = roundtrip(port, request(port, "GET", "/v1/models", knock.key));
                    (reply.status == 503 ? busy : answered).fetch_add(1);
                }
            });
        const auto flooding = std::chrono::steady_clock::now() + 10s;
        while (answered.load() < 200 && std::chrono::steady_clock::now() < flooding) std::this_thread::sleep_for(5ms);
        for (int i = 0; i < 20; ++i) {
            const auto began = std::chrono::steady_clock::now();
            const auto reply = roundtrip(port, request(port, "GET", "/v1/models", secret));
            EXPECT_EQ(reply.status, 200) << knock.name << ", try " << i << ": " << reply.body;
            EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << knock.name << ", try " << i;
        }
        EXPECT_LE(threads_of(app().pid()), threads_before + 2) << knock.name;
        stop.store(true);
        for (auto& t : flood) t.join();
        // Refused before the queue, a knock is never told busy.
        if (!knock.queued) {
            EXPECT_EQ(busy.load(), 0) << knock.name;
        }
    }
}

// Bodies still coming hold at most their budget in all: the request whose
// bytes take them past it pushes out the quietest of them, which is told
// busy, and every other is kept whole and answered once its last byte comes.
TEST_F(LocalApi, BodiesStillComingHoldAtMostTheirBudget) {
    const std::size_t size = local_api::max_body_bytes;
    const std::string whole = request(port, "POST", "/v1/chat/completions", secret, std::string(size, '{'));
    const std::string sent = whole.substr(0, whole.size() - 1);
    const std::size_t fit = local_api::max_pending_body_bytes / (size - 1);
    std::vector<int> fds;
    for (std::size_t i = 0; i <= fit; ++i) {
        fds.push_back(dial(port));
        ASSERT_EQ(::send(fds.back(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size())) << i;
    }
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    ASSERT_EQ(::poll(polls.data(), polls.size(), 10'000), 1) << "none or more than one was pushed out";
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (polls[i].revents) {
            const auto busy = parse(read_all(fds[i], 5s));
            EXPECT_EQ(busy.status, 503) << i;
            EXPECT_EQ(busy.body, openai_error("model_unavailable", std::string(local_api::busy_text)));
        } else {
            ASSERT_EQ(::send(fds[i], "{", 1, MSG_NOSIGNAL), 1);
            EXPECT_EQ(parse(read_all(fds[i])).status, 400) << i;
        }
        ::close(fds[i]);
    }
}

// Another program on this computer that opens connections as fast as it can
// for at most 30 s, keeping the newest `most` open: each sends `first` on
// connecting and then one more byte of `rest` (if any) each second.
class Flood {
public:
    Flood(std::uint16_t port, std::string first, std::string rest, std::size_t most)
        : thread_([=, this] { run(port, first, rest, most); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    // Waits until at least n have been opened (or the flood has ended).
    bool opened(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (count_.load() < n && !ended_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return count_.load() >= n;
    }
    std::size_t count() const { return count_.load(); }

private:
    void run(std::uint16_t port, const std::string& first, const std::string& rest, std::size_t most) {
        const auto start = std::chrono::steady_clock::now();
        auto next_trickle = start + 1s;
        std::size_t sent = 0;
        while (!stop_.load() && std::chrono::steady_clock::now() - start < 30s) {
            if (!rest.empty() && std::chrono::steady_clock::now() >= next_trickle) {
                for (int fd : fds_) (void)::send(fd, rest.data() + sent % rest.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                ++sent;
                next_trickle += 1s;
            }
            // At its most it goes on: the oldest makes way for a new one.
            if (fds_.size() >= most) {
                ::close(fds_.front());
                fds_.pop_front();
            }
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            // A connect held in a full listen queue gives up after a second.
            timeval limit{1, 0};
            (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                continue;
            }
            if (!first.empty()) (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            fds_.push_back(fd);
            ++count_;
        }
        ended_ = true;
    }

    std::atomic<bool> stop_{false}, ended_{false};
    std::atomic<std::size_t> count_{0};
    std::deque<int> fds_;
    std::thread thread_;
};

// Connections that are silent, send a byte and stop, send a byte a second,
// or send a whole head with the key whose body never comes: thousands of
// them, still coming while a real client asks five times. Each time it is
// answered within two seconds, and the app's threads stay as they were.
TEST_F(LocalApi, AFloodOfConnectionsLeavesTheRealClientServedAndTheThreadsBounded) {
    const std::string real = request(port, "GET", "/v1/models", secret);
    const std::string stalled = fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: 100\r\n\r\n",
        port, secret);
    struct Case {
        std::string name, first, rest;
    };
    // About as many as the program that found this held open.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const std::size_t most = std::min<std::size_t>(6000, files.rlim_cur / 3);
    const pid_t pid = app().pid();
    const std::size_t threads_before = threads_of(pid);
    for (const auto& c : std::vector<Case>{{"silent", "", ""},
                                           {"one byte", "G", ""},
                                           {"a byte a second", "G", real.substr(1)},
                                           {"whole heads with the key, bodies stalled", stalled, ""}}) {
        Flood flood(port, c.first, c.rest, most);
        (void)flood.opened(most);
        std::size_t most_threads = 0;
        for (int i = 0; i < 5; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto reply = roundtrip(port, real);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(reply.status, 200) << c.name << ", try " << i << ": " << reply.head << reply.body;
            EXPECT_LT(took, 2s) << c.name << ", try " << i;
            most_threads = std::max(most_threads, threads_of(pid));
        }
        EXPECT_GE(flood.count(), most) << c.name << ": the flood was held back";
        EXPECT_LE(most_threads, threads_before + 4) << c.name << ": the app went from " << threads_before << " threads";
    }
}

TEST_F(LocalApi, TheOpenAiFormAnswersWholeAndStreamedAndRecordsEachChat) {
    const auto rows_before = allowed_rows();
    auto whole = roundtrip(port, request(port, "POST", "/v1/chat/completions", secret, chat_body(false).dump()));
    ASSERT_EQ(whole.status, 200) << whole.body;
    auto answer = json::parse(whole.body);
    ASSERT_TRUE(answer) << whole.body;
    EXPECT_EQ((*answer)["object"], "chat.completion");
    EXPECT_TRUE((*answer)["id"].get<std::string>().starts_with("chatcmpl-msg_"));
    EXPECT_EQ((*answer)["model"], model);
    EXPECT_EQ((*answer)["choices"][0]["message"]["role"], "assistant");
    EXPECT_EQ(whole.body, json::dump(json::sorted_members(*answer)));

    auto streamed = roundtrip(port, request(port, "POST", "/v1/chat/completions", secret, chat_body(true).dump()));
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    EXPECT_NE(streamed.head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_TRUE(streamed.body.ends_with("data: [DONE]\n\n")) << streamed.body;
    std::regex last(R"re(data: (\{[^\n]*"finish_reason":"(stop|length)"[^\n]*\})\n\n)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(streamed.body, m, last)) << streamed.body;
    auto final_chunk = json::parse(m[1].str());
    EXPECT_EQ((*final_chunk)["choices"][0]["delta"], json::Value::object());
    EXPECT_EQ((*final_chunk)["object"], "chat.completion.chunk");

    // A replayed tool turn without content and a "developer" message are read.
    json::Value replay = {{"model", model},
                          {"max_completion_tokens", 2},
                          {"messages",
                           json::Value::array({{{"role", "developer"}, {"content", "Be brief."}},
                                               {{"role", "user"}, {"content", "Weather?"}},
                                               {{"role", "assistant"},
                                                {"content", nullptr},
                                                {"tool_calls", json::Value::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "w"}, {"arguments", "{}"}}}}})}},
                                               {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "sunny"}}})}};
    auto replayed = roundtrip(port, request(port, "POST", "/v1/chat/completions", secret, replay.dump()));
    ASSERT_EQ(replayed.status, 200) << replayed.body;
    // The newer name of the token limit holds when the older is absent.
    auto replay_answer = json::parse(replayed.body);
    ASSERT_TRUE((*replay_answer)["usage"].is_object()) << replayed.body;
    EXPECT_LE((*replay_answer)["usage"]["completion_tokens"].get<int>(), 2);

    // The name the model list shows beside the id is taken for the id.
    const std::string shown_name = app().ok("models_installed")[0]["displayName"];
    ASSERT_NE(shown_name, model);
    auto by_name = chat_body(false);
    by_name["model"] = shown_name;
    auto named = roundtrip(port, request(port, "POST", "/v1/chat/completions", secret, by_name.dump()));
    ASSERT_EQ(named.status, 200) << named.body;
    EXPECT_EQ((*json::parse(named.body))["model"], model);

    auto after = rows();
    EXPECT_EQ(allowed_rows(), rows_before + 4);
    auto [detail, in, out] = after.front();
    EXPECT_EQ(detail, "local key: cli");
    EXPECT_GT(in, 0);
    EXPECT_EQ(static_cast<std::size_t>(out), named.head.size() + 4 + named.body.size());
}

// A prompt past the model's context is the caller's to shorten, in both
// forms: not a model that could not load.
TEST_F(LocalApi, APromptLongerThanTheContextIsRefusedAsTheCallers) {
    std::string words;
    while (words.size() < 600'000) words += "lorem ipsum dolor ";
    const json::Value messages = json::Value::array({{{"role", "user"}, {"content", words}}});
    const auto openai = roundtrip(
        port, request(port, "POST", "/v1/chat/completions", secret, json::Value{{"model", model}, {"messages", messages}}.dump()));
    const auto anthropic = roundtrip(port, request(port, "POST", "/v1/messages", secret,
                                                   json::Value{{"model", model}, {"max_tokens", 3}, {"messages", messages}}.dump()));
    for (const auto* reply : {&openai, &anthropic}) {
        EXPECT_EQ(reply->status, 400) << reply->body;
        auto body = json::parse(reply->body);
        ASSERT_TRUE(body && body->is_object()) << reply->body;
        EXPECT_EQ((*body)["error"].value("type", ""), "invalid_request_error") << reply->body;
        EXPECT_TRUE((*body)["error"].value("message", "").starts_with("The request is too long for the model's context: "))
            << reply->body;
        EXPECT_EQ(reply->body.find("try increasing it"), std::string::npos) << "the engine's own words: " << reply->body;
    }
}

// A history of messages that each fit and together do not, in scripts
// whose tokens outnumber their letters, is the caller's to shorten as one
// long prompt is; the next short request is answered at once.
TEST_F(LocalApi, ALongHistoryOfMessagesThatFitAloneIsRefusedAsTheCallersAndTheNextRequestIsAnswered) {
    const std::vector<std::pair<std::string, std::string>> units = {
        {"latin", "tide rows east of the quay, "},
        {"arabic", "\xd8\xa7\xd9\x84\xd9\x85\xd8\xaf "},
        {"emoji", "\xf0\x9f\x8c\x8a"},
    };
    for (const auto& [name, unit] : units) {
        json::Value messages = json::Value::array();
        for (int turn = 0; turn < 240; ++turn) {
            std::string text;
            while (text.size() < 2'000) text += unit;
            messages.push_back({{"role", turn % 2 ? "assistant" : "user"}, {"content", text}});
        }
        messages.push_back({{"role", "user"}, {"content", "And now?"}});
        const auto reply = roundtrip(port, request(port, "POST", "/v1/chat/completions", secret,
                                                   json::Value{{"model", model}, {"max_tokens", 3}, {"messages", messages}}.dump()));
        if (reply.status != 200) {
            EXPECT_EQ(reply.status, 400) << name << ": " << reply.body;
            auto body = json::parse(reply.body);
            ASSERT_TRUE(body && body->is_object()) << name << ": " << reply.body;
            EXPECT_TRUE((*body)["error"].value("message", "").starts_with("The request is too long for the model's context: "))
                << name << ": " << reply.body;
            EXPECT_EQ(reply.body.find("try increasing it"), std::string::npos) << "the engine's own words: " << reply.body;
        }
        const auto after = roundtrip(port, request(port, "POST", "/v1/chat/completions", secret, chat_body(false).dump()));
        EXPECT_EQ(after.status, 200) << name << ": " << after.body;
    }
}

TEST_F(LocalApi, TheAnthropicFormAnswersWholeAndAsItsEventStream) {
    json::Value body = {{"model", model},
                        {"max_tokens", 3},
                        {"system", json::Value::array({{{"type", "text"}, {"text", "Be"}}, {{"type", "text"}, {"text", " brief."}}})},
                        {"messages", json::Value::array({{{"role", "user"}, {"content", "Say hi"}}})}};
    auto whole = roundtrip(port, request(port, "POST", "/v1/messages", "", body.dump(), "x-api-key: " + secret + "\r\n"));
    ASSERT_EQ(whole.status, 200) << whole.body;
    auto answer = json::parse(whole.body);
    EXPECT_EQ((*answer)["type"], "message");
    EXPECT_TRUE((*answer)["id"].get<std::string>().starts_with("msg_msg_"));
    EXPECT_TRUE((*answer)["stop_reason"] == "max_tokens" || (*answer)["stop_reason"] == "end_turn");
    EXPECT_EQ((*answer)["stop_sequence"], nullptr);

    body["stream"] = true;
    auto streamed = roundtrip(port, request(port, "POST", "/v1/messages", secret, body.dump()));
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    std::vector<std::string> events;
    std::regex event_line("event: ([a-z_]+)\n");
    for (auto it = std::sregex_iterator(streamed.body.begin(), streamed.body.end(), event_line); it != std::sregex_iterator(); ++it)
        events.push_back((*it)[1].str());
    ASSERT_GE(events.size(), 5u) << streamed.body;
    EXPECT_EQ(events[0], "message_start");
    EXPECT_EQ(events[1], "content_block_start");
    for (std::size_t i = 2; i + 3 < events.size(); ++i) EXPECT_EQ(events[i], "content_block_delta");
    EXPECT_EQ(std::vector(events.end() - 3, events.end()),
              (std::vector<std::string>{"content_block_stop", "message_delta", "message_stop"}));
}

TEST_F(LocalApi, TheServerFollowsItsSettingAndReportsTheSetPortWhenOff) {
    // A port another program holds is refused with its text.
    {
        const LoopbackListener holder(1);
        ASSERT_GE(holder.fd(), 0);
        const std::uint16_t taken = holder.port();
        EXPECT_EQ(app().refused("settings_set", {{"patch", {{"localServer", {{"enabled", true}, {"port", taken}}}}}}),
                  (json::Value{{"kind", "local_api_port_taken"}, {"port", taken}}));
    }
    EXPECT_EQ(app().ok("local_api_status")["port"], port);

    // Off: not running, the set port reported.
    app().ok("settings_set", {{"patch", {{"localServer", {{"enabled", false}, {"port", port}}}}}});
    auto off = app().ok("local_api_status");
    EXPECT_EQ(off["running"], false);
    EXPECT_EQ(off["port"], port);
    EXPECT_EQ(off["address"], "");

    // On again at once, right after a served call, and again.
    app().ok("settings_set", {{"patch", {{"localServer", {{"enabled", true}, {"port", port}}}}}});
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", secret)).status, 200);
    app().ok("settings_set", {{"patch", {{"localServer", {{"enabled", true}, {"port", port}}}}}});
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", secret)).status, 200);
    EXPECT_EQ(app().ok("local_api_status")["running"], true);
}

TEST_F(LocalApi, AStartWithTheSettingOnServesAtOnce) {
    app().stop();
    app().start();
    EXPECT_EQ(app().ok("local_api_status")["running"], true);
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", secret)).status, 200);
}

TEST_F(LocalApi, WhileLockedOnlyTheModelListIsAnswered) {
    app().ok("app_lock_enable", {{"password", "a long password"}});
    app().ok("app_lock_lock_now");
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", secret)).status, 200);
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/chat/completions", secret)).status, 405);
    auto locked = roundtrip(port, request(port, "POST", "/v1/chat/completions", secret, chat_body(false).dump()));
    EXPECT_EQ(locked.status, 423);
    EXPECT_EQ(locked.body, openai_error("app_locked", "Tolvar is locked"));
    auto anthropic = roundtrip(port, request(port, "POST", "/v1/messages", secret, "{}"));
    EXPECT_EQ(anthropic.body, anthropic_error("app_locked", "Tolvar is locked"));
    app().ok("app_lock_unlock", {{"password", "a long password"}});
    app().ok("app_lock_disable", {{"current", "a long password"}});
}

// A file of the client libraries' tests run against the app; its output.
std::string client_tests(std::uint16_t port, const std::string& secret, const std::string& model, const std::string& file,
                         int& status) {
    const std::string command = fmt::format(
        "LOCAL_API_PORT={} LOCAL_API_KEY={} LOCAL_API_MODEL={} node --test --test-reporter=spec {} 2>&1",
        port, shell_quote(secret), shell_quote(model),
        shell_quote(std::string(TOLVAR_SOURCE_DIR) + "/tests/local_api_sdk/" + file));
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    if (!pipe) {
        status = -1;
        return out;
    }
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    status = ::pclose(pipe);
    return out;
}

TEST_F(LocalApi, ThePublishedClientLibrariesTalkToIt) {
    int status = 0;
    const auto out = client_tests(port, secret, model, "sdk.test.mjs", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("pass 5\n"), std::string::npos) << out;
}

class LocalApiHeld : public LocalApi {
protected:
    static void SetUpTestSuite() { begin_suite(true); }
};

// Four answers in flight (one held by the engine, three waiting for the
// model behind it) hold the four slots: a fifth request with the key is
// turned away busy, in the form the client libraries read, until one ends.
TEST_F(LocalApiHeld, FourAnswersInFlightTurnAFifthAwayBusyUntilOneEnds) {
    const std::filesystem::path go = app().script().string() + ".go";
    app().then_replies({"Hel\n---hold " + go.string() + "---\nlo", "two", "three", "four"});
    const auto rows_before = allowed_rows();
    const std::size_t threads_before = threads_of(app().pid());

    const int first = dial(port);
    const auto stream = request(port, "POST", "/v1/chat/completions", secret, chat_body(true, 20).dump());
    ASSERT_EQ(::send(first, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
    std::string streamed;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (streamed.find("data: {") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{first, POLLIN, 0};
        char buf[4096];
        if (::poll(&p, 1, 100) != 1) continue;
        const auto n = ::recv(first, buf, sizeof buf, 0);
        if (n <= 0) break;
        streamed.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(streamed.find("data: {"), std::string::npos) << "the held answer never began: " << streamed;
    std::vector<std::future<Reply>> behind;
    for (int i = 0; i < 3; ++i)
        behind.push_back(std::async(std::launch::async, [&] {
            return roundtrip(port, request(port, "POST", "/v1/chat/completions", secret, chat_body(false).dump()));
        }));
    // Each answer's row is written once it holds its slot, before the model.
    while (allowed_rows() < rows_before + 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(allowed_rows(), rows_before + 4);

    const auto busy = roundtrip(port, request(port, "GET", "/v1/models", secret));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, openai_error("model_unavailable", std::string(local_api::busy_text)));
    int status = 0;
    const auto out = client_tests(port, secret, model, "busy.test.mjs", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("pass 1\n"), std::string::npos) << out;
    EXPECT_LE(threads_of(app().pid()), threads_before + 4);

    write_file(go, "go");
    const auto held = read_all(first);
    ::close(first);
    EXPECT_TRUE(held.ends_with("data: [DONE]\n\n")) << held;
    for (auto& reply : behind) EXPECT_EQ(reply.get().status, 200);
    EXPECT_EQ(roundtrip(port, request(port, "GET", "/v1/models", secret)).status, 200);
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// A request refused for its length in every form a caller sends it (the
// instructions alone past the context, an answer asked as a stream, the
// instructions in each form's own field) is the caller's to shorten in
// words, and the next short request of each form is answered at once.
TEST_F(LocalApi, InstructionsOrStreamsPastTheContextAreRefusedAndTheNextRequestIsAnswered) {
    std::string words;
    while (words.size() < 600'000) words += "lorem ipsum dolor ";
    const json::Value hello = json::Value::array({{{"role", "user"}, {"content", "Say hi"}}});
    const json::Value long_user = json::Value::array({{{"role", "user"}, {"content", words}}});
    // Fewer bytes than the context could ever hold, more tokens than it does.
    const json::Value tokens_user = json::Value::array({{{"role", "user"}, {"content", words.substr(0, 40'000)}}});
    const json::Value long_system =
        json::Value::array({{{"role", "system"}, {"content", words}}, {{"role", "user"}, {"content", "Say hi"}}});
    struct Case {
        const char* what;
        const char* path;
        json::Value body;
    };
    const std::vector<Case> cases = {
        {"instructions alone past the context", "/v1/chat/completions",
         {{"model", model}, {"max_tokens", 3}, {"messages", long_system}}},
        {"instructions alone past the context, streamed", "/v1/chat/completions",
         {{"model", model}, {"max_tokens", 3}, {"stream", true}, {"messages", long_system}}},
        {"a question past the context, streamed", "/v1/chat/completions",
         {{"model", model}, {"max_tokens", 3}, {"stream", true}, {"messages", long_user}}},
        {"a question past the context by its tokens, not its bytes", "/v1/chat/completions",
         {{"model", model}, {"max_tokens", 3}, {"messages", tokens_user}}},
        {"the other form's question past the context by its tokens, streamed", "/v1/messages",
         {{"model", model}, {"max_tokens", 3}, {"stream", true}, {"messages", tokens_user}}},
        {"the other form's instructions past the context", "/v1/messages",
         {{"model", model}, {"max_tokens", 3}, {"system", words}, {"messages", hello}}},
        {"the other form's question past the context, streamed", "/v1/messages",
         {{"model", model}, {"max_tokens", 3}, {"stream", true}, {"messages", long_user}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const auto reply = roundtrip(port, request(port, "POST", c.path, secret, c.body.dump()));
        const auto took = std::chrono::steady_clock::now() - started;
        std::cerr << c.what << ": " << reply.status << " in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: "
                  << reply.body.substr(0, 300) << "\n";
        EXPECT_EQ(reply.status, 400) << reply.body;
        auto body = json::parse(reply.body);
        ASSERT_TRUE(body && body->is_object()) << reply.body;
        EXPECT_EQ((*body)["error"].value("type", ""), "invalid_request_error") << reply.body;
        EXPECT_TRUE((*body)["error"].value("message", "").starts_with("The request is too long for the model's context: "))
            << reply.body;
        // Worded for the caller: no advice to enlarge a context the caller cannot set.
        for (const char* raw : {"try increasing it", "exceeds the available context size", "exceed_context"})
            EXPECT_EQ(reply.body.find(raw), std::string::npos) << raw << " in " << reply.body;
        const auto after = roundtrip(port, request(port, "POST", "/v1/chat/completions", secret, chat_body(false).dump()));
        EXPECT_EQ(after.status, 200) << after.body;
        const auto other = roundtrip(port, request(port, "POST", "/v1/messages", secret,
                                                   json::Value{{"model", model}, {"max_tokens", 3}, {"messages", hello}}.dump()));
        EXPECT_EQ(other.status, 200) << other.body;
    }
}

}  // namespace
}  // namespace tolvar::testing
