// The reading rules of photographed cards and receipts, and the one pending
// promise a receipt photo leaves on its message.
#include <gtest/gtest.h>

#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "photo_capture/photo_capture.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::photo_capture {
namespace {

using K = PhotoError::Kind;

TEST(PhotoReading, ReceiptsBecomePromises) {
    struct Case {
        std::string text, today;
        Promise promise;
    };
    const std::vector<Case> cases = {
        {"Corner Bakery\n12 Main Rd\n2026-03-05\nSubtotal 9.50\nTotal 10.45", "2026-01-10",
         {"Pay Corner Bakery 10.45", "Corner Bakery", "2026-03-05", "Total 10.45"}},
        // the year defaults to today's; no line can be the payee
        {"Invoice\nDue 5 March\nAmount due 120,00", "2026-01-10", {"Pay 120.00", "", "2026-03-05", "Amount due 120,00"}},
        // an impossible date is passed over; a thousands separator and a currency word
        {"Hotel Alba\r\n31/02/2026\nMarch 7th, 2027\nTOTAL 1.234,56 EUR", "2026-01-10",
         {"Pay Hotel Alba 1234.56", "Hotel Alba", "2027-03-07", "TOTAL 1.234,56 EUR"}},
        {"Kiosk\n5.3.26\n$1,234.56", "2026-01-10", {"Pay Kiosk 1234.56", "Kiosk", "2026-03-05", "$1,234.56"}},
    };
    for (const auto& c : cases) {
        auto read = interpret(c.text, c.today);
        ASSERT_TRUE(read.has_value()) << c.text;
        EXPECT_EQ(std::get<Promise>(*read), c.promise) << c.text;
    }
}

TEST(PhotoReading, CardsBecomeOneLineAboutThePerson) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Jane Doe\nProduct Designer\nNorth Studio\njane@north.example\n+44 20 7946 0018",
         "Jane Doe, Product Designer at North Studio, jane@north.example"},
        {"NORTH\nJosé Núñez\nEditor", "José Núñez, Editor"},
        {"Ann O'Neil-Smith", "Ann O'Neil-Smith"},
    };
    for (const auto& [text, content] : cases) {
        auto read = interpret(text, "2026-01-10");
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(std::get<Person>(*read).content, content);
    }
}

TEST(PhotoReading, Refusals) {
    const std::vector<std::pair<std::string, K>> cases = {
        {"Corner Bakery\n12 Main Rd\nSubtotal 9.50\nTotal 10.45", K::no_amount_or_date},
        {"Receipt\n2026-03-05\nThank you", K::no_amount_or_date},
        {"North Studio Ltd\nwww.north.example", K::no_name},
        {"jane doe\nDesigner", K::no_name},
        {"\n  \n\t\n", K::no_words},
        {"", K::no_words},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(interpret(text, "2026-01-10").error().kind, kind) << text;
    EXPECT_EQ(json::dump(to_json(PhotoError{K::no_name, {}})), R"({"kind":"no_name"})");
    EXPECT_EQ(json::dump(to_json(PhotoError{K::failed, "storage failure: x"})),
              R"({"kind":"failed","message":"storage failure: x"})");
}

TEST(PhotoPromise, OnePendingSuggestionPerMessageUntilDecided) {
    testing::TempDir dir;
    auto conn = testing::open_migrated_store(dir / "store.db");
    auto thread = chat::ThreadStore(conn).create(chat::NewThread{"Receipts", std::nullopt, std::nullopt}, false);
    ASSERT_TRUE(thread);
    chat::NewMessage m;
    m.role = chat::Role::user;
    m.content = "capture this receipt";
    auto message = chat::MessageStore(conn).append_to_active(thread->id, m);
    ASSERT_TRUE(message);
    const Promise promise{"Pay Corner Bakery 10.45", "Corner Bakery", "2026-03-05", "Total 10.45"};
    auto first = propose_promise(conn, message->id, promise);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->what, "Pay Corner Bakery 10.45");
    EXPECT_EQ((*first)->due_date, "2026-03-05");
    auto again = propose_promise(conn, message->id, {"Pay Other 1.00", "Other", "2026-04-01", "Total 1.00"});
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, **first);
    ASSERT_TRUE(commitment_suggestions::dismiss(conn, (*first)->suggestion_id));
    auto after = propose_promise(conn, message->id, promise);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
}

}  // namespace
}  // namespace tolvar::photo_capture
