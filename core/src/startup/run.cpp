#include "startup/run.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "at_rest/at_rest.h"
#include "at_rest/protected_files.h"
#include "chat/message_store.h"
#include "engine/locator.h"
#include "feedback/app_start.h"
#include "failure_injection.h"
#include "inference/data_paths.h"
#include "memory/forget_cleanup.h"
#include "memory/import_staging.h"
#include "memory/resume.h"
#include "models/partials.h"
#include "schema/open.h"
#include "startup/disk_space.h"
#include "startup/store_log.h"
#include "startup/wipe.h"
#include "regular_file.h"
#include "thread_name.h"

namespace tolvar::startup {

namespace fs = std::filesystem;

EngineOutcome engine_binary_outcome(const fs::path& engine_path) {
    auto located = engine::EngineLocator({engine_path}).locate();
    if (!located) return {EngineOutcome::Kind::not_found};
    if (engine::compare_engine_version(located->version_line, engine::pinned_engine_version()) !=
        engine::VersionMatch::same)
        return {EngineOutcome::Kind::version_mismatch, located->version_line};
    return {EngineOutcome::Kind::ok};
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Steps 7 to 11: everything that runs on the opened store.
// Answers whether the replies cut off by the last exit were marked.
bool check_store(StartupReport& report, db::Connection& conn, const inference::DataPaths& paths,
                 const fs::path& engine_path) {
    std::vector<std::string> open_ids;
    if (auto ops = interrupted_operations::list_open(conn)) {
        for (const auto& op : *ops) open_ids.push_back(op.id);
        report.interrupted_operations = std::move(*ops);
    } else {
        report.interrupted_operations = ops.error().text();
    }
    failure_injection::kill_at("startup::run::before_note_app_start");
    (void)feedback::note_app_start(conn, open_ids);

    if (auto forgets = memory::resume_forget(conn, paths)) {
        std::vector<ResumedForget> resumed;
        bool failed = false;
        for (const auto& id : *forgets) {
            auto result = conn.query_value<std::string>("SELECT verification_result FROM deletion_record WHERE id = ?1", id);
            if (!result || !*result) {
                report.forget_resume = result ? std::string("Query returned no rows") : result.error().text();
                failed = true;
                break;
            }
            resumed.push_back({id, **result});
        }
        if (!failed) report.forget_resume = std::move(resumed);
    } else {
        report.forget_resume = forgets.error().message();
    }

    // A document forgotten on a paired device, or in a backup restored here,
    // leaves no copy of its file behind, whatever stopped it going on arrival.
    if (auto kept = memory::remove_forgotten_copies(conn, paths); !kept)
        std::fprintf(stderr, "tolvar start: the copies of forgotten documents were not removed: %s\n",
                     kept.error().message().c_str());
    else if (*kept > 0)
        std::fprintf(stderr, "tolvar start: %llu copies of forgotten documents could not be removed\n",
                     static_cast<unsigned long long>(*kept));

    // A reply still streaming when the app last stopped was cut off.
    auto cut_off = chat::MessageStore(conn).fail_interrupted_replies();
    if (cut_off) {
        if (*cut_off) std::fprintf(stderr, "tolvar start: %llu interrupted replies marked \"error\"\n",
                                   static_cast<unsigned long long>(*cut_off));
    } else {
        std::fprintf(stderr, "tolvar start: interrupted replies were not marked: %s\n",
                     cut_off.error().message().c_str());
    }

    if (auto exports = memory::resume_export(conn, paths)) report.export_resume = std::move(*exports);
    else report.export_resume = exports.error().message();

    // A chat export staged for an import that never ran is personal text in
    // the clear: nothing staged outlives the run that staged it.
    if (auto swept = memory::import_staging::sweep(paths); !swept)
        std::fprintf(stderr, "tolvar start: the import staging folder was not swept: %s\n", swept.error().message().c_str());

    // The stored model's own verification belongs to the model service, which
    // this build does not have yet: only the engine program is checked.
    std::error_code ec;
    if (fs::exists(paths.model, ec)) report.engine = engine_binary_outcome(engine_path);
    return cut_off.has_value();
}

// The custody facts come from system programs that read nothing of the data
// folder's files (a tenth of a second of them on a quiet machine), so they
// are gathered on a thread of their own beside the store's checks and taken
// where the report needs them, as the last step. With no thread to be had
// they are gathered there and then.
class CustodyBeside {
public:
    explicit CustodyBeside(fs::path folder) : folder_(std::move(folder)) {
        try {
            pending_ = std::async(std::launch::async, [folder = folder_] {
                thread_name::set_current("tolvar-custody");
                return storage_custody::check(folder);
            });
        } catch (const std::system_error&) {
            // Taken inline below.
        }
    }

    storage_custody::CustodyState take() {
        if (!pending_.valid()) return storage_custody::check(folder_);
        return pending_.get();
    }

private:
    fs::path folder_;
    std::future<storage_custody::CustodyState> pending_;
};

// An empty store file is not taken for a new store without a word: it may be
// what a failing disk left of one. It is moved aside, and the start goes on.
// Each name is looked at without following a link (what a link leads to is
// not the store) and without an open of its own, as the store's are.
std::optional<fs::path> keep_empty_store_aside(const fs::path& store) {
    std::error_code ec;
    struct stat st {};
    if (::lstat(store.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return std::nullopt;
    fs::path wal = store;
    wal += "-wal";
    if (::lstat(wal.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) || st.st_size > 0 : errno != ENOENT) return std::nullopt;
    for (int n = 1; n < 1000; ++n) {
        fs::path aside = store;
        aside += n == 1 ? ".empty" : ".empty-" + std::to_string(n);
        if (fs::exists(aside, ec)) continue;
        fs::rename(store, aside, ec);
        if (ec) return std::nullopt;
        return aside;
    }
    return std::nullopt;
}

// What the start says when the store's file is not what it opens: the name,
// what was found there, and the system's error name for a page to word in
// its own language; the English sentence is for the log.
schema::SchemaOutcome store_refusal(const fs::path& file, const NotRegular& why) {
    schema::SchemaOutcome refused;
    refused.kind = schema::SchemaOutcome::Kind::open_failed;
    refused.file = file.filename().string();
    if (is_not_a_file(why.kind)) {
        refused.code = "store_not_a_file";
        refused.found = std::string(kind_name(why.kind));
        refused.detail = fmt::format(
            "Tolvar's data file {} is {}, so it was not opened. Move it out of the data folder and start Tolvar "
            "again. Your other files are unchanged.",
            *refused.file, describe(why));
        return refused;
    }
    refused.code = "store_open_failed";
    std::string reason = "the system gave no reason";
    if (why.os_error != 0) {
        const char* name = ::strerrordesc_np(why.os_error);
        const char* code = ::strerrorname_np(why.os_error);
        if (code) refused.system_error = code;
        reason = fmt::format("{} ({})", name ? name : "unknown error", code ? code : std::to_string(why.os_error));
    }
    refused.detail = fmt::format(
        "Tolvar couldn't open its data file {}: {}. Your files are unchanged. Check that the data folder can be read "
        "and written, then start Tolvar again.",
        *refused.file, reason);
    return refused;
}

// A link at one of the store's names that leads to a file or to nothing:
// named as a link, since the store is never opened, nor made, where it leads.
schema::SchemaOutcome link_refusal(const fs::path& file) {
    schema::SchemaOutcome refused;
    refused.kind = schema::SchemaOutcome::Kind::open_failed;
    refused.file = file.filename().string();
    refused.code = "store_not_a_file";
    refused.found = "link";
    refused.detail = fmt::format(
        "Tolvar's data file {} is a link, not a file, so it was not opened. Move it out of the data folder and start "
        "Tolvar again. Your other files are unchanged.",
        *refused.file);
    return refused;
}

// The first of the store's names at which something other than a file sits,
// or a file that cannot be opened; nothing at a name is a store not yet made.
std::optional<schema::SchemaOutcome> store_names_refused(const fs::path& db) {
    for (const char* side : {"", "-wal", "-journal", "-shm"}) {
        fs::path file = db;
        file += side;
        struct stat st{};
        const bool link = ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        auto checked = check_regular_file(file);
        if (!link && (checked || checked.error().kind == NotRegularKind::missing)) continue;
        // A link to a device, a FIFO or a folder is named by what it leads to.
        if (link && (checked || !is_not_a_file(checked.error().kind))) return link_refusal(file);
        return store_refusal(file, checked.error());
    }
    return std::nullopt;
}

// The store's own sentences that a start passes on as they are: a restore
// not finished, a log past its bound.
bool said_by_the_store(std::string_view text) {
    return text.starts_with(schema::restore_failed_opening) ||
           text.find(" a store's log can hold") != std::string_view::npos;
}

// A store that would not open is said in the start's words, never in
// SQLite's or the system's: what was swapped in at a name since the first
// look (a FIFO that our open refused) is named when it is still there, and a
// failure whose text is a library's (`raw`) becomes "could not be opened"
// with the errno. The sentences of our own (a rejected key, a keychain's
// answer) pass as they are, unless a name no longer holds a file.
schema::SchemaOutcome in_our_words(schema::SchemaOutcome said, const fs::path& db, bool raw, int system_errno) {
    if (said.kind != schema::SchemaOutcome::Kind::open_failed) return said;
    // A keychain's answer and an unfinished restore say what to do about them.
    if (said.code && (said.code->starts_with("at_rest_key_") || said.code == "at_rest_missing_key" ||
                      said.code == "at_rest_no_keychain" || said.code == "at_rest_restore_failed"))
        return said;
    if (said.detail.starts_with(schema::restore_failed_opening)) return said;
    auto refused = store_names_refused(db);
    if (refused && refused->code == "store_not_a_file") return *refused;
    // What storage protection found in the data folder is said in its own words, named.
    if (said.detail.find(at_rest::not_turned_on) != std::string::npos) return said;
    if (!raw || said.detail == at_rest::key_rejected_sentence || said.detail == at_rest::unchanged_sentence) return said;
    return refused ? *refused : store_refusal(db, NotRegular{NotRegularKind::unreadable, system_errno});
}

}  // namespace

schema::SchemaOutcome store_not_opened(const at_rest::AtRestError& error, const fs::path& db) {
    const auto& why = error.store_not_a_file;
    return why ? store_refusal(db, *why)
               : in_our_words(error.as_schema_outcome(), db, error.kind == at_rest::AtRestError::Kind::OpenFailed, 0);
}

schema::SchemaOutcome store_not_opened(const schema::SchemaError& error, const fs::path& db) {
    const bool open = error.is<schema::SchemaError::Open>();
    return in_our_words(schema::SchemaOutcome::from(error), db,
                        // A version no build writes: what was read at the name was not
                        // the store as written (a name swapped while it was read).
                        open || error.is<schema::SchemaError::InvalidVersion>() ||
                            (error.is<schema::SchemaError::Header>() &&
                             !said_by_the_store(error.as<schema::SchemaError::Header>().io_error)),
                        open ? error.as<schema::SchemaError::Open>().error.system_errno : 0);
}

namespace {

// The line a start leaves on its error output when the store stayed shut:
// the sentence the report carries, with its code, never SQLite's words for
// the failure, which a person reading the output cannot act on.
void say_not_opened(const schema::SchemaOutcome& said) {
    using Kind = schema::SchemaOutcome::Kind;
    // Only an open's failure carries a sentence of the start's own; the
    // others' details are the library's (an integrity check's answer).
    std::string text;
    switch (said.kind) {
        case Kind::open_failed: text = said.detail; break;
        case Kind::corrupted: text = "Tolvar's data file is damaged; it was not changed."; break;
        case Kind::migration_failed: text = "Tolvar's data file could not be brought up to date."; break;
        case Kind::newer_than_supported:
            text = fmt::format("Tolvar's data file is of version {}, newer than this Tolvar reads ({}).", said.on_disk,
                               said.supported);
            break;
        case Kind::timed_out: text = fmt::format("opening Tolvar's data file took more than {} s.", said.after_secs); break;
        case Kind::ok: return;
    }
    std::fprintf(stderr, "tolvar start: the store was not opened: %s%s\n", text.c_str(),
                 said.code ? fmt::format(" [{}]", *said.code).c_str() : "");
}

StartupRun run_steps(const fs::path& folder, const fs::path& engine_path, secrets::SecretStore& secrets) {
    StartupRun result;
    StartupReport& report = result.report;
    report.interrupted_operations = std::vector<interrupted_operations::InterruptedOperation>{};
    report.forget_resume = std::vector<ResumedForget>{};
    report.export_resume = std::vector<json::Value>{};

    auto attempt = single_instance::acquire_for_startup(folder);
    if (std::holds_alternative<single_instance::HeldElsewhere>(attempt)) {
        single_instance::request_focus(folder);
        report.already_running = true;
        report.disk_space.status = DiskSpaceCheck::Status::unknown;
        return result;
    }
    if (std::holds_alternative<single_instance::Unavailable>(attempt)) {
        report.lock_unavailable = true;
        report.disk_space.status = DiskSpaceCheck::Status::unknown;
        return result;
    }
    result.instance_lock = std::move(std::get<single_instance::Acquired>(attempt).lock);

    // From here on every early stop still checks custody.
    CustodyBeside custody(folder);
    auto finish = [&]() -> StartupRun {
        report.custody = custody.take();
        return std::move(result);
    };

    auto removed = wipe::finish_pending(folder);
    if (!removed.empty()) std::fprintf(stderr, "tolvar start: finished an erase, removed %zu entries\n", removed.size());

    // Prompt-cache files kept in the data folder hold chat text outside the
    // encryption: none outlives the run that made it.
    {
        std::error_code ignored;
        fs::remove_all(folder / "engine-slots", ignored);
    }

    // Before the space check: what they held is free again.
    auto partials = models::remove_unowned_partials(models::ModelDirs::under(folder));
    if (!partials.empty()) std::fprintf(stderr, "tolvar start: removed %zu unfinished partial files\n", partials.size());

    auto paths = inference::DataPaths::under(folder);
    // Anything may sit at the store's name or at its log's and journal's: a
    // FIFO there holds every open and read for good, a link to a device reads
    // without end. The start stops at once and says what it found.
    if (auto refused = store_names_refused(paths.db)) {
        std::fprintf(stderr, "tolvar start: %s\n", refused->detail.c_str());
        report.schema = std::move(*refused);
        return finish();
    }
    failure_injection::gate_at("startup::run::after_store_names");
    if (auto aside = keep_empty_store_aside(paths.db))
        std::fprintf(stderr, "tolvar start: the data file was empty (0 bytes); it was kept as %s and a new one made\n",
                     aside->filename().c_str());
    // Before the first open, which replays the log and may discard what
    // follows a damaged frame.
    (void)store_log::keep_damaged_copy(paths.db);
    std::uint64_t required = saturating_add(schema::pre_migration_copy_bytes(paths.db), required_free_bytes);
    disk_space::RealSpaceProbe probe;
    auto available = probe.available_bytes(folder);
    if (!available) {
        report.disk_space.status = DiskSpaceCheck::Status::unknown;
        return finish();
    }
    if (*available < required) {
        report.disk_space = {DiskSpaceCheck::Status::insufficient, *available, required};
        return finish();
    }

    failure_injection::gate_at("startup::run::before_store");
    if (auto prepared = at_rest::prepare(paths, secrets); !prepared) {
        report.schema = store_not_opened(prepared.error(), paths.db);
        say_not_opened(*report.schema);
        return finish();
    }
    auto key = at_rest::current_db_key();
    auto conn = schema::open_with_key(paths.db, key);
    if (!conn) {
        report.schema = store_not_opened(conn.error(), paths.db);
        say_not_opened(*report.schema);
        return finish();
    }
    report.schema = schema::SchemaOutcome::ok();
    result.interrupted_replies_marked = check_store(report, *conn, paths, engine_path);
    report.custody = custody.take();
    conn->close();
    return result;
}

}  // namespace

// Anything unwinding out of the steps destroys the result under construction,
// and with it the instance lock: a failed start never keeps the lock.
StartupRun run(const fs::path& folder, const fs::path& engine_path, secrets::SecretStore& secrets) {
    return run_steps(folder, engine_path, secrets);
}

StartupRun run(const fs::path& folder, const fs::path& engine_path) {
    return run(folder, engine_path, *secrets::migrating_store());
}

}  // namespace tolvar::startup
