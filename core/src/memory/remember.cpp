#include "memory/remember.h"

#include "db/sql_ids.h"
#include "failure_injection.h"
#include "memory/profile.h"
#include "memory/records.h"
#include "memory/refusals.h"
#include "memory/rules.h"
#include "privacy/tier1.h"
#include "text.h"
#include "utf8.h"
#include "webhook/notify.h"

namespace tolvar::memory {

namespace {

bool letter_or_digit(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

std::vector<char32_t> chars_of(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) out.push_back(utf8::next_lossy(text, at));
    return out;
}

bool kept_in_word(char32_t c) {
    return letter_or_digit(c) || c == '\'' || c == '+' || c == '#' || c == '%' || c == '$' || c == U'€' ||
           c == U'£' || c == '-';
}

std::string expand_contraction(std::string word) {
    if (word == "can't") return "can not";
    if (word == "won't") return "will not";
    auto strip = [&](std::string_view suffix, std::string_view with) -> std::optional<std::string> {
        if (!word.ends_with(suffix)) return std::nullopt;
        return word.substr(0, word.size() - suffix.size()) + std::string(with);
    };
    if (auto w = strip("n't", " not")) return *w;
    if (auto w = strip("'re", " are")) return *w;
    if (auto w = strip("'m", " am")) return *w;
    if (auto w = strip("'ve", " have")) return *w;
    return word;
}

const std::string& insert_memory_sql() {
    static const std::string sql = "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES (" +
                                   std::string(db::uuid_v4_sql) + ", ?1, 'active', NULL, " + std::string(db::now_sql) +
                                   ") RETURNING id";
    return sql;
}

const std::string& insert_version_sql() {
    const std::string now(db::now_sql);
    static const std::string sql =
        "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, supersedes_version_id, "
        "effective_from, created_at, retired_at) VALUES (" + std::string(db::uuid_v4_sql) +
        ", ?1, ?2, 'user_entry', NULL, NULL, " + now + ", " + now + ", NULL) RETURNING id";
    return sql;
}

Result<bool> replaced_now(db::Connection& conn, std::string_view memory_id) {
    auto reason = TRY(current_correction_reason(conn, memory_id));
    return reason && *reason == std::optional<std::string>("replaced");
}

}  // namespace

std::string normalize_wording(std::string_view input) {
    std::string lowered = text::lower(input);
    std::string straight;
    for (std::size_t at = 0; at < lowered.size();) {
        std::size_t start = at;
        char32_t c = utf8::next_lossy(lowered, at);
        if (c == 0x2018 || c == 0x2019) straight += '\'';
        else straight.append(lowered, start, at - start);
    }
    std::string joined;
    for (auto word : text::split_white_space(straight)) {
        auto chars = chars_of(word);
        std::size_t b = 0, e = chars.size();
        while (b < e && !kept_in_word(chars[b])) ++b;
        while (e > b && !kept_in_word(chars[e - 1])) --e;
        std::string trimmed;
        for (std::size_t i = b; i < e; ++i) utf8::append(trimmed, chars[i]);
        joined += expand_contraction(std::move(trimmed));
        joined += ' ';
    }
    auto chars = chars_of(joined);
    std::string out;
    bool gap = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        char32_t c = chars[i];
        bool keep = letter_or_digit(c) || c == '#' || c == '$' || c == '%' || c == '+' || c == U'€' || c == U'£';
        if (c == '-') {
            bool digit_next = i + 1 < chars.size() && chars[i + 1] >= '0' && chars[i + 1] <= '9';
            bool starts_number = i == 0 || !letter_or_digit(chars[i - 1]);
            keep = digit_next && starts_number;
        }
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        utf8::append(out, c);
    }
    return out;
}

Result<std::optional<DuplicateOf>> find_duplicate(db::Connection& conn, std::string_view text) {
    std::string wanted = normalize_wording(text);
    auto stmt = TRY(conn.prepare(
        "SELECT m.id, mv.content, mv.effective_from FROM memory m JOIN memory_version mv ON mv.id = m.current_version_id "
        "WHERE m.status = 'active'"));
    while (TRY(stmt.step())) {
        if (stmt.is_null(1)) continue;
        if (normalize_wording(stmt.text(1)) == wanted) return std::optional(DuplicateOf{stmt.text(0), stmt.text(2)});
    }
    return std::optional<DuplicateOf>{};
}

Result<std::string> insert_typed_memory(db::Connection& conn, std::string_view content, MemoryKind kind) {
    auto id = TRY(conn.query_value<std::string>(insert_memory_sql(), json_name(kind)));
    auto version = TRY(conn.query_value<std::string>(insert_version_sql(), *id, content));
    TRY(conn.execute("UPDATE memory SET current_version_id = ?1 WHERE id = ?2", *version, *id));
    TRY(write_audit_event(conn, "remember", "memory", *id));
    return *id;
}

Result<Remembered> remember_replacing(db::Connection& conn, std::string_view content, MemoryKind kind,
                                      std::string_view request_id) {
    if (kind == MemoryKind::sourced_fact) return std::unexpected(CoreError(errors::UnsupportedMemoryKind{kind}));
    if (auto earlier = TRY(lookup_request_outcome(conn, request_id, "remember"))) {
        if (earlier->refused_class) return std::unexpected(CoreError(errors::Tier1Rejected{*earlier->refused_class}));
        return Remembered{*earlier->result_id, TRY(replaced_now(conn, *earlier->result_id))};
    }
    if (utf8::trim(content).empty() || is_uncertain_reply(content)) return std::unexpected(CoreError(errors::EmptyContent{}));
    if (auto chars = utf8::char_count(content); chars > max_remember_chars)
        return std::unexpected(CoreError(errors::TooLong{max_remember_chars, chars}));
    TRY(check_typed(content));
    if (auto hit = tier1::scan(content)) {
        TRY(record_refusal(conn, *hit, request_id, "remember"));
        return std::unexpected(CoreError(errors::Tier1Rejected{hit->kind}));
    }

    auto memory_id = TRY(governed_write(
        conn, {"memory::remember::before_commit", "memory::remember::after_commit"},
        [&](db::Connection& c) -> Result<std::string> {
            failure_injection::pause_at("memory::remember::before_duplicate_check");
            if (auto same = TRY(find_duplicate(c, content)))
                return std::unexpected(CoreError(errors::Duplicate{same->memory_id, same->effective_from}));
            auto id = TRY(insert_typed_memory(c, content, kind));
            TRY(write_request_success(c, request_id, "remember", id));
            TRY(profile::rebuild(c));
            return id;
        }));

    json::Value payload = json::Value::object();
    payload["kind"] = json_name(kind);
    webhook::notify(webhook::WebhookEvent::memory_saved, std::move(payload));
    return Remembered{std::move(memory_id), false};
}

Result<std::string> remember(db::Connection& conn, std::string_view content, MemoryKind kind,
                             std::string_view request_id) {
    return TRY(remember_replacing(conn, content, kind, request_id)).memory_id;
}

}  // namespace tolvar::memory
