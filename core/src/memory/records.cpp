/*
 * Converts between stored text and the types of a remembered item, and supplies the row reads and
 * writes that governed writes share. The parsers answer nothing or an error for text they do not
 * accept, instead of a default. The database helpers open no transaction of their own, so what
 * they write commits or rolls back with the caller's. lookup_request_outcome reads back what
 * write_request_success stored, which lets a repeated request be answered from its first result.
 */
#include "memory/records.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "db/sql_ids.h"
#include "utf8.h"

namespace tolvar::memory {

namespace {

// A position in this array is cast straight to MemoryKind, in kind_from_text and read_memory_kind,
// so the order must match the enumerators.
constexpr std::array<std::string_view, 3> kind_names{"preference", "assertion", "sourced_fact"};

CoreError sql_error(const db::SqliteError& e) { return CoreError::from_sqlite(e); }

// Takes one leading plus sign, so "+5" is 5, but "++5", "-5", "" and "5 " give nothing. A value
// above 18446744073709551615 makes from_chars report an error and gives nothing too.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<MemoryKind> kind_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kind_names.size(); ++i)
        if (text == kind_names[i]) return static_cast<MemoryKind>(i);
    return std::nullopt;
}

json::Value to_json(MemoryKind kind) { return std::string(json_name(kind)); }

// The type is tested first so that a number or an array gets an error naming both accepted forms.
json::Parsed<MemoryKind> read_memory_kind(const json::Value& value) {
    if (!value.is_string() && !value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
    auto index = TRY(json::read_unit_variant(value, kind_names));
    return static_cast<MemoryKind>(index);
}

std::optional<SensitiveKind> class_from_key(std::string_view key) {
    for (auto k : {SensitiveKind::private_key_material, SensitiveKind::api_token_or_credential,
                   SensitiveKind::payment_card_number, SensitiveKind::government_identifier})
        if (json_name(k) == key) return k;
    return std::nullopt;
}

json::Value to_json(const MemoryOutcome& outcome) {
    json::Value out = json::Value::object();
    out["memoryId"] = outcome.memory_id;
    out["replaced"] = outcome.replaced;
    out["already"] = outcome.already;
    return out;
}

// Checks length and punctuation against the shape before it reads any number, so the fixed offsets
// below always fall on digits. Hour 24 and second 60 are refused; "2023-02-31T00:00:00.000Z"
// passes.
Result<std::string> check_timestamp(std::string_view text) {
    auto refuse = [&] { return std::unexpected(CoreError(errors::InvalidDueDate{std::string(text)})); };
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size()) return refuse();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) return refuse();
    }
    auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    int month = two(5), day = two(8), hour = two(11), minute = two(14), second = two(17);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return refuse();
    return std::string(text);
}

// "12:34" gives 12 and 34. "1:2:3" gives nothing, because the split is at the first colon and
// "2:3" is no number. The two are not compared, so "9:3" is accepted and the caller must check the
// order.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_span(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto start = parse_u64(text.substr(0, colon));
    auto end = parse_u64(text.substr(colon + 1));
    if (!start || !end) return std::nullopt;
    return std::pair(*start, *end);
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // High half first, so the byte 0x0a becomes "0a" and leading zeros are kept.
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

Result<> write_audit_event(db::Connection& conn, std::string_view action, std::string_view entity_type,
                           std::string_view entity_id) {
    // Built once, on the first call; the id and the time are SQL expressions, so the database
    // works them out afresh for each row.
    static const std::string sql = "INSERT INTO audit_event (id, actor, action, entity_type, entity_id, occurred_at) VALUES (" +
                                   std::string(db::uuid_v4_sql) + ", 'user', ?1, ?2, ?3, " + std::string(db::now_sql) + ")";
    if (auto r = conn.execute(sql, action, entity_type, entity_id); !r) return std::unexpected(sql_error(r.error()));
    return {};
}

// The request id counts only together with the operation: the same id under another operation is
// new. Any stored outcome other than "success" is read as a refusal and must carry a known class.
Result<std::optional<EarlierOutcome>> lookup_request_outcome(db::Connection& conn, std::string_view request_id,
                                                             std::string_view operation) {
    auto stmt = conn.prepare("SELECT outcome, result_id, reject_class FROM request_outcome WHERE request_id = ?1 AND operation = ?2");
    if (!stmt) return std::unexpected(sql_error(stmt.error()));
    if (auto b = stmt->bind_all(request_id, operation); !b) return std::unexpected(sql_error(b.error()));
    auto more = stmt->step();
    if (!more) return std::unexpected(sql_error(more.error()));
    if (!*more) return std::optional<EarlierOutcome>{};
    auto text_column = [&](int c) -> std::optional<std::string> {
        // Tells NULL from an empty string, so a success without a result id is reported as a
        // fault.
        if (sqlite3_column_type(stmt->handle(), c) != SQLITE_TEXT) return std::nullopt;
        return stmt->text(c);
    };
    if (text_column(0) == "success") {
        auto id = text_column(1);
        if (!id) return std::unexpected(CoreError::storage("request " + std::string(request_id) + " stored no result id"));
        return std::optional(EarlierOutcome{std::move(id), std::nullopt});
    }
    auto key = text_column(2);
    auto kind = key ? class_from_key(*key) : std::nullopt;
    if (!kind)
        return std::unexpected(CoreError::storage("request " + std::string(request_id) + " stored an unknown refusal class " +
                                                  utf8::debug_quoted(key.value_or(""))));
    return std::optional(EarlierOutcome{std::nullopt, kind});
}

// reject_class is NULL because only a refusal has a class; lookup_request_outcome finds this row
// by the same id and operation.
Result<> write_request_success(db::Connection& conn, std::string_view request_id, std::string_view operation,
                               std::string_view result_id) {
    static const std::string sql =
        "INSERT INTO request_outcome (request_id, operation, outcome, result_id, reject_class, created_at) "
        "VALUES (?1, ?2, 'success', ?3, NULL, " + std::string(db::now_sql) + ")";
    if (auto r = conn.execute(sql, request_id, operation, result_id); !r) return std::unexpected(sql_error(r.error()));
    return {};
}

// The LEFT JOIN keeps the row when the version has no matching correction_event, so a superseding
// version without a reason still answers with an empty inner optional, distinct from no answer at
// all.
Result<std::optional<std::optional<std::string>>> current_correction_reason(db::Connection& conn,
                                                                            std::string_view memory_id) {
    std::optional<std::optional<std::string>> out;
    auto r = conn.for_each(
        "SELECT ce.reason FROM memory m JOIN memory_version mv ON mv.id = m.current_version_id "
        "LEFT JOIN correction_event ce ON ce.id = mv.origin_ref "
        "WHERE m.id = ?1 AND m.status = 'active' AND mv.supersedes_version_id IS NOT NULL",
        [&](db::Statement& row) {
            // Assigning an empty optional_text still fills the outer optional, which is what keeps
            // the two cases apart.
            if (!out) out = row.optional_text(0);
        },
        memory_id);
    if (!r) return std::unexpected(sql_error(r.error()));
    return out;
}

// Several versions may share a candidate; ordering by created_at picks the first. No match gives
// an empty optional, not an error.
Result<std::optional<std::string>> version_from_candidate(db::Connection& conn, std::string_view candidate_id) {
    auto r = conn.query_value<std::string>(
        "SELECT id FROM memory_version WHERE origin_kind = 'extraction' AND origin_ref = ?1 ORDER BY created_at LIMIT 1",
        candidate_id);
    if (!r) return std::unexpected(sql_error(r.error()));
    return *r;
}

}  // namespace tolvar::memory
