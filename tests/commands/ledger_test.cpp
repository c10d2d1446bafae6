// The ledger and calendar commands in the running app over its headless
// socket: every command answers, the write gate shuts only the gated ones,
// due notices while writing is blocked announce nothing and record nothing,
// and the due list's text is the one its tree form prints.
#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "fixture.h"
#include "ledger/due.h"
#include "ledger/suggestions.h"

namespace tolvar::testing {
namespace {

class LedgerCommands : public RunningApp {};

// A chat with one message holding three promises as pending suggestions,
// written beside the running app; answers the thread id.
std::string chat_with_suggestions(db::Connection& conn) {
    auto thread = chat::ThreadStore(conn).create(chat::NewThread{"Plans", std::nullopt, std::nullopt}, false);
    // The ASSERT macros need a function that returns void, so each step here records its failure
    // and then leaves with an empty id.
    EXPECT_TRUE(thread);
    if (!thread) return {};
    chat::NewMessage m;
    m.role = chat::Role::user;
    m.content = "I'll send Dana the slides by Friday. I'll call Ann tomorrow. I must pay rent by Monday.";
    auto message = chat::MessageStore(conn).append_to_active(thread->id, m);
    EXPECT_TRUE(message);
    if (!message) return {};
    int ordinal = 0;
    // The first tuple fixes the element type for the other two. The ordinals 0, 1 and 2 follow
    // this order, which the pending list and the final query both rely on. Rent is owed to no
    // named person, so that field stays empty.
    for (auto [sentence, what, who] : {std::tuple{"I'll send Dana the slides by Friday.", "send Dana the slides", "Dana"},
                                       {"I'll call Ann tomorrow.", "call Ann", "Ann"},
                                       {"I must pay rent by Monday.", "pay rent", ""}})
        EXPECT_TRUE(commitment_suggestions::propose(conn, message->id, ordinal++, sentence, {what, who, ""}));
    return thread->id;
}

// One story runs through the whole test: the first suggestion is approved, the second dismissed
// and the third left pending, and the commitments made on the way are counted in the store at the
// end. A step added or moved changes those later counts.
TEST_F(LedgerCommands, EveryCommandAnswersAndTheGateShutsOnlyTheGatedOnes) {
    start();
    std::string chat;
    {
        // The inner block closes this connection before the commands below run against the same
        // store.
        auto conn = open_store();
        ASSERT_TRUE(conn);
        chat = chat_with_suggestions(*conn);
    }
    auto pending = ok("chat_commitment_suggestions", {{"threadId", chat}});
    ASSERT_EQ(pending.size(), 3u) << pending;
    EXPECT_EQ(pending[0]["sentence"], "I'll send Dana the slides by Friday.");
    EXPECT_EQ(pending[0]["toWhom"], "Dana");
    // Empty although the sentence names Friday: the proposal was written without a date, and the
    // list does not work one out.
    EXPECT_EQ(pending[0]["dueDate"], "");
    const std::string first = pending[0]["suggestionId"], second = pending[1]["suggestionId"],
                      third = pending[2]["suggestionId"];
    // Only builds the arguments. The text and the person are the same whichever suggestion is
    // approved; the tests vary the id and the date.
    const auto approve = [&](const std::string& id, const std::string& due) {
        return json::Value{{"suggestionId", id}, {"what", "send the slides"}, {"toWhom", "Dana"}, {"dueDate", due}};
    };
    // A blank date counts as missing, and the refusal leaves the suggestion pending, so the
    // approval below can still succeed.
    EXPECT_EQ(refused("chat_commitment_approve", approve(first, " ")),
              (json::Value{{"field", "due_date"}, {"kind", "missing_commitment_field"}}));
    // Uses call() because only the failure matters here, not its wording; toWhom and dueDate are
    // left out.
    EXPECT_FALSE(call("chat_commitment_approve", {{"suggestionId", first}, {"what", "x"}}).ok);
    auto made = ok("chat_commitment_approve", approve(first, "2026-01-02"));
    ASSERT_TRUE(made.is_string()) << made;
    // Approving again, even with another date, answers the id of the first approval and makes no
    // second commitment; the count by origin at the end confirms it.
    EXPECT_EQ(ok("chat_commitment_approve", approve(first, "2026-01-09")), made);
    EXPECT_EQ(ok("chat_commitment_dismiss", {{"suggestionId", second}}), nullptr);
    // Repeating the same decision is accepted, while the opposite decision is refused in both
    // directions below.
    EXPECT_EQ(ok("chat_commitment_dismiss", {{"suggestionId", second}}), nullptr);
    EXPECT_EQ(refused("chat_commitment_approve", approve(second, "2026-01-02")),
              (json::Value{{"kind", "invalid_chat_operation"}, {"reason", "this suggestion was dismissed"}}));
    EXPECT_EQ(refused("chat_commitment_dismiss", {{"suggestionId", first}}),
              (json::Value{{"kind", "invalid_chat_operation"}, {"reason", "this suggestion was already approved"}}));
    EXPECT_EQ(refused("chat_commitment_dismiss", {{"suggestionId", "none"}}),
              (json::Value{{"kind", "invalid_chat_operation"}, {"reason", "no such suggestion"}}));
    pending = ok("chat_commitment_suggestions", {{"threadId", chat}});
    ASSERT_EQ(pending.size(), 1u) << pending;
    EXPECT_EQ(pending[0]["suggestionId"], third);
    // An unknown thread is an empty list, not a refusal.
    EXPECT_EQ(ok("chat_commitment_suggestions", {{"threadId", "none"}}), json::Value::array());
    // The approved commitment is an ordinary open one; cancelled, it keeps
    // out of the due lists below.
    EXPECT_EQ(ok("ledger_cancel", {{"commitmentId", made}}), nullptr);

    // Records a commitment to Ann due 2025-01-06. The repeat argument is left out altogether when
    // none is given, rather than sent as null.
    auto record = [&](const std::string& what, const std::string& request, const json::Value& repeat = nullptr) {
        json::Value args{{"what", what}, {"toWhom", "Ann"}, {"dueDate", "2025-01-06"},
                         {"linkedVersionIds", json::Value::array()}, {"requestId", request}};
        if (!repeat.is_null()) args["repeat"] = repeat;
        return ok("ledger_record", args);
    };
    // The repeated and unsorted days are stored tidied: 3,1,3 comes back from the due list as 1,3.
    auto id = record("Water plants", "r1", "weekdays:3,1,3");
    ASSERT_TRUE(id.is_string()) << id;
    // The request id decides: a second record under r1 answers the first commitment's id and
    // ignores the new text, so a resent request adds no row.
    EXPECT_EQ(record("Other", "r1"), id);
    // The date is no date either, but the refusal names the blank text, which is therefore checked
    // first.
    EXPECT_EQ(refused("ledger_record", {{"what", "   "}, {"toWhom", "Ann"}, {"dueDate", "x"},
                                        {"linkedVersionIds", json::Value::array()}, {"requestId", "r2"}}),
              (json::Value{{"field", "what"}, {"kind", "missing_commitment_field"}}));

    auto list = ok("ledger_due_list", {{"asOfDate", "2025-01-06"}});
    // Only the watering is listed, since the commitment made from the suggestion has been
    // cancelled.
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["commitment"]["repeat"], "weekdays:1,3");
    EXPECT_EQ(refused("ledger_due_list", {{"asOfDate", "yesterday"}}),
              (json::Value{{"kind", "invalid_due_date"}, {"value", "yesterday"}}));
    // The keys inside fields are in snake case, unlike the camel case of the command's own
    // arguments.
    EXPECT_EQ(ok("ledger_edit", {{"commitmentId", id}, {"fields", {{"due_date", "2025-01-07"}}}}), nullptr);
    EXPECT_EQ(refused("ledger_edit", {{"commitmentId", id}, {"fields", json::Value::array()}}),
              (json::Value{{"field", "fields"}, {"kind", "invalid_commitment_field"}, {"reason", "the changes must be a JSON object"}}));
    // The direction goes in as an object with a single key and is read back further down as the
    // plain string owed_to_me.
    EXPECT_EQ(ok("ledger_set_direction", {{"commitmentId", id}, {"direction", {{"owed_to_me", nullptr}}}}), nullptr);
    EXPECT_FALSE(call("ledger_set_direction", {{"commitmentId", id}, {"direction", "sideways"}}).ok);
    EXPECT_EQ(ok("ledger_add_note", {{"commitmentId", id}, {"text", "Bring water"}, {"requestId", "n1"}}), nullptr);
    // The note just added came through the user's command and does not count as one of the
    // assistant's, so there is nothing to undo.
    EXPECT_EQ(refused("ledger_undo_note", {{"commitmentId", id}, {"entryIndex", 0}, {"requestId", "u1"}}),
              (json::Value{{"field", "entry_index"}, {"kind", "invalid_commitment_field"}, {"reason", "no note of the assistant's is left to undo"}}));
    EXPECT_FALSE(call("ledger_undo_note", {{"commitmentId", id}, {"entryIndex", -1}, {"requestId", "u2"}}).ok);
    auto history = ok("ledger_commitment_history", {{"commitmentId", id}});
    EXPECT_EQ(history.size(), 3u) << history;
    EXPECT_EQ(ok("ledger_commitment_history", {{"commitmentId", "none"}}), json::Value::array());
    // An edit that adds and removes nothing is accepted and leaves no active link.
    EXPECT_EQ(ok("ledger_edit_links", {{"commitmentId", id}, {"add", json::Value::array()},
                                       {"remove", json::Value::array()}, {"requestId", "l1"}}),
              nullptr);
    EXPECT_EQ(ok("ledger_active_links", {{"commitmentId", id}}), json::Value::array());
    EXPECT_EQ(ok("ledger_suggest", {{"text", "?!"}}), json::Value::array());
    EXPECT_EQ(refused("ledger_consequence_review", {{"correctionId", "none"}}),
              (json::Value{{"correction_id", "none"}, {"kind", "unknown_correction"}}));
    // The change is judged before the correction is looked up, since the unknown correction id is
    // not what gets refused. The value is echoed as JSON text, hence the inner quotes.
    EXPECT_EQ(refused("ledger_apply_change", {{"itemId", id}, {"change", "approved"}, {"correctionId", "none"}}),
              (json::Value{{"kind", "invalid_consequence_decision"}, {"value", "\"approved\""}}));
    // People: the cancelled promise to Dana still names a person.
    EXPECT_EQ(ok("people_merge", {{"from", " Dana"}, {"into", "ann"}}), "ann");
    // The one open item is the watering, turned to owed_to_me above; Dana's cancelled commitment
    // counts on neither side.
    EXPECT_EQ(ok("people_list"), json::parse(R"([{"name":"ann","aliases":["Dana"],"iOweOpen":0,"owedToMeOpen":1}])").value());
    // A merged spelling finds the person too, whatever its letter case.
    auto page = ok("person_detail", {{"name", "DANA"}});
    EXPECT_EQ(page["name"], "ann");
    ASSERT_EQ(page["owedToMe"].size(), 1u) << page;
    EXPECT_EQ(page["owedToMe"][0]["commitment_id"], id);
    // Dana is already a spelling of ann, so both names lead to one person and the merge is
    // refused.
    EXPECT_EQ(refused("people_merge", {{"from", "Ann"}, {"into", "Dana"}}),
              (json::Value{{"field", "into"}, {"kind", "invalid_commitment_field"}, {"reason", "a person cannot be merged into themselves"}}));
    EXPECT_EQ(refused("people_merge", {{"from", " "}, {"into", "Dana"}}),
              (json::Value{{"field", "name"}, {"kind", "missing_commitment_field"}}));
    // The alias is matched without regard to case. Once it is removed, a second removal finds
    // nothing and is refused.
    EXPECT_EQ(ok("people_unmerge", {{"alias", "dana"}}), nullptr);
    EXPECT_EQ(refused("people_unmerge", {{"alias", "dana"}}),
              (json::Value{{"field", "alias"}, {"kind", "invalid_commitment_field"}, {"reason", "that name is no merged spelling"}}));
    EXPECT_EQ(refused("person_detail", {{"name", "Nobody"}}),
              (json::Value{{"field", "name"}, {"kind", "invalid_commitment_field"}, {"reason", "no person of the ledger goes by that name"}}));
    EXPECT_FALSE(call("people_merge", {{"from", "Ann"}}).ok);
    auto notices = ok("ledger_due_notices", {{"asOfDate", "2025-01-07"}});
    ASSERT_EQ(notices.size(), 1u) << notices;
    EXPECT_EQ(notices[0], (json::Value{{"commitmentId", id}, {"what", "Water plants"}, {"toWhom", "Ann"},
                                       {"dueDate", "2025-01-07"}}));
    // The first request recorded the notice as told, so the same day asked again brings nothing.
    EXPECT_EQ(ok("ledger_due_notices", {{"asOfDate", "2025-01-07"}}), json::Value::array());

    EXPECT_EQ(ok("calendar_request_access"), false);
    const json::Value empty{{"available", false}, {"refused", false}, {"notAsked", false}, {"events", json::Value::array()}};
    EXPECT_EQ(ok("calendar_today_events", {{"utcOffsetMinutes", 330}}), empty);
    // Without calendar access, adding an event answers the same empty state as reading does, not a
    // refusal.
    EXPECT_EQ(ok("calendar_add_today_event", {{"title", "Tea"}, {"start", "10:00"}, {"utcOffsetMinutes", -60}}), empty);
    EXPECT_FALSE(call("calendar_add_today_event", {{"start", "10:00"}, {"utcOffsetMinutes", 0}}).ok);
    // The number is 2 to the power of 32: cut down to 32 bits it would become 0, a valid offset,
    // so it has to be refused rather than wrapped.
    EXPECT_FALSE(call("calendar_today_events", {{"utcOffsetMinutes", 4294967296LL}}).ok);

    // With the gate shut: the gated writes are refused, the others still run,
    // and due notices answer nothing without touching what was told.
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", true}}), true);
    const json::Value blocked{{"kind", "write_blocked"}, {"reason", "storage custody is not verified"}};
    EXPECT_EQ(refused("ledger_record", {{"what", "x"}, {"toWhom", "y"}, {"dueDate", "2025-01-06"},
                                        {"linkedVersionIds", json::Value::array()}, {"requestId", "r3"}}),
              blocked);
    EXPECT_EQ(refused("ledger_add_note", {{"commitmentId", id}, {"text", "x"}, {"requestId", "n2"}}), blocked);
    // An empty list rather than a refusal. The stored setting read after the stop shows that this
    // day left no entry.
    EXPECT_EQ(ok("ledger_due_notices", {{"asOfDate", "2025-01-08"}}), json::Value::array());
    EXPECT_EQ(refused("chat_commitment_approve", approve(third, "2026-01-02")), blocked);
    EXPECT_EQ(refused("chat_commitment_dismiss", {{"suggestionId", third}}), blocked);
    // Reading still works with the gate shut, and the two refused decisions have left the third
    // suggestion pending.
    EXPECT_EQ(ok("chat_commitment_suggestions", {{"threadId", chat}}).size(), 1u);
    EXPECT_EQ(refused("people_merge", {{"from", "Dana"}, {"into", "Ann"}}), blocked);
    EXPECT_EQ(refused("people_unmerge", {{"alias", "Dana"}}), blocked);
    EXPECT_EQ(ok("people_list").size(), 2u);
    // Marking done is not gated. Because the watering repeats, it also creates the next
    // commitment, which is the one the list below finds, with its direction carried over.
    EXPECT_EQ(ok("ledger_mark_done", {{"commitmentId", id}}), nullptr);
    EXPECT_EQ(refused("ledger_mark_done", {{"commitmentId", id}}),
              (json::Value{{"commitment_id", id}, {"kind", "commitment_not_open"}, {"status", "done"}}));
    auto next = ok("ledger_due_list", {{"asOfDate", "2025-01-07"}});
    ASSERT_EQ(next.size(), 1u) << next;
    EXPECT_EQ(next[0]["commitment"]["direction"], "owed_to_me");
    // Cancelled so that the list taken after the next record holds that record alone.
    EXPECT_EQ(ok("ledger_cancel", {{"commitmentId", next[0]["commitment"]["commitment_id"]}}), nullptr);
    ASSERT_EQ(ok("settings_storage_protection_set", {{"enabled", false}}), false);
    // Text that needs escaping comes back as the list's tree form prints it.
    ASSERT_TRUE(record("Say \"hi\"\\ caf\u00e9 \U0001F600 </script>", "r4").is_string());
    // A control character is no part of a commitment's text, whoever sends it.
    EXPECT_EQ(refused("ledger_record", {{"what", "Say \t\x01 hi"}, {"toWhom", "Ann"}, {"dueDate", "2025-01-06"},
                                        {"linkedVersionIds", json::Value::array()}, {"requestId", "r5"}})["kind"],
              "invalid_commitment_field");
    // Kept from the socket for the last check, which builds the same day's list straight from the
    // store once the app has stopped.
    const auto hostile = ok("ledger_due_list", {{"asOfDate", "2025-01-06"}});
    ASSERT_EQ(hostile.size(), 1u) << hostile;
    stop();

    auto store = open_store();
    ASSERT_TRUE(store);
    auto told = store->query_value<std::string>("SELECT value_json FROM setting WHERE key = 'due_notified'");
    ASSERT_TRUE(told && *told);
    // A told notice is kept as the commitment id, a bar and the due date. One entry means that
    // neither the repeated request nor the one made with the gate shut added anything.
    EXPECT_EQ(**told, json::dump(json::Value::array({id.get<std::string>() + "|2025-01-07"})));
    // Three recorded here, one approved from a suggestion.
    EXPECT_EQ(store->query_value<std::int64_t>("SELECT count(*) FROM commitment").value().value_or(-1), 4);
    EXPECT_EQ(store->query_value<std::int64_t>("SELECT count(*) FROM commitment WHERE origin = 'chat_suggestion'")
                  .value()
                  .value_or(-1),
              1);
    // A decided suggestion keeps no text, only its time; deleting the message
    // takes its suggestions along and leaves the approved commitment.
    auto decided = store->query_value<std::string>(
        "SELECT group_concat(state || ' ' || (sentence IS NULL AND what IS NULL AND to_whom IS NULL AND due_date IS NULL) "
        "|| ' ' || (decided_at IS NOT NULL), ',') FROM (SELECT * FROM commitment_suggestion ORDER BY ordinal)");
    ASSERT_TRUE(decided && *decided);
    EXPECT_EQ(**decided, "approved 1 1,dismissed 1 1,pending 0 0");
    // All three suggestions belong to the same message, so whichever row comes first gives the
    // right id.
    auto message = store->query_value<std::string>("SELECT message_id FROM commitment_suggestion LIMIT 1");
    ASSERT_TRUE(message && *message);
    ASSERT_TRUE(chat::MessageStore(*store).delete_subtree(chat, **message));
    EXPECT_EQ(store->query_value<std::int64_t>("SELECT count(*) FROM commitment_suggestion").value().value_or(-1), 0);
    EXPECT_EQ(store->query_value<std::int64_t>("SELECT count(*) FROM commitment WHERE origin = 'chat_suggestion'")
                  .value()
                  .value_or(-1),
              1);
    auto tree = tolvar::ledger::due_list(*store, "2025-01-06");
    ASSERT_TRUE(tree) << tree.error().message();
    // Compared as printed text, so the escapes and the order of the keys must match as well as the
    // values.
    EXPECT_EQ(json::dump(hostile), json::dump(tolvar::ledger::to_json(std::move(*tree))));
}

}  // namespace
}  // namespace tolvar::testing
