// What bringing a 20,000-character list of 400 facts costs through the chat
// service's whole job (screening, the document and its sealed copy, the
// list parser, candidates, known matches, the preview) beside the baseline
// of the same screened text prepared and ingested with the list parser
// directly (goal: at most 1.3 times the baseline). Encrypted stores; the two
// alternate round by round in the same run, each round on fresh stores so no
// duplicate short-cuts either.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "goal.h"
#include "at_rest/at_rest.h"
#include "chat/bring_text.h"
#include "chat/sensitive.h"
#include "chat/service/bring_memories.h"
#include "chat/service/worker.h"
#include "memory/ingest.h"
#include "schema/open.h"
#include "startup/disk_space.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolvar;

// A synthetic paste is built and screened once, and the cost of single phases is printed from one
// pass. Seven rounds then time the service's job on the raw paste and the direct ingest on the
// text screened beforehand, so screening counts against the service alone. Each side opens its
// store and builds its inputs before its clock starts. A round that fails ends the program with 1;
// otherwise the two medians are compared at the end.
const std::string key(64, 'c');

// Gives null when the store cannot be opened. The database path comes from the same layout that
// the ingest later derives from this directory.
std::shared_ptr<db::ChatDb> fresh_store(const fs::path& data) {
    fs::create_directories(data);
    auto conn = schema::open_with_key(inference::DataPaths::under(data).db, key);
    if (!conn) return nullptr;
    return std::make_shared<db::ChatDb>(std::move(*conn));
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's round order survives for the printout. The list must not be
// empty; seven values give index 3, the true middle.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::vector<std::string> things{"green tea", "long walks", "jazz records", "rainy mornings", "chess"};
    // 400 lines of exactly 50 characters, newline included: 20,000 in all.
    const std::string filler = " with friends in the old town square every week";
    std::string paste;
    for (int i = 0; i < 400; ++i) {
        // The running number makes every line a different fact, so none should fold into another.
        std::string line = fmt::format("- Fact {:03}: enjoys {} on day {}", i, things[i % things.size()], i % 28 + 1);
        line += filler.substr(0, 49 - line.size());
        paste += line + "\n";
    }
    const auto screened_lines = chat::service::screen_paste(paste);
    std::string screened;
    for (std::size_t i = 0; i < screened_lines.kept.size(); ++i) {
        // The separator goes between lines only, so the text does not end in a newline.
        if (i) screened += '\n';
        screened += screened_lines.kept[i];
    }
    const fs::path root = fs::temp_directory_path() / fmt::format("bench-bring-{}", ::getpid());
    {
        auto t0 = Clock::now();
        (void)chat::service::screen_paste(paste);
        const double screen = ms_since(t0);
        t0 = Clock::now();
        std::size_t flagged = 0;
        for (const auto& c : chat::bring::list_extraction(screened).candidates)
            flagged += chat::sensitive::classify(c.proposed_content).has_value();
        // This span includes one run of the list parser as well as the classification.
        const double classes = ms_since(t0);
        std::vector<std::string> contents;
        for (const auto& c : chat::bring::list_extraction(screened).candidates) contents.push_back(c.proposed_content);
        auto db = fresh_store(root / "phases");
        // The clock restarts here, so the second parse and the making of the store stay out of the
        // known-match time.
        t0 = Clock::now();
        auto known = db->with_conn([&](db::Connection& c) -> Result<> {
            auto read = TRY(chat::bring::KnownMemories::read(c, contents));
            // The matches themselves are dropped; only the time to find them matters.
            for (const auto& text : contents) (void)read.match(text);
            return {};
        });
        fmt::print("phases: screening {:.1f} ms, sensitive classes {:.1f} ms ({} flagged), known matches {:.1f} ms\n",
                   screen, classes, flagged, ms_since(t0));
    }
    fmt::print("paste {} characters, {} facts by the list parser\n", paste.size(),
               chat::bring::list_extraction(screened).candidates.size());

    // The stores got their key directly, but neither side passes one for the document's sealed
    // copy, so it is set before the first round.
    at_rest::remember_key(key);
    std::vector<double> ours, theirs;
    for (int round = 0; round < 7; ++round) {
        {
            const fs::path data = root / fmt::format("ours-{}", round);
            auto db = fresh_store(data);
            if (!db) return 1;
            const auto paths = chat::service::ChatPaths::under(data);
            // Built before the clock starts, so only the call itself is timed.
            chat::service::ChatService service(db, nullptr, nullptr, std::make_shared<chat::Attachments>(paths.attachments),
                                               paths, std::nullopt, std::make_shared<chat::service::LocalReplyWorker>());
            const auto start = Clock::now();
            auto preview = service.bring_memories(paste, memory::SourceApp::other);
            ours.push_back(ms_since(start));
            // Exactly 400 proposals are required, since a job that lost facts would do less work
            // and look faster.
            if (!preview || preview->proposals.size() != 400) {
                fmt::print("bring failed: {}\n", preview ? fmt::format("{} proposals", preview->proposals.size())
                                                         : preview.error().message());
                return 1;
            }
        }
        {
            // The service's scope has closed by now, so its objects are released before this side
            // is timed.
            const fs::path data = root / fmt::format("theirs-{}", round);
            auto db = fresh_store(data);
            if (!db) return 1;
            memory::IngestRequest request;
            // The baseline gets the screened text, and the copy is made outside the timed span.
            request.file_bytes.assign(screened.begin(), screened.end());
            request.format = memory::IngestFormat::plain_text;
            request.origin = "brought from other bench";
            request.corpus_class = request.sensitivity = "personal";
            request.extractor_version = "bring-1";
            request.model_id = "no-model";
            startup::disk_space::RealSpaceProbe space;
            const auto start = Clock::now();
            auto prepared = memory::prepare_ingestion_shared(*db, inference::DataPaths::under(data), request, space,
                                                             memory::no_transcriber(), {}, {});
            // Preparation can succeed with another alternative of the variant. Only a prepared
            // document can be ingested, and the std::get below relies on this check.
            if (!prepared || !std::holds_alternative<memory::PreparedIngestion>(*prepared)) return 1;
            const auto& doc = std::get<memory::PreparedIngestion>(*prepared);
            // Parses the text as preparation left it, inside the timed span, because the service's
            // job has to parse too.
            const Result<inference::ExtractionOutput> facts = chat::bring::list_extraction(doc.document_text);
            auto ingested = db->with_conn([&](db::Connection& c) -> Result<> {
                TRY(memory::ingest_document(c, doc, std::nullopt, facts, true));
                return {};
            });
            // The time is taken before the result is checked; a failed ingest ends the program, so
            // its figure is never used.
            theirs.push_back(ms_since(start));
            if (!ingested) return 1;
        }
    }
    std::error_code ignored;
    // With an error code a failed removal does not throw, so the results still get printed.
    fs::remove_all(root, ignored);
    for (std::size_t i = 0; i < ours.size(); ++i)
        fmt::print("round {}: bring_memories {:.1f} ms, list ingest {:.1f} ms\n", i, ours[i], theirs[i]);
    const double a = median(ours), b = median(theirs);
    fmt::print("median: bring_memories {:.1f} ms, baseline {:.1f} ms\n", a, b);
    // Medians of 60 and 50 ms give 1.2, within the goal.
    tolvar::bench::goal("bring_memories ÷ baseline, medians", a / b, tolvar::bench::Aim::at_most, 1.3);
    return 0;
}
