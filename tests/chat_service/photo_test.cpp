// A photo sent in a chat becomes one proposal: the engine's picture check
// comes first, the reader's failures keep their order, a receipt is a
// pending promise kept once per message, a card a memory proposal.
#include <gtest/gtest.h>

#include "chat/service/service.h"
#include "ledger/suggestions.h"
#include "ocr/ocr.h"
#include "photo_capture/photo_capture.h"
#include "service_fixture.h"
#include "turn_fakes.h"

namespace tolvar::testing {
namespace {

namespace pc = photo_capture;

struct PhotoProposals : ServiceFixture {
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::string thread = store.thread("");
    std::string message = store.add(thread, chat::Role::user, "Here it is.").id;
    int reads = 0;

    void SetUp() override {
        cs::ServiceSeams seams;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, gate, nullptr, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud, worker, seams);
    }
    void load(bool vision) {
        gate->end_engine();
        gate->vision = vision;
        ASSERT_TRUE(gate->ensure_ready("tiny"));
    }
    // The reader answers a fixed text; the real one is tested with real pictures.
    pc::PictureReader reading(std::expected<std::string, pc::ReadFailure> answer) {
        return [this, answer](std::span<const std::uint8_t>) {
            ++reads;
            return answer;
        };
    }
    std::expected<pc::PhotoCapture, pc::PhotoError> photo(const std::string& text, std::string id = {}) {
        return service->propose_from_photo(id.empty() ? message : id, std::vector<std::uint8_t>{1, 2, 3}, reading(text));
    }
    static std::string json_of(const std::expected<pc::PhotoCapture, pc::PhotoError>& got) {
        return json::dump(got ? pc::to_json(*got) : pc::to_json(got.error()));
    }
};

const std::string receipt = "Harbour Cafe\nDate 05/03/2026\nSubtotal 10.00\nTotal 12.50\nThank you";

TEST_F(PhotoProposals, OnlyAModelThatSeesPicturesReadsThePhoto) {
    EXPECT_EQ(json_of(photo(receipt)), R"({"kind":"model_cannot_see_pictures"})") << "nothing loaded";
    load(false);
    EXPECT_EQ(json_of(photo(receipt)), R"({"kind":"model_cannot_see_pictures"})") << "loaded, blind";
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM commitment_suggestion"), "0");

    load(true);
    const std::pair<pc::ReadFailure, std::string> failures[] = {
        {pc::ReadFailure::no_words, "no_words"},
        {pc::ReadFailure::unreadable, "unreadable"},
        {pc::ReadFailure::model_missing, "model_missing"},
        {pc::ReadFailure::unsupported_platform, "unsupported_platform"},
    };
    for (const auto& [failure, kind] : failures) {
        auto got = service->propose_from_photo(message, std::vector<std::uint8_t>{}, reading(std::unexpected(failure)));
        EXPECT_EQ(json_of(got), fmt::format(R"({{"kind":"{}"}})", kind));
    }
    // The text reader's own refusals, in the record its other doors answer.
    const std::pair<pc::ReadFailure, ocr::OcrFailure> readings[] = {
        {pc::ReadFailure::too_many_pixels, ocr::OcrFailure::too_many_pixels},
        {pc::ReadFailure::too_much_work, ocr::OcrFailure::too_much_work},
        {pc::ReadFailure::too_slow, ocr::OcrFailure::too_slow},
        {pc::ReadFailure::too_busy, ocr::OcrFailure::too_busy},
        {pc::ReadFailure::reader_stopped, ocr::OcrFailure::reader_stopped},
        {pc::ReadFailure::damaged, ocr::OcrFailure::damaged},
        {pc::ReadFailure::reader_missing, ocr::OcrFailure::reader_missing},
    };
    for (const auto& [failure, reading_failure] : readings) {
        auto got = service->propose_from_photo(message, std::vector<std::uint8_t>{}, reading(std::unexpected(failure)));
        const auto said = ocr::limit_refusal(reading_failure) ? ocr::limit_refusal(reading_failure)
                                                              : ocr::reading_refusal(reading_failure);
        ASSERT_TRUE(said);
        EXPECT_EQ(json_of(got), json::dump(*said));
    }
    // A kind the text reader refused is named from the photo's own bytes.
    const std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
    auto kind = service->propose_from_photo(message, std::vector<std::uint8_t>(heic.begin(), heic.end()),
                                            reading(std::unexpected(pc::ReadFailure::unreadable_kind)));
    EXPECT_EQ(json_of(kind), R"({"kind":"unreadable_kind","format":"HEIC"})");
    EXPECT_EQ(reads, 12);
}

TEST_F(PhotoProposals, AReceiptIsOnePendingPromiseOfItsMessage) {
    load(true);
    auto first = photo(receipt);
    ASSERT_TRUE(first) << json_of(first);
    auto view = pc::to_json(*first);
    const std::string id = view["suggestionId"];
    EXPECT_EQ(json::dump(view),
              fmt::format(R"({{"proposal":"promise","suggestionId":"{}","userMessageId":"{}","sentence":"Total 12.50",)"
                          R"("what":"Pay Harbour Cafe 12.50","toWhom":"Harbour Cafe","dueDate":"2026-03-05"}})",
                          id, message));
    // The same photo again: the same row.
    EXPECT_EQ(json_of(photo(receipt)), json::dump(view));
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM commitment_suggestion"), "1");

    // Once dismissed, the message's photo slot stays decided.
    store.run([&](db::Connection& c) { return commitment_suggestions::dismiss(c, id); });
    EXPECT_EQ(json_of(photo(receipt)), R"({"kind":"no_amount_or_date"})");

    // What the reading rules refuse is the answer, nothing stored.
    const std::string other = store.add(thread, chat::Role::user, "And this.").id;
    EXPECT_EQ(json_of(photo("Harbour Cafe\nTotal 12.50", other)), R"({"kind":"no_amount_or_date"})");
    EXPECT_EQ(json_of(photo("hello there\nsee you soon", other)), R"({"kind":"no_name"})");
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM commitment_suggestion"), "1");
}

TEST_F(PhotoProposals, ACardIsAMemoryProposalOfThePhotoItself) {
    load(true);
    auto got = photo("Ana Lima\nHead of Design\nNorthwind Studio\nana@northwind.example\n+44 20 7946 0958");
    ASSERT_TRUE(got) << json_of(got);
    auto view = pc::to_json(*got);
    EXPECT_EQ(view["proposal"], "person");
    EXPECT_EQ(view["userMessageId"], message);
    const std::string content = view["content"];
    EXPECT_TRUE(content.starts_with("Ana Lima")) << content;
    EXPECT_EQ(store.sql_text("SELECT origin FROM source_document"), "photo in message " + message);
    // The first proposal only; the others stay pending in the memory core.
    const auto pending = store.sql_text("SELECT count(*) FROM candidate WHERE state = 'pending'");
    EXPECT_GE(std::stoi(pending), 1);
    EXPECT_EQ(store.sql_text("SELECT id FROM candidate WHERE state = 'pending' ORDER BY rowid LIMIT 1"),
              view["candidateId"].get<std::string>());
    // The same card again proposes what is still pending, nothing new.
    auto again = photo("Ana Lima\nHead of Design\nNorthwind Studio\nana@northwind.example\n+44 20 7946 0958");
    ASSERT_TRUE(again) << json_of(again);
    EXPECT_EQ(pc::to_json(*again)["candidateId"], view["candidateId"]);
    EXPECT_EQ(store.sql_text("SELECT count(*) FROM candidate WHERE state = 'pending'"), pending);

    // A name that reads as a request: capture proposes nothing.
    const std::string other = store.add(thread, chat::Role::user, "And this one.").id;
    EXPECT_EQ(json_of(photo("Draw Smith", other)), R"({"kind":"declined"})");
}

}  // namespace
}  // namespace tolvar::testing
