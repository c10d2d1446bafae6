// The restore's one transaction: every record inserted only where its key
// is free, the built-in assistant and schedule merged, the profile rebuilt.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "ascii.h"
#include "assistants/rules.h"
#include "backup/entries.h"
#include "backup/restore.h"
#include "chat/rows.h"
#include "chat/rules.h"
#include "chat/tag_store.h"
#include "db/tx.h"
#include "ledger/rules.h"
#include "ledger/shared.h"
#include "memory/profile.h"
#include "memory/rules.h"
#include "records/checks.h"
#include "schedules/rules.h"
#include "sync/enable.h"
#include "sync/kept_stamps.h"
#include "sync/merge.h"
#include "sync/peers.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::backup::restore {

namespace {

// A write the store's own rules refuse (a constraint or a trigger, a value
// too big or of the wrong type) refuses what the archive holds, and so
// fails the same way however often it is tried; anything else (a full
// disk, a busy store) may pass.
CoreError write_failure(const db::SqliteError& error) {
    switch (error.primary()) {
        case SQLITE_CONSTRAINT:
        case SQLITE_TOOBIG:
        case SQLITE_MISMATCH:
            return errors::BackupUnreadable{
                BackupFault::refused, fmt::format("this backup holds a record this store refuses: {}", error.text())};
        default: return CoreError::from_sqlite(error);
    }
}

// Writes one of the archive's records.
template <class... A>
Result<int> run(db::Connection& conn, std::string_view sql, const A&... args) {
    auto changed = conn.execute(sql, args...);
    if (!changed) return std::unexpected(write_failure(changed.error()));
    return *changed;
}

template <class... A>
Result<bool> exists(db::Connection& conn, std::string_view sql, const A&... args) {
    auto found = conn.query_value<std::int64_t>(sql, args...);
    if (!found) return std::unexpected(CoreError::from_sqlite(found.error()));
    return found->has_value();
}

// Forgotten or deleted since the backup was made: the archive must not bring
// it back. A synced row's deletion beats every later write of its key on
// each paired device, so a row brought back here alone would live on this
// device only.
Result<bool> forgotten(db::Connection& conn, std::string_view kind, const std::string& id) {
    return exists(conn,
                  "SELECT 1 FROM deletion_record WHERE entity_type = ?1 AND entity_id = ?2 UNION ALL SELECT 1 FROM "
                  "sync_tomb WHERE tbl = ?1 AND pk = ?2 LIMIT 1",
                  kind, id);
}

// The key text sync keeps for a row of a two-column key.
std::string pair_key(std::string_view first, std::string_view second) {
    return fmt::format("{}\x1f{}", first, second);
}

std::string trimmed(std::string_view text) {
    return utf8::is_valid(text) ? std::string(utf8::trim(text)) : std::string(ascii::trim(text));
}

std::string tools_text(const std::vector<std::string>& tools) {
    try {
        return json::dump(json::string_list_json(tools));
    } catch (...) {
        return "[]";
    }
}

using records::Fields;

std::optional<std::string_view> opt(const std::optional<std::string>& v) { return records::field(v); }

// The checks of a local write of the record, every column as it is about
// to be written: one it would refuse is left out and named in what the
// restore passed over, never stored.
bool refused(ImportCounts& counts, const records::Table& table, std::string_view what, std::string_view id,
             Fields fields) {
    auto why = records::refusal(table, fields, sync::wall_now_ms());
    if (!why) return false;
    counts.passed_over.note({std::string(table.name), std::string(id), std::string(passed_why::refused)}, fmt::format("{} {}: {}", what, id, *why));
    return true;
}

// The key a sync carries the record under, held to sync's own check of a
// row's key: a record whose key sync refuses, restored, would stop every
// later sync of this store, so it is left out and named. A record that never
// syncs (the built-in assistant) is this device's own and keeps its word.
bool unsyncable_key(ImportCounts& counts, std::string_view table, std::string_view what, std::string_view key) {
    const auto* spec = sync::registry::table(table);
    if (!spec) return false;
    const sync::merge::Row none;
    if (sync::merge::never_syncs(*spec, key, none)) return false;
    const auto refusal = sync::merge::check_shape(*spec, key, none);
    if (!refusal) return false;
    counts.passed_over.note({std::string(table), std::string(key), std::string(passed_why::refused)},
                            fmt::format("{} {}: {}", what, key, refusal->text()));
    return true;
}

// A wording or a reason an older store held before the shown-text rule,
// made shown as that store's upgrade makes it, so an old archive restores
// as an old store upgrades.
std::optional<std::string> as_upgraded(const records::Table& table, std::string_view column,
                                       const std::optional<std::string>& value) {
    if (!value) return value;
    if (auto shown = memory::stored_text_shown(table, column, *value)) return shown;
    return value;
}

// An archive's time further ahead of this device's clock than the skew
// every door allows is never believed: it would win every comparison with a
// local edit, now and in later restores. One not in the stored form is not
// believed either.
bool from_the_future(std::string_view at, std::string_view now) {
    const auto at_ms = records::parse_time(at);
    const auto now_ms = records::parse_time(now);
    return !at_ms || !now_ms || records::too_far_ahead(*at_ms, *now_ms);
}

Result<> merge_assistants(db::Connection& conn, const std::vector<assistants::Assistant>& list, ImportCounts& counts) {
    const std::string now = TRY(ledger::now(conn));
    constexpr std::string_view insert =
        "INSERT INTO assistant (id, name, avatar, system_prompt, default_model_ref, params_json, tools_json, "
        "memory_enabled, builtin, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT DO NOTHING";
    for (const auto& a : list) {
        const std::string name = trimmed(a.name);
        if (name.empty()) {
            counts.passed_over.note({"assistant", a.id, std::string(passed_why::incomplete)}, fmt::format("assistant {}: it has no name", a.id));
            continue;
        }
        const std::string params = assistants::stored_params(a.params);
        const std::string tools = tools_text(a.tools_allowed);
        if (unsyncable_key(counts, "assistant", "assistant", a.id)) continue;
        if (refused(counts, assistants::assistant_rules, "assistant", a.id,
                    {{"id", a.id}, {"name", name}, {"avatar", a.avatar}, {"system_prompt", a.system_prompt},
                     {"default_model_ref", opt(a.default_model_ref)}, {"params_json", params}, {"tools_json", tools},
                     {"memory_enabled", a.memory_enabled}, {"created_at", a.created_at},
                     {"updated_at", a.updated_at}}))
            continue;
        if (a.id != entries::builtin_assistant_id) {
            const int n = TRY(run(conn, insert, a.id, name, a.avatar, a.system_prompt, a.default_model_ref, params,
                                  tools, a.memory_enabled, false, a.created_at, a.updated_at));
            ++(n > 0 ? counts.assistants : counts.skipped_existing);
            continue;
        }
        auto stmt = conn.prepare(
            "SELECT name, avatar, system_prompt, updated_at, default_model_ref, params_json, tools_json, memory_enabled "
            "FROM assistant WHERE id = ?1");
        if (!stmt) return std::unexpected(CoreError::from_sqlite(stmt.error()));
        if (auto b = stmt->bind_all(a.id); !b) return std::unexpected(CoreError::from_sqlite(b.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(CoreError::from_sqlite(row.error()));
        if (!*row) {
            const int n = TRY(run(conn, insert, a.id, name, a.avatar, a.system_prompt, a.default_model_ref, params,
                                  tools, a.memory_enabled, true, a.created_at, a.updated_at));
            ++(n > 0 ? counts.assistants : counts.skipped_existing);
            continue;
        }
        const std::string l_name = trimmed(stmt->text(0)), l_avatar = stmt->text(1), l_prompt = stmt->text(2),
                          l_updated = stmt->text(3), l_params = stmt->text(5), l_tools = stmt->text(6);
        const auto l_model = stmt->optional_text(4);
        const bool l_memory = stmt->int64(7) == 1;
        stmt->reset();
        const bool same = l_name == name && l_avatar == a.avatar && l_prompt == a.system_prompt &&
                          l_model == a.default_model_ref && l_params == params && l_tools == tools &&
                          l_memory == a.memory_enabled;
        if (same) {
            ++counts.skipped_existing;
            continue;
        }
        const bool shipped = l_name == entries::builtin_assistant_name && l_avatar == entries::builtin_assistant_avatar &&
                             l_prompt == entries::builtin_system_prompt && !l_model && l_params == "{}" &&
                             l_tools == "[]" && l_memory;
        if (!shipped && (a.updated_at < l_updated || from_the_future(a.updated_at, now))) {
            ++counts.skipped_existing;
            continue;
        }
        TRY(run(conn,
                "UPDATE assistant SET name = ?2, avatar = ?3, system_prompt = ?4, default_model_ref = ?5, "
                "params_json = ?6, tools_json = ?7, memory_enabled = ?8, updated_at = ?9 WHERE id = ?1",
                a.id, name, a.avatar, a.system_prompt, a.default_model_ref, params, tools, a.memory_enabled,
                std::min(a.updated_at, now)));
        ++counts.assistants;
    }
    return {};
}

// The columns the archive holds beside a memory's record; an older archive
// without them leaves them to be derived as a new memory's are.
MemoryTimes held_times(const MemoriesEnvelope& m, const std::string& id) {
    const auto it = m.memory_times.find(id);
    return it == m.memory_times.end() ? MemoryTimes{} : it->second;
}

Result<> merge_memories(db::Connection& conn, const MemoriesEnvelope& m, ImportCounts& counts) {
    for (const auto& d : m.documents) {
        if (unsyncable_key(counts, "source_document", "document", d.id)) continue;
        if (refused(counts, memory::source_document_rules, "document", d.id,
                    {{"id", d.id}, {"content_hash", d.content_hash}, {"origin", d.origin}, {"corpus_class", d.corpus_class},
                     {"sensitivity", d.sensitivity}, {"ingested_at", d.ingested_at}}))
            continue;
        if (TRY(forgotten(conn, "source_document", d.id))) {
            ++counts.skipped_existing;
            continue;
        }
        const int n = TRY(run(conn,
                              "INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                              "ingested_at) VALUES (?1, ?2, ?3, ?4, ?5, 'ingested', ?6) ON CONFLICT DO NOTHING",
                              d.id, d.content_hash, d.origin, d.corpus_class, d.sensitivity, d.ingested_at));
        ++(n > 0 ? counts.documents : counts.skipped_existing);
    }
    std::vector<const exports::ExportMemory*> inserted;
    std::vector<std::set<std::string, std::less<>>> left_out;  // each inserted memory's refused versions
    for (const auto& memory : m.memories) {
        const std::string &kind = memory.kind, &status = memory.status;
        const MemoryTimes held = held_times(m, memory.id);
        if (unsyncable_key(counts, "memory", "memory", memory.id)) continue;
        if (refused(counts, memory::memory_rules, "memory", memory.id,
                    {{"id", memory.id}, {"kind", kind}, {"status", status}, {"created_at", memory.created_at},
                     {"use_in_answers", memory.use_in_answers}, {"recorded_at", opt(held.recorded_at)},
                     {"valid_from", opt(held.valid_from)}, {"valid_to", opt(held.valid_to)},
                     {"superseded_by", opt(held.superseded_by)}}))
            continue;
        // A version the rules refuse is named and left out; the memory
        // stays while its current wording passes, as a sync keeps a
        // correction whose earlier wording it refused.
        std::set<std::string, std::less<>> bad;
        for (const auto& v : memory.versions)
            if (unsyncable_key(counts, "memory_version", fmt::format("memory {}'s version", memory.id), v.id) ||
                refused(counts, memory::memory_version_rules, fmt::format("memory {}'s version", memory.id), v.id,
                        {{"id", v.id},
                         {"content", opt(as_upgraded(memory::memory_version_rules, "content", v.content))},
                         {"origin_kind", v.origin_kind},
                         {"origin_ref", opt(v.origin_ref)}, {"supersedes_version_id", opt(v.supersedes_version_id)},
                         {"effective_from", v.effective_from}, {"created_at", v.created_at},
                         {"retired_at", opt(v.retired_at)}}))
                bad.insert(v.id);
        const bool names_own = memory.current_version_id &&
                               std::any_of(memory.versions.begin(), memory.versions.end(),
                                           [&](const auto& v) { return v.id == *memory.current_version_id; });
        const std::string* current = names_own                  ? &*memory.current_version_id
                                     : memory.versions.empty() ? nullptr
                                                               : &memory.versions.back().id;
        if (!bad.empty() && (!current || bad.contains(*current))) continue;
        if (TRY(exists(conn, "SELECT 1 FROM memory WHERE id = ?1", memory.id)) ||
            TRY(forgotten(conn, "memory", memory.id))) {
            ++counts.skipped_existing;
            continue;
        }
        // Its times as the archive holds them; one absent is derived as a new
        // memory's is.
        TRY(run(conn,
                "INSERT INTO memory (id, kind, status, current_version_id, created_at, use_in_answers, recorded_at, "
                "valid_from, valid_to) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, ?7, ?8)",
                memory.id, kind, status, memory.created_at, memory.use_in_answers, held.recorded_at, held.valid_from,
                held.valid_to));
        inserted.push_back(&memory);
        left_out.push_back(std::move(bad));
        ++counts.memories;
    }
    // (version, superseded version, memory): only versions this restore wrote
    // are pointed anywhere, and only at versions of their own memory.
    struct Supersedes {
        const std::string* version;
        const std::string* superseded;
        const std::string* memory;
    };
    std::vector<Supersedes> pairs;
    for (std::size_t i = 0; i < inserted.size(); ++i) {
        const auto* memory = inserted[i];
        // A version whose earlier wording was left out supersedes the
        // nearest earlier one kept, so the memory keeps one chain from its
        // first wording to its current one and its history still opens.
        std::map<std::string_view, const std::string*> earlier;
        for (const auto& v : memory->versions)
            if (v.supersedes_version_id) earlier.emplace(v.id, &*v.supersedes_version_id);
        const auto kept_before = [&](const std::string* at) {
            for (std::size_t step = 0; at && left_out[i].contains(*at) && step < memory->versions.size(); ++step) {
                const auto it = earlier.find(*at);
                at = it == earlier.end() ? nullptr : it->second;
            }
            return at && !left_out[i].contains(*at) ? at : nullptr;
        };
        for (const auto& v : memory->versions) {
            if (left_out[i].contains(v.id)) continue;
            const int n = TRY(run(conn,
                                  "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, "
                                  "supersedes_version_id, effective_from, created_at, retired_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8) ON CONFLICT DO NOTHING",
                                  v.id, memory->id, as_upgraded(memory::memory_version_rules, "content", v.content),
                                  v.origin_kind, v.origin_ref, v.effective_from, v.created_at, v.retired_at));
            if (n == 0 || !v.supersedes_version_id) continue;
            if (const auto* superseded = kept_before(&*v.supersedes_version_id))
                pairs.push_back({&v.id, superseded, &memory->id});
        }
    }
    for (const auto& p : pairs)
        if (TRY(run(conn,
                    "UPDATE memory_version SET supersedes_version_id = ?2 WHERE id = ?1 AND EXISTS (SELECT 1 FROM "
                    "memory_version WHERE id = ?2 AND memory_id = ?3)",
                    *p.version, *p.superseded, *p.memory)) == 0)
            counts.passed_over.note({"memory_version", *p.version, std::string(passed_why::absent)},
                                    fmt::format("memory {}'s version {}: the wording it replaced is not here; it is "
                                                "restored as replacing none",
                                                *p.memory, *p.version));
    // The named current version when it is one of this memory's own, else
    // the last of its own versions in the list.
    for (const auto* memory : inserted) {
        std::vector<const std::string*> candidates;
        if (memory->current_version_id) candidates.push_back(&*memory->current_version_id);
        for (auto v = memory->versions.rbegin(); v != memory->versions.rend(); ++v) candidates.push_back(&v->id);
        for (const auto* id : candidates) {
            const int n = TRY(run(conn,
                                  "UPDATE memory SET current_version_id = ?2 WHERE id = ?1 AND EXISTS (SELECT 1 FROM "
                                  "memory_version WHERE id = ?2 AND memory_id = ?1)",
                                  memory->id, *id));
            if (n > 0) break;
        }
    }
    // Which memory took this one's place, as the archive holds it: set once
    // every memory this restore wrote is in. One forgotten since, here or on a
    // paired device, is named by none, as sync clears a reference to a deleted row.
    for (const auto* memory : inserted) {
        const MemoryTimes held = held_times(m, memory->id);
        if (!held.superseded_by ||
            TRY(run(conn,
                    "UPDATE memory SET superseded_by = ?2 WHERE id = ?1 AND EXISTS (SELECT 1 FROM memory WHERE id = ?2 "
                    "AND status != 'deleted')",
                    memory->id, *held.superseded_by)) > 0)
            continue;
        const bool gone = TRY(forgotten(conn, "memory", *held.superseded_by)) ||
                          TRY(exists(conn, "SELECT 1 FROM memory WHERE id = ?1", *held.superseded_by));
        counts.passed_over.note({"memory", memory->id, std::string(gone ? passed_why::removed : passed_why::absent)},
                                fmt::format("memory {}: the memory that took its place {}; it is restored as taken by none",
                                            memory->id, gone ? "was forgotten" : "is not here"));
    }
    for (const auto& c : m.corrections) {
        const auto reason = as_upgraded(memory::correction_event_rules, "reason", c.reason);
        if (unsyncable_key(counts, "correction_event", "correction", c.id)) continue;
        if (refused(counts, memory::correction_event_rules, "correction", c.id,
                    {{"id", c.id}, {"memory_id", c.memory_id}, {"prior_version_id", c.prior_version_id},
                     {"actor", c.actor}, {"reason", opt(reason)}, {"occurred_at", c.occurred_at}}))
            continue;
        if (!TRY(exists(conn, "SELECT 1 FROM memory WHERE id = ?1", c.memory_id)) ||
            !TRY(exists(conn, "SELECT 1 FROM memory_version WHERE id = ?1", c.prior_version_id))) {
            counts.passed_over.note({"correction_event", c.id, std::string(passed_why::absent)},
                                    fmt::format("correction {}: the memory it corrects is not here", c.id));
            continue;
        }
        TRY(run(conn,
                "INSERT INTO correction_event (id, memory_id, prior_version_id, actor, reason, occurred_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING",
                c.id, c.memory_id, c.prior_version_id, c.actor, reason, c.occurred_at));
    }
    return {};
}

Result<> merge_chats(db::Connection& conn, const std::vector<RestoredThreadEntry>& threads, ImportCounts& counts) {
    std::set<std::string, std::less<>> assistant_ids;
    if (auto r = conn.for_each("SELECT id FROM assistant", [&](const db::Statement& s) { assistant_ids.insert(s.text(0)); });
        !r)
        return std::unexpected(CoreError::from_sqlite(r.error()));
    for (const auto& entry : threads) {
        const auto& t = entry.thread;
        if (t.private_) continue;
        const auto refused_tag = [&](std::string_view what, const std::string& id, const Result<>& check) {
            if (check) return false;
            counts.passed_over.note({"thread_tag", id, std::string(passed_why::refused)}, fmt::format("{} {}: {}", what, id, check.error().message()));
            return true;
        };
        std::optional<std::string> assistant;
        if (t.assistant_id && assistant_ids.contains(*t.assistant_id)) assistant = t.assistant_id;
        std::optional<std::string> params;
        if (t.params) params = assistants::stored_params(*t.params);
        if (TRY(forgotten(conn, "thread", t.id))) {
            counts.passed_over.note({"thread", t.id, std::string(passed_why::removed)},
                                    fmt::format("conversation {}: deleted since the backup was made", t.id));
            continue;
        }
        if (unsyncable_key(counts, "thread", "conversation", t.id)) continue;
        if (refused(counts, chat::thread_rules, "conversation", t.id,
                    {{"id", t.id}, {"title", t.title}, {"assistant_id", opt(assistant)}, {"model_ref", opt(t.model_ref)},
                     {"created_at", t.created_at}, {"updated_at", t.updated_at}, {"pinned", t.pinned},
                     {"archived", t.archived}, {"active_leaf_id", opt(t.active_leaf_id)}, {"summary", opt(t.summary)},
                     {"summary_through_id", opt(t.summary_through_id)}, {"params_json", opt(params)},
                     {"folder", opt(t.folder)}}))
            continue;
        const int n = TRY(run(conn,
                              "INSERT INTO thread (id, title, assistant_id, model_ref, created_at, updated_at, pinned, "
                              "archived, active_leaf_id, summary, summary_through_id, private, params_json, folder) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, ?13) ON CONFLICT DO NOTHING",
                              t.id, t.title, assistant, t.model_ref, t.created_at, t.updated_at, t.pinned, t.archived,
                              t.active_leaf_id, t.summary, t.summary_through_id, params, t.folder));
        ++(n > 0 ? counts.chats : counts.skipped_existing);
        if (n > 0 && t.assistant_id && !assistant)
            counts.passed_over.note({"thread", t.id, std::string(passed_why::absent)},
                                    fmt::format("conversation {}: its assistant is not here; it is restored with none",
                                                t.id));
        // Its tags as the tag editor takes them: one it would refuse, and
        // any past the editor's count, are passed over and named. A
        // conversation this store already holds counts the tags it has.
        std::set<std::string, std::less<>> held;
        if (auto r = conn.for_each("SELECT tag_key FROM thread_tag WHERE thread_id = ?1",
                                   [&](const db::Statement& s) { held.insert(s.text(0)); }, t.id);
            !r)
            return std::unexpected(CoreError::from_sqlite(r.error()));
        std::vector<std::pair<std::string, std::string>> tags;  // tag, key
        for (const auto& raw : t.tags) {
            auto tag = utf8::is_valid(raw) ? chat::normalize_tag(raw)
                                           : Result<std::optional<std::string>>(
                                                 std::unexpected(CoreError::storage("a tag is not UTF-8 text")));
            if (!tag) {
                (void)refused_tag("a tag of conversation", t.id, std::unexpected(tag.error()));
                continue;
            }
            if (!*tag) {
                counts.passed_over.note({"thread_tag", utf8::lossy(raw), std::string(passed_why::incomplete)},
                                        fmt::format("a tag of conversation {}: \"{}\": it has no name", t.id, raw));
                continue;
            }
            std::string key = text::lower(**tag);
            // A key that lower-casing changes again is one no device's key
            // for the tag matches: kept, it would never meet itself in a sync.
            if (text::lower(key) != key) {
                counts.passed_over.note(
                    {"thread_tag", **tag, std::string(passed_why::refused)},
                    fmt::format("a tag of conversation {}: \"{}\": its lower case is not one stable form", t.id, **tag));
                continue;
            }
            if (held.contains(key) ||
                std::any_of(tags.begin(), tags.end(), [&](const auto& p) { return p.second == key; }))
                continue;
            if (TRY(forgotten(conn, "thread_tag", pair_key(t.id, key)))) {
                counts.passed_over.note(
                    {"thread_tag", **tag, std::string(passed_why::removed)},
                    fmt::format("a tag of conversation {}: \"{}\": taken off since the backup was made", t.id, **tag));
                continue;
            }
            if (auto at = entry.tag_made_at.find(**tag);
                at != entry.tag_made_at.end() &&
                refused(counts, chat::thread_tag_rules, fmt::format("a tag of conversation {}", t.id),
                        fmt::format("\"{}\"", **tag), {{"created_at", at->second}}))
                continue;
            tags.emplace_back(std::move(**tag), std::move(key));
        }
        // When each tag was made, as the archive holds it: a paired device
        // holding the tag holds that time. An archive without one gives its
        // conversation's.
        auto made_at = [&](const std::string& tag) {
            auto at = entry.tag_made_at.find(tag);
            return at != entry.tag_made_at.end() ? at->second : t.created_at;
        };
        // Past the bound, the earliest stay by the rule a sync applies: by
        // when each was made, then by key, whatever the archive's order; each
        // one left out is named, as a sync names it.
        std::sort(tags.begin(), tags.end(), [&](const auto& a, const auto& b) {
            return std::pair{made_at(a.first), a.second} < std::pair{made_at(b.first), b.second};
        });
        const std::size_t room = chat::max_tags_per_thread > held.size() ? chat::max_tags_per_thread - held.size() : 0;
        for (std::size_t i = room; i < tags.size(); ++i)
            counts.passed_over.note({"thread_tag", tags[i].first, std::string(passed_why::no_room)},
                                    fmt::format("a tag of conversation {}: \"{}\": a conversation can have at "
                                                "most {} tags",
                                                t.id, tags[i].first, chat::max_tags_per_thread));
        if (tags.size() > room) tags.resize(room);
        for (const auto& [tag, key] : tags) {
            const std::string made = made_at(tag);
            TRY(run(conn,
                    "INSERT INTO thread_tag (thread_id, tag, tag_key, created_at) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT DO NOTHING",
                    t.id, tag, key, made));
        }
        std::vector<std::pair<const std::string*, const std::string*>> parents;
        std::vector<const std::string*> written;
        for (const auto& msg : entry.messages) {
            if (!msg.thread_id.empty() && msg.thread_id != t.id) {
                counts.passed_over.note(
                    {"message", msg.id, std::string(passed_why::elsewhere)},
                    fmt::format("message {}: listed in conversation {} but names another", msg.id, t.id));
                continue;
            }
            if (unsyncable_key(counts, "message", "message", msg.id)) continue;
            if (TRY(forgotten(conn, "message", msg.id))) {
                counts.passed_over.note({"message", msg.id, std::string(passed_why::removed)},
                                        fmt::format("message {}: deleted since the backup was made", msg.id));
                continue;
            }
            const auto authored = entry.authorship.find(msg.id);
            const std::optional<std::string> fork =
                authored == entry.authorship.end() ? std::nullopt : authored->second.fork;
            if (refused(counts, chat::message_rules, "message", msg.id,
                        {{"id", msg.id}, {"parent_id", opt(msg.parent_id)}, {"fork", opt(fork)},
                         {"role", chat::role_text(msg.role)},
                         {"content", msg.content}, {"reasoning", opt(msg.reasoning)},
                         {"attachments_json", msg.attachments_json}, {"model_ref", opt(msg.model_ref)},
                         {"tokens_in", msg.tokens_in}, {"tokens_out", msg.tokens_out}, {"tps", msg.tps},
                         {"finish", opt(msg.finish)}, {"created_at", msg.created_at},
                         {"memory_refs_json", msg.memory_refs_json}, {"model_label", opt(msg.model_label)},
                         {"notice_kind", opt(msg.notice_kind)}, {"notice_text", opt(msg.notice_text)},
                         {"ttft_ms", msg.ttft_ms}, {"load_ms", msg.load_ms},
                         {"document_sources_json", msg.document_sources_json}, {"thinking_ms", msg.thinking_ms},
                         {"memories_available", msg.memories_available}}))
                continue;
            const int inserted_message = TRY(run(
                conn,
                "INSERT INTO message (id, thread_id, parent_id, role, content, reasoning, attachments_json, model_ref, "
                "tokens_in, tokens_out, tps, finish, created_at, memory_refs_json, model_label, notice_kind, "
                "notice_text, ttft_ms, load_ms, document_sources_json, thinking_ms, memories_available) VALUES (?1, "
                "?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21) "
                "ON CONFLICT DO NOTHING",
                msg.id, t.id, chat::role_text(msg.role), msg.content, msg.reasoning, msg.attachments_json, msg.model_ref,
                msg.tokens_in, msg.tokens_out, msg.tps, msg.finish, msg.created_at, msg.memory_refs_json,
                msg.model_label, msg.notice_kind, msg.notice_text,
                msg.ttft_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*msg.ttft_ms)) : std::nullopt,
                msg.load_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*msg.load_ms)) : std::nullopt,
                msg.document_sources_json,
                msg.thinking_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*msg.thinking_ms))
                                : std::nullopt,
                msg.memories_available));
            if (inserted_message == 0) continue;
            ++counts.messages;
            written.push_back(&msg.id);
            if (msg.parent_id) parents.emplace_back(&msg.id, &*msg.parent_id);
        }
        for (const auto& [id, parent] : parents)
            TRY(run(conn,
                    "UPDATE message SET parent_id = ?2 WHERE id = ?1 AND EXISTS (SELECT 1 FROM message WHERE id = ?2 "
                    "AND thread_id = ?3)",
                    *id, *parent, t.id));
        // Authorship as the archive holds it, naming only a message of this
        // conversation; what an older archive lacks is filled as switching
        // sync on fills it.
        for (const auto& id : written) {
            const auto it = entry.authorship.find(*id);
            if (it == entry.authorship.end()) continue;
            if (it->second.parent_id &&
                !TRY(exists(conn, "SELECT 1 FROM message WHERE id = ?1 AND thread_id = ?2", *it->second.parent_id,
                            t.id)))
                counts.passed_over.note({"message", *id, std::string(passed_why::absent)},
                                        fmt::format("message {}: the message it was written under is not here; it is "
                                                    "restored as written under none",
                                                    *id));
            TRY(run(conn,
                    "UPDATE message SET authored_parent_id = (SELECT o.id FROM message o WHERE o.id = ?2 AND "
                    "o.thread_id = ?4), fork = ?3 WHERE id = ?1",
                    *id, it->second.parent_id, it->second.fork, t.id));
        }
        // Its flags as the archive holds them; one an older archive lacks
        // stays as a message written here starts.
        for (const auto& id : written) {
            const auto it = entry.flags.find(*id);
            if (it == entry.flags.end()) continue;
            TRY(run(conn,
                    "UPDATE message SET no_covering_memory = coalesce(?2, no_covering_memory), compare_answer = "
                    "coalesce(?3, compare_answer) WHERE id = ?1",
                    *id, it->second.no_covering_memory, it->second.compare_answer));
        }
    }
    return {};
}

// A note list past its bound, as a store merged before lists were bounded
// may still hold and export: cut by the rule a sync applies (the earliest
// entries that fit), with the names of the entries left out. Nothing is cut
// from a list within its bound, nor from one whose every entry the rule
// cannot read, which the ledger's rules then refuse.
struct NoteCut {
    std::optional<std::string> note;
    std::vector<std::string> left_out;
    std::optional<std::string> refusal;  // an entry the ledger's rule refuses
};

NoteCut note_within_bound(const std::optional<std::string>& note) {
    NoteCut out{note, {}, {}};
    if (!note || note->size() <= records::max_note_list_bytes) return out;
    auto parsed = json::parse(*note);
    if (!parsed || !parsed->is_array()) return out;
    // Every entry is held to the rule first, wherever the cut falls: an
    // entry the rule refuses refuses the list, as it does within the bound.
    std::set<std::string> stamps;
    for (const auto& entry : *parsed) {
        json::Value alone = json::Value::array();
        alone.push_back(entry);
        const std::string one = json::dump(alone);
        if (auto why = records::refusal(ledger::commitment_rules, {{"note", one}}, sync::wall_now_ms())) {
            out.refusal = std::move(why);
            return out;
        }
        if (!stamps.insert(entry["added_at"].get<std::string>()).second) {
            out.refusal = fmt::format("two notes share the stamp {}", entry["added_at"].get<std::string>());
            return out;
        }
    }
    const sync::merge::Value value(*note);
    const auto entries = sync::merge::union_entries(&value);
    if (entries.size() != parsed->size()) return out;
    std::vector<std::string> left_out;
    out.note = sync::merge::note_json(sync::merge::bounded_entries(entries, &left_out));
    for (const auto& entry : left_out) out.left_out.push_back(sync::merge::entry_name(entry));
    return out;
}

Result<> merge_commitments(db::Connection& conn, const CommitmentsEnvelope& c, ImportCounts& counts) {
    for (const auto& given : c.commitments) {
        auto cut_notes = note_within_bound(given.note);
        if (cut_notes.refusal) {
            counts.passed_over.note({"commitment", given.id, std::string(passed_why::refused)},
                                    fmt::format("commitment {}: {}", given.id, *cut_notes.refusal));
            continue;
        }
        auto cut = given;
        cut.note = std::move(cut_notes.note);
        const auto& k = cut;
        const std::string &status = k.status, &direction = k.direction;
        if (status != "deleted" && (!k.what || !k.to_whom || !k.due_date)) {
            counts.passed_over.note({"commitment", k.id, std::string(passed_why::incomplete)},
                                    fmt::format("commitment {}: it says no what, whom or when", k.id));
            continue;
        }
        if (unsyncable_key(counts, "commitment", "commitment", k.id)) continue;
        if (refused(counts, ledger::commitment_rules, "commitment", k.id,
                    {{"id", k.id}, {"what", opt(k.what)}, {"to_whom", opt(k.to_whom)}, {"due_date", opt(k.due_date)},
                     {"status", status}, {"origin", k.origin}, {"recorded_at", k.recorded_at}, {"note", opt(k.note)},
                     {"repeat", opt(k.repeat)}, {"series_id", opt(k.series_id)}, {"direction", direction}}))
            continue;
        if (TRY(forgotten(conn, "commitment", k.id))) {
            ++counts.skipped_existing;
            continue;
        }
        const int n = TRY(run(conn,
                              "INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, note, "
                              "repeat, series_id, direction) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                              "ON CONFLICT DO NOTHING",
                              k.id, k.what, k.to_whom, k.due_date, status, k.origin, k.recorded_at, k.note, k.repeat,
                              k.series_id, direction));
        if (n == 0) {
            ++counts.skipped_existing;
            continue;
        }
        for (const auto& name : cut_notes.left_out)
            counts.passed_over.note(
                {"commitment_note", name, std::string(passed_why::no_room)},
                fmt::format("a note of commitment {}: {}: the list of notes is full", k.id, name));
        for (const auto& link : k.links) {
            const std::string what = fmt::format("a link of commitment {}", k.id);
            if (unsyncable_key(counts, "relies_on", what, link.id)) continue;
            if (refused(counts, ledger::relies_on_rules, what, link.id,
                        {{"id", link.id}, {"memory_version_id", link.memory_version_id}, {"status", link.status},
                         {"created_at", link.created_at}, {"retired_at", opt(link.retired_at)}}))
                continue;
            if (!TRY(exists(conn, "SELECT 1 FROM memory_version WHERE id = ?1", link.memory_version_id))) {
                counts.passed_over.note({"relies_on", link.id, std::string(passed_why::absent)},
                                        fmt::format("{} {}: the memory it relies on is not here", what, link.id));
                continue;
            }
            TRY(run(conn,
                    "INSERT INTO relies_on (id, commitment_id, memory_version_id, status, created_at, retired_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING",
                    link.id, k.id, link.memory_version_id, link.status, link.created_at, link.retired_at));
        }
        ++counts.commitments;
        // A change the rules refuse is named and left out alone, as a sync
        // refuses that row and keeps the commitment.
        for (const auto& h : k.history) {
            const std::string what = fmt::format("commitment {}'s change", k.id);
            if (unsyncable_key(counts, "commitment_history", what, h.id) ||
                refused(counts, ledger::commitment_history_rules, what, h.id,
                        {{"id", h.id}, {"field", h.field}, {"old_value", opt(h.old_value)},
                         {"new_value", opt(h.new_value)}, {"changed_by", h.changed_by}, {"changed_at", h.changed_at}}))
                continue;
            TRY(run(conn,
                    "INSERT INTO commitment_history (id, commitment_id, field, old_value, new_value, changed_by, "
                    "changed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT DO NOTHING",
                    h.id, k.id, h.field, h.old_value, h.new_value, h.changed_by, h.changed_at));
        }
    }
    return {};
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

Result<> merge_people(db::Connection& conn, const std::vector<exports::ExportPersonAlias>& people, ImportCounts& counts) {
    for (const auto& p : people) {
        if (trimmed(p.alias).empty() || trimmed(p.canonical).empty()) {
            counts.passed_over.note({"person_alias", p.alias, std::string(passed_why::incomplete)},
                                    fmt::format("person \"{}\" as \"{}\": it has no name", p.alias, p.canonical));
            continue;
        }
        if (ascii_equal_ignoring_case(p.alias, p.canonical)) {
            counts.passed_over.note({"person_alias", p.alias, std::string(passed_why::refused)},
                                    fmt::format("person {}: it is another name for itself", p.alias));
            continue;
        }
        if (refused(counts, ledger::person_alias_rules, "person", p.alias,
                    {{"alias", p.alias}, {"canonical", p.canonical}, {"created_at", p.created_at}}))
            continue;
        // Held and removed by its key, as sync keys it: "sam" restored where
        // "Sam" is held, or was removed, is that alias.
        const std::string key = text::name_key(p.alias);
        if (unsyncable_key(counts, "person_alias", "person", key)) continue;
        if (TRY(forgotten(conn, "person_alias", key))) {
            counts.passed_over.note({"person_alias", p.alias, std::string(passed_why::removed)},
                                    fmt::format("person {}: removed since the backup was made", p.alias));
            continue;
        }
        const int n = TRY(run(conn,
                              "INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES (?1, ?2, ?3, ?4) "
                              "ON CONFLICT DO NOTHING",
                              p.alias, p.canonical, p.created_at, key));
        ++(n > 0 ? counts.people : counts.skipped_existing);
    }
    return {};
}

Result<> merge_schedules(db::Connection& conn, const std::vector<schedules::Schedule>& list, ImportCounts& counts) {
    const std::string now = TRY(ledger::now(conn));
    constexpr std::string_view insert =
        "INSERT INTO schedule (id, name, expression, action, enabled, built_in, enabled_at, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT DO NOTHING";
    const auto shipped = [](std::string_view name, std::string_view expression, std::string_view action, bool enabled) {
        return !enabled && name == "Morning brief" && expression == "0 7 * * *" && action == "morning_brief";
    };
    for (const auto& s : list) {
        if (trimmed(s.name).empty() || trimmed(s.expression).empty()) {
            counts.passed_over.note({"schedule", s.id, std::string(passed_why::incomplete)},
                                    fmt::format("schedule {}: it has no name or no time", s.id));
            continue;
        }
        const std::string action(schedules::name(s.action));
        if (refused(counts, schedules::schedule_rules, "schedule", s.id,
                    {{"id", s.id}, {"name", s.name}, {"expression", s.expression}, {"action", action},
                     {"enabled", s.enabled}, {"built_in", s.built_in}, {"enabled_at", s.enabled_at},
                     {"created_at", s.created_at}}))
            continue;
        if (!s.built_in) {
            const int n = TRY(run(conn, insert, s.id, s.name, s.expression, action, s.enabled, false, s.enabled_at,
                                  s.created_at));
            ++(n > 0 ? counts.schedules : counts.skipped_existing);
            continue;
        }
        auto stmt = conn.prepare("SELECT id, name, expression, action, enabled, enabled_at, created_at FROM schedule "
                                 "WHERE built_in = 1 LIMIT 1");
        if (!stmt) return std::unexpected(CoreError::from_sqlite(stmt.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(CoreError::from_sqlite(row.error()));
        if (!*row) {
            TRY(run(conn, insert, s.id, s.name, s.expression, action, s.enabled, true, s.enabled_at, s.created_at));
            ++counts.schedules;
            continue;
        }
        const std::string l_id = stmt->text(0), l_name = stmt->text(1), l_expr = stmt->text(2),
                          l_action = stmt->text(3), l_enabled_at = stmt->text(5), l_created = stmt->text(6);
        const bool l_enabled = stmt->int64(4) == 1;
        stmt->reset();
        if (l_name == s.name && l_expr == s.expression && l_action == action && l_enabled == s.enabled) {
            ++counts.skipped_existing;
            continue;
        }
        bool update = shipped(l_name, l_expr, l_action, l_enabled);
        if (!update) {
            if (shipped(s.name, s.expression, action, s.enabled)) {
                ++counts.skipped_existing;
                continue;
            }
            const auto& theirs = std::max(s.enabled_at, s.created_at);
            update = theirs > std::max(l_enabled_at, l_created) && !from_the_future(theirs, now);
        }
        if (!update) {
            ++counts.skipped_existing;
            continue;
        }
        TRY(run(conn, "UPDATE schedule SET name = ?2, expression = ?3, action = ?4, enabled = ?5, enabled_at = ?6 "
                      "WHERE id = ?1",
                l_id, s.name, s.expression, action, s.enabled, std::min(s.enabled_at, now)));
        ++counts.schedules;
    }
    return {};
}

// The rows a restore writes keep what the archive holds: with sync on the
// triggers are held off, so no row takes this moment's stamp (which would
// beat every edit and removal a paired device made since the backup), and
// the rows are then entered into the log with the stamps the archive holds
// for their values, or else their own times, as switching sync on enters a
// store's rows, all in the restore's transaction. With sync off the stamps
// wait for the switching on, which enters the rows so.
Result<> hold_sync_triggers(db::Connection& conn, bool held) {
    if (auto set = conn.execute("UPDATE sync_ctx SET applying = ?1 WHERE id = 1", held ? 1 : 0); !set)
        return std::unexpected(CoreError::from_sqlite(set.error()));
    return {};
}

}  // namespace

Result<ImportCounts> merge(db::Connection& conn, const BackupRead& backup, ProgressCount& progress) {
    auto tx = TRY(db::Tx::immediate(conn));
    const bool synced = TRY(sync::is_enabled(conn));
    if (synced) TRY(hold_sync_triggers(conn, true));
    ImportCounts counts;
    counts.passed_over = backup.passed_over;
    TRY(merge_assistants(conn, backup.assistants, counts));
    progress.step();
    if (backup.memories) TRY(merge_memories(conn, *backup.memories, counts));
    progress.step();
    if (backup.chats) TRY(merge_chats(conn, *backup.chats, counts));
    progress.step();
    if (backup.commitments) TRY(merge_commitments(conn, *backup.commitments, counts));
    progress.step();
    TRY(merge_people(conn, backup.people, counts));
    progress.step();
    TRY(merge_schedules(conn, backup.schedules, counts));
    TRY(sync::kept_stamps::keep(conn, backup.stamps));
    if (synced) {
        TRY(hold_sync_triggers(conn, false));
        TRY(sync::enable::backfill_in_transaction(conn));
    }
    TRY(memory::profile::rebuild(conn));
    TRY(tx.commit());
    progress.step();
    return counts;
}

}  // namespace tolvar::backup::restore
