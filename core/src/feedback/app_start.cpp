/*
 * Keeps one database row per run of the app and works out from the rows which earlier runs stopped
 * without being marked clean. note_app_start inserts the row as unclean; note_start_ready,
 * note_loaded_model and mark_clean_exit then act on whichever row is newest, so they must come
 * after it. The functions that find and answer unclean stops share one list of waiting runs and
 * the answered ids held in the settings. Screen views and the device label are recorded here too.
 */
#include "feedback/app_start.h"

#include <algorithm>
#include <array>

#include "db/sql_ids.h"
#include "memory/records.h"
#include "settings/store.h"

namespace tolvar::feedback {

namespace {

// rowid decides between two starts that carry the same millisecond.
constexpr std::string_view newest_run =
    "SELECT id FROM feedback_app_start ORDER BY started_at DESC, rowid DESC LIMIT 1";

// The NOT EXISTS guard makes a repeated reason and source a no-op. note_app_start relies on it,
// because it passes in every unclean run again at each later start.
Result<> note_abnormal_exit(db::Connection& conn, std::string_view reason, std::string_view source_id) {
    std::string sql = "INSERT INTO feedback_abnormal_exit (id, reason, source_id, occurred_at) SELECT " +
                      std::string(db::uuid_v4_sql) +
                      ", ?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE NOT EXISTS "
                      "(SELECT 1 FROM feedback_abnormal_exit WHERE reason = ?1 AND source_id = ?2)";
    TRY(conn.execute(sql, reason, source_id));
    return {};
}

// The runs that may be offered: not ended cleanly, started strictly before
// the newest start, newest first, at most 32.
Result<std::vector<std::pair<std::string, std::string>>> waiting_unclean_stops(db::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> out;
    // The current run's row also has clean_shutdown 0, and the strict comparison with the newest
    // start keeps it out. The timestamps have one fixed format, so comparing them as text follows
    // time order.
    TRY(conn.for_each("SELECT id, started_at FROM feedback_app_start WHERE clean_shutdown = 0 AND started_at < "
                      "(SELECT max(started_at) FROM feedback_app_start) ORDER BY started_at DESC, rowid DESC LIMIT 32",
                      [&](db::Statement& row) { out.emplace_back(row.text(0), row.text(1)); }));
    return out;
}

Result<> known_run(db::Connection& conn, std::string_view run_id) {
    auto found = TRY(conn.query_value<std::int64_t>("SELECT 1 FROM feedback_app_start WHERE id = ?1", run_id));
    if (!found) return std::unexpected(CoreError::storage("no run with that id"));
    return {};
}

}  // namespace

Result<std::optional<UncleanStop>> pending_unclean_stop(db::Connection& conn) {
    settings::SettingsStore settings(conn);
    const auto answered = TRY(settings.crash_note_answered());
    // The copy made by note_app_start is read here, because note_start_ready overwrites
    // start_ready_id with the current run's id.
    const std::string ready_id = TRY(settings.previous_start_ready_id()).value_or("");
    for (auto& [id, started_at] : TRY(waiting_unclean_stops(conn))) {
        if (std::find(answered.begin(), answered.end(), id) != answered.end()) continue;
        // Compared before id is moved from in the next statement.
        const bool reached_ready = !ready_id.empty() && id == ready_id;
        return std::optional<UncleanStop>(UncleanStop{std::move(id), std::move(started_at), reached_ready});
    }
    return std::optional<UncleanStop>{};
}

Result<std::uint64_t> answer_unclean_stop(db::Connection& conn, std::string_view run_id) {
    TRY(known_run(conn, run_id));
    const auto waiting = TRY(waiting_unclean_stops(conn));
    // The run and every older waiting one, oldest first; else the run alone.
    std::vector<std::string> ids;
    // The list is newest first. With C, B, A waiting and run_id B, the reverse walk below starts
    // at A, ends with B and stops before C, which stays waiting.
    auto at = std::find_if(waiting.begin(), waiting.end(), [&](const auto& w) { return w.first == run_id; });
    if (at == waiting.end())
        ids.emplace_back(run_id);
    else
        for (auto it = waiting.rbegin(); it != std::make_reverse_iterator(at); ++it) ids.push_back(it->first);
    settings::SettingsStore settings(conn);
    const auto answered = TRY(settings.crash_note_answered());
    // Runs answered earlier are dropped, so the returned number covers new answers only. It is 0
    // when nothing is left, and the settings are then not written.
    std::erase_if(ids, [&](const std::string& id) {
        return std::find(answered.begin(), answered.end(), id) != answered.end();
    });
    if (ids.empty()) return 0;
    TRY(settings.mark_crash_note_answered_all(ids));
    return ids.size();
}

Result<> answer_one_unclean_stop(db::Connection& conn, std::string_view run_id) {
    TRY(known_run(conn, run_id));
    return settings::SettingsStore(conn).mark_crash_note_answered_all({std::string(run_id)});
}

// The pending run is the newest unanswered one and answer_unclean_stop takes the older ones with
// it, so one round normally clears the list and the next finds nothing.
Result<> answer_every_waiting_stop(db::Connection& conn) {
    while (auto pending = TRY(pending_unclean_stop(conn))) TRY(answer_unclean_stop(conn, pending->run_id));
    return {};
}

Result<> note_screen(db::Connection& conn, std::string_view screen) {
    // These names end up as entity_id in the audit rows, which usage_counts in draft.cpp groups
    // by. A name that is missing from its list there would be recorded but not counted.
    static constexpr std::array<std::string_view, 8> counted{"ask",      "ledger",    "forget",        "export",
                                                             "settings", "first_run", "memory_review", "memory_detail"};
    if (std::find(counted.begin(), counted.end(), screen) == counted.end())
        return std::unexpected(CoreError::storage("that is not a screen this app counts"));
    return memory::write_audit_event(conn, "screen_view", "screen", screen);
}

Result<std::string> device_label(db::Connection& conn) {
    auto label = TRY(conn.query_value<std::string>("SELECT label FROM feedback_device WHERE id = 1"));
    if (label) return *label;
    // The random part is made inside SQL, so the label has to be read back after the insert. The
    // fixed id 1 keeps it to a single row, and later calls return the same label.
    TRY(conn.execute("INSERT INTO feedback_device (id, label) VALUES (1, 'Tolvar-' || lower(hex(randomblob(2))))"));
    auto made = TRY(conn.query_value<std::string>("SELECT label FROM feedback_device WHERE id = 1"));
    return made.value_or("");
}

Result<> note_app_start(db::Connection& conn, const std::vector<std::string>& interrupted_ids) {
    auto tx = TRY(db::Transaction::begin(conn));
    TRY(device_label(conn));
    settings::SettingsStore settings(conn);
    // Has to happen before this run reports itself ready, since that replaces the value copied
    // here.
    if (auto ready = TRY(settings.start_ready_id())) TRY(settings.put_json("previous_start_ready_id", *ready));

    // Collected before this start's own row is inserted: that row begins with clean_shutdown 0 and
    // would otherwise be noted as an abnormal exit of the run that is just beginning.
    std::vector<std::string> unclean;
    TRY(conn.for_each("SELECT id FROM feedback_app_start WHERE clean_shutdown = 0",
                      [&](db::Statement& row) { unclean.push_back(row.text(0)); }));
    for (const auto& id : unclean) TRY(note_abnormal_exit(conn, "unclean_shutdown", id));
    for (const auto& id : interrupted_ids)
        if (!id.empty()) TRY(note_abnormal_exit(conn, "interrupted_operation", id));

    TRY(conn.execute("INSERT INTO feedback_app_start (id, started_at, local_date, clean_shutdown) VALUES (" +
                     std::string(db::uuid_v4_sql) +
                     ", strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), date('now', 'localtime'), 0)"));
    TRY(tx.commit());
    return {};
}

Result<> note_start_ready(db::Connection& conn) {
    auto id = TRY(conn.query_value<std::string>(newest_run));
    // No row is no error: reset_counts deletes all runs, the current one included, and there is
    // then nothing to mark until the next start.
    if (!id) return {};
    return settings::SettingsStore(conn).put_json("start_ready_id", json::Value(*id));
}

Result<> mark_clean_exit(db::Connection& conn) {
    auto id = TRY(conn.query_value<std::string>(newest_run));
    if (!id) return {};
    TRY(conn.execute("UPDATE feedback_app_start SET clean_shutdown = 1 WHERE id = ?1", *id));
    return {};
}

Result<> note_loaded_model(db::Connection& conn, std::string_view model) {
    auto id = TRY(conn.query_value<std::string>(newest_run));
    if (!id) return {};
    // Stored under the run's id, so that a later start can tell which run had loaded the model.
    return settings::SettingsStore(conn).set_loaded_model(*id, model);
}

}  // namespace tolvar::feedback
