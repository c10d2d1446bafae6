// Writing requests by their words: the English and the Arabic rules.
#include <gtest/gtest.h>

#include "chat/service/writing_request.h"

namespace tolvar::testing {
namespace {

TEST(WritingRequest, EnglishAndArabicExamples) {
    struct Case {
        const char* text;
        bool writing;
    };
    const Case cases[] = {
        {"write me a poem about the sea", true},
        {"Write me a poem about the sea", true},
        {"summarize this document", false},
        {"write a summary of my contract", false},
        {"what is a haiku", false},
        {"can you write a poem?", false},
        {"tell me a joke", true},
        {"tell me about your day", false},
        {"draft an email to Sam", true},
        {"email draft", false},
        {"a poem about rain", true},
        {"my poem about rain", false},
        {"i need a poem about rain", true},
        {"please could we maybe find the old photos from last summer trip", false},
        {"", false},
        {"اكتب لي قصيدة عن البحر", true},
        {"اكتب", false},
        {"اكتب قصيدة عن البحر؟", false},
        {"اكتب ملخص القصيدة", false},
        {"اكتب عن العقد قصيدة", false},
        {"من فضلك اكتب القصيدة", true},
    };
    for (const auto& c : cases) EXPECT_EQ(chat::service::is_writing_request(c.text), c.writing) << c.text;
}

}  // namespace
}  // namespace tolvar::testing
