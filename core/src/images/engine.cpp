#include "images/engine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/process_group.h"
#include "utf8.h"

namespace tolvar::images {

std::string EngineError::message() const {
    if (is<Missing>()) return "the picture program is missing";
    if (is<TimedOut>()) return "the picture program took too long and was stopped";
    if (is<NoOutput>()) return "the picture program wrote no picture";
    const auto& text = std::get<Failed>(kind).text;
    return text.empty() ? "the picture program failed" : "the picture program failed: " + text;
}

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_line_chars = 200;
// Enough of one line for 200 characters after any sensible indent.
constexpr std::size_t kept_line_bytes = 4096;

bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

bool is_blank(std::string_view line) { return utf8::is_valid(line) && utf8::trim(line).empty(); }

// With everything it started: the child leads a group of its own.
void kill_and_reap(pid_t child) {
    tolvar::engine::supervisor::kill_process_group(child);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads what is there without blocking; false at end of stream.
bool drain(int fd, LastLine& lines) {
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            lines.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
            continue;
        }
        if (got == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

void LastLine::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        const std::size_t room = kept_line_bytes - std::min(kept_line_bytes, current_.size());
        current_.append(piece.substr(0, room));
        if (piece.size() > room) current_cut_ = true;
        if (end == std::string_view::npos) return;
        end_line();
        bytes.remove_prefix(end + 1);
    }
}

void LastLine::end_line() {
    if (!current_cut_ && current_.ends_with('\r')) current_.pop_back();
    if (current_cut_) {
        // Cut inside a character: back off to where it began.
        std::size_t at = current_.size();
        while (at > 0 && (static_cast<unsigned char>(current_[at - 1]) & 0xC0) == 0x80) --at;
        if (at > 0 && static_cast<unsigned char>(current_[at - 1]) >= 0xC0) --at;
        current_.resize(at);
    }
    if (!current_.empty() && !is_blank(current_)) last_ = current_;
    current_.clear();
    current_cut_ = false;
}

std::string LastLine::finish() {
    if (!current_.empty()) end_line();
    if (!utf8::is_valid(last_)) return {};
    return std::string(utf8::first_chars(utf8::trim(last_), max_line_chars));
}

std::optional<std::string> override_from_environment() {
    const char* value = std::getenv(override_variable);
    if (!value || !utf8::is_valid(value)) return std::nullopt;
    return std::string(value);
}

std::vector<fs::path> candidate_paths(const std::optional<fs::path>& app_folder,
                                      const std::optional<fs::path>& engine_folder) {
    std::vector<fs::path> folders;
    const auto add = [&](fs::path folder) {
        for (const auto& known : folders)
            if (known == folder) return;
        folders.push_back(std::move(folder));
    };
    if (app_folder) {
        add(*app_folder / "picture-engine");
        add(*app_folder / "engine-picture");
        add(*app_folder);
        add(*app_folder / "engine-libs");
    }
    if (engine_folder) {
        add(*engine_folder / "picture-engine");
        add(*engine_folder / "engine-picture");
        add(*engine_folder);
        add(engine_folder->parent_path() / "picture-engine");
        add(engine_folder->parent_path() / "engine-picture");
    }
    if (app_folder) {
        add(app_folder->parent_path() / "Resources" / "picture-engine");
        add(app_folder->parent_path() / "Resources" / "engine-picture");
    }
    std::vector<fs::path> out;
    for (const auto& folder : folders)
        for (const char* name : {"sd-cli", "sd", "stable-diffusion.cpp"}) out.push_back(folder / name);
    return out;
}

std::optional<fs::path> discover_binary(const std::optional<std::string>& override_value,
                                        const std::optional<fs::path>& app_folder,
                                        const std::optional<fs::path>& engine_folder) {
    if (override_value) {
        const std::string_view trimmed = utf8::trim(*override_value);
        if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
    for (const auto& candidate : candidate_paths(app_folder, engine_folder))
        if (is_regular(candidate)) return candidate;
    return std::nullopt;
}

std::vector<std::string> argv(const fs::path& program, const PictureRequest& request) {
    std::vector<std::string> out{path_text(program),
                                 "--diffusion-model", path_text(request.diffusion_model),
                                 "--clip_l",          path_text(request.clip_l),
                                 "--t5xxl",           path_text(request.t5xxl),
                                 "--vae",             path_text(request.vae),
                                 "-p",                request.prompt,
                                 "-W",                std::to_string(request.width),
                                 "-H",                std::to_string(request.height),
                                 "--steps",           std::to_string(request.steps),
                                 "-s",                std::to_string(request.seed),
                                 "--cfg-scale",       "1.0",
                                 "--sampling-method", "euler"};
    if (request.init) {
        out.push_back("-i");
        out.push_back(path_text(*request.init));
        if (request.kind == PictureKind::variation) {
            out.push_back("--strength");
            out.push_back("0.55");
        } else if (request.kind == PictureKind::fill && request.mask) {
            out.push_back("--mask");
            out.push_back(path_text(*request.mask));
        }
    }
    out.push_back("-o");
    out.push_back(path_text(request.output));
    return out;
}

std::expected<fs::path, EngineError> run(const fs::path& program, const PictureRequest& request,
                                         std::chrono::milliseconds limit) {
    const auto failed = [](std::string text) { return std::unexpected(EngineError{EngineError::Failed{std::move(text)}}); };
    if (!is_regular(program)) return std::unexpected(EngineError{EngineError::Missing{}});

    std::vector<std::string> args = engine::argv(program, request);
    // The path as it is, not its repaired text, and whole: the child may
    // change folder before it starts the program.
    std::error_code absolute_error;
    const fs::path whole = fs::absolute(program, absolute_error);
    args[0] = absolute_error ? program.native() : whole.native();
    std::vector<char*> arg_pointers;
    for (auto& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);

    std::optional<std::string> folder;
    {
        std::error_code ec;
        const fs::path parent = program.parent_path();
        if (!parent.empty() && fs::is_directory(parent, ec) && request.output.is_absolute()) folder = parent.native();
    }

    // Standard output goes nowhere: a pipe nobody reads stops a chatty
    // program once it fills. Standard error is drained while polling.
    Fd null_in, null_out, err_read, err_write, report_read, report_write;
    null_in.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    null_out.fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_in.fd < 0 || null_out.fd < 0) return failed(std::strerror(errno));
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed(std::strerror(errno));
    err_read.fd = pipe_fds[0];
    err_write.fd = pipe_fds[1];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed(std::strerror(errno));
    report_read.fd = pipe_fds[0];
    report_write.fd = pipe_fds[1];
    ::fcntl(err_read.fd, F_SETFL, ::fcntl(err_read.fd, F_GETFL) | O_NONBLOCK);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return failed(std::strerror(errno));
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // A group of its own, so a process the program starts is ended with it at the limit.
        ::setpgid(0, 0);
        ::dup2(null_in.fd, STDIN_FILENO);
        ::dup2(null_out.fd, STDOUT_FILENO);
        ::dup2(err_write.fd, STDERR_FILENO);
        // The program is the person's choice: it gets none of the app's
        // files (its lock, its store, its log), whoever opened them without
        // close-on-exec; the report's pipe stays open up to the exec.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::signal(SIGPIPE, SIG_DFL);
        int err = 0;
        if (folder && ::chdir(folder->c_str()) != 0) err = errno;
        if (err == 0) {
            ::execv(arg_pointers[0], arg_pointers.data());
            err = errno;
        }
        (void)!::write(report_write.fd, &err, sizeof err);
        ::_exit(127);
    }
    report_write.reset();
    err_write.reset();
    null_in.reset();
    null_out.reset();

    int start_error = 0;
    ssize_t got;
    while ((got = ::read(report_read.fd, &start_error, sizeof start_error)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof start_error)) {
        kill_and_reap(child);
        if (start_error == ENOENT) return std::unexpected(EngineError{EngineError::Missing{}});
        return failed(std::strerror(start_error));
    }

    LastLine lines;
    bool err_open = true;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            const int err = errno;
            tolvar::engine::supervisor::kill_process_group(child);
            ::kill(child, SIGKILL);
            return failed(std::strerror(err));
        }
        if (std::chrono::steady_clock::now() - start >= limit) {
            kill_and_reap(child);
            return std::unexpected(EngineError{EngineError::TimedOut{}});
        }
        // The wait between polls is spent reading standard error, so the
        // child never blocks on a full pipe.
        if (err_open) {
            pollfd p{err_read.fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(poll_interval.count()));
            if (ready > 0) err_open = drain(err_read.fd, lines);
        } else {
            std::this_thread::sleep_for(poll_interval);
        }
    }
    // Whatever it started goes with it, as at the limit: its group outlives
    // it while one of them runs, so its id is not yet another's.
    tolvar::engine::supervisor::kill_process_group(child);
    // What is left in the pipe; a grandchild that kept it open is not waited for.
    if (err_open) drain(err_read.fd, lines);

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(lines.finish());
    if (!is_regular(request.output)) return std::unexpected(EngineError{EngineError::NoOutput{}});
    return request.output;
}

}  // namespace engine
}  // namespace tolvar::images
