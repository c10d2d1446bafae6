/*
 * Leaves a short report when the process dies of a fatal signal, and turns the newest report since
 * a given time into a one-line summary. install_signal_handler prepares what on_fatal_signal
 * needs, because a handler may not allocate and here only reads that state. newest_summary
 * searches such a folder, and summary_of reads the handler's JSON as well as reports with labelled
 * lines. The two halves meet only in the files, so the names and the body the handler writes must
 * keep matching is_report_name and from_json.
 */
#include "crash/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "ascii.h"
#include "durable_file.h"
#include "json.h"
#include "own_folder.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::crash_exit {

namespace fs = std::filesystem;

namespace {

// ---- the handler's fixed state: filled before it is installed, only read after.

constexpr std::array<int, 5> fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The reports folder, opened once at install and kept: a report is made in
// it by name from this descriptor, never by a path that may lead elsewhere
// by the time of the crash.
int folder_fd = -1;
// What each signal did before the install, indexed by signal number.
struct sigaction previous[NSIG];
std::atomic<bool> installed{false};
// A separate stack lets the handler run after an overflow has used up the normal one. It has to
// hold the handler's three Buffers, each a little over PATH_MAX bytes.
alignas(16) char alt_stack[64 * 1024];

struct SignalWords {
    int number;
    const char* name;
    const char* type;
};
// The handler pastes these words into JSON without escaping, so they must hold no quote, backslash
// or control character.
constexpr SignalWords signal_words[] = {
    {SIGSEGV, "SIGSEGV", "bad memory access"}, {SIGBUS, "SIGBUS", "bus error"},
    {SIGILL, "SIGILL", "illegal instruction"}, {SIGFPE, "SIGFPE", "arithmetic error"},
    {SIGABRT, "SIGABRT", "abort"},
};

// A fixed buffer that only appends: nothing here allocates.
struct Buffer {
    char bytes[PATH_MAX + 256];
    std::size_t length = 0;
    void add(const char* text, std::size_t n) {
        // Text that does not fit is cut, with one byte kept for the terminator. length therefore
        // stays below sizeof bytes, and this subtraction cannot wrap.
        if (n > sizeof bytes - 1 - length) n = sizeof bytes - 1 - length;
        std::memcpy(bytes + length, text, n);
        length += n;
        bytes[length] = '\0';
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    // The digits come out lowest first and are appended in reverse, so 405 is stored as 5, 0, 4.
    // The do loop runs once even for 0, and 24 places hold the 20 digits of the largest value.
    void add_number(std::uint64_t value) {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0) add(&digits[--n], 1);
    }
};

// Goes on after a partial write or an interruption and gives up on other errors, in which case the
// file ends short.
void write_all(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        ssize_t wrote = ::write(fd, bytes, n);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        bytes += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
}

// Uses only stack memory, the fixed state and calls that POSIX allows in a signal handler. After
// writing the report it restores the earlier action and raises the signal again, so the process
// still ends or an earlier handler still gets its turn.
void on_fatal_signal(int sig, siginfo_t*, void*) {
    const int saved_errno = errno;
    const char* name = "unknown";
    const char* type = "fatal signal";
    for (const auto& words : signal_words) {
        if (words.number == sig) {
            name = words.name;
            type = words.type;
        }
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A clock before 1970 gives 0, since a negative count cast to unsigned would become huge. 12
    // seconds and 345,678,901 nanoseconds give 12345.
    const std::uint64_t ms = now.tv_sec < 0 ? 0
                                            : static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                                  static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
    Buffer path;
    path.add("Tolvar-");
    path.add_number(ms);
    // Copied before the ending is added, so that a second name can carry the process id: if
    // Tolvar-5.crash is taken, process 42 tries Tolvar-5-42.crash.
    Buffer unique = path;
    path.add(".crash");
    // O_EXCL makes the call fail when the name exists, so an earlier report is not overwritten.
    int fd = ::openat(folder_fd, path.bytes, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Two threads crashing in one millisecond: the process id tells them apart.
        unique.add("-");
        unique.add_number(static_cast<std::uint64_t>(::getpid()));
        unique.add(".crash");
        fd = ::openat(folder_fd, unique.bytes, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }
    if (fd >= 0) {
        Buffer body;
        // A heading line, then JSON from the second line on, which is where summary_of looks
        // first. A SIGSEGV reads back as "bad memory access (SIGSEGV)".
        body.add("Tolvar crash report\n{\"app\":\"Tolvar\",\"exception\":{\"signal\":\"");
        body.add(name);
        body.add("\",\"type\":\"");
        body.add(type);
        body.add("\"},\"pid\":");
        body.add_number(static_cast<std::uint64_t>(::getpid()));
        body.add(",\"time_ms\":");
        body.add_number(ms);
        body.add("}\n");
        write_all(fd, body.bytes, body.length);
        ::fsync(fd);
        ::close(fd);
    }
    // Hand the signal to whoever had it before (the default: end the process).
    struct sigaction before = previous[sig];
    // Were the signal ignored again, raise would return and the program would run on after a fatal
    // fault.
    if (before.sa_handler == SIG_IGN) before.sa_handler = SIG_DFL;
    ::sigaction(sig, &before, nullptr);
    errno = saved_errno;
    ::raise(sig);
}

// True for an empty text, so a caller that needs at least one digit tests for that itself.
bool is_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::int64_t> signed_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !is_digits(text)) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        // Stops at overflow instead of wrapping. value is never negative here, so the negation at
        // the end cannot overflow.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    return negative ? -value : value;
}

// Exactly `count` pieces of text split at sep, or nothing.
template <std::size_t count>
std::optional<std::array<std::string_view, count>> split_exactly(std::string_view text, char sep) {
    std::array<std::string_view, count> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto at = text.find(sep);
        // The last piece must hold no further separator: "2024-05-01-02" fails here, while
        // "2024-05" fails below for want of one.
        if (i + 1 == count) {
            if (at != std::string_view::npos) return std::nullopt;
            out[i] = text;
        } else {
            if (at == std::string_view::npos) return std::nullopt;
            out[i] = text.substr(0, at);
            text.remove_prefix(at + 1);
        }
    }
    return out;
}

// Days from 1970-01-01 to the proleptic Gregorian date.
std::optional<std::int64_t> days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    if (y > (std::int64_t(1) << 40) || y < -(std::int64_t(1) << 40)) return std::nullopt;
    // Counts the year from March, so a leap day falls at its end and the month formula needs no
    // special case. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
    // 584388 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::string> from_json(const json::Value& value) {
    const auto type = value.is_object() && value.contains("exception") && value["exception"].is_object()
                          ? value["exception"].value("type", json::Value())
                          : json::Value();
    if (!type.is_string()) return std::nullopt;
    const auto& exception = value["exception"];
    std::string text = type.get<std::string>();
    if (exception.contains("signal") && exception["signal"].is_string())
        text = fmt::format("{} ({})", text, exception["signal"].get<std::string>());
    // A summary over the limit is refused, not cut, and summary_of goes on to its next way of
    // reading.
    if (text.size() > max_summary_bytes) return std::nullopt;
    return text;
}

std::optional<std::string> json_summary(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    return from_json(*value);
}

std::optional<std::string> line_after(std::string_view line, std::string_view label) {
    if (!line.starts_with(label)) return std::nullopt;
    auto rest = utf8::trim(line.substr(label.size()));
    if (rest.empty() || rest.size() > max_summary_bytes) return std::nullopt;
    return std::string(rest);
}

// A report is a few lines: a FIFO, device or huge file at its name is passed over.
constexpr std::uint64_t report_file_bound = 1 << 20;

}  // namespace

fs::path reports_folder(const fs::path& data_dir) { return data_dir / "logs" / "crash-reports"; }

// folder_fd must be set before the first sigaction call, since a signal may arrive right after it.
// Once installed, another call changes nothing and returns true; a failure clears the flag so that
// a later call can try again.
bool install_signal_handler(const fs::path& folder) {
    if (installed.exchange(true)) return true;
    // The logs folder is the data folder's own, a link there refused; the
    // reports folder inside it is reached from its descriptor.
    auto logs = own_folder::open(folder.parent_path());
    const std::string name = folder.filename().string();
    std::optional<durable_file::Folder> reports;
    if (logs && (::mkdirat(logs->fd(), name.c_str(), 0700) == 0 || errno == EEXIST)) {
        if (auto opened = durable_file::Folder::open_in(logs->fd(), name)) reports.emplace(std::move(*opened));
    }
    if (!reports) {
        installed = false;
        return false;
    }
    ::fchmod(reports->fd(), 0700);
    // The handler needs a descriptor that does not depend on the local Folder object, so it gets a
    // duplicate. Close-on-exec keeps it out of programs started later.
    folder_fd = ::fcntl(reports->fd(), F_DUPFD_CLOEXEC, 0);
    if (folder_fd < 0) {
        installed = false;
        return false;
    }

    stack_t stack{};
    stack.ss_sp = alt_stack;
    stack.ss_size = sizeof alt_stack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK selects the separate stack, and SA_NODEFER leaves the signal unblocked so that
    // the handler's own raise takes effect at once.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int sig : fatal_signals) ::sigaction(sig, &action, &previous[sig]);
    return true;
}

bool is_report_name(std::string_view name) {
    return name.size() >= 6 && name.starts_with("Tolvar") && (name.ends_with(".ips") || name.ends_with(".crash"));
}

// Takes the time as UTC, with or without a final Z, and gives milliseconds since 1970.
// "1970-01-02T00:00:01.5Z" is one day and 1,500 ms, so 86401500. An offset such as +02:00 gives
// nothing, because its colon or sign breaks the clock or the fraction.
std::optional<std::int64_t> parse_start_time(std::string_view text) {
    text = utf8::trim(text);
    const auto split = text.find_first_of("T ");
    if (split == std::string_view::npos) return std::nullopt;
    if (text.ends_with('Z')) text.remove_suffix(1);
    if (split >= text.size()) return std::nullopt;
    auto date = split_exactly<3>(text.substr(0, split), '-');
    if (!date) return std::nullopt;
    auto year = signed_number((*date)[0]);
    auto month = signed_number((*date)[1]);
    auto day = signed_number((*date)[2]);
    if (!year || !month || !day) return std::nullopt;

    std::string_view clock = text.substr(split + 1);
    std::string_view fraction;
    bool has_fraction = false;
    if (auto dot = clock.find('.'); dot != std::string_view::npos) {
        fraction = clock.substr(dot + 1);
        clock = clock.substr(0, dot);
        has_fraction = true;
    }
    auto parts = split_exactly<3>(clock, ':');
    if (!parts) return std::nullopt;
    auto hour = ascii::parse_unsigned((*parts)[0]);
    auto minute = ascii::parse_unsigned((*parts)[1]);
    auto second = ascii::parse_unsigned((*parts)[2]);
    if (!hour || !minute || !second) return std::nullopt;
    // Second 60 admits a leap second, which then counts as the start of the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::int64_t millis = 0;
    if (has_fraction) {
        if (!is_digits(fraction)) return std::nullopt;
        // Padded to three digits and then cut to three, so .5 means 500 ms and .123456 means 123.
        // The cut also keeps std::stoi in range however long the fraction is.
        std::string padded(fraction);
        while (padded.size() < 3) padded.push_back('0');
        millis = std::stoi(padded.substr(0, 3));
    }
    auto days = days_from_civil(*year, *month, *day);
    if (!days) return std::nullopt;
    std::int64_t ms = 0;
    const std::int64_t in_day = ((static_cast<std::int64_t>(*hour) * 60 + static_cast<std::int64_t>(*minute)) * 60 +
                                 static_cast<std::int64_t>(*second)) * 1000 + millis;
    if (__builtin_mul_overflow(*days, std::int64_t(86'400'000), &ms) || __builtin_add_overflow(ms, in_day, &ms))
        return std::nullopt;
    return ms;
}

// Tries everything after the first line as one JSON value, which may span lines, then each line
// alone, then the labels. Each label has its own pass, so an Exception Type anywhere wins over a
// Termination Reason above it.
std::optional<std::string> summary_of(std::string_view text) {
    if (auto newline = text.find('\n'); newline != std::string_view::npos) {
        if (auto found = json_summary(utf8::trim(text.substr(newline + 1)))) return found;
    }
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(utf8::trim(line));
        at = end + 1;
    }
    for (auto line : lines)
        if (auto found = json_summary(line)) return found;
    for (auto line : lines)
        if (auto found = line_after(line, "Exception Type:")) return found;
    for (auto line : lines)
        if (auto found = line_after(line, "Termination Reason:")) return found;
    return std::nullopt;
}

std::optional<std::string> newest_summary(const fs::path& folder, std::string_view start) {
    // The reports folder and the logs folder it sits in are the data folder's
    // own: a link at either, or at a report's name, is not read through, so
    // no text from elsewhere is offered as this program's crash.
    auto logs = own_folder::open_existing(folder.parent_path());
    if (!logs) return std::nullopt;
    auto reports = durable_file::Folder::open_in(logs->fd(), utf8::lossy(folder.filename().native()));
    if (!reports) return std::nullopt;
    std::vector<std::string> names;
    {
        // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate
        // keeps the folder's own descriptor open for the files read below.
        const int listed = ::fcntl(reports->fd(), F_DUPFD_CLOEXEC, 0);
        if (listed < 0) return std::nullopt;
        DIR* dir = ::fdopendir(listed);
        if (dir == nullptr) {
            ::close(listed);
            return std::nullopt;
        }
        while (const dirent* entry = ::readdir(dir))
            if (is_report_name(entry->d_name)) names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    const auto start_ms = parse_start_time(start);
    std::optional<std::string> best;
    std::optional<std::pair<std::int64_t, std::int64_t>> best_time;
    for (const auto& name : names) {
        auto file = open_regular_file_in(reports->fd(), name, report_file_bound);
        if (!file) continue;
        struct stat info {};
        // Asked of the open file and not of its name, so the time and the text belong to the same
        // file.
        if (::fstat(file->fd(), &info) != 0) continue;
        auto read = read_opened_file(*file, report_file_bound);
        if (!read) continue;
        std::string text(read->bytes.begin(), read->bytes.end());
        if (!utf8::is_valid(text)) continue;
        const std::pair<std::int64_t, std::int64_t> time{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
        const std::int64_t file_ms = time.first < 0 ? 0 : time.first * 1000 + time.second / 1'000'000;
        // Without a readable start time no report is offered, as none can be placed after it. With
        // a start of 1000500 ms, a file changed at 1000 s and 499,999,999 ns counts as 1000499 and
        // is passed over.
        if (!start_ms || file_ms < *start_ms) continue;
        if (best_time && time <= *best_time) continue;
        // best_time moves only when a summary was found, so a newer report that yields none does
        // not hide an older one that does.
        if (auto found = summary_of(text)) {
            best = std::move(found);
            best_time = time;
        }
    }
    return best;
}

}  // namespace tolvar::crash_exit
