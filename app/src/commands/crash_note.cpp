/*
 * Decides whether a crash note is offered, builds its report, and sends it or opens it as a mail.
 * The facts of a report are gathered once and cached, so that preview, send and mail build the
 * same text from the same note. Send and mail rebuild that text and compare it with what the page
 * hands back before doing anything. Most store access goes through if_open, whose empty result
 * means a closed store; the commands then fall back on the start-up report, where a blocked start
 * is still a reason for a note.
 */
#include "commands/crash_note.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app_log.h"
#include "chat_app/chat_app.h"
#include "commands/app.h"
#include "crash/note.h"
#include "crash/report.h"
#include "feedback/app_start.h"
#include "models/hardware.h"
#include "settings/store.h"
#include "shell/system_opener.h"
#include "startup/state.h"

namespace tolvar::commands::crash_note {

namespace {

namespace fs = std::filesystem;
using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using startup::Startup;
using startup::Store;
using tolvar::crash_report::CrashSendOutcome;
using tolvar::crash_report::ExitReason;
using tolvar::crash_report::ReportFields;
using tolvar::feedback::UncleanStop;

// What a report holds besides the person's note; fixed by the first call of
// a process for its data folder.
struct PreviewBase {
    std::string version;
    std::string build;
    std::string os;
    std::uint64_t ram_bytes = 0;
    std::uint64_t cpus = 0;
    std::vector<std::string> codes;
    ExitReason exit_reason;
    std::string model;
    std::vector<std::string> log_lines;

    // Copies out of the base instead of moving, because the cached facts serve every later note;
    // only the note differs between calls.
    ReportFields fields(std::string note) const {
        ReportFields f;
        f.version = version;
        f.build = build;
        f.os = os;
        f.codes = codes;
        f.model = model;
        f.note = std::move(note);
        f.log_lines = log_lines;
        f.exit_reason = exit_reason;
        f.ram_bytes = ram_bytes;
        f.cpus = cpus;
        f.platform = tolvar::crash_report::ReportPlatform::linux_desktop;
        return f;
    }
};

// Guards preview_base_cell. It is held for the lookup and the storing but not while facts are
// gathered, so slow probing does not block other callers.
std::mutex preview_base_mutex;
// Holds the facts for one data folder; a call for another folder replaces them.
std::optional<std::pair<fs::path, PreviewBase>> preview_base_cell;

// The store's closure, or none when the store is closed.
template <class F>
auto if_open(Store& store, F&& f) -> std::optional<std::invoke_result_t<F, db::Connection&>> {
    // Keeps f's own result, errors included, inside the optional. Callers therefore check two
    // things in order: empty means f never ran, and a held Result may still be a failure.
    std::optional<std::invoke_result_t<F, db::Connection&>> out;
    (void)store.db->with_conn([&](db::Connection& conn) -> Result<> {
        out.emplace(f(conn));
        return {};
    });
    return out;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    // Compares the paths as text without touching the disk: "/a/b/../c" matches "/a/c", but a
    // symbolic link to the same folder does not match.
    return a == b || a.lexically_normal() == b.lexically_normal();
}

// A model reference names the local model by "local/" and its id; the id alone reads as a plain name.
std::string model_name(std::string reference) {
    constexpr std::string_view local = "local/";
    // Only a leading prefix is cut: "local/abc" becomes "abc", while "other/abc" stays whole.
    if (reference.starts_with(local)) reference.erase(0, local.size());
    return reference;
}

// Later calls get a copy of the first call's facts, even if the logs have grown since. Without
// that, a new log line between preview and send would make the text differ and hold the send back.
PreviewBase preview_base(const Startup& startup, Store& store) {
    {
        std::lock_guard lock(preview_base_mutex);
        if (preview_base_cell && same_folder(preview_base_cell->first, startup.data_dir()))
            return preview_base_cell->second;
    }
    std::optional<UncleanStop> stop;
    std::string model;
    (void)if_open(store, [&](db::Connection& conn) {
        auto pending = tolvar::feedback::pending_unclean_stop(conn);
        // The zero carries no meaning; if_open needs a non-void result to store. A failed read and
        // no waiting stop are treated alike: the report is built without a stop.
        if (!pending || !*pending) return 0;
        stop = **pending;
        // Looked up by the run that stopped, so the report names that run's model and not one
        // loaded since.
        auto loaded = tolvar::settings::SettingsStore(conn).loaded_model_of(stop->run_id);
        if (loaded && *loaded) model = model_name(**loaded);
        return 0;
    });
    const auto report = startup.report();

    PreviewBase base;
    // Picks the exit reason. Without a stop, a blocked start counts as an incomplete start-up, and
    // so does a stop before the app was ready. A stop after that takes the newest crash summary
    // since the run began; if there is none, the reason keeps its default.
    if (!stop) {
        if (!report.starting && startup_blocked(report)) base.exit_reason.kind = ExitReason::Kind::startup_incomplete;
    } else if (!stop->reached_ready) {
        base.exit_reason.kind = ExitReason::Kind::startup_incomplete;
    } else if (auto summary =
                   crash_exit::newest_summary(crash_exit::reports_folder(startup.data_dir()), stop->started_at)) {
        base.exit_reason = ExitReason::described_as(*summary);
    }
    base.version = std::string(app_version());
    base.build = build_word_from(commands::build_commit(app_version())["commit"].get<std::string>());
    base.codes = startup_codes(report);
    tolvar::models::hardware::RealHost host;
    // A failed probe does not fail the report: the system name stays empty and memory and
    // processor count stay 0. Unreadable logs below likewise leave no log lines.
    if (auto probed = tolvar::models::hardware::probe_with(host, tolvar::models::hardware::Platform::Linux)) {
        // os-release names often hold a slash ("GNU/Linux"), which a report
        // field may not; a space keeps the name readable.
        base.os = probed->os_version.value_or("");
        std::replace(base.os.begin(), base.os.end(), '/', ' ');
        base.ram_bytes = probed->total_memory;
        base.cpus = probed->cores;
    }
    if (auto lines = app_log::read_lines(startup.data_dir() / "logs")) base.log_lines = std::move(*lines);
    base.model = std::move(model);

    // The first lock was confined to its own block, so it is free again here; a std::mutex must
    // not be locked twice by one thread.
    std::lock_guard lock(preview_base_mutex);
    preview_base_cell.emplace(startup.data_dir(), base);
    return base;
}

struct Fresh {
    std::string text;
    bool changed = false;
};

Fresh fresh_report(const Startup& startup, Store& store, const std::string& note, const std::string& seen) {
    auto text = tolvar::crash_report::build_report(preview_base(startup, store).fields(note));
    // The match is exact, to the character. An empty seen text always counts as changed, so a send
    // or mail that hands back no text stops with the fresh report.
    const bool changed = seen.empty() || seen != text;
    return {std::move(text), changed};
}

// The report work reads logs and probes the machine: it runs on the blocking pool.
ipc::Expected<Fresh> fresh_on_pool(const Invocation& in, std::shared_ptr<Startup> startup,
                                   std::shared_ptr<Store> store, std::string note, std::string seen) {
    // The shared pointers are captured by value, so the start-up state and the store live as long
    // as the work does.
    auto done = in.run_blocking([startup, store, note = std::move(note), seen = std::move(seen)] {
        return fresh_report(*startup, *store, note, seen);
    });
    if (!done) return core_failure(CoreError::storage(done.error().what));
    return std::move(*done);
}

json::Value note_state(std::string_view trigger) {
    return json::Value{{"version", app_version()}, {"platform", "Linux"}, {"trigger", trigger}};
}

Outcome store_unavailable() { return core_failure(CoreError(errors::StoreUnavailable{})); }

Outcome state(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto startup = TRY(in.state<Startup>("startup"));
    auto answer = if_open(*store, [&](db::Connection& conn) -> Result<std::optional<UncleanStop>> {
        auto offer = TRY(tolvar::settings::SettingsStore(conn).crash_report_offer());
        // With the offer turned off, waiting stops are answered here instead of left pending, and
        // the command goes on as if there were none.
        if (!offer) {
            TRY(tolvar::feedback::answer_every_waiting_stop(conn));
            return std::optional<UncleanStop>{};
        }
        return tolvar::feedback::pending_unclean_stop(conn);
    });
    const auto report = startup->report();
    // The store is closed. While checks are running, or when nothing blocked the start, that is an
    // error; after a blocked start it is the very reason to offer the recovery note.
    if (!answer) {
        if (report.starting || !startup_blocked(report)) return store_unavailable();
        return note_state("recovery");
    }
    if (!*answer) return core_failure(answer->error());
    // A waiting stop comes before a blocked start, so when both hold the trigger is "stop".
    if (**answer) return note_state("stop");
    if (!report.starting && startup_blocked(report)) return note_state("recovery");
    return json::Value(nullptr);
}

Outcome dont_send(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto startup = TRY(in.state<Startup>("startup"));
    auto done = if_open(*store, [&](db::Connection& conn) -> Result<> {
        auto pending = TRY(tolvar::feedback::pending_unclean_stop(conn));
        // Having no waiting stop is a success, so declining again does no harm. With a closed
        // store after a blocked start there is no record to change, and the answer is null too.
        if (pending) TRY(tolvar::feedback::answer_unclean_stop(conn, pending->run_id));
        return {};
    });
    if (!done) {
        const auto report = startup->report();
        if (report.starting || !startup_blocked(report)) return store_unavailable();
        return json::Value(nullptr);
    }
    if (!*done) return core_failure(done->error());
    return json::Value(nullptr);
}

Outcome preview(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto startup = TRY(in.state<Startup>("startup"));
    auto note = TRY(in.arg<std::string>("note"));
    // The empty seen text sets the changed flag, which a preview ignores: it only wants the text.
    auto fresh = TRY(fresh_on_pool(in, startup, store, std::move(note), {}));
    return json::Value(std::move(fresh.text));
}

Outcome send(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto startup = TRY(in.state<Startup>("startup"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto note = TRY(in.arg<std::string>("note"));
    auto seen = TRY(in.arg<std::string>("text"));
    auto fresh = TRY(fresh_on_pool(in, startup, store, std::move(note), std::move(seen)));
    // Returns before anything is sent or marked. The page gets the new text and must hand exactly
    // that back to go on.
    if (fresh.changed) return json::Value{{"sent", false}, {"nothingLeft", false}, {"changed", fresh.text}};

    auto pending = if_open(*store, [](db::Connection& conn) { return tolvar::feedback::pending_unclean_stop(conn); });
    std::optional<std::string> run_id;
    // A closed store is accepted only after a blocked start; run_id then stays empty, as there is
    // no stop to answer. With an open store a stop must be waiting, so once the last one is
    // answered a further send ends in an error.
    if (!pending) {
        const auto report = startup->report();
        if (report.starting || !startup_blocked(report)) return store_unavailable();
    } else {
        if (!*pending) return core_failure(pending->error());
        if (!**pending) return core_failure(CoreError::storage("no crash note is waiting"));
        run_id = (**pending)->run_id;
    }
    if (!app->crash_report) return store_unavailable();

    auto outcome = in.run_blocking([sender = app->crash_report, text = fresh.text] { return sender->send(text); });
    if (!outcome) return core_failure(CoreError::storage(outcome.error().what));
    switch (*outcome) {
        case CrashSendOutcome::sent:
            // The stop is answered only once the report has gone out; after a refusal or failure
            // it stays pending. An error while marking it is dropped, because the send itself
            // succeeded.
            if (run_id)
                (void)if_open(*store, [&](db::Connection& conn) { return tolvar::feedback::answer_unclean_stop(conn, *run_id); });
            return json::Value{{"sent", true}, {"nothingLeft", false}, {"changed", nullptr}};
        case CrashSendOutcome::refused: return json::Value{{"sent", false}, {"nothingLeft", true}, {"changed", nullptr}};
        // A failure leaves the switch for the last return, where nothingLeft is false; only a
        // refusal sets it to true.
        case CrashSendOutcome::failed: break;
    }
    return json::Value{{"sent", false}, {"nothingLeft", false}, {"changed", nullptr}};
}

Outcome mail(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto startup = TRY(in.state<Startup>("startup"));
    auto note = TRY(in.arg<std::string>("note"));
    auto seen = TRY(in.arg<std::string>("text"));
    auto fresh = TRY(fresh_on_pool(in, startup, store, std::move(note), std::move(seen)));
    if (fresh.changed) return json::Value{{"url", ""}, {"opened", false}, {"changed", fresh.text}};
    auto url = tolvar::crash_report::mailto_url(fresh.text);
    // The waiting stop is not answered here, since an opened link does not show that a mail was
    // sent. The link is returned even when opening it failed.
    const bool opened = shell::system_opener::open_with_system(url);
    return json::Value{{"url", url}, {"opened", opened}, {"changed", nullptr}};
}

Outcome note_screen(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto screen = TRY(in.arg<std::string>("screen"));
    auto done = store->db->with_conn([&](db::Connection& conn) { return tolvar::feedback::note_screen(conn, screen); });
    if (!done) return core_failure(done.error());
    return json::Value(nullptr);
}

}  // namespace

std::string build_word_from(std::string_view commit) {
    // Every character is checked, not just the nine that are kept: "0123456789ab" gives
    // "012345678", while the eight characters of "abcdef12" and any text with a non-hexadecimal
    // letter give "0.1.0". The size test also ensures nine characters to cut.
    const bool hex = commit.size() > 8 && std::all_of(commit.begin(), commit.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    return hex ? std::string(commit.substr(0, 9)) : std::string("0.1.0");
}

std::vector<std::string> startup_codes(const startup::StartupReport& report) {
    using Kind = tolvar::schema::SchemaOutcome::Kind;
    if (report.starting) return {};
    // The lock outranks the schema: when both have failed, only the lock is named.
    if (report.lock_unavailable) return {"lock_unavailable"};
    if (!report.schema) return {};
    const auto& schema = *report.schema;
    switch (schema.kind) {
        case Kind::ok: return {};
        case Kind::corrupted: return {"schema_corrupted"};
        case Kind::newer_than_supported:
            // A store at version 9 with support up to 7 gives
            // "schema_newer:on_disk=9:supported=7".
            return {fmt::format("schema_newer:on_disk={}:supported={}", schema.on_disk, schema.supported)};
        case Kind::migration_failed: return {"schema_migration_failed"};
        // The code recorded with the failure is used when there is one, else the general word.
        case Kind::open_failed: return {schema.code.value_or("schema_open_failed")};
        case Kind::timed_out: return {"schema_timed_out"};
    }
    return {};
}

bool startup_blocked(const startup::StartupReport& report) {
    if (report.starting) return false;
    // A missing schema outcome alone does not count as blocked; it takes a failed lock or an
    // outcome other than ok.
    return report.lock_unavailable || (report.schema && report.schema->kind != tolvar::schema::SchemaOutcome::Kind::ok);
}

void register_crash_note_commands(ipc::BodyRegistry& registry) {
    registry.add("crash_note_state", state);
    registry.add("crash_note_dont_send", dont_send);
    registry.add("crash_note_preview", preview);
    registry.add("crash_note_send", send);
    registry.add("crash_note_mail", mail);
    registry.add("feedback_note_screen", note_screen);
}

}  // namespace tolvar::commands::crash_note
