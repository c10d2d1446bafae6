#include "tools/builtin.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "ledger/notes.h"
#include "ledger/shared.h"
#include "utf8.h"

namespace tolvar::tools {

namespace {

const std::vector<Platform> every_platform{Platform::mac, Platform::windows, Platform::linux_, Platform::ios,
                                           Platform::android};

std::mutex note_db_mutex;
std::shared_ptr<db::ChatDb> note_db;

std::string text_argument(const json::Value& arguments, std::string_view key) {
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The proleptic Gregorian date of a day counted from 1970-01-01.
struct Date { std::int64_t year; unsigned month; unsigned day; };
Date civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

CurrentTime::CurrentTime()
    : spec_{.source = ToolSource::built_in(),
            .name = "current_time",
            .title = "Current date and time",
            .description = "Gets today's date, the time and the weekday where the person is. Use it before answering "
                           "anything that depends on today.",
            .platforms = every_platform,
            .parameters = json::Value{{"type", "object"},
                                      {"properties", json::Value::object()},
                                      {"additionalProperties", false}},
            .effect = Effect::info} {}

std::string CurrentTime::describe(const json::Value&) const { return "Read the date and time"; }

RunResult CurrentTime::run(const CallContext& context, const json::Value&) const {
    const std::int64_t m = context.utc_offset_minutes;
    if (m > max_utc_offset_minutes || m < -max_utc_offset_minutes)
        return std::unexpected(std::string("the device's time zone offset is out of range"));
    const std::int64_t local = floor_div(context.now_ms, 1000) + m * 60;
    const std::int64_t day = floor_div(local, 86400);
    const std::int64_t second = local - day * 86400;
    static constexpr std::array<std::string_view, 7> weekdays{"Monday", "Tuesday", "Wednesday", "Thursday",
                                                              "Friday", "Saturday", "Sunday"};
    const auto weekday = weekdays[static_cast<std::size_t>(((day + 3) % 7 + 7) % 7)];
    const Date date = civil_from_days(day);
    const std::string ymd = fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
    const std::int64_t abs_m = m < 0 ? -m : m;
    return ToolOutput{
        .text = fmt::format("{} {:02}:{:02}, {}, UTC{}{:02}:{:02}", ymd, second / 3600, second % 3600 / 60, weekday,
                            m >= 0 ? '+' : '-', abs_m / 60, abs_m % 60),
        .summary = fmt::format("{} {}", ymd, weekday),
    };
}

TaskNoteAdd::TaskNoteAdd()
    : spec_{.source = ToolSource::built_in(),
            .name = "task_note_add",
            .title = "Add a note to a task",
            .description = "Adds a note to one of the person's tasks (promises). Use it when they ask you to add a "
                           "note. The card names the task and the exact text.",
            .platforms = every_platform,
            .parameters =
                json::Value{{"type", "object"},
                            {"properties",
                             {{"task", {{"type", "string"}, {"description", "The task's name, as listed in Memory > Commitments."}}},
                              {"text", {{"type", "string"}, {"description", "The note to add, in the person's words."}}}}},
                            {"required", {"task", "text"}},
                            {"additionalProperties", false}},
            .effect = Effect::write} {}

std::string TaskNoteAdd::describe(const json::Value& arguments) const {
    const bool has_task = arguments.is_object() && arguments.contains("task") && arguments["task"].is_string();
    return fmt::format("Add a note to {}: {}", has_task ? text_argument(arguments, "task") : std::string("a task"),
                       text_argument(arguments, "text"));
}

RunResult TaskNoteAdd::run(const CallContext&, const json::Value& arguments) const {
    const std::string task(utf8::trim(text_argument(arguments, "task")));
    const std::string text(utf8::trim(text_argument(arguments, "text")));
    if (task.empty() || text.empty()) return std::unexpected(std::string("the task and the note are both needed"));
    std::shared_ptr<db::ChatDb> db;
    {
        std::lock_guard lock(note_db_mutex);
        db = note_db;
    }
    if (!db) return std::unexpected(std::string("the store is not ready"));
    auto added = db->with_conn([&](db::Connection& conn) -> Result<> {
        auto request_id = conn.query_value<std::string>(fmt::format("SELECT {}", ledger::uuid_sql()));
        if (!request_id) return std::unexpected(CoreError::from_sqlite(request_id.error()));
        auto id = conn.query_value<std::string>(
            "SELECT id FROM commitment WHERE what = ?1 AND status != 'deleted' ORDER BY recorded_at DESC LIMIT 1", task);
        if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
        if (!*id) return std::unexpected(CoreError(errors::UnknownCommitment{task}));
        return ledger::add_assistant_note(conn, **id, text, request_id->value_or(""));
    });
    if (!added) {
        if (added.error().is<errors::StoreUnavailable>())
            return std::unexpected(std::string("the memory store is not available"));
        return std::unexpected(added.error().message());
    }
    return ToolOutput{.text = fmt::format("Added a note to {}.", task), .summary = fmt::format("Noted on {}", task)};
}

void set_note_db(std::shared_ptr<db::ChatDb> db) {
    std::lock_guard lock(note_db_mutex);
    note_db = std::move(db);
}

}  // namespace tolvar::tools
