#include "pdf_text/text_layer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "utf8.h"

namespace tolvar::pdf_text {

namespace {

// The child's first byte: how the read ended.
enum Code : char { text_follows = 'T', damaged = 'D', locked = 'L', too_many_pages = 'P' };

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

[[noreturn]] void child(int out, std::span<const std::uint8_t> bytes, const PdfBudget& budget) {
    const rlim_t memory = static_cast<rlim_t>(mapped_bytes() + budget.memory_bytes);
    const rlimit as{memory, memory};
    ::setrlimit(RLIMIT_AS, &as);
    const rlim_t seconds = static_cast<rlim_t>(budget.time.count() / 1000 + 1);
    const rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);

    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
    char code = text_follows;
    std::string text;
    if (!doc) code = damaged;
    else if (doc->is_locked()) code = locked;
    else if (doc->pages() > budget.pages) code = too_many_pages;
    for (int i = 0; code == text_follows && i < doc->pages() && text.size() <= budget.text_bytes; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        auto utf8 = page->text().to_utf8();
        if (!text.empty()) text += "\n\n";
        text.append(utf8.begin(), utf8.end());
    }
    if (text.size() > budget.text_bytes) text.resize(budget.text_bytes);
    bool ok = write_all(out, &code, 1) && write_all(out, text.data(), text.size());
    ::_exit(ok ? 0 : 1);
}

}  // namespace

std::expected<std::string, TextLayerFailure> text_layer(std::span<const std::uint8_t> bytes, const PdfBudget& budget) {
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
        child(fds[1], bytes, budget);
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
    switch (got[0]) {
        case damaged: return refuse("the file is damaged or not a PDF");
        case locked: return refuse("it is protected by a password");
        case too_many_pages: return refuse(fmt::format("it has more than {} pages", budget.pages));
        default: break;
    }
    std::string text = got.substr(1, budget.text_bytes);
    if (!utf8::is_valid(text)) text = utf8::lossy(text);
    return text;
}

}  // namespace tolvar::pdf_text
