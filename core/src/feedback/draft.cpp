/*
 * Builds a feedback report from local usage counts and what the person typed, and writes it to a
 * chosen folder. save ties it together: it checks the input, keeps it as the draft, gathers the
 * counts and makes the preview, and stops there unless commit is set. With commit it picks free
 * names, writes the JSON and then the picture, records an audit event and last of all deletes the
 * draft. If the picture or the audit event fails, the files are removed and the draft stays.
 * Counts begin at the baseline that reset_counts moves.
 */
#include "feedback/draft.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/sql_ids.h"
#include "durable_file.h"
#include "failure_injection.h"
#include "feedback/app_start.h"
#include "feedback/files.h"
#include "json.h"
#include "memory/records.h"
#include "startup/disk_space.h"
#include "utf8.h"

namespace tolvar::feedback {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view closing_sentence =
    "This file contains your numbers and what you typed just now. It does not contain anything Tolvar remembers. "
    "When you click Yes, it is saved to your Downloads folder \u2014 after that, sending it is up to you.";

// The preview's order and words; the file lists the same keys in byte order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> count_labels{{
    {"screen_view.ask", "Questions you asked"},
    {"abstain", "Times Tolvar said it didn't know"},
    {"mark_wrong", "Things you marked wrong"},
    {"failed_recall", "Questions you asked again after that"},
    {"forget", "Things you forgot"},
    {"correction", "Corrections you made"},
    {"reject_candidate", "Suggestions you turned down"},
    {"candidate_quarantined", "Suggestions Tolvar held back"},
    {"app_start", "Times you opened Tolvar"},
    {"abnormal_exit", "Times it stopped unexpectedly"},
    {"days_used_last_7", "Days you used it this week"},
    {"days_used_total", "Days you have used it"},
    {"screen_view.memory_review", "Times you opened Review memories"},
    {"screen_view.memory_detail", "Times you opened a memory"},
    {"screen_view.ledger", "Times you opened My commitments"},
    {"screen_view.forget", "Times you opened Forget something"},
    {"screen_view.export", "Times you opened Export my data"},
    {"screen_view.first_run", "Times you opened the first-run screen"},
    {"screen_view.settings", "Times you opened Settings"},
}};

// The same eight names that note_screen in app_start.cpp accepts; each also has a "screen_view."
// label above. A new screen has to be added in all three places to be recorded, counted and shown.
constexpr std::array<std::string_view, 8> counted_screens{"ask",      "memory_review", "memory_detail", "ledger",
                                                          "forget",   "export",        "first_run",     "settings"};

Result<std::optional<std::vector<std::uint8_t>>> checked_picture(const std::optional<std::vector<std::uint8_t>>& png) {
    // A picture of zero bytes becomes no picture, so later code has only the optional to test.
    if (!png || png->empty()) return std::optional<std::vector<std::uint8_t>>{};
    // The limit is inclusive: a picture of exactly max_screenshot_bytes passes.
    if (png->size() > max_screenshot_bytes)
        return std::unexpected(CoreError::storage("that picture is too large to keep with feedback"));
    return png;
}

Result<> checked_length(std::string_view question) {
    const auto chars = utf8::char_count(question);
    // A question of exactly max_question_chars passes. The error carries both the limit and the
    // actual length.
    if (chars > max_question_chars)
        return std::unexpected(CoreError(errors::TooLong{max_question_chars, chars}));
    return {};
}

// The query must give one number and take the baseline as ?1. A missing row or a negative number
// becomes 0, so the cast to unsigned cannot wrap.
Result<std::uint64_t> count_since(db::Connection& conn, std::string_view sql, const std::string& baseline) {
    auto n = TRY(conn.query_value<std::int64_t>(sql, baseline));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n.value_or(0)));
}

// A question asked again within five minutes of the same question that got
// "I don't know" or was marked wrong.
Result<std::uint64_t> count_failed_recall(db::Connection& conn, const std::string& baseline) {
    struct Ask {
        std::string at, hash;
        bool failed = false;
    };
    // Loaded in time order, so that every possible earlier ask stands before the later one in the
    // list.
    std::vector<Ask> asks;
    TRY(conn.for_each("SELECT asked_at, question_hash, abstained, marked_wrong FROM feedback_ask WHERE asked_at > ?1 "
                      "ORDER BY asked_at, rowid",
                      [&](db::Statement& row) {
                          asks.push_back({row.text(0), row.text(1), row.int64(2) != 0 || row.int64(3) != 0});
                      },
                      baseline));
    std::uint64_t count = 0;
    // Take one question asked at 10:00 (abstained), 10:03 and 10:07. The ask at 10:03 counts,
    // being 180 seconds after a failed one. The ask at 10:07 does not: 10:00 is 420 seconds back,
    // and the ask at 10:03 did not fail. The result is 1.
    for (std::size_t later = 1; later < asks.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            // The hash and flag are compared first, so a query is run only for pairs that could
            // count.
            if (asks[earlier].hash != asks[later].hash || !asks[earlier].failed) continue;
            // julianday gives days with a fraction, and 86400 seconds a day turns the difference
            // into seconds.
            auto seconds = TRY(conn.query_value<double>(
                "SELECT (julianday(rtrim(?1, 'Z')) - julianday(rtrim(?2, 'Z'))) * 86400.0", asks[later].at,
                asks[earlier].at));
            if (seconds && *seconds >= 0 && *seconds <= 300) {
                ++count;
                // One match is enough: a repeated question counts once, however many failed asks
                // came before it in the five minutes.
                break;
            }
        }
    }
    return count;
}

Result<std::map<std::string, std::uint64_t>> usage_counts(db::Connection& conn) {
    auto since = TRY(conn.query_value<std::string>("SELECT reset_at FROM feedback_baseline WHERE id = 1"));
    const std::string baseline = since.value_or("");
    std::map<std::string, std::uint64_t> counts;
    // Every screen starts at 0, because GROUP BY returns no row for a screen without views.
    for (auto screen : counted_screens) counts[fmt::format("screen_view.{}", screen)] = 0;
    std::vector<std::pair<std::string, std::int64_t>> views;
    TRY(conn.for_each("SELECT entity_id, COUNT(*) FROM audit_event WHERE actor = 'user' AND action = 'screen_view' AND "
                      "entity_type = 'screen' AND occurred_at > ?1 GROUP BY entity_id",
                      [&](db::Statement& row) { views.emplace_back(row.text(0), row.int64(1)); }, baseline));
    // Audit rows with a screen name outside the list are passed over, so they cannot add a key to
    // the saved file.
    for (const auto& [screen, n] : views)
        if (std::find(counted_screens.begin(), counted_screens.end(), screen) != counted_screens.end())
            counts["screen_view." + screen] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, n));
    // The action is put into the SQL text unbound, so it must stay one of the fixed words passed
    // below and never come from input.
    const auto audit = [](std::string_view action) {
        return fmt::format("SELECT COUNT(*) FROM audit_event WHERE actor = 'user' AND action = '{}' AND occurred_at > ?1",
                           action);
    };
    counts["abstain"] = TRY(count_since(conn, audit("abstain"), baseline));
    counts["mark_wrong"] = TRY(count_since(conn, audit("mark_wrong"), baseline));
    counts["failed_recall"] = TRY(count_failed_recall(conn, baseline));
    counts["forget"] = TRY(count_since(conn, audit("forget"), baseline));
    counts["correction"] = TRY(count_since(
        conn, "SELECT COUNT(*) FROM correction_event WHERE actor = 'user' AND occurred_at > ?1", baseline));
    counts["reject_candidate"] = TRY(count_since(conn, audit("reject_candidate"), baseline));
    // Candidates are dated by the extraction run they belong to, hence the join.
    counts["candidate_quarantined"] = TRY(count_since(
        conn,
        "SELECT COUNT(*) FROM candidate c JOIN extraction_run r ON r.id = c.extraction_run_id WHERE c.state = "
        "'quarantined' AND r.run_at > ?1",
        baseline));
    counts["app_start"] = TRY(count_since(conn, "SELECT COUNT(*) FROM feedback_app_start WHERE started_at > ?1", baseline));
    counts["abnormal_exit"] =
        TRY(count_since(conn, "SELECT COUNT(*) FROM feedback_abnormal_exit WHERE occurred_at > ?1", baseline));
    // UNION drops duplicates, so a day with ten audit events and two starts is one row. Audit
    // times are UTC and are turned into local days here; local_date was already local when the
    // start was recorded.
    static constexpr std::string_view days =
        "WITH d(day) AS (SELECT date(rtrim(occurred_at, 'Z'), 'localtime') FROM audit_event WHERE occurred_at > ?1 "
        "UNION SELECT local_date FROM feedback_app_start WHERE started_at > ?1) ";
    counts["days_used_total"] =
        TRY(count_since(conn, fmt::format("{}SELECT COUNT(*) FROM d WHERE day IS NOT NULL", days), baseline));
    // Today is one of the seven days, hence 6 and not 7: on the 10th, the days from the 4th to the
    // 10th count. The upper bound leaves out days that lie ahead of the clock.
    counts["days_used_last_7"] = TRY(count_since(
        conn,
        fmt::format("{}SELECT COUNT(*) FROM d WHERE day IS NOT NULL AND day >= date('now', 'localtime', '-6 days') AND "
                    "day <= date('now', 'localtime')",
                    days),
        baseline));
    return counts;
}

std::string preview_text(const std::map<std::string, std::uint64_t>& counts, const std::optional<std::string>& choice) {
    std::vector<std::string> lines;
    // Walks the label table and not the map, so the table fixes the order of the lines. A labelled
    // key without a count shows 0, and a count without a label is not shown.
    for (const auto& [key, label] : count_labels) {
        auto it = counts.find(std::string(key));
        lines.push_back(fmt::format("{}: {}", label, it == counts.end() ? 0 : it->second));
    }
    if (choice) lines.push_back(fmt::format("You were trying to: {}", *choice));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// With id X, 2 abstains and 5 starts, the text reads X;abstain=2;app_start=5, in the map's key
// order. It holds numbers only, so the question does not reach the audit row through it.
std::string feedback_summary(std::string_view id, const std::map<std::string, std::uint64_t>& counts) {
    std::string out(id);
    for (const auto& [key, n] : counts) out += fmt::format(";{}={}", key, n);
    return out;
}

// The paths of one save. picture is set only when there is a picture to write, and save tests it
// for that.
struct FeedbackNames {
    fs::path json;
    std::optional<fs::path> picture;
};

Result<FeedbackNames> free_feedback_names(const fs::path& folder, std::string_view stamp, bool with_picture) {
    std::error_code ec;
    // Resolves links and relative parts once, so both names are built on the same real folder. It
    // fails for a folder that does not exist.
    const fs::path canonical = fs::canonical(folder, ec);
    if (ec) return std::unexpected(CoreError::storage(fmt::format("could not use that folder: {}", ec.message())));
    if (!fs::is_directory(canonical, ec))
        return std::unexpected(CoreError::storage("choose a folder that already exists"));
    const auto taken = [](const fs::path& path) {
        std::error_code ignored;
        // symlink_status does not follow links, so a dangling link counts as taken. So does a path
        // whose state cannot be read, since only a definite not_found is free.
        return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
    };
    // With stamp S the first try is tolvar-feedback-S, the next tolvar-feedback-S-2, and so on up
    // to 10000.
    for (int n = 1; n <= 10000; ++n) {
        const std::string stem =
            n == 1 ? fmt::format("tolvar-feedback-{}", stamp) : fmt::format("tolvar-feedback-{}-{}", stamp, n);
        FeedbackNames names{TRY(place_in_folder(canonical, stem + ".json")), std::nullopt};
        if (with_picture) names.picture = TRY(place_in_folder(canonical, stem + "-screenshot.png"));
        // Both names must be free under the same number, so that a report and its picture keep a
        // common stem.
        if (!taken(names.json) && !(names.picture && taken(*names.picture))) return names;
    }
    return std::unexpected(CoreError::storage("too many feedback files from this minute to find a free name"));
}

}  // namespace

// An absent or blank choice means none. Otherwise the trimmed text must equal a listed choice
// exactly, letter case included: " Ask " is accepted and "ask" is refused.
Result<std::optional<std::string>> parse_task_choice(std::optional<std::string_view> choice) {
    static constexpr std::array<std::string_view, 8> choices{
        "Ask",            "Add something to remember", "Review memories", "Fix a memory",
        "My commitments", "Forget something",          "Export my data",  "Something else"};
    if (!choice) return std::optional<std::string>{};
    const auto trimmed = utf8::trim(*choice);
    if (trimmed.empty()) return std::optional<std::string>{};
    if (std::find(choices.begin(), choices.end(), trimmed) == choices.end())
        return std::unexpected(CoreError::storage("that is not one of the task choices"));
    return std::optional<std::string>(std::string(trimmed));
}

Result<> keep_draft(db::Connection& conn, std::string_view question, std::optional<std::string_view> task_choice,
                    const std::optional<std::vector<std::uint8_t>>& screenshot) {
    // All three checks come before the write, so refused input leaves the stored draft as it was.
    TRY(checked_length(question));
    auto choice = TRY(parse_task_choice(task_choice));
    auto picture = TRY(checked_picture(screenshot));
    // The fixed id 1 and the upsert keep a single draft. Every field is replaced, so a choice or
    // picture left out this time does not survive from the earlier draft.
    static const std::string sql = fmt::format(
        "INSERT INTO feedback_draft (id, question, task_choice, screenshot, updated_at) VALUES (1, ?1, ?2, ?3, {}) "
        "ON CONFLICT (id) DO UPDATE SET question = excluded.question, task_choice = excluded.task_choice, "
        "screenshot = excluded.screenshot, updated_at = excluded.updated_at",
        db::now_sql);
    TRY(conn.execute(sql, question, choice, picture));
    return {};
}

Result<std::optional<Draft>> load_draft(db::Connection& conn) {
    // Stays empty when there is no draft row.
    std::optional<Draft> draft;
    TRY(conn.for_each("SELECT question, task_choice, screenshot, updated_at FROM feedback_draft WHERE id = 1",
                      [&](db::Statement& row) {
                          Draft d;
                          d.question = row.text(0);
                          // A NULL column leaves the field unset, which keeps "no choice" apart
                          // from a stored text; the picture is treated alike.
                          if (!row.is_null(1)) d.task_choice = row.text(1);
                          if (!row.is_null(2)) d.screenshot_png = row.blob(2);
                          d.updated_at = row.text(3);
                          draft = std::move(d);
                      }));
    return draft;
}

Result<> discard_draft(db::Connection& conn) {
    TRY(conn.execute("DELETE FROM feedback_draft WHERE id = 1"));
    return {};
}

// Audit, ask and correction rows are kept and merely fall before the new baseline. Start and
// abnormal-exit rows are deleted, so no earlier run is left waiting for an answer. The single
// transaction keeps the baseline and the deletions together.
Result<> reset_counts(db::Connection& conn) {
    auto tx = TRY(db::Transaction::begin(conn));
    static const std::string baseline = fmt::format(
        "INSERT INTO feedback_baseline (id, reset_at) VALUES (1, {}) ON CONFLICT (id) DO UPDATE SET "
        "reset_at = excluded.reset_at",
        db::now_sql);
    TRY(conn.execute(baseline));
    TRY(conn.execute("DELETE FROM feedback_app_start"));
    TRY(conn.execute("DELETE FROM feedback_abnormal_exit"));
    TRY(tx.commit());
    return {};
}

// Runs the same save against the real disk; the overload below takes the probe as a parameter, so
// a caller can supply its own free-space figure.
Result<Saved> save(db::Connection& conn, std::string_view version, const fs::path& destination,
                   std::string_view question, std::optional<std::string_view> task_choice,
                   const std::optional<std::vector<std::uint8_t>>& screenshot, bool commit) {
    startup::disk_space::RealSpaceProbe space;
    return save(conn, version, destination, question, task_choice, screenshot, commit, space);
}

Result<Saved> save(db::Connection& conn, std::string_view version, const fs::path& destination,
                   std::string_view question, std::optional<std::string_view> task_choice,
                   const std::optional<std::vector<std::uint8_t>>& screenshot, bool commit,
                   startup::disk_space::SpaceProbe& space) {
    TRY(checked_length(question));
    // Only save refuses an empty question. keep_draft accepts one, so a draft may hold just a
    // choice or a picture.
    if (question.empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    auto choice = TRY(parse_task_choice(task_choice));
    auto picture = TRY(checked_picture(screenshot));
    // Done for previews too, and before any step that touches the folder, so what was typed
    // outlasts a failed save.
    TRY(keep_draft(conn, question, choice, picture));

    Saved saved;
    saved.counts = TRY(usage_counts(conn));
    saved.task_choice = choice;
    saved.has_screenshot = picture.has_value();
    saved.closing = std::string(closing_sentence);
    saved.preview = preview_text(saved.counts, choice);
    // A preview ends here, with the draft stored and no file created. The destination has not been
    // looked at yet, so a bad folder is reported only on commit.
    if (!commit) return saved;

    std::error_code ec;
    if (destination.empty() || !fs::is_directory(destination, ec))
        return std::unexpected(CoreError::storage("choose a folder that already exists"));
    const auto stamps = TRY(now_stamps(conn));
    const auto label = TRY(device_label(conn));
    const auto names = TRY(free_feedback_names(destination, stamps.local_minute, picture.has_value()));

    // The members in the file's own order; the counts in key order.
    json::Value file;
    file["schema"] = "tolvar-feedback/1";
    file["app_version"] = std::string(version);
    file["device_label"] = label;
    file["generated_at"] = stamps.utc;
    file["counts"] = json::Value::object();
    for (const auto& [key, n] : saved.counts) file["counts"][key] = n;
    file["question"] = std::string(question);
    if (choice) file["task_choice"] = *choice;
    // Only the file name is stored, so the reference still fits when both files are moved
    // together.
    if (names.picture) file["screenshot"] = names.picture->filename().string();
    // A question or device label holding bytes that are no UTF-8 is written
    // with U+FFFD in their place, never refused whole.
    const std::string bytes = file.dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n";

    // The picture is written as raw bytes beside the JSON, so its size is added unchanged. The sum
    // is checked before either file is created.
    const std::uint64_t required = bytes.size() + (picture ? picture->size() : 0);
    // When the free space cannot be determined the save goes on, and a full disk would then show
    // up as a write error.
    if (auto available = space.available_bytes(names.json.parent_path()); available && *available < required)
        return std::unexpected(CoreError(errors::InsufficientSpace{*available, required}));

    // Both files go into the one folder opened here: a swap of its path
    // between the two writes cannot lead the picture elsewhere.
    auto folder = durable_file::Folder::open(names.json.parent_path());
    if (!folder)
        return std::unexpected(CoreError::storage(fmt::format("could not use that folder: {}", folder.error().message())));
    const std::string json_name = names.json.filename().string();
    TRY(write_verified_in(folder->fd(), json_name, bytes));
    // Lets a test hold the save while the JSON exists and the picture does not. It waits only when
    // TOLVAR_GATE_AT names this point.
    failure_injection::gate_at("feedback::save::between_files");
    if (names.picture) {
        auto written = write_verified_in(folder->fd(), names.picture->filename().string(),
                                         std::string_view(reinterpret_cast<const char*>(picture->data()), picture->size()));
        // The JSON already names the screenshot, so it is removed rather than left pointing at a
        // picture that was not saved. The draft is still there for another try.
        if (!written) {
            ::unlinkat(folder->fd(), json_name.c_str(), 0);
            return std::unexpected(written.error());
        }
    }
    // The id comes from the database's own expression and serves only to begin the audit summary;
    // it is not written into the report.
    auto id = TRY(conn.query_value<std::string>(fmt::format("SELECT {}", db::uuid_v4_sql)));
    if (!id) return std::unexpected(CoreError::storage("the id expression gave no row"));
    if (auto audited = memory::write_audit_event(conn, "feedback_saved", "feedback", feedback_summary(*id, saved.counts));
        !audited) {
        ::unlinkat(folder->fd(), json_name.c_str(), 0);
        // Without its audit row the save counts as failed, so the picture goes the same way as the
        // JSON and the caller gets the audit error.
        if (names.picture) ::unlinkat(folder->fd(), names.picture->filename().string().c_str(), 0);
        return std::unexpected(audited.error());
    }
    // Comes after the files and the audit row, so that a failure in any of them leaves the draft
    // in place.
    TRY(discard_draft(conn));
    saved.saved_path = utf8::lossy(names.json.string());
    if (names.picture) saved.screenshot_file = names.picture->filename().string();
    return saved;
}

}  // namespace tolvar::feedback
