#include "chat/records.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

namespace tolvar::chat {

namespace {

constexpr std::array<std::string_view, 4> role_texts = {"system", "user", "assistant", "tool"};

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// Reads columns by position with the types a record field allows.
class RowReader {
public:
    explicit RowReader(const db::Statement& row) : row_(row) {}

    Result<std::string> text(int i) const {
        if (type(i) != SQLITE_TEXT) return std::unexpected(wrong_type(i));
        return row_.text(i);
    }
    Result<std::optional<std::string>> optional_text(int i) const {
        if (type(i) == SQLITE_NULL) return std::optional<std::string>{};
        auto t = TRY(text(i));
        return std::optional<std::string>(std::move(t));
    }
    Result<std::int64_t> integer(int i) const {
        if (type(i) != SQLITE_INTEGER) return std::unexpected(wrong_type(i));
        return row_.int64(i);
    }
    Result<std::optional<std::int64_t>> optional_integer(int i) const {
        if (type(i) == SQLITE_NULL) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>(TRY(integer(i)));
    }
    Result<std::optional<std::uint64_t>> optional_unsigned(int i) const {
        auto v = TRY(optional_integer(i));
        if (!v) return std::optional<std::uint64_t>{};
        if (*v < 0)
            return std::unexpected(CoreError::storage(
                fmt::format("integer {} at index {}, name {} is out of range for an unsigned value", *v, i, name(i))));
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
    }
    Result<std::optional<double>> optional_real(int i) const {
        int t = type(i);
        if (t == SQLITE_NULL) return std::optional<double>{};
        if (t == SQLITE_INTEGER) return std::optional<double>(static_cast<double>(row_.int64(i)));
        if (t != SQLITE_FLOAT) return std::unexpected(wrong_type(i));
        return std::optional<double>(row_.real(i));
    }
    Result<bool> flag(int i) const { return TRY(integer(i)) == 1; }

private:
    int type(int i) const { return sqlite3_column_type(row_.handle(), i); }
    std::string name(int i) const {
        const char* n = sqlite3_column_name(row_.handle(), i);
        return n ? n : "?";
    }
    CoreError wrong_type(int i) const {
        return CoreError::storage(fmt::format("invalid column type {} at index {}, name {}", type_name(type(i)), i, name(i)));
    }
    const db::Statement& row_;
};

}  // namespace

std::string_view role_text(Role role) { return role_texts[static_cast<std::size_t>(role)]; }

std::optional<Role> role_from_text(std::string_view text) {
    for (std::size_t i = 0; i < role_texts.size(); ++i)
        if (role_texts[i] == text) return static_cast<Role>(i);
    return std::nullopt;
}

Result<Message> message_from_row(const db::Statement& row) {
    RowReader r(row);
    Message m;
    m.id = TRY(r.text(0));
    m.thread_id = TRY(r.text(1));
    m.parent_id = TRY(r.optional_text(2));
    auto role = TRY(r.text(3));
    auto parsed = role_from_text(role);
    if (!parsed) return std::unexpected(CoreError::storage(fmt::format("unknown message role {} in the database", role)));
    m.role = *parsed;
    m.content = TRY(r.text(4));
    m.reasoning = TRY(r.optional_text(5));
    m.attachments_json = TRY(r.text(6));
    m.model_ref = TRY(r.optional_text(7));
    m.tokens_in = TRY(r.optional_integer(8));
    m.tokens_out = TRY(r.optional_integer(9));
    m.tps = TRY(r.optional_real(10));
    m.finish = TRY(r.optional_text(11));
    m.created_at = TRY(r.text(12));
    m.memory_refs_json = TRY(r.text(13));
    m.model_label = TRY(r.optional_text(14));
    m.notice_kind = TRY(r.optional_text(15));
    m.notice_text = TRY(r.optional_text(16));
    m.ttft_ms = TRY(r.optional_unsigned(17));
    m.load_ms = TRY(r.optional_unsigned(18));
    m.document_sources_json = TRY(r.text(19));
    m.thinking_ms = TRY(r.optional_unsigned(20));
    m.memories_available = TRY(r.optional_integer(21));
    return m;
}

Result<Thread> thread_from_row(const db::Statement& row) {
    RowReader r(row);
    Thread t;
    if (auto tags = TRY(r.optional_text(14))) {
        std::string_view rest = *tags;
        while (true) {
            auto cut = rest.find('\x1f');
            t.tags.emplace_back(rest.substr(0, cut));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        std::sort(t.tags.begin(), t.tags.end());
    }
    t.id = TRY(r.text(0));
    t.title = TRY(r.text(1));
    t.assistant_id = TRY(r.optional_text(2));
    t.model_ref = TRY(r.optional_text(3));
    t.created_at = TRY(r.text(4));
    t.updated_at = TRY(r.text(5));
    t.pinned = TRY(r.flag(6));
    t.archived = TRY(r.flag(7));
    t.active_leaf_id = TRY(r.optional_text(8));
    t.summary = TRY(r.optional_text(9));
    t.summary_through_id = TRY(r.optional_text(10));
    t.private_ = TRY(r.flag(11));
    if (auto params_json = TRY(r.optional_text(12))) {
        if (auto value = json::parse(*params_json))
            if (auto params = assistants::read_generation_params(*value)) t.params = std::move(*params);
    }
    t.folder = TRY(r.optional_text(13));
    t.preview = TRY(r.optional_text(15));
    return t;
}

using json::or_null;

json::Value to_json(Role role) { return std::string(role_text(role)); }

json::Parsed<Role> read_role(const json::Value& value) {
    auto index = TRY(json::read_unit_variant(value, role_texts));
    return static_cast<Role>(index);
}

json::Value to_json(const Thread& t) {
    json::Value out = json::Value::object();
    out["id"] = t.id;
    out["title"] = t.title;
    out["assistant_id"] = or_null(t.assistant_id);
    out["model_ref"] = or_null(t.model_ref);
    out["created_at"] = t.created_at;
    out["updated_at"] = t.updated_at;
    out["pinned"] = t.pinned;
    out["archived"] = t.archived;
    out["active_leaf_id"] = or_null(t.active_leaf_id);
    out["summary"] = or_null(t.summary);
    out["summary_through_id"] = or_null(t.summary_through_id);
    out["tags"] = json::string_list_json(t.tags);
    out["private"] = t.private_;
    out["folder"] = or_null(t.folder);
    out["preview"] = or_null(t.preview);
    out["params"] = t.params ? assistants::to_json(*t.params) : json::Value(nullptr);
    return json::sorted_members(out);
}

json::Value to_json(const Message& m) {
    json::Value out = json::Value::object();
    out["id"] = m.id;
    out["thread_id"] = m.thread_id;
    out["parent_id"] = or_null(m.parent_id);
    out["role"] = to_json(m.role);
    out["content"] = m.content;
    out["reasoning"] = or_null(m.reasoning);
    out["attachments_json"] = m.attachments_json;
    out["model_ref"] = or_null(m.model_ref);
    out["tokens_in"] = or_null(m.tokens_in);
    out["tokens_out"] = or_null(m.tokens_out);
    out["tps"] = m.tps && std::isfinite(*m.tps) ? json::Value(*m.tps) : json::Value(nullptr);
    out["finish"] = or_null(m.finish);
    out["created_at"] = m.created_at;
    out["memory_refs_json"] = m.memory_refs_json;
    out["document_sources_json"] = m.document_sources_json;
    out["model_label"] = or_null(m.model_label);
    out["notice_kind"] = or_null(m.notice_kind);
    out["notice_text"] = or_null(m.notice_text);
    out["ttft_ms"] = or_null(m.ttft_ms);
    out["load_ms"] = or_null(m.load_ms);
    out["thinking_ms"] = or_null(m.thinking_ms);
    out["memories_available"] = or_null(m.memories_available);
    return json::sorted_members(out);
}

}  // namespace tolvar::chat
