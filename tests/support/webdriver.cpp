#include "support/webdriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/tool_run.h"

extern char** environ;

namespace tolvar::testing {
namespace {

std::string decode_base64(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int value = 0, bits = -8;
    for (char c : in) {
        auto pos = chars.find(c);
        if (pos == std::string::npos) continue;
        value = (value << 6) + static_cast<int>(pos);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

double now_epoch_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

HttpAnswer http_request(int port, const std::string& method, const std::string& path, const std::string& body) {
    HttpAnswer answer;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return answer;
    // The driver answers every command within its own limits (30 s for a
    // script, 300 s for a page); one that stops answering fails this request
    // rather than hold the test for good.
    const timeval limit{.tv_sec = 240, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return answer;
    }
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty() || method == "POST") {
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return answer;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    close(fd);
    auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos || reply.size() < 12) return answer;
    answer.status = std::atoi(reply.c_str() + 9);
    std::string head = reply.substr(0, head_end);
    std::string rest = reply.substr(head_end + 4);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
        std::size_t pos = 0;
        while (pos < rest.size()) {
            auto line_end = rest.find("\r\n", pos);
            if (line_end == std::string::npos) break;
            std::size_t size = std::strtoul(rest.substr(pos, line_end - pos).c_str(), nullptr, 16);
            if (size == 0) break;
            answer.body += rest.substr(line_end + 2, size);
            pos = line_end + 2 + size + 2;
        }
    } else {
        answer.body = rest;
    }
    return answer;
}

namespace {

// Whether something listens on 127.0.0.1:port, read from the kernel's table
// rather than by connecting, which the app's inspector would take for a client.
bool listening(int port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A") return true;
    }
    return false;
}

bool exited(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

// A program in a process group of its own, its output thrown away.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, std::vector<char*>& envp) {
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
        ::execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Asks each process group to end and gives the first's leader two seconds,
// then ends every one of them.
void end_groups(std::initializer_list<pid_t> groups, pid_t leader) {
    for (const pid_t g : groups)
        if (g > 0) ::kill(-g, SIGTERM);
    int status = 0;
    for (int i = 0; leader > 0 && i < 40 && ::waitpid(leader, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const pid_t g : groups)
        if (g > 0) ::kill(-g, SIGKILL);
    if (leader > 0) ::waitpid(leader, &status, 0);
}

}  // namespace

std::string how_it_ended(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

std::filesystem::path app_program() { return std::filesystem::path(TOLVAR_BINARY_DIR) / "app" / "tolvar"; }

std::filesystem::path artifact_folder(const std::string& group) {
    auto folder = std::filesystem::path(TOLVAR_BINARY_DIR) / "test-artifacts" / group;
    std::filesystem::create_directories(folder);
    return folder;
}

WebDriverSession::WebDriverSession(const Options& options) {
    if (!driver_port_.port() || !inspector_port_.port()) {
        error_ = "no loopback port was free for WebKitWebDriver and the app";
        return;
    }
    port_ = driver_port_.port();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        if (!options.env.contains(name)) env_text.push_back(entry);
    }
    for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string inspector = "127.0.0.1:" + std::to_string(inspector_port_.port());
    driver_ = spawn("WebKitWebDriver", {"--port=" + std::to_string(port_), "--target=" + inspector}, envp);

    // A loaded machine may take many seconds to start either program: each
    // is waited for while it runs, and one that ends is said at once.
    using clock = std::chrono::steady_clock;
    int status = 0;
    for (const auto until = clock::now() + std::chrono::seconds(120);;) {
        if (http_request(port_, "GET", "/status").status == 200) break;
        if (exited(driver_, status)) {
            driver_ = -1;
            error_ = "WebKitWebDriver " + how_it_ended(status) + " before it listened on port " + std::to_string(port_);
            return;
        }
        if (clock::now() > until) {
            error_ = "WebKitWebDriver did not listen on port " + std::to_string(port_) + " within 120 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // The app as the driver would start it: the inspector address the driver
    // connects to, and the scrollbars it asks of GTK.
    std::vector<std::string> app_env = env_text;
    app_env.push_back("WEBKIT_INSPECTOR_SERVER=" + inspector);
    if (!options.env.contains("GTK_OVERLAY_SCROLLING") && !std::getenv("GTK_OVERLAY_SCROLLING"))
        app_env.push_back("GTK_OVERLAY_SCROLLING=1");
    std::vector<char*> app_envp;
    for (auto& e : app_env) app_envp.push_back(e.data());
    app_envp.push_back(nullptr);
    std::vector<std::string> app_args{"--automation"};
    app_args.insert(app_args.end(), options.app_args.begin(), options.app_args.end());
    launch_epoch_ms_ = now_epoch_ms();
    app_ = spawn(app_program().string(), app_args, app_envp);
    for (const auto until = clock::now() + std::chrono::seconds(120);;) {
        if (listening(inspector_port_.port())) break;
        if (exited(app_, status)) {
            app_ = -1;
            error_ = "the app " + how_it_ended(status) + " before it listened for the driver";
            return;
        }
        if (clock::now() > until) {
            error_ = "the app did not listen for the driver on " + inspector + " within 120 s";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const nlohmann::json caps = {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}};
    auto answer = http_request(port_, "POST", "/session", caps.dump());
    auto reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || reply.is_discarded() || !reply["value"].contains("sessionId")) {
        error_ = "session not created: " + (answer.status ? answer.body : "the driver did not answer");
        return;
    }
    session_ = reply["value"]["sessionId"].get<std::string>();
}

WebDriverSession::~WebDriverSession() {
    if (!session_.empty()) http_request(port_, "DELETE", "/session/" + session_);
    // The driver ends a browser it started with SIGKILL once its session is
    // deleted, so the app ends so here too; what the app started is asked to
    // end beside the driver, as it was when the app ran in the driver's group.
    if (app_ > 0) {
        ::kill(app_, SIGKILL);
        ::waitpid(app_, nullptr, 0);
    }
    end_groups({app_, driver_}, driver_);
}

HttpAnswer WebDriverSession::command(const std::string& method, const std::string& path, const nlohmann::json& body) {
    return http_request(port_, method, "/session/" + session_ + path, body.is_null() ? std::string() : body.dump());
}

std::optional<nlohmann::json> WebDriverSession::execute(const std::string& script, const nlohmann::json& args) {
    auto answer = command("POST", "/execute/sync", {{"script", script}, {"args", args}});
    auto reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || reply.is_discarded()) return std::nullopt;
    return reply["value"];
}

std::optional<nlohmann::json> WebDriverSession::execute_async(const std::string& script, const nlohmann::json& args) {
    auto answer = command("POST", "/execute/async", {{"script", script}, {"args", args}});
    auto reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || reply.is_discarded()) return std::nullopt;
    return reply["value"];
}

bool WebDriverSession::wait_for(const std::string& script, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        auto v = execute(script);
        if (v && v->is_boolean() && v->get<bool>()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool WebDriverSession::screenshot(const std::filesystem::path& file) {
    auto answer = command("GET", "/screenshot");
    auto reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || reply.is_discarded() || !reply["value"].is_string()) return false;
    std::ofstream out(file, std::ios::binary);
    out << decode_base64(reply["value"].get<std::string>());
    return static_cast<bool>(out);
}

WebDriverSession::Options options_with_data_home(const std::filesystem::path& data_home, bool fresh) {
    WebDriverSession::Options o;
    o.env["XDG_DATA_HOME"] = data_home.string();
    if (!fresh) {
        std::filesystem::create_directories(data_home / "tolvar");
        const auto applied = run_tool("settings apply " + shell_quote((data_home / "tolvar").string()) + " " +
                                      shell_quote(R"({"termsAccepted":"1.1.0","onboardingDone":true})"));
        EXPECT_EQ(applied.status, 0) << applied.text;
    }
    return o;
}

bool bridge_ready(WebDriverSession& s, std::chrono::milliseconds limit) {
    return s.wait_for("return document.readyState === 'complete' && !!window.webkit?.messageHandlers?.tolvar", limit);
}

bool started_up(WebDriverSession& s, std::chrono::milliseconds limit) {
    return s.wait_for("window.webkit.messageHandlers.tolvar.postMessage({cmd: 'startup_state', args: {}})"
                      ".then((r) => { window.__startedUp = JSON.parse(r)?.ok?.starting === false; }, () => {});"
                      " return window.__startedUp === true;",
                      limit);
}

nlohmann::json call_bridge(WebDriverSession& s, const std::string& command, const nlohmann::json& args) {
    constexpr const char* script = R"(
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.tolvar.postMessage({cmd: arguments[0], args: arguments[1]})
  .then(r => done(JSON.parse(r)), e => done({thrown: String(e)}));
)";
    auto answer = s.execute_async(script, nlohmann::json::array({command, args}));
    return answer ? *answer : nlohmann::json("no answer");
}

}  // namespace tolvar::testing
