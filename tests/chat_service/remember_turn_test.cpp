#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include "at_rest/at_rest.h"
#include "at_rest/protected_files.h"
#include "app_log.h"
#include "chat/promise.h"
#include "chat/memory_capture.h"
#include "chat/proposal_view.h"
#include "memory/remember.h"
#include "chat/service/one_shot.h"
#include "chat/service/remember_turn.h"
#include "chat/service/turn_capture.h"
#include "chat/service/worker.h"
#include "json.h"
#include "memory/records.h"
#include "providers/registry.h"
#include "service_fixture.h"
#include "settings/store.h"
#include "support/chat_events.h"
#include "turn_fakes.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using Save = cs::RememberSaveOutcome;

// The stored copies are sealed while a file key is held.
struct FileKeyHeld {
    FileKeyHeld() { at_rest::remember_key(std::string(64, 'b')); }
    ~FileKeyHeld() { at_rest::remember_key(std::nullopt); }
};

struct InTurnSave : ::testing::Test {
    ChatStore store{true};
    fs::path copies = store.dir.path() / "source-documents";
    std::string thread = store.thread("");
    std::string message = store.add(thread, chat::Role::user, "Remember that my sister is Ana.").id;

    Save save(std::string_view sentence, std::string_view id = {}) {
        Save out;
        store.run([&](db::Connection& c) -> Result<> {
            out = TRY(cs::remember_in_turn(c, id.empty() ? message : id, sentence, copies));
            return {};
        });
        return out;
    }
    std::string q(const std::string& sql) { return store.sql_text(sql); }
    std::string fresh_message() { return store.add(thread, chat::Role::user, "Remember this.").id; }
    void exec_expire(const std::string& id) {
        store.run([&](db::Connection& c) -> Result<> {
            TRY(c.execute("UPDATE memory SET status = 'expired' WHERE id = ?1", id));
            return {};
        });
    }
    std::size_t copy_count() {
        if (!fs::exists(copies)) return 0;
        return std::distance(fs::directory_iterator(copies), fs::directory_iterator());
    }
};

TEST_F(InTurnSave, ASavedFactIsLinkedToItsMessageThroughASealedCopy) {
    FileKeyHeld key;
    const std::string sentence = "Your sister is Ana.";
    auto saved = save(sentence);
    ASSERT_EQ(saved.kind, Save::Kind::saved) << saved.detail;
    EXPECT_FALSE(saved.already_saved);
    const auto& id = saved.memory_id;
    EXPECT_EQ(q("SELECT status FROM memory WHERE id = '" + id + "'"), "active");
    EXPECT_EQ(q("SELECT v.origin_kind || '|' || k.source_span || '|' || k.state || '|' || k.accepted_content || '|' || "
                "r.extractor_version || '|' || r.model_id || '|' || d.origin || '|' || d.content_hash "
                "FROM memory_version v JOIN candidate k ON k.id = v.origin_ref "
                "JOIN extraction_run r ON r.id = k.extraction_run_id JOIN source_document d ON d.id = k.source_document_id "
                "WHERE v.memory_id = '" + id + "'"),
              "extraction|0:19|accepted|Your sister is Ana.|chat-remember-1|rules|chat message " + message + "|" +
                  memory::sha256_hex(sentence));
    ASSERT_EQ(copy_count(), 1u);
    EXPECT_EQ(fs::status(copies).permissions() & fs::perms::all, fs::perms::owner_all);
    auto copy = fs::directory_iterator(copies)->path();
    EXPECT_EQ(copy.filename().string(), q("SELECT id FROM source_document"));
    auto raw = read_file(copy);
    EXPECT_TRUE(raw.starts_with("TLAR"));
    EXPECT_EQ(raw.find("Ana"), std::string::npos);
    auto back = at_rest::read_protected(copy, at_rest::largest_protected_content);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), sentence);

    // A regenerate of the same message replays the save: same memory, nothing new.
    auto again = save(sentence);
    EXPECT_EQ(again.kind, Save::Kind::saved);
    EXPECT_EQ(again.memory_id, id);
    EXPECT_EQ(q("SELECT count(*) FROM source_document"), "1");
    EXPECT_EQ(copy_count(), 1u);
}

// A fact the app takes from the chat is stored without what would draw it
// reordered or hide words, where typed it would be refused; a joined emoji
// and a Persian word's non-joiner stay.
TEST_F(InTurnSave, ASavedFactLosesDirectionControlsAndKeepsWhatSpellsItsWords) {
    struct Case {
        std::string said, stored;
    };
    const Case cases[] = {
        {"Your file is ab\u202Edc.exe.", "Your file is abdc.exe."},
        {"Your \u2066sister\u2069 is Ana\u200B.", "Your sister is Ana."},
        {"Your trip is \U0001F468\u200D\U0001F469\u200D\U0001F467 in May.", "Your trip is \U0001F468\u200D\U0001F469\u200D\U0001F467 in May."},
        {"Your word is \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.", "Your word is \u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645."},
    };
    for (const auto& c : cases) {
        auto saved = save(c.said, fresh_message());
        ASSERT_EQ(saved.kind, Save::Kind::saved) << c.said << ": " << saved.detail;
        EXPECT_EQ(q("SELECT v.content FROM memory m JOIN memory_version v ON v.id = m.current_version_id WHERE m.id = '" +
                    saved.memory_id + "'"),
                  c.stored);
        EXPECT_EQ(q("SELECT k.accepted_content FROM memory_version v JOIN candidate k ON k.id = v.origin_ref WHERE "
                    "v.memory_id = '" + saved.memory_id + "'"),
                  c.stored);
    }
}

TEST_F(InTurnSave, ForgottenSavesAreRetriedUnderNewIdsSixteenTimes) {
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < cs::remember_tries; ++n) {
        auto saved = save("Your car is blue.");
        ASSERT_EQ(saved.kind, Save::Kind::saved) << n << " " << saved.detail;
        EXPECT_TRUE(std::ranges::find(ids, saved.memory_id) == ids.end()) << "a new memory each time";
        ids.push_back(saved.memory_id);
        exec_expire(saved.memory_id);
    }
    auto last = save("Your car is blue.");
    EXPECT_EQ(last.kind, Save::Kind::failed);
    EXPECT_EQ(last.detail, "too many earlier saves of this message");
}

TEST_F(InTurnSave, RefusalsDuplicatesAndAFailedCopy) {
    struct Case {
        std::string sentence;
        Save::Kind kind;
        std::string reason;
    };
    for (const auto& c : {Case{"   ", Save::Kind::not_saved, "empty"},
                          Case{std::string(501, 'a'), Save::Kind::not_saved, "too_long"},
                          Case{"Your key is ghp_0123456789abcdefghijABCDEFGHIJ012345.", Save::Kind::not_saved, "secret"}}) {
        auto out = save(c.sentence, fresh_message());
        EXPECT_EQ(out.kind, c.kind) << c.sentence;
        EXPECT_EQ(out.reason, c.reason) << c.sentence;
    }
    EXPECT_EQ(q("SELECT count(*) FROM memory"), "0");

    // The same fact kept already: saved, nothing written or linked.
    auto first = save("Your dog is Rex.");
    ASSERT_EQ(first.kind, Save::Kind::saved) << first.detail;
    auto same = save("Your dog is Rex.", fresh_message());
    EXPECT_TRUE(same.already_saved);
    EXPECT_EQ(same.memory_id, first.memory_id);
    EXPECT_EQ(q("SELECT count(*) FROM source_document"), "1");

    // The copy cannot be written: the memory stays saved, unlinked, and the failure is logged.
    fs::remove_all(copies);
    write_file(copies, "a file where the folder should be");
    ::testing::internal::CaptureStderr();
    auto kept = save("Your cat is Tom.", fresh_message());
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(kept.kind, Save::Kind::saved);
    EXPECT_EQ(q("SELECT status FROM memory WHERE id = '" + kept.memory_id + "'"), "active");
    EXPECT_EQ(q("SELECT count(*) FROM source_document"), "1");
    EXPECT_NE(err.find("tolvar-chat: could not link the saved memory to its chat message: "), std::string::npos) << err;
    EXPECT_NE(err.find("creating the source-documents folder"), std::string::npos) << err;
}

TEST_F(InTurnSave, AFailingLinkRollsBackAndRemovesTheCopy) {
    // Any statement of the link failing, its COMMIT included, takes the copy with it.
    store.run([&](db::Connection& c) -> Result<> {
        auto r = c.exec("CREATE TRIGGER refuse_candidate BEFORE INSERT ON candidate "
                        "BEGIN SELECT RAISE(ABORT, 'no candidates today'); END");
        if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
        return {};
    });
    ::testing::internal::CaptureStderr();
    auto saved = save("Your bike is red.");
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(saved.kind, Save::Kind::saved);
    EXPECT_EQ(q("SELECT count(*) FROM source_document"), "0");
    EXPECT_EQ(q("SELECT origin_kind FROM memory_version WHERE memory_id = '" + saved.memory_id + "'"), "user_entry");
    EXPECT_EQ(copy_count(), 0u);
    EXPECT_NE(err.find("no candidates today"), std::string::npos) << err;
}

// Whole turns through the service, the worker's remember step before the route.
struct RememberTurn : ServiceFixture {
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    std::shared_ptr<providers::ProviderRegistry> registry = std::make_shared<providers::ProviderRegistry>();

    void SetUp() override {
        registry->register_provider(provider);
        provider->script = ScriptedProvider::pieces({"Okay."});
        cs::ServiceSeams seams;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, gate, registry, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud,
                                                    std::make_shared<cs::LocalReplyWorker>(), seams);
        store.run([&](db::Connection& c) { return settings::SettingsStore(c).set_privacy({true, false}); });
    }
    struct Ran {
        cs::SentIds ids;
        std::vector<json::Value> events;
        std::vector<json::Value> of(std::string_view type) const {
            std::vector<json::Value> out;
            for (const auto& e : events)
                if (e["type"] == type) out.push_back(e);
            return out;
        }
        std::ptrdiff_t first(std::string_view type) const {
            auto types = event_types(events);
            return std::ranges::find(types, type) - types.begin();
        }
    };
    Ran turn(const std::string& thread, const std::string& text) {
        auto sink = std::make_shared<RecordingSink>();
        auto ids = send(request(thread, text), sink);
        EXPECT_TRUE(ids) << (ids ? "" : ids.error().message());
        EXPECT_TRUE(settle());
        Ran ran{ids.value_or(cs::SentIds{})};
        for (const auto& t : sink->texts()) ran.events.push_back(*json::parse(t));
        return ran;
    }
    std::string prompt_text() {
        std::lock_guard lock(provider->mutex);
        std::string all;
        for (const auto& r : provider->requests)
            if (!r.response_schema)
                for (const auto& m : r.messages) all += m.content + "\n";
        return all;
    }
};

TEST_F(RememberTurn, ARememberRequestIsSavedBeforeTheAnswerAndToldToTheModel) {
    FileKeyHeld key;
    auto thread = store.thread("");
    auto ran = turn(thread, "Remember that my sister is Ana.");
    auto cards = ran.of("proposals");
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_LT(ran.first("proposals"), ran.first("token"));
    EXPECT_EQ(cards[0]["userMessageId"], ran.ids.user_message_id);
    ASSERT_EQ(cards[0]["proposals"].size(), 1u);
    const auto& card = cards[0]["proposals"][0];
    const std::string id = store.sql_text("SELECT id FROM memory WHERE status = 'active'");
    EXPECT_EQ(card["candidateId"], "chat-remember-" + id);
    EXPECT_EQ(card["memoryId"], id);
    EXPECT_EQ(card["content"], "Your sister is Ana.");
    EXPECT_EQ(card["requested"], true);
    EXPECT_EQ(store.sql_text("SELECT d.origin FROM source_document d"), "chat message " + ran.ids.user_message_id);
    EXPECT_TRUE(ran.of("rememberNotSaved").empty());
    EXPECT_NE(prompt_text().find("The app saved a memory for this message."), std::string::npos) << prompt_text();
}

TEST_F(RememberTurn, RefusedRequestsSayWhyAndKeepNothing) {
    struct Case {
        std::string text;
        std::string reason;
        bool private_chat = false;
        bool memory_on = true;
        bool read_after = false;  // the after-turn capture may still read the message
    };
    for (const auto& c : {Case{"remember my PIN is 1234", "secret"}, Case{"Remember that my api key is abc.", "secret"},
                          Case{"Remember that " + std::string(501, 'x'), "too_long", false, true, true},
                          Case{"Remember that my sister is Ana.", "private", true},
                          Case{"Remember that my sister is Ana.", "off", false, false}}) {
        store.run([&](db::Connection& conn) {
            return settings::SettingsStore(conn).set_privacy({c.memory_on, false});
        });
        auto thread = store.thread("");
        if (c.private_chat) exec("UPDATE thread SET private = 1 WHERE id = '" + thread + "'");
        auto ran = turn(thread, c.text);
        auto refused = ran.of("rememberNotSaved");
        ASSERT_EQ(refused.size(), 1u) << c.text;
        EXPECT_EQ(refused[0]["reason"], c.reason) << c.text;
        EXPECT_TRUE(c.read_after || ran.of("proposals").empty()) << c.text;
        EXPECT_EQ(store.sql_text("SELECT count(*) FROM memory"), "0") << c.text;
        if (!c.read_after) {
            EXPECT_EQ(store.sql_text("SELECT count(*) FROM source_document WHERE origin = 'chat message " +
                                     ran.ids.user_message_id + "'"),
                      "0")
                << c.text;
        }
    }
    // "pinned" is no secret word.
    store.run([&](db::Connection& conn) { return settings::SettingsStore(conn).set_privacy({true, false}); });
    auto ran = turn(store.thread(""), "Remember that my pinned note is about plants.");
    EXPECT_TRUE(ran.of("rememberNotSaved").empty());
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM memory WHERE status = 'active'"), "1");
}

TEST_F(RememberTurn, AContradictedFactAsksReplaceOrKeepBoth) {
    std::string old_id;
    store.run([&](db::Connection& c) -> Result<> {
        old_id = TRY(memory::remember(c, "Your sister is Maria.", MemoryKind::assertion, "seed-1"));
        return {};
    });
    auto ran = turn(store.thread(""), "Remember that my sister is Ana.");
    EXPECT_TRUE(ran.of("rememberNotSaved").empty());
    auto cards = ran.of("proposals");
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_EQ(cards[0]["proposals"].size(), 1u);
    const auto& card = cards[0]["proposals"][0];
    EXPECT_EQ(card["content"], "Your sister is Ana.");
    EXPECT_EQ(card["requested"], true);
    EXPECT_FALSE(card.contains("memoryId"));
    EXPECT_EQ(card["conflict"]["memoryId"], old_id);
    EXPECT_EQ(card["conflict"]["relation"], "conflict");
    EXPECT_EQ(store.sql_text("SELECT group_concat(id) FROM memory WHERE status = 'active'"), old_id) << "nothing saved";
    auto done = ran.events.back();
    EXPECT_NE(done["message"]["content"].get<std::string>().find("Replace or Keep both"), std::string::npos)
        << done.dump();
}

TEST_F(RememberTurn, AfterTheReplyTheMessageIsReadForProposals) {
    provider->schema_script = ScriptedProvider::pieces({R"([{"content":"The person lives in Porto.","quote":"I moved to Porto"}])"});
    struct Case {
        bool private_chat, memory_on;
        std::size_t proposals;
    };
    for (auto c : {Case{false, true, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
        store.run([&](db::Connection& conn) { return settings::SettingsStore(conn).set_privacy({c.memory_on, false}); });
        auto thread = store.thread("");
        if (c.private_chat) exec("UPDATE thread SET private = 1 WHERE id = '" + thread + "'");
        // Not a sentence the instant rules read, so only the model proposes.
        auto ran = turn(thread, "Last spring I moved to Porto with my wife.");
        auto cards = ran.of("proposals");
        ASSERT_EQ(cards.size(), c.proposals) << c.private_chat << c.memory_on;
        if (!c.proposals) continue;
        EXPECT_GT(ran.first("proposals"), ran.first("done")) << "after the answer";
        EXPECT_EQ(cards[0]["proposals"][0]["content"], "You live in Porto.");
        EXPECT_FALSE(cards[0]["proposals"][0].contains("memoryId")) << "asked, not saved";
        EXPECT_EQ(cards[0]["userMessageId"], ran.ids.user_message_id);
    }
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM memory"), "0");

    // With capture set to automatic the proposal is saved and shows as saved.
    store.run([&](db::Connection& conn) -> Result<> {
        settings::SettingsStore settings(conn);
        TRY(settings.set_privacy({true, false}));
        return settings.set_memory_capture(settings::MemoryCaptureMode::automatic);
    });
    provider->schema_script = ScriptedProvider::pieces({R"([{"content":"The person has a dog named Rex.","quote":"my dog Rex"}])"});
    auto ran = turn(store.thread(""), "I walk my dog Rex every morning before work.");
    auto cards = ran.of("proposals");
    ASSERT_EQ(cards.size(), 1u);
    const auto id = store.sql_text("SELECT id FROM memory WHERE status = 'active'");
    EXPECT_EQ(cards[0]["proposals"][0]["memoryId"], id);
    EXPECT_EQ(store.sql_text("SELECT content FROM memory_version WHERE memory_id = '" + id + "'"),
              cards[0]["proposals"][0]["content"].get<std::string>());
}

TEST_F(RememberTurn, TheRulesCardComesBeforeTheAnswerAndTheAfterTurnWorkFollows) {
    const auto logs = store.dir.path() / "logs";
    app_log::install(logs);
    struct Released {
        ~Released() { app_log::release(); }
    } released;
    provider->schema_script = ScriptedProvider::pieces({"[]"});
    std::set<std::string> before;
    for (const auto& call : chat::promise::recorded_calls()) before.insert(call.message_id);
    struct Case {
        std::string text;
        bool private_chat = false;
        settings::Language language = settings::Language::system;
        bool card = false;
    };
    for (const auto& c : {Case{"My name is sara.", false, settings::Language::system, true},
                          Case{"Remember that my name is Sara."},
                          Case{"My name is sara.", true},
                          Case{"My name is sara.", false, settings::Language::ar}}) {
        store.run([&](db::Connection& conn) { return settings::SettingsStore(conn).set_language(c.language); });
        auto thread = store.thread("");
        if (c.private_chat) exec("UPDATE thread SET private = 1 WHERE id = '" + thread + "'");
        auto ran = turn(thread, c.text);
        // The cards shown before the answer that only ask.
        std::vector<json::Value> asking;
        const auto answer = ran.first("token");
        for (std::ptrdiff_t i = 0; i < answer && i < std::ssize(ran.events); ++i)
            if (ran.events[i]["type"] == "proposals" && ran.events[i]["proposals"][0].contains("askFirst"))
                asking.push_back(ran.events[i]);
        if (!c.card) {
            EXPECT_TRUE(asking.empty()) << c.text << " " << c.private_chat;
            continue;
        }
        ASSERT_FALSE(asking.empty()) << c.text;
        EXPECT_LT(ran.first("proposals"), ran.first("token")) << "the card is shown before the answer";
        const auto card = ran.of("proposals")[0];
        EXPECT_EQ(card["userMessageId"], ran.ids.user_message_id);
        ASSERT_EQ(card["proposals"].size(), 1u);
        EXPECT_EQ(card["proposals"][0]["content"], "Your name is Sara.");
        EXPECT_EQ(card["proposals"][0]["askFirst"], true);
        EXPECT_FALSE(card["proposals"][0].contains("memoryId"));
        EXPECT_EQ(store.sql_text("SELECT r.extractor_version || ' ' || r.model_id FROM extraction_run r JOIN "
                                 "source_document d ON d.id = r.source_document_id WHERE d.origin = 'chat message " +
                                 ran.ids.user_message_id + "' ORDER BY r.rowid LIMIT 1"),
                  "chat-instant-1 rules:" + ran.ids.user_message_id);
    }
    auto lines = app_log::read_lines(logs);
    ASSERT_TRUE(lines);
    std::size_t cards = 0;
    for (const auto& line : *lines)
        if (line.find("instant memory card in ") != std::string::npos) {
            ++cards;
            EXPECT_TRUE(std::regex_search(line, std::regex("instant memory card in [0-9]+ ms \\(name, en\\)$"))) << line;
        }
    EXPECT_EQ(cards, 1u);

    // After the proposals, the commitment suggestions are asked for every
    // ordinary turn and never for a private one.
    const auto asked = [&](std::string_view text) {
        return std::ranges::count_if(chat::promise::recorded_calls(),
                                     [&](const auto& call) { return call.text == text && !before.contains(call.message_id); });
    };
    EXPECT_EQ(asked("My name is sara."), 2);
    EXPECT_EQ(asked("Remember that my name is Sara."), 1);
}

TEST_F(RememberTurn, AStoppedBackgroundTokenEndsTheAfterTurnWorkAndOfferedProposalsLeaveTheCommitments) {
    auto ran = turn(store.thread(""), "Last spring I moved to Porto with my wife.");
    ASSERT_EQ(ran.events.back()["type"], "done");
    cs::ReplyJob job;
    job.thread_id = store.sql_text("SELECT thread_id FROM message WHERE id = '" + ran.ids.user_message_id + "'");
    job.user_message_id = ran.ids.user_message_id;
    job.message_id = ran.ids.message_id;
    const auto calls = [&] {
        return std::ranges::count_if(chat::promise::recorded_calls(),
                                     [&](const auto& call) { return call.message_id == job.user_message_id; });
    };
    const auto before = calls();
    cs::stop(job.background);
    auto sink = std::make_shared<RecordingSink>();
    cs::after_turn_work(*service->inner(), job, sink);
    EXPECT_EQ(calls(), before);
    EXPECT_TRUE(sink->texts().empty());

    // Proposals already offered: only the commitment part runs.
    job.background = cs::fresh_token();
    job.proposals_offered.set(true);
    std::size_t asked_before = 0;
    {
        std::lock_guard lock(provider->mutex);
        asked_before = provider->requests.size();
    }
    cs::after_turn_work(*service->inner(), job, sink);
    EXPECT_EQ(calls(), before + 1);
    std::lock_guard lock(provider->mutex);
    EXPECT_EQ(provider->requests.size(), asked_before) << "no capture one-shot";
}

TEST_F(RememberTurn, AProposalRepeatingTheSavedFactIsHeldBack) {
    provider->schema_script = ScriptedProvider::pieces({R"([{"content":"The person's sister is Ana.","quote":"my sister is Ana"}])"});
    auto ran = turn(store.thread(""), "Remember that my sister is Ana.");
    auto cards = ran.of("proposals");
    ASSERT_EQ(cards.size(), 1u) << "only the saved card";
    EXPECT_LT(ran.first("proposals"), ran.first("done"));
    // The model's proposal was made and left pending, but not shown.
    EXPECT_EQ(store.sql_text("SELECT group_concat(k.proposed_content) FROM candidate k JOIN extraction_run r "
                             "ON r.id = k.extraction_run_id WHERE r.extractor_version = 'chat-capture-1'"),
              "Your sister is Ana.");
}

TEST_F(RememberTurn, TheRememberBoxAndRememberThisMessageGiveProposals) {
    provider->schema_script = ScriptedProvider::pieces({R"([{"content":"The person's brother Tom works in Leeds.","quote":"My brother Tom works in Leeds"}])"});
    EXPECT_TRUE(service->remember_text(" \n ", std::nullopt).error().is<errors::EmptyContent>());

    // Typed: read by the model the engine host makes ready, under the request's origin and the chosen kind.
    ASSERT_FALSE(gate->peek());
    auto typed = service->remember_text("My brother Tom works in Leeds.", MemoryKind::preference);
    ASSERT_TRUE(typed) << typed.error().message();
    ASSERT_EQ(typed->size(), 1u);
    EXPECT_EQ((*typed)[0].content, "Your brother Tom works in Leeds.");
    EXPECT_EQ((*typed)[0].kind, MemoryKind::preference);
    EXPECT_TRUE(gate->peek()) << "a model was made ready";
    auto origin = store.sql_text("SELECT origin FROM source_document");
    EXPECT_TRUE(std::regex_match(origin, std::regex("typed in Remember [0-9a-f]+-[0-9a-f]+"))) << origin;

    // A message of the person's; not a reply, not a private chat's.
    auto thread = store.thread("");
    auto first = store.add(thread, chat::Role::user, "I moved to Porto last spring with my wife.");
    auto reply = store.add(thread, chat::Role::assistant, "Nice.");
    auto second = store.add(thread, chat::Role::user, "My daughter Lia started school in Braga.");
    EXPECT_EQ(service->remember_message(reply.id).error().message(),
              CoreError(errors::InvalidChatOperation{"only your own messages can be remembered"}).message());
    EXPECT_TRUE(service->remember_message("no-such-message").error().is<errors::UnknownMessage>());
    auto secret_chat = store.thread("");
    exec("UPDATE thread SET private = 1 WHERE id = '" + secret_chat + "'");
    auto hidden = store.add(secret_chat, chat::Role::user, "I moved to Porto.");
    EXPECT_EQ(service->remember_message(hidden.id).error().message(),
              CoreError(errors::InvalidChatOperation{"nothing from a private chat is remembered"}).message());

    provider->schema_script = ScriptedProvider::pieces({"[]"});
    for (const auto* m : {&second, &first}) {
        auto got = service->remember_message(m->id);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_FALSE(got->empty()) << m->content;
        EXPECT_EQ((*got)[0].user_message_id, m->id);
    }
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM source_document WHERE origin = 'chat message " + first.id + "'"), "1");
    // The chat's waiting proposals: by when each was read, whatever the order of the messages.
    auto waiting = service->proposals(thread);
    ASSERT_TRUE(waiting);
    ASSERT_GE(waiting->size(), 2u);
    EXPECT_EQ(waiting->front().user_message_id, second.id);
    EXPECT_EQ(waiting->back().user_message_id, first.id);
    EXPECT_TRUE(service->proposals("no-such-thread")->empty());
}

TEST_F(RememberTurn, ATypedFactAStoredMemoryContradictsAsksWithoutTheModel) {
    store.run([&](db::Connection& c) -> Result<> {
        TRY(memory::remember(c, "Your sister is Maria.", MemoryKind::assertion, "seed-2"));
        return {};
    });
    auto asked = service->remember_text("Your sister is Ana.", std::nullopt);
    ASSERT_TRUE(asked) << asked.error().message();
    ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ((*asked)[0].content, "Your sister is Ana.");
    ASSERT_TRUE((*asked)[0].conflict);
    EXPECT_EQ((*asked)[0].conflict->text, "Your sister is Maria.");
    std::lock_guard lock(provider->mutex);
    EXPECT_TRUE(provider->requests.empty()) << "no model read it";
    EXPECT_FALSE(gate->peek());
}

TEST_F(RememberTurn, AStoppedHelperTokenLeavesTheEngineAlone) {
    auto thread = store.thread("");
    auto m = store.add(thread, chat::Role::user, "I moved to Porto last spring with my wife.");
    cs::stop(service->inner()->helper_token);
    auto got = service->remember_message(m.id);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_FALSE(gate->peek());
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM source_document"), "0");
}

// The capture on a real store with a scripted model.
struct Capture : ::testing::Test {
    ChatStore store{true};
    chat::capture::MemoryCapture capture{store.db, inference::DataPaths::under(store.dir.path())};
    int asked = 0;
    std::string system_seen;
    inference::ModelRunner answering(std::string answer) {
        return [this, answer](std::string_view system, std::string_view) -> Result<std::string> {
            ++asked;
            system_seen = std::string(system);
            return answer;
        };
    }
};

TEST_F(Capture, AMessageIsReadOnceAndItsFactsComeBackAddressedToThePerson) {
    const std::string text = "I moved to Porto last spring with my wife.";
    auto runner = answering(R"([{"content":"The person lives in Porto.","quote":"I moved to Porto"}])");
    auto first = capture.propose("m1", text, "tiny", runner);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].content, "You live in Porto.");
    EXPECT_EQ((*first)[0].user_message_id, "m1");
    EXPECT_FALSE((*first)[0].requested);
    EXPECT_NE(system_seen.find(chat::capture::capture_note), std::string::npos);
    EXPECT_EQ(system_seen.find(chat::capture::requested_note), std::string::npos);
    EXPECT_EQ(store.sql_text("SELECT origin || '|' || extractor_version FROM source_document d JOIN extraction_run r "
                             "ON r.source_document_id = d.id"),
              "chat message m1|chat-capture-1");
    // The same text again: its pending proposals, the model not asked twice.
    auto second = capture.propose("m1", text, "tiny", runner);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(asked, 1);
}

TEST_F(Capture, GatesAndTheFallbackToThePersonsOwnWords) {
    struct Case {
        std::string origin, text;
        bool requested;
        std::size_t proposals;
    };
    for (const auto& c : {
             Case{"chat message a", "hi", false, 0},                                  // too short
             Case{"chat message b", "Write me a poem about the sea.", false, 0},       // a task
             Case{"chat message c", "My brother Tom works as a nurse in Leeds.", false, 1},  // own words
             Case{"chat message d", "Dr Lee, phone 555 0101", false, 0},              // contact details in chat
             Case{"photo in message e", "Dr Lee, phone 555 0101", true, 1},           // ... and from a photo
         }) {
        auto out = capture.run_capture(c.origin, c.origin.substr(c.origin.rfind(' ') + 1), c.text, std::nullopt, "",
                                       chat::capture::answer_nothing(), c.requested);
        ASSERT_TRUE(out) << c.text << ": " << out.error().message();
        EXPECT_EQ(out->size(), c.proposals) << c.text;
    }
}

TEST_F(Capture, TheRulesCardByLanguageOnceAndNeverSavedAutomatically) {
    using chat::capture::InstantCard;
    const auto card = [&](std::string_view id, std::string_view text, std::uint8_t language) {
        auto got = capture.propose_instant(id, text, language);
        EXPECT_TRUE(got) << got.error().message();
        return got.value_or(InstantCard{});
    };
    EXPECT_TRUE(card("m0", "My name is sara.", 3).proposals.empty()) << "no rules for that choice";
    EXPECT_TRUE(card("m0", "My name is sara.", 2).proposals.empty()) << "English read by the Arabic rules";
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM source_document"), "0");

    auto arabic = card("m1", "اسمي سارة", 0);
    ASSERT_EQ(arabic.proposals.size(), 1u);
    EXPECT_EQ(arabic.proposals[0].content, "اسمي سارة.");
    EXPECT_EQ(arabic.category, "name");
    EXPECT_EQ(arabic.language, "ar");

    auto first = card("m2", "I'm vegan. My wife is Sara.", 1);
    ASSERT_EQ(first.proposals.size(), 2u);
    EXPECT_EQ(first.category, "health");
    EXPECT_EQ(first.language, "en");
    EXPECT_TRUE(first.proposals[0].ask_first && first.proposals[1].ask_first);
    EXPECT_EQ(store.sql_text("SELECT group_concat(k.source_span, ' ') FROM candidate k JOIN extraction_run r ON "
                             "r.id = k.extraction_run_id JOIN source_document d ON d.id = r.source_document_id "
                             "WHERE d.origin = 'chat message m2'"),
              "0:9 11:26");
    // Again: the pending proposals of the first reading, no label of its own.
    auto again = card("m2", "I'm vegan. My wife is Sara.", 1);
    EXPECT_EQ(again.proposals, first.proposals);
    EXPECT_FALSE(again.category);
    EXPECT_FALSE(again.language);
    for (const auto& view : capture.auto_save(first.proposals)) EXPECT_FALSE(view.memory_id) << view.content;
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM memory"), "0");

    // A forgotten message is not read again.
    store.run([&](db::Connection& c) -> Result<> {
        TRY(c.execute("UPDATE source_document SET state = 'deleted' WHERE origin = 'chat message m2'"));
        return {};
    });
    EXPECT_TRUE(card("m2", "I'm vegan. My wife is Sara.", 1).proposals.empty());
}

TEST(HelperOneShot, TheHelperTokenStopsIt) {
    cs::Inner inner;
    auto provider = std::make_shared<ScriptedProvider>();
    provider->script = ScriptedProvider::pieces({" {\"sentence\": \"x\"} "});
    inner.providers = std::make_shared<providers::ProviderRegistry>();
    EXPECT_TRUE(cs::OneShot::on_local_with_helper_token(inner, "tiny", json::Value::object(), 80).error().is<errors::ModelUnavailable>());
    inner.providers->register_provider(provider);
    auto shot = cs::OneShot::on_local_with_helper_token(inner, "tiny", json::Value::object(), 80);
    ASSERT_TRUE(shot);
    // By reference, any number of times; the answer comes back untrimmed.
    auto& completion = *shot;
    EXPECT_EQ(completion("s", "u").value_or(""), " {\"sentence\": \"x\"} ");
    EXPECT_EQ(completion("s", "u").value_or(""), " {\"sentence\": \"x\"} ");
    cs::stop(inner.helper_token);
    EXPECT_EQ(std::move(*shot)("s", "u").error().message(), CoreError(errors::EngineFailure{"cancelled"}).message());
    std::lock_guard lock(provider->mutex);
    EXPECT_EQ(provider->requests.size(), 2u) << "a stopped helper token sends nothing";
}

TEST(RememberWords, SecretWordsAndPhrases) {
    struct Case {
        std::string_view fact;
        bool secret;
    };
    for (auto c : {Case{"my PIN is 1234", true}, Case{"the pins are in the drawer", true},
                   Case{"My Password: hunter2", true}, Case{"the api key for work", true},
                   Case{"two API   keys", true}, Case{"my secret-key is here", true},
                   Case{"the pinned note", false}, Case{"happiness", false}, Case{"my apikey", false},
                   Case{"keys of the api", false}}) {
        EXPECT_EQ(cs::names_a_secret(c.fact), c.secret) << c.fact;
    }
}

TEST(TurnCapture, NormalizedWords) {
    EXPECT_EQ(cs::normalize_words(""), "");
    EXPECT_EQ(cs::normalize_words("?! ..."), "");
    EXPECT_EQ(cs::normalize_words("Don't  STOP, Ünal!"), "don t stop ünal");
}

TEST(TurnCapture, RepeatsOfTheSavedFact) {
    struct Case {
        std::string_view proposal, saved, source;
        bool repeats;
    };
    for (auto c : {
             // One set of content words inside the other.
             Case{"Your sister Ana lives in Porto.", "Your sister is Ana.", "", true},
             Case{"Sister Ana.", "Your sister is Ana and she lives in Porto.", "", true},
             // Stop words only: the normal forms decide.
             Case{"It is.", "it, is", "", true},
             Case{"It is.", "It was.", "", false},
             // A name neither the fact nor its source has.
             Case{"Your sister Maria likes cats.", "Your sister Ana likes dogs.", "my sister ana likes dogs", false},
             // The source brings the words; stems match plurals.
             Case{"You like dog walks.", "You like cats.", "I like walking dogs and cats", true},
             Case{"You enjoy long mountain hikes.", "You like cats.", "I like cats", false},
         }) {
        EXPECT_EQ(cs::repeats_saved_fact(c.proposal, c.saved, c.source), c.repeats) << c.proposal << " / " << c.saved;
    }
}

TEST(ProposalJson, KeysInOrderAndFlagsOnlyWhenSet) {
    chat::ProposalView fresh{"c1", "m1", "Your name is Sam.", MemoryKind::preference};
    EXPECT_EQ(json::dump(chat::to_json(fresh)),
              R"({"candidateId":"c1","userMessageId":"m1","content":"Your name is Sam.","kind":"preference"})");
    auto full = fresh;
    full.sensitive = full.requested = full.already = full.replaced = full.ask_first = true;
    full.memory_id = "x";
    full.conflict = chat::bring::KnownMatch{"old", "Your name is Tom.", chat::bring::Relation::conflict};
    EXPECT_EQ(json::dump(chat::to_json(full)),
              R"({"candidateId":"c1","userMessageId":"m1","content":"Your name is Sam.","kind":"preference",)"
              R"("sensitive":true,"memoryId":"x","requested":true,"already":true,"replaced":true,"askFirst":true,)"
              R"("conflict":{"memoryId":"old","text":"Your name is Tom.","relation":"conflict"}})");
}

}  // namespace
}  // namespace tolvar::testing
