// The JSON files of a backup read into the restore's types.
#include <algorithm>
#include <set>
#include <span>

#include <fmt/format.h>

#include "assistants/export_record.h"
#include "backup/restore_read.h"
#include "memory/export/json_io.h"
#include "sync/peers.h"
#include "sync/registry.h"
#include "utf8.h"

namespace tolvar::backup::restore {

namespace {

using exports::Cursor;
using exports::Read;
using json::RecordReader;

std::string text_of(const json::JsonError& e) { return e.text(); }

// A member of a file's envelope this version does not read, named unless
// every archive carries it.
void note_member(PassedOver& passed, std::string_view file, std::string_view key) {
    static constexpr std::string_view written[] = {"generated_at", "version", "private_chats_excluded"};
    if (std::find(std::begin(written), std::end(written), key) == std::end(written)) {
        std::string what = fmt::format("{}: {}", file, key);
        passed.note({"member", what, std::string(passed_why::unknown)}, what);
    }
}

// The table of the records a list holds, by the last word of where it
// stands ("chats.json: conversation 2, message"), as a page names the kind.
std::string kind_of_list(std::string_view where) {
    static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
        {"memory", "memory"},        {"correction", "correction_event"}, {"document", "source_document"},
        {"person", "person_alias"},  {"conversation", "thread"},         {"message", "message"},
        {"commitment", "commitment"}, {"assistant", "assistant"},        {"schedule", "schedule"}};
    const auto last = where.substr(where.rfind(' ') + 1);
    for (const auto& [word, table] : kinds)
        if (word == last) return std::string(table);
    return "member";
}

// An object read member by member: `member` reads a member it knows and
// answers true, or false to have it skipped; a known member given twice is
// refused.
template <class F>
Read<bool> read_members(Cursor& in, std::string_view expected, F&& member) {
    if (in.peek() != '{') return std::unexpected(in.invalid_type(expected));
    if (auto o = in.open(); !o) return std::unexpected(o.error());
    std::set<std::string, std::less<>> seen;
    if (in.peek() == '}') {
        in.consume();
    } else {
        while (true) {
            auto key = in.key();
            if (!key) return std::unexpected(key.error());
            if (auto c = in.colon(); !c) return std::unexpected(c.error());
            const bool repeated = seen.contains(*key);
            auto handled = member(*key, in);
            if (!handled) {
                // A value of the wrong kind is named by the innermost member known.
                if (handled.error().wrong_kind && handled.error().member.empty()) handled.error().member = *key;
                return std::unexpected(handled.error());
            }
            if (*handled && repeated) return std::unexpected(in.error(fmt::format("duplicate field `{}`", *key)));
            if (*handled) seen.insert(*key);
            else if (auto s = in.pass_value(); !s) return std::unexpected(s.error());
            auto end = in.next_or_end('}');
            if (!end) return std::unexpected(end.error());
            if (*end) break;
        }
    }
    in.close();
    return true;
}

// An envelope: `format` required, the members `member` knows read, others
// skipped.
template <class F>
Read<std::string> read_envelope(std::string_view text, F&& member) {
    Cursor in(text);
    std::optional<std::string> format;
    auto read = read_members(in, "a map", [&](std::string_view key, Cursor& c) -> Read<bool> {
        if (key != "format") return member(key, c);
        if (format) return std::unexpected(c.error("duplicate field `format`"));
        auto s = c.string();
        if (!s) return std::unexpected(s.error());
        format = std::move(*s);
        return true;
    });
    if (!read) return std::unexpected(read.error());
    if (!in.at_end()) return std::unexpected(in.peek_error("trailing characters"));
    if (!format) return std::unexpected(in.missing("format"));
    return *format;
}

// How many records of each kind a restore takes: what the app lists and
// opens (the chat list and a conversation page through theirs; nobody keeps
// more assistants or schedules), and, with every record held while the
// restore runs at about a kilobyte, well within the 1 GB the app's readers
// keep. An archive past one is refused before its records are read.
struct Cap {
    std::size_t most;
    std::string_view what;
};
constexpr Cap conversations_cap{50'000, "conversations"};
constexpr Cap messages_per_conversation_cap{20'000, "messages in one conversation"};
constexpr Cap messages_cap{500'000, "messages"};
constexpr Cap memories_cap{100'000, "memories"};
constexpr Cap corrections_cap{100'000, "corrections"};
constexpr Cap documents_cap{50'000, "documents"};
constexpr Cap people_cap{10'000, "people"};  // memories.json's and people.json's together
constexpr Cap commitments_cap{100'000, "commitments"};
constexpr Cap assistants_cap{1'000, "assistants"};
constexpr Cap schedules_cap{1'000, "schedules"};

// A list inside each record of a list: its member, its bound in one record
// and its bound in all of them.
struct Inner {
    std::string_view member;
    Cap each;
    Cap all;
};
constexpr Inner messages_inner[] = {{"messages", messages_per_conversation_cap, messages_cap}};
// The app's writers never cap a memory's versions or a commitment's changes
// and links (each edit adds one), so one record takes what one conversation
// takes, and each kind in all records what all conversations take: more
// than a person edits, and a commitment's history answered whole stays a
// few megabytes.
constexpr Inner versions_inner[] = {{"versions", {messages_per_conversation_cap.most, "versions of one memory"},
                                     {messages_cap.most, "memory versions"}}};
constexpr Inner commitment_inner[] = {
    {"history", {messages_per_conversation_cap.most, "changes of one commitment"}, {messages_cap.most, "commitment changes"}},
    {"links", {messages_per_conversation_cap.most, "links of one commitment"}, {messages_cap.most, "commitment links"}}};

// The sentence of the first bound an archive passed, kept while the read
// unwinds.
struct Over {
    std::optional<std::string> sentence;
};

// Each element of a list handed to `each` where it begins.
template <class F>
Read<bool> each_element(Cursor& in, F each) {
    if (in.peek() != '[') return std::unexpected(in.invalid_type("a sequence"));
    if (auto o = in.open(); !o) return std::unexpected(o.error());
    if (in.peek() == ']') {
        in.consume();
        in.close();
        return true;
    }
    while (true) {
        if (auto handled = each(in); !handled) return std::unexpected(handled.error());
        auto end = in.next_or_end(']');
        if (!end) return std::unexpected(end.error());
        if (*end) break;
    }
    in.close();
    return true;
}

Read<bool> skipped(Cursor& in) {
    if (auto s = in.pass_value(); !s) return std::unexpected(s.error());
    return true;
}

// The record's id, when the record is a map whose "id" is a text.
std::optional<std::string> id_of(Cursor in) {
    std::optional<std::string> id;
    if (in.peek() != '{') return id;
    auto read = read_members(in, "a map", [&](std::string_view key, Cursor& v) -> Read<bool> {
        // A conversation's entry is named by its thread's id.
        if (key == "thread") {
            if (!id) id = id_of(v);
            return false;
        }
        if (key != "id" || v.peek() != '"') return false;
        auto text = v.string();
        if (!text) return std::unexpected(text.error());
        id = std::move(*text);
        return true;
    });
    if (!read) id.reset();
    return id;
}

// What a value that should be a record is instead, by its first byte.
std::string_view kind_at(int c) {
    switch (c) {
        case '[': return "a list";
        case '"': return "a text";
        case 'n': return "nothing (null)";
        case 't':
        case 'f': return "a yes or no";
        default: return "a number";
    }
}

// A record holding a text that is not Unicode is refused alone, named by
// where it stands in its list (its id may be the bad text), and the list
// read on past it; so is a record holding a value of a kind its reader does
// not take (a text where a number belongs, a role no message has), or one
// lacking a member its reader requires, named by its id and the member,
// never a default in its place. Anything else wrong in it leaves the file
// unreadable. `read` reads one record from `in`;
// false when it was refused.
template <class F>
Read<bool> or_refused(Cursor& in, std::string_view where, std::size_t place, PassedOver& passed, F&& read) {
    const Cursor at = in;
    // Every record of every list comes through here: one that is no object
    // is refused as a whole, whatever its reader would make of it.
    if (const int first = in.peek(); first != '{') {
        if (auto p = in.pass_value(); !p) return std::unexpected(p.error());
        passed.note({kind_of_list(where), std::to_string(place), std::string(passed_why::refused)},
                    fmt::format("{} {}: it is {}, not a record", where, place, kind_at(first)));
        return false;
    }
    auto r = read(in);
    if (r || !(r.error().bad_text || r.error().wrong_kind || r.error().missing)) return r;
    in = at;
    if (r.error().bad_text) {
        if (auto p = in.pass_value(); !p) return std::unexpected(p.error());
        passed.note({kind_of_list(where), std::to_string(place), std::string(passed_why::not_unicode)},
                    fmt::format("{} {}: a text in it is not valid Unicode ({})", where, place, text_of(r.error())));
        return false;
    }
    const auto id = id_of(in);
    if (auto p = in.pass_value(); !p) return std::unexpected(p.error());
    const auto word = where.substr(where.rfind(' ') + 1);
    const auto member = r.error().member.empty() ? std::string("a member") : r.error().member;
    const auto named = id ? fmt::format("{} {}", word, utf8::lossy(*id)) : fmt::format("{} {}", where, place);
    if (r.error().missing) {
        passed.note({kind_of_list(where), id ? *id : std::to_string(place), std::string(passed_why::incomplete)},
                    fmt::format("{}: it has no {}", named, member));
        return false;
    }
    passed.note({kind_of_list(where), id ? *id : std::to_string(place), std::string(passed_why::refused)},
                fmt::format("{}: {} holds a value of a kind this app does not store", named, member));
    return false;
}

// The list that begins at `in` counted on a copy of the cursor, without
// reading a record of it: its records after the `before` counted already,
// and in each record the lists `inner` names. Past a bound the read stops
// with Over's sentence; what is not well formed is left for the read proper
// to name.
// The `n`th record of a kind past its bound stops the read with the bound's
// sentence.
Read<bool> past_cap(Cap c, std::size_t n, Cursor& at, Over& over) {
    if (n <= c.most) return true;
    over.sentence = fmt::format("this backup holds more than {} {}; a restore takes at most {}.", c.most, c.what, c.most);
    return std::unexpected(at.error(*over.sentence));
}

Read<bool> within_caps(const Cursor& in, Cap cap, Over& over, std::span<const Inner> inner = {},
                       std::size_t before = 0) {
    bool stopped = false;
    const auto past = [&](Cap c, std::size_t n, Cursor& at) -> Read<bool> {
        auto within = past_cap(c, n, at, over);
        stopped = stopped || !within;
        return within;
    };
    std::size_t records = before;
    std::vector<std::size_t> all(inner.size());
    const auto member = [&](std::string_view key, Cursor& c) -> Read<bool> {
        const auto list = std::find_if(inner.begin(), inner.end(), [&](const Inner& i) { return i.member == key; });
        if (list == inner.end() || c.peek() != '[') return false;
        std::size_t mine = 0;
        auto& total = all[static_cast<std::size_t>(list - inner.begin())];
        return each_element(c, [&](Cursor& e) -> Read<bool> {
            if (auto p = past(list->each, ++mine, e); !p) return p;
            if (auto p = past(list->all, ++total, e); !p) return p;
            return skipped(e);
        });
    };
    Cursor probe = in;
    auto walked = each_element(probe, [&](Cursor& c) -> Read<bool> {
        if (auto p = past(cap, ++records, c); !p) return p;
        if (inner.empty() || c.peek() != '{') return skipped(c);
        return read_members(c, "a map", member);
    });
    if (stopped) return std::unexpected(walked.error());
    return true;
}

template <class R>
Read<bool> list_into(Cursor& in, std::vector<R>& out, Cap cap, Over& over, std::string_view where, PassedOver& passed,
                     std::span<const Inner> inner = {}, std::size_t before = 0) {
    if (auto within = within_caps(in, cap, over, inner, before); !within) return std::unexpected(within.error());
    std::size_t place = 0;
    return each_element(in, [&](Cursor& c) -> Read<bool> {
        return or_refused(c, where, ++place, passed, [&](Cursor& at) -> Read<bool> {
            auto item = exports::read_json<R>(at);
            if (!item) return std::unexpected(item.error());
            out.push_back(std::move(*item));
            return true;
        });
    });
}

// The memories and, read beside each on a copy of the cursor, the columns
// sync carries that its export record leaves out. A member of them that is
// not text (nor null) refuses the record as any value of the wrong kind
// does; a record the copy cannot read gives none of them, and the record's
// own reader names what is wrong with it.
Read<bool> memories_into(Cursor& in, MemoriesEnvelope& m, Over& over, PassedOver& passed) {
    if (auto within = within_caps(in, memories_cap, over, versions_inner); !within)
        return std::unexpected(within.error());
    std::size_t place = 0;
    return each_element(in, [&](Cursor& element) -> Read<bool> {
        return or_refused(element, "memories.json: memory", ++place, passed, [&](Cursor& c) -> Read<bool> {
            std::optional<std::string> id;
            MemoryTimes times;
            if (c.peek() == '{') {
                Cursor probe = c;
                auto read = read_members(probe, "a map", [&](std::string_view key, Cursor& v) -> Read<bool> {
                    std::optional<std::string>* into = key == "id"              ? &id
                                                       : key == "recorded_at"   ? &times.recorded_at
                                                       : key == "valid_from"    ? &times.valid_from
                                                       : key == "valid_to"      ? &times.valid_to
                                                       : key == "superseded_by" ? &times.superseded_by
                                                                                : nullptr;
                    if (!into || v.peek() == 'n') return false;
                    auto text = v.string();
                    if (!text) {
                        text.error().member = key;
                        return std::unexpected(text.error());
                    }
                    *into = std::move(*text);
                    return true;
                });
                // Of the wrong kind, the record is refused for it; any other
                // fault is the record reader's to name.
                if (!read && read.error().wrong_kind) return std::unexpected(read.error());
                if (!read) id.reset();
            }
            auto record = exports::read_json<exports::ExportMemory>(c);
            if (!record) return std::unexpected(record.error());
            if (id && *id == record->id) m.memory_times.emplace(record->id, std::move(times));
            m.memories.push_back(std::move(*record));
            return true;
        });
    });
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

// Bounds on one record of an archive, well above any the app writes: a
// larger one is refused before it is parsed, so a small archive cannot
// unpack into gigabytes of values.
constexpr std::size_t max_thread_record_bytes = 1 << 20;    // a title, a summary, at most 20 tags
constexpr std::size_t max_message_record_bytes = 16 << 20;  // 400,000 characters escaped, with its lists
constexpr std::size_t max_assistant_record_bytes = 1 << 20;
constexpr std::size_t max_schedule_record_bytes = 64 << 10;

constexpr std::string_view thread_fields[] = {
    "id", "title", "assistant_id", "model_ref", "created_at", "updated_at", "pinned", "archived",
    "active_leaf_id", "summary", "summary_through_id", "tags", "private", "folder", "params", "preview",
    "tags_made"};

constexpr std::string_view message_fields[] = {
    "id", "thread_id", "parent_id", "role", "content", "reasoning", "attachments_json", "model_ref", "tokens_in",
    "tokens_out", "tps", "finish", "created_at", "memory_refs_json", "model_label", "notice_kind", "notice_text",
    "ttft_ms", "load_ms", "document_sources_json", "thinking_ms", "memories_available", "authored_parent_id", "fork",
    "no_covering_memory", "compare_answer"};
constexpr std::string_view assistant_fields[] = {
    "id", "name", "avatar", "system_prompt", "default_model_ref", "params", "tools_allowed", "memory_enabled",
    "builtin", "created_at", "updated_at"};
constexpr std::string_view schedule_fields[] = {
    "id", "name", "expression", "action", "enabled", "builtIn", "enabledAt", "createdAt"};

// Members of a record that this version does not know, named as "where.name".
void note_fields(const json::Value& record, std::span<const std::string_view> known, std::string_view where,
                 PassedOver& passed) {
    if (!record.is_object()) return;
    for (auto it = record.begin(); it != record.end(); ++it)
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
            std::string what = fmt::format("{}.{}", where, it.key());
            passed.note({"member", what, std::string(passed_why::unknown)}, what);
        }
}

// The next value, at most `cap` bytes of the text, parsed on its own; a
// longer one is a bound passed, said in Over.
Read<json::Value> bounded_value(Cursor& in, std::string_view text, std::size_t cap, std::string_view what, Over& over) {
    if (in.at_end()) return std::unexpected(in.error("EOF while parsing a value"));
    const std::size_t start = in.offset();
    if (auto skipped = in.skip_value(); !skipped) return std::unexpected(skipped.error());
    if (in.offset() - start > cap) {
        over.sentence = fmt::format("this backup holds {} larger than {} KB; a restore takes at most {} KB.", what,
                                    cap / 1024, cap / 1024);
        return std::unexpected(in.error(*over.sentence));
    }
    return json::parse(text.substr(start, in.offset() - start));
}

// Each value of the list read with bounded_value and handed on.
// A record with a text that is not Unicode is refused alone, as `where`.
template <class F>
Read<bool> each_value(Cursor& in, std::string_view text, std::size_t cap, std::string_view what,
                      std::string_view where, PassedOver& passed, Over& over, F each) {
    std::size_t place = 0;
    return each_element(in, [&](Cursor& c) -> Read<bool> {
        return or_refused(c, where, ++place, passed, [&](Cursor& at) -> Read<bool> {
            auto value = bounded_value(at, text, cap, what, over);
            if (!value) return std::unexpected(value.error());
            return each(*value);
        });
    });
}

// One thread entry read member by member: its thread record and each
// message bounded, never the entry whole.
Read<RestoredThreadEntry> read_entry(Cursor& in, std::string_view text, std::size_t place, PassedOver& passed,
                                     Over& over) {
    RestoredThreadEntry entry;
    bool thread = false;
    auto read = read_members(in, "struct RestoredThreadEntry", [&](std::string_view key, Cursor& c) -> Read<bool> {
        if (key == "thread") {
            auto value = bounded_value(c, text, max_thread_record_bytes, "a conversation record", over);
            if (!value) return std::unexpected(value.error());
            auto t = read_thread(*value);
            if (!t) return std::unexpected(t.error());
            note_fields(*value, thread_fields, "chats.json: thread", passed);
            auto r = json::RecordReader::open(*value, "RestoredThread");
            if (!r) return std::unexpected(r.error());
            auto made = r->optional("tags_made", json::read_string_map);
            if (!made) return std::unexpected(made.error());
            if (*made) entry.tag_made_at.insert(std::make_move_iterator((*made)->begin()), std::make_move_iterator((*made)->end()));
            entry.thread = std::move(*t);
            thread = true;
            return true;
        }
        if (key == "messages") {
            if (c.peek() == 'n') return false;
            return each_value(c, text, max_message_record_bytes, "a message record",
                              fmt::format("chats.json: conversation {}, message", place), passed, over,
                              [&](const json::Value& v) -> Read<bool> {
                auto m = read_message(v);
                if (!m) return std::unexpected(m.error());
                // The columns sync carries beside the record, read as strictly.
                auto r = json::RecordReader::open(v, "RestoredMessage");
                if (!r) return std::unexpected(r.error());
                auto parent = r->optional("authored_parent_id", json::read_string);
                if (!parent) return std::unexpected(parent.error());
                auto fork = r->optional("fork", json::read_string);
                if (!fork) return std::unexpected(fork.error());
                auto uncovered = r->optional("no_covering_memory", json::read_bool);
                if (!uncovered) return std::unexpected(uncovered.error());
                auto compare = r->optional("compare_answer", json::read_bool);
                if (!compare) return std::unexpected(compare.error());
                entry.authorship.insert_or_assign(m->id, Authorship{std::move(*parent), std::move(*fork)});
                entry.flags.insert_or_assign(m->id, RestoredThreadEntry::Flags{*uncovered, *compare});
                note_fields(v, message_fields, "chats.json: message", passed);
                entry.messages.push_back(std::move(*m));
                return true;
            });
        }
        std::string what = fmt::format("chats.json: threads.{}", key);
        passed.note({"member", what, std::string(passed_why::unknown)}, what);
        return false;
    });
    if (!read) return std::unexpected(read.error());
    if (!thread) return std::unexpected(in.missing("thread"));
    return entry;
}

// The archive itself is at fault: the same file fails the same way again.
CoreError unusable_archive(BackupFault fault, std::string detail) {
    return errors::BackupUnreadable{fault, std::move(detail)};
}

CoreError unreadable(std::string_view file, const json::JsonError& e, const Over& over) {
    if (over.sentence) return unusable_archive(BackupFault::too_large, *over.sentence);
    // The file's own shape is wrong (its list a text, its format a number):
    // said in words of ours, as no record is left to be refused alone.
    if (e.wrong_kind)
        return unusable_archive(
            BackupFault::damaged,
            e.member.empty()
                ? fmt::format("could not read {} in the backup: it is not laid out as a backup's {} is.", file, file)
                : fmt::format("could not read {} in the backup: its {} is not of the kind a backup holds.", file,
                              utf8::lossy(e.member)));
    // So is one that lacks a member of its own (its format, say).
    if (e.missing && !e.member.empty())
        return unusable_archive(BackupFault::damaged, fmt::format("could not read {} in the backup: it has no {}.", file,
                                                                  utf8::lossy(e.member)));
    return unusable_archive(BackupFault::damaged, fmt::format("could not read {} in the backup: {}", file, text_of(e)));
}

CoreError wrong_format(std::string_view name) {
    return unusable_archive(BackupFault::not_archive,
                            fmt::format("this file is not a Tolvar backup archive (unexpected {} format).", name));
}

// sync.json's stamps: by table, each row's lanes, each removal and each
// ended row, and the devices they name. The rows and removals together, as many as the other
// files' records carry at their bounds (a conversation and its tags, the
// messages, a memory's versions, a commitment's changes and links, the
// rest) with their removals beside them; one row's stamps, a handful of
// [stamp, device, digest]; the devices, the person's over the years.
constexpr Cap stamped_cap{4'000'000, "records with sync stamps"};
constexpr std::size_t max_stamp_record_bytes = 64 << 10;
constexpr std::size_t max_stamp_devices_bytes = 1 << 20;

// The stamps counted on a copy of the cursor, then read one row's at a
// time; a table this version does not sync is passed over unread, as the
// stamps reader leaves it out.
Read<json::Value> read_stamps(Cursor& in, std::string_view text, Over& over) {
    if (in.peek() != '{') return std::unexpected(in.invalid_type("a map"));
    std::size_t records = 0;
    bool stopped = false;
    const auto keyed = [](std::string_view key) { return key == "rows" || key == "removed" || key == "ended"; };
    Cursor probe = in;
    auto counted = read_members(probe, "a map", [&](std::string_view key, Cursor& c) -> Read<bool> {
        if (!keyed(key) || c.peek() != '{') return false;
        return read_members(c, "a map", [&](std::string_view, Cursor& t) -> Read<bool> {
            if (t.peek() != '{') return false;
            return read_members(t, "a map", [&](std::string_view, Cursor& r) -> Read<bool> {
                auto within = past_cap(stamped_cap, ++records, r, over);
                stopped = stopped || !within;
                if (!within) return std::unexpected(within.error());
                return false;
            });
        });
    });
    if (stopped) return std::unexpected(counted.error());
    json::Value out = json::Value::object();
    auto read = read_members(in, "a map", [&](std::string_view key, Cursor& c) -> Read<bool> {
        if (key == "devices") {
            auto devices = bounded_value(c, text, max_stamp_devices_bytes, "a list of devices", over);
            if (!devices) return std::unexpected(devices.error());
            out["devices"] = std::move(*devices);
            return true;
        }
        if (!keyed(key)) return false;
        // A list or table of the wrong shape goes on as it stands, so the
        // stamps' reader names the file rather than it passing unseen.
        const auto as_it_stands = [&](Cursor& at, json::Value& into, std::string_view name) -> Read<bool> {
            auto value = bounded_value(at, text, max_stamp_record_bytes, "the sync stamps of one record", over);
            if (!value) return std::unexpected(value.error());
            into[std::string(name)] = std::move(*value);
            return true;
        };
        if (c.peek() != '{') return as_it_stands(c, out, key);
        json::Value tables = json::Value::object();
        auto each_table = read_members(c, "a map", [&](std::string_view table, Cursor& t) -> Read<bool> {
            if (!sync::registry::table(table)) return false;
            if (t.peek() != '{') return as_it_stands(t, tables, table);
            json::Value held = json::Value::object();
            auto each_row = read_members(t, "a map", [&](std::string_view pk, Cursor& r) -> Read<bool> {
                auto row = bounded_value(r, text, max_stamp_record_bytes, "the sync stamps of one record", over);
                if (!row) return std::unexpected(row.error());
                held[std::string(pk)] = std::move(*row);
                return true;
            });
            if (!each_row) return std::unexpected(each_row.error());
            tables[std::string(table)] = std::move(held);
            return true;
        });
        if (!each_table) return std::unexpected(each_table.error());
        out[std::string(key)] = std::move(tables);
        return true;
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

// "<name>.json": the envelope "tolvar-<name>" and its one list "<name>",
// read one bounded record at a time.
template <class R, class F>
Result<> read_record_file(const std::string& text, std::string_view name, std::size_t cap, Cap count,
                          std::string_view what, F read, std::span<const std::string_view> fields,
                          std::string_view where, std::vector<R>& out, PassedOver& passed) {
    const std::string file = fmt::format("{}.json", name);
    Over over;
    auto format = read_envelope(text, [&](std::string_view key, Cursor& in) -> Read<bool> {
        if (key != name) {
            note_member(passed, file, key);
            return false;
        }
        if (in.peek() == 'n') return false;
        if (auto within = within_caps(in, count, over); !within) return std::unexpected(within.error());
        return each_value(in, text, cap, what, where, passed, over, [&](const json::Value& v) -> Read<bool> {
            auto record = read(v);
            if (!record) return std::unexpected(record.error());
            note_fields(v, fields, where, passed);
            out.push_back(std::move(*record));
            return true;
        });
    });
    if (!format) return std::unexpected(unreadable(file, format.error(), over));
    if (*format != fmt::format("tolvar-{}", name)) return std::unexpected(wrong_format(name));
    return {};
}

}  // namespace

std::string default_empty_json_array() { return "[]"; }

bool safe_document_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0:", 4)) == std::string_view::npos;
}

Result<BackupRead> read_backup_files(const std::map<std::string, std::string, std::less<>>& files, bool marker) {
    BackupRead backup;
    Over over;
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
            auto& passed = backup.passed_over;
            if (key == "memories")
                return memories_into(in, m, over, passed);
            if (key == "corrections")
                return list_into(in, m.corrections, corrections_cap, over, "memories.json: correction", passed);
            if (key == "documents")
                return list_into(in, m.documents, documents_cap, over, "memories.json: document", passed);
            if (key == "person_aliases")
                return list_into(in, m.person_aliases, people_cap, over, "memories.json: person", passed);
            note_member(backup.passed_over, "memories.json", key);
            return false;
        });
        if (!format) return std::unexpected(unreadable("memories.json", format.error(), over));
        if (*format != "tolvar-memories") return std::unexpected(wrong_format("memories"));
        for (const auto& d : m.documents)
            if (!safe_document_id(d.id))
                return std::unexpected(unusable_archive(
                    BackupFault::damaged, fmt::format("the backup contains an unsafe document identifier: {}", d.id)));
        m.format = std::move(*format);
        backup.memories = std::move(m);
    }
    if (const auto* text = find("chats.json")) {
        std::vector<RestoredThreadEntry> threads;
        auto format = read_envelope(*text, [&](std::string_view key, Cursor& in) -> Read<bool> {
            if (key != "threads") {
                note_member(backup.passed_over, "chats.json", key);
                return false;
            }
            if (in.peek() == 'n') return false;
            if (auto within = within_caps(in, conversations_cap, over, messages_inner); !within)
                return std::unexpected(within.error());
            std::size_t place = 0;
            return each_element(in, [&](Cursor& c) -> Read<bool> {
                return or_refused(c, "chats.json: conversation", ++place, backup.passed_over, [&](Cursor& at) -> Read<bool> {
                    // What was named inside a conversation that is refused
                    // whole is taken back: the conversation is named instead.
                    auto& passed = backup.passed_over;
                    const auto named = passed.named.size();
                    const auto more = passed.more;
                    auto entry = read_entry(at, *text, place, passed, over);
                    if (!entry) {
                        passed.named.resize(named);
                        passed.items.resize(named);
                        passed.more = more;
                        return std::unexpected(entry.error());
                    }
                    threads.push_back(std::move(*entry));
                    return true;
                });
            });
        });
        if (!format) return std::unexpected(unreadable("chats.json", format.error(), over));
        if (*format != "tolvar-chats") return std::unexpected(wrong_format("chats"));
        backup.chats = std::move(threads);
    }
    if (const auto* text = find("commitments.json")) {
        CommitmentsEnvelope c;
        auto format = read_envelope(*text, [&](std::string_view key, Cursor& in) -> Read<bool> {
            if (key == "commitments")
                return list_into(in, c.commitments, commitments_cap, over, "commitments.json: commitment",
                                 backup.passed_over, commitment_inner);
            note_member(backup.passed_over, "commitments.json", key);
            return false;
        });
        if (!format) return std::unexpected(unreadable("commitments.json", format.error(), over));
        if (*format != "tolvar-commitments") return std::unexpected(wrong_format("commitments"));
        c.format = std::move(*format);
        backup.commitments = std::move(c);
    }
    std::vector<exports::ExportPersonAlias> people;
    if (const auto* text = find("people.json")) {
        auto format = read_envelope(*text, [&](std::string_view key, Cursor& in) -> Read<bool> {
            if (key == "person_aliases")
                return list_into(in, people, people_cap, over, "people.json: person", backup.passed_over, {},
                                 backup.memories ? backup.memories->person_aliases.size() : 0);
            note_member(backup.passed_over, "people.json", key);
            return false;
        });
        if (!format) return std::unexpected(unreadable("people.json", format.error(), over));
        if (*format != "tolvar-people") return std::unexpected(wrong_format("people"));
    }
    if (const auto* text = find("assistants.json"))
        TRY(read_record_file(*text, "assistants", max_assistant_record_bytes, assistants_cap,
                             "an assistant record", assistants::read_export_record, assistant_fields,
                             "assistants.json: assistant", backup.assistants, backup.passed_over));
    if (const auto* text = find("schedules.json"))
        TRY(read_record_file(*text, "schedules", max_schedule_record_bytes, schedules_cap,
                             "a schedule record", schedules::read_schedule, schedule_fields,
                             "schedules.json: schedule", backup.schedules, backup.passed_over));
    if (const auto it = files.find("sync.json"); it != files.end()) {
        Over over;
        std::optional<json::Value> stamps;
        auto format = read_envelope(it->second, [&](std::string_view key, Cursor& in) -> Read<bool> {
            if (key != "stamps") return false;
            auto read = read_stamps(in, it->second, over);
            if (!read) return std::unexpected(read.error());
            stamps = std::move(*read);
            return true;
        });
        // Past a bound the archive is refused in words, as for every file;
        // a file this version cannot read only leaves the rows unstamped.
        if (over.sentence) return std::unexpected(unusable_archive(BackupFault::too_large, *over.sentence));
        if (format && *format == "tolvar-sync" && stamps) {
            backup.stamps = sync::kept_stamps::from_json(*stamps, sync::wall_now_ms());
            if (backup.stamps.misshapen)
                backup.passed_over.note({"file", "sync.json", std::string(passed_why::unknown)}, "sync.json");
            else if (backup.stamps.ahead > 0)
                backup.passed_over.note({"file", "sync.json", std::string(passed_why::refused)}, "sync.json");
        } else {
            backup.passed_over.note({"file", "sync.json", std::string(passed_why::unknown)}, "sync.json");
        }
    }
    static constexpr std::string_view known_files[] = {"README.md",       "memories.json",  "chats.json",
                                                       "commitments.json", "people.json",    "assistants.json",
                                                       "schedules.json",   "sync.json"};
    for (const auto& [name, bytes] : files)
        if (std::find(std::begin(known_files), std::end(known_files), name) == std::end(known_files))
            backup.passed_over.note({"file", name, std::string(passed_why::unknown)}, name);
    if (!marker && !any)
        return std::unexpected(unusable_archive(BackupFault::not_archive, "this file is not a Tolvar backup archive."));
    if (backup.memories) backup.people = backup.memories->person_aliases;
    backup.people.insert(backup.people.end(), people.begin(), people.end());
    return backup;
}

}  // namespace tolvar::backup::restore
