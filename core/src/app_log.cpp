/*
 * Keeps a rotating text log behind one process-wide sink and reads it back for display. A written
 * line is formatted first, then under the sink's mutex the file is reopened if it has gone,
 * rotated if the line would pass the size bound, and appended to. Nothing is logged until
 * install() has named a folder, nor after release(). Reading opens the files by path and does not
 * touch the sink, so it needs neither the lock nor an installed log. The panic functions write
 * through the same path before the process ends.
 */
#include "app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "own_folder.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::app_log {

namespace fs = std::filesystem;

// A value outside the enum falls past the switch and is named "Engine", so a line has a category
// whatever number was cast.
std::string_view name(Category category) {
    switch (category) {
        case Category::Engine: return "Engine";
        case Category::Link: return "Link";
        case Category::Gate: return "Gate";
        case Category::Build: return "Build";
        case Category::Memory: return "Memory";
        case Category::Voice: return "Voice";
    }
    return "Engine";
}

namespace {

// The mutex guards the other three fields. An empty folder means logging is off; a folder with fd
// -1 means the last open failed and the next write tries again. bytes is the running size that
// decides when to rotate.
struct Sink {
    std::mutex mutex;
    std::optional<fs::path> folder;
    int fd = -1;
    std::uint64_t bytes = 0;
};

// Built on first use, so a write from another file's static initialiser still finds a constructed
// sink.
Sink& sink() {
    static Sink s;
    return s;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_time(std::int64_t unix_ms) {
    // Times before 1970 are shown as the epoch itself. For example 61000 ms becomes 61 s, printed
    // as "1970-01-01 00:01:01".
    time_t secs = unix_ms < 0 ? 0 : static_cast<time_t>(unix_ms / 1000);
    tm parts{};
    gmtime_r(&secs, &parts);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Line breaks become spaces, then the text is cut to 240 scalar values.
std::string clean_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size() && scalars < 240;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length: 0xC3 shifted right by 5 is 6, so two bytes are
        // copied as one scalar. A stray continuation byte counts as one scalar of one byte and is
        // copied unchanged.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is copied as far as it goes.
        if (i + len > text.size()) len = text.size() - i;
        if (c == '\r' || c == '\n') out += ' ';
        else out.append(text.substr(i, len));
        i += len;
        ++scalars;
    }
    return out;
}

// Uses lstat, so a link at the path is not regular even when it points to a regular file.
bool is_regular(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A short write continues with the rest and an interrupted one is repeated; any other failure may
// leave part of the bytes in the file.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Stops at the largest value instead of wrapping to a small one, which would look like room left
// in the file.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > ~0ULL - b ? ~0ULL : a + b; }

// The log file opened for writing, never waiting: a FIFO at its name with
// no reader fails the open at once (O_NONBLOCK) and one with a reader, a
// device or a folder is closed again. Only a regular file is written to,
// never through a link, inside the log folder opened as its own (a link in
// its place is written through by nobody).
int open_log(const fs::path& folder, const char* name, int flags) {
    auto opened = own_folder::open(folder);
    if (!opened) return -1;
    int fd = ::openat(opened->fd(), name, flags | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Non-blocking mode was wanted for the open only; it is taken off again so that later writes
    // behave as ordinary ones.
    const int now = ::fcntl(fd, F_GETFL);
    if (now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
    return fd;
}

// The caller holds the mutex and has checked that folder is set. On failure fd stays -1, the
// pending line is dropped and the next write reopens the file.
void rotate(Sink& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    const fs::path& folder = *s.folder;
    auto opened = own_folder::open(folder);
    if (!opened) return;
    const int dir = opened->fd();
    auto numbered = [](int n) { return fmt::format("app.{}.log", n); };
    auto regular = [dir](const std::string& name) {
        struct stat st{};
        return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    };
    ::unlinkat(dir, numbered(4).c_str(), 0);
    // Goes from the oldest down, since a rename replaces its target: 3 to 4, 2 to 3, 1 to 2, then
    // app.log to 1. Upwards, app.1.log would overwrite app.2.log before that had moved on.
    for (int n = 3; n >= 1; --n)
        if (regular(numbered(n))) ::renameat(dir, numbered(n).c_str(), dir, numbered(n + 1).c_str());
    if (regular("app.log")) ::renameat(dir, "app.log", dir, numbered(1).c_str());
    s.fd = open_log(folder, "app.log", O_WRONLY | O_CREAT | O_TRUNC);
    s.bytes = 0;
    if (s.fd < 0) return;
    // Formatted and written directly because write() would lock the mutex this thread already
    // holds.
    std::string header = format_line(Category::Engine, rotation_text, now_ms());
    (void)write_all(s.fd, header);
    s.bytes = header.size();
}

std::optional<std::string> read_whole(const fs::path& path) {
    // A log is rotated at its own bound; a file past twice that is no log of ours.
    auto file = read_regular_file(path, 2 * max_file_bytes);
    // read_lines() passes over a file that gives nothing here and goes on with the next.
    if (!file) return std::nullopt;
    return std::string(file->bytes.begin(), file->bytes.end());
}

// Doubles as the mark that the hook is installed.
std::terminate_handler previous_terminate = nullptr;
// Set by panic() so the terminate hook does not log the same failure twice.
std::atomic<bool> panic_logged{false};

}  // namespace

std::string format_line(Category category, std::string_view text, std::int64_t unix_ms) {
    return fmt::format("{} · {} · {}\n", format_time(unix_ms), name(category), clean_text(text));
}

// The file is opened before the lock is taken, so other writers do not wait for it. If the open
// fails the folder is still kept, and write() tries again.
void install(fs::path folder) {
    int fd = open_log(folder, "app.log", O_WRONLY | O_APPEND | O_CREAT);
    struct stat st{};
    // What an earlier run left in app.log counts towards the bound.
    const std::uint64_t bytes = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.folder = std::move(folder);
    s.fd = fd;
    s.bytes = bytes;
}

void release() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.folder.reset();
    s.bytes = 0;
}

void write(Category category, std::string_view text) {
    std::string line = format_line(category, text, now_ms());
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (!s.folder) return;
    fs::path file = *s.folder / "app.log";
    // The name is checked at each write, because a descriptor goes on pointing at its old file
    // after app.log is deleted or moved; the line would then land where no reader looks.
    if (s.fd < 0 || !is_regular(file)) {
        s.bytes = 0;
        int fd = open_log(*s.folder, "app.log", O_WRONLY | O_APPEND | O_CREAT);
        if (s.fd >= 0) ::close(s.fd);
        s.fd = fd;
    }
    // With 1048500 bytes written, a 100-byte line would reach 1048600, past 1048576, so the files
    // move first and the line follows the header in the new one.
    if (saturating_add(s.bytes, line.size()) > max_file_bytes) rotate(s);
    if (s.fd >= 0 && write_all(s.fd, line)) s.bytes = saturating_add(s.bytes, line.size());
}

// The names run from newest to oldest and each file's lines are added in reverse, which makes the
// whole list newest first.
std::expected<std::vector<std::string>, std::error_code> read_lines(const fs::path& folder) {
    std::vector<std::string> result;
    const char* names[] = {"app.log", "app.1.log", "app.2.log", "app.3.log", "app.4.log"};
    for (const char* file : names) {
        auto bytes = read_whole(folder / file);
        if (!bytes) continue;
        std::string text = utf8::lossy(*bytes);
        std::vector<std::string> kept;
        std::size_t start = 0;
        // Text ending in a line break gives one last empty piece, dropped below with the pieces
        // that lack the separator.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string piece = text.substr(start, end - start);
            while (!piece.empty() && piece.back() == '\r') piece.pop_back();
            if (!piece.empty() && piece.find(" · ") != std::string::npos) kept.push_back(std::move(piece));
            start = end + 1;
        }
        result.insert(result.end(), kept.rbegin(), kept.rend());
    }
    bool mentions_start = false;
    for (const auto& line : result) mentions_start = mentions_start || line.find("The engine started.") != std::string::npos;
    // The start line goes at the end, as the oldest entry, dated by engine.log's modification
    // time, or by now if that cannot be had.
    if (!mentions_start) {
        fs::path engine = folder / "engine.log";
        if (auto bytes = read_whole(engine)) {
            std::string first = utf8::lossy(bytes->substr(0, bytes->find('\n')));
            if (first.size() >= 20 && first.starts_with("tolvar engine start:")) {
                std::int64_t when = now_ms();
                struct stat st{};
                if (::stat(engine.c_str(), &st) == 0 && st.st_mtime >= 0)
                    when = static_cast<std::int64_t>(st.st_mtime) * 1000;
                std::string line = format_line(Category::Engine, "The engine started.", when);
                // format_line() ends with a line break, which the other entries no longer have.
                line.pop_back();
                result.push_back(std::move(line));
            }
        }
    }
    return result;
}

std::expected<void, std::string> save_to(const fs::path& path, const std::vector<std::string>& lines) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    for (const auto& line : lines) {
        if (!write_all(fd, line) || !write_all(fd, "\n")) {
            // Taken before close(), which may change errno; EIO stands in when errno is 0.
            std::string why = std::strerror(errno ? errno : EIO);
            ::close(fd);
            return std::unexpected(why);
        }
    }
    ::close(fd);
    return {};
}

// Only the last path component is used, with characters outside the allowed set dropped and at
// most 64 kept: "/a/b/app_log.cpp", 12, 5 gives "Panic at app_log.cpp:12:5."
std::string panic_text(std::string_view file_path, std::uint32_t line, std::uint32_t column) {
    auto cut = file_path.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? file_path : file_path.substr(cut + 1);
    std::string kept;
    for (char c : last) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
        if (allowed && kept.size() < 64) kept += c;
    }
    if (kept.empty()) return "Panic at unknown location.";
    return fmt::format("Panic at {}:{}:{}.", kept, line, column);
}

// The reason goes to stderr only; the log gets just the location. The flag is set before terminate
// so the hook adds no second line.
void panic(std::string_view why, std::source_location where) {
    write(Category::Engine, panic_text(where.file_name(), where.line(), where.column()));
    panic_logged = true;
    if (!why.empty()) std::fprintf(stderr, "tolvar: %.*s\n", static_cast<int>(why.size()), why.data());
    std::terminate();
}

void install_panic_hook() {
    // A second installation would store the hook as its own previous handler, and it would then
    // call itself without end.
    if (previous_terminate != nullptr) return;
    previous_terminate = std::set_terminate([] {
        if (!panic_logged) write(Category::Engine, "Panic at unknown location.");
        if (previous_terminate) previous_terminate();
        // A terminate handler must not return, so this ends the process if the previous one does.
        std::abort();
    });
}

}  // namespace tolvar::app_log
