#include "ipc/headless_transport.h"

#include "engine/random.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tolvar::ipc {

#if TOLVAR_TEST_HOOKS

namespace {

constexpr std::size_t max_line_bytes = 64u << 20;

CoreError io_failure(std::string_view what) {
    return errors::StorageFailure{fmt::format("{}: {}", what, std::strerror(errno))};
}

Result<std::string> fresh_token() {
    auto hex = engine::random_hex(32);
    if (!hex) return std::unexpected(CoreError::storage("no random bytes for the token"));
    return std::move(*hex);
}

Result<> prepare_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_failure("cannot create the socket folder"));
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(io_failure("cannot read the socket folder"));
    // Someone else's folder, or one others can enter, could hold a socket or
    // token we did not make.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(CoreError::storage("the socket folder must be ours with mode 0700"));
    return {};
}

// One client connection: one loaded "page".
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(int fd) : fd(fd) {}
    ~Connection() { ::close(fd); }

    int fd;
    std::mutex write_mutex;
    bool broken = false;
    std::string window;
    std::mutex page_mutex;
    std::shared_ptr<Page> page;

    bool write_line(const std::string& line) {
        std::lock_guard lock(write_mutex);
        if (broken) return false;
        std::string out = line + "\n";
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                broken = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::shared_ptr<Page> current_page() {
        std::lock_guard lock(page_mutex);
        return page;
    }
};

class SocketPage : public Page {
public:
    explicit SocketPage(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}

    bool deliver(std::uint32_t channel_id, std::string frame) override {
        if (!alive()) return false;
        auto c = connection_.lock();
        if (!c) return false;
        return c->write_line(fmt::format(R"({{"channel":{},"frame":{}}})", channel_id, frame));
    }

private:
    std::weak_ptr<Connection> connection_;
};

class SocketResponder : public Responder {
public:
    SocketResponder(std::shared_ptr<Connection> c, json::Value id) : connection_(std::move(c)), id_(std::move(id)) {}
    void resolve(std::string json_text) override {
        connection_->write_line(fmt::format(R"({{"id":{},"ok":{}}})", json::dump(id_), json_text));
    }
    void reject(json::Value value) override {
        connection_->write_line(fmt::format(R"({{"id":{},"err":{}}})", json::dump(id_), json::dump(value)));
    }

private:
    std::shared_ptr<Connection> connection_;
    json::Value id_;
};

bool read_line(int fd, std::string& buffer, std::string& line) {
    while (true) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        if (buffer.size() > max_line_bytes) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool same_user(int fd) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

bool token_matches(const std::string& offered, const std::string& token) {
    if (offered.size() != token.size()) return false;
    return CRYPTO_memcmp(offered.data(), token.data(), token.size()) == 0;
}

}  // namespace

struct HeadlessTransport::Impl {
    Host& host;
    std::filesystem::path folder;
    std::string token;
    int listen_fd = -1;
    std::thread accept_thread;
    std::mutex mutex;
    bool stopping = false;
    std::list<std::pair<std::shared_ptr<Connection>, std::thread>> connections;

    explicit Impl(Host& h) : host(h) {}

    void accept_loop() {
        while (true) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;  // the listener was shut down
            }
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            auto c = std::make_shared<Connection>(fd);
            connections.emplace_back(c, std::thread([this, c] { serve(c); }));
        }
    }

    void serve(const std::shared_ptr<Connection>& c) {
        std::string buffer, line;
        if (!same_user(c->fd) || !read_line(c->fd, buffer, line)) return;
        auto hello = parse_payload(line);
        const json::Value* offered = hello && hello->is_object() && hello->contains("token") ? &(*hello)["token"] : nullptr;
        if (!offered || !offered->is_string() || !token_matches(offered->get<std::string>(), token)) {
            c->write_line(R"({"error":"refused"})");
            ::shutdown(c->fd, SHUT_RDWR);
            return;
        }
        const auto window = hello->find("window");
        c->window = window != hello->end() && window->is_string() ? window->get<std::string>() : "main";
        {
            std::lock_guard lock(c->page_mutex);
            c->page = std::make_shared<SocketPage>(c);
        }
        c->write_line(R"({"ready":true})");

        while (read_line(c->fd, buffer, line)) {
            auto message = parse_payload(line);
            if (!message || !message->is_object()) continue;
            if (auto op = message->find("op"); op != message->end() && *op == "reload") {
                std::lock_guard lock(c->page_mutex);
                c->page->close();
                c->page = std::make_shared<SocketPage>(c);
                continue;
            }
            auto cmd = message->find("cmd");
            if (cmd == message->end() || !cmd->is_string()) continue;
            Call call;
            call.command = cmd->get<std::string>();
            call.payload = message_payload(*message);
            call.window = c->window;
            auto id = message->find("id");
            call.resolver = std::make_shared<Resolver>(
                std::make_shared<SocketResponder>(c, id != message->end() ? *id : json::Value(nullptr)));
            call.page = c->current_page();
            host.invoke(std::move(call));
        }
        // The client went away: its page is gone with it.
        if (auto page = c->current_page()) page->close();
    }
};

HeadlessTransport::HeadlessTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HeadlessTransport::~HeadlessTransport() { stop(); }

const std::filesystem::path& HeadlessTransport::folder() const { return impl_->folder; }

Result<std::unique_ptr<HeadlessTransport>> HeadlessTransport::start(Host& host, const std::filesystem::path& folder) {
    TRY(prepare_folder(folder));
    auto impl = std::make_unique<Impl>(host);
    impl->folder = folder;
    impl->token = TRY(fresh_token());

    const auto token_path = folder / headless_token_name;
    ::unlink(token_path.c_str());
    int tfd = ::open(token_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tfd < 0) return std::unexpected(io_failure("cannot write the token"));
    bool written = ::write(tfd, impl->token.data(), impl->token.size()) == static_cast<ssize_t>(impl->token.size());
    ::close(tfd);
    if (!written) return std::unexpected(io_failure("cannot write the token"));

    const auto socket_path = folder / headless_socket_name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.native().size() >= sizeof addr.sun_path) return std::unexpected(CoreError::storage("socket path too long"));
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    ::unlink(socket_path.c_str());
    impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return std::unexpected(io_failure("cannot make the socket"));
    if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(impl->listen_fd, 16) != 0) {
        auto e = io_failure("cannot listen on the socket");
        ::close(impl->listen_fd);
        return std::unexpected(e);
    }
    Impl* raw = impl.get();
    impl->accept_thread = std::thread([raw] { raw->accept_loop(); });
    return std::unique_ptr<HeadlessTransport>(new HeadlessTransport(std::move(impl)));
}

Result<std::unique_ptr<HeadlessTransport>> HeadlessTransport::start_from_env(Host& host) {
    const char* folder = std::getenv(headless_dir_variable);
    if (!folder || !*folder) return std::unique_ptr<HeadlessTransport>();
    return start(host, folder);
}

void HeadlessTransport::stop() {
    if (!impl_) return;
    std::list<std::pair<std::shared_ptr<Connection>, std::thread>> connections;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return;
        impl_->stopping = true;
        connections.swap(impl_->connections);
    }
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    ::close(impl_->listen_fd);
    for (auto& [c, thread] : connections) {
        ::shutdown(c->fd, SHUT_RDWR);
        thread.join();
    }
    ::unlink((impl_->folder / headless_socket_name).c_str());
    ::unlink((impl_->folder / headless_token_name).c_str());
}

#else

struct HeadlessTransport::Impl {};

HeadlessTransport::HeadlessTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeadlessTransport::~HeadlessTransport() = default;
void HeadlessTransport::stop() {}
const std::filesystem::path& HeadlessTransport::folder() const {
    static const std::filesystem::path none;
    return none;
}
Result<std::unique_ptr<HeadlessTransport>> HeadlessTransport::start(Host&, const std::filesystem::path&) {
    return std::unexpected(CoreError(errors::NotInThisBuild{"the headless command transport"}));
}
Result<std::unique_ptr<HeadlessTransport>> HeadlessTransport::start_from_env(Host&) {
    return std::unique_ptr<HeadlessTransport>();
}

#endif

}  // namespace tolvar::ipc
