// What reading a Word file's text costs: docx::extract_text on a generated
// package whose document part is 16 MiB, beside the baseline of the system's
// unzip writing that part to a pipe and a plain pass that drops the tags
// (goal: at least half the baseline's speed). The two alternate, round by
// round, in the same run; each figure is MB/s of unpacked XML (the best of
// its rounds) and the ratio is ours over the baseline's.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "goal.h"
#include "docx/extract.h"
#include "support/docx_maker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Paragraphs of runs with text, properties, tabs and breaks, the shape a
// word processor writes, to 16 MiB.
std::string document_part() {
    const std::vector<std::string> words = {"the", "meeting", "moved", "to", "Thursday", "and", "Ann", "said", "café",
                                            "über", "東京", "notes", "1,250", "&amp;", "report", "room"};
    std::mt19937 rng(11);
    std::string body;
    while (body.size() < (16u << 20) - 4096) {
        body += "<w:p><w:pPr><w:spacing w:after=\"120\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">";
        for (int i = 0; i < 12; ++i) body += words[rng() % words.size()] + " ";
        body += "</w:t>";
        if (rng() % 4 == 0) body += "<w:tab/><w:t>after a tab</w:t>";
        if (rng() % 5 == 0) body += "<w:br/><w:t>on a new line</w:t>";
        body += "</w:r></w:p>";
    }
    return tolvar::testing::document_xml(body);
}

// unzip -p into this process through a pipe, then every tag dropped.
std::size_t baseline(const fs::path& file, std::string& text) {
    const std::string command = fmt::format("unzip -p '{}' word/document.xml", file.string());
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::string xml;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) xml.append(buffer, n);
    ::pclose(pipe);
    text.clear();
    text.reserve(xml.size() / 2);
    bool in_tag = false;
    for (char c : xml) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) text.push_back(c);
    }
    return xml.size();
}

}  // namespace

int main() {
    const std::string xml = document_part();
    const std::string package = tolvar::testing::make_docx_part(xml);
    const fs::path file = fs::temp_directory_path() / fmt::format("bench-docx-{}.docx", ::getpid());
    std::ofstream(file, std::ios::binary) << package;
    const double megabytes = static_cast<double>(xml.size()) / 1e6;
    fmt::print("document part {:.1f} MB unpacked, {:.1f} MB packed\n", megabytes, package.size() / 1e6);

    double ours_best = 0, theirs_best = 0;
    std::string text;
    for (int round = 0; round < 5; ++round) {
        auto start = Clock::now();
        auto got = tolvar::docx::extract_text(tolvar::testing::bytes_of(package));
        const double ours = std::chrono::duration<double>(Clock::now() - start).count();
        if (!got) {
            fmt::print("extract_text failed: {}\n", tolvar::docx::message(got.error()));
            return 1;
        }
        start = Clock::now();
        const std::size_t read = baseline(file, text);
        const double theirs = std::chrono::duration<double>(Clock::now() - start).count();
        if (read != xml.size()) {
            fmt::print("unzip gave {} bytes, not {}\n", read, xml.size());
            return 1;
        }
        ours_best = std::max(ours_best, megabytes / ours);
        theirs_best = std::max(theirs_best, megabytes / theirs);
        fmt::print("round {}: extract_text {:.0f} MB/s, unzip + tag drop {:.0f} MB/s\n", round + 1, megabytes / ours,
                   megabytes / theirs);
    }
    fs::remove(file);
    fmt::print("best: extract_text {:.0f} MB/s, baseline {:.0f} MB/s\n", ours_best, theirs_best);
    tolvar::bench::goal("extract_text ÷ baseline, best MB/s", ours_best / theirs_best, tolvar::bench::Aim::at_least, 0.5);
    return 0;
}
