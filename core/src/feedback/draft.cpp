#include "feedback/draft.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "db/sql_ids.h"
#include "feedback/app_start.h"
#include "feedback/files.h"
#include "json.h"
#include "memory/records.h"
#include "utf8.h"

namespace tolvar::feedback {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view closing_sentence =
    "Nothing has been sent. Share this file only if you want to; it holds counts, not your chats or memories.";

// A blank choice is none; anything else must be one of the screen's own.
Result<std::optional<std::string>> checked_choice(std::optional<std::string_view> choice) {
    static constexpr std::array<std::string_view, 8> choices{
        "Ask",           "Review memories", "Fix a memory",           "My commitments",
        "Forget something", "Export my data", "Add something to remember", "Something else"};
    if (!choice) return std::optional<std::string>{};
    const auto trimmed = utf8::trim(*choice);
    if (trimmed.empty()) return std::optional<std::string>{};
    if (std::find(choices.begin(), choices.end(), trimmed) == choices.end())
        return std::unexpected(CoreError::storage("that is not one of the task choices"));
    return std::optional<std::string>(std::string(trimmed));
}

Result<std::optional<std::vector<std::uint8_t>>> checked_picture(const std::optional<std::vector<std::uint8_t>>& png) {
    static constexpr std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!png || png->empty()) return std::optional<std::vector<std::uint8_t>>{};
    if (png->size() > max_screenshot_bytes)
        return std::unexpected(CoreError::storage("that picture is too large to keep with feedback"));
    if (png->size() < signature.size() || !std::equal(signature.begin(), signature.end(), png->begin()))
        return std::unexpected(CoreError::storage("that picture is not a PNG image"));
    return png;
}

Result<> checked_length(std::string_view question) {
    const auto chars = utf8::char_count(question);
    if (chars > max_question_chars)
        return std::unexpected(CoreError(errors::TooLong{max_question_chars, chars}));
    return {};
}

Result<std::map<std::string, std::uint64_t>> usage_counts(db::Connection& conn) {
    auto since = TRY(conn.query_value<std::string>("SELECT reset_at FROM feedback_baseline WHERE id = 1"));
    const std::string from = since.value_or("");
    struct Counter {
        std::string_view name;
        std::string_view sql;
    };
    static constexpr std::array<Counter, 10> counters{{
        {"asks", "SELECT COUNT(*) FROM feedback_ask WHERE asked_at >= ?1"},
        {"abstains", "SELECT COUNT(*) FROM feedback_ask WHERE asked_at >= ?1 AND abstained = 1"},
        {"marked_wrong", "SELECT COUNT(*) FROM feedback_ask WHERE asked_at >= ?1 AND marked_wrong = 1"},
        {"forgets", "SELECT COUNT(*) FROM audit_event WHERE occurred_at >= ?1 AND action = 'forget'"},
        {"corrections", "SELECT COUNT(*) FROM audit_event WHERE occurred_at >= ?1 AND action = 'correct'"},
        {"rejected_candidates",
         "SELECT COUNT(*) FROM audit_event WHERE occurred_at >= ?1 AND action = 'reject_candidate'"},
        {"app_starts", "SELECT COUNT(*) FROM feedback_app_start WHERE started_at >= ?1"},
        {"abnormal_exits", "SELECT COUNT(*) FROM feedback_abnormal_exit WHERE occurred_at >= ?1"},
        {"days_used", "SELECT COUNT(DISTINCT local_date) FROM feedback_app_start WHERE started_at >= ?1"},
        {"screen_views", "SELECT COUNT(*) FROM audit_event WHERE occurred_at >= ?1 AND action = 'screen_view'"},
    }};
    std::map<std::string, std::uint64_t> counts;
    for (const auto& c : counters) {
        auto n = TRY(conn.query_value<std::int64_t>(c.sql, from));
        counts[std::string(c.name)] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, n.value_or(0)));
    }
    return counts;
}

}  // namespace

Result<> keep_draft(db::Connection& conn, std::string_view question, std::optional<std::string_view> task_choice,
                    const std::optional<std::vector<std::uint8_t>>& screenshot) {
    TRY(checked_length(question));
    auto choice = TRY(checked_choice(task_choice));
    auto picture = TRY(checked_picture(screenshot));
    static const std::string sql = fmt::format(
        "INSERT INTO feedback_draft (id, question, task_choice, screenshot, updated_at) VALUES (1, ?1, ?2, ?3, {}) "
        "ON CONFLICT (id) DO UPDATE SET question = excluded.question, task_choice = excluded.task_choice, "
        "screenshot = excluded.screenshot, updated_at = excluded.updated_at",
        db::now_sql);
    TRY(conn.execute(sql, question, choice, picture));
    return {};
}

Result<std::optional<Draft>> load_draft(db::Connection& conn) {
    std::optional<Draft> draft;
    TRY(conn.for_each("SELECT question, task_choice, screenshot, updated_at FROM feedback_draft WHERE id = 1",
                      [&](db::Statement& row) {
                          Draft d;
                          d.question = row.text(0);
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

Result<Saved> save(db::Connection& conn, std::string_view version, const fs::path& destination,
                   std::string_view question, std::optional<std::string_view> task_choice,
                   const std::optional<std::vector<std::uint8_t>>& screenshot, bool commit) {
    if (utf8::trim(question).empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    TRY(checked_length(question));
    auto choice = TRY(checked_choice(task_choice));
    auto picture = TRY(checked_picture(screenshot));
    if (commit) {
        std::error_code ec;
        if (destination.empty() || !destination.is_absolute() || !fs::is_directory(destination, ec))
            return std::unexpected(CoreError::storage("choose a folder that already exists"));
    }

    Saved saved;
    saved.counts = TRY(usage_counts(conn));
    saved.task_choice = choice;
    saved.has_screenshot = picture.has_value();
    saved.closing = std::string(closing_sentence);

    const auto stamps = TRY(now_stamps(conn));
    // Names carry the minute only: a second save in the same minute gets a
    // counter rather than replacing the first file.
    std::string stem = "tolvar-feedback-" + stamps.local_minute;
    if (commit) {
        std::error_code ec;
        for (int n = 2; fs::exists(destination / (stem + ".json"), ec) || fs::exists(destination / (stem + ".png"), ec);
             ++n)
            stem = fmt::format("tolvar-feedback-{}-{}", stamps.local_minute, n);
    }
    json::Value counts = json::Value::object();
    for (const auto& [name, n] : saved.counts) counts[name] = n;
    json::Value file{{"format", "tolvar-feedback/1"},
                     {"app_version", std::string(version)},
                     {"device", TRY(device_label(conn))},
                     {"written_at", stamps.utc},
                     {"question", std::string(question)},
                     {"task_choice", json::or_null(choice)},
                     {"counts", std::move(counts)},
                     {"screenshot", picture ? json::Value(stem + ".png") : json::Value(nullptr)}};
    saved.preview = file.dump(2) + "\n";
    if (!commit) return saved;

    auto tx = TRY(db::Transaction::begin(conn));
    if (picture) {
        const auto png_path = TRY(place_in_folder(destination, stem + ".png"));
        TRY(write_verified(png_path,
                           std::string_view(reinterpret_cast<const char*>(picture->data()), picture->size())));
        saved.screenshot_file = png_path.string();
    }
    const auto path = TRY(place_in_folder(destination, stem + ".json"));
    TRY(memory::write_audit_event(conn, "feedback_saved", "feedback", path.filename().string()));
    if (auto written = write_verified(path, saved.preview); !written) {
        std::error_code ignored;
        if (saved.screenshot_file) fs::remove(*saved.screenshot_file, ignored);
        return std::unexpected(written.error());
    }
    TRY(tx.commit());
    saved.saved_path = path.string();
    return saved;
}

}  // namespace tolvar::feedback
