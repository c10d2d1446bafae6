// Document search on an encrypted store: the stop-word lists, query
// analysis and stems, the keyword rule, the meaning scan with its margins,
// the veto and the fusion, the documents block and opening a citation.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "at_rest/protected_files.h"
#include "memory/document_search.h"
#include "memory/embedding_refusals.h"
#include "memory/documents.h"
#include "memory/fixture.h"
#include "memory/records.h"
#include "memory/stop_words.h"
#include "support/pdf_maker.h"

namespace tolvar::testing {
namespace {

using namespace memory;
using namespace memory::document_search;
namespace fs = std::filesystem;

// Takes documents through the search in two ways, by words and by meaning, and follows the hits
// into the prompt block, the stored sources and the opened citation. `SearchStore` adds documents,
// gives chosen passages a vector at a known cosine and runs the fused search. `axis_query` is the
// question vector those cosines are measured against, so a test sets the meaning score directly
// without an embedding engine. Tests that want the meaning side alone ask for "zebra", a word in
// none of their documents. Both sides use this one model name, since stored vectors are kept per
// model.
constexpr std::string_view model = "nomic-embed-text-v1.5";

struct SearchStore : MemoryStore {
    // The base is built before the members, so the store's folder is known when `paths` is derived
    // from it.
    SearchStore() : MemoryStore(Encrypted{}), paths(inference::DataPaths::under(dir.path())) {}
    inference::DataPaths paths;

    // An ingested document whose stored copy is text and whose passages are cut from it.
    std::string add(const std::string& text, const std::string& origin) {
        IngestRequest r;
        r.file_bytes.assign(text.begin(), text.end());
        r.origin = origin;
        r.sensitivity = "personal";
        r.corpus_class = "personal";
        r.extractor_version = "t13-inference-1";
        r.model_id = "tiny";
        // The id is made first because the stored copy and the passages must be written under the
        // same one.
        auto id = run([](db::Connection& c) { return new_row_id(c); }).value_or("");
        // The origin goes into the hash, so two documents with the same text under different names
        // get different hashes.
        run([&](db::Connection& c) { return write_stored_copy(c, paths, id, r, sha256_hex(text + origin)); });
        run([&](db::Connection& c) { return index_document_passages(c, id, text); });
        return id;
    }
    // The first passage's numeric key, which vectors and refusals are stored under. Citations use
    // the text id from `passage_id` instead.
    std::int64_t passage_n(const std::string& document_id) {
        return count("SELECT n FROM document_passage WHERE source_document_id = '" + document_id + "' ORDER BY ordinal");
    }
    std::string passage_id(const std::string& document_id) {
        return text("SELECT id FROM document_passage WHERE source_document_id = '" + document_id + "' ORDER BY ordinal");
    }
    // A unit vector at this cosine to the first axis.
    void vector_at(const std::string& document_id, float cosine) {
        std::vector<float> v(256, 0.0f);
        // The second value brings the length to 1: for a cosine of 0.6 it is 0.8, and 0.36 + 0.64
        // = 1. The product with the first axis is then the cosine itself. The argument must lie
        // between -1 and 1, or the root is not a number.
        v[0] = cosine;
        v[1] = std::sqrt(1.0f - cosine * cosine);
        const auto n = passage_n(document_id);
        // A second call for the same document replaces its vector, which the test on later writes
        // relies on.
        run([&](db::Connection& c) { return store_passage_vector(c, n, model, v); });
    }
    std::vector<PassageHit> search(std::string_view question, std::size_t limit,
                                   const std::optional<MeaningQuery>& meaning = std::nullopt) {
        // An error becomes an empty list, so a test that expects no hits cannot tell the two
        // apart.
        return run([&](db::Connection& c) { return retrieve_document_hybrid(c, question, limit, meaning); })
            .value_or(std::vector<PassageHit>{});
    }
    std::vector<std::string> origins(const std::vector<PassageHit>& hits) {
        // The order of the hits is kept. Tests that care only about which documents are found sort
        // the result themselves.
        std::vector<std::string> out;
        for (const auto& h : hits) out.push_back(h.origin);
        return out;
    }
};

MeaningQuery axis_query(std::size_t values = 256) {
    std::vector<float> v(values, 0.0f);
    // The guard allows a vector of no values, where v[0] would not exist. Sizes other than 256
    // stand for a question that cannot be compared with the stored vectors.
    if (values) v[0] = 1.0f;
    return MeaningQuery{std::string(model), v};
}

TEST(DocumentStopWords, TheListsAndTheSets) {
    struct Case {
        std::string_view language;
        std::size_t entries, bytes;
        std::string_view first, last;
    };
    // The rows must stand in the order of `stop_word_lists`, as they are compared by position.
    // Sizes are in UTF-8 bytes, not characters, so an edit to one word can change the second
    // number without changing the first.
    const Case cases[] = {{"english", 1298, 7677, "'ll", "zr"},
                          {"german", 620, 3948, "a", "übrigens"},
                          {"french", 691, 4566, "a", "ô"},
                          {"spanish", 732, 4934, "0", "últimos"},
                          {"arabic", 480, 4334, "،", "ّأيّان"},
                          {"urdu", 517, 4781, "آئی", "یہبں"},
                          {"urdu-second", 431, 3572, "آ", ""},
                          {"chinese", 794, 4960, "、", "￥"}};
    auto lists = stop_word_lists();
    ASSERT_EQ(lists.size(), std::size(cases));
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const auto& c = cases[i];
        const std::string_view text = lists[i].text;
        EXPECT_EQ(lists[i].language, c.language);
        EXPECT_EQ(text.size(), c.bytes) << c.language;
        // Entries are separated by line breaks, not ended by them, so there is one more entry than
        // there are breaks. An empty entry counts too.
        EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1, c.entries) << c.language;
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first) << c.language;
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.last) << c.language;
    }
    const auto& sets = STOP_WORDS();
    EXPECT_TRUE(sets.english.contains("the"));
    EXPECT_TRUE(sets.all_other.contains(""));
    // Entries are taken as they stand, with the comma as part of the word.
    EXPECT_TRUE(sets.all_other.contains("ei,"));
    EXPECT_TRUE(sets.other_latin.contains("über"));
    EXPECT_FALSE(sets.other_latin.contains("a"));  // English too
    EXPECT_TRUE(is_stop_word("the", false));
    // "der" is a stop word only when the question was judged not to be English; the flag chooses
    // whether the other languages' lists apply.
    EXPECT_FALSE(is_stop_word("der", false));
    EXPECT_TRUE(is_stop_word("der", true));
}

TEST(DocumentQuery, LanguageAndStems) {
    // One foreign word beside an English "the" leaves the question English, while several foreign
    // words make it non-English. Arabic, Cyrillic and Chinese questions count as non-English even
    // when they are a single word.
    for (auto [question, non_english] :
         {std::pair{"où est le chat über alles", true}, {"über the river", false}, {"where is my lease", false},
          {"أين العقد", true}, {"Привет", true}, {"家", true}})
        EXPECT_EQ(is_non_english_query(question), non_english) << question;
    // In these rows an ending is cut only where at least four letters remain. "dates" would become
    // "dat" without "es", so only the "s" goes; "uses" and "cats" would keep three letters and
    // stay whole. A doubled consonant is not undone, hence "runn". In Arabic the article goes
    // together with a letter joined before it, but a short word keeps its first letters.
    for (auto [word, stem] : {std::pair{"houses", "hous"}, {"dates", "date"}, {"uses", "uses"}, {"cats", "cats"},
                              {"running", "runn"}, {"painted", "paint"}, {"quickly", "quick"}, {"stone", "ston"},
                              {"والكتاب", "كتاب"}, {"للطلاب", "طلاب"}, {"الكتاب", "كتاب"}, {"وكتاب", "كتاب"},
                              {"الى", "الى"}})
        EXPECT_EQ(stem_term(word), stem) << word;
}

TEST(DocumentQuery, SyntaxInAQuestionIsPlainWordsAndStopWordsSearchNothing) {
    SearchStore store;
    store.add("The kayak rests by the harbor wall.", "boats.md");
    // Passed on as they are, these questions would hold FTS5 syntax: a NEAR group, a column filter
    // and bare operators. Each must still find the document by its plain words.
    for (auto question : {"\"kayak\" NEAR(harbor) *", "-kayak text:harbor", "kayak AND OR NOT"})
        EXPECT_EQ(store.origins(store.search(question, 16)), std::vector<std::string>{"boats.md"}) << question;
    auto terms = store.run([](db::Connection& c) { return query_terms(c, "what is the of a", false); });
    ASSERT_TRUE(terms);
    EXPECT_TRUE(terms->kept.empty());
    // With no word kept the expression is empty, and the search then answers with no hits rather
    // than an error.
    EXPECT_EQ(match_expression(*terms), "");
    EXPECT_TRUE(store.search("what is the of a", 16).empty());
}

TEST(DocumentRetrieval, AMajorityOfStemsMustMatch) {
    SearchStore store;
    store.add("kayak harbor", "a.md");
    store.add("kayak violin lantern", "b.md");
    store.add("kayak", "c.md");
    struct Case {
        std::string question;
        std::vector<std::string> found;
    };
    // More than half of the stems must match, and exactly half is too few. For two stems both are
    // needed, so b.md and c.md fail on "kayak harbor". For three, two are enough. For four, three
    // are needed: b.md has kayak, lantern and violin, while a.md has two and is left out.
    for (const auto& [question, found] :
         {Case{"kayak", {"a.md", "b.md", "c.md"}}, Case{"kayak harbor", {"a.md"}},
          Case{"kayak harbor lantern", {"a.md", "b.md"}}, Case{"kayak harbor lantern violin", {"b.md"}}}) {
        auto got = store.origins(store.search(question, 16));
        std::ranges::sort(got);
        EXPECT_EQ(got, found) << question;
    }
    // Only ingested documents answer.
    store.exec("UPDATE source_document SET state = 'quarantined' WHERE origin = 'a.md'");
    // a.md was the one match for both words, so with it quarantined nothing is left.
    EXPECT_EQ(store.origins(store.search("kayak harbor", 16)), std::vector<std::string>{});
}

// A stem counts for every form of its word: in capitals, with a suffix or
// an accent, and in Arabic behind an article or a joined letter that the
// index itself cannot match.
TEST(DocumentRetrieval, EveryFormOfAWordCountsForItsStem) {
    SearchStore store;
    store.add("Kayaking past the HARBORS", "latin.md");
    store.add("Kay\u00c1ks in a harbor", "accent.md");
    store.add("\u0627\u0644\u0643\u062a\u0627\u0628 \u0648\u0627\u0644\u0642\u0644\u0645", "arabic.md");
    store.add("kayak alone", "one.md");
    // Both stems are needed, since one of two is no majority. That leaves out one.md, and it means
    // that the capitals, the "-ing" ending and the accented letter must all match for the other
    // two to be found.
    auto latin = store.origins(store.search("kayaks harbor", 16));
    std::ranges::sort(latin);
    EXPECT_EQ(latin, (std::vector<std::string>{"accent.md", "latin.md"}));
    // The document has a joined letter before the article of its second word and the question has
    // not. Both words must match for a majority, so the hit proves that this form was recognised.
    EXPECT_EQ(store.origins(store.search("\u0627\u0644\u0643\u062a\u0627\u0628 \u0627\u0644\u0642\u0644\u0645", 16)),
              std::vector<std::string>{"arabic.md"});
}

TEST(DocumentRetrieval, MeaningMarginsFollowTheBestCosine) {
    struct Case {
        float best;
        bool kept;
    };
    // The second note stays at 0.70 in both rows and only the best one moves. It is 0.09 behind
    // 0.79 and kept, then 0.11 behind 0.81 and dropped. The third, at 0.60, is out both times.
    for (auto [best, kept] : {Case{0.79f, true}, Case{0.81f, false}}) {
        // A new store for each row, so that no vector from the row before takes part.
        SearchStore store;
        auto near = store.add("first note", "near.md");
        auto other = store.add("second note", "other.md");
        auto low = store.add("third note", "low.md");
        store.vector_at(near, best);
        store.vector_at(other, 0.70f);
        store.vector_at(low, 0.60f);
        std::vector<std::string> expected{"near.md"};
        if (kept) expected.push_back("other.md");
        EXPECT_EQ(store.origins(store.search("zebra", 16, axis_query())), expected) << best;
    }
    // A vector of another length is not scanned.
    SearchStore store;
    auto wide = store.add("wide note", "wide.md");
    // At four bytes a value, 3072 bytes are 768 values against the 256 of the question. Such a
    // vector must be passed over, not read in part or compared out of bounds.
    store.exec("INSERT INTO document_passage_vector (passage_n, model_id, vector, embedded_at) VALUES (" +
               std::to_string(store.passage_n(wide)) + ", '" + std::string(model) + "', zeroblob(3072), 'now')");
    EXPECT_TRUE(store.search("zebra", 16, axis_query()).empty());
}

TEST(DocumentRetrieval, TheVetoDropsOnlyPassagesTheMeaningSideJudged) {
    SearchStore store;
    auto judged = store.add("kayak trip one", "judged.md");
    store.add("kayak trip two", "unjudged.md");
    auto best = store.add("calm water", "meaning.md");
    // Far below the best cosine, so the meaning side rejects this passage although both of the
    // question's words are in it.
    store.vector_at(judged, 0.20f);
    store.vector_at(best, 0.95f);
    struct Case {
        std::string name;
        std::optional<MeaningQuery> meaning;
        std::vector<std::string> found;
    };
    // A rejected passage loses its keyword hit, but one without a vector was not judged and keeps
    // it. With a question vector of 10 values or none, no passage can be judged, so the result is
    // that of the words alone: judged.md returns and meaning.md is not found.
    for (const auto& [name, meaning, found] :
         {Case{"words only", std::nullopt, {"judged.md", "unjudged.md"}},
          Case{"judged and rejected", axis_query(), {"meaning.md", "unjudged.md"}},
          Case{"short question vector", axis_query(10), {"judged.md", "unjudged.md"}},
          Case{"empty question vector", axis_query(0), {"judged.md", "unjudged.md"}}}) {
        auto got = store.origins(store.search("kayak trip", 16, meaning));
        std::ranges::sort(got);
        EXPECT_EQ(got, found) << name;
    }
}

TEST(DocumentRetrieval, APassageCutFromTheMeaningListKeepsItsWords) {
    SearchStore store;
    auto cut = store.add("kayak trip", "cut.md");
    auto first = store.add("calm water", "calm.md");
    auto second = store.add("still water", "still.md");
    // The lowest of three close cosines: near enough to pass, but third in a list that holds two.
    store.vector_at(cut, 0.94f);
    store.vector_at(first, 0.95f);
    store.vector_at(second, 0.95f);
    // The meaning list holds the two at 0.95; the passage at 0.94 passed the
    // thresholds and was only cut by the limit, so its keyword hit stays.
    auto got = store.origins(store.search("kayak trip", 2, axis_query()));
    // The veto must tell a rejected passage from one that merely did not fit. If it dropped every
    // passage absent from the meaning list, this count would be 0; the 1 also shows that the hit
    // is not listed twice.
    EXPECT_EQ(std::ranges::count(got, "cut.md"), 1) << ::testing::PrintToString(got);
}

TEST(DocumentRetrieval, FusionAddsReciprocalRanks) {
    SearchStore store;
    // Repeating the word in a short text ranks high, and one mention in a long text ranks low.
    // That gives the three documents a known keyword order.
    auto top = store.add("kayak kayak kayak", "top.md");
    store.add("kayak kayak and a little more text here", "middle.md");
    auto both = store.add("kayak with a much longer passage about many other things entirely unrelated", "both.md");
    store.vector_at(both, 0.90f);
    auto words = store.search("kayak", 16);
    // The sums below depend on these ranks, so the test stops here if they differ.
    ASSERT_EQ(store.origins(words), (std::vector<std::string>{"top.md", "middle.md", "both.md"}));
    // Rank r in a list adds 1/(60 + r). both.md is third by words and first by meaning, about
    // 0.0323 in all, against 0.0164 for top.md and 0.0161 for middle.md. The other two have no
    // vector, so they are not vetoed.
    auto fused = store.search("kayak", 16, axis_query());
    // 1/61 + 1/63 beats 1/61; each hit keeps the score of its first list.
    ASSERT_EQ(store.origins(fused), (std::vector<std::string>{"both.md", "top.md", "middle.md"}));
    // The reported score is the keyword one, not the fused sum, so scores in a fused list need not
    // fall from first to last.
    EXPECT_DOUBLE_EQ(fused[0].score, words[2].score);
    (void)top;
}

// The scan reads the connection's in-process matrix, loaded by the first
// search: every later write must show in the next search.
TEST(DocumentRetrieval, TheMeaningScanFollowsEveryWrite) {
    SearchStore store;
    auto near = store.add("first note", "near.md");
    auto other = store.add("second note", "other.md");
    store.vector_at(near, 0.90f);
    auto found = [&] { return store.origins(store.search("zebra", 16, axis_query())); };
    using Origins = std::vector<std::string>;
    // This first search loads the matrix. Without it the later checks would read fresh data and
    // prove nothing about updates.
    EXPECT_EQ(found(), Origins{"near.md"}) << "loaded";

    store.vector_at(other, 0.95f);
    EXPECT_EQ(found(), (Origins{"other.md", "near.md"})) << "a new vector";
    // At 0.30 the passage no longer passes the thresholds, so a matrix still holding 0.95 would
    // show at once.
    store.vector_at(other, 0.30f);
    EXPECT_EQ(found(), Origins{"near.md"}) << "a replaced vector";
    store.exec("UPDATE source_document SET state = 'quarantined' WHERE id = '" + near + "'");
    // Nothing remains, as the other passage is still at 0.30. No vector changed here, so the scan
    // must also follow the state of the document.
    EXPECT_EQ(found(), Origins{}) << "its document quarantined";
    store.exec("UPDATE source_document SET state = 'ingested' WHERE id = '" + near + "'");
    EXPECT_EQ(found(), Origins{"near.md"}) << "its document back";

    store.exec("BEGIN");
    // Written but not committed: a search on the same connection must see the new vector and the
    // deleted document.
    store.vector_at(other, 0.99f);
    store.exec("UPDATE source_document SET state = 'deleted' WHERE id = '" + near + "'");
    EXPECT_EQ(found(), Origins{"other.md"}) << "inside a transaction";
    store.exec("ROLLBACK");
    // The rollback restores the vector at 0.30 and the document's state. A matrix that kept the
    // changes made inside the transaction would still list other.md.
    EXPECT_EQ(found(), Origins{"near.md"}) << "rolled back";

    // The passage alone is deleted while its document stays ingested, so the document's state
    // cannot be what hides it.
    store.exec("DELETE FROM document_passage WHERE source_document_id = '" + near + "'");
    EXPECT_EQ(found(), Origins{}) << "its passage deleted";

    // Another connection's commit.
    auto second = store.second_connection();
    std::vector<float> v(256, 0.0f);
    v[0] = 0.97f;
    // The same construction as in `vector_at`, done by hand because that helper writes through the
    // store's own connection.
    v[1] = std::sqrt(1.0f - v[0] * v[0]);
    ASSERT_TRUE(store_passage_vector(second, store.passage_n(other), model, v));
    // The other connection is closed first, so the search below runs with the write finished and
    // has to notice a change its own connection did not make.
    second.close();
    EXPECT_EQ(found(), Origins{"other.md"}) << "another connection";
}

// A passage an embedding engine refused for its text, by any model, is
// found neither by its words nor by a vector another model gave it, so no
// chat takes it; the passage beside it is.
TEST(DocumentRetrieval, APassageAnEngineRefusedIsFoundByNeitherSearch) {
    SearchStore store;
    auto refused = store.add("kayak harbor", "refused.md");
    auto kept = store.add("kayak harbor trip", "kept.md");
    // The refused passage gets the higher cosine, so without the refusal it would come first in
    // the meaning list.
    store.vector_at(refused, 0.95f);
    store.vector_at(kept, 0.90f);
    const auto n = store.passage_n(refused);
    // The refusal is recorded under a different model from the one that gave the vector, with the
    // passage's own text. It must hold for the passage whatever model is asked.
    store.run([&](db::Connection& c) { return embedding_refusals::keep_passage(c, n, "another-model", "kayak harbor"); });
    for (const auto& meaning : {std::optional<MeaningQuery>{}, std::optional<MeaningQuery>{axis_query()}})
        EXPECT_EQ(store.origins(store.search("kayak harbor", 16, meaning)), std::vector<std::string>{"kept.md"})
            << (meaning ? "words and meaning" : "words");
    DocumentContextInput input;
    input.question = "kayak harbor";
    // No question vector is set, so the block is built from keyword hits. This checks that the
    // refusal reaches the prompt as well as the search.
    auto got = store.run([&](db::Connection& c) { return document_context(c, input); });
    ASSERT_TRUE(got && got->documents_block);
    EXPECT_EQ(got->documents_block->find("refused.md"), std::string::npos) << *got->documents_block;
    EXPECT_NE(got->documents_block->find("kept.md"), std::string::npos) << *got->documents_block;
}

TEST(DocumentRetrieval, AFailingVectorReadAnswersByWords) {
    SearchStore store;
    store.add("kayak harbor", "a.md");
    // Without its table every read of vectors fails, while the keyword side is untouched.
    store.exec("DROP TABLE document_passage_vector");
    ::testing::internal::CaptureStderr();
    auto hits = store.search("kayak", 16, axis_query());
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.origins(hits), std::vector<std::string>{"a.md"});
    // Only the start of the line is fixed; what follows is the reason for the failure.
    EXPECT_TRUE(err.starts_with("tolvar-documents: meaning search unavailable, answered by word only: ")) << err;
}

TEST(DocumentContextBlock, LinesWithinTheBudgets) {
    SearchStore store;
    // 6 + 1080 + 4 = 1090 characters, so a single passage of this kind uses a large share of the
    // block.
    const std::string longer = "kayak " + std::string(1080, 'x') + " end";
    store.add("kayak\n\nline one", "short.md");
    store.add(longer, "long1.md");
    store.add(longer + " y", "long2.md");
    store.add("kayak in chat", "chat message m1");
    store.add("kayak in chat too", "chat message m2");
    store.add("kayak attached", "chat message this");
    DocumentContextInput input;
    input.question = "kayak";
    // The attachment is recognised by its origin, which must equal the name it was stored under.
    input.attachment_origin = "chat message this";
    auto got = store.run([&](db::Connection& c) { return document_context(c, input); });
    ASSERT_TRUE(got && got->documents_block);
    const auto& block = *got->documents_block;
    EXPECT_TRUE(block.starts_with(std::string(DOCUMENTS_HEADER) + "\n- ")) << block;
    // The attached file is skipped, one chat-born line only, the second long one would pass 600.
    std::vector<std::string> names;
    for (const auto& s : got->sources) names.push_back(s.file_name);
    EXPECT_EQ(std::ranges::count(names, "chat message this"), 0);
    EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.starts_with("chat message"); }), 1);
    EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.starts_with("long"); }), 1);
    EXPECT_LE(names.size(), 4u);
    // The quote keeps its line breaks; the prompt line has them collapsed.
    auto short_source = std::ranges::find(got->sources, std::string("short.md"), &DocumentSource::file_name);
    // Checked with ASSERT because the next line reads through the iterator.
    ASSERT_NE(short_source, got->sources.end());
    EXPECT_EQ(short_source->quote, "kayak\n\nline one");
    EXPECT_NE(block.find("- short.md: kayak line one"), std::string::npos);

    // The same question matched a moment ago, so the empty result comes from the flag alone. It is
    // still a success, with no block rather than an empty one.
    input.no_documents = true;
    auto none = store.run([&](db::Connection& c) { return document_context(c, input); });
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->documents_block);
    EXPECT_TRUE(none->sources.empty());
}

// A document whose name holds bytes that are no UTF-8 (a file named on
// another system) is cited by its name with each such byte as U+FFFD: the
// sources kept with the answer are written, never an exception out of the turn.
TEST(DocumentContextBlock, ASourceNamedInBytesThatAreNoUtf8IsWrittenWithReplacements) {
    SearchStore store;
    // The writers take only UTF-8: such a name comes from a store written before that rule, or a peer's.
    const std::string id = store.add("kayak trip", "named elsewhere.md");
    store.add("kayak plain", "plain.md");
    store.exec("UPDATE source_document SET origin = CAST(X'636166E920FFFE2E6D64' AS TEXT) WHERE id = '" + id + "'");
    store.exec("UPDATE document_passage SET text = CAST(X'6B6179616B20637574E282' AS TEXT) WHERE source_document_id = '" +
               id + "'");
    DocumentContextInput input;
    input.question = "kayak";
    auto got = store.run([&](db::Connection& c) { return document_context(c, input); });
    ASSERT_TRUE(got);
    ASSERT_EQ(got->sources.size(), 2u);
    std::string text;
    // A JSON writer may throw on bytes that are not UTF-8, so the replacement must happen before
    // or during the writing.
    ASSERT_NO_THROW(text = document_sources_json(got->sources));
    auto read = read_document_sources(text);
    ASSERT_TRUE(read) << text;
    std::vector<std::string> names, quotes;
    for (const auto& s : *read) {
        names.push_back(s.file_name);
        quotes.push_back(s.quote);
    }
    // Names and quotes are sorted separately, since the order of the hits is not the point; a name
    // and a quote at the same position need not belong together.
    std::ranges::sort(names);
    std::ranges::sort(quotes);
    EXPECT_EQ(names, (std::vector<std::string>{"caf\uFFFD \uFFFD\uFFFD.md", "plain.md"}));
    // The cut character at the end of the quote has two bytes left and becomes one U+FFFD, while
    // the three stray bytes in the name become three.
    EXPECT_EQ(quotes, (std::vector<std::string>{"kayak cut\uFFFD", "kayak plain"}));
}

TEST(DocumentContextBlock, AtMostFourLines) {
    SearchStore store;
    // Six matching documents for four places, all short, so it is the number of lines that limits
    // the block and not its length.
    for (int i = 0; i < 6; ++i) store.add("kayak note " + std::to_string(i), "n" + std::to_string(i) + ".md");
    DocumentContextInput input;
    input.question = "kayak";
    auto got = store.run([&](db::Connection& c) { return document_context(c, input); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sources.size(), 4u);
    // One line break before each of the four lines and none at the end, which also means that the
    // header is a single line.
    EXPECT_EQ(std::ranges::count(*got->documents_block, '\n'), 4);
}

TEST(DocumentPassageOpen, ReadyForgottenAndUnreadable) {
    SearchStore store;
    // Multi-byte text: the offsets are bytes.
    const std::string text = "Résumé of the lease.\n\nThe rent is due on the first — always.";
    auto doc = store.add(text, "lease.md");
    auto other = store.add("other words", "other.md");
    auto open = [&](const std::string& d, const std::string& p) {
        // An error becomes a default view, so the checks on the status are what catch it.
        return store.run([&](db::Connection& c) { return open_document_passage(c, store.paths.source_documents, d, p); })
            .value_or(PassageView{});
    };
    auto view = open(doc, store.passage_id(doc));
    ASSERT_EQ(view.status, PassageView::Status::ready);
    EXPECT_EQ(view.text, text);
    EXPECT_EQ(view.file_name, "lease.md");
    // The two accented letters take one byte more than a character count and the dash two more, so
    // an end counted in characters would fall 4 bytes short by the end of this text. substr counts
    // bytes, as the offsets do.
    EXPECT_EQ(view.text.substr(view.char_start, view.char_end - view.char_start),
              store.text("SELECT text FROM document_passage WHERE id = '" + view.passage_id + "'"));
    EXPECT_EQ(to_json(view)["status"], "ready");

    using S = PassageView::Status;
    // A passage of another document, an id of the wrong form and a path in place of a document id
    // all give the same answer. The pair must belong together; a passage that exists is not
    // enough.
    for (auto [d, p] : {std::pair{doc, store.passage_id(other)}, {doc, std::string("not-a-uuid")},
                        {std::string("../etc"), store.passage_id(doc)}})
        EXPECT_EQ(open(d, p).status, S::forgotten) << d << " " << p;
    // The JSON carries the status alone, with no name, text or offsets.
    EXPECT_EQ(to_json(open(doc, "x")).dump(), R"({"status":"forgotten"})");

    // The same bytes reached through a link, at the copy's name or at the
    // copies' folder moved elsewhere and linked back, are not read.
    const auto copy = store.paths.source_documents / doc;
    {
        TempDir elsewhere;
        // The file is moved, not rewritten, so its bytes stay valid and the link is the one thing
        // that differs. fs::rename needs both folders on the same file system.
        fs::rename(copy, elsewhere / doc);
        fs::create_symlink(elsewhere / doc, copy);
        EXPECT_EQ(open(doc, store.passage_id(doc)).status, S::unreadable) << "a link at the copy's name";
        // remove deletes the link and not its target, so the copy can be moved back. The folder's
        // link is undone in the same way below, before `elsewhere` goes out of scope.
        fs::remove(copy);
        fs::rename(elsewhere / doc, copy);
        fs::rename(store.paths.source_documents, elsewhere / "moved");
        fs::create_directory_symlink(elsewhere / "moved", store.paths.source_documents);
        EXPECT_EQ(open(doc, store.passage_id(doc)).status, S::unreadable) << "a link at the copies' folder";
        fs::remove(store.paths.source_documents);
        fs::rename(elsewhere / "moved", store.paths.source_documents);
        // Opening succeeds again with the same bytes, so the two failures came from the links, and
        // the steps below start from a good copy.
        ASSERT_EQ(open(doc, store.passage_id(doc)).status, S::ready) << "its own folder again";
    }

    // A changed copy, then none at all.
    const std::string changed = "Another text entirely, much longer than the first one was, so offsets differ.";
    // Written through the protected writer, so it is the changed content that makes the copy
    // unreadable and not a broken file. The new text is longer than the old one, so the old
    // offsets still fall inside it and a check on length alone would miss the change.
    ASSERT_TRUE(at_rest::write_protected(copy, std::vector<std::uint8_t>(changed.begin(), changed.end())));
    EXPECT_EQ(open(doc, store.passage_id(doc)).status, S::unreadable);
    fs::remove(copy);
    // Without the copy the answer is unreadable, not forgotten: the passage row still exists.
    EXPECT_EQ(open(doc, store.passage_id(doc)).status, S::unreadable);
    EXPECT_EQ(to_json(open(doc, store.passage_id(doc))).dump(), R"({"status":"unreadable"})");
}

// Neither a recording nor a PDF of pictures holds its text: both open on the
// text their passages rebuild, and not without their stored copy.
TEST(DocumentPassageOpen, ARecordingAndAScannedPdfOpenOnTheirRebuiltText) {
    // The last words start at 1150 + 4 + 1300 + 2 = 2456. If the blank range were left out of the
    // rebuilt text, the last passage's offsets would point past its end.
    const std::string said = std::string(1150, 'a') + "\n\n\n\n" + std::string(1300, ' ') + "\n\nthe kayak is blue";
    const std::string scan = tiny_pdf("");
    // The length is given for the recording because the data starts with a zero byte, where a
    // plain C string would end.
    for (const auto& [name, stored] : {std::pair<std::string, std::string>{"memo.m4a", std::string("\0\1\2\3", 4)}, {"scan.pdf", scan}}) {
        SearchStore store;
        auto doc = store.add(said, name);
        const auto copy = store.paths.source_documents / doc;
        // `add` stored the words themselves as the copy. The file's own bytes replace them here,
        // so the text can come from nowhere but the passages.
        ASSERT_TRUE(at_rest::write_protected(copy, std::vector<std::uint8_t>(stored.begin(), stored.end())));
        // Descending order picks the last passage, the one behind the blank range, whose offsets
        // depend on the gap being filled.
        const auto last = store.text("SELECT id FROM document_passage WHERE source_document_id = '" + doc +
                                     "' ORDER BY ordinal DESC");
        auto view = store.run([&](db::Connection& c) { return open_document_passage(c, store.paths.source_documents, doc, last); })
                        .value_or(PassageView{});
        ASSERT_EQ(view.status, PassageView::Status::ready) << name;
        // Two rows, so the long blank range did not become a passage of its own.
        EXPECT_EQ(store.count("SELECT count(*) FROM document_passage WHERE source_document_id = '" + doc + "'"), 2) << name;
        // The blank range between the passages has no row: spaces stand in for it.
        EXPECT_EQ(view.text, said) << name;
        // The passages could still rebuild the text, but a missing copy makes the document
        // unreadable all the same.
        fs::remove(copy);
        auto gone = store.run([&](db::Connection& c) { return open_document_passage(c, store.paths.source_documents, doc, last); });
        EXPECT_EQ(gone->status, PassageView::Status::unreadable) << name;
    }
}

}  // namespace
}  // namespace tolvar::testing
