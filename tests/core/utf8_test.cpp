#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf8.h"

namespace tolvar::utf8 {
namespace {

std::vector<char32_t> scalars(std::string_view bytes) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < bytes.size();) out.push_back(next_lossy(bytes, at));
    return out;
}

// Bytes from outside read one scalar at a time: a broken sequence is one
// U+FFFD per maximal invalid subpart, never the stray byte's own value (a lone
// 0xA0 or 0x85 would otherwise read as white space).
TEST(Utf8, NextLossyReadsBrokenSequencesAsReplacement) {
    struct Case {
        std::string bytes;
        std::vector<char32_t> expected;
    };
    const std::vector<Case> cases = {
        {"a\xC3\xA9z", {U'a', 0xE9, U'z'}},
        {"\xE2\x80\xA8", {0x2028}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xA0", {0xFFFD}},
        {"\x85 ", {0xFFFD, U' '}},
        {"\xE2\x80", {0xFFFD}},          // cut short at the end
        {"\xE2\x80x", {0xFFFD, U'x'}},   // cut short by an ASCII byte
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},  // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // a surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scalars(c.bytes), c.expected) << debug_quoted(lossy(c.bytes));
        for (char32_t s : scalars(c.bytes))
            if (s == 0xFFFD) {
                EXPECT_FALSE(is_white_space(s));
            }
    }
}

// Long plain runs are checked a word at a time: a bad sequence is found at
// every offset from such a run, and a good one is passed wherever it sits.
TEST(Utf8, IsValidAtEveryOffsetOfALongAsciiRun) {
    const std::vector<std::string> bad = {"\xFF", "\x80", "\xC3", "\xC3z", "\xE2\x80", "\xC0\xAF", "\xED\xA0\x80",
                                          "\xF4\x90\x80\x80"};
    const std::vector<std::string> good = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (std::size_t before = 0; before <= 17; ++before) {
        for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
            const std::string head(before, 'a'), tail(after, 'b');
            EXPECT_TRUE(is_valid(head + tail));
            for (const auto& b : bad)
                EXPECT_FALSE(is_valid(head + b + tail)) << before << " " << debug_quoted(lossy(b)) << " " << after;
            for (const auto& g : good) EXPECT_TRUE(is_valid(head + g + tail)) << before << " " << after;
        }
    }
}

// A name from a file or a peer is shown without what could hide text in it
// or reorder it; what the person types with one of them is refused.
TEST(Utf8, ShownNamesLoseWhatTakesNoRoomOrReordersThem) {
    struct Case {
        std::string name, shown;
    };
    const std::vector<Case> cases = {
        {"Ana\u200BLima", "AnaLima"},
        {"Ana\u200CLi\u200Dma", "AnaLima"},
        {"\uFEFFnotes", "notes"},
        {"Ana\u2060Li\u2063ma", "AnaLima"},  // the word joiner and an invisible operator
        {"plan\U000E0041\U000E0042\U000E007F.txt", "plan.txt"},  // tag characters spell a hidden "AB"
        {"evil\u202Eftp.exe", "evilftp.exe"},
        {"line\u2028break\a", "linebreak"},
        {" \u200B caf\u00E9 ", "caf\u00E9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(c.name), c.shown) << debug_quoted(c.name);
        EXPECT_EQ(has_unshown(c.name), c.shown != utf8::trim(c.name)) << debug_quoted(c.name);
    }
}

// What a shown name drops is judged by the character's properties, not by a
// list: format characters of every script, default-ignorables, noncharacters
// and unassigned code points, each between letters; the printing characters
// beside them stay.
TEST(Utf8, UnshownCharactersAreJudgedByTheirProperties) {
    const char32_t dropped[] = {
        0x00,    0x1F,    0x7F,    0x9F,    0x2028,  0x2029,  0x061C,  0x200E,  0x200F,  0x202A,  0x202E,
        0x2066,  0x2069,  0x200B,  0x200D,  0x2060,  0x2064,  0x206A,  0x206F,  0xFEFF,  0xE0000, 0xE007F,
        0x00AD,  0x115F,  0x1160,  0x17B4,  0x17B5,  0x3164,  0xFFA0,  0xFFF9,  0xFFFB,  0x1BCA0, 0x1BCA3,
        0x1D173, 0x1D17A,
        0x180E,  0x034F,  0x2065,  0x0600,  0x070F,  0x110BD, 0x13430, 0xE0100, 0xFE00,  0xFE0F,  0x180B,
        0xFFFE,  0xFFFF,  0xFDD0,  0x1FFFE, 0x10FFFF, 0xE0080, 0xDFFFF, 0xFFF0,  0x08E2,  0x1D455};
    const char32_t kept[] = {0x20,   0x7E,   0xA0,   0x2027, 0x202F,  0x061B,  0x061D,  0x200A,  0x2010,
                             0x205F, 0x2030, 0x2070, 0x00AC, 0x00AE,  0x115E,  0x1161,  0x17B3,  0x17B6,
                             0x3163, 0x3165, 0xFF9F, 0xFFA1, 0xFFFC,  0x1BC9F, 0x1D172, 0x1D17B, 0x0300,
                             0x20E3, 0x0627, 0x05D0, 0x4E2D, 0xE000,  0x1F600, 0x1F3FB, 0xFFFD};
    auto between = [](char32_t c) {
        std::string s = "a";
        append(s, c);
        return s + "b";
    };
    for (char32_t c : dropped) {
        const auto name = between(c);
        EXPECT_TRUE(has_unshown(name)) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_EQ(shown(name), "ab") << std::hex << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : kept) {
        const auto name = between(c);
        EXPECT_FALSE(has_unshown(name)) << std::hex << static_cast<std::uint32_t>(c);
        EXPECT_EQ(shown(name), name) << std::hex << static_cast<std::uint32_t>(c);
    }
}

// An emoji sequence is one picture and goes through whole; the same invisible
// characters outside such a sequence go.
TEST(Utf8, EmojiSequencesStayWholeAndTheirPartsAloneGo) {
    const std::string scotland = "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F";
    const std::string keycap = "1\uFE0F\u20E3";
    struct Joined {
        std::string name, shown;
    };
    const Joined joined[] = {
        {"Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip", "Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip"},
        {"Flag \U0001F3F3\uFE0F\u200D\U0001F308 march", "Flag \U0001F3F3\uFE0F\u200D\U0001F308 march"},
        {"\U0001F469\U0001F3FD\u200D\U0001F4BB", "\U0001F469\U0001F3FD\u200D\U0001F4BB"},  // a skin tone before the joiner
        {"Go " + scotland + "!", "Go " + scotland + "!"},                                     // a subdivision flag's tags
        {"Press " + keycap, "Press " + keycap},                                               // a keycap
        {"\u2764\uFE0F and \u2764\uFE0E", "\u2764\uFE0F and \u2764\uFE0E"},                   // presentation selectors
        {"\u200D\U0001F308", "\U0001F308"},                                                   // nothing before it
        {"\U0001F308\u200D", "\U0001F308"},                                                   // nothing after it
        {"\U0001F308\u200Da", "\U0001F308a"},                                                 // a letter after it
        {"a\u200D\U0001F308", "a\U0001F308"},                                                 // a letter before it
        {"\U0001F308\u200D\u200D\U0001F308", "\U0001F308\U0001F308"},                            // two in a row
        {"\U0001F308\u200B\U0001F308", "\U0001F308\U0001F308"},                                // another zero-width character
        {"a\uFE0Fb", "ab"},                                                                   // a selector after a letter
        {"\u6F22\U000E0100", "\u6F22\U000E0100"},                                               // an ideographic variant is spelling
        {"\U0001F3F4\U000E0067\U000E0062", "\U0001F3F4"},                                       // tags never cancelled
        {"plan\U000E0067\U000E0062\U000E007F", "plan"},                                        // tags after a letter
        {"\U000E0067\U000E007F\U0001F3F4", "\U0001F3F4"},                                       // tags before the flag
        {"\U0001F3F4\u200B\U000E0067\U000E007F", "\U0001F3F4"},                                 // tags cut off from it
    };
    for (const auto& j : joined) {
        EXPECT_EQ(shown(j.name), j.shown) << debug_quoted(j.name);
        EXPECT_EQ(has_unshown(j.name), j.shown != j.name) << debug_quoted(j.name);
    }
}

// A joiner that changes how a word is drawn is part of its spelling, as
// Persian, Urdu and the Indic scripts write names, and so is a variation
// selector after the letter it varies; the same joiner or selector where it
// joins nothing (a Latin letter, an Arabic letter that never joins forward,
// a word's end, twice over) still goes.
TEST(Utf8, JoinersAWordIsSpeltWithStay) {
    struct Case {
        std::string name, shown;
    };
    const Case cases[] = {
        {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},  // Persian
        {"\u0639\u0644\u06CC\u200C\u0631\u0636\u0627", "\u0639\u0644\u06CC\u200C\u0631\u0636\u0627"},              // a name
        {"\u0628\u0650\u200C\u0647", "\u0628\u0650\u200C\u0647"},  // a vowel mark between
        {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "\u0DC1\u0DCA\u200D\u0DBB\u0DD3"},  // Sinhala "Sri"
        {"\u0915\u094D\u200D\u0937", "\u0915\u094D\u200D\u0937"},              // a Devanagari half form
        {"\u0915\u094D\u200C\u0937", "\u0915\u094D\u200C\u0937"},              // an explicit virama
        {"\u0627\u200C\u0628", "\u0627\u0628"},                                // alef never joins forward
        {"\u0645\u06CC\u200C", "\u0645\u06CC"},                                // at the word's end
        {"\u200C\u0645\u06CC", "\u0645\u06CC"},                                // at its start
        {"\u0645\u06CC\u200C\u200C\u062E", "\u0645\u06CC\u062E"},              // twice over
        {"\u0645\u06CC\u200B\u200C\u062E", "\u0645\u06CC\u062E"},              // beside another invisible one
        {"\u0645\u06CC\u200D\u062E", "\u0645\u06CC\u062E"},                    // a joiner where letters join anyway
        {"\u0D28\u0D4D\u200D", "\u0D28\u0D4D\u200D"},              // a Malayalam chillu at the word's end
        {"\u0D05\u0D35\u0D7B \u0D28\u0D4D\u200D.", "\u0D05\u0D35\u0D7B \u0D28\u0D4D\u200D."},  // before a stop
        {"\u0915\u094D\u200C", "\u0915\u094D"},                                // a non-joiner with nothing after
        {"\u0915\u094D\u200D\u200D", "\u0915\u094D\u200D"},                  // twice over after a virama
        {"a\u200Cb", "ab"},
        {"\u0915\u200D\u0937", "\u0915\u0937"},  // no virama before
        {"\u0915\u200D", "\u0915"},                // nor at the word's end
        // A variation selector after the letter it varies: a Mongolian
        // form, an ideograph's registered glyph.
        {"\u1820\u180B\u1821", "\u1820\u180B\u1821"},
        {"\u1828\u180D", "\u1828\u180D"},
        {"\u1828\u180F", "\u1828\u180F"},
        {"\u845B\U000E0100", "\u845B\U000E0100"},
        {"\u8FBB\U000E01EF", "\u8FBB\U000E01EF"},
        {"\u1820\u180E\u1821", "\u1820\u1821"},            // the vowel separator is no selector
        {"\u180B\u1820", "\u1820"},                          // with nothing before
        {"1\U000E0100", "1"},                                  // after a digit
        {"a\U000E0100", "a"},                                  // an ideograph's selector after a Latin letter
        {"\u0627\u180B", "\u0627"},                          // a Mongolian one after an Arabic letter
        {"\u845B\uFE00", "\u845B\uFE00"},                   // a compatibility glyph
        {"\u0915\u094D\U000E0100", "\u0915\u094D"},        // after a mark
        {"\u845B\U000E0100\U000E0101", "\u845B\U000E0100"},  // twice over
        {"\u845B\u200B\U000E0100", "\u845B"},               // beside another invisible one
        {"\u845B\U000E01F0", "\u845B"},                      // just past the selectors
        {"a\uFE0F", "a"},                                      // an emoji form for a letter that has none
        // The first selector after a letter of another script that
        // registers forms with it; any other selector there still goes.
        {"\u1000\uFE00\u102C", "\u1000\uFE00\u102C"},       // a dotted Myanmar letter
        {"\uA856\uFE00", "\uA856\uFE00"},                     // a reversed Phags-pa letter
        {"\U00010AC5\uFE00", "\U00010AC5\uFE00"},             // an alternate Manichaean letter
        {"\u1000\uFE01", "\u1000"},                           // Myanmar registers only the first
        {"\u1000\uFE00\uFE00", "\u1000\uFE00"},             // twice over
        {"\u1040\uFE00", "\u1040"},                           // after a Myanmar digit
        {"\u3001\uFE00", "\u3001"},                           // after punctuation
    };
    for (const auto& c : cases) {
        for (const auto form : {Form::name, Form::paragraph}) {
            EXPECT_EQ(shown(c.name, form), c.shown) << debug_quoted(c.name);
            EXPECT_EQ(has_unshown(c.name, form), c.shown != c.name) << debug_quoted(c.name);
        }
    }
}

// A paragraph (a memory, a correction's reason) is held to the name's rule
// but for what lays out its lines: the direction controls at each end of
// their ranges and every other invisible character are refused as typed and
// dropped from what the app takes from elsewhere; the characters just past
// the ranges, line breaks, tabs, emoji sequences and the joiners words are
// spelt with stay.
TEST(Utf8, AParagraphKeepsItsLinesAndLosesWhatReordersIt) {
    struct Case {
        char32_t c;
        bool kept;
    };
    const Case cases[] = {
        {0x2029, true},   {0x202A, false},  // the embeddings start after the paragraph separator
        {0x202E, false},  {0x202F, true},   // the overrides end before the narrow no-break space
        {0x2065, false},  {0x2066, false},  // the isolates start after a default-ignorable unassigned one
        {0x2069, false},  {0x206A, false},  // and end before a deprecated format character
        {0x2028, true},   {U'\n', true},   {U'\t', true},
        {U'\r', false},  {0x0085, false},  {0x200B, false}, {0x200E, false}, {0xFEFF, false},
        {0x00AD, false},  {0x061C, false},  {0xE0041, false},
    };
    auto between = [](char32_t c) {
        std::string s = "ab";
        append(s, c);
        return s + "dc.exe";
    };
    for (const auto& c : cases) {
        const auto text = between(c.c);
        SCOPED_TRACE(debug_quoted(text));
        EXPECT_EQ(has_unshown(text, Form::paragraph), !c.kept);
        EXPECT_EQ(shown(text, Form::paragraph), c.kept ? text : "abdc.exe");
        // A name keeps no line of its own.
        EXPECT_TRUE(has_unshown(text) || c.c == 0x202F);
    }

    const std::string words[] = {
        "Family \U0001F468\u200D\U0001F469\u200D\U0001F467 trip\nnext year",
        "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u0628\u0631\u0648\u0645",  // Persian
        "\u0915\u094D\u200D\u0937 and \u0DC1\u0DCA\u200D\u0DBB\u0DD3",
        "Line one\u2028line two\u2029\tindented",
    };
    for (const auto& w : words) {
        EXPECT_FALSE(has_unshown(w, Form::paragraph)) << debug_quoted(w);
        EXPECT_EQ(shown(w, Form::paragraph), w) << debug_quoted(w);
    }
    // The same joiners where no word or picture is spelt with them go.
    EXPECT_EQ(shown("a\u200Db\u200Cc\n\U0001F308\u200D", Form::paragraph), "abc\n\U0001F308");
    EXPECT_EQ(shown("x\u202Ey\xff", Form::paragraph), "xy\uFFFD");
}

}  // namespace
}  // namespace tolvar::utf8
