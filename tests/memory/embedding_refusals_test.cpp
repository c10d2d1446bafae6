// The count of refused texts the memory-search card shows, on a real store:
// a refusal counts while its item is live and holds the text refused, which
// the count reads from the digests kept with the refusal, never by hashing
// the texts again at each read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chat/memory_bridge.h"
#include "memory/embedding_refusals.h"
#include "memory/fixture.h"
#include "memory/records.h"

namespace tolvar::testing {
namespace {

namespace refusals = memory::embedding_refusals;
constexpr std::string_view refusing = "nomic-embed-text-v1.5";

struct Refused : MemoryStore {
    Refused() {
        exec("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, ingested_at) "
             "VALUES ('d1', 'h', 'file', 'personal', 'normal', 'ingested', '2026-01-01T00:00:00Z')");
    }
    // A memory refused for its wording; its version id.
    std::string memory(const std::string& wording) {
        const auto id = remember(wording);
        const auto version = text(fmt::format("SELECT current_version_id FROM memory WHERE id = '{}'", id));
        run([&](db::Connection& c) { return refusals::keep_memory(c, version, refusing, wording); });
        return version;
    }
    // A passage of d1 refused for its text; its number.
    std::int64_t passage(const std::string& body) {
        const auto n = count("SELECT count(*) FROM document_passage");
        exec(fmt::format("INSERT INTO document_passage (id, source_document_id, ordinal, text, created_at) VALUES "
                         "('p{}', 'd1', {}, '{}', '2026-01-01T00:00:00Z')",
                         n, n, body));
        const auto number = count(fmt::format("SELECT n FROM document_passage WHERE id = 'p{}'", n));
        run([&](db::Connection& c) { return refusals::keep_passage(c, number, refusing, body); });
        return number;
    }
    std::uint32_t refused() {
        return run([](db::Connection& c) { return refusals::count(c, refusing); }).value_or(9999);
    }
};

TEST(EmbeddingRefusals, CountsTheLiveItemsThatStillHoldTheTextRefused) {
    struct Case {
        const char* what;
        std::function<void(Refused&, const std::string& version, std::int64_t passage)> change;
        std::uint32_t counted;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](Refused&, const std::string&, std::int64_t) {}, 2},
        {"a wording changed in place",
         [](Refused& s, const std::string& v, std::int64_t) {
             s.exec(fmt::format("UPDATE memory_version SET content = 'Another wording' WHERE id = '{}'", v));
         },
         1},
        {"a wording changed and changed back",
         [](Refused& s, const std::string& v, std::int64_t) {
             s.exec(fmt::format("UPDATE memory_version SET content = 'Another wording' WHERE id = '{}'", v));
             EXPECT_EQ(s.refused(), 1u);
             s.exec(fmt::format("UPDATE memory_version SET content = 'A fact too long' WHERE id = '{}'", v));
         },
         2},
        {"a passage's text changed in place",
         [](Refused& s, const std::string&, std::int64_t n) {
             s.exec(fmt::format("UPDATE document_passage SET text = 'Other text' WHERE n = {}", n));
         },
         1},
        {"its document no longer searched",
         [](Refused& s, const std::string&, std::int64_t) {
             s.exec("UPDATE source_document SET state = 'quarantined' WHERE id = 'd1'");
         },
         1},
        {"a memory forgotten",
         [](Refused& s, const std::string& v, std::int64_t) {
             s.exec(fmt::format("UPDATE memory SET status = 'deleted' WHERE current_version_id = '{}'", v));
         },
         1},
        // The count answers from the kept digests: a text it would hash as
        // the one refused is not looked at while its digest is kept.
        {"a kept digest that names another text",
         [](Refused& s, const std::string& v, std::int64_t) {
             s.exec(fmt::format("UPDATE embedding_refusal SET text_sha256 = '{}' WHERE version_id = '{}'",
                                memory::sha256_hex("Another wording"), v));
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Refused s;
        const auto version = s.memory("A fact too long");
        const auto n = s.passage("A passage too long");
        EXPECT_EQ(s.count("SELECT count(*) FROM embedding_refusal WHERE text_sha256 IS sha256"), 2)
            << "the digest is kept with the refusal";
        c.change(s, version, n);
        EXPECT_EQ(s.refused(), c.counted);
        EXPECT_EQ(s.refused(), c.counted) << "a second read answers the same";
    }
}

// A text changed between its read and its refusal is refused as it was
// sent: the refusal is of that text, not of the one the item holds now.
TEST(EmbeddingRefusals, ARefusalOfATextSinceChangedDoesNotCount) {
    Refused s;
    const auto id = s.remember("The wording now");
    const auto version = s.text(fmt::format("SELECT current_version_id FROM memory WHERE id = '{}'", id));
    s.run([&](db::Connection& c) { return refusals::keep_memory(c, version, refusing, "The wording sent"); });
    EXPECT_EQ(s.refused(), 0u);
    EXPECT_EQ(s.text("SELECT text_sha256 FROM embedding_refusal"), memory::sha256_hex("The wording now"));
}

// A refused wording is found by no memory search a chat or a quick question
// takes its memories from: every match, the best few (where it ranks first
// it takes no place from the next), or a period the question names. Changed
// in place, it stands refused until the refusals are counted again.
TEST(EmbeddingRefusals, ARefusedWordingIsFoundByNoMemorySearch) {
    Refused s;
    const auto refused = s.memory("Teal teal teal, the teal hives");
    s.remember("Paints boats teal every spring");
    s.exec("UPDATE memory_version SET effective_from = '2020-06-01T00:00:00.000Z'");
    const auto found = [&](std::string_view question, std::optional<std::size_t> limit) {
        std::vector<std::string> out;
        s.run([&](db::Connection& c) -> Result<> {
            auto hits = TRY(chat::memory_bridge::search_logged(c, question, limit));
            for (const auto& hit : hits.hits) out.push_back(hit.content);
            return {};
        });
        return out;
    };
    const std::vector<std::string> good{"Paints boats teal every spring"};
    EXPECT_EQ(found("teal", std::nullopt), good);
    EXPECT_EQ(found("teal", 1), good);
    EXPECT_EQ(found("teal in 2020", 1), good);
    EXPECT_EQ(s.count("SELECT count(*) FROM audit_event WHERE action = 'retrieve' AND entity_id = '" + refused + "'"), 0);

    s.exec("UPDATE memory_version SET content = 'Teal teal teal, the teal wasps' WHERE id = '" + refused + "'");
    EXPECT_EQ(found("teal", 1), good) << "its digest is not yet known";
    EXPECT_EQ(s.refused(), 0u);
    EXPECT_EQ(found("teal", 1), std::vector<std::string>{"Teal teal teal, the teal wasps"});
}

}  // namespace
}  // namespace tolvar::testing
