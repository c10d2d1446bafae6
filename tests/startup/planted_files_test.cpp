// Files the program reads from its data folder or from a name a person gives
// may be anything: a FIFO (which a blocking open waits on for good), a
// folder, a link to a device, a sparse file of gigabytes. Each reader here
// meets each kind planted at its name and answers at once that it found no
// file to read; each case runs in a child held to seconds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app_log.h"
#include "at_rest/protected_files.h"
#include "backup/zip.h"
#include "content_uri/picked.h"
#include "crash/report.h"
#include "db/sqlite.h"
#include "inference/verification.h"
#include "models/catalogue_cache.h"
#include "models/catalogue_pins.h"
#include "models/download_job.h"
#include "models/part_file.h"
#include "models/registry.h"
#include "models/segments.h"
#include "memory/chat_import.h"
#include "memory/export/folder.h"
#include "memory/import_staging.h"
#include "openapi/file.h"
#include "regular_file.h"
#include "secrets/store.h"
#include "speech/recordings.h"
#include "startup/run.h"
#include "startup/single_instance.h"
#include "startup/storage_custody.h"
#include "startup/store_log.h"
#include "startup/wipe.h"
#include "schema/header.h"
#include "schema/open.h"
#include "support/planted.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/wav_maker.h"
#include "support/within_seconds.h"
#include "update/install.h"

namespace tolvar {
namespace {

namespace fs = std::filesystem;

// A regular file far past every bound, holding no disk.
constexpr std::uint64_t sparse_size = 100ull << 30;

struct Kind {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool sparse = false;  // a regular file: only readers with a size bound refuse it
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = [] {
        std::vector<Kind> out;
        for (const auto& kind : testing::planted_kinds()) out.push_back({kind.name, kind.plant});
        out.push_back({"a sparse file of 100 GB",
                       [](const fs::path& p) {
                           std::ofstream(p, std::ios::binary);
                           fs::resize_file(p, sparse_size);
                       },
                       true});
        return out;
    }();
    return all;
}

struct Reader {
    std::string name;
    // Where the kind is planted, under the test's folder.
    std::function<fs::path(const fs::path&)> at;
    // True when the reader answered that it found nothing to read there.
    std::function<bool(const fs::path& dir, const fs::path& planted)> refuses;
    bool bounded = true;  // refuses a 100 GB file as well
};

// System programs that answer nothing, so only the data folder is read.
struct SilentPrograms : startup::storage_custody::CommandRunner {
    std::optional<std::string> run(const std::string&, const std::vector<std::string>&) override { return std::nullopt; }
};

TEST(PlantedFiles, EveryReaderRefusesAnythingButAFileAtItsNameAtOnce) {
    const std::vector<Reader> readers{
        {"the store's log at start-up", [](const fs::path& d) { return d / "tolvar.sqlite3-wal"; },
         [](const fs::path& d, const fs::path&) { return !startup::store_log::check(d / "tolvar.sqlite3"); }},
        {"the store's log, read for the store's version at start-up", [](const fs::path& d) { return d / "tolvar.sqlite3-wal"; },
         [](const fs::path& d, const fs::path&) {
             testing::write_file(d / "tolvar.sqlite3", "");
             auto version = schema::read_plain_version(d / "tolvar.sqlite3");
             // Named, with what was found there.
             return !version && version.error().find("tolvar.sqlite3-wal is a") != std::string::npos;
         }},
        {"the pending erase's note, written when an erase could not remove everything",
         [](const fs::path& d) { return d / startup::wipe::pending_note; },
         [](const fs::path& d, const fs::path& p) {
             ::setenv("TOLVAR_FAIL_AT", "startup::wipe::remove::stuck", 1);
             testing::write_file(d / "stuck", "kept by a failing removal");
             auto erased = startup::wipe::erase_everything(
                 d, {}, [](std::string_view) -> Result<> { return {}; }, false, [] { return false; });
             struct stat st{};
             // Left as it was, or, a file of ours, written afresh: never grown.
             return !erased && ::lstat(p.c_str(), &st) == 0 &&
                    (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < 4096);
         }},
        {"the single-instance lock at start-up", [](const fs::path& d) { return d / ".tolvar.lock"; },
         [](const fs::path& d, const fs::path&) {
             return std::holds_alternative<startup::single_instance::Unavailable>(startup::single_instance::acquire(d));
         },
         false},
        {"the backup tag the start-up's custody check reads", [](const fs::path& d) { return d / "CACHEDIR.TAG"; },
         [](const fs::path& d, const fs::path&) {
             SilentPrograms programs;
             return !startup::storage_custody::check(d, programs).backup_excluded;
         }},
        {"a second launch's focus request", [](const fs::path& d) { return d / ".tolvar.focus"; },
         [](const fs::path& d, const fs::path& p) {
             startup::single_instance::request_focus(d);
             struct stat st{};
             // Left as it was: not replaced by a file, not grown.
             return ::lstat(p.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) == sparse_size);
         }},
        {"the synced catalogue", [](const fs::path& d) { return models::catalogue_cache::cache_path(d); },
         [](const fs::path& d, const fs::path&) { return !models::catalogue_cache::load_cache(d); }},
        {"the catalogue pins", [](const fs::path& d) { return models::catalogue_pins::pins_path(d); },
         [](const fs::path& d, const fs::path&) { return models::catalogue_pins::read_pins(d).empty(); }},
        {"a model's stamp", [](const fs::path& d) { return inference::engine::stamp_path(d / "m.gguf"); },
         [](const fs::path& d, const fs::path&) { return !inference::engine::read_stamp(d / "m.gguf"); }},
        {"a model's digest", [](const fs::path& d) { return d / "picked.gguf"; },
         [](const fs::path&, const fs::path& p) { return !inference::engine::hash_file(p); }, false},
        {"a restore archive", [](const fs::path& d) { return d / "backup.zip"; },
         [](const fs::path&, const fs::path& p) { return !backup::zip::read_whole_file(p); }, false},
        {"a model file picked for import", [](const fs::path& d) { return d / "picked.gguf"; },
         [](const fs::path&, const fs::path& p) { return !content_uri::check_gguf_file(p); }},
        {"a document picked for memory", [](const fs::path& d) { return d / "notes.txt"; },
         [](const fs::path&, const fs::path& p) {
             memory::IngestRequest request;
             auto picked = content_uri::pick_document(request, p.string());
             // Named for what it is, never as the system's "not supported".
             return !picked && request.file_bytes.empty() && picked.error().message().find("supported") == std::string::npos;
         }},
        {"an API description picked for import", [](const fs::path& d) { return d / "api.json"; },
         [](const fs::path&, const fs::path& p) { return !openapi::read_picked_file(p.string()); }},
        {"another assistant's chat export, staged", [](const fs::path& d) { return d / "import-staging" / "export.json"; },
         [](const fs::path&, const fs::path& p) {
             return memory::chat_import::read_conversations(p, [](const json::Value&) { return true; }).end ==
                    memory::chat_import::ReadEnd::not_a_file;
         },
         false},
        {"a finished export's main file", [](const fs::path& d) { return d / "export" / memory::exports::main_file; },
         [](const fs::path& d, const fs::path&) { return !memory::exports::stamp_folder_name(d / "export"); }},
        {"a recording picked for words", [](const fs::path& d) { return d / "talk.wav"; },
         [](const fs::path&, const fs::path& p) { return !speech::recordings::read_recording_file(p); }},
        {"a crash report", [](const fs::path& d) { return crash_exit::reports_folder(d) / "Tolvar-1.ips"; },
         [](const fs::path& d, const fs::path&) {
             return !crash_exit::newest_summary(crash_exit::reports_folder(d), "1970-01-01T00:00:00Z");
         }},
        {"a download's segment record", [](const fs::path& d) { return models::segments::sidecar_path(models::ModelDirs::under(d), "m"); },
         [](const fs::path& d, const fs::path&) {
             return !models::segments::sidecar_progress(models::ModelDirs::under(d), "m");
         },
         false},
        {"a download's part file, opened to write on after a pause",
         [](const fs::path& d) { return models::ModelDirs::under(d).part_path("m"); },
         [](const fs::path& d, const fs::path& p) {
             auto opened = models::download_job::open_part(models::ModelDirs::under(d), p);
             if (opened) ::close(*opened);
             // Refused by what sits there, and left as it was.
             return !opened && opened.error().reason == models::StopReason::not_a_file && opened.error().found &&
                    is_not_a_file(*opened.error().found) && !fs::is_regular_file(p);
         },
         false},
        {"a download's part file, hashed once written", [](const fs::path& d) { return models::ModelDirs::under(d).part_path("m"); },
         [](const fs::path&, const fs::path& p) { return !models::download_job::hash_path(p); }, false},
        {"a speech or OCR model's part file, resumed", [](const fs::path& d) { return d / "speech" / "model.bin.part"; },
         [](const fs::path& d, const fs::path& p) {
             models::part_file::PartFile part(d, p);
             return !part.open(true) && !fs::is_regular_file(p);
         },
         false},
        {"a protected file of the data folder", [](const fs::path& d) { return d / "sealed.bin"; },
         [](const fs::path&, const fs::path& p) {
             auto read = at_rest::read_protected(p, at_rest::largest_protected_content);
             // Past its bound, it is named so.
             return !read && (read.error().too_large || read.error().not_a_file);
         }},
        {"the app's log, written and read", [](const fs::path& d) { return d / "logs" / "app.log"; },
         [](const fs::path& d, const fs::path& p) {
             app_log::install(d / "logs");
             app_log::write(app_log::Category::Engine, "a line");
             auto lines = app_log::read_lines(d / "logs");
             app_log::release();
             struct stat st{};
             if (::lstat(p.c_str(), &st) != 0) return false;
             // A sparse log is a log past its bound: rotated away, a new one begun.
             if (S_ISREG(st.st_mode)) return st.st_size < (1 << 20) && fs::file_size(d / "logs" / "app.1.log") == sparse_size;
             // Anything else is left as it is, and nothing of it read back.
             return !lines || lines->empty();
         }},
    };
    for (const auto& reader : readers) {
        for (const auto& kind : kinds()) {
            if (kind.sparse && !reader.bounded) continue;
            testing::TempDir dir;
            const fs::path planted = reader.at(dir.path());
            fs::create_directories(planted.parent_path());
            testing::write_file(dir.path() / "m.gguf", "GGUF a model");
            kind.plant(planted);
            EXPECT_TRUE(testing::finishes_within(10, [&] { return reader.refuses(dir.path(), planted); }))
                << reader.name << ": " << kind.name;
        }
    }
}

// Writers of a file of their own in the data folder meet each kind planted at
// its name (in the child, where the name may hold the child's own number) and
// neither wait on it nor write through it: a kind other than a file is left as
// it was and named, and a sparse file of 100 GB is written afresh, not grown.
TEST(PlantedFiles, EveryWriterOfItsOwnFileLeavesAnythingButAFileAtItsNameAtOnce) {
    struct Writer {
        std::string name;
        std::function<fs::path(const fs::path&)> at;
        // True when it refused a kind that is not a file in words, and wrote a file afresh.
        std::function<bool(const fs::path& dir, bool file)> answers;
        std::function<void(const fs::path& dir)> before = [](const fs::path&) {};
    };
    const std::vector<Writer> writers{
        {"another assistant's chat export, its next chunk staged",
         [](const fs::path& d) { return memory::import_staging::staging_folder(inference::DataPaths::under(d)) / "imp.part"; },
         [](const fs::path& d, bool file) {
             auto staged = memory::import_staging::append_chunk(inference::DataPaths::under(d), "imp", 1, "def");
             // A sparse copy is past the staged export's bound, and goes.
             if (file) return !staged && staged.error().to_json()["kind"].get<std::string>() != "not_a_file";
             return !staged && staged.error().to_json()["kind"].get<std::string>() == "not_a_file";
         },
         [](const fs::path& d) {
             const auto paths = inference::DataPaths::under(d);
             (void)memory::import_staging::append_chunk(paths, "imp", 0, "abc");
             fs::remove(memory::import_staging::staging_folder(paths) / "imp.part");
         }},
        {"an update's package, fetched",
         [](const fs::path& d) { return d / "updates" / fmt::format("update-{}.pkg", ::getpid()); },
         [](const fs::path& d, bool file) {
             update_install::UpdateInstall install(nullptr, nullptr, d / "updates", update_check::Platform::Linux);
             auto outcome = install.install({"9.9.9", "https://127.0.0.1/p.pkg", "sig"});
             if (outcome.kind != update_install::InstallOutcome::Kind::Failed) return false;
             return file || (outcome.detail && outcome.detail->find("not a file") != std::string::npos);
         }},
    };
    for (const auto& writer : writers) {
        for (const auto& kind : kinds()) {
            testing::TempDir dir;
            EXPECT_TRUE(testing::finishes_within(10, [&] {
                const fs::path planted = writer.at(dir.path());
                writer.before(dir.path());
                fs::create_directories(planted.parent_path());
                kind.plant(planted);
                if (!writer.answers(dir.path(), kind.sparse)) return false;
                struct stat st{};
                if (kind.sparse) return ::lstat(planted.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < 4096;
                return ::lstat(planted.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
            })) << writer.name << ": " << kind.name;
        }
    }
}

// The store and its side files at start-up: a store made by a first start,
// then each kind planted at one of its names. The start ends at once, opens
// nothing and says which file it found what at, named for a page to word.
TEST(PlantedFiles, AStartRefusesAnythingButAFileAtTheStoresNamesAtOnce) {
    for (const std::string side : {"", "-wal", "-journal", "-shm"}) {
        // A sparse file is a regular file: the store's own checks read it by its header.
        for (const auto& kind : testing::planted_kinds()) {
            testing::TempDir dir;
            secrets::MemorySecretStore keychain;
            {
                auto first = startup::run(dir.path(), {}, keychain);  // ends holding the folder's lock, let go here
                ASSERT_TRUE(first.report.schema && first.report.schema->kind == schema::SchemaOutcome::Kind::ok);
            }
            const std::string name = "tolvar.sqlite3" + side;
            const fs::path planted = dir / name;
            fs::remove(planted);
            kind.plant(planted);
            EXPECT_TRUE(testing::finishes_within(10, [&] {
                auto run = startup::run(dir.path(), {}, keychain);
                const auto& said = run.report.schema;
                return said && said->kind == schema::SchemaOutcome::Kind::open_failed &&
                       said->detail.find(name + " is a") != std::string::npos && said->code == "store_not_a_file" &&
                       said->file == name && said->found == kind_name(kind.found);
            })) << name << ": " << kind.name;
            struct stat st{};
            EXPECT_TRUE(::lstat(planted.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << name << " is left as it was";
        }
    }
}

// A link at one of the store's names, whether it leads to a file outside
// the data folder or to nothing: the start names the link and stops,
// neither opening the file it leads to nor making one where it points.
TEST(PlantedFiles, AStartRefusesALinkAtTheStoresNamesAndNeverOpensWhereItLeads) {
    for (const std::string side : {"", "-wal", "-journal", "-shm"}) {
        for (const bool dangling : {true, false}) {
            testing::TempDir dir, elsewhere;
            secrets::MemorySecretStore keychain;
            {
                auto first = startup::run(dir.path(), {}, keychain);
                ASSERT_TRUE(first.report.schema && first.report.schema->kind == schema::SchemaOutcome::Kind::ok);
            }
            const std::string name = "tolvar.sqlite3" + side;
            const fs::path target = elsewhere / "target";
            if (!dangling) testing::write_file(target, "kept");
            fs::remove(dir / name);
            fs::create_symlink(target, dir / name);
            auto run = startup::run(dir.path(), {}, keychain);
            const auto& said = run.report.schema;
            EXPECT_TRUE(said && said->kind == schema::SchemaOutcome::Kind::open_failed &&
                        said->code == "store_not_a_file" && said->file == name && said->found == "link" &&
                        said->detail.find(name + " is a link") != std::string::npos)
                << name << (dangling ? ", dangling: " : ", to a file: ") << (said ? said->detail : "no outcome");
            if (dangling)
                EXPECT_FALSE(fs::exists(target)) << name << ": nothing made where the link points";
            else
                EXPECT_EQ(testing::read_file(target), "kept") << name;
            EXPECT_TRUE(fs::is_symlink(dir / name)) << name << " is left as it was";
        }
    }
}

// The developer tool opens the store as the app does: a dangling link at its
// name makes no store where it points, whether the tool starts the folder or
// only runs a statement on it.
TEST(PlantedFiles, TheToolMakesNoStoreWhereALinkAtItsNamePoints) {
    for (const std::string verb : {"startup", "sql"}) {
        testing::TempDir dir, elsewhere;
        const fs::path target = elsewhere / "made-here.sqlite3";
        fs::create_symlink(target, dir / "tolvar.sqlite3");
        const std::string data = testing::shell_quote(dir.path().string());
        const auto run = testing::run_tool(verb == "sql" ? "sql " + data + " 'PRAGMA user_version'" : "startup " + data,
                                           {.limit_seconds = 60});
        EXPECT_FALSE(fs::exists(target)) << verb << ": " << run.text;
        EXPECT_TRUE(fs::is_symlink(dir / "tolvar.sqlite3")) << verb;
        if (verb == "startup")
            EXPECT_NE(run.text.find(R"("found":"link")"), std::string::npos) << run.text;
        else
            EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.text;
    }
}

// A file that is no store at the store's name (zeros, text, a plain
// header over nothing), in a fresh folder or over a store made before: the
// start names it in its own sentence, on its report and on its error output
// alike, as the tool's other verbs do, and SQLite's words for the failure
// reach none of them.
TEST(PlantedFiles, AStartSaysANonStoreAtTheStoresNameInItsOwnWords) {
    const std::vector<std::pair<std::string, std::string>> contents{
        {"zeros", std::string(65536, '\0')},
        {"text", std::string(8192, 'x')},
        {"a plain header over zeros", std::string("SQLite format 3\0", 16) + std::string(8176, '\0')},
    };
    for (const bool made_before : {false, true}) {
        for (const auto& [name, bytes] : contents) {
            SCOPED_TRACE(name + (made_before ? ", over a store made before" : ", in a fresh folder"));
            testing::TempDir dir;
            const std::string data = testing::shell_quote(dir.path().string());
            if (made_before) {
                ASSERT_EQ(testing::run_tool("memory remember " + data + " hello").status, 0);
                for (const char* side : {"-wal", "-shm"}) fs::remove(dir / (std::string("tolvar.sqlite3") + side));
            }
            std::ofstream(dir / "tolvar.sqlite3", std::ios::binary | std::ios::trunc) << bytes;
            const auto run = testing::run_tool("startup " + data + " 2>&1", {.limit_seconds = 60});
            const auto said = run.text.find("tolvar start: the store was not opened: ");
            ASSERT_NE(said, std::string::npos) << run.text;
            const auto line_end = run.text.find('\n', said);
            const auto report = json::parse(run.text.substr(line_end + 1));
            ASSERT_TRUE(report) << run.text;
            const auto& schema = (*report)["schema"];
            EXPECT_EQ(schema["kind"], "open_failed") << run.text;
            // The error output says the report's own sentence.
            EXPECT_NE(run.text.substr(said, line_end - said).find(schema["detail"].get<std::string>()), std::string::npos)
                << run.text;
            for (const char* raw : {"not a database", "(code 26)", "OpenFailed("})
                EXPECT_EQ(run.text.find(raw), std::string::npos) << raw << " in " << run.text;
            // The tool's other verbs open the store as the start does and say the same.
            const auto other = testing::run_tool("sql " + data + " 'PRAGMA user_version' 2>&1", {.limit_seconds = 60});
            EXPECT_EQ(other.json["kind"], "open_failed") << other.text;
            EXPECT_EQ(other.json["detail"], schema["detail"]) << other.text;
            for (const char* raw : {"not a database", "(code 26)"})
                EXPECT_EQ(other.text.find(raw), std::string::npos) << raw << " in " << other.text;
            EXPECT_EQ(testing::read_file(dir / "tolvar.sqlite3"), bytes) << "the file is left as it was";
        }
    }
}

// A plain store left with a sparse log of 100 GB beside it: the start reads
// the store's version from it and backs the store up before sealing it. It
// ends at once naming the log, copies nothing, and leaves both as they were.
TEST(PlantedFiles, AStartCopiesNoPlainStoresLogPastItsBound) {
    testing::TempDir dir;
    secrets::MemorySecretStore keychain;
    {
        auto conn = db::Connection::open((dir / "tolvar.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(conn && conn->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
    }
    const fs::path log = dir / "tolvar.sqlite3-wal";
    std::ofstream(log, std::ios::binary);
    fs::resize_file(log, sparse_size);
    EXPECT_TRUE(testing::finishes_within(10, [&] {
        auto run = startup::run(dir.path(), {}, keychain);
        return run.report.schema && run.report.schema->kind != schema::SchemaOutcome::Kind::ok &&
               run.report.to_json().dump().find("tolvar.sqlite3-wal is a file larger than it can be") != std::string::npos;
    }));
    EXPECT_EQ(fs::file_size(log), sparse_size);
    EXPECT_FALSE(fs::exists(dir / "at-rest-convert.tmp")) << "nothing copied";
}

// The store's log is read to its bound and no further: at the bound it is
// read (holding no valid log, the store's own header gives the version), one
// byte past it it is named as too large.
TEST(PlantedFiles, TheStoresLogIsReadToItsBoundAndNoFurther) {
    testing::TempDir dir;
    testing::write_file(dir / "tolvar.sqlite3", "");
    for (const std::uint64_t size : {schema::wal_limit, schema::wal_limit + 1}) {
        {
            std::ofstream(dir / "tolvar.sqlite3-wal", std::ios::binary | std::ios::trunc);
        }
        fs::resize_file(dir / "tolvar.sqlite3-wal", size);
        EXPECT_TRUE(testing::finishes_within(10, [&] {
            auto version = schema::read_plain_version(dir / "tolvar.sqlite3");
            if (size == schema::wal_limit) return version && *version == 0;
            return !version && version.error().find("larger than") != std::string::npos;
        })) << size;
    }
}

// Only a file of its own is the mark that a store's migration was cut short
// while its copy was put back: anything else planted at that name is no
// crash's trace. The start passes over it at once, opens the store, and
// leaves it as it was.
TEST(PlantedFiles, AStartPassesOverAnythingButAFileAtTheRestoreMarker) {
    for (const auto& kind : testing::planted_kinds()) {
        testing::TempDir dir;
        secrets::MemorySecretStore keychain;
        {
            auto first = startup::run(dir.path(), {}, keychain);
            ASSERT_TRUE(first.report.schema && first.report.schema->kind == schema::SchemaOutcome::Kind::ok);
        }
        const fs::path marker = schema::restore_marker_path(dir / "tolvar.sqlite3");
        kind.plant(marker);
        EXPECT_TRUE(testing::finishes_within(10, [&] {
            auto run = startup::run(dir.path(), {}, keychain);
            return run.report.schema && run.report.schema->kind == schema::SchemaOutcome::Kind::ok;
        })) << kind.name;
        struct stat st{};
        EXPECT_TRUE(::lstat(marker.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) << kind.name << " is left as it was";
    }
}

// A name swapped for a FIFO between any look at it and the open: the store,
// its log and its lock file are each exchanged with a FIFO every 2 ms while
// the app starts again and again. A start may fail, but never waits on the
// FIFO: what SQLite opens by name is opened without blocking and checked.
// A failed start says so in its own words, the FIFO named when it is still
// there when looked at again, never in SQLite's text.
// Each start runs on a thread of this process, not in a fork of it: a fork
// of a process whose swapper thread runs may wait in the sanitizers' own
// allocator, which no start of the app ever meets. A start held past its
// limit fails the test; its folder and keyring are then left to it.
TEST(PlantedFiles, AStoreNameSwappedForAFifoInALoopNeverHoldsAStart) {
    for (const std::string side : {"", "-wal"}) {
        auto held_dir = std::make_shared<testing::TempDir>();
        auto held_keychain = std::make_shared<secrets::MemorySecretStore>();
        auto& dir = *held_dir;
        auto& keychain = *held_keychain;
        {
            auto first = startup::run(dir.path(), {}, keychain);
            ASSERT_TRUE(first.report.schema && first.report.schema->kind == schema::SchemaOutcome::Kind::ok);
        }
        const fs::path name = dir / ("tolvar.sqlite3" + side), fifo = dir / "swap.fifo";
        if (!fs::exists(name)) testing::write_file(name, "");
        testing::plant_fifo(fifo);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop.load()) {
                ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        bool held = false;
        for (int start = 0; start < 40 && !held; ++start) {
            auto done = std::make_shared<std::promise<std::optional<schema::SchemaOutcome>>>();
            auto ended = done->get_future();
            std::thread([held_dir, held_keychain, done] {
                done->set_value(startup::run(held_dir->path(), {}, *held_keychain).report.schema);
            }).detach();
            held = ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
            EXPECT_FALSE(held) << "tolvar.sqlite3" << side << ", start " << start << " still waiting after 10 s";
            if (held) break;
            const auto said = ended.get();
            if (!said || said->kind != schema::SchemaOutcome::Kind::open_failed) continue;
            EXPECT_TRUE(said->code == "store_not_a_file" || said->code == "store_open_failed")
                << "tolvar.sqlite3" << side << ", start " << start << ": " << said->detail;
            for (const char* library : {"unable to open", "(code ", "database file"})
                EXPECT_EQ(said->detail.find(library), std::string::npos)
                    << "tolvar.sqlite3" << side << ", start " << start << ": " << said->detail;
        }
        stop = true;
        swapper.join();
        // A held start keeps its folder: the test process ends with it.
        if (held) {
            new std::shared_ptr<testing::TempDir>(held_dir);
            return;
        }
    }
}

// The developer tool's verbs that read a file named on their command line
// refuse a FIFO there within seconds and say so.
TEST(PlantedFiles, TheToolsVerbsRefuseAFifoNamedToThemAtOnce) {
    testing::TempDir dir;
    fs::create_directories(dir / "data");
    const std::string data = testing::shell_quote((dir / "data").string());
    auto fifo = [&](const std::string& name) {
        const fs::path path = dir / name;
        testing::plant_fifo(path);
        return testing::shell_quote(path.string());
    };
    const std::string named = fifo("planted"), gguf = fifo("planted.gguf"), api = fifo("planted.json"),
                      zip = fifo("planted.zip");
    const std::vector<std::string> verbs{
        "docx " + named,
        "web results " + named,
        "web clean " + named,
        "sync apply " + data + " peer " + named,
        "models import " + data + " " + gguf,
        "api import " + data + " " + api,
        "backup restore " + data + " " + zip,
        "memory bring " + data + " " + named + " --source other",
        "speech transcribe " + fifo("planted.wav"),
    };
    for (const auto& verb : verbs) {
        const auto run = testing::run_tool(verb, {.limit_seconds = 15});
        EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << verb << ": " << run.text;
        // In words, or as the kind a refusal's JSON carries.
        EXPECT_TRUE(run.text.find("FIFO") != std::string::npos || run.text.find("not a file") != std::string::npos ||
                    run.text.find(R"("found":"fifo")") != std::string::npos)
            << verb << ": " << run.text;
    }
}

// A socket cannot be opened at all: each verb that reads a named file names
// it for what it is, never with the system's words for the failed open.
TEST(PlantedFiles, TheToolsVerbsNameASocketNamedToThem) {
    testing::TempDir dir;
    fs::create_directories(dir / "data");
    const std::string data = testing::shell_quote((dir / "data").string());
    auto socket_at = [&](const std::string& name) {
        const fs::path path = dir / name;
        testing::plant_socket(path);
        EXPECT_TRUE(fs::is_socket(path)) << path;
        return testing::shell_quote(path.string());
    };
    const std::vector<std::string> verbs{
        "ocr picture " + socket_at("planted.png"),
        "ocr pdf " + socket_at("planted.pdf"),
        "docx " + socket_at("planted.docx"),
        "web clean " + socket_at("planted.html"),
        "memory ingest " + data + " " + socket_at("planted.md") + " --scripted " +
            testing::shell_quote((dir / "out.json").string()),
        "memory bring " + data + " " + socket_at("planted.txt") + " --source other",
        "models import " + data + " " + socket_at("planted.gguf"),
        "backup restore " + data + " " + socket_at("planted.zip"),
        "speech transcribe " + socket_at("planted.wav"),
    };
    for (const auto& verb : verbs) {
        const auto run = testing::run_tool(verb, {.limit_seconds = 15});
        EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << verb << ": " << run.text;
        EXPECT_TRUE(run.text.find("a socket, not a file") != std::string::npos ||
                    run.text.find(R"("found":"socket")") != std::string::npos)
            << verb << ": " << run.text;
        EXPECT_EQ(run.text.find("No such device"), std::string::npos) << verb << ": " << run.text;
    }
}

// A name whose links go round in a loop, or whose path runs through a file
// where a folder belongs, holds nothing to read: each verb says so in our
// words, never the system's for the failed open.
TEST(PlantedFiles, TheToolsVerbsSayALinkLoopOrAFileOnTheWayInTheirOwnWords) {
    testing::TempDir dir;
    fs::create_directories(dir / "data");
    const std::string data = testing::shell_quote((dir / "data").string());
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    std::ofstream(dir / "plain") << "x";
    struct Way {
        fs::path path;
        std::string said;
    };
    const std::vector<Way> ways{{dir / "loop-a", "a link that leads round in a loop"},
                                {dir / "plain" / "inside", "a part of its path is a file, not a folder"}};
    for (const auto& way : ways) {
        const std::string named = testing::shell_quote(way.path.string());
        const std::vector<std::string> verbs{
            "docx " + named,
            "memory bring " + data + " " + named + " --source other",
            "models import " + data + " " + named,
            "web clean " + named,
            "speech transcribe " + named,
        };
        for (const auto& verb : verbs) {
            const auto run = testing::run_tool(verb, {.limit_seconds = 15});
            EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << verb << ": " << run.text;
            EXPECT_NE(run.text.find(way.said), std::string::npos) << verb << ": " << run.text;
            EXPECT_EQ(run.text.find("symbolic links"), std::string::npos) << verb << ": " << run.text;
            EXPECT_EQ(run.text.find("Not a directory"), std::string::npos) << verb << ": " << run.text;
        }
    }
}

// The same verbs given a sparse file of 100 GB (a regular file, past every
// bound they keep) refuse it within seconds, never reading it whole.
TEST(PlantedFiles, TheToolsVerbsRefuseA100GBSparseFileNamedToThemAtOnce) {
    testing::TempDir dir;
    fs::create_directories(dir / "data");
    const std::string data = testing::shell_quote((dir / "data").string());
    auto sparse = [&](const std::string& name) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary);
        fs::resize_file(path, sparse_size);
        return testing::shell_quote(path.string());
    };
    const std::vector<std::string> verbs{
        "speech transcribe " + sparse("big.wav"),
        "speech transcribe " + sparse("big.txt"),
        "docx " + sparse("big.docx"),
        "backup restore " + data + " " + sparse("big.zip"),
        "memory bring " + data + " " + sparse("big.json") + " --source other",
    };
    for (const auto& verb : verbs) {
        const auto run = testing::run_tool(verb, {.limit_seconds = 15});
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0) << verb << ": " << run.text;
    }
}

// A name from outside that holds a NUL byte names no file: the system would
// read it only up to the NUL and open the real file before it, which every
// door here would then read as the one picked. Each refuses the whole name.
TEST(PlantedFiles, EveryDoorRefusesANameThatANulByteCutsShort) {
    testing::TempDir dir;
    const std::string petstore = testing::read_file(fs::path(TOLVAR_SOURCE_DIR) / "tests/fixtures/openapi/petstore-3.0.json");
    // A NUL's refusal as the doors that cross it as a kind give it.
    const json::Value bad_name = CoreError(errors::NotAFile{NotRegularKind::bad_name}).to_json();
    struct Door {
        std::string name;
        std::string real;   // the file at the part before the NUL
        std::string bytes;  // which that door reads as it should
        std::function<bool(const std::string& path)> reads;
        std::function<bool(const std::string& path)> refuses;
    };
    auto core_error = [](const auto& result) { return result ? json::Value() : result.error().to_json(); };
    const std::vector<Door> doors{
        {"an API description picked for import", "api.json", petstore,
         [](const std::string& p) { return openapi::read_picked_file(p).has_value(); },
         [&](const std::string& p) { return core_error(openapi::read_picked_file(p)) == bad_name; }},
        {"a document picked for memory", "notes.txt", "Notes about the trip.",
         [](const std::string& p) {
             memory::IngestRequest request;
             return content_uri::pick_document(request, p).has_value();
         },
         [&](const std::string& p) {
             memory::IngestRequest request;
             return core_error(content_uri::pick_document(request, p)) == bad_name && request.file_bytes.empty();
         }},
        {"a model file picked for import", "picked.gguf", "GGUF a model",
         [](const std::string& p) { return content_uri::check_gguf_file(p).has_value(); },
         [](const std::string& p) {
             auto checked = content_uri::check_gguf_file(p);
             return !checked && checked.error().find("NUL byte") != std::string::npos;
         }},
        {"another assistant's chat export", "export.json", R"([{"title": "t", "mapping": {}}])",
         [](const std::string& p) {
             return memory::chat_import::read_conversations(p, [](const json::Value&) { return true; }).end ==
                    memory::chat_import::ReadEnd::finished;
         },
         [](const std::string& p) {
             auto read = memory::chat_import::read_conversations(p, [](const json::Value&) { return true; });
             return read.end == memory::chat_import::ReadEnd::not_a_file && read.found.kind == NotRegularKind::bad_name;
         }},
        {"a restore archive", "backup.zip", "PK any bytes",
         [](const std::string& p) { return backup::zip::read_whole_file(p).has_value(); },
         [](const std::string& p) { return !backup::zip::read_whole_file(p); }},
        {"a model's digest", "digest.gguf", "GGUF a model",
         [](const std::string& p) { return inference::engine::hash_file(p).has_value(); },
         [](const std::string& p) { return !inference::engine::hash_file(p); }},
        {"a recording picked for words", "talk.wav", testing::silent_wav(1600),
         [](const std::string& p) {
             auto read = speech::recordings::read_recording_file(p);
             return read || read.error().kind != speech::SpeechError::Kind::RecordingUnreadable;
         },
         [](const std::string& p) {
             auto read = speech::recordings::read_recording_file(p);
             return !read && read.error().kind == speech::SpeechError::Kind::RecordingUnreadable;
         }},
    };
    for (const auto& door : doors) {
        const fs::path real = dir / door.real;
        testing::write_file(real, door.bytes);
        // The real file alone reads, so a refusal below is the NUL's.
        EXPECT_TRUE(door.reads(real.string())) << door.name;
        std::string cut = real.string();
        cut += '\0';
        cut += "/other" + real.extension().string();
        ASSERT_EQ(cut.size(), real.string().size() + 7 + real.extension().string().size());
        EXPECT_TRUE(door.refuses(cut)) << door.name;
    }
    EXPECT_EQ(check_regular_file(std::string("/etc/hostname\0", 14)).error(), (NotRegular{NotRegularKind::bad_name, 0}));
    EXPECT_TRUE(is_not_a_file(NotRegularKind::bad_name));
}

// The reader names what it found, for the words a refusal gives.
TEST(PlantedFiles, TheBoundedReaderSaysWhatItFound) {
    testing::TempDir dir;
    testing::plant_fifo(dir / "fifo");
    testing::plant_folder(dir / "folder");
    testing::plant_socket(dir / "socket");
    testing::write_file(dir / "ten", "0123456789");
    struct Case {
        fs::path path;
        std::optional<std::uint64_t> limit;
        std::optional<NotRegularKind> kind;  // none: opened
    };
    const std::vector<Case> cases{
        {dir / "fifo", std::nullopt, NotRegularKind::fifo},
        {dir / "folder", std::nullopt, NotRegularKind::folder},
        {"/dev/zero", std::nullopt, NotRegularKind::device},
        {dir / "socket", std::nullopt, NotRegularKind::socket},
        {dir / "missing", std::nullopt, NotRegularKind::missing},
        {dir / "ten", 9, NotRegularKind::too_large},
        {dir / "ten", 10, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(testing::finishes_within(5, [&] {
            auto checked = check_regular_file(c.path, c.limit);
            if (!c.kind) return checked.has_value() && *checked == 10u;
            // The kind is the whole answer: no system error for a reader to give instead.
            return !checked && checked.error().kind == *c.kind &&
                   (checked.error().os_error == 0 || *c.kind == NotRegularKind::missing);
        })) << c.path;
    }
    auto opened = open_regular_file(dir / "ten");
    ASSERT_TRUE(opened);
    char byte = 0;
    EXPECT_EQ(::read(opened->fd(), &byte, 1), 1) << "reads as from any file";
    EXPECT_EQ(byte, '0');
    EXPECT_EQ(describe(NotRegular{NotRegularKind::fifo}), "a FIFO, not a file");
}

// A file under a folder is reached through no link at any part of the way,
// and a writer never writes through a link at its name.
TEST(PlantedFiles, NoPartOfTheWayToAFileUnderAFolderIsALink) {
    testing::TempDir dir, outside;
    fs::create_directories(dir / "in" / "deep");
    fs::create_directories(outside / "deep");
    testing::write_file(dir / "in" / "deep" / "note.md", "inside");
    testing::write_file(outside / "deep" / "note.md", "outside");
    fs::create_directory_symlink(outside.path(), dir / "out");
    fs::create_directory_symlink(outside / "deep", dir / "in" / "linked");
    fs::create_symlink(outside / "deep" / "note.md", dir / "in" / "note-link.md");
    struct Case {
        fs::path rel;
        bool read;
    };
    const std::vector<Case> cases{
        {"in/deep/note.md", true},  {"out/deep/note.md", false}, {"in/linked/note.md", false},
        {"in/note-link.md", false}, {"in/../out/deep/note.md", false}, {"in/deep/missing.md", false},
    };
    for (const auto& c : cases) {
        auto read = read_regular_file_under(dir.path(), c.rel, 100);
        EXPECT_EQ(read.has_value(), c.read) << c.rel;
        if (read) { EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), "inside"); }
    }
    EXPECT_EQ(read_regular_file_under(dir.path(), "in/deep/note.md", 5).error().kind, NotRegularKind::too_large);

    const std::string bytes = "written";
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    testing::plant_device_link(dir / "zero");
    EXPECT_EQ(write_regular_file(dir / "in" / "note-link.md", span).error().kind, NotRegularKind::other);
    EXPECT_EQ(write_regular_file(dir / "zero", span).error().kind, NotRegularKind::device);
    EXPECT_EQ(testing::read_file(outside / "deep" / "note.md"), "outside");
    ASSERT_TRUE(write_regular_file(dir / "in" / "new.md", span));
    EXPECT_EQ(testing::read_file(dir / "in" / "new.md"), "written");
}

}  // namespace
}  // namespace tolvar
