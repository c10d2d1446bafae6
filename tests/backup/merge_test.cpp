// The restore's merge rules on test-made archives: what is passed over,
// what is brought into a table's values, where a chat's messages go, and
// when the built-in assistant and schedule take the archive's values.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "backup/restore.h"
#include "backup/write.h"
#include "backup/zip.h"
#include "chat/records.h"
#include "records/checks.h"
#include "sync/peers.h"
#include "schedules/store.h"
#include "store_fixture.h"
#include "zip_maker.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using backup::restore::ImportCounts;
using json::Value;

struct Restorer {
    DataFolder folder;
    TempDir files;
    int n = 0;

    ImportCounts restore(const std::map<std::string, Value>& json_files) {
        ZipMaker zip;
        for (const auto& [name, value] : json_files) zip.add(name, value.dump());
        const auto path = files / ("a" + std::to_string(++n) + ".zip");
        write_file(path, as_text(zip.bytes()));
        auto counts = backup::restore::restore_everything(folder.conn, folder.paths, path, [](auto, auto) {});
        EXPECT_TRUE(counts.has_value()) << (counts ? "" : counts.error().message());
        return counts.value_or(ImportCounts{});
    }
};

Value assistant(const std::string& name, const std::string& updated_at) {
    return Value{{"id", "tolvar"},  {"name", name},       {"avatar", "A"},         {"system_prompt", "Be brief"},
                 {"default_model_ref", nullptr}, {"params", Value::object()}, {"tools_allowed", Value::array()},
                 {"memory_enabled", true},       {"builtin", true},            {"created_at", "1990-01-01T00:00:00.000Z"},
                 {"updated_at", updated_at}};
}

Value brief(const std::string& name, const std::string& expression, bool enabled, const std::string& enabled_at) {
    return Value{{"id", "other-id"}, {"name", name},       {"expression", expression},  {"action", "morning_brief"},
                 {"enabled", enabled}, {"builtIn", true}, {"enabledAt", enabled_at}, {"createdAt", "2000-01-01T00:00:00.000Z"}};
}

Value envelope(const std::string& format, const std::string& list, Value items) {
    return Value{{"format", format}, {list, std::move(items)}};
}

TEST(RestoreMerge, TheBuiltInAssistantAndScheduleFollowTheirRules) {
    Restorer r;
    ASSERT_TRUE(schedules::ensure_morning_brief(r.folder.conn).has_value());
    const auto local_assistant = [&] { return r.folder.rows("SELECT name, updated_at FROM assistant WHERE id = 'tolvar'"); };
    const auto local_brief = [&] { return r.folder.rows("SELECT name, expression, enabled FROM schedule WHERE built_in = 1"); };

    // An untouched local row takes the archive's, however old.
    auto counts = r.restore({{"assistants.json", envelope("tolvar-assistants", "assistants", {assistant(" Mine ", "2000-01-01T00:00:00.000Z")})},
                             {"schedules.json", envelope("tolvar-schedules", "schedules", {brief("Brief", "0 8 * * *", true, "2001-01-01T00:00:00.000Z")})}});
    EXPECT_EQ(counts, (ImportCounts{.assistants = 1, .schedules = 1}));
    EXPECT_EQ(local_assistant(), (std::vector<std::string>{R"(["Mine","2000-01-01T00:00:00.000Z"])"}));
    EXPECT_EQ(local_brief(), (std::vector<std::string>{R"(["Brief","0 8 * * *",1])"}));

    // A customised local row: an older record is kept out, an equal time wins
    // for the assistant; the untouched Morning brief or the same latest time
    // never replaces a customised schedule.
    counts = r.restore({{"assistants.json", envelope("tolvar-assistants", "assistants", {assistant("Older", "1999-01-01T00:00:00.000Z")})},
                        {"schedules.json", envelope("tolvar-schedules", "schedules", {brief("Morning brief", "0 7 * * *", false, "2001-01-01T00:00:00.000Z")})}});
    EXPECT_EQ(counts, (ImportCounts{.skipped_existing = 2}));
    counts = r.restore({{"assistants.json", envelope("tolvar-assistants", "assistants", {assistant("Same time", "2000-01-01T00:00:00.000Z")})},
                        {"schedules.json", envelope("tolvar-schedules", "schedules", {brief("Later", "0 9 * * *", true, "2001-01-01T00:00:00.000Z")})}});
    EXPECT_EQ(counts, (ImportCounts{.assistants = 1, .skipped_existing = 1}));
    EXPECT_EQ(local_assistant(), (std::vector<std::string>{R"(["Same time","2000-01-01T00:00:00.000Z"])"}));
    EXPECT_EQ(local_brief(), (std::vector<std::string>{R"(["Brief","0 8 * * *",1])"}));

    // A record that says it was changed or switched on in the future is not
    // stored at all, so it never beats a local edit.
    counts = r.restore({{"assistants.json", envelope("tolvar-assistants", "assistants", {assistant("Future", "9999-12-31T00:00:00.000Z")})},
                        {"schedules.json", envelope("tolvar-schedules", "schedules", {brief("Future", "0 1 * * *", true, "9999-12-31T00:00:00.000Z")})}});
    EXPECT_EQ(counts.assistants, 0u);
    EXPECT_EQ(counts.schedules, 0u);
    EXPECT_EQ(counts.passed_over.named, (std::vector<std::string>{"assistant tolvar: updated_at 9999-12-31T00:00:00.000Z is in the future",
                                                                  "schedule other-id: enabled_at 9999-12-31T00:00:00.000Z is in the future"}));
    EXPECT_EQ(local_assistant(), (std::vector<std::string>{R"(["Same time","2000-01-01T00:00:00.000Z"])"}));
    EXPECT_EQ(local_brief(), (std::vector<std::string>{R"(["Brief","0 8 * * *",1])"}));
    // Ahead of this clock by less than the skew every door allows, a record
    // is a later change from a computer whose clock ran a little fast: taken.
    const auto hour_ahead = records::iso_time(sync::wall_now_ms() + 3'600'000);
    counts = r.restore({{"assistants.json", envelope("tolvar-assistants", "assistants", {assistant("Fast", hour_ahead)})},
                        {"schedules.json", envelope("tolvar-schedules", "schedules", {brief("Fast", "0 6 * * *", true, hour_ahead)})}});
    EXPECT_EQ(counts, (ImportCounts{.assistants = 1, .schedules = 1}));
    // Stored at this device's time at the latest, so a later edit here wins.
    const auto fast = r.folder.rows("SELECT name, updated_at < '" + hour_ahead + "' FROM assistant WHERE id = 'tolvar'");
    EXPECT_EQ(fast, (std::vector<std::string>{R"(["Fast",1])"}));
    EXPECT_EQ(local_brief(), (std::vector<std::string>{R"(["Fast","0 6 * * *",1])"}));

    // A name of spaces only is passed over, named and counted nowhere.
    counts = r.restore({{"assistants.json", envelope("tolvar-assistants", "assistants", {assistant("   ", "2100")})}});
    EXPECT_EQ(counts, (ImportCounts{.passed_over = {{"assistant tolvar: it has no name"}}}));
    for (const auto& [name, expression] : {std::pair{"  ", "0 7 * * *"}, std::pair{"Brief", " "}}) {
        counts = r.restore({{"schedules.json", envelope("tolvar-schedules", "schedules",
                                                        {brief(name, expression, true, "2001-01-01T00:00:00.000Z")})}});
        EXPECT_EQ(counts, (ImportCounts{.passed_over = {{"schedule other-id: it has no name or no time"}}})) << name;
    }
}

TEST(RestoreMerge, ChatsPeopleCommitmentsAndOddValues) {
    Restorer r;
    const auto row = [](Value v) { return json::dump(v); };
    r.folder.exec(R"sql(
INSERT INTO thread (id, title, created_at, updated_at) VALUES (')sql" + uid("x") + R"sql(', 'Here', 'a', 'a');
INSERT INTO message (id, thread_id, role, content, created_at) VALUES (')sql" + uid("x1") + R"sql(', ')sql" + uid("x") + R"sql(', 'user', 'Hi', 'a');
)sql");
    const auto message = [](const std::string& id, const std::string& thread, Value parent) {
        if (parent.is_string()) parent = uid(parent.get<std::string>());
        return Value{{"id", uid(id)}, {"thread_id", thread.empty() ? thread : uid(thread)}, {"parent_id", std::move(parent)}, {"role", "user"},
                     {"content", id}, {"created_at", "2026-01-02T00:00:00.000Z"}};
    };
    const auto thread = [](const std::string& id, bool is_private, Value assistant, Value messages) {
        return Value{{"thread", {{"id", uid(id)}, {"created_at", "2026-01-02T00:00:00.000Z"}, {"updated_at", "2026-01-02T00:00:00.000Z"}, {"private", is_private},
                                 {"assistant_id", std::move(assistant)}, {"tags", {" Work ", "ΣΑ", std::string(33, 't')}}}},
                     {"messages", std::move(messages)}};
    };
    const Value chats = envelope(
        "tolvar-chats", "threads",
        {thread("x", false, nullptr, {message("x1", "x", nullptr), message("x2", "x", "x1"), message("x3", "", "z1")}),
         thread("z", false, "nobody", {message("z1", "z", nullptr), message("elsewhere", "x", nullptr)}),
         thread("p", true, nullptr, {message("p1", "p", nullptr)})});
    const Value version = {{"id", uid("v")},          {"memory_id", uid("m")},       {"content", "C"},
                           {"origin_kind", "user_entry"}, {"effective_from", "2026-01-02T00:00:00.000Z"}, {"created_at", "2026-01-02T00:00:00.000Z"}};
    const Value memories = {{"format", "tolvar-memories"},
                            {"memories", {{{"id", uid("m")}, {"kind", "preference"}, {"status", "expired"}, {"created_at", "2026-01-02T00:00:00.000Z"},
                                           {"use_in_answers", true}, {"versions", {version}}}}},
                            {"person_aliases", {{{"alias", "ANA"}, {"canonical", "ana"}, {"created_at", "2026-01-02T00:00:00.000Z"}}}}};
    const auto commitment = [](const std::string& id, const std::string& status, Value due) {
        return Value{{"id", uid(id)},         {"what", status == "deleted" ? Value(nullptr) : Value("Call")},
                     {"to_whom", status == "deleted" ? Value(nullptr) : Value("Bo")},
                     {"due_date", std::move(due)}, {"status", status}, {"origin", "chat"}, {"recorded_at", "2026-01-02T00:00:00.000Z"},
                     {"direction", "owed_to_me"},
                     {"history", Value::array()},
                     {"links", {{{"id", uid("l-" + id)}, {"memory_version_id", uid("v")}, {"status", "target-deleted"}, {"created_at", "2026-01-02T00:00:00.000Z"}}}}};
    };
    const Value commitments = envelope(
        "tolvar-commitments", "commitments",
        {commitment("open-no-due", "open", nullptr), commitment("gone", "deleted", nullptr), commitment("done", "done", "2026-01-01")});
    const Value people = envelope("tolvar-people", "person_aliases",
                                  {{{"alias", "Bo"}, {"canonical", "Robert"}, {"created_at", "2026-01-02T00:00:00.000Z"}},
                                   {{"alias", "Ana"}, {"canonical", "ANA"}, {"created_at", "2026-01-02T00:00:00.000Z"}}});

    auto counts = r.restore({{"chats.json", chats}, {"memories.json", memories}, {"commitments.json", commitments},
                             {"people.json", people}});
    const std::string long_tag = "that chat change is not possible: A tag can be at most 32 characters.";
    EXPECT_EQ(counts, (ImportCounts{.memories = 1, .chats = 1, .messages = 3, .commitments = 2, .people = 1,
                                    .skipped_existing = 1,
                                    .passed_over = {{"a tag of conversation " + uid("x") + ": " + long_tag,
                                                     "conversation " + uid("z") + ": its assistant is not here; it "
                                                                                 "is restored with none",
                                                     "a tag of conversation " + uid("z") + ": " + long_tag,
                                                     "message " + uid("elsewhere") + ": listed in conversation " + uid("z") +
                                                         " but names another",
                                                     "commitment " + uid("open-no-due") + ": it says no what, whom or when",
                                                     "person ANA: it is another name for itself",
                                                     "person Ana: it is another name for itself"}}}))
        << json::dump(backup::restore::to_json(counts));
    EXPECT_EQ(r.folder.rows("SELECT id, thread_id, parent_id FROM message ORDER BY id"),
              (std::vector<std::string>{row({uid("x1"), uid("x"), nullptr}), row({uid("x2"), uid("x"), uid("x1")}),
                                        row({uid("x3"), uid("x"), nullptr}), row({uid("z1"), uid("z"), nullptr})}))
        << "a parent in another thread leaves a root; a message of another thread is passed over";
    EXPECT_EQ(r.folder.rows("SELECT id, assistant_id, private FROM thread ORDER BY id"),
              (std::vector<std::string>{row({uid("x"), nullptr, 0}), row({uid("z"), nullptr, 0})}));
    EXPECT_EQ(r.folder.rows("SELECT thread_id, tag, tag_key FROM thread_tag ORDER BY thread_id, tag_key"),
              (std::vector<std::string>{row({uid("x"), "Work", "work"}), row({uid("x"), "ΣΑ", "σα"}),
                                        row({uid("z"), "Work", "work"}), row({uid("z"), "ΣΑ", "σα"})}))
        << "trimmed, keyed by full lower case; one of 33 bytes is passed over";
    EXPECT_EQ(r.folder.rows("SELECT kind, status FROM memory"), (std::vector<std::string>{R"(["preference","expired"])"}));
    EXPECT_EQ(r.folder.rows("SELECT id, status, direction FROM commitment ORDER BY id"),
              (std::vector<std::string>{row({uid("done"), "done", "owed_to_me"}), row({uid("gone"), "deleted", "owed_to_me"})}));
    EXPECT_EQ(r.folder.rows("SELECT commitment_id, status FROM relies_on ORDER BY commitment_id"),
              (std::vector<std::string>{row({uid("done"), "target-deleted"}), row({uid("gone"), "target-deleted"})}));
    EXPECT_EQ(r.folder.rows("SELECT alias, canonical FROM person_alias"), (std::vector<std::string>{R"(["Bo","Robert"])"}));
    EXPECT_EQ(r.folder.rows("SELECT memory_refs_json, attachments_json FROM message WHERE id = '" + uid("z1") + "'"),
              (std::vector<std::string>{R"(["[]","[]"])"}));
}

}  // namespace
}  // namespace tolvar::testing

namespace tolvar::testing {
namespace {

// A conversation this store already holds counts the tags it has against the
// tag editor's twenty: a restore fills it up to them and names the rest. Each
// row: the tags restored first, those of the second restore, and then the
// count held and the tags the second restore names as passed over.
TEST(RestoreMerge, TagsRestoredIntoAConversationHeldHereStayWithinItsCount) {
    const auto tags = [](const char* prefix, int from, int to) {
        Value out = Value::array();
        for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    };
    struct Case {
        Value first, second;
        int held;
        std::vector<std::string> named;  // each tag left out, by name
    };
    const std::vector<Case> cases = {
        // Past the bound the earliest keys stay, as a sync keeps them.
        {tags("a", 0, 12), tags("b", 0, 12), 20, {"b6", "b7", "b8", "b9"}},
        {tags("a", 0, 12), tags("a", 0, 20), 20, {}},
        {tags("a", 0, 20), tags("a", 0, 20), 20, {}},
        {tags("a", 0, 20), tags("b", 0, 1), 20, {"b0"}},
        {tags("a", 0, 3), tags("b", 0, 3), 6, {}},
    };
    for (const auto& c : cases) {
        Restorer r;
        const auto chats = [](const Value& t) {
            return Value{{"format", "tolvar-chats"},
                         {"owner", "x"},
                         {"threads",
                          {{{"thread", {{"id", uid("t")}, {"title", "Plans"}, {"created_at", "2026-01-02T00:00:00.000Z"},
                                        {"updated_at", "2026-01-02T00:00:00.000Z"}, {"tags", t}}},
                            {"messages", Value::array()}}}}};
        };
        r.restore({{"chats.json", chats(c.first)}});
        auto counts = r.restore({{"chats.json", chats(c.second)}});
        EXPECT_EQ(r.folder.rows("SELECT count(*) FROM thread_tag WHERE thread_id = '" + uid("t") + "'"),
                  (std::vector<std::string>{"[" + std::to_string(c.held) + "]"}))
            << json::dump(c.second);
        std::vector<std::string> named;
        for (const auto& n : counts.passed_over.named)
            if (const std::string head = "a tag of conversation " + uid("t") + ": \""; n.starts_with(head))
                named.push_back(n.substr(head.size(), n.find('"', head.size()) - head.size()));
        EXPECT_EQ(named, c.named) << json::dump(backup::restore::to_json(counts));
    }
}

// A conversation restored with more tags than the editor's twenty keeps the
// twenty a sync of the same tags keeps, whatever the archive's order.
TEST(RestoreMerge, TagsPastTheBoundKeepTheEarliestAsASyncDoes) {
    struct Case {
        const char* what;
        std::vector<std::string> archive;
    };
    std::vector<std::string> forward;
    for (int i = 0; i < 25; ++i) forward.push_back(fmt::format("t{:02}", i));
    std::vector<std::string> backward(forward.rbegin(), forward.rend());
    std::vector<std::string> shuffled = forward;
    std::rotate(shuffled.begin(), shuffled.begin() + 13, shuffled.end());
    std::string kept;
    for (int i = 0; i < 20; ++i) kept += (i ? "," : "") + fmt::format("t{:02}", i);
    for (const auto& c : {Case{"in key order", forward}, Case{"backwards", backward}, Case{"rotated", shuffled}}) {
        Restorer r;
        Value list = Value::array();
        for (const auto& t : c.archive) list.push_back(t);
        const Value chats{{"format", "tolvar-chats"},
                          {"owner", "x"},
                          {"threads",
                           {{{"thread", {{"id", uid("t")}, {"title", "Plans"}, {"created_at", "2026-01-02T00:00:00.000Z"},
                                         {"updated_at", "2026-01-02T00:00:00.000Z"}, {"tags", list}}},
                             {"messages", Value::array()}}}}};
        auto counts = r.restore({{"chats.json", chats}});
        EXPECT_EQ(r.folder.rows("SELECT group_concat(tag_key) FROM (SELECT tag_key FROM thread_tag WHERE thread_id = '" +
                                uid("t") + "' ORDER BY tag_key)"),
                  (std::vector<std::string>{"[\"" + kept + "\"]"}))
            << c.what;
        const auto& named = counts.passed_over.named;
        EXPECT_EQ(std::count_if(named.begin(), named.end(),
                                [](const std::string& n) { return n.starts_with("a tag of conversation " + uid("t") + ": "); }),
                  5)
            << c.what;
    }
}

// Each row here is one the app's own write refuses: the restore leaves it
// out and names it, and stores the rest of its conversation. Files and
// members this version does not know are named too.
TEST(RestoreMerge, RecordsALocalWriteWouldRefuseAreLeftOutAndNamed) {
    Restorer r;
    const auto thread = [](const std::string& id, const std::string& title, Value tags, Value messages) {
        return Value{{"thread", {{"id", uid(id)}, {"title", title}, {"created_at", "2026-01-02T00:00:00.000Z"}, {"updated_at", "2026-01-02T00:00:00.000Z"}, {"tags", tags},
                                 {"colour", "red"}}},
                     {"messages", std::move(messages)}};
    };
    const auto message = [](const std::string& id, const std::string& content, const std::string& attachments = "[]") {
        return Value{{"id", uid(id)}, {"role", "user"}, {"content", content}, {"attachments_json", attachments},
                     {"created_at", "2026-01-02T00:00:00.000Z"}, {"mood", 1}};
    };
    Value many_tags = Value::array();
    for (int i = 0; i < 25; ++i) many_tags.push_back("t" + std::to_string(i));
    const Value chats = Value{
        {"format", "tolvar-chats"},
        {"owner", "x"},
        {"threads",
         {thread("long-title", std::string(chat::max_title_chars + 1, 'a'), Value::array(), {message("lt1", "hi")}),
          thread("t", "Fine", many_tags,
                 {message("ok", "kept"), message("huge", std::string(chat::max_message_chars + 1, 'h')),
                  message("bad-list", "x", "not a list")}),
          thread("u", "Tags", {"Work", "line\nbreak"}, Value::array())}}};
    auto counts = r.restore({{"chats.json", chats}, {"notes.txt", "hello"}});
    EXPECT_EQ(counts.chats, 2u);
    EXPECT_EQ(counts.messages, 1u);
    EXPECT_EQ(r.folder.rows("SELECT id FROM thread ORDER BY id"), (std::vector<std::string>{json::dump(Value{uid("t")}), json::dump(Value{uid("u")})}));
    EXPECT_EQ(r.folder.rows("SELECT id FROM message"), (std::vector<std::string>{json::dump(Value{uid("ok")})}));
    EXPECT_EQ(r.folder.rows("SELECT count(*) FROM thread_tag WHERE thread_id = '" + uid("t") + "'"), (std::vector<std::string>{"[20]"}));
    EXPECT_EQ(r.folder.rows("SELECT tag FROM thread_tag WHERE thread_id = '" + uid("u") + "'"), (std::vector<std::string>{R"(["Work"])"}));
    const auto& named = counts.passed_over.named;
    const auto names = [&](std::string_view start) {
        return std::any_of(named.begin(), named.end(), [&](const std::string& n) { return n.starts_with(start); });
    };
    for (const std::string& start : std::vector<std::string>{"conversation " + uid("long-title") + ": ", "message " + uid("huge") + ": ", "message " + uid("bad-list") + ": ",
                                   "a tag of conversation " + uid("t") + ": \"t9\": ", "a tag of conversation " + uid("u") + ": ", "chats.json: owner",
                                   "chats.json: thread.colour", "chats.json: message.mood", "notes.txt"})
        EXPECT_TRUE(names(start)) << start << " in " << json::dump(backup::restore::to_json(counts));
    EXPECT_EQ(r.folder.rows("PRAGMA foreign_key_check"), std::vector<std::string>{});
}

// The columns an archive holds beside a memory's record and a message's:
// kept as the archive holds them; one an older archive lacks and a replacing
// memory the restore does not hold are derived as a memory or message
// written here would take them; one of the wrong kind leaves its record out
// and named, as any value of the wrong kind does.
TEST(RestoreMerge, AMemorysTimesAndAMessagesFlagsAreKeptOrDerived) {
    Restorer r;
    const auto memory = [](const std::string& id, Value extra) {
        Value record{{"id", uid(id)},
                     {"kind", "assertion"},
                     {"status", "active"},
                     {"current_version_id", uid("v-" + id)},
                     {"created_at", "2026-03-01T00:00:00.000Z"},
                     {"use_in_answers", true},
                     {"versions",
                      {{{"id", uid("v-" + id)}, {"memory_id", uid(id)}, {"content", "Fact " + id}, {"origin_kind", "user_entry"},
                        {"origin_ref", nullptr}, {"supersedes_version_id", nullptr},
                        {"effective_from", "2026-03-01T00:00:00.000Z"}, {"created_at", "2026-03-01T00:00:00.000Z"},
                        {"retired_at", nullptr}}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = *it;
        return record;
    };
    const Value memories{
        {"format", "tolvar-memories"},
        {"memories",
         {memory("older", Value::object()),
          memory("held", {{"recorded_at", "2026-04-01T00:00:00.000Z"}, {"valid_from", "2025-01-01T00:00:00.000Z"},
                          {"valid_to", "2026-06-01T00:00:00.000Z"}, {"superseded_by", uid("older")}}),
          memory("odd", {{"superseded_by", uid("not-restored")}}), memory("wrong", {{"valid_to", 7}})}}};
    const auto message = [](const std::string& id, Value extra) {
        Value record{{"id", uid(id)}, {"role", "assistant"}, {"content", "An answer"}, {"finish", "stop"},
                     {"created_at", "2026-01-02T00:00:00.000Z"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = *it;
        return record;
    };
    const Value chats{
        {"format", "tolvar-chats"},
        {"threads",
         {{{"thread", {{"id", uid("t")}, {"title", "T"}, {"created_at", "2026-01-02T00:00:00.000Z"},
                       {"updated_at", "2026-01-02T00:00:00.000Z"}}},
           {"messages",
            {message("older", Value::object()),
             message("flagged", {{"no_covering_memory", true}, {"compare_answer", true}}),
             message("odd", {{"no_covering_memory", "yes"}, {"compare_answer", 1}})}}}}}};
    auto counts = r.restore({{"memories.json", memories}, {"chats.json", chats}});
    EXPECT_EQ(counts.memories, 3u);
    EXPECT_EQ(counts.passed_over.named,
              (std::vector<std::string>{
                  "memory " + uid("wrong") + ": valid_to holds a value of a kind this app does not store",
                  "message " + uid("odd") + ": no_covering_memory holds a value of a kind this app does not store",
                  "memory " + uid("odd") + ": the memory that took its place is not here; it is restored as taken by none"}));
    EXPECT_EQ(r.folder.rows("SELECT id, recorded_at, valid_from, valid_to, superseded_by FROM memory ORDER BY id"),
              (std::vector<std::string>{
                  json::dump(Value{uid("held"), "2026-04-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z",
                                   "2026-06-01T00:00:00.000Z", uid("older")}),
                  json::dump(Value{uid("odd"), "2026-03-01T00:00:00.000Z", "2026-03-01T00:00:00.000Z", nullptr, nullptr}),
                  json::dump(Value{uid("older"), "2026-03-01T00:00:00.000Z", "2026-03-01T00:00:00.000Z", nullptr,
                                   nullptr})}));
    EXPECT_EQ(r.folder.rows("SELECT id, no_covering_memory, compare_answer FROM message ORDER BY id"),
              (std::vector<std::string>{json::dump(Value{uid("flagged"), 1, 1}), json::dump(Value{uid("older"), 0, 0})}));
}

// A value the rules refuse in any column a restore carries leaves its record
// out alone and named, never written as a default of the restore's own: the
// paired device that holds the record holds the archive's value, and a row
// of another value would stop every sync between them. A person with a
// blank name is named as every passed-over record is.
TEST(RestoreMerge, ARefusedValueLeavesItsRecordOutAloneAndNamedNeverADefault) {
    const std::string at = "2026-01-02T00:00:00.000Z";
    const Value memories{
        {"format", "tolvar-memories"},
        {"documents", {{{"id", uid("d")}, {"content_hash", "h"}, {"origin", "o"}, {"corpus_class", "personal"},
                        {"sensitivity", "s"}, {"ingested_at", at}}}},
        {"memories",
         {{{"id", uid("m")}, {"kind", "assertion"}, {"status", "active"}, {"current_version_id", uid("v")},
           {"created_at", at}, {"use_in_answers", true}, {"recorded_at", at}, {"valid_from", at},
           {"versions",
            {{{"id", uid("v")}, {"memory_id", uid("m")}, {"content", "Keeps bees"}, {"origin_kind", "user_entry"},
              {"origin_ref", nullptr}, {"supersedes_version_id", nullptr}, {"effective_from", at},
              {"created_at", at}, {"retired_at", nullptr}}}}}}}};
    const Value commitments = envelope(
        "tolvar-commitments", "commitments",
        {{{"id", uid("k")}, {"what", "Call"}, {"to_whom", "Bo"}, {"due_date", "2026-01-05"}, {"status", "open"},
          {"origin", "chat"}, {"recorded_at", at}, {"direction", "i_owe"}, {"history", Value::array()},
          {"links", {{{"id", uid("l")}, {"memory_version_id", uid("v")}, {"status", "manual"}, {"created_at", at}}}}}});
    const Value chats = envelope(
        "tolvar-chats", "threads",
        {{{"thread", {{"id", uid("t")}, {"title", "T"}, {"created_at", at}, {"updated_at", at}, {"tags", {"work"}},
                      {"tags_made", {{"work", at}}}}},
          {"messages",
           {{{"id", uid("q")}, {"role", "user"}, {"content", "Hi"}, {"created_at", at}},
            {{"id", uid("r")}, {"role", "user"}, {"content", "Hello"}, {"created_at", at}, {"fork", "edit"}}}}}});
    const Value people = envelope("tolvar-people", "person_aliases",
                                  {{{"alias", "Bo"}, {"canonical", "Robert"}, {"created_at", at}}});
    struct Case {
        const char* file;
        const char* at;  // a pointer into the file
        Value bad;
        std::vector<std::string> named;  // the start of each record named
        std::string gone;  // a count of the record left out
        std::string kept;  // a count of a record beside it
    };
    // A memory left out leaves out the commitment's link to it, named too.
    const std::string memory_named = "memory " + uid("m") + ": ",
                      link_named = "a link of commitment " + uid("k") + " " + uid("l") +
                                   ": the memory it relies on is not here";
    const Case cases[] = {
        {"memories.json", "/memories/0/kind", "odd", {memory_named, link_named}, "SELECT count(*) FROM memory",
         "SELECT count(*) FROM commitment"},
        {"memories.json", "/memories/0/status", "odd", {memory_named, link_named}, "SELECT count(*) FROM memory",
         "SELECT count(*) FROM commitment"},
        {"memories.json", "/memories/0/recorded_at", "yesterday", {memory_named, link_named},
         "SELECT count(*) FROM memory", "SELECT count(*) FROM commitment"},
        {"memories.json", "/memories/0/valid_from", "2999-01-01T00:00:00.000Z", {memory_named, link_named},
         "SELECT count(*) FROM memory", "SELECT count(*) FROM commitment"},
        {"memories.json", "/memories/0/versions/0/origin_kind", "odd",
         {"memory " + uid("m") + "'s version " + uid("v") + ": ", link_named}, "SELECT count(*) FROM memory",
         "SELECT count(*) FROM commitment"},
        {"memories.json", "/documents/0/corpus_class", "odd", {"document " + uid("d") + ": "},
         "SELECT count(*) FROM source_document", "SELECT count(*) FROM memory"},
        {"commitments.json", "/commitments/0/status", "weird", {"commitment " + uid("k") + ": "},
         "SELECT count(*) FROM commitment", "SELECT count(*) FROM memory"},
        {"commitments.json", "/commitments/0/direction", "sideways", {"commitment " + uid("k") + ": "},
         "SELECT count(*) FROM commitment", "SELECT count(*) FROM memory"},
        {"commitments.json", "/commitments/0/links/0/status", "odd",
         {"a link of commitment " + uid("k") + " " + uid("l") + ": "}, "SELECT count(*) FROM relies_on",
         "SELECT count(*) FROM commitment"},
        {"chats.json", "/threads/0/messages/1/fork", "sideways", {"message " + uid("r") + ": "},
         "SELECT count(*) FROM message WHERE id = '" + uid("r") + "'", "SELECT count(*) FROM message"},
        {"chats.json", "/threads/0/thread/tags_made/work", "yesterday",
         {"a tag of conversation " + uid("t") + " \"work\": "}, "SELECT count(*) FROM thread_tag",
         "SELECT count(*) FROM thread"},
        {"chats.json", "/threads/0/thread/tags/0", " ", {"a tag of conversation " + uid("t") + ": \" \": it has no name"},
         "SELECT count(*) FROM thread_tag", "SELECT count(*) FROM thread"},
        {"people.json", "/person_aliases/0/alias", " \t", {"person \" \t\" as \"Robert\": it has no name"},
         "SELECT count(*) FROM person_alias", "SELECT count(*) FROM memory"},
        {"people.json", "/person_aliases/0/canonical", "", {"person \"Bo\" as \"\": it has no name"},
         "SELECT count(*) FROM person_alias", "SELECT count(*) FROM memory"},
    };
    {
        Restorer whole;
        auto counts = whole.restore({{"memories.json", memories}, {"commitments.json", commitments},
                                     {"chats.json", chats}, {"people.json", people}});
        // Every record passes; this archive holds no copy of the document's
        // file, so its words cannot be read again for search.
        EXPECT_EQ(counts.passed_over.named,
                  std::vector<std::string>{"document " + uid("d") +
                                           ": its words could not be read again from its file, so search does not "
                                           "find it"});
        EXPECT_EQ(whole.folder.rows("SELECT (SELECT count(*) FROM relies_on) + (SELECT count(*) FROM thread_tag) + "
                                    "(SELECT count(*) FROM message) + (SELECT count(*) FROM person_alias) + "
                                    "(SELECT count(*) FROM source_document)"),
                  std::vector<std::string>{"[6]"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.file, c.at));
        std::map<std::string, Value> files{{"memories.json", memories}, {"commitments.json", commitments},
                                           {"chats.json", chats}, {"people.json", people}};
        files[c.file][Value::json_pointer(c.at)] = c.bad;
        Restorer r;
        ZipMaker zip;
        for (const auto& [name, value] : files) zip.add(name, value.dump());
        zip.add("documents/" + uid("d"), "doc");
        const auto path = r.files / "a.zip";
        write_file(path, as_text(zip.bytes()));
        auto counts = backup::restore::restore_everything(r.folder.conn, r.folder.paths, path, [](auto, auto) {});
        ASSERT_TRUE(counts.has_value()) << counts.error().message();
        const auto& named = counts->passed_over.named;
        EXPECT_TRUE(named.size() == c.named.size() &&
                    std::equal(named.begin(), named.end(), c.named.begin(),
                               [](const std::string& n, const std::string& start) { return n.starts_with(start); }))
            << json::dump(backup::restore::to_json(*counts));
        EXPECT_EQ(r.folder.rows(c.gone), std::vector<std::string>{"[0]"});
        EXPECT_NE(r.folder.rows(c.kept), std::vector<std::string>{"[0]"});
        EXPECT_EQ(names_in(r.folder.paths.source_documents).size(),
                  r.folder.rows("SELECT id FROM source_document").size())
            << "a document left out leaves no copy";
    }
}

// An archive's memories.json of two memories ("m", "n") of one wording each
// and its chats.json of one chat of two questions, all made at one time.
constexpr const char* small_archive_time = "2026-01-02T00:00:00.000Z";
std::pair<Value, Value> small_archive() {
    const std::string at = small_archive_time;
    const auto memory = [&](const std::string& m) {
        return Value{{"id", uid(m)}, {"kind", "assertion"}, {"status", "active"}, {"current_version_id", uid("v" + m)},
                     {"created_at", at}, {"use_in_answers", true},
                     {"versions",
                      {{{"id", uid("v" + m)}, {"memory_id", uid(m)}, {"content", "Fact " + m},
                        {"origin_kind", "user_entry"}, {"origin_ref", nullptr}, {"supersedes_version_id", nullptr},
                        {"effective_from", at}, {"created_at", at}, {"retired_at", nullptr}}}}};
    };
    return {Value{{"format", "tolvar-memories"}, {"memories", {memory("m"), memory("n")}}},
            envelope("tolvar-chats", "threads",
                     {{{"thread", {{"id", uid("t")}, {"title", "T"}, {"created_at", at}, {"updated_at", at}}},
                       {"messages",
                        {{{"id", uid("q")}, {"role", "user"}, {"content", "Hi"}, {"created_at", at}},
                         {{"id", uid("r")}, {"role", "user"}, {"content", "Hello"}, {"created_at", at}}}}}})};
}

// A value of the wrong kind (a text where a number or a flag belongs, a
// number past what 64 bits hold, a role no message has) is a refused value
// too: its record is left out alone and named, never the whole archive in
// the JSON reader's words, never a default in its place.
TEST(RestoreMerge, AValueOfTheWrongKindLeavesItsRecordOutAloneAndNamed) {
    const std::string at = small_archive_time;
    const auto [memories, chats] = small_archive();
    struct Case {
        const char* file;
        std::string at;  // a pointer into the file
        Value bad;
        std::string named;  // the start of the one record named
        std::string gone;   // a count of the record left out
        std::string kept;   // a count of a record beside it
    };
    const std::string memory_n = "SELECT count(*) FROM memory WHERE id = '" + uid("n") + "'";
    // A field of the second message of the one conversation.
    const auto message = [&](const char* field, Value bad) {
        return Case{"chats.json", std::string("/threads/0/messages/1/") + field, std::move(bad),
                    "message " + uid("r") + ": ", "SELECT count(*) FROM message WHERE id = '" + uid("r") + "'",
                    "SELECT count(*) FROM message"};
    };
    const Case cases[] = {
        message("role", "wizard"),
        message("tokens_in", "12"),
        message("tokens_in", 1e300),
        message("compare_answer", "yes"),
        {"memories.json", "/memories/1/use_in_answers", "yes", "memory " + uid("n") + ": ", memory_n,
         "SELECT count(*) FROM memory"},
        // The columns sync carries beside a message, and a conversation's
        // tag times, were dropped for a default when of another kind.
        message("authored_parent_id", 5),
        message("no_covering_memory", "yes"),
        {"chats.json", "/threads/0/thread/tags_made", Value{{"work", 5}}, "conversation " + uid("t") + ": ",
         "SELECT count(*) FROM thread", "SELECT count(*) FROM memory"},
        // Another file's records, read by another reader.
        {"assistants.json", "/assistants/1/memory_enabled", "yes", "assistant " + uid("b") + ": ",
         "SELECT count(*) FROM assistant WHERE id = '" + uid("b") + "'", "SELECT count(*) FROM assistant"},
    };
    const auto assistant = [&](const std::string& a) {
        return Value{{"id", uid(a)},          {"name", "Helper " + a},  {"avatar", "H"},
                     {"system_prompt", "Be brief."}, {"params", Value::object()}, {"tools_allowed", Value::array()},
                     {"memory_enabled", true}, {"builtin", false},     {"created_at", at}, {"updated_at", at}};
    };
    const Value assistants{{"format", "tolvar-assistants"}, {"assistants", {assistant("a"), assistant("b")}}};
    {
        Restorer whole;
        const auto counts = whole.restore({{"memories.json", memories}, {"chats.json", chats}, {"assistants.json", assistants}});
        EXPECT_EQ(counts.passed_over.named, std::vector<std::string>{}) << "the fixture restores whole";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.file, c.at, c.bad.dump()));
        std::map<std::string, Value> files{{"memories.json", memories}, {"chats.json", chats}, {"assistants.json", assistants}};
        files[c.file][Value::json_pointer(c.at)] = c.bad;
        Restorer r;
        ZipMaker zip;
        for (const auto& [name, value] : files) zip.add(name, value.dump());
        const auto path = r.files / "a.zip";
        write_file(path, as_text(zip.bytes()));
        auto counts = backup::restore::restore_everything(r.folder.conn, r.folder.paths, path, [](auto, auto) {});
        if (!counts) {
            ADD_FAILURE() << counts.error().message();
            continue;
        }
        const auto& named = counts->passed_over.named;
        EXPECT_TRUE(named.size() == 1 && named[0].starts_with(c.named)) << json::dump(backup::restore::to_json(*counts));
        EXPECT_EQ(r.folder.rows(c.gone), std::vector<std::string>{"[0]"});
        EXPECT_NE(r.folder.rows(c.kept), std::vector<std::string>{"[0]"});
    }
}

// A value a restore sets to nothing, because what it names is not here, is
// named with the record it is in, each as its kind, its name and why: the
// record is kept, and the paired device that holds the archive's value is
// not left to differ without a word. Each row: where the archive names what
// is not held, and the record named.
TEST(RestoreMerge, AValueNamingWhatIsNotHereIsNamedWhereItIsSetToNothing) {
    const std::string at = small_archive_time;
    const auto [memories, chats] = small_archive();
    struct Case {
        const char* file;
        const char* at;  // a pointer into the file
        Value names;
        backup::restore::PassedItem named;
        std::string held;  // the value as restored
    };
    const Case cases[] = {
        {"memories.json", "/memories/0/superseded_by", uid("gone"), {"memory", uid("m"), "absent"},
         "SELECT superseded_by FROM memory WHERE id = '" + uid("m") + "'"},
        {"chats.json", "/threads/0/thread/assistant_id", "nobody", {"thread", uid("t"), "absent"},
         "SELECT assistant_id FROM thread"},
        {"chats.json", "/threads/0/messages/1/authored_parent_id", uid("gone"), {"message", uid("r"), "absent"},
         "SELECT authored_parent_id FROM message WHERE id = '" + uid("r") + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        std::map<std::string, Value> files{{"memories.json", memories}, {"chats.json", chats}};
        {
            Restorer whole;
            EXPECT_EQ(whole.restore(files).passed_over.items, std::vector<backup::restore::PassedItem>{});
        }
        files[c.file][Value::json_pointer(c.at)] = c.names;
        Restorer r;
        const auto counts = r.restore(files);
        EXPECT_EQ(counts.passed_over.items, std::vector<backup::restore::PassedItem>{c.named})
            << json::dump(backup::restore::to_json(counts));
        EXPECT_EQ(counts.memories, 2u);
        EXPECT_EQ(counts.messages, 2u);
        EXPECT_EQ(r.folder.rows(c.held), std::vector<std::string>{"[null]"});
    }
}

// A message's lists come back only in the form this device's own write
// gives them, entry by entry: a message with one entry the write would not
// make is left out and named, its conversation's other messages stored.
TEST(RestoreMerge, AMessagesListsAreHeldEntryByEntryToTheFormItsWriteGives) {
    const std::string memory = "00000000-0000-4000-8000-0000000000a1";
    const std::string passage = "00000000-0000-4000-8000-0000000000b1";
    const std::string document = "00000000-0000-4000-8000-0000000000b2";
    const auto file = [](const std::string& extra) {
        return R"([{"id":"0a11","kind":"document","name":"notes.txt","bytes":5,"mime":"text/plain","path":"0a11/notes.txt")" +
               extra + "}]";
    };
    const auto ref = [&](const std::string& id, const std::string& snippet) {
        return Value::array({Value{{"memoryId", id}, {"snippet", snippet}}}).dump();
    };
    const auto source = [&](const std::string& passage_id, const std::string& name, int start, int end) {
        return Value::array({Value{{"passageId", passage_id}, {"documentId", document}, {"fileName", name},
                                   {"quote", "the quote"}, {"charStart", start}, {"charEnd", end}}})
            .dump();
    };
    struct Case {
        const char* id;
        const char* column;
        std::string list;
        const char* why;  // empty: the message is kept
    };
    const Case cases[] = {
        {"file-ok", "attachments_json", file(""), ""},
        {"file-field", "attachments_json", file(R"(,"owner":"x")"), "entry 1 holds a field owner"},
        {"file-path", "attachments_json",
         R"([{"id":"0a11","kind":"document","name":"notes.txt","bytes":5,"mime":"text/plain","path":"/etc/passwd"}])",
         "entry 1 its path is not in its own folder"},
        {"file-size", "attachments_json",
         R"([{"id":"0a11","kind":"image","name":"p.png","bytes":99999999999,"mime":"image/png","path":"0a11/p.png"}])",
         "entry 1 its size is past"},
        {"file-name", "attachments_json",
         "[{\"id\":\"0a11\",\"kind\":\"document\",\"name\":\"notes\\u202etxt.exe\",\"bytes\":5,\"mime\":\"text/plain\","
         "\"path\":\"0a11/notes.txt\"}]",
         "entry 1 its name is not one"},
        {"ref-ok", "memory_refs_json", ref(memory, "Likes tea"), ""},
        {"ref-id", "memory_refs_json", ref("../../m", "Likes tea"), "entry 1 names no memory id"},
        {"ref-long", "memory_refs_json", ref(memory, std::string(161, 's')), "entry 1 has a snippet"},
        {"source-ok", "document_sources_json", source(passage, "notes.txt", 0, 9), ""},
        {"source-id", "document_sources_json", source("p1", "notes.txt", 0, 9), "entry 1 names no passage"},
        {"source-span", "document_sources_json", source(passage, "notes.txt", 9, 0), "entry 1 ends before it starts"},
        {"source-name", "document_sources_json", source(passage, "a\u0007b", 0, 9), "entry 1 has a file name"},
    };
    Value messages = Value::array();
    for (const auto& c : cases)
        messages.push_back(Value{{"id", uid(c.id)}, {"role", "assistant"}, {"content", "an answer"}, {c.column, c.list},
                                 {"created_at", "2026-01-02T00:00:00.000Z"}});
    Restorer r;
    const Value chats{{"format", "tolvar-chats"},
                      {"threads", Value::array({Value{{"thread", {{"id", uid("t")}, {"title", "Lists"},
                                                                  {"created_at", "2026-01-02T00:00:00.000Z"},
                                                                  {"updated_at", "2026-01-02T00:00:00.000Z"}}},
                                                      {"messages", messages}}})}};
    auto counts = r.restore({{"chats.json", chats}});
    const auto& named = counts.passed_over.named;
    for (const auto& c : cases) {
        const bool kept = std::string_view(c.why).empty();
        EXPECT_EQ(r.folder.rows(fmt::format("SELECT count(*) FROM message WHERE id = '{}'", uid(c.id))),
                  std::vector<std::string>{kept ? "[1]" : "[0]"})
            << c.id;
        const auto said = std::find_if(named.begin(), named.end(), [&](const std::string& n) {
            return n.starts_with(fmt::format("message {}: ", uid(c.id)));
        });
        if (kept) {
            EXPECT_EQ(said, named.end()) << c.id << ": " << *said;
            continue;
        }
        ASSERT_NE(said, named.end()) << c.id << " in " << json::dump(backup::restore::to_json(counts));
        EXPECT_NE(said->find(fmt::format("{}: {}", c.column, c.why)), std::string::npos) << *said;
    }
    EXPECT_EQ(r.folder.rows("SELECT attachments_json FROM message WHERE id = '" + uid("file-ok") + "'"),
              std::vector<std::string>{Value::array({file("")}).dump()});
}


// The seeded store's own everything export, its JSON files parsed and its
// other entries (the documents) as they are, for a restore to be given again
// with one value changed.
struct SeededArchive {
    std::map<std::string, Value> files;
    std::map<std::string, std::string> others;

    SeededArchive() {
        DataFolder source;
        source.seed();
        TempDir out;
        auto written = backup::write::export_everything(source.paths, out.path(), [](auto, auto) {}, [] { return false; });
        if (!written) {
            ADD_FAILURE() << written.error().message();
            return;
        }
        auto bytes = backup::zip::read_whole_file(written->path);
        auto entries = bytes ? backup::zip::read_zip_safe(*bytes) : std::unexpected(backup::zip::Refusal{});
        if (!entries) {
            ADD_FAILURE() << "the export reads back";
            return;
        }
        for (auto& [name, data] : *entries) {
            if (name.ends_with(".json")) files[name] = Value::parse(as_text(data));
            else others[name] = as_text(data);
        }
    }
    Result<ImportCounts> restore_into(DataFolder& folder, const std::map<std::string, Value>& with) const {
        ZipMaker zip;
        for (const auto& [name, value] : with) zip.add(name, value.dump());
        for (const auto& [name, data] : others) zip.add(name, data);
        TempDir dir;
        write_file(dir / "a.zip", as_text(zip.bytes()));
        return backup::restore::restore_everything(folder.conn, folder.paths, dir / "a.zip", [](auto, auto) {});
    }
};

// Every pointer into a JSON value below its top, deepest first.
void pointers_in(const Value& v, const std::string& at, std::vector<std::string>& out) {
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) pointers_in(it.value(), at + "/" + it.key(), out);
    else if (v.is_array())
        for (std::size_t i = 0; i < v.size(); ++i) pointers_in(v[i], at + "/" + std::to_string(i), out);
    if (!at.empty()) out.push_back(at);
}

// The JSON reader's own sentences, which a person is never shown.
bool in_the_readers_words(std::string_view text) {
    for (const std::string_view words : {"invalid type", "invalid length", "expected struct", "expected a ", "line 1 column"})
        if (text.find(words) != std::string_view::npos) return true;
    return false;
}

std::string carried_rows(DataFolder& folder) {
    std::string out;
    for (const auto& [table, sql] : carried_tables())
        for (const auto& row : folder.rows(sql)) out += table + " " + row + "\n";
    return out;
}

// Each value of every record of every file the store's own export writes,
// given as another kind in turn (a record itself as a list or a text, a
// list of entries of another kind, a text as a number or an object, a
// number as a text, a flag or one past what a double's reader keeps): the
// rest of the archive is restored, and the record either named or left as
// the unchanged archive restores it, a field the restore does not read;
// never the archive refused, nor any sentence, in the JSON reader's words.
TEST(RestoreMerge, EveryValueOfEveryRecordOfTheWrongKindLeavesItsRecordOutAloneAndNamed) {
    const SeededArchive archive;
    std::string unchanged;
    std::vector<std::string> named_unchanged;
    {
        DataFolder whole;
        const auto counts = archive.restore_into(whole, archive.files);
        ASSERT_TRUE(counts) << counts.error().message();
        unchanged = carried_rows(whole);
        named_unchanged = counts->passed_over.named;
    }
    std::size_t tried = 0;
    for (const auto& [file, original] : archive.files) {
        std::vector<std::string> pointers;
        pointers_in(original, "", pointers);
        for (const auto& at : pointers) {
            const Value& value = original[Value::json_pointer(at)];
            // A pointer one step below the top is the file's own field or
            // list; below that, a record or a value within one.
            const bool in_record = std::ranges::count(at, '/') >= 2;
            std::vector<Value> others;
            if (value.is_string()) others = {Value(5), Value{{"a", 1}}};
            else if (value.is_number()) others = {Value("12"), Value(1e300), Value(true)};
            else if (value.is_boolean()) others = {Value("yes"), Value(1)};
            else if (value.is_array()) others = {Value::array({5}), Value("x")};
            else if (value.is_object()) others = {Value("x"), Value::array(), Value::array({1, 2, 3})};
            for (const auto& other : others) {
                SCOPED_TRACE(fmt::format("{} {} as {}", file, at, other.dump()));
                ++tried;
                auto files = archive.files;
                files[file][Value::json_pointer(at)] = other;
                DataFolder folder;
                const auto counts = archive.restore_into(folder, files);
                if (!counts) {
                    EXPECT_FALSE(in_record) << "the whole archive refused for one record: " << counts.error().message();
                    EXPECT_FALSE(in_the_readers_words(counts.error().message())) << counts.error().message();
                    continue;
                }
                for (const auto& named : counts->passed_over.named)
                    EXPECT_FALSE(in_the_readers_words(named)) << named;
                const bool named_here = counts->passed_over.named != named_unchanged;
                if (in_record && !named_here) {
                    EXPECT_EQ(carried_rows(folder), unchanged) << "taken without a word, as "
                                                               << json::dump(backup::restore::to_json(*counts));
                }
            }
        }
    }
    EXPECT_GT(tried, 300u) << "every file's records are walked";
}

// A record given as a list of its values in the order the reader declares
// them is not a record this app writes: it is left out and named, as any
// record of another kind is, never read by place.
TEST(RestoreMerge, ARecordGivenAsAListIsLeftOutAndNamedNeverReadByPlace) {
    const Value people{{"format", "tolvar-people"},
                       {"version", "1"},
                       {"person_aliases", {Value::array({"Ana", "Annie", "2026-01-05T00:00:00.000Z"}),
                                           {{"alias", "Sam"}, {"canonical", "Samuel"}, {"created_at", "2026-01-05T00:00:00.000Z"}}}}};
    Restorer r;
    const auto counts = r.restore({{"people.json", people}});
    EXPECT_EQ(counts.people, 1u) << json::dump(backup::restore::to_json(counts));
    EXPECT_EQ(counts.passed_over.named.size(), 1u) << json::dump(backup::restore::to_json(counts));
    EXPECT_EQ(r.folder.rows("SELECT alias FROM person_alias ORDER BY alias"), std::vector<std::string>{R"(["Sam"])"});
}

// A record of another kind, or one inside a record, given as the list of
// its values in the order its reader declares them, which a reader by place
// takes whole: the record (and the one holding it) is left out and named.
TEST(RestoreMerge, ARecordAsItsValuesInTheReadersOrderIsLeftOutAtAnyDepth) {
    const SeededArchive archive;
    struct Case {
        const char* file;
        const char* at;
        std::vector<std::string> order;
        const char* gone;  // a count of what is left out
    };
    const Case cases[] = {
        {"memories.json", "/corrections/0", {"id", "memory_id", "prior_version_id", "actor", "reason", "occurred_at"},
         "SELECT count(*) FROM correction_event"},
        {"commitments.json", "/commitments/0/links/0", {"id", "memory_version_id", "status", "created_at", "retired_at"},
         "SELECT count(*) FROM commitment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto files = archive.files;
        const Value record = files.at(c.file).at(Value::json_pointer(c.at));
        ASSERT_TRUE(record.is_object());
        Value values = Value::array();
        for (const auto& key : c.order) values.push_back(record.contains(key) ? record.at(key) : Value());
        files[c.file][Value::json_pointer(c.at)] = values;
        DataFolder folder;
        const auto counts = archive.restore_into(folder, files);
        ASSERT_TRUE(counts) << counts.error().message();
        EXPECT_EQ(folder.rows(c.gone), std::vector<std::string>{"[0]"}) << "read by place";
        const auto& named = counts->passed_over.named;
        EXPECT_TRUE(std::ranges::any_of(named, [](const std::string& n) { return n.find("not a record") != std::string::npos
                                                                                   || n.find("holds a value") != std::string::npos; }))
            << json::dump(backup::restore::to_json(*counts));
    }
}

// A sampling setting past what its writer takes is refused as the writer
// refuses it, however far past, even past what a float holds, which would
// be written back as nothing.
TEST(RestoreMerge, ASettingFarPastItsRangeLeavesItsRecordOutAndNamed) {
    const SeededArchive archive;
    struct Case {
        const char* file;
        const char* at;
        const char* named;  // the start of the record named
        const char* gone;   // a count of that record
    };
    const Case cases[] = {
        {"assistants.json", "/assistants/1/params/temperature", "assistant 00000000-0000-4000-8000-00000000b00a: ",
         "SELECT count(*) FROM assistant WHERE id = '00000000-0000-4000-8000-00000000b00a'"},
        {"chats.json", "/threads/0/thread/params/temperature", "conversation 00000000-0000-4000-8000-00000000b00b: ",
         "SELECT count(*) FROM thread"},
    };
    for (const auto& c : cases)
        for (const double past : {1e30, 1e300, 1.7976931348623157e308}) {
            SCOPED_TRACE(fmt::format("{} {}", c.at, past));
            auto files = archive.files;
            files[c.file][Value::json_pointer(c.at)] = past;
            DataFolder folder;
            const auto counts = archive.restore_into(folder, files);
            ASSERT_TRUE(counts) << counts.error().message();
            const auto& named = counts->passed_over.named;
            EXPECT_TRUE(std::ranges::any_of(named, [&](const std::string& n) { return n.starts_with(c.named); }))
                << json::dump(backup::restore::to_json(*counts));
            EXPECT_EQ(folder.rows(c.gone), std::vector<std::string>{"[0]"});
        }
}


// Every time of every record the store's own export writes, two minutes
// inside the day ahead a paired device's change may be, restores as any
// other; two minutes past it, and years past it, leaves its record out and
// named, as a session refuses it, and the rest restores.
TEST(RestoreMerge, EveryTimeOfEveryRecordPastADayAheadIsNamedAndWithinItRestores) {
    const SeededArchive archive;
    std::vector<std::string> named_unchanged;
    {
        DataFolder whole;
        const auto counts = archive.restore_into(whole, archive.files);
        ASSERT_TRUE(counts) << counts.error().message();
        named_unchanged = counts->passed_over.named;
    }
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    constexpr std::int64_t minute = 60'000;
    int times = 0;
    for (const auto& [file, original] : archive.files) {
        std::vector<std::string> pointers;
        pointers_in(original, "", pointers);
        for (const auto& at : pointers) {
            const Value& value = original[Value::json_pointer(at)];
            const bool a_time = value.is_string() && records::parse_time(value.get<std::string>()).has_value();
            if (!a_time || std::ranges::count(at, '/') < 2) continue;  // the file's own time is no record's
            ++times;
            for (const std::int64_t ahead : {records::max_ahead_ms - 2 * minute, records::max_ahead_ms + 2 * minute,
                                             900 * records::max_ahead_ms}) {
                SCOPED_TRACE(fmt::format("{} {} {} minutes ahead", file, at, ahead / minute));
                auto files = archive.files;
                files[file][Value::json_pointer(at)] = records::iso_time(now + ahead);
                DataFolder folder;
                const auto counts = archive.restore_into(folder, files);
                ASSERT_TRUE(counts) << counts.error().message();
                const bool named = counts->passed_over.named != named_unchanged;
                EXPECT_EQ(named, ahead > records::max_ahead_ms) << json::dump(backup::restore::to_json(*counts));
            }
        }
    }
    EXPECT_GE(times, 20) << "every file's records are walked";
}

}  // namespace
}  // namespace tolvar::testing
