// tolvar-reader: one read of an outside file (formats/reader.h), in a
// process of its own that holds nothing of the app: the file's bytes on its
// standard input, its answer on its standard output, nothing else open.
// It bounds itself before it reads: it dies with the app, ends on its own
// clock and at its CPU limit, and its address space is limited above what
// it holds once its input is read. Its readers are the module's own sources
// built in, so a read starts with no module to load.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bounded_child/statm.h"
#include "formats/reader.h"
#include "module.h"
#include "pix.h"

namespace {

using namespace tolvar::formats;

template <class T>
bool number(const char* text, T& out) {
    const std::string_view s(text);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    return error == std::errc() && end == s.data() + s.size();
}

bool read_all(int fd, std::vector<std::uint8_t>& out) {
    std::uint8_t buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.insert(out.end(), buffer, buffer + n);
    }
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The answer of one operation; nothing for one not known or its arguments wrong.
std::optional<std::string> answer(std::string_view op, int count, char** args,
                                  std::span<const std::uint8_t> input) {
    if (op == reader::text_layer && count == 2) {
        int pages = 0;
        std::size_t text_bytes = 0;
        if (!number(args[0], pages) || !number(args[1], text_bytes)) return std::nullopt;
        std::string text;
        const char code = static_cast<char>(pdf_text_layer(input, pages, text_bytes, text));
        if (text.size() > text_bytes) text.resize(text_bytes);
        return code + text;
    }
    if (op == reader::picture_lines && count == 2) {
        int orientation = 0;
        if (!number(args[1], orientation)) return std::nullopt;
        return reader::lines_answer(picture_lines(args[0], input, orientation));
    }
    if (op == reader::page_lines && count == 2) {
        std::int64_t index = 0;
        if (!number(args[1], index)) return std::nullopt;
        return reader::lines_answer(pdf_page_lines(args[0], input, index));
    }
    if (op == reader::convert && count == 1) {
        std::size_t max_bytes = 0;
        if (!number(args[0], max_bytes)) return std::nullopt;
        auto written = convert_picture(input, max_bytes);
        if (!written) return std::string(1, static_cast<char>('0' - written.error()));
        return std::string(1, written->jpeg ? 'J' : 'P') + std::string(written->bytes.begin(), written->bytes.end());
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    pid_t parent = 0;
    long long wall_ms = 0, cpu_ms = 0;
    std::uint64_t memory = 0;
    std::size_t answer_bytes = 0;
    if (argc < 7 || !number(argv[1], parent) || !number(argv[2], wall_ms) || !number(argv[3], cpu_ms) ||
        !number(argv[4], memory) || !number(argv[5], answer_bytes) || wall_ms <= 0 || cpu_ms <= 0)
        return 2;
    // The signal comes when the thread that started this one ends, which
    // waits for it: with the app, whichever way the app ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 1;  // it ended before the request took
    // A reader that waits rather than works (on a lock, on its input) is
    // never ended by its CPU limit; its own clock ends it (SIGALRM's default).
    ::signal(SIGALRM, SIG_DFL);
    const itimerval clock{{0, 0}, {static_cast<time_t>(wall_ms / 1000), static_cast<suseconds_t>(wall_ms % 1000 * 1000)}};
    ::setitimer(ITIMER_REAL, &clock, nullptr);
    const rlim_t seconds = static_cast<rlim_t>(cpu_ms / 1000 + 1);
    const rlimit cpu{seconds, seconds + 1};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);

    std::vector<std::uint8_t> input;
    if (!read_all(0, input)) return 1;
    // Leptonica writes why a read failed; the answer says it.
    leptSetStderrHandler([](const char*) {});
    const rlim_t limit = static_cast<rlim_t>(tolvar::bounded_child::mapped_bytes() + memory);
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    auto out = answer(argv[6], argc - 7, argv + 7, input);
    if (!out) return 2;
    if (out->size() > answer_bytes) out->resize(answer_bytes);
    return write_all(1, out->data(), out->size()) ? 0 : 1;
}
