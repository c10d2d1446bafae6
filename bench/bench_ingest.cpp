// What ingesting a document costs end to end: a 2 MB text PDF read, scanned,
// copied sealed, registered and turned into candidates from a scripted
// extractor's 50 proposals on an encrypted store, beside the baseline of the
// system's pdftotext writing the same PDF's text to a pipe (goal: at most
// 1.5 times the baseline). The two alternate, round by round, in the same
// run; each round ingests into a fresh store so no duplicate short-cuts it.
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
#include "at_rest/at_rest.h"
#include "memory/ingest.h"
#include "privacy/tier1.h"
#include "schema/open.h"
#include "support/pdf_maker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolvar;

// Pages of 60 lines of words, one text-showing operator a line, to about 2 MB.
std::vector<std::string> page_streams() {
    const std::vector<std::string> words = {"the", "meeting", "moved", "to", "Thursday", "and", "Ann", "said",
                                            "notes", "report", "room", "boat", "harbour", "Bergen", "kayak"};
    std::mt19937 rng(7);
    std::vector<std::string> pages;
    std::size_t total = 0;
    while (total < 2'000'000) {
        // The ' operator moves down by the 12-unit leading before it shows its string, so the 60
        // lines run from y = 748 to y = 40 and stay on the page. The words hold no parentheses or
        // backslashes, so they can go into PDF strings unescaped.
        std::string stream = "BT /F1 10 Tf 12 TL 72 760 Td";
        for (int line = 0; line < 60; ++line) {
            stream += " (";
            for (int i = 0; i < 10; ++i) stream += words[rng() % words.size()] + " ";
            stream += ") '";
        }
        stream += " ET";
        total += stream.size();
        pages.push_back(std::move(stream));
    }
    return pages;
}

// Wall time from starting the shell to the exit of pdftotext, with the output's size left in
// bytes. When the pipe can't be opened it returns -1 and leaves bytes as the caller set it.
double pdftotext_ms(const fs::path& file, std::size_t& bytes) {
    auto start = Clock::now();
    std::FILE* pipe = ::popen(fmt::format("pdftotext -q '{}' -", file.string()).c_str(), "r");
    if (!pipe) return -1;
    char buffer[1 << 16];
    bytes = 0;
    // Reading until end of file lets the child write everything; pclose then waits for its exit,
    // so the whole process lies inside the measured time.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes += n;
    ::pclose(pipe);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const std::string pdf = testing::pdf_with_pages(page_streams());
    const fs::path root = fs::temp_directory_path() / fmt::format("bench-ingest-{}", ::getpid());
    fs::create_directories(root);
    const fs::path file = root / "long.pdf";
    // The temporary stream closes at the end of this statement, so the PDF is complete on disk
    // before pdftotext opens it.
    std::ofstream(file, std::ios::binary) << pdf;

    memory::IngestRequest request;
    request.file_bytes.assign(pdf.begin(), pdf.end());
    request.format = memory::IngestFormat::pdf_text_layer;
    request.origin = "long.pdf";
    request.sensitivity = request.corpus_class = "personal";
    request.extractor_version = "t13-inference-1";
    request.model_id = "scripted";

    // The script: 50 proposals spread over the extraction text.
    auto t0 = Clock::now();
    auto read = memory::read_document_text(request.format, request.file_bytes, memory::no_transcriber(), {}, {});
    auto t1 = Clock::now();
    (void)tier1::scan(read->text);
    auto t2 = Clock::now();
    (void)tier2::scan_and_redact(read->text);
    auto t3 = Clock::now();
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    fmt::print("phases: text layer {:.0f} ms, secret scan {:.0f} ms, redaction scan {:.0f} ms\n", ms(t0, t1), ms(t1, t2), ms(t2, t3));
    if (!read) {
        fmt::print("reading failed: {}\n", read.error().message());
        return 1;
    }
    // Proposals are cut from the redacted text, not from the raw reading, because redaction can
    // shift offsets.
    const auto extraction = tier2::scan_and_redact(read->text);
    inference::ExtractionOutput script;
    for (std::size_t i = 0; i < 50; ++i) {
        // For a text of 1,800,000 bytes the step is 36,000: proposal 2 starts after the first
        // space at or beyond 72,000 and ends at the first space at least 20 bytes later. Quotes
        // are thus whole words, and their position is given as "start:end" in bytes.
        std::size_t start = extraction.text.size() / 50 * i;
        start = extraction.text.find(' ', start) + 1;
        std::size_t end = extraction.text.find(' ', start + 20);
        script.candidates.push_back({extraction.text.substr(start, end - start), fmt::format("{}:{}", start, end)});
    }
    fmt::print("PDF {:.1f} MB, text {:.1f} MB, 50 proposals\n", pdf.size() / 1e6, read->text.size() / 1e6);
    // A much shorter text would mean most of the PDF was not extracted, and the comparison would
    // say little.
    if (read->text.size() < 1'000'000) return 1;

    const std::string key(64, 'b');
    at_rest::remember_key(key);
    // Starting far above any real time makes the first round set both bests.
    double ours_best = 1e18, theirs_best = 1e18;
    for (int round = 0; round < 5; ++round) {
        const fs::path data = root / fmt::format("data-{}", round);
        fs::create_directories(data);
        auto paths = inference::DataPaths::under(data);
        auto conn = schema::open_with_key(paths.db, key);
        if (!conn) return 1;
        startup::disk_space::RealSpaceProbe space;

        // The clock starts after the store is opened, so creating the schema is not part of the
        // ingest time.
        auto start = Clock::now();
        auto prepared = memory::prepare_ingestion(*conn, paths, request, space, memory::no_transcriber(), {}, {});
        if (!prepared || !std::holds_alternative<memory::PreparedIngestion>(*prepared)) {
            fmt::print("preparation failed\n");
            return 1;
        }
        auto done = memory::ingest_document(*conn, std::get<memory::PreparedIngestion>(*prepared), std::nullopt,
                                            script, true);
        const double ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Anything but 50 written candidates ends the run, since a round that stored fewer did
        // less work than the one being measured.
        if (!done || done->candidates_written != 50) {
            fmt::print("ingestion failed or wrote {} candidates\n", done ? done->candidates_written : 0);
            return 1;
        }
        std::size_t bytes = 0;
        const double theirs = pdftotext_ms(file, bytes);
        // This also catches a pipe that failed to open: bytes is still 0 then, so the -1 never
        // reaches the minimum below.
        if (bytes == 0) {
            fmt::print("pdftotext gave nothing\n");
            return 1;
        }
        ours_best = std::min(ours_best, ours);
        theirs_best = std::min(theirs_best, theirs);
        fmt::print("round {}: ingest {:.0f} ms, pdftotext {:.0f} ms\n", round + 1, ours, theirs);
    }
    at_rest::remember_key(std::nullopt);
    fs::remove_all(root);
    fmt::print("best: ingest {:.0f} ms, pdftotext {:.0f} ms\n", ours_best, theirs_best);
    // The two bests may come from different rounds. With 300 ms against 240 ms the ratio is 1.25,
    // within the goal.
    tolvar::bench::goal("ingest ÷ pdftotext, best", ours_best / theirs_best, tolvar::bench::Aim::at_most, 1.5);
    return 0;
}
