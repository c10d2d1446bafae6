// Records from elsewhere pass the checks of a local write: every column of
// every synced table, taken from the store's own schema, with a value this
// device would not write, is kept out by sync, by restore and by the app's
// own writer of the column, and the store stays whole; what a picked file
// carries in through an import door is held to the same rules. Held rows: one copy per row, the newest, bounded by count and bytes,
// freed two levels deep. A forked version chain settles in a fixed order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "assistants/store.h"
#include "backup/restore.h"
#include "backup/restore_read.h"
#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "chat/view.h"
#include "ledger/rules.h"
#include "chat/rules.h"
#include "ledger/commitments.h"
#include "ledger/notes.h"
#include "memory/import_run.h"
#include "memory/import_staging.h"
#include "memory/corrections.h"
#include "memory/ingest.h"
#include "memory/remember.h"
#include "records/checks.h"
#include "schedules/store.h"
#include "settings/view.h"
#include "startup/disk_space.h"
#include "sync/enable.h"
#include "sync/peers.h"
#include "sync/registry.h"
#include "sync/rules.h"
#include "sync/sqlite_store.h"
#include "sync/sync_rig.h"

namespace tolvar::testing {
namespace records_from_elsewhere {

using namespace tolvar::sync;
using merge::IncomingRow;
using merge::Row;
using merge::StoredRow;
using merge::Value;

// Names the other device twice over: as the author in the stamps that live() puts on a row and as
// the sender in the calls that apply a batch.
const std::string peer = "peer-device";
// The time the good rows carry. Its spelling, three digits of fraction and a closing Z, is the one
// the date rule takes, so a base row is not refused for its form.
const std::string when = "2026-12-01T10:00:00.000Z";
// Spelled just as the date rule wants it, with a four-digit year, so what gets it refused is how
// far ahead it lies and not its form.
const std::string future = "9999-12-31T00:00:00.000Z";
// Stands between the parts of a key made of several columns. A row whose pk is joined in another
// way would not match its own columns, so key_of and the tag rows both use this one.
const std::string pair_sep = "\x1f";

// Wraps columns as a row that has come from the other device. The table has to be one the registry
// knows, since both the lookup and the finished row are used without a check. Nothing here looks
// at the values, so a bad one travels on to the batch, where the tests want it to be met.
IncomingRow live(std::string_view table, const std::string& pk, Row cols, std::int64_t ms = wall_now_ms()) {
    const auto* spec = registry::table(table);
    StoredRow r{std::move(cols), {}};
    // Lanes are the parts of a row that are stamped apart for merging. Giving them the same time
    // and author makes the whole row one edit, so a test that passes an older ms sends a copy that
    // is older in each of its lanes.
    for (const auto& lane : merge::merge_lanes(*spec)) r.set_lane_stamp(lane.name, {peer, static_cast<std::uint64_t>(ms), 0});
    return *IncomingRow::row(table, pk, std::move(r));
}

// The rows the cases' rows point at, as this device holds them.
void seed_owners(db::Connection& conn) {
    // The ids are a fixed map that base_row and local_write lean on: 1 thread, 2 message, 3
    // assistant, 4 memory, 5 its version, 6 commitment, 7 correction, 8 document, 9 extraction
    // run. Renumbering one here means changing it there too, or the good rows would wait for
    // owners that are not held.
    add_thread(conn, uuid(1), "Plans");
    add_message(conn, uuid(2), uuid(1), "user", "hi");
    // The two empty arguments fill places 1 and 2, so that place {3} is uuid(3), {4} is uuid(4)
    // and so on up to {9}; doubled braces come out as single ones. The memory goes in without a
    // current version and gets it by the UPDATE, because the version row names the memory and the
    // memory names the version.
    exec(conn, fmt::format(R"sql(
INSERT INTO assistant (id, name, avatar, system_prompt, params_json, tools_json, memory_enabled, builtin, created_at, updated_at)
  VALUES ('{3}', 'Helper', 'H', '', '{{}}', '[]', 1, 0, '{0}', '{0}');
INSERT INTO memory (id, kind, status, created_at) VALUES ('{4}', 'preference', 'active', '{0}');
INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at)
  VALUES ('{5}', '{4}', 'tea', 'user_entry', '{0}', '{0}');
UPDATE memory SET current_version_id = '{5}' WHERE id = '{4}';
INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at) VALUES ('{6}', 'call', 'Ann', '2026-12-30', 'open', 'chat', '{0}');
INSERT INTO correction_event (id, memory_id, prior_version_id, actor, reason, occurred_at) VALUES ('{7}', '{4}', '{5}', 'user', 'r', '{0}');
INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) VALUES ('{8}', 'h', 'o', 'personal', 'normal', 'ingested', '{0}');
INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES ('{9}', '{8}', '1', 'm', '{0}', 'completed');
)sql",
                           when, "", "", uuid(3), uuid(4), uuid(5), uuid(6), uuid(7), uuid(8), uuid(9)));
}

// A row of each synced table that this device takes, keyed by `id`.
Row base_row(std::string_view table, const std::string& id) {
    // Picks by table name and returns columns that pass on their own, with owners taken from
    // seed_owners. A case then overwrites one column, so a refusal can be laid to that column. A
    // change that makes one of these rows bad by itself would let its table's cases pass for the
    // wrong reason.
    if (table == "thread") return {{"id", id}, {"created_at", when}, {"private", 0}, {"title", "t"}, {"pinned", 0}, {"archived", 0}};
    if (table == "message")
        return {{"id", id}, {"thread_id", uuid(1)}, {"role", "user"}, {"created_at", when}, {"content", "hello"},
                {"finish", "stop"}, {"attachments_json", "[]"}, {"memory_refs_json", "[]"}};
    // The key of this table is the thread and the tag_key together, so the id given is not used.
    // The tag_key is the tag in lower case, Work under work, and a row with the two apart is one
    // of the refused cases.
    if (table == "thread_tag") return {{"thread_id", uuid(1)}, {"tag_key", "work"}, {"tag", "Work"}, {"created_at", when}};
    if (table == "assistant")
        return {{"id", id}, {"builtin", 0}, {"created_at", when}, {"name", "Coach"}, {"avatar", "C"},
                {"system_prompt", "Be kind"}, {"params_json", "{}"}, {"tools_json", "[]"}, {"memory_enabled", 1}};
    if (table == "source_document")
        return {{"id", id}, {"content_hash", "h2"}, {"origin", "o"}, {"corpus_class", "personal"}, {"ingested_at", when},
                {"sensitivity", "normal"}, {"state", "ingested"}};
    // The passage runs from 0 to 1, which fits its one-letter text. Its own number n is left out,
    // as a peer that sends n is one of the refused cases.
    if (table == "document_passage")
        return {{"id", id}, {"source_document_id", uuid(8)}, {"ordinal", 0}, {"text", "p"}, {"char_start", 0},
                {"char_end", 1}, {"created_at", when}};
    if (table == "extraction_run")
        return {{"id", id}, {"source_document_id", uuid(8)}, {"extractor_version", "1"}, {"model_id", "m"},
                {"run_at", when}, {"status", "completed"}};
    if (table == "candidate")
        return {{"id", id}, {"extraction_run_id", uuid(9)}, {"source_document_id", uuid(8)}, {"source_span", "s"},
                {"kind", "preference"}, {"state", "pending"}, {"proposed_content", "tea"}};
    if (table == "memory") return {{"id", id}, {"kind", "preference"}, {"created_at", when}, {"status", "active"}};
    // Supersedes the seeded version uuid(5) of the seeded memory uuid(4), so it continues a chain
    // that is already there. The version chain tests overwrite both columns to build chains of
    // their own.
    if (table == "memory_version")
        return {{"id", id}, {"memory_id", uuid(4)}, {"origin_kind", "user_entry"}, {"effective_from", when},
                {"created_at", when}, {"content", "coffee"}, {"supersedes_version_id", uuid(5)}};
    if (table == "correction_event")
        return {{"id", id}, {"memory_id", uuid(4)}, {"prior_version_id", uuid(5)}, {"actor", "user"},
                {"occurred_at", when}, {"reason", "r"}};
    if (table == "commitment")
        return {{"id", id}, {"origin", "chat"}, {"recorded_at", when}, {"direction", "i_owe"}, {"what", "write"},
                {"to_whom", "Ann"}, {"due_date", "2026-12-30"}, {"status", "open"}};
    if (table == "commitment_history")
        return {{"id", id}, {"commitment_id", uuid(6)}, {"field", "what"}, {"changed_by", "person"},
                {"changed_at", when}, {"old_value", "a"}, {"new_value", "b"}};
    if (table == "relies_on")
        return {{"id", id}, {"commitment_id", uuid(6)}, {"memory_version_id", uuid(5)}, {"created_at", when},
                {"status", "active"}};
    if (table == "commitment_suggestion")
        return {{"id", id}, {"message_id", uuid(2)}, {"ordinal", 0}, {"created_at", when}, {"state", "pending"},
                {"sentence", "I will call"}, {"what", "call"}, {"to_whom", "Ann"}};
    if (table == "person_alias")
        return {{"alias", "Bob"}, {"alias_key", "bob"}, {"created_at", when}, {"canonical", "Robert"}};
    if (table == "consequence_item") return {{"correction_id", uuid(7)}, {"commitment_id", uuid(6)}, {"decision", "keep"}};
    if (table == "correction_affected_commitment") return {{"correction_id", uuid(7)}, {"commitment_id", uuid(6)}};
    if (table == "correction_unchecked_commitment")
        return {{"correction_id", uuid(7)}, {"commitment_id", uuid(6)}, {"cause", "earlier_version_kept"}};
    // The value is JSON text and not a bare word, so the string de keeps its own quotation marks
    // inside the column.
    if (table == "setting") return {{"key", "language"}, {"value_json", "\"de\""}};
    // An unknown table gives an empty row, which the column test asserts against. A newly synced
    // table without a row here stops that test rather than being skipped.
    return {};
}

// Works out the pk a row must travel under from its own columns, after the bad value has been put
// in. A thread_tag row with the tag_key WORK gets uuid(1), the separator and WORK, so key and
// columns agree and the refusal is about the value, not about a mismatch.
std::string key_of(std::string_view table, const Row& row, const std::string& id) {
    const auto& spec = *registry::table(table);
    // A table with one uuid key goes by the id of the case. For the rest the key columns are
    // joined in the registry's order, and each has to hold a text, since it is unwrapped
    // unchecked.
    if (spec.key.size() == 1 && spec.key_kind == registry::KeyKind::Uuid) return id;
    std::string pk;
    for (auto k : spec.key) pk += (pk.empty() ? "" : pair_sep) + *row.value(k).text();
    return pk;
}

// Where a column is carried by a restore: the record kind and its member.
enum class Kind { None, Thread, Message, Assistant, Memory, Version, Correction, Commitment, History, Person };
// The member is the name in the archive's JSON, which is not the column's name throughout: an
// archive has tools_allowed where the table has tools_json. With the kind left at None the restore
// part of a case is skipped.
struct RestoreAt {
    Kind kind = Kind::None;
    std::string_view member;
};

// One bad value for one column. The cases fill the fields by position, so a case that names an
// import door has to spell out the two fields before it, as in {}, true, by_document. A column may
// have several cases, one for each way its value can be wrong.
struct ColumnCase {
    std::string_view table;
    // Together with the table this is what the completeness check looks up: a column of the schema
    // with no case under its exact name fails the test.
    std::string_view column;
    // A value this device would never write there.
    Value bad;
    // Left empty where an archive does not carry the column, or where a restore treats the value
    // in another way than a refusal, as it does with memory wordings that it makes shown.
    RestoreAt restore = {};
    // Whether the app's own writer of the column takes a text from words
    // and must refuse this one too (a note's JSON is written around them).
    bool by_local_writer = true;
    // The import doors that carry the column from a file a person picks.
    unsigned imports = 0;
};

// A file the person picks: a document taken into memory, under its own
// name, or another assistant's chat export, the value as one of the
// person's turns.
enum Import : unsigned { by_document = 1, by_chat_export = 2 };

// The filler is ASCII, so the number of characters equals the number of bytes and one call can
// stand one past a bound of either kind.
std::string chars(std::size_t n, char c = 'x') { return std::string(n, c); }
// Parses as a JSON array of one long string. The brackets and quotation marks add 4 bytes, so
// big_array(300'000) is 300,004 bytes long.
std::string big_array(std::size_t bytes) { return "[\"" + std::string(bytes, 'a') + "\"]"; }

// An id of the right form that no row of the column test has, so a column that points at it is
// well spelled and still has no owner. It has to stay clear of the seeded ids and of the ids the
// cases count up from 101.
const std::string missing = uuid(999);

// A message's attachment list of one entry, its name, size and path given.
std::string attachment_list(const std::string& name, const std::string& bytes = "5", const std::string& path = "",
                            const std::string& extra = "") {
    // The arguments are pasted into the JSON as they stand. The name may therefore hold a JSON
    // escape, the bytes are a bare number of any size, such as 18446744073709551615, which is past
    // a signed 64-bit integer, and extra has to bring its own leading comma. An empty path stands
    // for the good one, made from the entry's id.
    return fmt::format(R"([{{"id":"0123456789abcdef","kind":"document","name":"{}","bytes":{},"mime":"text/plain",)"
                       R"("path":"{}"{}}}])",
                       name, bytes, path.empty() ? "0123456789abcdef/text.txt" : path, extra);
}

// A message's document sources of one entry.
std::string source_list(const std::string& extra, const std::string& file_name = "plan.pdf") {
    // The passage and document ids are uuid(6) and uuid(7), which seed_owners gives to a
    // commitment and a correction. The entry is still taken when it is otherwise good, as the test
    // of entries at their bounds shows: ids inside this list are held to their form, not looked
    // up. The extra text brings its own leading comma here too.
    return fmt::format(R"([{{"passageId":"{}","documentId":"{}","fileName":"{}","quote":"q","charStart":0,)"
                       R"("charEnd":1{}}}])",
                       uuid(6), uuid(7), file_name, extra);
}

// The table that drives two tests: the column test puts its cases through sync, the local writer
// and restore, and the import test takes the cases that name a door. Adding or dropping a case
// that has a local writer or an import door changes the totals those tests check at their end, 47
// and 6.
std::vector<ColumnCase> column_cases() {
    const std::string bel = "a\x07" "b", esc = "\x1b[31mred", lf = "two\nlines";
    // A name that reads in another order than it runs, and one broken by a line separator.
    const std::string turned = "evil\u202Eftp.exe", separated = "a\u2028b";
    // Ten to the eighteenth still fits a signed 64-bit integer, so it reaches the column's rule as
    // a whole number and is refused for its range, not lost in a conversion.
    const Value huge = std::int64_t{1'000'000'000'000'000'000};
    // Each value should be wrong in one way alone: a text one past a length, a well-formed id with
    // no owner, a date too far ahead, a flag of 2. The same value goes through each door the case
    // names, so it must be bad there as well. The texts also end up between single quotation marks
    // in a SQL check, so none may hold that mark.
    return {
        {"thread", "id", Value("not-a-uuid")},
        {"thread", "created_at", future, {Kind::Thread, "created_at"}},
        {"thread", "private", 1},
        {"thread", "title", chars(201), {Kind::Thread, "title"}},
        // A title is a shown name: no control, direction or zero-width character.
        {"thread", "title", bel, {Kind::Thread, "title"}},
        {"thread", "title", Value("\u202e" "krow"), {Kind::Thread, "title"}},
        {"thread", "title", Value("pla\u200bns"), {Kind::Thread, "title"}},
        {"thread", "assistant_id", missing},
        {"thread", "model_ref", chars(301), {Kind::Thread, "model_ref"}},
        {"thread", "params_json", R"({"temperature":9})"},
        {"thread", "pinned", 2},
        {"thread", "archived", 2},
        {"thread", "updated_at", future, {Kind::Thread, "updated_at"}},
        {"thread", "updated_at", Value("zzzz"), {Kind::Thread, "updated_at"}},
        {"thread", "model_ref", bel, {Kind::Thread, "model_ref"}},
        {"thread", "active_leaf_id", missing},
        {"thread", "summary", chars(1201), {Kind::Thread, "summary"}},
        {"thread", "summary_through_id", missing},
        {"thread", "folder", bel, {Kind::Thread, "folder"}},
        {"message", "id", Value("m1")},
        {"message", "thread_id", missing},
        {"message", "authored_parent_id", missing},
        {"message", "role", Value("wizard")},
        {"message", "created_at", future, {Kind::Message, "created_at"}},
        {"message", "created_at", chars(1'000'000, 'z'), {Kind::Message, "created_at"}},
        {"message", "fork", Value("sideways")},
        {"message", "content", chars(400'001), {Kind::Message, "content"}},
        {"message", "reasoning", chars(400'001), {Kind::Message, "reasoning"}},
        {"message", "finish", lf, {Kind::Message, "finish"}},
        {"message", "tokens_in", huge},
        {"message", "tokens_out", huge},
        {"message", "tps", chars(400'000)},
        {"message", "ttft_ms", -1},
        {"message", "load_ms", -1},
        {"message", "thinking_ms", huge},
        {"message", "model_ref", chars(301), {Kind::Message, "model_ref"}},
        {"message", "model_label", esc, {Kind::Message, "model_label"}},
        {"message", "notice_kind", lf, {Kind::Message, "notice_kind"}},
        {"message", "notice_text", chars(2'001), {Kind::Message, "notice_text"}},
        {"message", "document_sources_json", Value("not json{"), {Kind::Message, "document_sources_json"}},
        {"message", "memory_refs_json", big_array(300'000), {Kind::Message, "memory_refs_json"}},
        {"message", "no_covering_memory", 2},
        {"message", "memories_available", -1},
        {"message", "attachments_json", Value("{}"), {Kind::Message, "attachments_json"}},
        // Each entry of a list column is held to the form its write gives it.
        {"message", "attachments_json", attachment_list("evil\u202Eftp.exe"), {Kind::Message, "attachments_json"}},
        {"message", "attachments_json", attachment_list("bell\\u0007.txt"), {Kind::Message, "attachments_json"}},
        {"message", "attachments_json", attachment_list("a.txt", "18446744073709551615"),
         {Kind::Message, "attachments_json"}},
        {"message", "attachments_json", attachment_list("a.txt", "5", "../../../etc/passwd"),
         {Kind::Message, "attachments_json"}},
        {"message", "attachments_json", attachment_list("a.txt", "5", "", R"(,"colour":"red")"),
         {Kind::Message, "attachments_json"}},
        {"message", "memory_refs_json", Value(R"([{"memoryId":"junk","snippet":"x","profile":false}])"),
         {Kind::Message, "memory_refs_json"}},
        {"message", "memory_refs_json",
         Value(fmt::format(R"([{{"memoryId":"{}","snippet":"two\nlines","profile":false}}])", uuid(5))),
         {Kind::Message, "memory_refs_json"}},
        {"message", "document_sources_json", source_list(R"x(,"url":"javascript:alert(1)")x"),
         {Kind::Message, "document_sources_json"}},
        {"message", "document_sources_json", source_list("", "bad\\u0007name.pdf"), {Kind::Message, "document_sources_json"}},
        // A text file's bound plus one byte (5 MB), a picture kept as a
        // document's type, a snippet one past its 160 characters, and a
        // source that ends before it starts.
        {"message", "attachments_json", attachment_list("a.txt", "5242881"), {Kind::Message, "attachments_json"}},
        {"message", "attachments_json",
         Value(R"([{"id":"0a11","kind":"image","name":"p.png","bytes":5,"mime":"application/pdf","path":"0a11/p.png"}])"),
         {Kind::Message, "attachments_json"}},
        {"message", "memory_refs_json",
         Value(fmt::format(R"([{{"memoryId":"{}","snippet":"{}","profile":false}}])", uuid(5), std::string(161, 's'))),
         {Kind::Message, "memory_refs_json"}},
        {"message", "document_sources_json",
         Value(fmt::format(R"([{{"passageId":"{}","documentId":"{}","fileName":"plan.pdf","quote":"q","charStart":9,"charEnd":1}}])",
                           uuid(6), uuid(7))),
         {Kind::Message, "document_sources_json"}},
        // A source's name past a document's origin, its quote past a
        // passage's text and its end past any passage's end.
        {"message", "document_sources_json", source_list("", chars(301)), {Kind::Message, "document_sources_json"}},
        {"message", "document_sources_json",
         Value(fmt::format(R"([{{"passageId":"{}","documentId":"{}","fileName":"plan.pdf","quote":"{}","charStart":0,"charEnd":1}}])",
                           uuid(6), uuid(7), chars(100'001, 'q'))),
         {Kind::Message, "document_sources_json"}},
        {"message", "document_sources_json",
         Value(fmt::format(R"([{{"passageId":"{}","documentId":"{}","fileName":"plan.pdf","quote":"q","charStart":0,"charEnd":2147483648}}])",
                           uuid(6), uuid(7))),
         {Kind::Message, "document_sources_json"}},
        {"message", "withheld_from_context", 2},
        {"message", "compare_answer", 2},
        {"message", "parent_id", missing},
        {"message", "n", 7},
        {"thread_tag", "thread_id", missing},
        {"thread_tag", "tag_key", Value("WORK")},
        {"thread_tag", "tag", "\u202e" "krow\x07"},
        {"thread_tag", "created_at", future},
        {"assistant", "id", Value("tolvar")},
        {"assistant", "builtin", 1},
        {"assistant", "created_at", future, {Kind::Assistant, "created_at"}},
        {"assistant", "name", esc, {Kind::Assistant, "name"}},
        {"assistant", "avatar", lf, {Kind::Assistant, "avatar"}},
        {"assistant", "system_prompt", chars(100'001), {Kind::Assistant, "system_prompt"}},
        {"assistant", "default_model_ref", chars(301), {Kind::Assistant, "default_model_ref"}},
        {"assistant", "params_json", Value("[1]")},
        {"assistant", "tools_json", Value("[1,2]")},
        {"assistant", "memory_enabled", 2},
        {"assistant", "updated_at", future, {Kind::Assistant, "updated_at"}},
        {"source_document", "id", Value("doc")},
        {"source_document", "content_hash", Value("a b")},
        {"source_document", "origin", chars(301), {}, true, by_document},
        {"source_document", "origin", esc, {}, true, by_document},
        {"source_document", "corpus_class", Value("secret")},
        {"source_document", "ingested_at", future},
        {"source_document", "sensitivity", bel},
        {"source_document", "state", Value("lost")},
        {"document_passage", "id", Value("p")},
        {"document_passage", "source_document_id", missing},
        {"document_passage", "ordinal", -1},
        {"document_passage", "text", chars(100'001), {}, true, by_document | by_chat_export},
        {"document_passage", "char_start", -1},
        {"document_passage", "char_end", huge},
        {"document_passage", "created_at", future},
        {"document_passage", "n", 3},
        {"extraction_run", "id", Value("r")},
        {"extraction_run", "source_document_id", missing},
        {"extraction_run", "extractor_version", lf},
        {"extraction_run", "model_id", bel},
        {"extraction_run", "run_at", future},
        {"extraction_run", "status", Value("odd")},
        {"extraction_run", "ended_at", future},
        {"extraction_run", "candidates_written", -1},
        {"extraction_run", "quarantined_written", huge},
        {"extraction_run", "dropped_count", -1},
        {"candidate", "id", Value("c")},
        {"candidate", "extraction_run_id", missing},
        {"candidate", "source_document_id", missing},
        {"candidate", "source_span", chars(65)},
        {"candidate", "kind", Value("odd")},
        {"candidate", "released_from_candidate_id", missing},
        {"candidate", "state", Value("odd")},
        {"candidate", "proposed_content", chars(10'001), {}, true, by_document},
        {"candidate", "accepted_content", chars(10'001)},
        // Memory text is a paragraph: its lines stay, what reorders or hides words does not.
        {"candidate", "proposed_content", Value("ab\u202Edc.exe"), {}, true, by_document},
        {"candidate", "accepted_content", Value("tea\u2066 at four\u2069")},
        {"candidate", "resolved_by", lf},
        {"candidate", "resolved_at", future},
        {"memory", "id", Value("m")},
        {"memory", "kind", Value("odd")},
        {"memory", "created_at", future, {Kind::Memory, "created_at"}},
        {"memory", "created_at", Value("zzzz"), {Kind::Memory, "created_at"}},
        {"memory", "recorded_at", future},
        {"memory", "valid_from", chars(1'000'000, 'z')},
        {"memory", "source", Value("odd")},
        {"memory", "status", Value("odd")},
        {"memory", "use_in_answers", 2},
        {"memory", "valid_to", Value("zzzz")},
        {"memory", "superseded_by", missing},
        {"memory", "current_version_id", Value("not an id")},
        {"memory", "source_class", Value("odd")},
        {"memory", "has_content", 1},
        {"memory_version", "id", Value("v")},
        {"memory_version", "memory_id", missing},
        {"memory_version", "origin_kind", Value("odd")},
        {"memory_version", "origin_ref", chars(301)},
        {"memory_version", "supersedes_version_id", Value("not an id")},
        {"memory_version", "effective_from", future, {Kind::Version, "effective_from"}},
        {"memory_version", "created_at", future, {Kind::Version, "created_at"}},
        {"memory_version", "content", chars(10'001), {Kind::Version, "content"}},
        // A restore makes these shown, as the store's upgrade makes an older
        // store's; a wording that is nothing else stays refused by it.
        {"memory_version", "content", Value("ab\u202Edc.exe")},
        {"memory_version", "content", Value("two\nlines\u200B")},
        {"memory_version", "content", Value("\u202E\u200B"), {Kind::Version, "content"}},
        {"memory_version", "retired_at", future},
        {"correction_event", "id", Value("ce")},
        {"correction_event", "memory_id", missing},
        {"correction_event", "prior_version_id", missing},
        {"correction_event", "actor", lf},
        {"correction_event", "occurred_at", future, {Kind::Correction, "occurred_at"}},
        {"correction_event", "reason", chars(10'001), {Kind::Correction, "reason"}},
        {"correction_event", "reason", Value("wrong\u202Atext")},
        {"correction_event", "reason", Value("\u202A"), {Kind::Correction, "reason"}},
        {"commitment", "id", Value("k")},
        {"commitment", "origin", lf},
        {"commitment", "recorded_at", future, {Kind::Commitment, "recorded_at"}},
        {"commitment", "direction", Value("sideways")},
        {"commitment", "series_id", chars(1'000, 'z')},
        {"commitment", "merged_into", Value("not an id")},
        {"commitment", "what", chars(10'001), {Kind::Commitment, "what"}},
        {"commitment", "to_whom", lf, {Kind::Commitment, "to_whom"}},
        {"commitment", "due_date", chars(1'000'000, 'z')},
        {"commitment", "repeat", Value("hourly")},
        {"commitment", "status", Value("odd")},
        {"commitment", "note", Value("not json{"), {Kind::Commitment, "note"}, false},
        {"commitment", "note", Value(R"([{"added_at":1,"text":")" + chars(10'001) + R"("}])")},
        {"commitment_history", "id", Value("h")},
        {"commitment_history", "commitment_id", missing},
        {"commitment_history", "field", lf},
        // Only the fields and the authors the ledger's own writes name.
        {"commitment_history", "field", Value("colour"), {Kind::History, "field"}},
        {"commitment_history", "field", Value("What"), {Kind::History, "field"}},
        {"commitment_history", "changed_by", bel},
        {"commitment_history", "changed_by", Value("user"), {Kind::History, "changed_by"}},
        {"commitment_history", "changed_by", Value("mallory"), {Kind::History, "changed_by"}},
        {"commitment_history", "changed_by", Value(""), {Kind::History, "changed_by"}},
        {"commitment_history", "changed_at", future, {Kind::History, "changed_at"}},
        {"commitment_history", "old_value", chars(10'001), {Kind::History, "old_value"}},
        {"commitment_history", "new_value", chars(10'001), {Kind::History, "new_value"}},
        {"relies_on", "id", Value("l")},
        {"relies_on", "commitment_id", missing},
        {"relies_on", "memory_version_id", missing},
        {"relies_on", "created_at", future},
        {"relies_on", "status", Value("odd")},
        {"relies_on", "retired_at", future},
        {"commitment_suggestion", "id", Value("s")},
        {"commitment_suggestion", "message_id", missing},
        {"commitment_suggestion", "ordinal", -1},
        {"commitment_suggestion", "created_at", future},
        {"commitment_suggestion", "state", Value("odd")},
        {"commitment_suggestion", "commitment_id", missing},
        {"commitment_suggestion", "sentence", chars(10'001)},
        {"commitment_suggestion", "what", chars(10'001)},
        {"commitment_suggestion", "to_whom", turned},
        {"commitment_suggestion", "due_date", Value("zzzz")},
        {"commitment_suggestion", "decided_at", future},
        {"person_alias", "alias", bel, {Kind::Person, "alias"}},
        {"person_alias", "created_at", future, {Kind::Person, "created_at"}},
        {"person_alias", "canonical", separated, {Kind::Person, "canonical"}},
        // Lower-case, but another name's key: "Bob" held under it would be a
        // second record of Bob beside a device that keys him right.
        {"person_alias", "alias_key", Value("robert")},
        {"consequence_item", "correction_id", missing},
        {"consequence_item", "commitment_id", missing},
        {"consequence_item", "decision", Value("odd")},
        {"consequence_item", "not_related", 2},
        {"consequence_item", "decided_at", future},
        {"correction_affected_commitment", "correction_id", missing},
        {"correction_affected_commitment", "commitment_id", missing},
        {"correction_unchecked_commitment", "correction_id", missing},
        {"correction_unchecked_commitment", "commitment_id", missing},
        {"correction_unchecked_commitment", "cause", Value("odd")},
        {"setting", "key", Value("local_server")},
        {"setting", "value_json", Value("not json{")},
        {"setting", "updated_at", future},
    };
}

// The same value through this device's own writer of the column, where the
// app has one; nothing where no local write takes the column from words of
// a person or a model.
std::optional<Result<>> local_write(db::Connection& conn, std::string_view table, std::string_view column,
                                    const std::string& bad) {
    // Writers return results of different types. This drops what was written and keeps the error,
    // so callers see two levels: an empty optional says that no writer takes this column, and a
    // filled one holds the success or the refusal.
    auto done = [](auto written) -> std::optional<Result<>> {
        if (written) return Result<>{};
        return Result<>(std::unexpected(std::move(written).error()));
    };
    // Creates a new thread with the value in the column under test and a plain title otherwise, so
    // the refusal cannot come from the other field.
    if (table == "thread" && (column == "title" || column == "model_ref")) {
        chat::NewThread t{"t", std::nullopt, std::nullopt};
        (column == "title" ? t.title : t.model_ref.emplace()) = bad;
        // A refused create must leave no thread behind, which the caller checks by counting the
        // rows that hold the bad value before and after.
        return done(chat::ThreadStore(conn).create(t, false));
    }
    // The setters work on the seeded message uuid(2), so seed_owners has to have run. Message
    // columns with no branch here, such as finish or created_at, fall through to the empty result
    // at the end.
    if (table == "message") {
        chat::MessageStore m(conn);
        const std::string at = uuid(2);
        // Content goes in with a new message in the seeded thread uuid(1), not by changing the
        // seeded one.
        if (column == "content") {
            chat::NewMessage n;
            n.content = bad;
            return done(m.append(uuid(1), at, n));
        }
        if (column == "reasoning") return done(m.set_reasoning(at, bad));
        if (column == "attachments_json") return done(m.set_attachments_json(at, bad));
        if (column == "memory_refs_json") return done(m.set_memory_refs(at, bad));
        if (column == "document_sources_json") return done(m.set_document_sources(at, bad));
        if (column == "model_ref") return done(m.set_model_ref(at, bad));
        if (column == "model_label") return done(m.set_model_label(at, bad));
        // A notice is written as a kind and a text together. The half that is not under test gets
        // one plain letter, so the refusal has to be about the other half.
        if (column == "notice_kind") return done(m.set_notice(at, std::pair{bad, std::string("n")}));
        if (column == "notice_text") return done(m.set_notice(at, std::pair{std::string("k"), bad}));
    }
    // A draft needs a good name before another of its fields can be tried, so Coach is set first
    // and replaced when the name itself is the case. Columns a draft does not take from words,
    // such as tools_json, leave with no writer.
    if (table == "assistant") {
        assistants::AssistantDraft d;
        d.name = "Coach";
        if (column == "name") d.name = bad;
        else if (column == "avatar") d.avatar = bad;
        else if (column == "system_prompt") d.system_prompt = bad;
        else if (column == "default_model_ref") d.default_model_ref = bad;
        else return std::nullopt;
        return done(assistants::AssistantStore(conn).create(d));
    }
    // The wording of a version is written by remembering it as a new memory; its refusal comes
    // back the same way as that of a plain setter.
    if (table == "memory_version" && column == "content")
        return done(memory::remember(conn, bad, MemoryKind::preference, "local-content"));
    // The reason is tried through a whole correction of the seeded memory uuid(4). The new
    // wording, green tea, is good, so what is refused can be the reason alone.
    if (table == "correction_event" && column == "reason")
        return done(memory::correct(conn, uuid(4), "green tea", MemoryKind::preference, "", std::string_view(bad),
                                    "local-reason"));
    // Records a new commitment with good values for whichever of the two fields is not under test.
    if (table == "commitment" && (column == "what" || column == "to_whom"))
        return done(ledger::record_with_repeat(conn, column == "what" ? bad : "call", column == "to_whom" ? bad : "Ann",
                                               "2026-12-30", {}, fmt::format("local-{}", column), std::nullopt));
    // The writer takes the words of one note and builds the JSON around them. The case whose list
    // holds a note of 10,001 characters is handed over whole, brackets included, and so is over
    // the length of one note here too. The case that is merely not JSON would be an ordinary note,
    // which is why it is marked as not for the local writer.
    if (table == "commitment" && column == "note") return done(ledger::add_note(conn, uuid(6), bad, "local-note"));
    // Reached from the end of the column test with names given there, since schedules have no
    // cases in the table.
    if (table == "schedule" && (column == "name" || column == "expression"))
        return done(schedules::upsert_schedule(conn, std::nullopt, column == "name" ? bad : "Tea",
                                               column == "expression" ? bad : "0 7 * * *", "what_is_due", true));
    // No writer for this column: the caller skips the local part and does not count it.
    return std::nullopt;
}

// A local writer's refusal says which column, or how long it may be.
void expect_refused_for(const Result<>& written, std::string_view column) {
    // A fatal check in a helper leaves the helper, not the test that called it. That is enough to
    // keep the lines below from asking a success for its error, and the test goes on to the next
    // case.
    ASSERT_FALSE(written) << "the local write took it";
    // An error of this type tells the length that was passed, so it is accepted without the
    // column's name; any other refusal has to name the column.
    if (written.error().is<errors::TooLong>()) return;
    EXPECT_NE(written.error().message().find(column), std::string::npos) << written.error().message();
}

// What must hold after each attempt. Both halves are needed: SQLite's integrity check does not
// report rows whose foreign key points nowhere, so those are counted apart.
struct Whole {
    std::string integrity;
    std::int64_t broken_keys;
};
// The foreign key check looks at the stored rows whether or not keys are enforced on the
// connection. That matters because rows from elsewhere are applied with foreign keys off.
Whole whole(db::Connection& conn) {
    return {text(conn, "PRAGMA integrity_check"), count(conn, "SELECT count(*) FROM pragma_foreign_key_check")};
}

// The same column as a restore carries it, in an archive of one record.
std::map<std::string, std::string, std::less<>> archive_with(RestoreAt at, const Value& bad) {
    // Builds a complete archive whose records point at each other: message to thread, version and
    // correction to memory, history inside its commitment. One member of one record is then
    // replaced by the bad value, so the rest of the archive stays good. With Kind::None the
    // archive is good throughout.
    auto to_json = [](const Value& v) -> json::Value {
        // A text becomes a JSON string and an integer a JSON number, so the archive carries the
        // value with the type the column would have; any other value becomes null.
        if (const auto* t = v.text()) return *t;
        if (const auto* i = v.integer()) return *i;
        return nullptr;
    };
    // The ids from 300 up are the archive's own. It is merged into a fresh store, so its records
    // do not meet seeded ones.
    json::Value thread = {{"id", uuid(300)}, {"title", "t"}, {"created_at", when}, {"updated_at", when}};
    json::Value message = {{"id", uuid(301)}, {"thread_id", uuid(300)}, {"role", "user"}, {"content", "hi"}, {"created_at", when}};
    json::Value version = {{"id", uuid(303)}, {"memory_id", uuid(302)}, {"content", "tea"}, {"origin_kind", "user_entry"},
                           {"effective_from", when}, {"created_at", when}};
    json::Value memory = {{"id", uuid(302)}, {"kind", "preference"}, {"status", "active"}, {"created_at", when}};
    json::Value correction = {{"id", uuid(304)}, {"memory_id", uuid(302)}, {"prior_version_id", uuid(303)},
                              {"actor", "user"}, {"occurred_at", when}};
    // A history entry carries no commitment id, because it is nested in the commitment it belongs
    // to.
    json::Value history = {{"id", uuid(306)}, {"field", "what"}, {"changed_by", "person"}, {"changed_at", when}};
    json::Value commitment = {{"id", uuid(305)}, {"what", "call"}, {"to_whom", "Ann"}, {"due_date", "2026-12-30"},
                              {"status", "open"}, {"origin", "chat"}, {"recorded_at", when}};
    json::Value person = {{"alias", "Bob"}, {"canonical", "Robert"}, {"created_at", when}};
    // An archive spells an assistant in its own way: params and tools_allowed as JSON values and
    // the flags as true or false, where the table has JSON texts and numbers. The member in a case
    // has to be the name used here.
    json::Value assistant = {{"id", uuid(307)}, {"name", "Coach"}, {"avatar", "C"}, {"system_prompt", "p"},
                             {"params", json::Value::object()}, {"tools_allowed", json::Value::array()},
                             {"memory_enabled", true}, {"builtin", false}, {"created_at", when}, {"updated_at", when}};
    const std::string m(at.member);
    // Assigning to a member replaces a good value or adds one the record did not have, such as a
    // message's notice_kind.
    switch (at.kind) {
        case Kind::Thread: thread[m] = to_json(bad); break;
        case Kind::Message: message[m] = to_json(bad); break;
        case Kind::Memory: memory[m] = to_json(bad); break;
        case Kind::Version: version[m] = to_json(bad); break;
        case Kind::Correction: correction[m] = to_json(bad); break;
        case Kind::Commitment: commitment[m] = to_json(bad); break;
        case Kind::History: history[m] = to_json(bad); break;
        case Kind::Person: person[m] = to_json(bad); break;
        case Kind::Assistant: assistant[m] = to_json(bad); break;
        case Kind::None: break;
    }
    // The nested lists take copies, so they must be put in after the switch. Built earlier, they
    // would hold the version and the history as they were before the bad value, and those cases
    // would test a good archive.
    memory["versions"] = json::Value::array({version});
    commitment["history"] = json::Value::array({history});
    commitment["links"] = json::Value::array();
    // Wraps one list as a file of the export with its format name, so the chats file says
    // tolvar-chats. The memories file holds two lists, memories and corrections, and is therefore
    // written out by hand below.
    auto file = [](std::string_view name, std::string_view list, json::Value items) {
        return json::dump(json::Value{{"format", fmt::format("tolvar-{}", name)}, {std::string(list), std::move(items)}});
    };
    return {{"README.md", "# Tolvar: everything export\n"},
            {"chats.json", file("chats", "threads", json::Value::array({json::Value{{"thread", thread}, {"messages", json::Value::array({message})}}}))},
            {"memories.json", json::dump(json::Value{{"format", "tolvar-memories"},
                                                     {"memories", json::Value::array({memory})},
                                                     {"corrections", json::Value::array({correction})}})},
            {"commitments.json", file("commitments", "commitments", json::Value::array({commitment}))},
            {"people.json", file("people", "person_aliases", json::Value::array({person}))},
            {"assistants.json", file("assistants", "assistants", json::Value::array({assistant}))}};
}

// Works in three parts. The first compares schema, rules and cases, so a column added to the store
// without them fails. The second puts each case through sync, the local writer and a restore. The
// last tries the schedules, which have a writer and rules but are not in the sync registry.
TEST(RecordsFromElsewhere, EveryColumnALocalWriteRefusesIsKeptOutBySyncAndRestore) {
    const auto table = column_cases();
    // Pairs of table and column, so several cases for one column count as one entry.
    std::set<std::pair<std::string, std::string>> listed;
    for (const auto& c : table) listed.emplace(c.table, c.column);

    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    seed_owners(b.conn);
    int n = 100;
    int local = 0;
    // Every column of every synced table, and of the schedules a restore
    // brings, from the store's own schema: each has a rule of its kind,
    // which takes no text past every bound, and a case that each door refuses.
    std::vector<std::string_view> tables{"schedule"};
    for (const auto& spec : registry::tables()) tables.push_back(spec.name);
    // One byte more than a million, so a rule that refuses it does have some bound or form. It is
    // a check of each column's rule alone, with no row around it.
    const std::string too_big(1'000'001, 'z');
    for (auto name : tables) {
        std::vector<std::string> columns;
        // Asks the store itself for its columns, so the test follows a change of the schema
        // without a list to keep up to date.
        auto r = b.conn.for_each(fmt::format("SELECT name FROM pragma_table_info('{}')", name),
                                 [&](db::Statement& s) { columns.push_back(s.text(0)); });
        ASSERT_TRUE(r);
        ASSERT_FALSE(columns.empty()) << name;
        const auto* rules = record_rules(name);
        ASSERT_NE(rules, nullptr) << name << " has no rules";
        for (const auto& column : columns) {
            const auto* rule = rules->rule(column);
            // These checks do not stop the loop, so one run shows all the columns that lack a rule
            // or a case, and the condition below keeps a missing rule from being used.
            EXPECT_NE(rule, nullptr) << name << "." << column << " has no rule";
            if (rule) {
                EXPECT_TRUE(records::refusal(*rule, records::Cell(too_big), wall_now_ms()))
                    << name << "." << column << " takes anything";
            }
            // Schedules do not sync and have no cases in the table; two of their columns are tried
            // through their writer at the end of the test.
            if (name != "schedule") {
                EXPECT_TRUE(listed.contains({std::string(name), column}))
                    << name << "." << column << " has no case: give it a value a local write refuses";
            }
        }
    }

    for (const auto& c : table) {
        SCOPED_TRACE(fmt::format("{}.{}", c.table, c.column));
        // A new id for each case, the first being uuid(101), so a row left by one case could not
        // be taken for the row of another.
        const std::string id = uuid(++n);
        Row row = base_row(c.table, id);
        ASSERT_FALSE(row.empty());
        // Replaces the good value, or adds the column where the base row does not name it.
        row.insert_or_assign(std::string(c.column), c.bad);
        // A setting travels under the key language even when its key column says local_server:
        // there the mismatch between the two is the thing to be refused.
        std::string pk = c.table == "setting" ? "language" : key_of(c.table, row, id);
        // For a bad id the key has to be the same bad id. Under a good key the row would be
        // refused for a mismatch, and the form of the id would not be tested.
        if (c.column == "id") pk = *c.bad.text();
        const auto* spec = registry::table(c.table);
        const std::string key_column(spec->key[0]);
        // Counts the rows that hold exactly the bad value. It is pasted into the statement as a
        // quoted text or a bare integer, so a case's value has to be one of the two.
        const auto stored_sql = fmt::format("SELECT count(*) FROM {} WHERE {} IS {}", c.table, c.column,
                                            c.bad.text() ? fmt::format("'{}'", *c.bad.text())
                                                          : std::to_string(*c.bad.integer()));
        // Taken before the attempt, because rows already in the store may hold the same value, a
        // flag of 1 for instance. The checks compare with this number and not with zero.
        const auto before = count(b.conn, stored_sql);
        // Each case is a batch of its own, so a refusal of the whole batch cannot hide what
        // happens to another case.
        auto applied = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), {live(c.table, pk, row)});
        // Refused, held for what it names, or the whole batch refused: never stored.
        if (applied) {
            // A row may be waiting for an owner that is not here instead of being refused, as with
            // the id uuid(999). Both count as not applied, so this does not ask for a refusal.
            EXPECT_EQ(applied->applied, 0u) << (applied->refusals.empty() ? "" : applied->refusals[0].text());
        }
        EXPECT_EQ(count(b.conn, stored_sql), before);
        const auto w = whole(b.conn);
        EXPECT_EQ(w.integrity, "ok");
        EXPECT_EQ(w.broken_keys, 0);
        // Empties the waiting rows between cases. Left there, they would be carried along through
        // the rest of the loop, and the large values among them would use up the room that waiting
        // rows have.
        exec(b.conn, "DELETE FROM sync_held");

        // The local writers take words, so cases with a number skip this part, as do the cases
        // marked as not for the writer.
        if (const auto* text = c.bad.text(); text && c.by_local_writer)
            if (auto written = local_write(b.conn, c.table, c.column, *text)) {
                // Counted only where a writer exists, so the total at the end notices when
                // local_write loses a branch.
                ++local;
                expect_refused_for(*written, c.column);
                // Being refused is not enough: the writer must not have stored the value before it
                // said no.
                EXPECT_EQ(count(b.conn, stored_sql), before);
            }

        if (c.restore.kind == Kind::None) continue;
        // A new store for each restored case, so the value must be found zero times afterwards and
        // nothing from the sync part can be mistaken for it.
        SyncFile fresh(false);
        // Reading the archive has to succeed even with the bad value in it. The refusal belongs to
        // the merge, which can pass over one record and still take the others.
        auto read = backup::restore::read_backup_files(archive_with(c.restore, c.bad), true);
        ASSERT_TRUE(read) << read.error().message();
        const backup::restore::Progress report = [](std::uint32_t, std::uint32_t) {};
        backup::restore::ProgressCount progress{report, 0, 7};
        // The merge succeeds as a whole. What shows the refusal is that a record was passed over
        // by name and that the value is nowhere in its column.
        auto counts = backup::restore::merge(fresh.conn, *read, progress);
        ASSERT_TRUE(counts) << counts.error().message();
        EXPECT_FALSE(counts->passed_over.named.empty()) << "the record refused is named";
        EXPECT_EQ(count(fresh.conn, stored_sql), 0);
        const auto f = whole(fresh.conn);
        EXPECT_EQ(f.integrity, "ok");
        EXPECT_EQ(f.broken_keys, 0);
    }

    // Schedules do not sync; the app's writer keeps to the same rules.
    const std::string esc = "\x1b[31mred";
    const auto schedules = count(b.conn, "SELECT count(*) FROM schedule");
    // An escape sequence in the name and an expression of 301 characters: one value wrong by its
    // characters, one by its length.
    for (const auto& [column, bad] : {std::pair{"name", esc}, std::pair{"expression", chars(301)}}) {
        SCOPED_TRACE(fmt::format("schedule.{}", column));
        auto written = local_write(b.conn, "schedule", column, bad);
        // Asks whether a writer was found at all, not whether it succeeded; the refusal itself is
        // checked two lines further down.
        ASSERT_TRUE(written);
        ++local;
        expect_refused_for(*written, column);
    }
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM schedule"), schedules);
    // Made up of 6 thread, 25 message, 4 assistant, 4 memory version, 3 correction and 3
    // commitment cases, which is 45, and the 2 schedule columns. A case added for a column with a
    // writer has to raise the number; a total that falls without a case being dropped means a
    // branch of local_write no longer matches.
    EXPECT_EQ(local, 47) << "a local writer was left out of the cases";
}

// A list entry at each of its bounds is what a write here makes: taken by
// the local write and from a peer alike, so the bounds refuse no more than
// they must.
TEST(RecordsFromElsewhere, ListEntriesAtTheirBoundsAreTakenLikeALocalWrite) {
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    seed_owners(b.conn);
    // The partners of refused cases in column_cases, which stand one further on: 5,242,880 bytes
    // is 5 times 1024 times 1024 and is taken, 5,242,881 is refused; a snippet of 160 characters
    // is taken, 161 refused; an end of 2,147,483,647 is taken, one more refused. A source may also
    // end where it starts, at 4 and 4. Moving a bound means changing both places.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"attachments_json", attachment_list("a.txt", "5242880")},
        {"attachments_json",
         R"([{"id":"0a12","kind":"image","name":"p.png","bytes":10485760,"mime":"image/png","path":"0a12/p.png"},)"
         R"({"id":"0a13","kind":"document","name":"r.pdf","bytes":33554432,"mime":"application/pdf","path":"0a13/r.pdf"}])"},
        {"memory_refs_json", fmt::format(R"([{{"memoryId":"{}","snippet":"{}","profile":true}}])", uuid(5), std::string(160, 's'))},
        {"document_sources_json",
         fmt::format(R"([{{"passageId":"{}","documentId":"{}","fileName":"plan.pdf","quote":"q","charStart":4,"charEnd":4}}])",
                     uuid(6), uuid(7))},
        // A document's longest origin (in letters of two bytes), a passage's
        // longest text and the last position a passage ends at.
        {"document_sources_json",
         fmt::format(R"([{{"passageId":"{}","documentId":"{}","fileName":"{}","quote":"{}","charStart":0,)"
                     R"("charEnd":2147483647}}])",
                     uuid(6), uuid(7), [] {
                         // Three hundred letters that take two bytes each in UTF-8 make 600 bytes.
                         // The name is taken, so its bound of 300 counts characters; a count in
                         // bytes would stop at half of them.
                         std::string name;
                         for (int i = 0; i < 300; ++i) name += "ب";
                         return name;
                     }(), std::string(100'000, 'q'))},
    };
    int n = 300;
    for (const auto& [column, list] : cases) {
        SCOPED_TRACE(column + " " + list);
        // Overwrites the list on the seeded message, while the peer's copy below comes in as a new
        // message. The two attempts do not touch the same row.
        auto written = local_write(b.conn, "message", column, list);
        ASSERT_TRUE(written);
        // The outer optional was checked above, so this looks at the write itself. The error is
        // read only when the check fails, since the streamed part of a passing check is not run.
        EXPECT_TRUE(*written) << written->error().message();
        const std::string id = uuid(++n);
        Row row = base_row("message", id);
        row.insert_or_assign(column, list);
        auto applied = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), {live("message", id, row)});
        ASSERT_TRUE(applied) << applied.error().message();
        // Checked before the applied count, so a failure shows the reason the entry was refused
        // for and not just a wrong number.
        EXPECT_EQ(applied->refused, 0u) << (applied->refusals.empty() ? "" : applied->refusals[0].text());
        EXPECT_EQ(applied->applied, 1u);
        // Compares the whole text, so a list that was taken but cut or rewritten on the way in
        // would fail too.
        EXPECT_EQ(count(b.conn, fmt::format("SELECT count(*) FROM message WHERE id = '{}' AND {} = '{}'", id, column, list)), 1);
    }
}

// A removal from elsewhere runs with foreign keys off: the embedding
// engine's refusals of a memory's versions and of a document's passages go
// with them all the same.
TEST(RecordsFromElsewhere, ARemovalFromElsewhereTakesTheEmbeddingRefusalsOfItsRows) {
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    seed_owners(b.conn);
    // The first refusal hangs on the seeded version uuid(5), the second on a passage. A passage is
    // named there by its number n, which the store gives out, so the statement looks it up by the
    // passage's id and does not assume a value.
    exec(b.conn, fmt::format("INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at) VALUES "
                             "('{0}', '{1}', 0, 'p', '{2}'); INSERT INTO embedding_refusal (version_id, model_id, "
                             "sha256) VALUES ('{3}', 'm', 'd'); INSERT INTO embedding_refusal (passage_n, model_id, "
                             "sha256) SELECT n, 'm', 'd' FROM document_passage WHERE id = '{0}';",
                             uuid(20), uuid(8), when, uuid(5)));
    // Makes sure both refusals are in place first; otherwise the zero at the end would prove
    // nothing.
    ASSERT_EQ(count(b.conn, "SELECT count(*) FROM embedding_refusal"), 2);
    // One second past now, so the deletions are newer than the seeding that was just done and win
    // over it.
    const Stamp later{peer, static_cast<std::uint64_t>(wall_now_ms()) + 1000, 0};
    // The batch names the two owners alone, the memory and the document. Versions, passages and
    // refusals are not named in it, so they have to go as a consequence of their owner's removal.
    auto applied = sqlite_store::apply_incoming_batch(
        b.conn, peer, wall_now_ms(),
        {IncomingRow::deletion(*registry::table("memory"), uuid(4), later),
         IncomingRow::deletion(*registry::table("source_document"), uuid(8), later)});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->refused, 0u) << (applied->refusals.empty() ? "" : applied->refusals[0].text());
    // The memory's version must be gone as well, as the refusal hanging on it would otherwise have
    // lost its row's owner and not the row.
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM memory_version"), 0);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM embedding_refusal"), 0);
}

// What a picked file carries into synced tables passes the same rules: each
// import door, from its own entry point, refuses the hostile value or cuts
// it to fit, and nothing stored breaks its column's rule.
TEST(RecordsFromElsewhere, WhatAnImportedFileCarriesIsHeldToTheSameRules) {
    int doors = 0;
    for (const auto& c : column_cases()) {
        // The doors of a case are bits, so a case that names both, like the passage text, runs
        // twice, each time in a store of its own.
        for (const unsigned door : {by_document, by_chat_export}) {
            if (!(c.imports & door)) continue;
            ++doors;
            SCOPED_TRACE(fmt::format("{}.{} by {}", c.table, c.column, door == by_document ? "document" : "chat export"));
            const std::string bad(*c.bad.text());
            SyncFile file;
            // The path is read before the connection is moved out of the file object. The data
            // paths are then laid beside the store and pointed at it, so the import works on the
            // same database the checks read afterwards.
            const auto where = file.path();
            db::ChatDb db(std::move(file.conn));
            auto paths = inference::DataPaths::under(where.parent_path());
            paths.db = where;

            // The three signs that a door met the value: an error here, a count of proposals left
            // out, or rows stored in the column. The check near the end asks for at least one of
            // them.
            std::string failed;
            std::uint32_t dropped = 0;
            if (door == by_document) {
                // The model, reading the file, proposes the whole of it.
                const std::string content = c.column == "origin" ? "I keep bees" : bad;
                const auto request = memory::personal_text(content, c.column == "origin" ? bad : "notes.txt",
                                                           "t13-inference-1", "m");
                startup::disk_space::RealSpaceProbe space;
                // The real preparation step runs, so a value may be refused here, before the
                // model's part, and that counts as an outcome.
                auto prepared = memory::prepare_ingestion_shared(db, paths, request, space, memory::no_transcriber(), {}, {});
                if (!prepared) {
                    failed = prepared.error().message();
                } else {
                    auto& ready = std::get<memory::PreparedIngestion>(*prepared);
                    const Result<inference::ExtractionOutput> echo =
                        inference::ExtractionOutput{{{content, fmt::format("0:{}", content.size())}}, 0};
                    auto done = db.with_conn([&](db::Connection& conn) {
                        return memory::ingest_document(conn, ready, std::nullopt, echo, true);
                    });
                    // Proposals left out are counted, not reported as an error, so the number has
                    // to be kept or a proposal that was dropped would look like a door that never
                    // met the value.
                    if (done) dropped = done->dropped_count;
                    else failed = done.error().message();
                }
            } else {
                const std::string id = "hostile";
                // One conversation with one turn by the person, in the shape of a chat export, the
                // bad text being that turn. Dumping it as JSON takes care of its escapes.
                const auto turn = json::Value{{"sender", "human"}, {"text", bad}};
                const auto conversation = json::Value{{"name", "Notes"}, {"chat_messages", json::Value::array({turn})}};
                // The steps have to come in this order: the chunk is written under an id, the
                // staged file is claimed by that id, a job is installed for it, and then the
                // import can run with both.
                ASSERT_TRUE(memory::import_staging::append_chunk(paths, id, 0, json::dump(json::Value::array({conversation}))));
                auto staged = memory::import_staging::StagingFile::claim(paths, id);
                ASSERT_TRUE(staged);
                auto job = memory::import_run::install_job(id);
                ASSERT_TRUE(job);
                // Proposes nothing, so what the run stores comes from the file's own text and not
                // from a model.
                const memory::import_run::WindowExtractor nothing = [](std::string_view, const providers::CancelPair&) {
                    return Result<inference::ExtractionOutput>(inference::ExtractionOutput{});
                };
                auto done = memory::import_run::run_import(db, paths, std::move(*staged), **job, {"Chats", "m"}, nothing);
                if (!done) failed = done.error().message();
            }

            const auto* rule = record_rules(c.table)->rule(c.column);
            ASSERT_NE(rule, nullptr);
            // Takes the connection back from the database object so the stored values can be read
            // directly.
            auto conn = db.release();
            ASSERT_TRUE(conn);
            std::int64_t rows = 0;
            // Goes over all values in the column, not just the imported one, and holds each to two
            // things: it is not the bad value, and its column's own rule takes it. A text cut into
            // pieces passes when each piece fits.
            auto read = conn->for_each(fmt::format("SELECT {} FROM {} WHERE {} IS NOT NULL", c.column, c.table, c.column),
                                       [&](db::Statement& s) {
                                           ++rows;
                                           const std::string stored = s.text(0);
                                           EXPECT_TRUE(stored != bad) << "stored as the file had it";
                                           EXPECT_EQ(records::refusal(*rule, records::Cell(stored), wall_now_ms()),
                                                     std::nullopt)
                                               << "stored past its rule";
                                       });
            ASSERT_TRUE(read);
            // The value reached the door: it was refused, cut into rows that
            // fit, or its proposal left out.
            EXPECT_TRUE(!failed.empty() || rows > 0 || dropped > 0) << "the door never met the value";
            const auto w = whole(*conn);
            EXPECT_EQ(w.integrity, "ok");
            EXPECT_EQ(w.broken_keys, 0);
        }
    }
    // Two cases for a document's origin, two for a candidate's proposal, and one for the passage
    // text that runs through both doors: 2 + 2 + 2.
    EXPECT_EQ(doors, 6) << "an import door's case was left out";
}

// A synced setting goes through its own setter's rules; a store that holds
// an unreadable value from an earlier version reads every other setting and
// names the bad one.
TEST(RecordsFromElsewhere, SettingsTakeOnlyWhatTheirSetterWould) {
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    auto setting = [](const std::string& pk, Row cols) { return live("setting", pk, std::move(cols)); };
    // With its brackets and quotation marks this is 1,000,005 bytes of well-formed JSON, so the
    // refusal below is about size and not about form.
    const std::string big = "[\"" + std::string(1'000'001, 'q') + "\"]";
    // Five bad settings and one good one in a single batch. They are wrong in different ways: not
    // JSON, cut short, too large, a key that is not the row's, and readable JSON of the wrong
    // type. The good language row comes last and shares its key with a refused one, which must not
    // stand in its way.
    auto r = sqlite_store::apply_incoming_batch(
        b.conn, peer, wall_now_ms(),
        {setting("memory_capture", {{"key", "memory_capture"}, {"value_json", "not json{"}}),
         setting("interview", {{"key", "interview"}, {"value_json", "{\"x\":"}}),
         setting("quick_prompts", {{"key", "quick_prompts"}, {"value_json", big}}),
         setting("language", {{"key", "local_server"}, {"value_json", R"({"enabled":true,"port":9})"}}),
         setting("memory_recency_ranking", {{"key", "memory_recency_ranking"}, {"value_json", "\"yes\""}}),
         setting("language", {{"key", "language"}, {"value_json", "\"de\""}})});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied, 1u);
    // Refusals come in the order the rows were sent, so index 2 is the oversized quick_prompts and
    // index 3 the language row with the foreign key.
    ASSERT_EQ(r->refusals.size(), 5u);
    EXPECT_EQ(r->refusals[2].text(), "setting quick_prompts refused: value_json is larger than 1000000 bytes");
    EXPECT_EQ(r->refusals[3].text(), "setting language refused: setting.key is not the row's key language");
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM setting WHERE key != 'language'"), 0);
    auto view = settings::SettingsView::load(b.conn);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->language, settings::Language::de);
    // Nothing refused may have left a trace that the reader stumbles over.
    EXPECT_TRUE(view->unreadable.empty());

    // Stored by an earlier version, past every check.
    exec(b.conn, "INSERT INTO setting (key, value_json, updated_at) VALUES ('memory_capture', 'not json{', 'x'), "
                 "('theme', '\"dark\"', 'x')");
    view = settings::SettingsView::load(b.conn);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->theme, settings::Theme::dark);
    EXPECT_EQ(view->language, settings::Language::de);
    EXPECT_EQ(view->memory_capture, settings::MemoryCaptureMode::ask) << "the bad value reads as its default";
    // The reader names the setting by its own spelling, memoryCapture, not by the stored key
    // memory_capture.
    ASSERT_EQ(view->unreadable.size(), 1u);
    EXPECT_TRUE(view->unreadable[0].starts_with("memoryCapture: ")) << view->unreadable[0];
}

// A synced setting that reads well is still held to its setter's bounds:
// an interview question one character past them is refused, one at them taken.
TEST(RecordsFromElsewhere, ASyncedSettingKeepsItsSettersBounds) {
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    // The count includes the closing question mark: for 241 the text is 240 letters and the mark.
    auto interview = [](std::size_t chars) {
        json::Value v{{"done", json::Value::array()}, {"blocked", json::Value::array()}, {"saved", json::Value::array()},
                      {"question", std::string(chars - 1, 'q') + "?"}};
        return live("setting", "interview", {{"key", "interview"}, {"value_json", json::dump(v)}});
    };
    // One character past the bound. The batch as a whole succeeds and the single row is refused,
    // with both the length and the bound in its reason.
    auto r = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), {interview(241)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied, 0u);
    ASSERT_EQ(r->refusals.size(), 1u);
    EXPECT_NE(r->refusals[0].text().find("question is 241 characters (max 240)"), std::string::npos)
        << r->refusals[0].text();
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM setting WHERE key = 'interview'"), 0);

    // The same setting at exactly 240 is taken, so together the two batches fix the bound from
    // both sides.
    r = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), {interview(240)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied, 1u);

    // A quick prompt's name that would read in another order is the page's
    // refusal too, whoever sends it; a subdivision flag in one is a name.
    auto prompts = [](std::string name) {
        json::Value list = json::Value::array({{{"id", "p"}, {"name", std::move(name)}, {"text", "t"}}});
        return live("setting", "quick_prompts", {{"key", "quick_prompts"}, {"value_json", json::dump(list)}});
    };
    r = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), {prompts("evil\u202Etxt.exe")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied, 0u);
    ASSERT_EQ(r->refusals.size(), 1u);
    EXPECT_NE(r->refusals[0].text().find("prompt 1's name holds a character that is not shown"), std::string::npos)
        << r->refusals[0].text();
    // A black flag followed by tag characters and the closing tag, which Unicode shows as one flag
    // picture. Tag characters are not seen on their own, so a rule that refused every unseen
    // character would refuse this name as well.
    r = sqlite_store::apply_incoming_batch(
        b.conn, peer, wall_now_ms(),
        {prompts("Go \U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->applied, 1u);
}

// Every table's rules, with the schedules a restore brings.
std::vector<const records::Table*> every_table() {
    // The schedule rules are put in by hand, because the registry lists synced tables alone. An
    // entry can be null if a table has no rules, which the date test checks before it uses one.
    std::vector<const records::Table*> out{record_rules("schedule")};
    for (const auto& spec : registry::tables()) out.push_back(record_rules(spec.name));
    return out;
}

// Every time column takes this device's now and a skew of hours, and
// refuses a day ahead and more; a time column under another rule (one that
// would take any future day) is caught by its name.
TEST(RecordsFromElsewhere, EveryDateColumnRefusesADayAheadAndTakesNow) {
    // Read once, so the accepted and refused times are all measured from the same moment the rule
    // is given.
    const auto now = wall_now_ms();
    constexpr std::int64_t hour = 3'600'000;
    int dates = 0;
    for (const auto* table : every_table()) {
        ASSERT_NE(table, nullptr);
        for (const auto& rule : table->columns) {
            SCOPED_TRACE(fmt::format("{}.{}", table->name, rule.column));
            // Goes by how the column is named, apart from its rule. A new column ending in _at or
            // _from that was given a looser rule would otherwise be skipped by the line that looks
            // for dates. The one exception is valid_to, which may have the Time rule.
            const bool named_as_time = rule.column.ends_with("_at") || rule.column.ends_with("_from") ||
                                       rule.column == "valid_to";
            if (named_as_time) {
                EXPECT_TRUE(rule.rule == records::Rule::Date || (rule.column == "valid_to" && rule.rule == records::Rule::Time))
                    << "a time column under another rule";
            }
            if (rule.rule != records::Rule::Date) continue;
            ++dates;
            // Now, 400 days ago and 20 hours ahead are taken; 25 hours ahead is refused, and so
            // are two days and ten years of 365 days. The limit therefore lies between 20 and 25
            // hours, with some room on each side so that a small change of it does not fail the
            // test.
            for (const auto ms : {now, now - 400 * 24 * hour, now + 20 * hour})
                EXPECT_EQ(records::refusal(rule, records::Cell(records::iso_time(ms)), now), std::nullopt)
                    << records::iso_time(ms);
            for (const auto ms : {now + 25 * hour, now + 2 * 24 * hour, now + 3650 * 24 * hour})
                EXPECT_TRUE(records::refusal(rule, records::Cell(records::iso_time(ms)), now)) << records::iso_time(ms);
        }
    }
    // Guards against a loop that finds nothing to check, which would pass without a single
    // comparison.
    EXPECT_GE(dates, 25) << "a table's time columns were left out";
}

// Every number column, just past each end of its range, is refused, and at
// its ends taken: a duration of -1 would make every read of its chat fail.
TEST(RecordsFromElsewhere, EveryNumberColumnRefusesJustPastItsRange) {
    const auto now = wall_now_ms();
    int numbers = 0;
    for (const auto* table : every_table()) {
        for (const auto& rule : table->columns) {
            SCOPED_TRACE(fmt::format("{}.{}", table->name, rule.column));
            using records::Rule;
            if (rule.rule == Rule::Int || rule.rule == Rule::Flag) {
                ++numbers;
                // A flag is treated as a number from 0 to 1, whatever its rule's min and max say,
                // so both kinds go through the same four checks.
                const std::int64_t lo = rule.rule == Rule::Flag ? 0 : rule.min, hi = rule.rule == Rule::Flag ? 1 : rule.max;
                EXPECT_GE(lo, 0) << "no count, position or duration is negative";
                EXPECT_EQ(records::refusal(rule, records::Cell(lo), now), std::nullopt);
                EXPECT_EQ(records::refusal(rule, records::Cell(hi), now), std::nullopt);
                // The lower end is at least zero, so taking one off cannot overflow.
                EXPECT_TRUE(records::refusal(rule, records::Cell(lo - 1), now)) << lo - 1;
                // A column whose upper end is the largest 64-bit number has no value past it;
                // adding one would overflow, so that check is left out for it.
                if (hi < INT64_MAX) {
                    EXPECT_TRUE(records::refusal(rule, records::Cell(hi + 1), now)) << hi + 1;
                }
            } else if (rule.rule == Rule::Real) {
                ++numbers;
                // The steps past a real range have to be large enough to survive rounding. Below
                // the lower end 0.001 is enough. At the upper end the bound grows by a thousandth
                // of itself, which still counts when it is very large, and 0.001 is added so that
                // a bound of zero moves too.
                EXPECT_EQ(records::refusal(rule, records::Cell(static_cast<double>(rule.min)), now), std::nullopt);
                EXPECT_EQ(records::refusal(rule, records::Cell(rule.real_max), now), std::nullopt);
                EXPECT_TRUE(records::refusal(rule, records::Cell(static_cast<double>(rule.min) - 0.001), now));
                EXPECT_TRUE(records::refusal(rule, records::Cell(rule.real_max * 1.001 + 0.001), now));
            }
        }
    }
    EXPECT_GE(numbers, 25);
    // The reader's side of one: a message's durations read back whole.
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    seed_owners(b.conn);
    // The two values just outside a duration's range. The same message id serves for both, since
    // the first is not stored.
    for (const std::int64_t ms : {std::int64_t{-1}, records::max_duration_ms + 1}) {
        Row row = base_row("message", uuid(50));
        row.insert_or_assign("thinking_ms", ms);
        auto applied = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), {live("message", uuid(50), row)});
        ASSERT_TRUE(applied) << applied.error().message();
        EXPECT_EQ(applied->applied, 0u) << ms;
    }
    // Reads the whole thread back through the app's own reader, which is what a bad duration would
    // break.
    EXPECT_TRUE(chat::MessageStore(b.conn).all(uuid(1))) << "the chat still reads";
}

// The date rule takes exactly what the readers read: every spelling it
// takes reads back through the chat list as the same time, and a spelling
// the readers would misread (a day alone, no fraction, an offset, a leap
// second, a year out of four digits) is refused at every door.
TEST(RecordsFromElsewhere, TheDateRuleTakesWhatTheReadersRead) {
    const auto now = wall_now_ms();
    // One date column's rule stands for the spelling here; the batches further down try the same
    // texts on three tables.
    const auto* rule = chat::thread_rules.rule("updated_at");
    ASSERT_NE(rule, nullptr);
    // Chosen at the edges: an ordinary time, the last millisecond of a leap day and the first
    // year. For each, the chat list's parser and the records parser must give the same time, and
    // writing it back must give the same text, so a time does not change by being passed on.
    for (const std::string taken : {"2026-12-01T10:00:00.000Z", "2024-02-29T23:59:59.999Z", "0001-01-01T00:00:00.000Z"}) {
        EXPECT_EQ(records::refusal(*rule, records::Cell(taken), now), std::nullopt) << taken;
        EXPECT_EQ(chat::iso_to_millis(taken), records::parse_time(taken)) << taken;
        EXPECT_EQ(records::iso_time(*records::parse_time(taken)), taken) << "written back as it came";
    }
    // Each differs from the good form in one thing. 2026 is not a leap year, so its 29 February
    // does not exist; the year 0000 has four digits and is refused all the same; and lower-case
    // letters or a leading plus count as other spellings.
    const std::vector<std::string> misread = {
        "2026-12-01", "2026-12-01T10:00:00Z", "2026-12-01T10:00:00.5Z", "2026-12-01T10:00:00.000000Z",
        "2026-12-01T10:00:00.000+02:00", "2026-12-01T10:00:00.000", "2026-12-01 10:00:00.000Z",
        "2026-12-01T10:00Z", "2026-12-31T23:59:60.000Z", "2026-02-29T10:00:00.000Z", "0000-01-01T00:00:00.000Z",
        "99999-01-01T00:00:00.000Z", "2026-12-01t10:00:00.000z", "+2026-12-01T10:00:00.000Z",
    };
    for (const auto& text : misread) EXPECT_TRUE(records::refusal(*rule, records::Cell(text), now)) << text;

    // Through sync and restore, with the chat list reading back what was kept.
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    seed_owners(b.conn);
    int n = 700;
    for (const auto& text : misread) {
        SCOPED_TRACE(text);
        // Three tables, each row in a batch of its own: 14 spellings make 42 ids from uuid(701),
        // and the good thread at the end takes the next one.
        for (const auto& [table, column] : {std::pair{"thread", "created_at"}, std::pair{"message", "created_at"},
                                            std::pair{"commitment", "recorded_at"}}) {
            const auto id = uuid(++n);
            Row row = base_row(table, id);
            row.insert_or_assign(column, Value(text));
            auto applied = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), {live(table, id, row)});
            ASSERT_TRUE(applied) << applied.error().message();
            EXPECT_EQ(applied->applied, 0u) << table << "." << column;
            // Exactly one refusal, so the row was turned away and is not waiting for anything.
            EXPECT_EQ(applied->refusals.size(), 1u) << table << "." << column;
        }
        SyncFile fresh(false);
        // The time is wrong in updated_at, not in created_at, and the thread is still left out
        // whole rather than restored with a made-up time.
        auto read = backup::restore::read_backup_files(archive_with({Kind::Thread, "updated_at"}, Value(text)), true);
        ASSERT_TRUE(read);
        const backup::restore::Progress report = [](std::uint32_t, std::uint32_t) {};
        backup::restore::ProgressCount progress{report, 0, 7};
        ASSERT_TRUE(backup::restore::merge(fresh.conn, *read, progress));
        EXPECT_EQ(count(fresh.conn, "SELECT count(*) FROM thread"), 0);
    }
    // After all the refusals a good time is taken on the same store, and the view the chat list
    // shows gives back the very millisecond that was sent.
    const auto id = uuid(++n);
    Row row = base_row("thread", id);
    row.insert_or_assign("created_at", Value("2026-12-01T10:00:00.000Z"));
    auto applied = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), {live("thread", id, row)});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->applied, 1u);
    auto thread = chat::ThreadStore(b.conn).get(id);
    ASSERT_TRUE(thread) << thread.error().message();
    EXPECT_EQ(chat::ThreadView::from(*thread).created_at, *records::parse_time("2026-12-01T10:00:00.000Z"));
}

// A commitment's notes: each note held to one note's bound, the list to its
// own, far larger, bound in bytes, and a refusal says which it met.
TEST(RecordsFromElsewhere, ANoteListHoldsManyNotesAndEachIsBoundApart) {
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    seed_owners(b.conn);
    const auto commitment = uuid(6);
    int request = 0;
    // Two hundred short notes, then two of 6,000 characters. The long ones alone make 12,000, more
    // than the 10,000 that one note may have, so a list held to one note's bound would have failed
    // by now.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(ledger::add_note(b.conn, commitment, fmt::format("short note {:03}", i), fmt::format("n{}", ++request)));
    for (int i = 0; i < 2; ++i) {
        auto added = ledger::add_note(b.conn, commitment, std::string(6'000, 'a' + i), fmt::format("n{}", ++request));
        ASSERT_TRUE(added) << added.error().message();
    }
    auto list = json::parse(**ledger::note_text(b.conn, commitment));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 202u);

    // One note past its bound names the column and the characters.
    auto over = ledger::add_note(b.conn, commitment, std::string(10'001, 'z'), "over");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "note is 10001 characters, over the 10000-character limit");
    // The list past its bytes: its bound, in bytes, is what the refusal names.
    const std::string wide = "\u00e9";  // two bytes, one character
    std::string full_reason;
    // Forty such notes would be 720,000 bytes, far past 256 KB, so the loop ends by a refusal.
    // Should it run through, the reason stays empty and the check after it fails.
    for (int i = 0; i < 40; ++i) {
        std::string text;
        for (int k = 0; k < 9'000; ++k) text += wide;
        auto r = ledger::add_note(b.conn, commitment, text, fmt::format("w{}", i));
        if (!r) {
            full_reason = r.error().message();
            break;
        }
    }
    EXPECT_EQ(full_reason, "commitment field note has an invalid value: note is larger than 256 KB");

    // The same list, from another device and from a restore, is kept whole.
    const auto stored = **ledger::note_text(b.conn, commitment);
    SyncFile c;
    ASSERT_TRUE(enable::enable(c.conn));
    seed_owners(c.conn);
    // Carries the id of the commitment that seed_owners also gave to this second store, so the
    // long list arrives as a change to a row already held.
    Row row = base_row("commitment", commitment);
    row.insert_or_assign("note", Value(stored));
    auto applied = sqlite_store::apply_incoming_batch(c.conn, peer, wall_now_ms(), {live("commitment", commitment, row)});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->refusals.size(), 0u) << (applied->refusals.empty() ? "" : applied->refusals[0].text());
    // The peer's list must be one the local writer can go on with, both in its form and in leaving
    // space for a short note.
    EXPECT_TRUE(ledger::add_note(c.conn, commitment, "one more here", "after-sync")) << "a synced list leaves room";
    SyncFile fresh(false);
    auto read = backup::restore::read_backup_files(archive_with({Kind::Commitment, "note"}, Value(stored)), true);
    ASSERT_TRUE(read);
    const backup::restore::Progress report = [](std::uint32_t, std::uint32_t) {};
    backup::restore::ProgressCount progress{report, 0, 7};
    auto counts = backup::restore::merge(fresh.conn, *read, progress);
    ASSERT_TRUE(counts) << counts.error().message();
    EXPECT_EQ(count(fresh.conn, "SELECT count(*) FROM commitment"), 1);
}

// A row without a value its table requires is refused alone, its column
// named; the page's other rows are kept and the page does not fail again.
TEST(RecordsFromElsewhere, ARowMissingARequiredValueIsRefusedAloneWithItsColumn) {
    SyncFile c;
    ASSERT_TRUE(enable::enable(c.conn));
    seed_owners(c.conn);
    // Columns a row cannot do without, from four tables. For message, commitment and
    // commitment_history the good companion row is still a thread, so it depends on nothing from
    // the refused one.
    const std::pair<std::string, std::string> required[] = {
        {"thread", "title"}, {"thread", "created_at"}, {"message", "content"}, {"message", "role"},
        {"commitment", "recorded_at"}, {"commitment", "what"}, {"commitment_history", "changed_at"}};
    int k = 0;
    for (const auto& [table, column] : required) {
        SCOPED_TRACE(table + "." + column);
        Row bad = base_row(table, uuid(40 + k));
        // An empty value takes the place of the good one, so the column is present in the row but
        // has nothing in it.
        bad.insert_or_assign(column, Value{});
        const auto good = uuid(60 + k);
        // The bad row goes first, so a failure that ended the batch there would also cost the good
        // one. The ids run from 40 for the bad and from 60 for the good rows and do not meet for
        // these seven pairs.
        auto out = sqlite_store::apply_incoming_batch(
            c.conn, peer, wall_now_ms(), {live(table, uuid(40 + k), bad), live("thread", good, base_row("thread", good))});
        ++k;
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->applied, 1u);
        ASSERT_EQ(out->refusals.size(), 1u);
        // The column's name must be in the reason itself, not just in the text around it that
        // names the row.
        EXPECT_NE(out->refusals[0].reason.find(column), std::string::npos) << out->refusals[0].reason;
    }
}

// A name with emoji joined into one picture is kept at every door, as is one
// spelt with its script's joiners (Persian, Sinhala); a joiner between Latin
// letters, which hides a break, is refused with the column named.
TEST(RecordsFromElsewhere, NamesKeepJoinedEmojiAndRefusalsNameTheirBound) {
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    seed_owners(b.conn);
    int k = 0;
    // In order: a family joined from three pictures, a flag with a variation selector and a
    // joiner, a person with a skin tone and a joined object, a Persian name with a non-joiner
    // between its letters, and a Sinhala name with a joiner after the sign that binds consonants.
    // Each uses unseen characters in the place where Unicode gives them a use.
    for (const std::string name : {"Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip", "Flag \U0001F3F3\uFE0F\u200D\U0001F308 march",
                                   "Coach \U0001F469\U0001F3FD\u200D\U0001F3EB", "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627",
                                   "\u0DC1\u0DCA\u200D\u0DBB\u0DD3 Perera"}) {
        auto kept = ledger::record_with_repeat(b.conn, "plan", name, "2026-12-30", {}, fmt::format("joined-{}", ++k), std::nullopt);
        EXPECT_TRUE(kept) << name << ": " << kept.error().message();
    }
    // The same joiner as in the emoji, now between two Latin letters, where it changes nothing
    // that is shown. So the rule has to look at the neighbours and cannot go by the character
    // alone.
    auto refused = ledger::record_with_repeat(b.conn, "plan", "Ann\u200DLee", "2026-12-30", {}, "joined-letters", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("to_whom"), std::string::npos) << refused.error().message();
    EXPECT_NE(refused.error().message().find("a character a shown name never carries"), std::string::npos)
        << refused.error().message();

    // A bound in bytes says its bytes, whatever its size.
    const auto* due = ledger::commitment_rules.rule("due_date");
    ASSERT_NE(due, nullptr);
    // A hundred thousand digits are far over the bound, and the message still gives the small
    // bound of 64 bytes rather than rounding it to a larger unit.
    EXPECT_EQ(records::refusal(*due, records::Cell(std::string(100'000, '1')), wall_now_ms()),
              "due_date is larger than 64 bytes");
}

// A store with sync on and nothing seeded. That is the point of it: the thread uuid(1) is not here
// until a test sends it, so a message for it has to wait.
class HeldRows : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running on a store that does not sync.
    void SetUp() override { ASSERT_TRUE(enable::enable(b.conn)); }
    IncomingRow thread(int n) { return live("thread", uuid(n), base_row("thread", uuid(n))); }
    // The time given becomes the row's stamp and so decides which of two copies is newer; the
    // created_at inside the row stays the same for all of them.
    IncomingRow message(int n, int thread_n, std::string content = "hello", std::int64_t ms = wall_now_ms()) {
        Row row = base_row("message", uuid(n));
        row.insert_or_assign("thread_id", uuid(thread_n));
        row.insert_or_assign("content", std::move(content));
        return live("message", uuid(n), std::move(row), ms);
    }
    // Turns a failed batch into a test failure and an empty outcome, so the caller's checks can go
    // on without reading a result that is not there.
    apply::BatchOutcome apply(std::vector<IncomingRow> rows) {
        auto r = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(), rows);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r.value_or(apply::BatchOutcome{});
    }
    SyncFile b;
};

// Resent on three pages, one row waits once; past the bytes bound, counted
// in bytes whatever the characters, it is refused with its reason.
TEST_F(HeldRows, OneCopyPerRowAndABoundOnTheirBytes) {
    // The number waiting is the store's total after the batch, not what the batch added, so it
    // stays at 1 while the same row comes again.
    for (int page = 0; page < 3; ++page) EXPECT_EQ(apply({message(2, 1)}).held_now, 1u);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM sync_held"), 1);

    // Inside one batch, and across batches of ten, where what already waits
    // is counted from the store.
    struct Case {
        std::string unit;
        int rows, page;
    };
    // The first case sends 200 messages of 399,999 bytes at once, about 80 million bytes. The
    // second sends 60 in pages of ten, each with as many characters but three bytes to a
    // character, about 72 million bytes. Both pass the bound; counted in characters, the second
    // would be just 24 million and would not.
    for (const auto& [unit, rows, page] : {Case{"w", 200, 200}, Case{"\u20ac", 60, 10}}) {
        SCOPED_TRACE(unit);
        exec(b.conn, "DELETE FROM sync_held");
        std::string large;
        // One character fewer than 400,000, so the content is within its own column's rule and the
        // room for waiting rows is what refuses it.
        for (int i = 0; i < 399'999; ++i) large += unit;
        apply::BatchOutcome out;
        std::vector<apply::Refusal> refusals;
        for (int from = 0; from < rows; from += page) {
            std::vector<IncomingRow> batch;
            for (int i = from; i < from + page; ++i) batch.push_back(message(100 + i, 1, large));
            out = apply(std::move(batch));
            // Gathered over the pages, since the outcome kept at the end is the last page's alone
            // and the first refusal may have come on an earlier one.
            refusals.insert(refusals.end(), out.refusals.begin(), out.refusals.end());
        }
        // An estimate of how many rows fit: 500 bytes are allowed for the rest of a row besides
        // its content, so about 400,499 bytes a row in the first case and 1,200,497 in the second.
        // As the true size differs a little, one row more or fewer is accepted.
        const auto room = (sqlite_store::max_held_bytes - 2'000) / static_cast<std::int64_t>(large.size() + 500);
        EXPECT_GE(out.held_now, static_cast<std::uint64_t>(room) - 1);
        EXPECT_LE(out.held_now, static_cast<std::uint64_t>(room) + 1);
        ASSERT_FALSE(refusals.empty());
        EXPECT_EQ(refusals[0].text(), fmt::format("message {} refused: its thread {} is not here, and the rows that "
                                                  "wait for theirs would pass 64 MB",
                                                  refusals[0].pk, uuid(1)));
        // The cast matters: the length of a text is counted in characters by SQLite and that of a
        // blob in bytes. Without it the euro signs would count a third of what they take.
        EXPECT_LE(count(b.conn, "SELECT sum(length(CAST(row_json AS BLOB))) FROM sync_held"),
                  sqlite_store::max_held_bytes);
    }
    // The count bound, reached inside one batch too.
    exec(b.conn, "DELETE FROM sync_held");
    // Fills the table directly with small rows up to one below the bound, as sending that many
    // would take long. Of the three messages that follow, the first takes the last place and the
    // other two are refused.
    exec(b.conn, fmt::format("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {}) "
                             "INSERT INTO sync_held (tbl, pk, peer, owner_tbl, owner_pk, row_json, held_at) "
                             "SELECT 'message', 'x' || i, 'p', 'thread', 't', '{{}}', {} FROM k",
                             sqlite_store::max_held_rows - 1, wall_now_ms()));
    const auto out = apply({message(500, 1), message(501, 1), message(502, 1)});
    EXPECT_EQ(out.held_now, static_cast<std::uint64_t>(sqlite_store::max_held_rows));
    ASSERT_EQ(out.refusals.size(), 2u);
    // The refusals begin with uuid(501), since uuid(500) was the one that still found a place. The
    // reason differs from the one for bytes, so it can be told which bound was met.
    EXPECT_EQ(out.refusals[0].text(), fmt::format("message {} refused: its thread {} is not here, and 10000 rows "
                                                  "already wait for theirs",
                                                  uuid(501), uuid(1)));
}

// Copies of a waiting row sent in either order, on pages apart or on one:
// the newest edit is what waits and what is stored when the thread comes,
// and a copy sent again keeps the wait that began with the first.
TEST_F(HeldRows, TheNewestCopyWaitsAndItsWaitDoesNotRestart) {
    const std::int64_t now = wall_now_ms();
    // Six days back, so a wait that was started again would show as a clear difference and not as
    // a few milliseconds.
    const std::int64_t began = now - 6 * apply::day_ms;
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> pages;  // each copy by its content
    };
    // The newest copy must win whichever way it arrives: against what is stored already, and
    // against another copy in the same batch.
    const Case cases[] = {
        {"newer, then older", {{"edited"}, {"first"}}},
        {"older, then newer", {{"first"}, {"edited"}}},
        {"both on one page, newer first", {{"edited", "first"}}},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        // The content tells the copies apart and also sets their age: edited is stamped now, and
        // first a minute earlier.
        const auto copy = [&](const std::string& content) {
            return message(n, n + 100, content, content == "edited" ? now : now - 60'000);
        };
        for (const auto& page : c.pages) {
            std::vector<IncomingRow> rows;
            for (const auto& content : page) rows.push_back(copy(content));
            EXPECT_EQ(apply(std::move(rows)).held_now, 1u);
            // Moves the start of the wait back after the first page. What comes later must leave
            // this time alone, even when a newer copy replaces the waiting one.
            if (&page == &c.pages.front()) exec(b.conn, fmt::format("UPDATE sync_held SET held_at = {}", began));
        }
        // The older copy is sent once more in each case, after the newest is already waiting. It
        // must neither take its place nor start the wait afresh.
        EXPECT_EQ(apply({copy("first")}).held_now, 1u);
        EXPECT_EQ(count(b.conn, "SELECT held_at FROM sync_held"), began);
        auto out = apply({thread(n + 100)});
        EXPECT_EQ(out.held_now, 0u);
        // The thread and the message that waited for it both count as applied, though the batch
        // named just the thread.
        EXPECT_EQ(out.applied, 2u);
        auto stored = b.conn.query_value<std::string>("SELECT content FROM message WHERE id = ?1", uuid(n));
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, "edited");
    }
}

// The tag editor's count holds for tags from elsewhere, by the rule both
// devices apply: a conversation keeps its twenty earliest tags, by when each
// was made and then by key. A later tag is left out and not passed on; an
// earlier one takes the place of the latest held, named as left out here.
TEST_F(HeldRows, AConversationKeepsItsTwentyEarliestTags) {
    // Makes a tag whose age is given in seconds within one minute, so the order of the tags is
    // known from the numbers in the test.
    auto tag_row = [](std::string tag, int second) {
        return live("thread_tag", uuid(1) + pair_sep + tag,
                    {{"thread_id", uuid(1)}, {"tag_key", tag}, {"tag", tag},
                     {"created_at", fmt::format("2026-12-01T10:00:{:02}.000Z", second)}});
    };
    std::vector<IncomingRow> rows{thread(1)};
    // Tags 00 to 21 are made at seconds 10 to 31. The twenty earliest are 00 to 19, so tag20 and
    // tag21 are left out, and the applied count is the thread and twenty tags. Being left out is
    // not a refusal and is reported apart.
    for (int i = 0; i < 22; ++i) rows.push_back(tag_row(fmt::format("tag{:02}", i), 10 + i));
    auto out = apply(std::move(rows));
    EXPECT_EQ(out.applied, 21u);
    EXPECT_EQ(out.refused, 0u);
    ASSERT_EQ(out.left_out.size(), 2u);
    EXPECT_EQ(out.left_out[0].pk, uuid(1) + pair_sep + "tag20");
    EXPECT_EQ(out.left_out[0].item, "tag20");
    EXPECT_FALSE(out.left_out[0].held_here);
    // In this pattern the underscore matches any one character, so it finds tag20 and tag21 alike.
    // No entry in the log means that neither is sent on to other devices.
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM sync_log WHERE pk LIKE '%tag2_'"), 0);
    // Made the same second as the latest held, a smaller key comes first.
    out = apply({tag_row("tag30", 5), tag_row("tag17a", 28)});
    EXPECT_EQ(out.applied, 2u);
    ASSERT_EQ(out.left_out.size(), 2u);
    EXPECT_EQ(out.left_out[0].item, "tag19");
    EXPECT_EQ(out.left_out[1].item, "tag18");
    EXPECT_TRUE(out.left_out[0].held_here);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM thread_tag"), 20);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM thread_tag WHERE tag_key IN ('tag18', 'tag19')"), 0);
    // The stamps of a tag that gave way go with it, so no trace of a row that is no longer there
    // stays behind.
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM sync_meta WHERE pk LIKE '%tag19'"), 0);

    // Tags of one page in another order than they were made: one that came
    // earlier on the page and gave way was never held here, so this
    // device's person is not told it lost it.
    std::vector<IncomingRow> page{thread(2)};
    auto other_tag = [](std::string tag, int second) {
        return live("thread_tag", uuid(2) + pair_sep + tag,
                    {{"thread_id", uuid(2)}, {"tag_key", tag}, {"tag", tag},
                     {"created_at", fmt::format("2026-12-01T10:00:{:02}.000Z", second)}});
    };
    // Twenty tags from seconds 30 to 49 fill the conversation first, and the one from second 1
    // comes last on the page, so late19 has to give way to it after it was already taken in.
    for (int i = 0; i < 20; ++i) page.push_back(other_tag(fmt::format("late{:02}", i), 30 + i));
    page.push_back(other_tag("early", 1));
    out = apply(std::move(page));
    ASSERT_EQ(out.left_out.size(), 1u);
    EXPECT_EQ(out.left_out[0].item, "late19");
    EXPECT_FALSE(out.left_out[0].held_here);
    EXPECT_EQ(count(b.conn, fmt::format("SELECT count(*) FROM thread_tag WHERE thread_id = '{}'", uuid(2))), 20);
}

// A suggestion waits for its message, which waits for its thread: the
// thread's arrival settles both.
TEST_F(HeldRows, TwoLevelsDeepAllSettleWhenTheOwnerComes) {
    // Its base row names the message uuid(2), which is sent in the same batch and placed after it.
    // Neither the order in the batch nor the message being there helps, as that one is waiting
    // itself.
    Row suggestion = base_row("commitment_suggestion", uuid(3));
    auto out = apply({live("commitment_suggestion", uuid(3), suggestion), message(2, 1)});
    EXPECT_EQ(out.held_now, 2u);
    // The thread frees the message and the message then frees the suggestion, so three rows are
    // applied by a batch of one. A single pass over the waiting rows for this thread would leave
    // the suggestion behind.
    out = apply({thread(1)});
    EXPECT_EQ(out.held_now, 0u);
    EXPECT_EQ(out.applied, 3u);
    EXPECT_EQ(count(b.conn, fmt::format("SELECT count(*) FROM commitment_suggestion WHERE message_id = '{}'", uuid(2))), 1);
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

// Two versions made apart supersede one root. The order is the later
// effective_from, whatever the ids say, and the smaller id when the times
// are equal: each case decides, so a wrong tie-break fails every run.
TEST(VersionChains, AForkSettlesInTheOrderOfTimeThenId) {
    // The ids and times of the two versions that both supersede version 1, with the chain expected
    // from them, root first.
    struct Fork {
        std::string name;
        int first_id, second_id;
        std::string first_from, second_from;
        std::vector<int> order;
    };
    // In the first fork 20 is the earlier and 10 the later, so ordering by id would give 1, 10, 20
    // and fail. In the second the times are equal and 20 is sent first, so keeping the order of
    // arrival would give 1, 20, 10 and fail.
    const Fork forks[] = {
        {"the later time last though its id is smaller", 20, 10, "2026-12-02T00:00:00.000Z", "2026-12-03T00:00:00.000Z",
         {1, 20, 10}},
        {"equal times: the smaller id first", 20, 10, "2026-12-02T00:00:00.000Z", "2026-12-02T00:00:00.000Z",
         {1, 10, 20}},
    };
    for (const auto& f : forks) {
        SCOPED_TRACE(f.name);
        SyncFile b;
        ASSERT_TRUE(enable::enable(b.conn));
        auto version = [&](int id, std::optional<int> supersedes, const std::string& from) {
            Row row = base_row("memory_version", uuid(id));
            row.insert_or_assign("memory_id", uuid(100));
            row.insert_or_assign("effective_from", from);
            row.insert_or_assign("content", fmt::format("v{}", id));
            // The base row supersedes the seeded version, which is not in this store. The column
            // is therefore always overwritten, with an empty value for the root.
            row.insert_or_assign("supersedes_version_id", supersedes ? Value(uuid(*supersedes)) : Value{});
            return live("memory_version", uuid(id), std::move(row));
        };
        auto r = sqlite_store::apply_incoming_batch(
            b.conn, peer, wall_now_ms(),
            {live("memory", uuid(100), base_row("memory", uuid(100))), version(1, std::nullopt, when),
             version(f.first_id, 1, f.first_from), version(f.second_id, 1, f.second_from)});
        ASSERT_TRUE(r) << r.error().message();
        std::vector<int> order{1};
        // Follows the chain from the root by asking which version supersedes the current one,
        // until there is none. After settling, each version has at most one that follows it, so
        // the walk gives the full order.
        for (std::string at = uuid(1);;) {
            at = text(b.conn, fmt::format("SELECT id FROM memory_version WHERE supersedes_version_id = '{}'", at));
            if (at.empty()) break;
            // The number of a test id is in its last twelve digits, in hexadecimal: uuid(20) ends
            // in 14, which is read back as 20.
            order.push_back(std::stoi(at.substr(at.size() - 12), nullptr, 16));
        }
        EXPECT_EQ(order, f.order);
        // The memory's current version must be the end of the settled chain, or the app would show
        // a wording that another one has replaced. The memory row in the batch named no current
        // version at all.
        EXPECT_EQ(text(b.conn, fmt::format("SELECT current_version_id FROM memory WHERE id = '{}'", uuid(100))),
                  uuid(f.order.back()));
    }
}

// A chain whose root never came, and a current version that is not here,
// still open: the earliest stands as root and the last is current.
TEST(VersionChains, NoRootSettlesToAChainThatOpens) {
    SyncFile b;
    ASSERT_TRUE(enable::enable(b.conn));
    Row memory = base_row("memory", uuid(100));
    // Points at a version that is neither in the batch nor in the store, so the memory has to be
    // given another one.
    memory.insert_or_assign("current_version_id", uuid(77));
    auto version = [&](int id, int supersedes, const std::string& from) {
        Row row = base_row("memory_version", uuid(id));
        row.insert_or_assign("memory_id", uuid(100));
        row.insert_or_assign("effective_from", from);
        row.insert_or_assign("supersedes_version_id", uuid(supersedes));
        return live("memory_version", uuid(id), std::move(row));
    };
    // Version 3 supersedes version 2, which is not in the batch, and version 4 supersedes 3. Both
    // must be kept and not wait for version 2, since it may never come.
    auto r = sqlite_store::apply_incoming_batch(b.conn, peer, wall_now_ms(),
                                                {live("memory", uuid(100), memory), version(3, 2, "2026-12-03T00:00:00.000Z"),
                                                 version(4, 3, "2026-12-04T00:00:00.000Z")});
    ASSERT_TRUE(r) << r.error().message();
    // The quote function gives the word NULL for a missing value, so it cannot be mistaken for an
    // empty text or for a row that was not found.
    EXPECT_EQ(text(b.conn, fmt::format("SELECT quote(supersedes_version_id) FROM memory_version WHERE id = '{}'", uuid(3))),
              "NULL");
    EXPECT_EQ(text(b.conn, fmt::format("SELECT current_version_id FROM memory WHERE id = '{}'", uuid(100))), uuid(4));
    // With the link to version 2 cleared and the current version set to one that is held, no
    // foreign key points at something missing.
    EXPECT_EQ(count(b.conn, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

}  // namespace records_from_elsewhere
}  // namespace tolvar::testing
