// The JSON files of a backup read into the restore's types.
#include <set>

#include <fmt/format.h>

#include "assistants/export_record.h"
#include "backup/restore.h"
#include "memory/export/json_io.h"

namespace tolvar::backup::restore {

namespace {

using exports::Cursor;
using exports::Read;
using json::RecordReader;

std::string text_of(const json::JsonError& e) { return e.text(); }

// An envelope read member by member: `format` required, known lists read
// whole, others skipped, a known member given twice refused.
template <class F>
Read<std::string> read_envelope(std::string_view text, F&& member) {
    Cursor in(text);
    if (in.peek() != '{') return std::unexpected(in.invalid_type("a map"));
    if (auto o = in.open(); !o) return std::unexpected(o.error());
    std::optional<std::string> format;
    std::set<std::string, std::less<>> seen;
    if (in.peek() == '}') {
        in.consume();
    } else {
        while (true) {
            auto key = in.key();
            if (!key) return std::unexpected(key.error());
            if (auto c = in.colon(); !c) return std::unexpected(c.error());
            if (*key == "format") {
                if (format) return std::unexpected(in.error("duplicate field `format`"));
                auto s = in.string();
                if (!s) return std::unexpected(s.error());
                format = std::move(*s);
            } else {
                const bool repeated = seen.contains(*key);
                auto handled = member(*key, in);
                if (!handled) return std::unexpected(handled.error());
                if (*handled && repeated) return std::unexpected(in.error(fmt::format("duplicate field `{}`", *key)));
                if (*handled) seen.insert(*key);
                else if (auto s = in.skip_value(); !s) return std::unexpected(s.error());
            }
            auto end = in.next_or_end('}');
            if (!end) return std::unexpected(end.error());
            if (*end) break;
        }
    }
    in.close();
    if (!in.at_end()) return std::unexpected(in.peek_error("trailing characters"));
    if (!format) return std::unexpected(in.error("missing field `format`"));
    return *format;
}

template <class R>
Read<bool> list_into(Cursor& in, std::vector<R>& out) {
    auto list = exports::read_list<R>(in);
    if (!list) return std::unexpected(list.error());
    out = std::move(*list);
    return true;
}

Read<std::int64_t> read_i64(const json::Value& v) {
    return json::read_integer(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                              "i64");
}

json::Parsed<chat::Thread> read_thread(const json::Value& v) {
    auto r = TRY(RecordReader::open(v, "RestoredThread"));
    chat::Thread t;
    t.id = TRY(r.required("id", json::read_string));
    t.title = TRY(r.optional("title", json::read_string)).value_or("");
    t.assistant_id = TRY(r.optional("assistant_id", json::read_string));
    t.model_ref = TRY(r.optional("model_ref", json::read_string));
    t.created_at = TRY(r.required("created_at", json::read_string));
    t.updated_at = TRY(r.required("updated_at", json::read_string));
    t.pinned = TRY(r.optional("pinned", json::read_bool)).value_or(false);
    t.archived = TRY(r.optional("archived", json::read_bool)).value_or(false);
    t.active_leaf_id = TRY(r.optional("active_leaf_id", json::read_string));
    t.summary = TRY(r.optional("summary", json::read_string));
    t.summary_through_id = TRY(r.optional("summary_through_id", json::read_string));
    t.tags = TRY(r.optional("tags", json::read_string_list)).value_or(std::vector<std::string>{});
    t.private_ = TRY(r.optional("private", json::read_bool)).value_or(false);
    t.folder = TRY(r.optional("folder", json::read_string));
    t.params = TRY(r.optional("params", assistants::read_generation_params));
    return t;
}

json::Parsed<chat::Message> read_message(const json::Value& v) {
    auto r = TRY(RecordReader::open(v, "RestoredMessage"));
    chat::Message m;
    m.id = TRY(r.required("id", json::read_string));
    m.thread_id = TRY(r.optional("thread_id", json::read_string)).value_or("");
    m.parent_id = TRY(r.optional("parent_id", json::read_string));
    m.role = TRY(r.required("role", chat::read_role));
    m.content = TRY(r.optional("content", json::read_string)).value_or("");
    m.reasoning = TRY(r.optional("reasoning", json::read_string));
    m.attachments_json = TRY(r.optional("attachments_json", json::read_string)).value_or(default_empty_json_array());
    m.model_ref = TRY(r.optional("model_ref", json::read_string));
    m.tokens_in = TRY(r.optional("tokens_in", read_i64));
    m.tokens_out = TRY(r.optional("tokens_out", read_i64));
    m.tps = TRY(r.optional("tps", json::read_f64));
    m.finish = TRY(r.optional("finish", json::read_string));
    m.created_at = TRY(r.required("created_at", json::read_string));
    m.memory_refs_json = TRY(r.optional("memory_refs_json", json::read_string)).value_or(default_empty_json_array());
    m.model_label = TRY(r.optional("model_label", json::read_string));
    m.notice_kind = TRY(r.optional("notice_kind", json::read_string));
    m.notice_text = TRY(r.optional("notice_text", json::read_string));
    m.ttft_ms = TRY(r.optional("ttft_ms", json::read_u64));
    m.load_ms = TRY(r.optional("load_ms", json::read_u64));
    m.document_sources_json =
        TRY(r.optional("document_sources_json", json::read_string)).value_or(default_empty_json_array());
    m.thinking_ms = TRY(r.optional("thinking_ms", json::read_u64));
    m.memories_available = TRY(r.optional("memories_available", read_i64));
    return m;
}

template <class R, class F>
json::Parsed<std::vector<R>> read_values(const RecordReader& r, std::string_view name, F read) {
    std::vector<R> out;
    auto list = r.optional(name, [](const json::Value& v) -> json::Parsed<const json::Value*> {
        if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
        return &v;
    });
    if (!list) return std::unexpected(list.error());
    if (!*list) return out;
    for (const auto& item : ***list) out.push_back(TRY(read(item)));
    return out;
}

json::Parsed<RestoredThreadEntry> read_entry(const json::Value& v) {
    auto r = TRY(RecordReader::open(v, "RestoredThreadEntry"));
    RestoredThreadEntry entry;
    entry.thread = TRY(r.required("thread", read_thread));
    entry.messages = TRY(read_values<chat::Message>(r, "messages", read_message));
    return entry;
}

// The value envelopes: the format text and the one list.
template <class R, class F>
json::Parsed<std::pair<std::string, std::vector<R>>> read_value_envelope(std::string_view text,
                                                                         std::string_view type_name,
                                                                         std::string_view list_name, F read) {
    auto value = TRY(json::parse(text));
    auto r = TRY(RecordReader::open(value, type_name));
    auto format = TRY(r.required("format", json::read_string));
    auto list = TRY(read_values<R>(r, list_name, read));
    return std::pair{std::move(format), std::move(list)};
}

CoreError unreadable(std::string_view file, const json::JsonError& e) {
    return CoreError::storage(fmt::format("could not read {} in the backup: {}", file, text_of(e)));
}

CoreError wrong_format(std::string_view name) {
    return CoreError::storage(fmt::format("this file is not a Tolvar backup archive (unexpected {} format).", name));
}

}  // namespace

std::string default_empty_json_array() { return "[]"; }

bool safe_document_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

Result<BackupRead> read_backup_files(const std::map<std::string, std::string, std::less<>>& files, bool marker) {
    BackupRead backup;
    bool any = false;
    const auto find = [&](std::string_view name) -> const std::string* {
        auto it = files.find(name);
        if (it == files.end()) return nullptr;
        any = true;
        return &it->second;
    };
    if (const auto* text = find("memories.json")) {
        MemoriesEnvelope m;
        auto format = read_envelope(*text, [&](std::string_view key, Cursor& in) -> Read<bool> {
            if (key == "memories") return list_into(in, m.memories);
            if (key == "corrections") return list_into(in, m.corrections);
            if (key == "documents") return list_into(in, m.documents);
            if (key == "person_aliases") return list_into(in, m.person_aliases);
            return false;
        });
        if (!format) return std::unexpected(unreadable("memories.json", format.error()));
        if (*format != "tolvar-memories") return std::unexpected(wrong_format("memories"));
        for (const auto& d : m.documents)
            if (!safe_document_id(d.id))
                return std::unexpected(
                    CoreError::storage(fmt::format("the backup contains an unsafe document identifier: {}", d.id)));
        m.format = std::move(*format);
        backup.memories = std::move(m);
    }
    if (const auto* text = find("chats.json")) {
        auto read = read_value_envelope<RestoredThreadEntry>(*text, "ChatsEnvelope", "threads", read_entry);
        if (!read) return std::unexpected(unreadable("chats.json", read.error()));
        if (read->first != "tolvar-chats") return std::unexpected(wrong_format("chats"));
        backup.chats = std::move(read->second);
    }
    if (const auto* text = find("commitments.json")) {
        CommitmentsEnvelope c;
        auto format = read_envelope(*text, [&](std::string_view key, Cursor& in) -> Read<bool> {
            if (key == "commitments") return list_into(in, c.commitments);
            return false;
        });
        if (!format) return std::unexpected(unreadable("commitments.json", format.error()));
        if (*format != "tolvar-commitments") return std::unexpected(wrong_format("commitments"));
        c.format = std::move(*format);
        backup.commitments = std::move(c);
    }
    std::vector<exports::ExportPersonAlias> people;
    if (const auto* text = find("people.json")) {
        auto format = read_envelope(*text, [&](std::string_view key, Cursor& in) -> Read<bool> {
            if (key == "person_aliases") return list_into(in, people);
            return false;
        });
        if (!format) return std::unexpected(unreadable("people.json", format.error()));
        if (*format != "tolvar-people") return std::unexpected(wrong_format("people"));
    }
    if (const auto* text = find("assistants.json")) {
        auto read = read_value_envelope<assistants::Assistant>(*text, "AssistantsEnvelope", "assistants",
                                                               assistants::read_export_record);
        if (!read) return std::unexpected(unreadable("assistants.json", read.error()));
        if (read->first != "tolvar-assistants") return std::unexpected(wrong_format("assistants"));
        backup.assistants = std::move(read->second);
    }
    if (const auto* text = find("schedules.json")) {
        auto read = read_value_envelope<schedules::Schedule>(*text, "SchedulesEnvelope", "schedules",
                                                             schedules::read_schedule);
        if (!read) return std::unexpected(unreadable("schedules.json", read.error()));
        if (read->first != "tolvar-schedules") return std::unexpected(wrong_format("schedules"));
        backup.schedules = std::move(read->second);
    }
    if (!marker && !any) return std::unexpected(CoreError::storage("this file is not a Tolvar backup archive."));
    if (backup.memories) backup.people = backup.memories->person_aliases;
    backup.people.insert(backup.people.end(), people.begin(), people.end());
    return backup;
}

}  // namespace tolvar::backup::restore
