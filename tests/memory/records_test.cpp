// The vocabulary and shared helpers of memory records, the tables' triggers,
// refusals and the always-on profile.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "memory/fixture.h"
#include "memory/profile.h"
#include "memory/records.h"
#include "memory/refusals.h"
#include "memory/use_in_answers.h"

namespace tolvar::testing {
namespace {

using namespace memory;

TEST(MemoryRecords, CheckTimestampTakesOnlyTheStoredForm) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (auto [text, ok] : {Case{"2026-02-31T23:59:59.999Z", true}, Case{"2026-01-01T00:00:00.000Z", true},
                            Case{"2026-13-01T00:00:00.000Z", false}, Case{"2026-00-10T00:00:00.000Z", false},
                            Case{"2026-01-32T00:00:00.000Z", false}, Case{"2026-01-01T24:00:00.000Z", false},
                            Case{"2026-01-01T00:60:00.000Z", false}, Case{"2026-01-01T00:00:00Z", false},
                            Case{"2026-01-01 00:00:00.000Z", false}, Case{"2026-01-01T00:00:00.000", false},
                            Case{"", false}}) {
        auto r = check_timestamp(text);
        EXPECT_EQ(r.has_value(), ok) << text;
        if (ok) EXPECT_EQ(*r, text);
        else EXPECT_EQ(r.error().as<errors::InvalidDueDate>()->value, text);
    }
}

TEST(MemoryRecords, ParseSpanTable) {
    using Span = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        const char* text;
        Span span;
    };
    for (const auto& [text, span] :
         {Case{"0:0", Span({0, 0})}, Case{"+3:+17", Span({3, 17})}, Case{"12:18446744073709551615", Span({12, UINT64_MAX})},
          Case{"12:18446744073709551616", {}}, Case{":5", {}}, Case{"5:", {}}, Case{"+:5", {}}, Case{"-1:5", {}},
          Case{"1:2:3", {}}, Case{"15", {}}, Case{" 1:2", {}}})
        EXPECT_EQ(parse_span(text), span) << text;
}

TEST(MemoryRecords, Sha256HexIsTheStandardDigest) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MemoryRecords, MemoryKindJsonForms) {
    EXPECT_EQ(to_json(MemoryKind::sourced_fact), "sourced_fact");
    EXPECT_EQ(read_memory_kind(json::Value("assertion")), MemoryKind::assertion);
    EXPECT_EQ(read_memory_kind(*json::parse(R"({"preference":null})")), MemoryKind::preference);
    EXPECT_FALSE(read_memory_kind(*json::parse(R"({"preference":1})")));
    auto unknown = read_memory_kind(json::Value("fact"));
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().what.find("fact"), std::string::npos);
    EXPECT_NE(unknown.error().what.find("sourced_fact"), std::string::npos);
    auto wrong = read_memory_kind(json::Value(3));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().what.find("string or map"), std::string::npos);
}

TEST(MemoryRecords, RequestOutcomesReplayPerOperationAndRefuseUnknownClasses) {
    MemoryStore store;
    store.exec("INSERT INTO request_outcome VALUES ('r1', 'remember', 'success', 'm1', NULL, 'now'), "
               "('r1', 'correct', 'tier1_rejected', NULL, 'payment_card_number', 'now'), "
               "('r2', 'remember', 'tier1_rejected', NULL, 'phone_number', 'now')");
    store.call([](db::Connection& c) -> Result<> {
        EXPECT_EQ(TRY(lookup_request_outcome(c, "r1", "remember"))->result_id, "m1");
        EXPECT_EQ(TRY(lookup_request_outcome(c, "r1", "correct"))->refused_class, SensitiveKind::payment_card_number);
        EXPECT_FALSE(TRY(lookup_request_outcome(c, "r1", "keep_edited_version")));
        auto broken = lookup_request_outcome(c, "r2", "remember");
        EXPECT_TRUE(!broken && broken.error().is<errors::StorageFailure>());
        return {};
    });
}

TEST(MemoryRecords, TriggersKeepTheIndexAndSourceInStep) {
    MemoryStore store;
    store.exec("PRAGMA foreign_keys = OFF;"
               "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES ('m', 'assertion', 'active', "
               "NULL, '2020-01-01T00:00:00.000Z');"
               "INSERT INTO memory_version (id, memory_id, content, origin_kind, effective_from, created_at) VALUES ('v', "
               "'m', 'alpine meadow', 'user_entry', 'x', 'x');"
               "INSERT INTO memory (id, kind, status, current_version_id, created_at) VALUES ('n', 'assertion', 'active', "
               "'v', '2021-01-01T00:00:00.000Z');");
    EXPECT_EQ(store.text("SELECT recorded_at || ' ' || valid_from FROM memory WHERE id = 'm'"),
              "2020-01-01T00:00:00.000Z 2020-01-01T00:00:00.000Z");
    EXPECT_EQ(store.text("SELECT source FROM memory WHERE id = 'm'"), "NULL");
    EXPECT_EQ(store.text("SELECT source FROM memory WHERE id = 'n'"), "user_entry");
    store.exec("UPDATE memory SET current_version_id = 'v' WHERE id = 'm'");
    EXPECT_EQ(store.text("SELECT source FROM memory WHERE id = 'm'"), "user_entry");

    auto matches = [&](const char* word) {
        return store.count(std::string("SELECT count(*) FROM memory_search WHERE memory_search MATCH '") + word + "'");
    };
    EXPECT_EQ(matches("meadow"), 1);
    store.exec("UPDATE memory_version SET content = NULL WHERE id = 'v'");
    EXPECT_EQ(matches("meadow"), 0);
    store.exec("UPDATE memory_version SET content = 'glacier lake' WHERE id = 'v'");
    EXPECT_EQ(matches("glacier"), 1);
    store.exec("UPDATE memory_version SET retired_at = 'y' WHERE id = 'v'");
    EXPECT_EQ(matches("glacier"), 1);
    store.exec("INSERT INTO memory_search(memory_search) VALUES ('integrity-check')");
}

TEST(MemoryRecords, VersionFromCandidateIsTheOldestExtraction) {
    MemoryStore store;
    store.exec("PRAGMA foreign_keys = OFF;"
               "INSERT INTO memory_version (id, memory_id, content, origin_kind, origin_ref, effective_from, created_at) "
               "VALUES ('late', 'm', 'x', 'extraction', 'cand', 'x', '2026-02-01T00:00:00.000Z'), "
               "('early', 'm', 'x', 'extraction', 'cand', 'x', '2026-01-01T00:00:00.000Z'), "
               "('typed', 'm', 'x', 'user_correction', 'cand', 'x', '2025-01-01T00:00:00.000Z')");
    auto oldest = store.run([](db::Connection& c) { return version_from_candidate(c, "cand"); });
    auto none = store.run([](db::Connection& c) { return version_from_candidate(c, "other"); });
    ASSERT_TRUE(oldest && none);
    EXPECT_EQ(*oldest, std::optional<std::string>("early"));
    EXPECT_EQ(*none, std::nullopt);
}

TEST(MemoryRefusals, UncertainRepliesTable) {
    struct Case {
        const char* text;
        bool uncertain;
    };
    for (auto [text, uncertain] : {Case{"  Nothing is known yet!  ", true}, Case{"Not sure", true}, Case{"NOTHING.", true},
                                   Case{"not sure ?", true}, Case{"nothing..", false}, Case{"nothing at all", false},
                                   Case{"not sure at all", false}, Case{"", false}})
        EXPECT_EQ(is_uncertain_reply(text), uncertain) << text;
}

TEST(MemoryRefusals, RefuseTier1WritesOnlyOnAHit) {
    MemoryStore store;
    store.call([](db::Connection& c) -> Result<> {
        EXPECT_TRUE(refuse_tier1(c, std::nullopt, "I like tea"));
        auto refused = refuse_tier1(c, std::nullopt, "my card is 4111 1111 1111 1111");
        EXPECT_EQ(refused.error(), CoreError(errors::Tier1Rejected{SensitiveKind::payment_card_number}));
        return {};
    });
    EXPECT_EQ(store.text("SELECT count(*) || ' ' || reject_class || ' ' || (source_document_id IS NULL) FROM rejection_record"),
              "1 payment_card_number 1");
}

TEST(MemoryProfile, SectionsFollowWholeWordsInAnyCase) {
    MemoryStore store;
    // Newest first: each one a few milliseconds after the last, so no two
    // share a stored time and the order does not fall to their random ids.
    auto remember = [&](const std::string& text, MemoryKind kind) {
        store.remember(text, kind);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    remember("Keep REPLIES brief", MemoryKind::preference);
    remember("Dark roast coffee, no sugar", MemoryKind::preference);
    remember("Shortcut keys over menus", MemoryKind::preference);  // "shortcut" is not "short"
    remember("Likely to move in spring", MemoryKind::assertion);   // "likely" is not "like"
    remember("I LIKE climbing", MemoryKind::assertion);
    remember("Ｂｒｉｅｆ   answers\tplease", MemoryKind::assertion);  // no style words for an assertion
    auto profile = store.run([](db::Connection& c) { return profile::get(c); });
    ASSERT_TRUE(profile && *profile);
    EXPECT_EQ((*profile)->text,
              "What you always know about the person (from their saved memories):\n"
              "How to answer:\n- Keep REPLIES brief\n"
              "Key facts:\n- Ｂｒｉｅｆ answers please\n- Likely to move in spring\n"
              "Preferences:\n- Shortcut keys over menus\n- Dark roast coffee, no sugar\n"
              "Interests:\n- I LIKE climbing");
    EXPECT_EQ((*profile)->memory_ids.size(), 6u);
    EXPECT_EQ((*profile)->approx_tokens, profile::approx_tokens((*profile)->text));
}

TEST(MemoryProfile, FullLowerCasingDecidesWords) {
    // "İNTO" lower-cases by the full mapping to "i̇nto", which is not "into";
    // "ÉNJOY" is no word either, while "ENJOYS" is.
    MemoryStore store;
    store.remember("ENJOYS sailing", MemoryKind::assertion);
    store.remember("İNTO the wild", MemoryKind::assertion);
    auto built = store.run([](db::Connection& c) { return profile::build(c); });
    ASSERT_TRUE(built && *built);
    EXPECT_NE((*built)->first.find("Key facts:\n- İNTO the wild\nInterests:\n- ENJOYS sailing"), std::string::npos)
        << (*built)->first;
}

TEST(MemoryProfile, ALongMemoryIsPassedOverForShorterOlderOnes) {
    MemoryStore store;
    auto older = store.remember("Lives in Oslo");
    std::string euros;
    for (int i = 0; i < 420; ++i) euros += "€";  // 420 characters, 1,260 bytes
    store.remember(euros);
    auto built = store.run([](db::Connection& c) { return profile::build(c); });
    ASSERT_TRUE(built && *built);
    EXPECT_EQ((*built)->second, std::vector<std::string>{older});
    EXPECT_LE(profile::approx_tokens((*built)->first), 300u);
}

TEST(MemoryProfile, TrimToTokensCutsWholeMemoryLines) {
    std::string text = "What you always know about the person (from their saved memories):\r\nKey facts:\n- one\n- two\n"
                       "Interests:\n- three";
    auto whole = profile::trim_to_tokens(text, 1000);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->second, 3u);
    EXPECT_EQ(whole->first, "What you always know about the person (from their saved memories):\nKey facts:\n- one\n- two\n"
                            "Interests:\n- three");
    auto cut = profile::trim_to_tokens(text, 25);  // 66 + 11 + 6 + 6 + 1 bytes of header, title and two lines
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->second, 2u);
    EXPECT_TRUE(cut->first.ends_with("- two"));
    EXPECT_FALSE(profile::trim_to_tokens(text, 10));
    EXPECT_FALSE(profile::trim_to_tokens("", 10));
}

TEST(MemoryProfile, GetReadsBrokenRowsSafelyAndFollowsPrivacy) {
    MemoryStore store;
    auto only = store.remember("Allergic to nothing in particular");
    store.exec("PRAGMA ignore_check_constraints = ON; UPDATE memory_profile SET approx_tokens = -5, memory_ids_json = '{\"x\":1}'");
    auto read = store.run([](db::Connection& c) { return profile::get(c); });
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->approx_tokens, 0u);
    EXPECT_TRUE((*read)->memory_ids.empty());

    store.run([&](db::Connection& c) { return set_use_in_answers(c, only, false); });
    EXPECT_EQ(store.count("SELECT count(*) FROM memory_profile"), 0);
}

}  // namespace
}  // namespace tolvar::testing
