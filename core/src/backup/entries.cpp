/*
 * Turns the store into the list of archive entries for the everything export, plus the counts and
 * the records repaired or left out. build_entries takes a snapshot and reads through its own
 * connection what the snapshot lacks. Memories, messages, chats, assistants and schedules then
 * pass one gate, carried_whole, which either lets a record through with its wordings repaired or
 * names it in left_out. Steps depend on order: damaged memories are trimmed from the snapshot
 * before ids, corrections and counts are taken from it, and the README is made after the chats,
 * whose loop settles the private count. JSON files are held as bytes, while stored documents are
 * only named by path and limit.
 */
#include "backup/entries.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "assistants/export_record.h"
#include "assistants/store.h"
#include "at_rest/at_rest.h"
#include "chat/message_store.h"
#include "chat/records.h"
#include "chat/thread_store.h"
#include "db/sql_ids.h"
#include "memory/documents.h"
#include "memory/export/records.h"
#include "memory/export/snapshot.h"
#include "memory/home.h"
#include "schedules/store.h"
#include "sync/kept_stamps.h"
#include "utf8.h"

namespace tolvar::backup::entries {

namespace exports = memory::exports;

// untouched_builtin compares a stored prompt with this text byte for byte. After any edit here, a
// built-in assistant still holding the earlier wording counts as changed, and assistants.json is
// then written for it.
const std::string_view builtin_system_prompt =
    "You are Tolvar, a helpful assistant that runs privately on this device. You can help with any task: answer "
    "questions, write and explain code, write and edit text, plan, translate and do sums. Do what the person asks, "
    "whatever the subject, and give the full answer. Be concise and honest, and say when you are not sure. Only facts "
    "about the person themselves come from the memories you are given: use those, say which ones you used, and never "
    "invent a memory or a fact about the person.";

void add_counts(json::Value& out, const ExportCounts& c) {
    out["memories"] = c.memories;
    out["chats"] = c.chats;
    out["private_chats_excluded"] = c.private_chats_excluded;
    out["commitments"] = c.commitments;
    out["documents"] = c.documents;
    out["attachments_left_out"] = c.attachments_left_out;
}

// One difference is enough to answer false: a default model, a single sampling setting, an allowed
// tool or memory switched off. build_entries leaves assistants.json out while every listed
// assistant passes this test.
bool untouched_builtin(const assistants::Assistant& a) {
    return a.builtin && a.id == builtin_assistant_id && a.name == builtin_assistant_name &&
           a.avatar == builtin_assistant_avatar && a.system_prompt == builtin_system_prompt && !a.default_model_ref &&
           !a.params.any_set() && a.tools_allowed.empty() && a.memory_enabled;
}

// The count has to be final when this is called, so build_entries calls it after its loop over the
// chats. With no optional lines the text ends right after that count.
std::string readme_text(std::uint64_t private_chats_excluded, const std::vector<std::string>& optional_lines) {
    std::string out = fmt::format(
        "# Tolvar: everything export\n"
        "\n"
        "Format version: {}\n"
        "\n"
        "This file is not encrypted. Anyone with it can read it.\n"
        "\n"
        "memories.json: every approved memory with all its versions, corrections and document details.\n"
        "chats.json: every chat with all its messages and branches.\n"
        "commitments.json: every commitment with its links, history and notes.\n"
        "documents/: your source documents, byte for byte.\n"
        "\n"
        "Private chats are not included. A chat is private when one of its turns used a memory you later made "
        "private. That memory itself is still in memories.json.\n"
        "Attachment files are not included.\n"
        "\n"
        "Private chats left out: {}\n",
        format_version, private_chats_excluded);
    // The blank line is added once, and only when something follows it. Each optional line gets
    // its own line feed, so callers pass lines without one.
    if (!optional_lines.empty()) {
        out += '\n';
        for (const auto& line : optional_lines) out += line + '\n';
    }
    return out;
}

namespace {

// Walks arrays and objects to any depth and checks member names as well as strings. Numbers,
// booleans and null hold no text and pass.
bool all_utf8(const json::Value& value) {
    if (value.is_string()) return utf8::is_valid(value.get_ref<const std::string&>());
    if (value.is_array()) return std::all_of(value.begin(), value.end(), [](const auto& v) { return all_utf8(v); });
    if (!value.is_object()) return true;
    for (auto member = value.begin(); member != value.end(); ++member)
        if (!utf8::is_valid(member.key()) || !all_utf8(*member)) return false;
    return true;
}

// A missing id, or one that is not a string, gives an empty string, so a damaged record can still
// be named in left_out without an exception. The bytes come back unchecked; carried_whole makes
// them valid before using them.
std::string id_of(const json::Value& record) {
    const auto held_id = record.find("id");
    return held_id != record.end() && held_id->is_string() ? held_id->get<std::string>() : "";
}

// A record read by its own store's reader carries its wordings (a string or
// a list of them) as every export carries a person's words. Bytes that are
// not UTF-8 anywhere else in it (an id, a time, a stored list) cannot be
// carried: the first such column is answered, and its caller leaves the
// record out.
std::optional<std::string> carry(json::Value& record, std::string_view table,
                                 std::initializer_list<std::string_view> wordings,
                                 std::vector<memory::exports::RepairedWording>& repaired) {
    // Changes the record as it goes and stops at the first damaged column, so after a refusal some
    // wordings may be repaired and later ones not.
    const std::string id = id_of(record);
    for (auto member = record.begin(); member != record.end(); ++member) {
        const bool wording = std::find(wordings.begin(), wordings.end(), member.key()) != wordings.end();
        if (wording && member->is_string())
            *member = exports::carried_wording(member->get_ref<const std::string&>(), table, id, member.key(), repaired);
        else if (wording && member->is_array())
            for (auto& item : *member)
                if (item.is_string())
                    item = exports::carried_wording(item.get_ref<const std::string&>(), table, id, member.key(), repaired);
        // This check comes after the repair, so a bad byte in a listed wording is mended and
        // reported, while the same byte in the id returns "id" as the damaged column. A listed
        // member that holds something other than strings is checked here too.
        if (!all_utf8(*member)) return member.key();
    }
    return std::nullopt;
}

// A record whose damaged column leaves it out, with the wordings repaired
// in it, which no longer travel; the row is named by `wording`'s first words.
// True when it is carried.
bool carried_whole(json::Value& record, std::string_view table, std::initializer_list<std::string_view> wordings,
                   std::string_view wording, BuiltEntries& built) {
    // Repairs gather in a local list and join built.repaired only once the whole record is
    // accepted; otherwise a record that does not travel would also be reported as repaired.
    std::vector<memory::exports::RepairedWording> repaired;
    const auto damaged = carry(record, table, wordings, repaired);
    if (!damaged) {
        built.repaired.insert(built.repaired.end(), repaired.begin(), repaired.end());
        return true;
    }
    // The wording may be unrepaired if carry stopped before reaching it, so the label is made
    // valid with lossy. A name that matches no member gives an empty label, which the memory loop
    // relies on and then fills in.
    const auto said = record.find(wording);
    const std::string label = said != record.end() && said->is_string() ? said->get<std::string>() : "";
    // A refusal adds exactly one entry, and adds it last. build_entries depends on this twice: it
    // relabels left_out.back() for a memory, and keeps the final entry when it drops a chat's
    // messages.
    built.left_out.push_back({std::string(table), utf8::lossy(id_of(record)), *damaged,
                              exports::row_label(utf8::lossy(label))});
    return false;
}

}  // namespace

Result<Bytes> json_bytes(const json::Value& envelope, std::string_view file_name) {
    try {
        // With the replace handler, dump writes bytes that are not UTF-8 as replacement characters
        // instead of throwing, and text outside ASCII stays as UTF-8, not escapes. Any other
        // exception becomes a storage error naming the file.
        const std::string text =
            json::sorted_members(envelope).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        return Bytes(text.begin(), text.end());
    } catch (const std::exception& e) {
        return std::unexpected(CoreError::storage(fmt::format("could not write {}: {}", file_name, e.what())));
    }
}

// An unset setting gets no member, so it stays distinct from one set to 0. Widening keeps the
// exact single-precision value: a temperature of 0.7 is written as about 0.699999988, not 0.7.
json::Value widened_params(const assistants::GenerationParams& p) {
    json::Value out = json::Value::object();
    if (p.temperature) out["temperature"] = static_cast<double>(*p.temperature);
    if (p.top_p) out["top_p"] = static_cast<double>(*p.top_p);
    if (p.top_k) out["top_k"] = *p.top_k;
    if (p.min_p) out["min_p"] = static_cast<double>(*p.min_p);
    if (p.repeat_penalty) out["repeat_penalty"] = static_cast<double>(*p.repeat_penalty);
    if (p.max_tokens) out["max_tokens"] = *p.max_tokens;
    return out;
}

namespace {

json::Value envelope(std::string_view format, const std::string& generated_at) {
    json::Value out = json::Value::object();
    out["format"] = format;
    out["version"] = format_version;
    out["generated_at"] = generated_at;
    return out;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

Result<BuiltEntries> build_entries(const inference::DataPaths& paths) {
    auto opened = at_rest::open_db_keyed(paths.db);
    if (!opened) return std::unexpected(CoreError::from_sqlite(opened.error()));
    db::Connection& conn = *opened;

    auto id = conn.query_value<std::string>(fmt::format("SELECT {}", db::uuid_v4_sql));
    if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
    BuiltEntries built;
    auto date = conn.query_value<std::string>("SELECT strftime('%Y-%m-%d', 'now')");
    // SQLite's 'now' is UTC, so near midnight this can differ from the local date. It serves the
    // file name alone, so a failed or null query falls back to a fixed date instead of failing the
    // export.
    built.date = date && *date ? **date : "1970-01-01";

    auto snapshot = TRY(exports::snapshot(paths.db, id->value_or("")));
    // The snapshot has repaired and left out records of its own. Its lists start these two, and
    // what is found below is appended.
    built.repaired = snapshot.repaired;
    built.left_out = snapshot.left_out;
    const std::string& generated_at = snapshot.generated_at;

    json::Value memories = envelope("tolvar-memories", generated_at);
    memories["memories"] = exports::to_json_value(snapshot.memories);
    // The columns sync carries that a memory's export record does not: a
    // restore keeps them, so the row it writes is the row a paired device
    // already holds: one whose place a forgotten memory took is taken by
    // none there, as sync clears a reference to a deleted row.
    {
        std::map<std::string, json::Value, std::less<>> times;
        // The left join keeps memories that nothing supersedes: with no joined row the status is
        // NULL, the CASE falls to its ELSE, and superseded_by is carried as stored. Only a
        // successor marked deleted turns it into null.
        auto read = conn.for_each(
            "SELECT m.id, m.recorded_at, m.valid_from, m.valid_to, CASE WHEN s.status = 'deleted' THEN NULL ELSE "
            "m.superseded_by END FROM memory m LEFT JOIN memory s ON s.id = m.superseded_by",
            [&](const db::Statement& row) {
                json::Value held = json::Value::object();
                held["recorded_at"] = json::or_null(row.optional_text(1));
                held["valid_from"] = json::or_null(row.optional_text(2));
                held["valid_to"] = json::or_null(row.optional_text(3));
                held["superseded_by"] = json::or_null(row.optional_text(4));
                times.emplace(row.text(0), std::move(held));
            });
        if (!read) return std::unexpected(CoreError::from_sqlite(read.error()));
        for (auto& record : memories["memories"]) {
            const auto it = times.find(record["id"].get<std::string>());
            // A memory without a row here keeps its export record as it is, without the four added
            // members.
            if (it == times.end()) continue;
            for (auto member = it->second.begin(); member != it->second.end(); ++member)
                record[member.key()] = *member;
            record = json::sorted_members(record);
        }
        // A memory whose times sync carries cannot be read whole is left out
        // with its versions and corrections, named alone by its current
        // wording; a commitment's link to one of its versions is named too.
        std::set<std::string, std::less<>> gone, gone_versions;
        json::Value kept = json::Value::array();
        for (auto& record : memories["memories"]) {
            // The records were made from snapshot.memories, so each finds its memory there and the
            // result is used without an end check. That holds only while the snapshot is trimmed
            // after this loop, not during it.
            const auto at = std::find_if(snapshot.memories.begin(), snapshot.memories.end(),
                                         [&](const auto& m) { return m.id == id_of(record); });
            std::string wording;
            for (const auto& v : at->versions)
                if (v.id == at->current_version_id.value_or("")) wording = v.content.value_or("");
            // No wordings are listed, so nothing is repaired at this point and any text that is
            // not UTF-8 refuses the memory. The empty label name matches no member; the label is
            // set just below from the current version's content.
            if (carried_whole(record, "memory", {}, "", built)) {
                kept.push_back(std::move(record));
                continue;
            }
            built.left_out.back().label = exports::row_label(wording);
            gone.insert(at->id);
            for (const auto& v : at->versions) gone_versions.insert(v.id);
        }
        memories["memories"] = std::move(kept);
        // The snapshot must lose the same memories as the JSON list, because the ids, the
        // corrections and the memory count are taken from it afterwards.
        std::erase_if(snapshot.memories, [&](const auto& m) { return gone.contains(m.id); });
        std::erase_if(snapshot.corrections, [&](const auto& c) { return gone.contains(c.memory_id); });
        // The commitment itself stays; it loses just the links that point to a version of a memory
        // left out.
        for (auto& c : snapshot.commitments)
            std::erase_if(c.links, [&](const auto& link) {
                // The test also records each link it removes. erase_if applies it once to each
                // link, so a link is named once.
                if (!gone_versions.contains(link.memory_version_id)) return false;
                built.left_out.push_back({"relies_on", link.id, "memory_version_id",
                                          exports::row_label(c.what.value_or(""))});
                return true;
            });
    }
    // Taken after the trim, so a Forget does not wait for a memory that is not in the archive.
    built.ids = exports::exported_ids(snapshot);
    memories["corrections"] = exports::to_json_value(snapshot.corrections);
    memories["documents"] = exports::to_json_value(snapshot.documents);
    json::Value commitments = envelope("tolvar-commitments", generated_at);
    commitments["commitments"] = exports::to_json_value(snapshot.commitments);

    // One withheld message makes its whole chat private. The set is also passed on when the sync
    // stamps are read.
    std::set<std::string, std::less<>> withheld;
    auto listed = conn.for_each("SELECT DISTINCT thread_id FROM message WHERE withheld_from_context = 1",
                                [&](const db::Statement& row) { withheld.insert(row.text(0)); });
    if (!listed) return std::unexpected(CoreError::from_sqlite(listed.error()));

    json::Value threads = json::Value::array();
    auto listed_threads = TRY(chat::ThreadStore(conn).list_tagged(true, std::nullopt));
    for (const auto& thread : listed_threads) {
        // Skipped before its messages are read, so a private chat shows up in the count but adds
        // nothing to the lists of repaired or left-out records.
        if (withheld.contains(thread.id)) {
            ++built.counts.private_chats_excluded;
            continue;
        }
        // The columns sync carries that the chat's own records do not: a
        // restore keeps them, so the row it writes is the row a paired
        // device already holds.
        std::map<std::string, json::Value, std::less<>> carried;
        auto authored = conn.for_each(
            "SELECT id, authored_parent_id, fork, no_covering_memory, compare_answer FROM message WHERE thread_id = ?1",
            [&](const db::Statement& row) {
                json::Value held = json::Value::object();
                held["authored_parent_id"] = json::or_null(row.optional_text(1));
                held["fork"] = json::or_null(row.optional_text(2));
                // A flag is true only when the column holds 1; any other number is written as
                // false.
                held["no_covering_memory"] = row.int64(3) == 1;
                held["compare_answer"] = row.int64(4) == 1;
                carried.emplace(row.text(0), std::move(held));
            },
            thread.id);
        if (!authored) return std::unexpected(CoreError::from_sqlite(authored.error()));
        json::Value tags_made = json::Value::object();
        // Tags become member names here, and carry refuses a record with a name that is not UTF-8.
        // Without lossy, one damaged tag would leave out the whole conversation, although the tags
        // list itself can be repaired.
        auto made = conn.for_each("SELECT tag, created_at FROM thread_tag WHERE thread_id = ?1",
                                  [&](const db::Statement& row) { tags_made[utf8::lossy(row.text(0))] = row.text(1); },
                                  thread.id);
        if (!made) return std::unexpected(CoreError::from_sqlite(made.error()));
        // Marks where both lists stood before this chat, so that what its messages add can be
        // taken back if the chat itself is refused.
        const auto named_before = std::pair{built.repaired.size(), built.left_out.size()};
        json::Value messages = json::Value::array();
        std::uint64_t attachments = 0;
        for (const auto& message : TRY(chat::MessageStore(conn).all(thread.id))) {
            json::Value record = chat::to_json(message);
            if (auto it = carried.find(message.id); it != carried.end())
                for (auto member = it->second.begin(); member != it->second.end(); ++member)
                    record[member.key()] = *member;
            // A damaged message is left out alone and the rest of the chat goes on. Its
            // attachments are not counted either, since the count comes after this line.
            if (!carried_whole(record, "message", {"content", "reasoning", "notice_text"}, "content", built)) continue;
            // A list that does not parse, or is not an array, counts as no attachments; a list of
            // two files adds 2.
            if (auto list = json::parse(message.attachments_json); list && list->is_array()) attachments += list->size();
            messages.push_back(json::sorted_members(record));
        }
        json::Value record = chat::to_json(thread);
        // A chat without settings gets null, while one whose settings are all unset gets an empty
        // object.
        record["params"] = thread.params ? widened_params(*thread.params) : json::Value(nullptr);
        record["tags_made"] = std::move(tags_made);
        // The preview is a copy of a message's first words, whose row is named.
        if (auto preview = record.find("preview"); preview != record.end() && preview->is_string())
            *preview = utf8::lossy(preview->get_ref<const std::string&>());
        // A conversation left out takes its messages with it, and is named
        // alone.
        if (!carried_whole(record, "thread", {"title", "summary", "folder", "tags"}, "title", built)) {
            // Removes what the messages added but keeps the last entry, the chat's own. If
            // left_out held 3 entries, two messages were refused and then the chat, it now holds
            // 6; entries 3 and 4, counted from 0, go, and 4 remain.
            built.repaired.resize(named_before.first);
            built.left_out.erase(built.left_out.begin() + static_cast<std::ptrdiff_t>(named_before.second),
                                 built.left_out.end() - 1);
            continue;
        }
        // Added only once the chat is accepted, so files of a conversation left out are not
        // counted.
        built.counts.attachments_left_out += attachments;
        record = json::sorted_members(record);
        json::Value entry = json::Value::object();
        entry["thread"] = std::move(record);
        entry["messages"] = std::move(messages);
        threads.push_back(std::move(entry));
        ++built.counts.chats;
    }
    json::Value chats = envelope("tolvar-chats", generated_at);
    chats["private_chats_excluded"] = built.counts.private_chats_excluded;
    chats["threads"] = std::move(threads);

    // Optional files and their README lines are gathered side by side and in the same order. The
    // files wait here because the README, which comes first in the archive, has to mention them.
    std::vector<std::string> readme_lines;
    std::vector<BackupEntry> optional;
    if (!snapshot.person_aliases.empty()) {
        json::Value people = envelope("tolvar-people", generated_at);
        people["person_aliases"] = exports::to_json_value(snapshot.person_aliases);
        optional.push_back({"people.json", TRY(json_bytes(people, "people.json"))});
        readme_lines.emplace_back("people.json: merged name spellings for people in your commitments.");
    }
    // When each part of a record was last changed, as sync keeps it: a
    // computer that restores this backup and meets one paired with this
    // store still holds a change made here after the last sync as the later.
    {
        static constexpr std::string_view stamped[] = {
            "thread",           "message",          "thread_tag",         "assistant",  "source_document",
            "memory",           "memory_version",   "correction_event",   "commitment", "commitment_history",
            "relies_on",        "person_alias"};
        const auto stamps = TRY(sync::kept_stamps::read(conn, stamped, withheld));
        // With no stamps there is neither a sync.json nor a README line about it.
        if (!stamps.empty()) {
            json::Value file = envelope("tolvar-sync", generated_at);
            file["stamps"] = sync::kept_stamps::to_json(stamps);
            // Written in one line: a row's stamps for each lane of each of its
            // records would otherwise take more than the records themselves.
            const std::string text = json::dump(json::sorted_members(file));
            optional.push_back({"sync.json", Bytes(text.begin(), text.end())});
            readme_lines.emplace_back(
                "sync.json: when each record was last changed, so a computer restoring this backup keeps the later "
                "of two changes made on paired computers.");
        }
    }
    auto listed_assistants = TRY(assistants::AssistantStore(conn).list());
    const bool all_untouched = std::all_of(listed_assistants.begin(), listed_assistants.end(),
                                           [](const auto& a) { return untouched_builtin(a); });
    // One changed or added assistant brings the whole list into the file, the untouched built-in
    // included. If each of them is refused as damaged, the file is still written, with an empty
    // list.
    if (!listed_assistants.empty() && !all_untouched) {
        json::Value list = json::Value::array();
        for (const auto& a : listed_assistants) {
            json::Value record = assistants::to_export_json(a);
            // Replaces the params that to_export_json wrote, so assistants and chats store their
            // settings in the same widened form.
            record["params"] = widened_params(a.params);
            if (carried_whole(record, "assistant", {"name", "avatar", "system_prompt"}, "name", built))
                list.push_back(std::move(record));
        }
        json::Value file = envelope("tolvar-assistants", generated_at);
        file["assistants"] = std::move(list);
        optional.push_back({"assistants.json", TRY(json_bytes(file, "assistants.json"))});
        readme_lines.emplace_back("assistants.json: your assistants and their settings.");
    }
    auto listed_schedules = TRY(schedules::list_schedules(conn));
    if (!listed_schedules.empty()) {
        json::Value file = envelope("tolvar-schedules", generated_at);
        file["schedules"] = schedules::to_json(listed_schedules);
        // Accepted records are moved into a new list that then replaces the first, so the order is
        // kept and refused schedules leave no gap.
        json::Value kept = json::Value::array();
        for (auto& record : file["schedules"])
            if (carried_whole(record, "schedule", {"name"}, "name", built)) kept.push_back(std::move(record));
        file["schedules"] = std::move(kept);
        optional.push_back({"schedules.json", TRY(json_bytes(file, "schedules.json"))});
        readme_lines.emplace_back("schedules.json: your scheduled reminders and briefs.");
    }

    // The README and the three files after it are present in every archive, even when their lists
    // are empty. Optional files follow, and the documents come last.
    built.entries.push_back({"README.md", text_bytes(readme_text(built.counts.private_chats_excluded, readme_lines))});
    built.entries.push_back({"memories.json", TRY(json_bytes(memories, "memories.json"))});
    built.entries.push_back({"chats.json", TRY(json_bytes(chats, "chats.json"))});
    built.entries.push_back({"commitments.json", TRY(json_bytes(commitments, "commitments.json"))});
    for (auto& entry : optional) built.entries.push_back(std::move(entry));
    // No document is read here. The path below the root is the last part of source_documents plus
    // the id, so that folder has to lie directly under the root. The limit follows from the
    // document's origin.
    for (const auto& document : snapshot.documents)
        built.entries.push_back({"documents/" + document.id,
                                 StoredFile{paths.root, paths.source_documents.filename() / document.id,
                                            memory::stored_copy_limit(document.origin), document.id,
                                            memory::exports::row_label(utf8::lossy(document.origin))}});

    // The snapshot is already trimmed, so memories left out as damaged are not in this number.
    built.counts.memories = snapshot.memories.size();
    built.counts.commitments = snapshot.commitments.size();
    // Every stored document travels; the count is the one Memory shows.
    built.counts.documents = TRY(memory::home::document_count(conn));
    return built;
}

}  // namespace tolvar::backup::entries
