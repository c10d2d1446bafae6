// The chat views: iso_to_millis, model references, the message and thread
// views built from stored rows (with a golden JSON of a fixture thread) and
// the readers of the views that arrive as JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "chat/tag_store.h"
#include "chat/view.h"
#include "chat_store/fixture.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

using namespace chat;

// A text that cannot be read gives 0, the same value as the epoch itself, so a caller cannot tell
// the two apart. Times before 1970 are negative.
TEST(IsoToMillis, ReadsStoredTimes) {
    constexpr std::int64_t march = 1740824430000;  // 2025-03-01T10:20:30Z
    struct Case {
        const char* text;
        std::int64_t millis;
    };
    // Fractions are scaled and cut to milliseconds, not rounded: .5 adds 500 and .123456 adds 123,
    // while a bare dot adds nothing. A text of 19 bytes is refused although it names a full
    // second. The two February cases lie one day, 86400000 ms, apart and pin the leap day.
    for (const auto& c : std::vector<Case>{
             {"2025-03-01T10:20:30Z", march},
             {"2025-03-01T10:20:30.000Z", march},
             {"2025-03-01T10:20:30.5Z", march + 500},
             {"2025-03-01T10:20:30.123456Z", march + 123},
             {"2025-03-01T10:20:30.Z", march},
             {"2025-03-01T10:20:30+02:00", march},  // the zone is ignored
             {"2025-03-01T10:20:30", 0},            // 19 bytes
             {"2025-03-01 10:20:30Z", 0},
             {"2025-0x-01T10:20:30Z", 0},
             {"1970-01-01T00:00:00Z", 0},
             {"2024-02-29T00:00:00Z", 1709164800000},
             {"2024-02-28T00:00:00Z", 1709164800000 - 86400000},
             {"1969-12-31T23:59:59.999Z", -1},
             {"+025-03-01T10:20:30Z", -61373079570000},  // a leading sign is read: the year 25
             {"", 0},
         }) {
        EXPECT_EQ(iso_to_millis(c.text), c.millis) << c.text;
    }
}

TEST(ModelRefs, SplitAndName) {
    // The split is at the first slash, so a model name may hold slashes of its own: here the
    // provider is "cloud:abc" and the model "vendor/model".
    auto cloud = ModelRefView::parse("cloud:abc/vendor/model");
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->provider, "cloud:abc");
    EXPECT_EQ(cloud->model, "vendor/model");
    EXPECT_EQ(cloud->cloud_id(), "abc");
    EXPECT_FALSE(cloud->remote_device());
    EXPECT_EQ(ModelRefView::parse("link:dev1/m")->remote_device(), "dev1");
    // An empty device id is still a device: the result holds "" and is not absent, unlike the
    // answer for a cloud reference above.
    EXPECT_EQ(ModelRefView::parse("link:/m")->remote_device(), "");
    // Both sides of the slash must hold something: "local/" lacks the model, "/x" the provider and
    // "plain" the slash itself.
    for (auto bad : {"local/", "/x", "plain"}) EXPECT_FALSE(ModelRefView::parse(bad)) << bad;

    // A switch is reported only when both references can be read and differ. With an unreadable or
    // absent earlier one there is nothing to compare, so the answer is empty.
    auto change = model_switch("local/a", "local/b");
    ASSERT_TRUE(change);
    EXPECT_EQ(change->first, ModelRefView::make("local", "a"));
    EXPECT_EQ(change->second, ModelRefView::make("local", "b"));
    EXPECT_FALSE(model_switch("local/a", "local/a"));
    EXPECT_FALSE(model_switch("noslash", "local/b"));
    EXPECT_FALSE(model_switch(std::nullopt, "local/b"));
}

// A finished reply without model, references, attachments or notice. The tests change single
// fields of it, so a changed view can be traced to the field that was set.
Message assistant_message() {
    Message m;
    m.id = "m1";
    m.thread_id = "t1";
    m.parent_id = "q1";
    m.role = Role::assistant;
    m.content = "An answer";
    m.created_at = "2025-03-01T10:20:30.000Z";
    m.finish = "stop";
    return m;
}

TEST(MessageViews, FromPartsAppliesTheDisplayRules) {
    auto m = assistant_message();
    m.model_ref = "cloud:s1/gpt";
    m.model_label = "Office server";
    auto v = MessageView::from_parts(m, 1, 3, std::nullopt);
    EXPECT_EQ(v.model_ref->label, "Office server");
    EXPECT_TRUE(v.from_model);
    EXPECT_FALSE(v.offer_remember);
    EXPECT_EQ(v.sibling_index, 1u);
    EXPECT_EQ(v.sibling_count, 3u);

    // The label set above is still in the message, yet a link reference shows none, while the
    // cloud reference did show it.
    m.model_ref = "link:dev/m";
    EXPECT_FALSE(MessageView::from_parts(m, 0, 1, std::nullopt).model_ref->label);

    struct Case {
        const char* name;
        Role role;
        std::string content;
        std::string refs;
        bool from_model;
    };
    // from_model needs three things at once: the assistant's role, content that is not blank,
    // where a no-break space counts as blank, and no reference that counts. A profile reference
    // counts only when it is also matched. References that cannot be parsed are taken as none, so
    // they do not clear the flag.
    for (const auto& c : std::vector<Case>{
             {"no refs", Role::assistant, "text", "[]", true},
             {"profile refs only", Role::assistant, "text", R"([{"memoryId":"a","snippet":"s","profile":true}])", true},
             {"a matched profile ref", Role::assistant, "text",
              R"([{"memoryId":"a","snippet":"s","profile":true,"matched":true}])", false},
             {"a non-profile ref", Role::assistant, "text", R"([{"memoryId":"a","snippet":"s"}])", false},
             {"blank content", Role::assistant, " \n\u00a0", "[]", false},
             {"a user message", Role::user, "text", "[]", false},
             {"damaged refs read as none", Role::assistant, "text", "{]", true},
         }) {
        SCOPED_TRACE(c.name);
        auto msg = assistant_message();
        msg.role = c.role;
        msg.content = c.content;
        msg.memory_refs_json = c.refs;
        EXPECT_EQ(MessageView::from_parts(msg, 0, 1, std::nullopt).from_model, c.from_model);
    }

    // The entry "b" has no mime and is dropped alone, so three stored entries give two views and
    // index 1 is "c". A stored value that is an object and not a list gives no attachments at all.
    m.attachments_json = R"([{"id":"a","kind":"image","name":"p.png","bytes":5,"mime":"image/png","path":"/x"},
                             {"id":"b","kind":"document","name":"d","bytes":1},
                             {"id":"c","kind":"document","name":"d.txt","bytes":2,"mime":"text/plain","fitKind":"cut","keptPercent":40}])";
    v = MessageView::from_parts(m, 0, 1, std::nullopt);
    ASSERT_EQ(v.attachments.size(), 2u);
    EXPECT_EQ(v.attachments[0].id, "a");
    EXPECT_EQ(v.attachments[1].fit_kind, FitKind::cut);
    m.attachments_json = R"({"id":"a"})";
    EXPECT_TRUE(MessageView::from_parts(m, 0, 1, std::nullopt).attachments.empty());

    // For the engine kind the stored text, with its path, gives way to a fixed sentence. The
    // web_offline kind shows the stored text as it is, and a kind without a text gives no notice.
    m.notice_kind = "engine";
    m.notice_text = "tolvar-engine was not found in /opt";
    EXPECT_EQ(MessageView::from_parts(m, 0, 1, std::nullopt).notice->text,
              "Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.");
    m.notice_kind = "web_offline";
    EXPECT_EQ(MessageView::from_parts(m, 0, 1, std::nullopt).notice->text, "tolvar-engine was not found in /opt");
    m.notice_text.reset();
    EXPECT_FALSE(MessageView::from_parts(m, 0, 1, std::nullopt).notice);

    // JSON has no way to write NaN or infinity, so such a speed must leave as null; an ordinary
    // number passes unchanged.
    for (double bad : {NAN, INFINITY}) {
        m.tps = bad;
        EXPECT_TRUE(to_json(MessageView::from_parts(m, 0, 1, std::nullopt))["tps"].is_null());
    }
    m.tps = 12.5;
    EXPECT_EQ(to_json(MessageView::from_parts(m, 0, 1, std::nullopt))["tps"], 12.5);
}

TEST(ThreadAndAssistantViews, ParamsAreNullOrAnObjectWithItsOwnFloats) {
    Thread t;
    t.id = "t";
    t.created_at = "2025-03-01T10:20:30.000Z";
    t.updated_at = "bad";
    t.model_ref = "noslash";
    // Fields that cannot be read do not make the view fail: the bad time becomes 0, and the
    // reference without a slash becomes null. Params that were never set are null as a whole.
    auto json = to_json(ThreadView::from(t));
    EXPECT_TRUE(json["params"].is_null());
    EXPECT_TRUE(json["modelRef"].is_null());
    EXPECT_EQ(json["updatedAt"], 0);
    // The floats must print in their own shortest form. Widened to double first, 0.7f would print
    // as 0.699999988079071. Once params exist, all seven keys are written, with null for those not
    // set; seed is not given here and keeps its default.
    t.params = assistants::GenerationParams{0.7f, std::nullopt, 40u, std::nullopt, 1.1f, std::nullopt};
    EXPECT_EQ(json::dump(to_json(ThreadView::from(t))["params"]),
              R"({"temperature":0.7,"topP":null,"topK":40,"minP":null,"repeatPenalty":1.1,"maxTokens":null,"seed":null})");

    assistants::Assistant a;
    a.id = "tolvar";
    a.name = "Tolvar";
    a.avatar = "🦉";
    a.default_model_ref = "local/qwen";
    a.tools_allowed = {"web"};
    a.builtin = true;
    // Unlike a thread, an assistant without any params still writes the object with seven nulls.
    // The avatar goes out as emoji, and memory is true although the test never sets it.
    EXPECT_EQ(json::dump(to_json(AssistantView::from(a))),
              R"({"id":"tolvar","name":"Tolvar","emoji":"🦉","systemPrompt":"","modelRef":{"provider":"local","model":"qwen"},)"
              R"("params":{"temperature":null,"topP":null,"topK":null,"minP":null,"repeatPenalty":null,"maxTokens":null,"seed":null},)"
              R"("memory":true,"toolsAllowed":["web"],"builtIn":true})");
}

// A fixture thread on a real store; ids and times are replaced by names so
// the views compare with the golden file byte for byte.
TEST(MessageViews, AFixtureThreadMatchesItsGoldenJson) {
    ChatStore s;
    auto t = s.thread("Trip");
    auto q = s.add(t, Role::user, "Where should I go?");
    NewMessage first = NewMessage::empty();
    first.model_ref = "local/a";
    auto a1 = s.run([&](db::Connection& c) { return MessageStore(c).append(t, std::string_view(q.id), first); });
    // The second answer is a sibling of the first, and the next question hangs from it. The shown
    // branch is therefore q, a2, q2, a3, and a1 appears in it only through the sibling count of
    // a2.
    auto a2 = s.run([&](db::Connection& c) { return MessageStore(c).regenerate(t, a1->id); });
    auto q2 = s.add(t, Role::user, "And in winter?", a2->id);
    NewMessage second = NewMessage::empty();
    second.model_ref = "cloud:s1/big/model";
    auto a3 = s.run([&](db::Connection& c) { return MessageStore(c).append(t, std::string_view(q2.id), second); });
    s.run([&](db::Connection& c) -> Result<> {
        MessageStore m(c);
        TRY(m.set_content(a2->id, "Try Lisbon."));
        TRY(m.finish(a2->id, FinishStats{"stop", 12, 3, 0.7, 150, std::nullopt}));
        TRY(m.set_content(a3->id, "Try the Alps."));
        TRY(m.set_model_label(a3->id, "Office"));
        TRY(m.set_no_covering_memory(a3->id, true));
        // Lists as a store an older version wrote them (short ids, a path
        // outside its folder, an entry that reads as nothing), which the
        // write refuses now: the view still reads what it can of them.
        const auto stored = [&](std::string_view column, const std::string& id, std::string_view list) {
            // A column name cannot be bound as a parameter, so it is formatted into the statement;
            // the id and the list are bound. The names passed below are fixed texts of this test,
            // and anything else put there would become part of the SQL.
            return c.execute(fmt::format("UPDATE message SET {} = ?2 WHERE id = ?1", column), id, list);
        };
        TRY(stored("memory_refs_json", a3->id, R"([{"memoryId":"mem1","snippet":"likes snow","profile":true},{"bad":1}])"));
        TRY(stored("document_sources_json", a3->id, R"([{"passageId":"p","documentId":"d","fileName":"f.md","quote":"q","charStart":1,"charEnd":5}])"));
        TRY(stored("attachments_json", q2.id, R"([{"id":"00ff","kind":"image","name":"alps.png","bytes":2048,"mime":"image/png","path":"/x","keptPercent":100}])"));
        TRY(m.set_notice(a3->id, std::pair{std::string("answered_on_device"), std::string("Answered on this computer.")}));
        TRY(m.finish(a3->id, FinishStats{"stop"}));
        // The golden file needs times that do not depend on the clock. Each message's time is
        // built from its n, so a row where n is 2 gets 2025-03-01T10:20:30.2Z; the thread gets two
        // fixed times.
        TRY(c.execute("UPDATE message SET created_at = '2025-03-01T10:20:30.' || n || 'Z'"));
        TRY(c.execute("UPDATE thread SET created_at = '2025-03-01T10:00:00.000Z', updated_at = '2025-03-01T11:00:00.000Z'"));
        return {};
    });
    ASSERT_TRUE(s.run([&](db::Connection& c) { return TagStore(c).set_tags(t, {"travel"}); }));
    auto views = s.run([&](db::Connection& c) { return active_branch_views(c, t); });
    ASSERT_TRUE(views);
    json::Value out = json::Value::object();
    out["thread"] = to_json(ThreadView::from(s.thread_row(t)));
    json::Value branch = json::Value::array();
    for (const auto& v : *views) branch.push_back(to_json(v));
    out["branch"] = branch;
    // One message built alone agrees with the branch listing.
    auto reply = s.get(a3->id);
    auto alone = s.run([&](db::Connection& c) { return MessageView::build(c, reply); });
    ASSERT_TRUE(alone);
    // Index 3 is the last message of the branch q, a2, q2, a3. Built alone it must find the same
    // sibling numbers and details as the listing does, or a single refreshed message would differ
    // from the same one in the thread.
    EXPECT_EQ(to_json(*alone), branch[3]);

    std::string text = json::dump(out);
    // Ids are new on every run, so each is replaced by a fixed name wherever it occurs. The search
    // starts from the beginning each time and ends because the names put in do not contain the id.
    for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
             {t, "THREAD"}, {q.id, "Q1"}, {a1->id, "A1"}, {a2->id, "A2"}, {q2.id, "Q2"}, {a3->id, "A3"}}) {
        for (auto at = text.find(id); at != std::string::npos; at = text.find(id)) text.replace(at, id.size(), name);
    }
    auto golden = read_file(std::filesystem::path(TOLVAR_SOURCE_DIR) / "tests/chat_store/golden/thread_views.json");
    EXPECT_EQ(text + "\n", golden);
}

// Pages read back from the tip, each above the last one's first message,
// give the whole branch's views, on random trees: regenerations, edits,
// extra roots, answers with and without a model (so switches cross page
// edges), a question under a question beside a stopped answer, and other
// branches shown.
TEST(MessageViews, PagesOfTheBranchJoinToTheWholeBranch) {
    ChatStore s;
    for (unsigned seed = 1; seed <= 5; ++seed) {
        // The seed fixes the sequence, so a failing tree can be built again from the seed named in
        // the failure message. All five threads share one store, so paging must also keep to its
        // own thread.
        std::mt19937 rng(seed);
        auto t = s.thread("Paged " + std::to_string(seed));
        std::vector<Message> all;
        const std::vector<std::optional<std::string>> models{"local/a", "local/b", "cloud:s1/big/model", std::nullopt};
        for (int i = 0; i < 60; ++i) {
            NewMessage m;
            std::optional<std::string> parent;
            if (!all.empty()) parent = all.back().id;
            // By default a message follows the last one. Of the ten picks, 0 makes another version
            // of a random earlier message, 1 puts a question beside the last answer, under that
            // answer's parent, and 2 starts a new root once more than eleven messages were tried.
            const unsigned pick = rng() % 10;
            if (pick == 0 && all.size() > 2) parent = all[rng() % all.size()].parent_id;  // another version
            // Roles alternate along a branch: under an answer comes a question, and otherwise an
            // answer. Picks 1 and 2 override this below, because their messages must be questions
            // wherever they land.
            m.role = all.empty() || (parent && s.get(*parent).role == Role::assistant) ? Role::user : Role::assistant;
            if (pick == 1 && !all.empty() && all.back().role == Role::assistant && all.back().parent_id) {
                // A question sent after a stopped answer, as older stores kept it.
                parent = all.back().parent_id;
                m.role = Role::user;
            }
            if (pick == 2 && i > 10) {
                parent.reset();
                m.role = Role::user;
            }
            m.content = "message " + std::to_string(i);
            if (m.role == Role::assistant) m.model_ref = models[rng() % models.size()];
            auto stored = s.run([&](db::Connection& c) {
                return parent ? MessageStore(c).append(t, std::string_view(*parent), m) : MessageStore(c).append(t, std::nullopt, m);
            });
            ASSERT_TRUE(stored);
            if (m.role == Role::assistant && rng() % 3 == 0)
                s.run([&](db::Connection& c) { return MessageStore(c).set_no_covering_memory(stored->id, true); });
            if (m.role == Role::assistant)
                s.run([&](db::Connection& c) { return MessageStore(c).finish(stored->id, FinishStats{"stop"}); });
            all.push_back(*stored);
        }
        // The first round reads the branch as the last append left it; the other three move the
        // active leaf to a random message, so older versions and other roots are paged too.
        for (int shown = 0; shown < 4; ++shown) {
            if (shown) s.run([&](db::Connection& c) { return MessageStore(c).set_active_leaf(t, all[rng() % all.size()].id); });
            auto whole = s.run([&](db::Connection& c) { return active_branch_views(c, t); });
            ASSERT_TRUE(whole);
            std::vector<std::string> expected;
            for (const auto& v : *whole) expected.push_back(json::dump(to_json(v)));
            // Size 1 puts a page edge at every message, so any detail that depends on the message
            // before must be looked up beyond the page. Size 500 exceeds the 60 messages and
            // returns the branch in one page.
            for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{500}}) {
                std::vector<std::string> joined;
                std::optional<std::string> before;
                // Even at size 1 the branch ends after at most 60 pages and an empty one. The
                // limit of 200 only stops paging that never comes to an end, which the comparison
                // below would then report.
                for (int pages = 0; pages < 200; ++pages) {
                    auto page = s.run([&](db::Connection& c) {
                        std::optional<std::string_view> b;
                        if (before) b = *before;
                        return branch_page_views(c, t, size, b);
                    });
                    ASSERT_TRUE(page);
                    ASSERT_LE(page->size(), size + 1) << "a page holds its size, and a stopped answer above it";
                    if (page->empty()) break;
                    std::vector<std::string> texts;
                    for (const auto& v : *page) texts.push_back(json::dump(to_json(v)));
                    // Pages run from the tip upwards, but inside a page the messages keep branch
                    // order, so each page goes in front of those already read. Its first message
                    // then bounds the next page and is not repeated there.
                    joined.insert(joined.begin(), texts.begin(), texts.end());
                    before = page->front().id;
                }
                EXPECT_EQ(joined, expected) << "seed " << seed << " shown " << shown << " page " << size;
            }
        }
    }
    // A thread without messages gives an empty page, while a thread that does not exist is an
    // error, so a caller can tell the two apart.
    const auto empty = s.thread("Empty");
    auto none = s.run([&](db::Connection& c) { return branch_page_views(c, empty, 10, std::nullopt); });
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto unknown = s.db->with_conn([](db::Connection& c) { return branch_page_views(c, "no-such-thread", 10, std::nullopt); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), "unknown_thread");
}

TEST(ViewReaders, ReadObjectsAndArraysWithSerdeTexts) {
    struct Case {
        const char* name;
        std::string json;
        std::string error;  // empty: reads
    };
    // Success is turned into an empty text, so one comparison covers both the cases that read and
    // those that must fail with an exact message.
    auto attachment = [](const json::Value& v) -> std::string {
        auto r = read_attachment_view(v);
        return r ? "" : r.error().text();
    };
    // An array gives the fields by position: id, kind, name, bytes, mime, fitKind, keptPercent.
    // The last two may be left off, so five elements read and three do not, while an eighth is
    // refused. An object may carry unknown keys. A fit is read from its name or from an object
    // with that name as key and null as value.
    for (const auto& c : std::vector<Case>{
             {"object", R"({"id":"a","kind":"image","name":"n","bytes":1,"mime":"m","extra":true})", ""},
             {"array of five", R"(["a","image","n",1,"m"])", ""},
             {"array of seven", R"(["a","image","n",1,"m","none",5])", ""},
             {"array too short", R"(["a","image","n"])", "invalid length 3, expected struct AttachmentView with 7 elements"},
             {"array too long", R"(["a","image","n",1,"m",null,null,1])", "invalid length 8, expected fewer elements in array"},
             {"missing mime", R"({"id":"a","kind":"image","name":"n","bytes":1})", "missing field `mime`"},
             {"a string", R"("x")", "invalid type: string \"x\", expected struct AttachmentView"},
             {"negative bytes", R"({"id":"a","kind":"image","name":"n","bytes":-1,"mime":"m"})", "invalid value: integer `-1`, expected u64"},
             {"kept over 255", R"({"id":"a","kind":"i","name":"n","bytes":1,"mime":"m","keptPercent":300})", "invalid value: integer `300`, expected u8"},
             {"unknown fit", R"({"id":"a","kind":"i","name":"n","bytes":1,"mime":"m","fitKind":"half"})", "unknown variant `half`, expected one of `cut`, `none`, `unreadable`, `words`, `left_out`, `over_count`"},
             {"fit as object", R"({"id":"a","kind":"i","name":"n","bytes":1,"mime":"m","fitKind":{"unreadable":null}})", ""},
         }) {
        SCOPED_TRACE(c.name);
        auto v = json::parse(c.json);
        ASSERT_TRUE(v);
        EXPECT_EQ(attachment(*v), c.error);
    }
    // The repeated key is refused by the parser itself, so a reader never has to choose between
    // two values of one field.
    auto dup = json::parse(R"({"id":"a","id":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().text().find("duplicate field `id`"), std::string::npos);

    // A short array fills the fields from the front: 0.5 is the temperature, null leaves topP
    // unset, 40 is topK, and the fields after it stay unset.
    auto params = read_generation_params_view(*json::parse(R"([0.5, null, 40])"));
    ASSERT_TRUE(params);
    EXPECT_EQ(params->temperature, 0.5f);
    EXPECT_EQ(params->top_k, 40u);
    EXPECT_FALSE(params->seed);
    // 4294967296 is 2^32, one more than a 32-bit field can hold. It must be refused and not wrap
    // round to 0.
    auto big_k = read_generation_params_view(*json::parse(R"({"topK": 4294967296})"));
    ASSERT_FALSE(big_k);
    EXPECT_EQ(big_k.error().text(), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_generation_params_view(*json::parse(R"({"seed": -5})")).error().text(),
              "invalid value: integer `-5`, expected u64");
    // This seed is the largest unsigned 64-bit number. A detour through a double would round it,
    // so the exact comparison shows that it was read as an integer. The whole number 1 is accepted
    // for the float temperature.
    auto wide = read_generation_params_view(*json::parse(R"({"seed": 18446744073709551615, "maxTokens": 4096, "temperature": 1})"));
    ASSERT_TRUE(wide) << wide.error().text();
    EXPECT_EQ(wide->seed, 18446744073709551615ull);
    EXPECT_EQ(wide->max_tokens, 4096u);
    EXPECT_EQ(wide->temperature, 1.0f);

    // A page source: an object or exactly three strings, read alike.
    auto as_object = read_page_source(*json::parse(R"({"url":"u","title":"t","text":"x","extra":1})"));
    auto as_array = read_page_source(*json::parse(R"(["u","t","x"])"));
    ASSERT_TRUE(as_object && as_array);
    EXPECT_EQ(std::tie(as_object->url, as_object->title, as_object->text), std::tie(as_array->url, as_array->title, as_array->text));
    EXPECT_EQ(as_array->title, "t");
    EXPECT_EQ(read_page_source(*json::parse(R"(["u","t"])")).error().text(),
              "invalid length 2, expected struct PageSource with 3 elements");
    EXPECT_EQ(read_page_source(*json::parse(R"({"url":"u","text":"x"})")).error().text(), "missing field `title`");
    // The list reader looks at the outer type first: an object is refused as a map, before its
    // missing title or text could be reported.
    EXPECT_EQ(read_page_sources(*json::parse(R"({"url":"u"})")).error().text(), "invalid type: map, expected a sequence");
    EXPECT_EQ(read_generation_params_view(*json::parse("true")).error().text(),
              "invalid type: boolean `true`, expected struct GenerationParamsView");

    // These four fields are enough; the rest fall back to an empty id, no model, no tools, unset
    // params and not built in. Memory has no such default, and leaving it out is an error, as the
    // next check shows.
    auto assistant = read_assistant_view(*json::parse(R"({"name":"N","emoji":"E","systemPrompt":"S","memory":false})"));
    ASSERT_TRUE(assistant);
    EXPECT_EQ(assistant->id, "");
    EXPECT_FALSE(assistant->model_ref);
    EXPECT_FALSE(assistant->built_in);
    EXPECT_TRUE(assistant->tools_allowed.empty());
    EXPECT_EQ(assistant->params, GenerationParamsView{});
    EXPECT_EQ(read_assistant_view(*json::parse(R"({"name":"N","emoji":"E","systemPrompt":"S"})")).error().text(),
              "missing field `memory`");
    // Seven of nine positions are given: the model reference is itself an array of provider, model
    // and a null label, and {} stands for unset params. The tools and the built-in flag are left
    // off at the end and take their defaults, whereas two elements are too few.
    auto listed = read_assistant_view(*json::parse(R"(["id","N","E","S",["local","m",null],{},true])"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->model_ref, ModelRefView::make("local", "m"));
    EXPECT_EQ(read_assistant_view(*json::parse(R"(["id","N"])")).error().text(),
              "invalid length 2, expected struct AssistantView with 9 elements");
    EXPECT_EQ(read_assistant_view(*json::parse("3")).error().text(), "invalid type: integer `3`, expected struct AssistantView");
}

}  // namespace
}  // namespace tolvar::testing
