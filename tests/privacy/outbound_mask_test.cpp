// Outbound masking: the five detectors, numbering across texts, JSON,
// unmasking whole and streamed replies, and the known-names list read from
// real people records.
#include <gtest/gtest.h>

#include "network/ledger.h"
#include "privacy/outbound_mask.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "utf8.h"

namespace tolvar {
namespace {

using outbound_mask::OutboundMask;
using outbound_mask::StreamUnmasker;

std::vector<std::string> values(const OutboundMask& mask) {
    std::vector<std::string> out;
    for (const auto& e : mask.entries()) out.push_back(e.value);
    return out;
}

TEST(OutboundMask, MasksWhatEachDetectorFinds) {
    struct Case {
        std::string text;
        std::string want;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"", "", {}},
        {"nothing personal", "nothing personal", {}},
        {"mail a@b.com or a@b.com", "mail [personal-data-1] or [personal-data-1]", {"a@b.com"}},
        {"at 14 Mill Lane today", "at [personal-data-1] today", {"14 Mill Lane"}},
        {"7 Oak Tree Avenue, 54321 x", "[personal-data-1] x", {"7 Oak Tree Avenue, 54321"}},
        {"12345 Main Street 12345-6789.", "[personal-data-1].", {"12345 Main Street 12345-6789"}},
        {"12 main street", "12 main street", {}},
        {"14B Mill Lane", "14B Mill Lane", {}},
        {"3 Green Hill Park Road", "3 Green Hill Park Road", {}},
        {"Account number: 12345678", "Account number: [personal-data-1]", {"12345678"}},
        {"Ref 123", "Ref 123", {}},
        {"ref 123AB", "ref [personal-data-1]", {"123AB"}},
        {"ID: 12 34", "ID: [personal-data-1]", {"12 34"}},
        {"Invoice 12-34-56-78-", "Invoice [personal-data-1]-", {"12-34-56-78"}},
        {"Invoice no. 4455", "Invoice no. [personal-data-1]", {"4455"}},
        {"accounts 1234 and paid 1234", "accounts 1234 and paid 1234", {}},
        {"Ann said, and ann's too, not Annual", "[personal-data-1] said, and [personal-data-2]'s too, not Annual",
         {"Ann", "ann"}},
        {"John and JOHN", "[personal-data-1] and [personal-data-2]", {"John", "JOHN"}},
        {"call 555-1234 Main Street", "call [personal-data-1]", {"555-1234 Main Street"}},
        {"mail a@b.com+15551234567", "mail [personal-data-1]", {"a@b.com+15551234567"}},
        {"Ännchen Ann", "Ännchen [personal-data-1]", {"Ann"}},
    };
    for (const auto& c : cases) {
        auto mask = OutboundMask::with_names({"  Ann ", "John", "J"});
        std::string got = mask.mask_text(c.text);
        EXPECT_EQ(got, c.want) << c.text;
        EXPECT_EQ(values(mask), c.entries) << c.text;
        EXPECT_EQ(mask.unmask(got), c.text) << c.text;
    }
}

// A known name in another case, with look-alike or invisible letters, and
// contacts in other scripts or separators are masked all the same.
TEST(OutboundMask, OtherSpellingsOfTheSameValue) {
    struct Case {
        std::string text;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"ask émile", {"émile"}},
        {"ÉMILE wrote", {"ÉMILE"}},
        {"E\u0301mile wrote", {"E\u0301mile"}},
        {"\u0410nn said", {"\u0410nn"}},                 // Cyrillic capital A
        {"A\u200Bnn said", {"A\u200Bnn"}},               // a zero-width space inside
        {"\uFF21\uFF4E\uFF4E said", {"\uFF21\uFF4E\uFF4E"}},  // full-width letters
        {"Émilie and Annual", {}},
        {"Emile is another name", {}},
        {"mail jürgen@müller.de", {"jürgen@müller.de"}},
        {"call 030/1234567", {"030/1234567"}},
        {"due 12/05/2024", {}},
    };
    for (const auto& c : cases) {
        auto mask = OutboundMask::with_names({"Émile", "Ann"});
        const std::string got = mask.mask_text(c.text);
        EXPECT_EQ(values(mask), c.entries) << c.text;
        EXPECT_EQ(mask.unmask(got), c.text) << c.text;
        for (const auto& e : c.entries) EXPECT_EQ(got.find(e), std::string::npos) << c.text;
    }
}

TEST(OutboundMask, NumbersRunOnAcrossTextsAndNamesAreFiltered) {
    auto mask = OutboundMask::with_names({" Ann ", "J", "", "Zoë"});
    EXPECT_EQ(mask.names(), (std::vector<std::string>{"Ann", "Zoë"}));
    EXPECT_EQ(mask.mask_text("a@b.com"), "[personal-data-1]");
    EXPECT_EQ(mask.mask_text("c@d.org then a@b.com"), "[personal-data-2] then [personal-data-1]");
    EXPECT_EQ(mask.unmask("[personal-data-2] [personal-data-12] [personal-data-1]"), "c@d.org [personal-data-12] a@b.com");
}

TEST(OutboundMask, JsonMasksStringsKeepsNumbersAndSortsKeys) {
    auto mask = OutboundMask::with_names({});
    auto in = json::parse(R"({"b": "call +44 20 7946 0958", "a": 5, "c": [null, true, "x@y.org", 4915551234567]})");
    ASSERT_TRUE(in);
    auto out = mask.mask_json(*in);
    EXPECT_EQ(out.dump(), R"({"a":5,"b":"call [personal-data-1]","c":[null,true,"[personal-data-2]",4915551234567]})");
}

TEST(StreamUnmasker, HoldsBackHalfPlaceholdersOnly) {
    auto mask = std::make_shared<OutboundMask>(OutboundMask::with_names({}));
    mask->mask_text("a@b.com");
    StreamUnmasker stream(mask);
    EXPECT_EQ(stream.push("Hello [perso"), "Hello ");
    EXPECT_EQ(stream.push("nal-data-1]!"), "a@b.com!");
    // A lone "[" waits for the next chunk, which may complete a placeholder.
    EXPECT_EQ(stream.push("see ["), "see ");
    EXPECT_EQ(stream.push("x"), "[x");
    EXPECT_EQ(stream.push("["), std::nullopt);
    EXPECT_EQ(stream.push("personal-data-1]"), "a@b.com");
    EXPECT_EQ(stream.push(""), std::nullopt);
    EXPECT_EQ(stream.push("[personal-da"), std::nullopt);
    EXPECT_EQ(stream.finish(), "[personal-da");
    EXPECT_EQ(stream.push("[personal-data-9]"), "[personal-data-9]");

    StreamUnmasker plain(std::make_shared<OutboundMask>(OutboundMask::with_names({})));
    EXPECT_EQ(plain.push("[perso"), "[perso");
    EXPECT_EQ(plain.push(""), std::nullopt);
}

TEST(StreamUnmasker, EverySplitGivesTheWholeUnmaskedText) {
    auto mask = std::make_shared<OutboundMask>(OutboundMask::with_names({"Zoë Ångström"}));
    std::string sent = mask->mask_text("Zoë Ångström wrote from a@b.com and 555 123 4567; also c@d.org.");
    ASSERT_EQ(mask->entries().size(), 4u);
    std::string reply = "Dear " + sent + " — [personal-data-3][personal-data-1]] [personal-data-7] [";
    const std::string whole = mask->unmask(reply);
    auto boundaries = [&] {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i <= reply.size(); ++i)
            if (i == reply.size() || (static_cast<unsigned char>(reply[i]) & 0xC0) != 0x80) out.push_back(i);
        return out;
    }();
    for (std::size_t cut : boundaries) {
        for (std::size_t second : boundaries) {
            if (second < cut) continue;
            StreamUnmasker stream(mask);
            std::string shown;
            for (auto piece : {std::string_view(reply).substr(0, cut), std::string_view(reply).substr(cut, second - cut),
                               std::string_view(reply).substr(second)}) {
                if (auto out = stream.push(piece)) {
                    EXPECT_TRUE(utf8::is_valid(*out));
                    shown += *out;
                }
            }
            shown += stream.finish();
            ASSERT_EQ(shown, whole) << cut << " " << second;
        }
    }
}

TEST(KnownNames, RefreshReadsPeopleAndKeepsTheListOnFailure) {
    testing::TempDir dir;
    auto conn = testing::open_migrated_store(dir / "tolvar.sqlite3");
    ASSERT_TRUE(conn.exec(R"(
        INSERT INTO commitment (id, what, to_whom, due_date, status, origin, recorded_at, direction)
        VALUES ('c1', 'book', ' Sam ', '2026-01-01', 'open', 'chat', '2026-01-01T00:00:00.000Z', 'i_owe'),
               ('c2', 'call', 'sammy', '2026-01-02', 'open', 'chat', '2026-01-02T00:00:00.000Z', 'owed_to_me'),
               ('c3', 'pay', 'Lea', '2026-01-03', 'done', 'chat', '2026-01-03T00:00:00.000Z', 'i_owe'),
               ('c4', 'gone', 'Old', '2026-01-03', 'deleted', 'chat', '2026-01-04T00:00:00.000Z', 'i_owe'),
               ('c5', 'water plants', 'me', '2026-01-03', 'open', 'chat', '2026-01-05T00:00:00.000Z', 'i_owe'),
               ('c6', 'stretch', ' Myself', '2026-01-03', 'open', 'chat', '2026-01-06T00:00:00.000Z', 'i_owe'),
               ('c7', 'lesen', 'Ich selbst', '2026-01-03', 'open', 'chat', '2026-01-07T00:00:00.000Z', 'i_owe'),
               ('c8', 'read', '自分', '2026-01-03', 'open', 'chat', '2026-01-08T00:00:00.000Z', 'i_owe'),
               ('c9', 'walk', 'Kendim', '2026-01-03', 'open', 'chat', '2026-01-09T00:00:00.000Z', 'i_owe');
        INSERT INTO person_alias (alias, canonical, created_at, alias_key) VALUES ('sammy', 'Sam', '2026-01-05T00:00:00.000Z', 'sammy');
    )"));
    outbound_mask::set_known_names({"before"});
    auto db = std::make_shared<db::ChatDb>(std::move(conn));
    network::LedgerStore ledger(db);
    ledger.refresh_known_names();
    EXPECT_EQ(outbound_mask::known_names(), (std::vector<std::string>{"Sam", "sammy", "Lea"}));
    // The person's own words for themself stay as written in what is sent.
    auto mask = OutboundMask::with_names(outbound_mask::known_names());
    EXPECT_EQ(mask.mask_text("remind me to call Sam, Myself included"), "remind me to call [personal-data-1], Myself included");
    ASSERT_TRUE(db->with_conn([](db::Connection& c) -> Result<> {
        if (auto r = c.exec("DROP TABLE person_alias"); !r) return std::unexpected(CoreError(r.error()));
        return {};
    }));
    outbound_mask::set_known_names({"kept"});
    ledger.refresh_known_names();
    EXPECT_EQ(outbound_mask::known_names(), (std::vector<std::string>{"kept"}));
    outbound_mask::set_known_names({});
}

}  // namespace
}  // namespace tolvar
