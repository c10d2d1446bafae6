// The sensitive-content check: its tables, the order of its categories and
// the edges of its word rules, in English and Arabic.
#include <gtest/gtest.h>

#include "chat/sensitive.h"
#include "chat/sensitive_words.h"

namespace tolvar::testing {
namespace {

using namespace chat::sensitive;
using C = SensitiveCategory;

TEST(SensitiveClassify, TablesHoldTheirEntries) {
    EXPECT_EQ(words::health_stems.size(), 72u);
    EXPECT_EQ(words::health_words.size(), 17u);
    EXPECT_EQ(words::health_folded.size(), 23u);
    EXPECT_EQ(words::health_arabic_words.size(), 13u);
    EXPECT_EQ(words::money_stems.size(), 30u);
    EXPECT_EQ(words::money_words.size(), 16u);
    EXPECT_EQ(words::money_folded.size(), 11u);
    EXPECT_EQ(words::other_person_words.size(), 58u);
    EXPECT_EQ(words::other_person_folded.size(), 16u);
}

TEST(SensitiveClassify, CategoriesAndTheirEdges) {
    struct Case {
        const char* text;
        std::optional<C> expected;
    };
    for (auto [text, expected] : {
             Case{"", std::nullopt},
             Case{"My card 4111 1111 1111 1111 and my asthma", C::Secret},
             Case{"asthma and my salary", C::Health},
             Case{"he owes me money", C::Money},
             Case{"I love painting", std::nullopt},
             Case{"my back pain", C::Health},
             Case{"medical", C::Health},
             Case{"medicine", C::Health},
             Case{"medication", C::Health},
             Case{"medieval towns", std::nullopt},
             Case{"investigate", C::Money},
             Case{"learn", std::nullopt},
             Case{"Blood  pressure", std::nullopt},
             Case{"High Blood Pressure", C::Health},
             Case{"costs $ lots", std::nullopt},
             Case{"It costs $20", C::Money},
             Case{"20 €", C::Money},
             Case{"My sister's flat", C::OtherPerson},
             Case{"my parents' house", C::OtherPerson},
             Case{"He", C::OtherPerson},
             Case{"mother-in-law visits", C::OtherPerson},
             Case{"write to ann@example.com", C::Flagged},
             Case{"بالصمم", C::Health},
             Case{"مَرَض", C::Health},
             Case{"قال هو", std::nullopt},
             Case{"قال هو نعم", C::OtherPerson},
             Case{"راتبي جيد", C::Money},
         })
        EXPECT_EQ(classify(text), expected) << text;
}

TEST(SensitiveClassify, FoldingArabic) {
    EXPECT_EQ(fold_arabic("أإآٱ"), "اااا");
    EXPECT_EQ(fold_arabic("مدرسة"), "مدرسه");
    EXPECT_EQ(fold_arabic("على"), "علي");
    EXPECT_EQ(fold_arabic("مَرَضـٰ x"), "مرض x");
}

}  // namespace
}  // namespace tolvar::testing
