// What reading a scanned page costs: Ocr::picture_text of a 2480 × 3508
// page (A4 at 300 dpi, 60 lines of text drawn by ImageMagick) beside the
// `tesseract` command on the same file with the same language data, one
// thread each (OMP_THREAD_LIMIT=1 for both), alternating round by round in
// one run. The command's time includes its start; ours includes reading the
// orientation, decoding and the line boxes. Printed: each side's best and
// median, and the ratio of the medians (goal at most 1.1).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "goal.h"
#include "ocr/ocr.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 5;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool draw_page(const fs::path& out) {
    std::string command = "convert -size 2480x3508 xc:white -fill black -font DejaVu-Sans -pointsize 40";
    for (int line = 0; line < 60; ++line)
        command += fmt::format(" -annotate +150+{} 'Line {} of the statement: 12 March 2026, amount due 1,234.{:02}, "
                               "account 4471'",
                               200 + line * 54, line + 1, line);
    return std::system((command + " " + quoted(out) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main(int, char** argv) {
    // Both sides on one thread. The OpenMP runtime reads its limit when it
    // is loaded, before main: start again with it set.
    if (const char* limit = std::getenv("OMP_THREAD_LIMIT"); !limit || std::string_view(limit) != "1") {
        ::setenv("OMP_THREAD_LIMIT", "1", 1);
        ::execv("/proc/self/exe", argv);
        fmt::print("could not start again with one thread\n");
        return 1;
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("tolvar-bench-ocr-{}", ::getpid());
    fs::create_directories(dir);
    const fs::path page = dir / "page.png";
    if (!draw_page(page)) {
        fmt::print("ImageMagick's convert could not draw the page\n");
        return 1;
    }
    auto folder = tolvar::ocr::find_language_data(dir);
    if (!folder) {
        fmt::print("no English language data: {}\n", folder.error().message());
        return 1;
    }
    std::ifstream in(page, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const tolvar::ocr::TesseractVision vision(*folder);
    const std::string command = fmt::format("tesseract {} {} -l eng --tessdata-dir {} >/dev/null 2>&1", quoted(page),
                                            quoted(dir / "out"), quoted(*folder));
    fmt::print("page {} bytes, language data in {}\n", bytes.size(), folder->string());

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        auto text = vision.picture_text(bytes);
        ours.push_back(ms_since(start));
        if (!text || text->find("statement") == std::string::npos) {
            fmt::print("picture_text did not read the page\n");
            return 1;
        }
        start = Clock::now();
        const int status = std::system(command.c_str());
        theirs.push_back(ms_since(start));
        if (status != 0) {
            fmt::print("the tesseract command failed ({})\n", status);
            return 1;
        }
        fmt::print("round {}: picture_text {:.0f} ms, tesseract {:.0f} ms\n", round + 1, ours.back(), theirs.back());
    }
    fs::remove_all(dir);
    fmt::print("picture_text: best {:.0f} ms, median {:.0f} ms\n", *std::ranges::min_element(ours), median(ours));
    fmt::print("tesseract:    best {:.0f} ms, median {:.0f} ms\n", *std::ranges::min_element(theirs), median(theirs));
    tolvar::bench::goal("ours ÷ tesseract, medians", median(ours) / median(theirs), tolvar::bench::Aim::at_most, 1.1);
    return 0;
}
