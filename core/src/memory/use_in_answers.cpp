/*
 * Flips one memory's use_in_answers flag and, when it goes off, works back through the assistant
 * messages that cite it. The flag change, audit event, reply pass and profile rebuild run in that
 * order inside one governed write, entered while the barrier for that memory id is held. The
 * detail returned to the caller is read after the barrier's scope has ended.
 */
#include "memory/use_in_answers.h"

#include <set>

#include "barrier.h"
#include "memory/profile.h"
#include "memory/records.h"

namespace tolvar::memory {

json::Value to_json(const UseInAnswersOutcome& outcome) {
    json::Value out = to_json(outcome.detail);
    out["withheldTurns"] = outcome.withheld_turns;
    return out;
}

Result<std::uint32_t> withhold_citing_turns(db::Connection& conn, std::string_view memory_id) {
    struct Citing {
        std::string id;
        std::string thread_id;
        std::optional<std::string> parent_id;
        std::string refs_json;
    };
    // The matches are gathered before anything is updated, because the loop below writes to the
    // same message table this query reads.
    std::vector<Citing> citing;
    // json_valid first, and json_extract only on object elements: one
    // malformed list, or a list holding a bare string, would otherwise fail
    // the whole statement ("malformed JSON") and no memory could be made
    // private.
    TRY(conn.for_each(
        "SELECT m.id, m.thread_id, m.parent_id, m.memory_refs_json FROM message m WHERE m.role = 'assistant' AND "
        "json_valid(m.memory_refs_json) AND EXISTS ( SELECT 1 FROM json_each(m.memory_refs_json) j WHERE "
        "CASE WHEN j.type = 'object' THEN json_extract(j.value, '$.memoryId') END = ?1)",
        [&](db::Statement& s) { citing.push_back({s.text(0), s.text(1), s.optional_text(2), s.text(3)}); }, memory_id));

    std::uint32_t count = 0;
    std::set<std::string> threads;
    for (const auto& reply : citing) {
        auto parsed = json::parse(reply.refs_json);
        json::Value refs = parsed && parsed->is_array() ? *parsed : json::Value::array();
        bool withhold = false;
        for (auto& element : refs) {
            if (!element.is_object()) continue;
            auto id = element.find("memoryId");
            if (id == element.end() || !id->is_string() || id->get<std::string>() != memory_id) continue;
            auto flag = [&](const char* name) {
                auto it = element.find(name);
                return it != element.end() && it->is_boolean() && it->get<bool>();
            };
            // One entry is enough to withhold the reply. With profile true and matched false it
            // stays in context; with both true, or neither, it is withheld. A missing or
            // non-boolean flag counts as false.
            if (!(flag("profile") && !flag("matched"))) withhold = true;
            if (element.contains("snippet")) element["snippet"] = "";
        }
        std::string written = json::dump(json::sorted_members(refs));
        if (withhold) {
            TRY(conn.execute("UPDATE message SET withheld_from_context = 1, memory_refs_json = ?2 WHERE id = ?1", reply.id,
                             written));
            // The question is withheld with its reply but not counted: two replies to one question
            // give a count of 2.
            if (reply.parent_id)
                TRY(conn.execute("UPDATE message SET withheld_from_context = 1 WHERE id = ?1", *reply.parent_id));
            threads.insert(reply.thread_id);
            ++count;
        } else {
            TRY(conn.execute("UPDATE message SET memory_refs_json = ?2 WHERE id = ?1", reply.id, written));
        }
    }
    // A summary may still carry what the withheld turns said, so it is cleared along with its end
    // marker, once per thread. Threads whose replies only lost a snippet keep theirs.
    for (const auto& thread : threads)
        TRY(conn.execute("UPDATE thread SET summary = NULL, summary_through_id = NULL WHERE id = ?1", thread));
    return count;
}

Result<UseInAnswersOutcome> set_use_in_answers(db::Connection& conn, std::string_view memory_id, bool use) {
    std::uint32_t withheld = 0;
    {
        auto guard = TRY(barrier::enter({std::string(memory_id)}));
        withheld = TRY(governed_write(conn, {}, [&](db::Connection& c) -> Result<std::uint32_t> {
            auto stored = TRY(c.query_value<std::int64_t>(
                "SELECT use_in_answers FROM memory WHERE id = ?1 AND status = 'active'", memory_id));
            if (!stored) return std::unexpected(CoreError(errors::UnknownMemory{std::string(memory_id)}));
            // Setting the value it already has returns 0 before any update, audit event or
            // rebuild.
            if ((*stored != 0) == use) return 0u;
            TRY(c.execute("UPDATE memory SET use_in_answers = ?1 WHERE id = ?2", use, memory_id));
            TRY(write_audit_event(c, "set_use_in_answers", "memory", memory_id));
            // Switching back on withholds nothing, and turns withheld earlier stay withheld.
            std::uint32_t count = use ? 0 : TRY(withhold_citing_turns(c, memory_id));
            // Comes after the flag update, so the rebuild reads the new value.
            TRY(profile::rebuild(c));
            return count;
        }));
    }
    return UseInAnswersOutcome{TRY(open_detail(conn, memory_id)), withheld};
}

}  // namespace tolvar::memory
