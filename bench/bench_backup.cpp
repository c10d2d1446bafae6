// The everything export of an encrypted store (BENCH_BACKUP_MESSAGES
// messages, 10,000 by default, in chats of 100, and BENCH_BACKUP_DOC_MIB MiB
// of sealed documents in 4 MiB files, 200 by default), against the same
// entries as plain files put into a stored archive by zip -0 -r and synced,
// in the same run. The ratio counter is export / zip (goal: at most 1.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "goal.h"
#include "at_rest/at_rest.h"
#include "at_rest/protected_files.h"
#include "backup/write.h"
#include "backup/zip.h"
#include "db/sqlite.h"
#include "inference/data_paths.h"
#include "schema/open.h"

namespace fs = std::filesystem;
using namespace tolvar;

namespace {

// A data directory is seeded with chats and sealed documents and exported once under the clock.
// The finished archive is then unpacked, so that zip packs the same names and bytes. The key is
// remembered before seeding, because the document writer is not handed one, and it is forgotten at
// the end. A failed set-up step aborts the process, while a failed export is reported as a
// benchmark error.
const std::string key_hex = "5d1f0a7c2b3e6c1f1f83d9abfb41bd6b5be0cd19137e2179a1f6e2a7c2d4e6f8";

// The fallback applies only when the variable is unset; text that does not start with a number
// reads as 0.
long env_or(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : fallback;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Everything goes in as one transaction. An error returns at once with the transaction still open,
// and the caller then aborts.
Result<> seed(db::Connection& c, const inference::DataPaths& paths, long messages, long doc_mib) {
    TRY(c.exec("BEGIN"));
    // ?1 fills the id, the title and both times, so one bind is enough for a row.
    auto thread = TRY(c.prepare("INSERT INTO thread (id, title, created_at, updated_at) VALUES (?1, ?1, ?1, ?1)"));
    auto message = TRY(c.prepare("INSERT INTO message (id, thread_id, parent_id, role, content, created_at) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?1)"));
    for (long i = 0; i < messages; ++i) {
        const std::string t = fmt::format("t{:05}", i / 100);
        // Every hundredth message opens a chat, and the chat's row goes in before the messages
        // that name it: message 250 belongs to t00002, made at message 200.
        if (i % 100 == 0) {
            TRY(thread.bind(1, t));
            TRY(thread.step());
            thread.reset();
        }
        const std::string id = fmt::format("m{:06}", i);
        TRY(message.bind(1, id));
        TRY(message.bind(2, t));
        // Messages form one chain per chat: m000201 has m000200 as its parent, while m000200 has
        // none. SQLite keeps bound values across a reset, so without the explicit null a chat's
        // first message would keep the parent bound for the message before it.
        if (i % 100 == 0) TRY(message.bind(3, nullptr));
        else TRY(message.bind(3, fmt::format("m{:06}", i - 1)));
        TRY(message.bind(4, i % 2 ? "assistant" : "user"));
        TRY(message.bind(5, fmt::format("Message {} of the chat: a few sentences of ordinary length, the kind a "
                                        "person and the assistant write to each other in a day of work.", i)));
        TRY(message.step());
        message.reset();
    }
    fs::create_directories(paths.source_documents);
    auto doc = TRY(c.prepare("INSERT INTO source_document VALUES (?1, 'h', 'bench', 'personal', 'normal', 'ingested', ?1)"));
    // Whole files only: 200 MiB gives 50 documents, 203 MiB also 50, and less than 4 MiB gives
    // none.
    for (long d = 0; d < doc_mib / 4; ++d) {
        std::string bytes(4u << 20, char('a' + d % 26));
        // The letters repeat after 26 files, so the number at the front keeps documents 0 and 26
        // from being identical.
        bytes.replace(0, 8, fmt::format("{:08}", d));
        const std::string id = fmt::format("d{:03}", d);
        if (!at_rest::write_protected(paths.source_documents / id,
                                      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}))
            std::abort();
        TRY(doc.bind(1, id));
        TRY(doc.step());
        doc.reset();
    }
    // The commit comes first because SQLite cannot checkpoint inside an open write transaction.
    // Truncating then leaves an empty log, so the export does not start with the seed's pages
    // still waiting in it.
    TRY(c.exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
    return {};
}

void BM_EverythingExport(benchmark::State& state) {
    const auto root = fs::temp_directory_path() / "tolvar-bench-backup";
    // The name is fixed, and an aborted run leaves its files behind, so they are cleared here.
    fs::remove_all(root);
    fs::create_directories(root);
    const auto paths = inference::DataPaths::under(root / "data");
    fs::create_directories(paths.root);
    at_rest::remember_key(key_hex);
    auto conn = schema::open_with_key(paths.db, key_hex);
    if (!conn) std::abort();
    if (!seed(*conn, paths, env_or("BENCH_BACKUP_MESSAGES", 10000), env_or("BENCH_BACKUP_DOC_MIB", 200))) std::abort();

    double export_ms = 0, zip_ms = 0;
    for (auto _ : state) {
        const auto dest = root / "dest";
        fs::remove_all(dest);
        auto start = std::chrono::steady_clock::now();
        // The callbacks do no work of their own, so the time is the export's.
        auto out = backup::write::export_everything(paths, dest, [](auto, auto) {}, [] { return false; });
        export_ms = ms_since(start);
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            break;
        }
        // The same entries as plain files, untimed.
        const auto files = root / "files";
        fs::remove_all(files);
        std::ifstream in(out->path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto entries = backup::zip::read_stored({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        if (!entries) std::abort();
        for (const auto& [name, data] : *entries) {
            // Entry names may contain directories, which an output stream does not create.
            fs::create_directories((files / name).parent_path());
            // The temporary stream closes at the end of this statement, so each file is handed to
            // the system before the sync below.
            std::ofstream(files / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        }
        entries = {};
        const auto baseline = root / "baseline.zip";
        // The cd makes the entry names relative to the unpacked tree. The && chain turns a failure
        // of any step into a non-zero status, and the last sync puts the disk write inside the
        // timed span.
        const std::string cmd =
            fmt::format("cd '{}' && zip -0 -r -q '{}' . && sync '{}'", files.string(), baseline.string(), baseline.string());
        // The files written just now go to disk before the baseline is timed.
        if (std::system("sync") != 0) std::abort();
        start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) std::abort();
        zip_ms = ms_since(start);
        state.counters["archive_mib"] = static_cast<double>(out->size_bytes) / (1 << 20);
    }
    state.counters["export_ms"] = export_ms;
    state.counters["zip0_ms"] = zip_ms;
    // An export of 3,000 ms against a zip of 2,400 ms gives 1.25.
    state.counters["export_over_zip"] = zip_ms > 0 ? export_ms / zip_ms : 0;
    tolvar::bench::goal("everything export ÷ zip -0 -r", export_ms / zip_ms, tolvar::bench::Aim::at_most, 1.5);
    // The key is held outside this function, so it is cleared explicitly.
    at_rest::remember_key(std::nullopt);
    fs::remove_all(root);
}
BENCHMARK(BM_EverythingExport)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
