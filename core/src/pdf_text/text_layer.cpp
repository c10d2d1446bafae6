#include "pdf_text/text_layer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "formats/decoders.h"
#include "utf8.h"

namespace tolvar::pdf_text {

namespace {

std::unexpected<TextLayerFailure> refuse(std::string detail) { return std::unexpected(TextLayerFailure{std::move(detail)}); }

constexpr const char* memory_detail = "it needs more memory than Tolvar gives one file, so it was not read";
constexpr const char* time_detail = "it took too long to read, so it was not read";

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Bytes a process has mapped (field 0 of statm) or has resident (field 1).
std::uint64_t statm_bytes(const std::string& path, int field) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    unsigned long long values[2] = {0, 0};
    if (std::fscanf(f, "%llu %llu", &values[0], &values[1]) != 2) values[0] = values[1] = 0;
    std::fclose(f);
    return values[field] * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What this process has mapped now: the child's address-space limit counts
// from here, so it holds the same under a sanitizer that maps terabytes up
// front.
std::uint64_t mapped_bytes() { return statm_bytes("/proc/self/statm", 0); }

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The child's first byte says how the read ended (formats::PdfText).
[[noreturn]] void child(int out, const formats::Decoders& readers, std::span<const std::uint8_t> bytes,
                        const PdfBudget& budget) {
    const rlim_t memory = static_cast<rlim_t>(mapped_bytes() + budget.memory_bytes);
    const rlimit as{memory, memory};
    ::setrlimit(RLIMIT_AS, &as);
    const rlim_t seconds = static_cast<rlim_t>(budget.time.count() / 1000 + 1);
    const rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);

    std::string text;
    const char code = static_cast<char>(readers.pdf_text_layer(bytes, budget.pages, budget.text_bytes, text));
    if (text.size() > budget.text_bytes) text.resize(budget.text_bytes);
    bool ok = write_all(out, &code, 1) && write_all(out, text.data(), text.size());
    ::_exit(ok ? 0 : 1);
}

}  // namespace

std::expected<std::string, TextLayerFailure> text_layer(std::span<const std::uint8_t> bytes, const PdfBudget& budget) {
    // Loaded here, not in the child: a fork of a threaded process must not
    // take the loader's lock.
    const formats::Decoders* readers = formats::decoders();
    if (!readers) return refuse("Tolvar's PDF reader is missing from this installation");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return refuse(system_text(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return refuse(system_text(errno));
    }
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1], *readers, bytes, budget);
    }
    ::close(fds[1]);

    std::string got;
    bool late = false;
    bool too_big = false;
    const auto deadline = std::chrono::steady_clock::now() + budget.time;
    // The address-space limit alone does not hold where an allocator maps
    // its arena before the fork (a sanitizer's does): the child's resident
    // memory is watched too, counted from what this process holds now.
    const std::uint64_t resident_limit = statm_bytes("/proc/self/statm", 1) + budget.memory_bytes;
    const std::string child_statm = "/proc/" + std::to_string(pid) + "/statm";
    char buffer[65536];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            late = true;
            break;
        }
        if (statm_bytes(child_statm, 1) > resident_limit) {
            too_big = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (got.size() <= budget.text_bytes + 1) got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (late || too_big) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}

    if (too_big) return refuse(memory_detail);
    if (late || (WIFSIGNALED(status) && (WTERMSIG(status) == SIGXCPU || WTERMSIG(status) == SIGKILL)))
        return refuse(time_detail);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) return refuse(memory_detail);
    switch (static_cast<formats::PdfText>(got[0])) {
        case formats::PdfText::damaged: return refuse("the file is damaged or not a PDF");
        case formats::PdfText::locked: return refuse("it is protected by a password");
        case formats::PdfText::too_many_pages: return refuse(fmt::format("it has more than {} pages", budget.pages));
        case formats::PdfText::read: break;
    }
    std::string text = got.substr(1, budget.text_bytes);
    if (!utf8::is_valid(text)) text = utf8::lossy(text);
    return text;
}

}  // namespace tolvar::pdf_text
