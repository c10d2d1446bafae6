// Remember: the guards in their order, replays, duplicates by wording, and
// the rows and webhook of one save.
#include <gtest/gtest.h>

#include "memory/corrections.h"
#include "memory/fixture.h"
#include "memory/remember.h"
#include "memory/use_in_answers.h"
#include "support/webhook_receiver.h"

namespace tolvar::testing {
namespace {

using namespace memory;

TEST(MemoryRemember, NormalizeWordingTable) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    for (auto [a, b, same] : {Case{"I'm at home.", "i am at home", true}, Case{"It’s done", "it's done!", true},
                              Case{"-5 degrees", "5 degrees", false}, Case{"3-5", "3 5", true},
                              Case{"I can't swim", "i can not swim", true}, Case{"We won't", "we will not", true},
                              Case{"They're here", "they are here", true}, Case{"I've been", "i have been", true},
                              Case{"Costs $5 + 10%", "costs $5+10%", false}, Case{"ÉTÉ à Paris", "été à paris", true},
                              Case{"C# and C++", "c# and c++", true}, Case{"!!!", "...", true},
                              Case{"well-known", "well known", true}})
        EXPECT_EQ(normalize_wording(a) == normalize_wording(b), same) << a << " | " << b;
    EXPECT_EQ(normalize_wording("  Hello,   WORLD!! "), "hello world");
    EXPECT_EQ(normalize_wording("-5 and x-5"), "-5 and x 5");
    EXPECT_EQ(normalize_wording("£3 €4"), "£3 €4");
}

TEST(MemoryRemember, ARetryAnswersTheFirstIdAndWritesOnce) {
    MemoryStore store;
    auto hooks = std::make_unique<WebhookReceiver>(store.db, std::vector{webhook::WebhookEvent::memory_saved});
    auto first = store.run([](db::Connection& c) { return remember(c, " Lives in Bergen ", MemoryKind::assertion, "req"); });
    auto second = store.run([](db::Connection& c) { return remember(c, "anything else", MemoryKind::preference, "req"); });
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    ASSERT_EQ(hooks->wait_for(1, std::chrono::seconds(5)).size(), 1u);
    auto deliveries = hooks->wait_for(2, std::chrono::milliseconds(300));
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].body["event"], "memory_saved");
    EXPECT_EQ(deliveries[0].body["kind"], "assertion");

    EXPECT_EQ(store.text("SELECT (SELECT count(*) FROM memory) || (SELECT count(*) FROM memory_version) || "
                         "(SELECT count(*) FROM audit_event) || (SELECT count(*) FROM request_outcome) || "
                         "(SELECT count(*) FROM memory_profile)"),
              "11111");
    EXPECT_EQ(store.text("SELECT content || '|' || origin_kind || '|' || (origin_ref IS NULL) || (effective_from = "
                         "created_at) FROM memory_version"),
              " Lives in Bergen |user_entry|11");
    EXPECT_EQ(store.text("SELECT actor || ' ' || action || ' ' || entity_type || ' ' || (entity_id = '" + *first +
                         "') FROM audit_event"),
              "user remember memory 1");
    EXPECT_EQ(store.text("SELECT source || ' ' || kind || ' ' || (recorded_at = created_at) FROM memory"),
              "user_entry assertion 1");
    // The same id under another operation is unrelated.
    EXPECT_EQ(store.count("SELECT count(*) FROM request_outcome WHERE request_id = 'req' AND operation = 'correct'"), 0);
}

TEST(MemoryRemember, RefusalsComeInTheirOrderAndLeaveNothing) {
    MemoryStore store;
    store.remember("Owns a bicycle");
    std::string a500(500, 'a'), a501(501, 'a');
    std::string two_byte;
    for (int i = 0; i < 300; ++i) two_byte += "é";
    struct Case {
        std::string text;
        MemoryKind kind;
        std::optional<CoreError> error;
    };
    const std::vector<Case> cases{
        {"   ", MemoryKind::sourced_fact, CoreError(errors::UnsupportedMemoryKind{MemoryKind::sourced_fact})},
        {" \n\t ", MemoryKind::assertion, CoreError(errors::EmptyContent{})},
        {"  Not sure. ", MemoryKind::assertion, CoreError(errors::EmptyContent{})},
        {a501 + " 4111 1111 1111 1111", MemoryKind::assertion, CoreError(errors::TooLong{500, 521})},
        {" " + a500, MemoryKind::assertion, CoreError(errors::TooLong{500, 501})},
        {"owns a BICYCLE!", MemoryKind::preference, std::nullopt},  // a duplicate, checked below
        {a500, MemoryKind::assertion, std::nullopt},
        {two_byte, MemoryKind::assertion, std::nullopt},
        {"not sure at all", MemoryKind::assertion, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto r = store.call([&](db::Connection& conn) { return remember(conn, c.text, c.kind, "r" + std::to_string(++n)); });
        if (c.error) {
            EXPECT_EQ(r.error(), *c.error) << c.text.substr(0, 20);
        } else if (c.text.starts_with("owns")) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<errors::Duplicate>());
        } else {
            EXPECT_TRUE(r) << c.text.substr(0, 20);
        }
    }
    EXPECT_EQ(store.count("SELECT count(*) FROM memory"), 4);
    EXPECT_EQ(store.count("SELECT count(*) FROM request_outcome"), 4);
    EXPECT_EQ(store.count("SELECT count(*) FROM rejection_record"), 0);
}

TEST(MemoryRemember, ASecretRefusalIsRecordedOnceAndReplayed) {
    MemoryStore store;
    auto first = store.call([](db::Connection& c) {
        return remember(c, "key AKIAIOSFODNN7EXAMPLE here", MemoryKind::assertion, "secret");
    });
    ASSERT_FALSE(first);
    auto cls = first.error().as<errors::Tier1Rejected>();
    ASSERT_TRUE(cls);
    EXPECT_EQ(first.error().message().find("AKIA"), std::string::npos);
    auto again = store.call([](db::Connection& c) { return remember(c, "harmless now", MemoryKind::assertion, "secret"); });
    EXPECT_EQ(again.error(), first.error());
    EXPECT_EQ(store.text("SELECT count(*) || ' ' || reject_class FROM rejection_record"),
              "1 " + std::string(json_name(cls->class_)));
    EXPECT_EQ(store.text("SELECT outcome || ' ' || reject_class || ' ' || (result_id IS NULL) FROM request_outcome"),
              "tier1_rejected " + std::string(json_name(cls->class_)) + " 1");
    EXPECT_EQ(store.count("SELECT count(*) FROM memory"), 0);
    EXPECT_EQ(store.count("SELECT count(*) FROM rejection_record WHERE detector LIKE '%AKIA%'"), 0);
}

TEST(MemoryRemember, PrivateMemoriesStillCountAsDuplicates) {
    MemoryStore store;
    auto id = store.remember("Drinks oat milk");
    store.run([&](db::Connection& c) { return set_use_in_answers(c, id, false); });
    auto dup = store.call([](db::Connection& c) { return remember(c, "drinks OAT milk.", MemoryKind::assertion, "x"); });
    ASSERT_FALSE(dup);
    auto d = dup.error().as<errors::Duplicate>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->memory_id, id);
    EXPECT_EQ(d->effective_from, store.text("SELECT effective_from FROM memory_version"));
    EXPECT_EQ(store.count("SELECT count(*) FROM request_outcome WHERE request_id = 'x'"), 0);
}

TEST(MemoryRemember, AReplayAfterAReplacementSaysReplaced) {
    MemoryStore store;
    auto first = store.run([](db::Connection& c) { return remember_replacing(c, "Walks to work", MemoryKind::assertion, "q"); });
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->replaced);
    store.run([&](db::Connection& c) { return keep_edited_version(c, first->memory_id, "Cycles to work", "k"); });
    auto replay = store.run([](db::Connection& c) { return remember_replacing(c, "", MemoryKind::assertion, "q"); });
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->memory_id, first->memory_id);
    EXPECT_TRUE(replay->replaced);
    auto plain = store.run([](db::Connection& c) { return remember(c, "", MemoryKind::assertion, "q"); });
    EXPECT_EQ(plain, first->memory_id);
}

}  // namespace
}  // namespace tolvar::testing
