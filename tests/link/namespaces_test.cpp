// Two link services on two hosts of their own: network namespaces joined by
// a veth pair, each side a child process of this program in its namespace
// with the app's own link values (queries to the multicast group and the
// limited broadcast on port 41874, the responder on 0.0.0.0:41874, loopback
// addresses not local). A computer A serves; a device B joins it by the
// typed code alone, then dials it again after A moved to a new port.
//
// An "unreachable" route in B's namespace leaves one discovery path as the
// only one a query can take, so each case shows that path on its own; with
// both routes in place nothing can find A, which shows the routes hold.
// The test makes and removes its namespaces itself and needs root: on a
// machine that refuses them it fails, it never skips.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "core_backend.h"
#include "link_rig.h"
#include "service.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolvar::link;

// Namespaces are named "<prefix><pid>-a" and "-b" after the run that made them.
constexpr std::string_view prefix = "tolvar-linktest-";
constexpr std::string_view side_variable = "TOLVAR_TEST_NETNS_SIDE";
constexpr std::string_view a_ip = "10.74.0.1";
constexpr std::string_view b_ip = "10.74.0.2";
constexpr std::string_view not_found =
    "No device on this Wi-Fi is showing that code. Check that both are on the same network and that the code is "
    "still showing.";

struct Ran {
    int status = -1;
    std::string out;
    bool ok() const { return status == 0; }
};

// `ip ARGS`, bounded, with what it printed.
Ran ip(const std::string& args) {
    Ran ran;
    FILE* pipe = ::popen(("timeout 10 ip " + args + " 2>&1").c_str(), "r");
    if (!pipe) return ran;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, n);
    ran.status = ::pclose(pipe);
    return ran;
}

// Namespaces left by a run that was killed before it could remove them.
void remove_leftovers() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
        if (owner > 0 && (::kill(owner, 0) == 0 || errno != ESRCH)) continue;  // its run is still going
        (void)ip("netns del " + name);
    }
}

// The two namespaces and the veth pair between them, removed on every way out.
struct Namespaces {
    std::string a = fmt::format("{}{}-a", prefix, ::getpid());
    std::string b = fmt::format("{}{}-b", prefix, ::getpid());
    std::string failure;  // the first step that failed, with what `ip` said

    Namespaces() {
        remove_leftovers();
        const std::vector<std::string> steps = {
            "netns add " + a,
            "netns add " + b,
            // Both ends are made inside their namespaces: nothing is left in
            // the host's own when the namespaces go.
            fmt::format("link add tva netns {} type veth peer name tvb netns {}", a, b),
            fmt::format("-n {} addr add {}/24 dev tva", a, a_ip),
            fmt::format("-n {} addr add {}/24 dev tvb", b, b_ip),
            fmt::format("-n {} link set lo up", a),
            fmt::format("-n {} link set lo up", b),
            fmt::format("-n {} link set tva up", a),
            fmt::format("-n {} link set tvb up", b),
            // Multicast and broadcast sends, and the responder's group join,
            // follow the routing table.
            fmt::format("-n {} route add default dev tva", a),
            fmt::format("-n {} route add default dev tvb", b),
        };
        for (const auto& step : steps) {
            auto ran = ip(step);
            if (!ran.ok()) {
                failure = fmt::format("`ip {}` failed ({}): {}", step, ran.status, ran.out);
                return;
            }
        }
    }
    ~Namespaces() {
        (void)ip("netns del " + a);
        (void)ip("netns del " + b);
    }
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;
};

// One side: this program's child test run by `ip netns exec` in a namespace,
// fed one command a line on a socket pair (no network, so it crosses
// namespaces) and answering each with a line that starts with "@@ ".
class Side {
public:
    Side(const std::string& ns, std::string_view role) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string filter = fmt::format("--gtest_filter=LinkNamespacesChild.{}", role);
        std::vector<std::string> args = {"ip", "netns", "exec", ns, self, filter};
        std::vector<std::string> env = {fmt::format("{}={}", side_variable, role)};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("TOLVAR_TEST_LINK_") && !std::string_view(*e).starts_with(side_variable))
                env.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (auto& s : args) argv.push_back(s.data());
        for (auto& s : env) envp.push_back(s.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The side dies with the test, even when the test is killed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(pair[1], 0);
            ::dup2(pair[1], 1);
            ::execvpe("ip", argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(pair[1]);
        fd_ = pair[0];
    }
    ~Side() {
        if (fd_ >= 0) ::close(fd_);  // end of input: the side stops its link and exits
        if (pid_ <= 0) return;
        int status = 0;
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    // The answer to one command, or none when it did not come within `limit`.
    std::optional<std::string> ask(const std::string& command, std::chrono::milliseconds limit = 5s) {
        const std::string line = command + "\n";
        if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                std::string got = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                printed_ += got + "\n";
                if (got.starts_with("@@ ")) return got.substr(3);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything the side printed on its standard output so far.
    const std::string& printed() const { return printed_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::string printed_;
};

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out.empty() ? "-" : out;
}

// The child half: answers commands from the standard input until it ends.
void serve_commands(const std::function<std::string(const std::vector<std::string>&)>& handle) {
    for (std::string line; std::getline(std::cin, line);) {
        const auto answer = handle(words(line));
        std::printf("@@ %s\n", answer.c_str());
        std::fflush(stdout);
    }
}

bool is_side(std::string_view role) {
    const char* side = std::getenv(std::string(side_variable).c_str());
    return side && role == side;
}

// Whether a socket of this namespace holds UDP port `port` and shares it with
// no other: a socket asking to share the port cannot bind it.
bool udp_port_held(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return held;
}

// A: "serve" (again: stop and start on a new port) answers "served KEY ADDRS
// HELD", HELD "41874" when the responder's port is taken;
// "code" opens a pairing offer and answers "code CODE PAYLOAD".
TEST(LinkNamespacesChild, Computer) {
    if (!is_side("Computer")) GTEST_SKIP() << "only run by LinkNamespaces";
    Computer a;
    auto config = service::app_config(a.store.dir.path());
    ASSERT_FALSE(config.discovery.allow_loopback);
    auto link = service::LinkService::create(config, device_link::DeviceStore(a.store.db),
                                             std::make_shared<core_backend::CoreAudit>(a.consent), a.backend);
    serve_commands([&](const std::vector<std::string>& command) -> std::string {
        if (command.at(0) == "serve") {
            if (auto off = link->disable(); !off) return "failed " + off.error().text();
            if (auto on = link->enable(); !on) return "failed " + on.error().text();
            // The offer's text names the addresses the endpoint offers now.
            auto offer = link->pair_start_as(std::nullopt);
            link->close_offer();
            if (!offer) return "failed " + offer.error().text();
            return fmt::format("served {} {} {}", link->endpoint_id().value_or("-"),
                               offer->payload.substr(offer->payload.rfind('|') + 1),
                               udp_port_held(discovery::port) ? std::to_string(discovery::port) : "-");
        }
        if (command.at(0) == "code") {
            auto offer = link->pair_start_as(std::nullopt);
            if (!offer) return "failed " + offer.error().text();
            return fmt::format("code {} {}", offer->code, offer->payload);
        }
        return "unknown";
    });
    link->stop();
}

// B: "join TEXT" answers "joined rows=N KEY HINT" or "failed rows=N SENTENCE";
// "dial KEY" says hello to that computer and answers "reached MS LAST TARGET"
// or "unreached MS SENTENCE", MS the milliseconds the hello took.
TEST(LinkNamespacesChild, Device) {
    if (!is_side("Device")) GTEST_SKIP() << "only run by LinkNamespaces";
    ChatStore store{true};
    auto ledger = std::make_shared<network::LedgerStore>(store.db);
    auto consent = std::make_shared<network::ConsentGate>(ledger, nullptr);
    auto config = service::app_config(store.dir.path());
    config.kind = device_link::DeviceKind::phone;
    auto link = service::LinkService::create(config, device_link::DeviceStore(store.db),
                                             std::make_shared<core_backend::CoreAudit>(consent), nullptr);
    auto rows = [&] { return link->store().list(std::nullopt).value_or(std::vector<device_link::PairedDevice>{}).size(); };
    serve_commands([&](const std::vector<std::string>& command) -> std::string {
        if (command.at(0) == "join") {
            auto paired = link->pair_join_as(command.at(1), std::nullopt);
            if (!paired) return fmt::format("failed rows={} {}", rows(), paired.error().text());
            return fmt::format("joined rows={} {} {}", rows(), paired->key, paired->addr.value_or("-"));
        }
        if (command.at(0) == "dial") {
            auto dialer = link->dialer_for(command.at(1));
            if (!dialer) return "unreached 0 " + dialer.error().text();
            const auto start = std::chrono::steady_clock::now();
            auto hello = peer::hello(*dialer->first, "B");
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (!hello) return fmt::format("unreached {} {}", ms, hello.error().text());
            std::vector<std::string> target;
            for (const auto& address : dialer->first->target().addrs) target.push_back(address.text());
            return fmt::format("reached {} {} {}", ms, joined(dialer->first->last_addr()), joined(target));
        }
        return "unknown";
    });
    link->stop();
}

// "unreachable" routes in one namespace for as long as the object lives.
struct Unreachable {
    std::string ns;
    std::vector<std::string> added;
    std::string failure;
    Unreachable(std::string in, const std::vector<std::string>& routes) : ns(std::move(in)) {
        for (const auto& route : routes) {
            auto ran = ip(fmt::format("-n {} route add unreachable {}", ns, route));
            if (!ran.ok()) {
                failure = fmt::format("the route {} was refused: {}", route, ran.out);
                return;
            }
            added.push_back(route);
        }
    }
    ~Unreachable() {
        for (const auto& route : added) (void)ip(fmt::format("-n {} route del unreachable {}", ns, route));
    }
};

struct Path {
    const char* name;
    std::vector<std::string> unreachable;  // routes added in B's namespace
    bool found;
};

TEST(LinkNamespaces, TheTypedCodeFindsTheComputerOnEachPathAndAStaleAddressGivesWayToTheLanAnswer) {
    Namespaces ns;
    ASSERT_TRUE(ns.failure.empty()) << "this test makes two network namespaces and a veth pair, which needs root and "
                                       "iproute2; the machine refused: "
                                    << ns.failure;
    Side a(ns.a, "Computer");
    auto served = a.ask("serve", 10s);
    ASSERT_TRUE(served && served->starts_with("served ")) << served.value_or("no answer") << "\n" << a.printed();
    const auto first = words(*served);
    const std::string key = first.at(1);
    std::string a_addr = first.at(2);
    // Only the veth address is offered: loopback is up but not local.
    ASSERT_TRUE(a_addr.starts_with(std::string(a_ip) + ":")) << a_addr;
    ASSERT_EQ(a_addr.find(','), std::string::npos) << a_addr;
    // The responder listens on the app's port and shares it with nobody.
    EXPECT_EQ(first.at(3), "41874");

    const Path paths[] = {
        {"the multicast group alone", {"255.255.255.255/32"}, true},
        {"the limited broadcast alone", {"239.192.109.114/32"}, true},
        {"neither", {"255.255.255.255/32", "239.192.109.114/32"}, false},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        Unreachable routes(ns.b, path.unreachable);
        ASSERT_TRUE(routes.failure.empty()) << routes.failure;
        auto offered = a.ask("code");
        ASSERT_TRUE(offered && offered->starts_with("code ")) << offered.value_or("no answer");
        const auto code = words(*offered);
        // A new device each time: its dialer starts from the stored address.
        Side b(ns.b, "Device");

        auto typed = b.ask("join " + code.at(1), 8s);
        if (path.found) {
            EXPECT_EQ(typed, fmt::format("joined rows=1 {} {}", key, a_addr)) << b.printed();
        } else {
            EXPECT_EQ(typed, fmt::format("failed rows=0 {}", not_found)) << b.printed();
            // The QR text needs no lookup: B pairs with the address in it.
            typed = b.ask("join " + code.at(2), 8s);
            EXPECT_EQ(typed, fmt::format("joined rows=1 {} {}", key, a_addr)) << b.printed();
        }
        if (!typed || !typed->starts_with("joined ")) continue;  // nothing paired, nothing to dial

        // A starts again on a new port: B's stored address is stale.
        auto again = a.ask("serve", 10s);
        ASSERT_TRUE(again && again->starts_with("served ")) << again.value_or("no answer") << "\n" << a.printed();
        const std::string moved = words(*again).at(2);
        ASSERT_NE(moved, a_addr);
        auto dialed = b.ask("dial " + key, 10s);
        ASSERT_TRUE(dialed) << b.printed();
        const auto got = words(*dialed);
        ASSERT_GE(got.size(), 3u) << *dialed;
        const auto ms = std::stol(got.at(1));
        // The stale address had its full 1.5 s and no more.
        EXPECT_GE(ms, 1450) << *dialed;
        if (path.found) {
            EXPECT_EQ(got.at(0), "reached") << *dialed;
            // The LAN answer came within its 0.7 s window and moved the dial.
            EXPECT_LT(ms, 2200) << *dialed;
            EXPECT_EQ(got.at(2), moved) << *dialed;
            EXPECT_EQ(got.at(3), moved) << *dialed;
        } else {
            EXPECT_EQ(*dialed, fmt::format("unreached {} Your computer is not reachable.", ms));
            EXPECT_LT(ms, 1900) << *dialed;
        }
        a_addr = moved;
    }
}

// A run's namespaces go with it; one left by a run that was killed goes at
// the next run, while one of a run still going stays.
TEST(LinkNamespaces, TheyGoWithTheirRunAndLeftoversOfAKilledRunGoAtTheNext) {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const auto killed = fmt::format("{}{}-a", prefix, gone);
    const auto running = fmt::format("{}{}-a", prefix, ::getppid());  // alive while this runs
    for (const auto& name : {killed, running}) ASSERT_TRUE(ip("netns add " + name).ok()) << name;
    std::string made;
    {
        Namespaces ns;
        ASSERT_TRUE(ns.failure.empty()) << ns.failure;
        made = ns.a;
        EXPECT_TRUE(fs::exists("/run/netns/" + ns.a));
        EXPECT_TRUE(fs::exists("/run/netns/" + ns.b));
        EXPECT_FALSE(fs::exists("/run/netns/" + killed));
        EXPECT_TRUE(fs::exists("/run/netns/" + running));
    }
    EXPECT_FALSE(fs::exists("/run/netns/" + made));
    EXPECT_TRUE(ip("netns del " + running).ok());
    (void)ip("netns del " + killed);
}

}  // namespace
}  // namespace tolvar::testing
