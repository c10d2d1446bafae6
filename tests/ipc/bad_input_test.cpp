// The headless socket against clients that misbehave: bad lines, deep
// nesting, slow or silent peers, many connections, no descriptors left.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"

namespace tolvar::testing {
namespace {

using namespace std::chrono_literals;

// A bare socket client: what a tool that does not follow the protocol sends.
class RawClient {
public:
    // Unconnected, the client holds its token and socket, so connect()
    // needs no new descriptor.
    explicit RawClient(const std::filesystem::path& folder, bool connect_now = true) : folder_(folder) {
        {
            std::ifstream in(folder / ipc::headless_token_name);
            std::stringstream s;
            s << in.rdbuf();
            token_ = s.str();
        }
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect_now) connect();
    }
    bool connect() {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const auto path = (folder_ / ipc::headless_socket_name).native();
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        return connected_;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool hello() {
        return send(fmt::format(R"({{"token":"{}","window":"main"}})", token_) + "\n") &&
               read_line() == R"({"ready":true})";
    }

    // The next line, or nullopt when the time is up or the server closed.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // True when the server closes the connection within the time.
    bool closed_within(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (fill(deadline)) {
        }
        return closed_;
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || closed_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    std::filesystem::path folder_;
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string token_;
    std::string buffer_;
};

json::Value line_json(const std::optional<std::string>& line) {
    if (!line) return "no line";
    auto v = json::parse(*line);
    return v ? *v : json::Value("unreadable: " + *line);
}

std::size_t entries(const char* folder) {
    auto all = std::filesystem::directory_iterator(folder);
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(all), std::filesystem::end(all)));
}

std::size_t open_descriptors() { return entries("/proc/self/fd"); }
std::size_t threads() { return entries("/proc/self/task"); }

// The fixture's socket again, at dir/ipc2, with other limits.
std::unique_ptr<ipc::HeadlessTransport> limited(HostFixture& f, ipc::HeadlessLimits limits) {
    f.headless.reset();
    auto transport = ipc::HeadlessTransport::start(*f.host, f.dir / "ipc2", limits);
    EXPECT_TRUE(transport);
    return transport ? std::move(*transport) : nullptr;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
    std::string text;
    text.reserve(depth * 2 + inner.size());
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
        if (open == '{') text += R"("a":)";
    }
    text += inner.empty() ? std::string_view("1") : inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

// Every line that is not a call gets an answer (with its id when the line
// had one), and the connection goes on serving.
TEST(HeadlessBadInput, EveryLineThatIsNoCallIsAnswered) {
    HostFixture f;
    f.finish_start_up();
    RawClient c(f.dir / "ipc");
    ASSERT_TRUE(c.hello());
    struct Case {
        std::string line;
        json::Value id;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"this is not json", nullptr, "invalid message: "},
        {"{\"id\":1,\"cmd\":\"current_pid\"", nullptr, "invalid message: "},
        {"{\"id\":2,\"cmd\":\"current\xff\"}", nullptr, "invalid message: "},
        {"[1,2,3]", nullptr, "invalid message: not a JSON object"},
        {"\"current_pid\"", nullptr, "invalid message: not a JSON object"},
        {R"({"id":3})", 3, "invalid message: no command name (`cmd`)"},
        {R"({"id":"four","cmd":4})", "four", "invalid message: no command name (`cmd`)"},
        {R"({"id":5,"cmd":"current_pid","bytes":[1,256]})", 5,
         "invalid args `bytes` for command `current_pid`: invalid value: integer `256`, expected u8"},
        {R"({"id":6,"cmd":"current_pid","bytes":[-1]})", 6,
         "invalid args `bytes` for command `current_pid`: invalid value: integer `-1`, expected u8"},
        {R"({"id":7,"cmd":"current_pid","bytes":["a"]})", 7,
         "invalid args `bytes` for command `current_pid`: invalid type: string \"a\", expected u8"},
        {R"({"id":8,"cmd":"current_pid","bytes":[1.5]})", 8,
         "invalid args `bytes` for command `current_pid`: invalid type: floating point `1.5`, expected u8"},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(k.line + "\n"));
        auto answer = line_json(c.read_line());
        ASSERT_TRUE(answer.is_object()) << k.line << " → " << answer.dump();
        EXPECT_EQ(answer["id"], k.id) << k.line;
        ASSERT_TRUE(answer["err"].is_string()) << k.line << " → " << answer.dump();
        EXPECT_TRUE(answer["err"].get<std::string>().starts_with(k.error_start)) << k.line << " → " << answer.dump();
        EXPECT_FALSE(answer.contains("ok"));
    }
    ASSERT_TRUE(c.send(R"({"id":9,"cmd":"current_pid"})"
                       "\n"));
    EXPECT_EQ(line_json(c.read_line()), (json::Value{{"id", 9}, {"ok", ::getpid()}}));
}

// A frame nested far deeper than any record is refused by the reader with a
// clear error, whether the depth is in the id, in the arguments or in an
// object; the connection's thread survives and serves on.
TEST(HeadlessBadInput, DeepNestingIsRefusedAndTheConnectionServesOn) {
    HostFixture f;
    f.finish_start_up();
    RawClient c(f.dir / "ipc");
    ASSERT_TRUE(c.hello());
    constexpr std::size_t deep = 400000;
    const std::vector<std::string> lines = {
        R"({"id":)" + nested(deep, '[', ']') + R"(,"cmd":"current_pid"})",
        R"({"id":1,"cmd":"current_pid","args":{"a":)" + nested(deep, '[', ']') + "}}",
        R"({"id":2,"cmd":"current_pid","args":)" + nested(deep, '{', '}') + "}",
    };
    for (const auto& line : lines) {
        ASSERT_TRUE(c.send(line + "\n"));
        auto answer = line_json(c.read_line(20s));
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        EXPECT_EQ(answer["id"], nullptr);
        EXPECT_EQ(answer["err"], "invalid message: recursion limit exceeded");
    }
    // Depth up to the bound is still an ordinary value.
    ASSERT_TRUE(c.send(R"({"id":3,"cmd":"current_pid","args":{"a":)" + nested(json::max_depth - 1, '[', ']') + "}}\n"));
    EXPECT_EQ(line_json(c.read_line()), (json::Value{{"id", 3}, {"ok", ::getpid()}}));
}

TEST(HeadlessBadInput, TheHelloIsSmallAndPrompt) {
    HostFixture f;
    auto transport = limited(f, {.hello_time = 300ms});
    ASSERT_TRUE(transport);

    // Silent after connecting: closed once the hello's time is up.
    RawClient silent(f.dir / "ipc2");
    ASSERT_TRUE(silent.connected());
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(line_json(silent.read_line(3s)), (json::Value{{"error", "refused"}}));
    EXPECT_TRUE(silent.closed_within(1s));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);

    // A hello that never ends its line, or is long: refused at its size,
    // without waiting for the rest.
    RawClient endless(f.dir / "ipc2");
    ASSERT_TRUE(endless.send(R"({"token":")" + std::string(8192, 'a')));
    EXPECT_EQ(line_json(endless.read_line(200ms)), (json::Value{{"error", "refused"}}));

    // The right token still comes in.
    RawClient good(f.dir / "ipc2");
    EXPECT_TRUE(good.hello());
}

TEST(HeadlessBadInput, OnlyAFewConnectionsMayWaitUnproved) {
    HostFixture f;
    auto transport = limited(f, {.unauthenticated = 3});
    ASSERT_TRUE(transport);

    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(std::make_unique<RawClient>(f.dir / "ipc2"));
    // Give the server the time to accept the three.
    std::this_thread::sleep_for(100ms);
    RawClient turned_away(f.dir / "ipc2");
    EXPECT_EQ(line_json(turned_away.read_line(2s)), (json::Value{{"error", "busy"}}));
    EXPECT_TRUE(turned_away.closed_within(1s));

    // A proved connection leaves the waiting room; so does one that left.
    ASSERT_TRUE(waiting[0]->hello());
    waiting.erase(waiting.begin() + 1);
    RawClient next(f.dir / "ipc2");
    EXPECT_TRUE(eventually([&] { return next.hello(); }, 2s));
}

TEST(HeadlessBadInput, AFrameThatStallsHalfWayIsClosed) {
    HostFixture f;
    auto transport = limited(f, {.frame_stall = 300ms});
    ASSERT_TRUE(transport);
    f.finish_start_up();

    // Idle between frames is allowed.
    RawClient idle(f.dir / "ipc2");
    ASSERT_TRUE(idle.hello());
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(idle.send(R"({"id":1,"cmd":"current_pid"})"
                          "\n"));
    EXPECT_EQ(line_json(idle.read_line()), (json::Value{{"id", 1}, {"ok", ::getpid()}}));

    RawClient stalled(f.dir / "ipc2");
    ASSERT_TRUE(stalled.hello());
    ASSERT_TRUE(stalled.send(R"({"id":2,"cmd":"curr)"));
    EXPECT_TRUE(stalled.closed_within(3s));
}

// A hundred clients come and go: the descriptors and threads they had are
// given back while the app runs.
TEST(HeadlessBadInput, FinishedConnectionsAreReleased) {
    HostFixture f;
    f.finish_start_up();
    {
        auto warm = f.client();
        EXPECT_GT(warm.call("current_pid").value.get<std::int64_t>(), 0);
    }
    std::this_thread::sleep_for(100ms);
    const auto fds = open_descriptors();
    const auto tasks = threads();
    for (int i = 0; i < 100; ++i) {
        auto c = f.client();
        ASSERT_GT(c.call("current_pid").value.get<std::int64_t>(), 0);
    }
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds; })) << open_descriptors() << " > " << fds;
    EXPECT_TRUE(eventually([&] { return threads() <= tasks; })) << threads() << " > " << tasks;
}

// With no descriptor left, accept fails; the socket stays and serves once
// descriptors are free again.
TEST(HeadlessBadInput, AFailedAcceptIsTriedAgain) {
    HostFixture f;
    f.finish_start_up();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = open_descriptors() + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The client's socket made first, then every descriptor taken: nothing
    // else in the process can take the one the accept needs.
    auto first = std::make_unique<RawClient>(f.dir / "ipc", false);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const bool connected = first->connect();
    std::this_thread::sleep_for(300ms);  // several failed accepts
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(connected);
    // The queued connection is taken once a descriptor is free.
    EXPECT_TRUE(first->hello());
    first.reset();
    auto later = f.client();
    EXPECT_GT(later.call("current_pid").value.get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace tolvar::testing
