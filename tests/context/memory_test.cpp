// Memory in the prompt on a real store: vectors, capped and hybrid
// retrieval with periods, the memory block, its context and references,
// and the read barrier a Forget waits on.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "barrier.h"
#include "chat/memory_bridge.h"
#include "context/fixture.h"
#include "memory/corrections.h"
#include "memory/ranking.h"
#include "memory/records.h"
#include "memory/retrieval.h"
#include "memory/use_in_answers.h"
#include "memory/vectors.h"

namespace tolvar::chat::memory_bridge {
namespace {

using testing::ContextStore;
namespace vectors = memory::vectors;

// A vector along one axis. Two on the same axis have cosine 1 whatever their positive scale, two
// on different axes have 0, so a test can choose its scores exactly.
std::vector<float> axis(std::size_t i, float scale = 1.0f) {
    std::vector<float> v(256, 0.0f);
    v[i] = scale;
    return v;
}
// With a² + b² = 1 the cosine with axis(0) is simply a: mix(0.8f, 0.6f) scores 0.8.
std::vector<float> mix(float a, float b) {
    std::vector<float> v(256, 0.0f);
    v[0] = a;
    v[1] = b;
    return v;
}

// gtest builds a new fixture for each test, so memories and audit rows of one test don't reach the
// next.
struct Fixture : ::testing::Test {
    ContextStore store;
    // A correction moves current_version_id, so a test that needs the old version must read this
    // before correcting.
    std::string version_of(const std::string& memory_id) {
        return store.text("SELECT current_version_id FROM memory WHERE id = '" + memory_id + "'");
    }
    // Tests compare this before and after a call, as earlier searches may have added rows of their
    // own.
    std::int64_t retrieve_rows() { return store.count("SELECT count(*) FROM audit_event WHERE action = 'retrieve'"); }
    // Ties the vector to the version that is current at the time of the call.
    void store_vector(const std::string& memory_id, const std::vector<float>& v) {
        const auto version = version_of(memory_id);
        store.run([&](db::Connection& c) { return vectors::store(c, version, "nomic-embed-text-v1.5", v); });
    }
    // The stored profile as the tests need it (remember rebuilds its own).
    void set_profile(const std::string& text, const std::vector<std::string>& ids) {
        store.run([&](db::Connection& c) -> Result<> {
            // The table's single row is replaced. Text and ids are given separately, and nothing
            // here checks that they agree. Set it after the last remember, or the rebuilt profile
            // takes its place.
            TRY(c.execute("INSERT OR REPLACE INTO memory_profile (id, text, approx_tokens, built_at, memory_ids_json) "
                          "VALUES (1, ?1, 10, '2026-01-01T00:00:00.000Z', ?2)",
                          text, json::dump(json::string_list_json(ids))));
            return {};
        });
    }
    // Without a profile, what the block holds can come only from matching the question.
    void no_profile() { store.exec("DELETE FROM memory_profile"); }
    // Uses call and not run, because some tests expect an error here and must receive it without
    // failing.
    Result<MemoryContext> block(const std::string& question, ProfileMode mode = ProfileMode::on,
                                std::optional<memory::MeaningQuery> meaning = std::nullopt) {
        return store.call([&](db::Connection& c) { return memory_block(c, question, MemoryBudget{}, mode, meaning, std::nullopt); });
    }
};

TEST_F(Fixture, VectorsEncodeStoreRepairAndFindByMeaning) {
    // 1.0f is 0x3F800000, stored with the low byte first.
    EXPECT_EQ(vectors::encode(std::vector<float>{1.0f}), (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_TRUE(vectors::encode(std::vector<float>{}).empty());
    // Vectors that can't be compared score 0 and raise no error: unequal lengths, no components,
    // no length to divide by, or a NaN, which would otherwise spoil any sort by score.
    EXPECT_EQ(vectors::cosine(std::vector<float>{1, 2}, std::vector<float>{1}), 0.0f);
    EXPECT_EQ(vectors::cosine(std::vector<float>{}, std::vector<float>{}), 0.0f);
    EXPECT_EQ(vectors::cosine(std::vector<float>{0, 0}, std::vector<float>{1, 1}), 0.0f);
    EXPECT_EQ(vectors::cosine(std::vector<float>{NAN, 1}, std::vector<float>{1, 1}), 0.0f);
    // The dot product is 25 and both lengths are 5, so 25 / (5 · 5) = 1.
    EXPECT_NEAR(vectors::cosine(std::vector<float>{3, 4}, std::vector<float>{3, 4}), 1.0f, 1e-6);

    const auto a = store.remember("You play the cello");
    const auto b = store.remember("You sail on weekends");
    const auto hidden = store.remember("You take pills");
    // Only the first 256 components count, and they are scaled to length 1: 3 and 4 become 0.6 and
    // 0.8. If the 100 at place 500 were included in the length, the score against axis(0) would be
    // about 0.03 and the memory would not be found.
    std::vector<float> long_vector(768, 0.0f);
    long_vector[0] = 3;
    long_vector[1] = 4;
    long_vector[500] = 100;  // beyond the kept 256 components
    store_vector(a, long_vector);
    // Storing again for the same version replaces the row, so the count stays at 1.
    store_vector(a, long_vector);
    EXPECT_EQ(store.count("SELECT count(*) FROM memory_vector"), 1);
    // 256 floats of 4 bytes each.
    EXPECT_EQ(store.count("SELECT length(vector) FROM memory_vector"), 1024);
    store_vector(b, mix(0.8f, 0.6f));
    const auto twin = store.remember("You sail on holidays");
    // The same vector as b gives two equal scores, which lets the order of ties be checked.
    store_vector(twin, mix(0.8f, 0.6f));
    const auto below = store.remember("You knit scarves");
    // The nearest float below 0.6 stands just outside the cutoff, while the first memory at 0.6
    // stands just inside. Together they show that the bound itself is included.
    store_vector(below, mix(std::nextafter(0.6f, 0.0f), 0.8f));  // normalised: just under 0.6
    // This would be the best match of all with a score of 1, so only the use setting can keep it
    // out of the results.
    store_vector(hidden, axis(0));
    store.run([&](db::Connection& c) { return memory::set_use_in_answers(c, hidden, false); });

    // A vector needs an existing version; an unknown id is an error and not a silent no-op.
    auto missing = store.call([](db::Connection& c) { return vectors::store(c, "nope", "m", axis(0)); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "storage failure: memory_vector: no memory_version with id nope");

    auto near = store.run([](db::Connection& c) { return vectors::nearest(c, "nomic-embed-text-v1.5", axis(0), 10); });
    ASSERT_TRUE(near);
    // Of five vectors, the two at 0.8 and the one at 0.6 remain; one is under the cutoff and one
    // withheld.
    ASSERT_EQ(near->size(), 3u) << "the withheld memory is never found";
    EXPECT_NEAR((*near)[0].score, 0.8, 1e-6);
    EXPECT_LT((*near)[0].version_id, (*near)[1].version_id) << "equal scores in version-id order";
    EXPECT_EQ((*near)[2].memory_id, a) << "0.6 exactly is returned";
    EXPECT_NEAR((*near)[2].score, 0.6, 1e-6);
    // A query with 255 components is too short to compare and finds nothing, without an error.
    auto short_query = store.run([](db::Connection& c) { return vectors::nearest(c, "nomic-embed-text-v1.5", std::vector<float>(255, 1), 10); });
    EXPECT_TRUE(short_query->empty());
    auto none = store.run([](db::Connection& c) { return vectors::nearest(c, "nomic-embed-text-v1.5", axis(0), 0); });
    EXPECT_TRUE(none->empty());
    // Vectors made by different models aren't comparable, so the search reads only rows of the
    // model it is given.
    auto other_model = store.run([](db::Connection& c) { return vectors::nearest(c, "fast", axis(0), 10); });
    EXPECT_TRUE(other_model->empty());

    // A damaged row is skipped, dropped by the repair and pending again.
    store.exec("UPDATE memory_vector SET vector = zeroblob(1020) WHERE memory_id = '" + b + "'");
    // 1020 bytes hold 255 floats, one too few, so b drops out and its twin and the first memory
    // remain.
    near = store.run([](db::Connection& c) { return vectors::nearest(c, "nomic-embed-text-v1.5", axis(0), 10); });
    EXPECT_EQ(near->size(), 2u);
    auto repaired = store.run([](db::Connection& c) { return vectors::check_and_repair(c, "nomic-embed-text-v1.5"); });
    EXPECT_EQ(repaired->dropped, 1u);
    // The table was there already; created tells only of a table that had to be made.
    EXPECT_FALSE(repaired->created);
    // Dropping the damaged row is what makes its memory pending, so the vector can be computed
    // again from the text returned here.
    auto pending = store.run([](db::Connection& c) { return vectors::pending(c, "nomic-embed-text-v1.5", 10); });
    ASSERT_EQ(pending->size(), 1u) << "the just-below-0.6 memory is never found but has its vector";
    EXPECT_EQ((*pending)[0].second, "You sail on weekends");
    // Five memories are live and all but b have a vector. The withheld memory counts in both
    // numbers, although a search never returns it.
    auto counts = store.run([](db::Connection& c) { return vectors::counts(c, "nomic-embed-text-v1.5"); });
    EXPECT_EQ(counts->stored, 4u);
    EXPECT_EQ(counts->live, 5u);
    // With the table gone altogether, the repair makes it again along with its two indexes.
    store.exec("DROP TABLE memory_vector");
    auto created = store.run([](db::Connection& c) { return vectors::check_and_repair(c, "nomic-embed-text-v1.5"); });
    EXPECT_TRUE(created->created);
    EXPECT_EQ(store.count("SELECT count(*) FROM sqlite_master WHERE name LIKE 'idx_memory_vector_%'"), 2);
}

TEST_F(Fixture, CappedSearchWidensItsPoolAndBindsThePeriod) {
    store.exec("BEGIN");
    for (int i = 0; i < 300; ++i)
        store.exec("INSERT INTO memory (id, kind, status, use_in_answers, current_version_id, created_at) SELECT 'w" +
                   std::to_string(i) + "', kind, status, 0, NULL, created_at FROM memory LIMIT 0");
    store.exec("ROLLBACK");
    // Three hundred better matches that may not be used in answers, then one that may.
    std::vector<std::string> hidden;
    // These say "zebra" twice in few words and so rank above the usable one. A pool of just the 64
    // best would hold nothing but withheld memories and come back empty, so the search has to look
    // further.
    for (int i = 0; i < 300; ++i) hidden.push_back(store.remember("zebra zebra " + std::to_string(i)));
    const auto usable = store.remember("zebra with many more words after it to rank it lower than the others");
    // Set directly in the table, which leaves one answerable memory among 301.
    store.exec("UPDATE memory SET use_in_answers = 0 WHERE id <> '" + usable + "'");
    auto hits = store.run([](db::Connection& c) { return memory::retrieve_unguarded(c, "zebra", 64); });
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].memory_id, usable);
    EXPECT_GT((*hits)[0].score, 0.0);
    // Once the stop words are gone there is nothing left to search for, and the result is empty,
    // not everything.
    auto stop_words = store.run([](db::Connection& c) { return memory::retrieve_unguarded(c, "what is it?", 64); });
    EXPECT_TRUE(stop_words->empty());
    // The quote, NEAR, the star and AND mean something in a full-text query. Text from a person
    // must be searched as plain words, or a stray quote would turn into a syntax error.
    auto syntax = store.call([](db::Connection& c) { return memory::retrieve_unguarded(c, "zebra\" OR NEAR(x* AND", 64); });
    ASSERT_TRUE(syntax) << syntax.error().message();

    // A version replaced this year still answers for the year it was in effect.
    const auto rome = store.remember("You live in Rome");
    // Read before the correction, after which the memory points to the new wording.
    const auto old_version = version_of(rome);
    store.run([&](db::Connection& c) {
        return memory::correct(c, rome, "You live in Oslo", MemoryKind::assertion, "2026-02-01T00:00:00.000Z", std::nullopt, "r1");
    });
    // Puts the old wording in effect from March 2023 to February 2025, so that 2023 falls within
    // its time.
    store.exec("UPDATE memory_version SET effective_from = '2023-03-01T00:00:00.000Z', retired_at = '2025-02-01T00:00:00.000Z' "
               "WHERE id = '" + old_version + "'");
    // With no period in the question, only the current wording answers.
    auto now = store.run([](db::Connection& c) { return memory::retrieve_unguarded(c, "where did I live", 64); });
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ((*now)[0].content, "You live in Oslo");
    // The year in the question selects the wording by its dates, so the replaced version is found
    // and the present one is not.
    auto then = store.run([](db::Connection& c) { return memory::retrieve_unguarded(c, "where did I live in 2023", 64); });
    ASSERT_EQ(then->size(), 1u);
    EXPECT_EQ((*then)[0].content, "You live in Rome");
    // No cap takes another way through the search, which must apply the period too.
    auto uncapped = store.run([](db::Connection& c) { return memory::retrieve_unguarded(c, "live in 2023", std::nullopt); });
    ASSERT_EQ(uncapped->size(), 1u);
    EXPECT_EQ((*uncapped)[0].content, "You live in Rome");
    // Admission reads the period from the question again, so it must be given the same question as
    // the search. The hits are moved in, and then can't be used after this.
    auto admitted = store.run([&](db::Connection& c) { return memory::admit_and_log(c, "live in 2023", std::move(*then)); });
    EXPECT_EQ(admitted->hits.size(), 1u) << "the period admits the replaced version";
    // The same old version, but with a question that names no year: admission turns it away.
    auto not_then = store.run([&](db::Connection& c) { return memory::admit_and_log(c, "live", std::move(*uncapped)); });
    EXPECT_TRUE(not_then->hits.empty()) << "without the period only the current wording is admissible";
}

// Equal ranks at the cut are settled by the newest wording, then by
// version id, however many better matches admission turned away first.
TEST_F(Fixture, CappedSearchSettlesTiesAtTheCutByDateThenId) {
    // Twenty better matches that may not be used stand in front of the tied three, so the cut at
    // two can't be made on the first rows found.
    std::vector<std::string> hidden;
    for (int i = 0; i < 20; ++i) hidden.push_back(store.remember("zebra zebra " + std::to_string(i)));
    for (const auto& id : hidden) store.exec("UPDATE memory SET use_in_answers = 0 WHERE id = '" + id + "'");
    // Same length, one "zebra" each: one rank for all three.
    const std::string tied[] = {store.remember("zebra alpha beta gamma"), store.remember("zebra delta epsilon kappa"),
                                store.remember("zebra omega sigma lambda")};
    // The newest date belongs to the second memory and the oldest to the first, so order of
    // creation can't pass for order of date. With a cap of 2 the 2026 and 2025 wordings stay and
    // the 2024 one is cut.
    const char* dates[] = {"2024-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
    for (int i = 0; i < 3; ++i)
        store.exec("UPDATE memory_version SET effective_from = '" + std::string(dates[i]) + "' WHERE id = '" +
                   version_of(tied[i]) + "'");
    auto capped = store.run([](db::Connection& c) { return memory::retrieve_unguarded(c, "zebra", 2); });
    ASSERT_EQ(capped->size(), 2u);
    EXPECT_EQ((*capped)[0].memory_id, tied[1]);
    EXPECT_EQ((*capped)[1].memory_id, tied[2]);
    // Equal scores show that the date decided and not the rank.
    EXPECT_EQ((*capped)[0].score, (*capped)[1].score);
    auto uncapped = store.run([](db::Connection& c) { return memory::retrieve_unguarded(c, "zebra", std::nullopt); });
    ASSERT_EQ(uncapped->size(), 3u);
    // The cap must only shorten the list: the first two without it are the same two, in the same
    // order.
    EXPECT_EQ(std::vector(uncapped->begin(), uncapped->begin() + 2), *capped);
}

// Each list gives a hit 1 / (60 + its place), and a hit found by both lists gets the sum. That
// lets word ranks and cosines be combined although their scales have nothing in common.
TEST_F(Fixture, HybridSearchFusesByReciprocalRank) {
    const auto both = store.remember("You grow kiwi kiwi kiwi");
    const auto word_only = store.remember("You once tasted a kiwi");
    const auto meaning_first = store.remember("You love tropical fruit");
    const auto meaning_second = store.remember("You garden on the balcony");
    store_vector(meaning_first, axis(0));
    // The second component brings the length to 1, so the score against axis(0) is 0.9, between
    // the 1.0 and the 0.8 of the others.
    store_vector(meaning_second, mix(0.9f, std::sqrt(1 - 0.81f)));
    store_vector(both, mix(0.8f, 0.6f));
    // At right angles to the query, so it has a vector yet can be found by its word alone.
    store_vector(word_only, axis(5));
    // Twice the unit length, which must change nothing, as cosine ignores length.
    const memory::MeaningQuery query{"nomic-embed-text-v1.5", axis(0, 2.0f)};
    const auto before = retrieve_rows();
    auto fused = store.run([&](db::Connection& c) { return memory::retrieve_admitted_hybrid(c, "kiwi", 64, query); });
    ASSERT_TRUE(fused);
    std::vector<std::string> order;
    for (const auto& h : fused->hits) order.push_back(h.memory_id);
    // both: 1/61 + 1/63; meaning_first: 1/61; word_only: 1/62; meaning_second: 1/62.
    ASSERT_EQ(order.size(), 4u);
    // First in words and third in meaning gives about 0.0164 + 0.0159 = 0.0323, ahead of 0.0164
    // for being first in meaning alone. The other two tie at 1/62, so their order isn't checked.
    EXPECT_EQ(order[0], both);
    EXPECT_EQ(order[1], meaning_first);
    // The two memories that don't contain "kiwi".
    EXPECT_EQ(fused->meaning_only.size(), 2u);
    // One audit row for each hit, whichever list found it.
    EXPECT_EQ(retrieve_rows() - before, 4);
    EXPECT_TRUE(fused->guard.holds(both));
    EXPECT_GT(1.0 / 61 + 1.0 / 63, 1.0 / 61);

    // A meaning hit whose stored vector no longer verifies is not meaning-only.
    store.exec("UPDATE memory_vector SET vector = zeroblob(1024) WHERE memory_id = '" + meaning_second + "'");
    // The blob still has the full 1024 bytes, so checking the length wouldn't be enough; with only
    // zeros it has no direction to compare.
    auto again = store.run([&](db::Connection& c) { return memory::retrieve_admitted_hybrid(c, "kiwi", 64, query); });
    EXPECT_EQ(again->meaning_only.size(), 1u);
}

TEST_F(Fixture, NineMatchedMemoriesGiveEightLinesAuditedAndDigested) {
    std::vector<std::string> ids;
    // The sentences differ in one word only, so all nine match the question and the limit of eight
    // lines has to leave one out.
    for (std::string name : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india"})
        ids.push_back(store.remember("Your " + name + " bike is blue"));
    no_profile();
    const auto before = retrieve_rows();
    auto ctx = block("Which bike is blue?");
    ASSERT_TRUE(ctx) << ctx.error().message();
    // Available counts the matches before the limit and matched the lines that made it into the
    // block.
    EXPECT_EQ(ctx->memories_available, 9u);
    EXPECT_EQ(ctx->matched_count, 8u);
    ASSERT_TRUE(ctx->matched_block);
    EXPECT_TRUE(ctx->matched_block->starts_with(std::string(MATCHED_FACTS_HEADER) + "\n- Your "));
    // A header and eight lines joined by newlines, with none at the end, give exactly eight.
    EXPECT_EQ(std::count(ctx->matched_block->begin(), ctx->matched_block->end(), '\n'), 8);
    ASSERT_EQ(ctx->digests.size(), 8u);
    ASSERT_EQ(ctx->refs.size(), 8u);
    const auto& d = ctx->digests[0];
    // The digest covers the line as it is sent, not the stored content, so the line is rendered
    // again here to compare size and hash.
    const std::string line = send_manifest::memory_line(store.text("SELECT content FROM memory_version WHERE id = '" + d.version_id + "'"));
    EXPECT_EQ(d.bytes, line.size());
    EXPECT_EQ(d.hash, memory::sha256_hex(line));
    // The memory that got no line is logged as well: rows are written for what the search hands
    // out, before the block is cut to eight.
    EXPECT_EQ(retrieve_rows() - before, 9) << "one row per version handed out";
    const auto first = json::parse(ctx->refs_json()).value()[0];
    // Building the reference again from its own values and comparing the text checks the order of
    // the keys too.
    EXPECT_EQ(json::dump(first), json::dump(to_json(MemoryRef{first["memoryId"], first["snippet"], false, false, false})));
    // A flag that is false is left out of the JSON, so references that are matches only, as here,
    // don't carry it.
    EXPECT_EQ(ctx->refs_json().find("matched"), std::string::npos);

    // The guards hold exactly the referenced memories: a Forget of the line
    // left out is not held up, one of a line in the block waits.
    std::string left_out;
    for (const auto& id : ids)
        if (std::ranges::none_of(ctx->refs, [&](const MemoryRef& r) { return r.memory_id == id; })) left_out = id;
    ASSERT_FALSE(left_out.empty());
    // Nobody reads this memory, so the Forget starts within its 50 ms. What it returns is dropped
    // at the end of the statement, so this Forget is over before the next line.
    EXPECT_TRUE(barrier::begin_forget({left_out}, std::chrono::milliseconds(50)));
    EXPECT_FALSE(barrier::begin_forget({ctx->refs[0].memory_id}, std::chrono::milliseconds(50)));
    // Guards last as long as the context keeps them; clearing them is what lets a waiting Forget
    // begin.
    ctx.value().guards.clear();
    EXPECT_TRUE(barrier::begin_forget({ctx->refs[0].memory_id}, std::chrono::milliseconds(50)));

    // While a Forget runs, the block refuses and holds nothing.
    auto forgetting = barrier::begin_forget({ids[3]}, std::chrono::milliseconds(50));
    ASSERT_TRUE(forgetting);
    auto refused = block("Which bike is blue?");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), "forget_in_progress");
    forgetting.reset();
    // Any of the nine might have been guarded before the refusal was reached. If one guard had
    // been left behind, this Forget would time out.
    EXPECT_TRUE(barrier::begin_forget({ids[0], ids[1]}, std::chrono::milliseconds(50)));
}

TEST_F(Fixture, ProfileTasksBudgetsAndTheWithheldCount) {
    const auto tea = store.remember("You like green tea");
    const auto cat = store.remember("Your cat is Miso");
    const auto hidden = store.remember("Your bank is Nordbank");
    const auto long_one = store.remember("Your tea box is long");
    // 1500 zero bytes give 3000 hex digits, each replaced by "b": a line that still matches "tea"
    // but is far over the budget.
    store.exec("UPDATE memory_version SET content = 'Your tea ' || replace(hex(zeroblob(1500)), '0', 'b') WHERE memory_id = '" +
               long_one + "'");
    const auto short_one = store.remember("Your tea cup is red");
    store.run([&](db::Connection& c) { return memory::set_use_in_answers(c, hidden, false); });
    set_profile("About you:\n- You like green tea\n- Your cat is Miso", {tea, cat});

    {
        // The scope ends this context, and with it its guards, before the next block is built. A
        // writing task matches no memory, so both references come from the profile.
        auto task = block("Write a poem about the sea.");
        ASSERT_TRUE(task);
        EXPECT_EQ(task->profile_block, "About you:\n- You like green tea\n- Your cat is Miso");
        EXPECT_EQ(task->refs.size(), 2u);
        EXPECT_FALSE(task->matched_block);
        EXPECT_EQ(task->memories_available, 0u);
    }
    {

    // "bank" meets only the withheld memory, which is counted but not shown, while "tea" meets the
    // answerable ones.
    auto ctx = block("Which tea do I like at the bank?");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->withheld_count, 1u);
    ASSERT_TRUE(ctx->matched_block);
    EXPECT_EQ(ctx->matched_block->find("bbbb"), std::string::npos) << "too long for the budget";
    // One line that is too long costs only itself; a shorter match still gets its place.
    EXPECT_NE(ctx->matched_block->find("- Your tea cup is red"), std::string::npos);
    EXPECT_EQ(ctx->refs[0], (MemoryRef{tea, "You like green tea", true, true, false})) << "found in the profile too";
    (void)long_one;
    (void)short_one;

    // The profile moved into the block for a small model, then dropped.
    ctx->keep_matched_profile_in_block();
    EXPECT_TRUE(ctx->matched_block->starts_with(std::string(MATCHED_FACTS_HEADER) + "\n- You like green tea\n"));
    EXPECT_EQ(ctx->refs[0], (MemoryRef{tea, "You like green tea", false, true, false}));
    // Comes after the move. What is still marked as profile only, here the cat, goes along with
    // its guard, and the tea fact stays because the block still shows it.
    ctx->drop_profile();
    EXPECT_FALSE(ctx->profile_block);
    EXPECT_TRUE(std::ranges::none_of(ctx->refs, [&](const MemoryRef& r) { return r.memory_id == cat; }));
    EXPECT_TRUE(barrier::begin_forget({cat}, std::chrono::milliseconds(50))) << "the dropped profile fact is released";
    EXPECT_FALSE(barrier::begin_forget({tea}, std::chrono::milliseconds(50))) << "the moved fact is still held";
    }

    // The stored row gives its size as 10, which fits a limit of 300 but not one of 3.
    EXPECT_EQ(store.run([](db::Connection& c) { return profile_available(c, 300); }).value(), true);
    EXPECT_EQ(store.run([](db::Connection& c) { return profile_available(c, 3); }).value(), false);

    // A stale profile (a fact no longer active) is left out whole.
    store.exec("UPDATE memory SET status = 'deleted' WHERE id = '" + cat + "'");
    // Written again with both ids although one memory is now deleted, which is just what makes the
    // profile stale.
    set_profile("About you:\n- You like green tea\n- Your cat is Miso", {tea, cat});
    auto stale = block("Write a poem about the sea.");
    ASSERT_TRUE(stale);
    // The profile is one finished text, so a fact can't be taken out of it; the tea fact goes too,
    // although it is still active.
    EXPECT_FALSE(stale->profile_block);
    EXPECT_TRUE(stale->refs.empty());
    // stale is still alive at this point, so a guard left in it would hold this Forget up.
    EXPECT_TRUE(barrier::begin_forget({tea}, std::chrono::milliseconds(50)));

    auto off = block("Write a poem about the sea.", ProfileMode::off);
    EXPECT_FALSE(off->profile_block);
    // An empty question matches nothing and mentions nobody.
    auto empty = block("");
    EXPECT_FALSE(empty->matched_block);
    EXPECT_FALSE(empty->mentions_self);
    // "I" is enough to mark a question as being about the person, even if no memory answers it.
    auto self = block("Where was I born?");
    EXPECT_TRUE(self->mentions_self);
}

// A turn leaves out what was extracted from its own origin's documents,
// whichever version of the memory came from there, and keeps the rest.
TEST_F(Fixture, MemoriesExtractedFromTheTurnsOwnOriginAreLeftOut) {
    const auto own = store.remember("Your boat is blue");
    const auto older = store.remember("Your boat was green");
    const auto other = store.remember("Your boat is red");
    // Gives this memory two versions, of which only the newer will be tied to an extraction.
    store.run([&](db::Connection& c) {
        return memory::correct(c, older, "Your boat is green", MemoryKind::assertion, "", std::nullopt, "o1");
    });
    // The origin is found through a chain: the version's origin_ref names a candidate, the
    // candidate a document, and the document its origin. c1 and c2 lead to "this" and c3 to
    // "that". Testing supersedes_version_id picks the corrected wording and leaves the first
    // version as it was.
    store.exec("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) "
               "VALUES ('d1', 'h1', 'chat message this', 'personal', 'p', 'ingested', 'T'), ('d2', 'h2', 'chat message "
               "that', 'personal', 'p', 'ingested', 'T');"
               "INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) VALUES "
               "('r1', 'd1', 'x', 'm', 'T', 'completed'), ('r2', 'd2', 'x', 'm', 'T', 'completed');"
               "INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, state) VALUES "
               "('c1', 'r1', 'd1', '0-1', 'accepted'), ('c2', 'r1', 'd1', '0-1', 'accepted'), "
               "('c3', 'r2', 'd2', '0-1', 'accepted');"
               "UPDATE memory_version SET origin_kind = 'extraction', origin_ref = 'c1' WHERE memory_id = '" + own + "';"
               "UPDATE memory_version SET origin_kind = 'extraction', origin_ref = 'c2' WHERE memory_id = '" + older +
               "' AND supersedes_version_id IS NOT NULL;"
               "UPDATE memory_version SET origin_kind = 'extraction', origin_ref = 'c3' WHERE memory_id = '" + other + "'");
    // The profile is off so that the references come from the search alone, and a set is used
    // because their order doesn't matter here.
    auto refs_for = [&](std::optional<std::string_view> origin) {
        auto ctx = store.call([&](db::Connection& c) {
            return memory_block(c, "What colour is my boat?", MemoryBudget{}, ProfileMode::off, std::nullopt, origin);
        });
        EXPECT_TRUE(ctx);
        std::set<std::string> ids;
        if (ctx)
            for (const auto& r : ctx->refs) ids.insert(r.memory_id);
        return ids;
    };
    // Asking from "this" leaves out both memories tied to d1; from "that", only the one tied to
    // d2; and with no origin given, none.
    EXPECT_EQ(refs_for("chat message this"), (std::set<std::string>{other}));
    EXPECT_EQ(refs_for("chat message that"), (std::set<std::string>{own, older}));
    EXPECT_EQ(refs_for(std::nullopt), (std::set<std::string>{own, older, other}));
}

// Only the current, live wording of a memory kept out of answers is a
// withheld match: not its older wording, not an answerable memory, not one
// no longer active, and not one whose wording was wiped.
TEST_F(Fixture, WithheldMatchesReadTheLiveWordingOfWithheldMemoriesAlone) {
    const auto hidden = store.remember("Your bank is Nordbank");
    const auto moved = store.remember("Your bank was Alphabank");
    const auto shown = store.remember("Your bank card is gold");
    const auto gone = store.remember("Your bank code is old");
    const auto wiped = store.remember("Your bank pin is secret");
    // The bank is now found only in this memory's replaced wording, and the current one speaks of
    // a cat. That lets the cases tell whether old versions are searched.
    store.run([&](db::Connection& c) {
        return memory::correct(c, moved, "Your cat sleeps all day", MemoryKind::assertion, "", std::nullopt, "w1");
    });
    // Runs after the correction, so the setting is in place whatever the correction did to it.
    for (const auto& id : {hidden, moved, gone, wiped})
        store.run([&](db::Connection& c) { return memory::set_use_in_answers(c, id, false); });
    // Still withheld but no longer active, while the next one stays active and has no wording left
    // to read.
    store.exec("UPDATE memory SET status = 'deleted' WHERE id = '" + gone + "'");
    store.exec("UPDATE memory_version SET content = NULL WHERE memory_id = '" + wiped + "'");
    (void)shown;

    // Five memories had "bank" in some wording, and the first question must return one. The cat
    // question finds the corrected wording, "Alphabank" would need the replaced one, and "Gold
    // card" meets a memory that may be used in answers and is thus not withheld.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"Which bank do I use?", {"Your bank is Nordbank"}},
        {"Does my cat sleep all day?", {"Your cat sleeps all day"}},
        {"Alphabank?", {}},
        {"Gold card?", {}},
        // Stop words alone meet no memory, though "is" is in most of them.
        {"Where is it?", {}},
        {"", {}},
    };
    for (const auto& [question, expected] : cases) {
        auto found = store.call([&](db::Connection& c) { return withheld_matches(c, question); });
        ASSERT_TRUE(found) << question;
        EXPECT_EQ(*found, expected) << question;
    }
    // The block reports the same matches as a number only, so the reader can be told that
    // something was kept back without being shown it.
    auto ctx = block("Which bank card is mine?");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->withheld_count, 1u);
}

TEST_F(Fixture, ARegeneratedReplyResendsOnlyWhatIsStillAdmissible) {
    const auto a = store.remember("Your flight is on Monday");
    const auto b = store.remember("Your flight seat is 4A");
    no_profile();
    auto ctx = block("When is my flight?");
    ASSERT_TRUE(ctx);
    ASSERT_EQ(ctx->digests.size(), 2u);
    // Taken while both memories are admissible; it is all that the later reply starts from.
    const auto snapshot = ctx->snapshot();
    // Ends the first reply's hold. Otherwise the last check below would pass on the old guard,
    // whether or not the new reply took one.
    ctx.value().guards.clear();

    // Withdrawn between the two replies, so the snapshot now names a memory that may no longer be
    // sent.
    store.run([&](db::Connection& c) { return memory::set_use_in_answers(c, a, false); });
    const auto before = retrieve_rows();
    // The snapshot only says what to look at. Each memory is admitted anew, and the block,
    // references and digests are built from those that pass.
    auto again = store.run([&](db::Connection& c) { return MemoryContext::from_snapshot(c, snapshot, "When is my flight?"); });
    ASSERT_TRUE(again);
    ASSERT_EQ(again->refs.size(), 1u);
    EXPECT_EQ(again->refs[0].memory_id, b);
    ASSERT_EQ(again->digests.size(), 1u);
    EXPECT_EQ(again->matched_block, std::string(MATCHED_FACTS_HEADER) + "\n- Your flight seat is 4A");
    EXPECT_EQ(again->matched_block->find("Monday"), std::string::npos);
    // Sending a memory again is logged again, but the one turned away leaves no row.
    EXPECT_EQ(retrieve_rows() - before, 1);
    EXPECT_FALSE(barrier::begin_forget({b}, std::chrono::milliseconds(50))) << "the regenerated reply holds its memory";
}

TEST(MemoryRefJson, WritesItsOrderAndReadsStrictly) {
    MemoryContext ctx;
    EXPECT_EQ(ctx.refs_json(), "[]");
    // The flags are, in order, profile, matched and forgotten. Profile is written even when false,
    // and the other two only when true.
    ctx.refs.push_back({"m1", "tea", false, false, false});
    ctx.refs.push_back({"m2", "cat", true, true, true});
    EXPECT_EQ(ctx.refs_json(),
              R"([{"memoryId":"m1","snippet":"tea","profile":false},{"memoryId":"m2","snippet":"cat","profile":true,"matched":true,"forgotten":true}])");
    auto back = read_memory_refs(ctx.refs_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ctx.refs);
    // An absent flag reads as false, in line with how the writer leaves them out.
    EXPECT_EQ(read_memory_refs(R"([{"memoryId":"m","snippet":"s"}])").value()[0].profile, false);
    // The array form goes by position and here gives all five values in the order of the fields.
    EXPECT_EQ(read_memory_refs(R"([["m","s",true,false,false]])").value()[0].profile, true);
    // Only flags may be absent; a reference without its snippet is refused.
    auto missing = read_memory_refs(R"([{"memoryId":"m"}])");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().what.find("missing field `snippet`"), std::string::npos);
    // A repeated key is an error, so neither of the two values is quietly chosen.
    auto twice = read_memory_refs(R"([{"memoryId":"m","snippet":"s","snippet":"t"}])");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().what.find("duplicate field `snippet`"), std::string::npos);
}

TEST_F(Fixture, RerankWeighsRecencyAndUseAndKeepsExemptLast) {
    const auto used = store.remember("You row");
    const auto fresh = store.remember("You swim");
    const auto exempt = store.remember("You run");
    // The exempt hit is given first and with by far the highest score, so it can end up last only
    // through the exemption. Of the other two, the one scoring 2.0 has to overtake the one scoring
    // 1.0, which stands before it in the input.
    std::vector<memory::RetrievalHit> hits{{version_of(exempt), exempt, "You run", 9.0},
                                           {version_of(fresh), fresh, "You swim", 1.0},
                                           {version_of(used), used, "You row", 2.0}};
    auto ranked = store.run([&](db::Connection& c) {
        return memory::ranking::rerank(c, hits, "now", std::set<std::string, std::less<>>{exempt});
    });
    ASSERT_TRUE(ranked);
    EXPECT_EQ((*ranked)[0].memory_id, used);
    EXPECT_EQ((*ranked)[1].memory_id, fresh);
    EXPECT_EQ((*ranked)[2].memory_id, exempt);
    // No hits give an empty list and not an error.
    auto empty = store.run([](db::Connection& c) { return memory::ranking::rerank(c, {}, "now", {}); });
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tolvar::chat::memory_bridge
