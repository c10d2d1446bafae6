// Web-search masking: the words and addresses that leave for a search or a
// page, with personal values made placeholders.
#include <gtest/gtest.h>

#include "web_search/mask.h"
#include "web_search/search_target.h"

namespace tolvar::web_search::mask {
namespace {

TEST(WebMask, TextCasesInBothModes) {
    struct Case {
        const char* text;
        bool strict;
        const char* masked;
        std::uint64_t replaced;
    };
    const Case cases[] = {
        // A run of name-shaped words whose first word is not common.
        {"Call John Smith about the invoice", true, "[name] about the invoice", 1},
        {"Call John Smith about the invoice", false, "[name] about the invoice", 1},
        // A lone name-shaped word that is not common: strict only; places stay.
        {"Restaurants in Lisbon", true, "[name] in Lisbon", 1},
        {"Restaurants in Lisbon", false, "Restaurants in Lisbon", 0},
        // "New" is common, so "New Zealand" never joins a run.
        {"Visit New Zealand", true, "[name] New Zealand", 1},
        {"Visit New Zealand", false, "Visit New Zealand", 0},
        // Street addresses: a comma ending the street word does not stop the
        // run, digits after it do; six digits never start one.
        {"12 Baker Street London", false, "[address]", 1},
        {"12 Baker Street, London", false, "[address]", 1},
        {"12 Baker Street 90210", false, "[address] 90210", 1},
        {"123456 Baker Street", false, "[id] Baker Street", 1},
        {"12 Baker Street, London, near the park", false, "[address], near the park", 1},
        // Identifying numbers: the whole word, punctuation included.
        {"Order 1234567", false, "Order [id]", 1},
        {"Order 1234567", true, "[name] [id]", 2},
        {"order #123456,", false, "order [id]", 1},
        {"12345", false, "12345", 0},
        // Spans start at the first word as written and end at the last core.
        {"(John Smith), please", false, "[name]), please", 1},
        {"say \"John Smith\" twice", false, "say [name]\" twice", 1},
        // A lone capitalised word beside a comma: lenient only with an e-mail,
        // phone or street address in the text, and not a comma inside the word.
        {"Anna, write to ana@example.com", false, "Anna, write to [email]", 1},
        {"Anna , write to ana@example.com", false, "[name] , write to [email]", 2},
        {"Anna , write soon", false, "Anna , write soon", 0},
        {"Anna , ring 12 High Road", false, "[name] , ring [address]", 2},
        {"ask Anna, ana@example.com", false, "ask Anna, [email]", 1},
        {"ana@example.com , Anna says", false, "[email] , [name] says", 2},
        // Common words, street words and places never start a name.
        {"The Best Pizza", false, "The Best Pizza", 0},
        {"Rio de Janeiro Weather", false, "Rio de Janeiro Weather", 0},
        {"Buenos Aires", true, "Buenos Aires", 0},
        {"O'Brien Jean-Luc met", false, "[name] met", 1},
        {"McDonald ACME iPhone Anna2", true, "McDonald ACME iPhone Anna2", 0},
        {"", true, "", 0},
    };
    for (const auto& c : cases) {
        Masked m = mask_text(c.text, c.strict);
        EXPECT_EQ(m.text, c.masked) << c.text << (c.strict ? " (strict)" : " (lenient)");
        EXPECT_EQ(m.replaced, c.replaced) << c.text << (c.strict ? " (strict)" : " (lenient)");
    }
}

TEST(WebMask, OverlappingSpansTheFirstAndLongestWins) {
    // Equal starts: the longer span; a span that starts inside a used one is dropped.
    Masked m = replace("abcdefghij", {{"[id]", 4, 6}, {"[name]", 0, 3}, {"[email]", 0, 5}, {"[phone]", 8, 8}});
    EXPECT_EQ(m.text, "[email]fghij");
    EXPECT_EQ(m.replaced, 1u);
    // A phone number inside the words is one span, never a house number.
    EXPECT_EQ(mask_text("call +44 20 7946 0958 Road", false).text.find("[address]"), std::string::npos);
}

TEST(WebMask, AddressesKeepSchemeAndHost) {
    const struct {
        const char* address;
        const char* masked;
        std::uint64_t replaced;
    } cases[] = {
        {"https://site.example/people/Jane-Doe/photo.jpg", "https://site.example/people/[name]/[name]", 2},
        {"https://site.example/s?q=Call+me&Lang=en", "https://site.example/s?q=Call%2Bme&Lang=en", 0},
        {"https://site.example/a#b?c=d#e", "https://site.example/a%23b?c=d%23e", 0},
        {"https://site.example//x/", "https://site.example//x/", 0},
        {"https://site.example/u/1234567/ana%40example.com", "https://site.example/u/[name]/[email]", 2},
        {"https://site.example/?q=ring%20John%20Smith%20now", "https://site.example/?q=ring%20[name]%20now", 1},
        {"Call John Smith", "[name]", 1},
    };
    for (const auto& c : cases) {
        Masked m = mask_url(c.address);
        EXPECT_EQ(m.text, c.masked) << c.address;
        EXPECT_EQ(m.replaced, c.replaced) << c.address;
    }
}

TEST(WebMask, NothingLeftAndPlaceNames) {
    for (const char* text : {"[name]", "[name] [phone] ?", ""}) EXPECT_TRUE((Masked{text, 1}.nothing_left())) << text;
    for (const char* text : {"[name]'s", "[id] 2"}) EXPECT_FALSE((Masked{text, 1}.nothing_left())) << text;
    EXPECT_TRUE(is_place_name("  Buenos Aires "));
    EXPECT_TRUE(is_place_name("ZURICH"));
    EXPECT_FALSE(is_place_name("Buenos"));
}

TEST(WebSearchForm, WordsAreFormEncoded) {
    EXPECT_EQ(form_fields("weather in S\xC3\xA3o Paulo"), "q=weather+in+S%C3%A3o+Paulo");
    // Placeholder brackets are encoded here, unlike in a masked address.
    EXPECT_EQ(form_fields("[name] birthday"), "q=%5Bname%5D+birthday");
    EXPECT_EQ(form_fields("a+b ~x_y.z-"), "q=a%2Bb+~x_y.z-");
}

}  // namespace
}  // namespace tolvar::web_search::mask
