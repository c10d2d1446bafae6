/*
 * Pins down a strict JSON parser, its printer, its typed member readers and a streaming text
 * writer. Parser tests compare whole error texts, so wording, line and column are part of the
 * contract. Printer and writer tests take the JSON library's own dump as the reference, and
 * write_walk drives the writer over a whole value so that its text can be compared with dump.
 * Several tests slide one special byte through strings of many lengths, because scanning by words
 * can go wrong at particular offsets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "json.h"

namespace tolvar::json {
namespace {

TEST(StrictJson, RefusesDuplicateMembersWithPosition) {
    auto parsed = parse("{\n  \"a\": 1,\n  \"a\": 2\n}");
    ASSERT_FALSE(parsed);
    // The position is that of the repeated name's opening quote: two spaces precede it on the
    // third line, hence column 3.
    EXPECT_EQ(parsed.error().text(), "duplicate field `a` at line 3 column 3");

    auto nested = parse(R"({"outer":{"x":true,"x":false}})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().what, "duplicate field `x`");

    // A name inside a nested object is no duplicate of its parent's, and each
    // object keeps its own members in order, however deep.
    const std::string text = R"({"y":{"y":1,"z":{"y":[{"y":2,"x":3}]}},"z":{},"x":[{"y":4}]})";
    auto deep = parse(text);
    ASSERT_TRUE(deep) << deep.error().text();
    EXPECT_EQ(dump(*deep), text);
    // The inner z must not clash with the outer one, while y must still be remembered after its
    // nested object closes. The second y opens at column 20.
    auto again = parse(R"({"y":{"z":1},"z":2,"y":3})");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "duplicate field `y` at line 1 column 20");

    // A large object finds its duplicates too, early or late ones alike.
    for (int repeat : {0, 31, 32, 33, 99}) {
        std::string big = "{";
        // Writes k0 to k99, each followed by a comma, so the member added next is the hundred and
        // first and repeats one of them.
        for (int i = 0; i < 100; ++i) big += fmt::format("\"k{}\":{},", i, i);
        big += fmt::format("\"k{}\":0}}", repeat);
        auto large = parse(big);
        ASSERT_FALSE(large) << repeat;
        EXPECT_EQ(large.error().what, fmt::format("duplicate field `k{}`", repeat));
        // Renames the last member to k100, which makes all names distinct; that the same text now
        // parses shows the repeat was the sole reason for refusal.
        big.replace(big.rfind("\"k"), fmt::format("\"k{}\"", repeat).size(), "\"k100\"");
        EXPECT_TRUE(parse(big)) << repeat;
    }
}

TEST(StrictJson, MapsNamedByPathKeepTheLastValue) {
    // Objects under "m" are maps (at any depth below it, a large one too);
    // everything else stays a record.
    const RepeatableObjects maps = [](std::span<const std::string> path) { return !path.empty() && path[0] == "m"; };
    // The repeated a takes the last value, 3, but stays at its first place, ahead of b. The object
    // at r.m is a record, since its path begins with r.
    auto parsed = parse(R"({"m":{"a":1,"b":{"c":1,"c":2},"a":3},"r":{"m":{"x":1}}})", maps);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(dump(*parsed), R"({"m":{"a":3,"b":{"c":2}},"r":{"m":{"x":1}}})");
    auto record = parse(R"({"m":{},"r":{"m":{"x":1,"x":2}}})", maps);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().what, "duplicate field `x`");
    // The root's path is empty, so the predicate answers false for it even though the repeated
    // name is m itself.
    EXPECT_FALSE(parse(R"({"m":{},"m":{}})", maps)) << "the root is a record";
    std::string big = R"({"m":{)";
    // The names cycle through k0 to k39, so k0 is written at 0, 40 and 80 and ends as 80. With the
    // closing member end, the map holds 41 entries.
    for (int i = 0; i < 100; ++i) big += fmt::format("\"k{}\":{},", i % 40, i);
    big += R"("end":0}})";
    auto large = parse(big, maps);
    ASSERT_TRUE(large) << large.error().text();
    EXPECT_EQ((*large)["m"].size(), 41u);
    EXPECT_EQ((*large)["m"]["k0"], 80);
}

TEST(StrictJson, ReportsMalformedInput) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1. Input that ends early is reported at its last character, or at column
    // 1 when empty: the five characters of [1, 2 give column 5. Other faults are reported at the
    // offending character, so [01] points at the digit after the zero, column 3.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"[01]", "invalid number at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    }
}

TEST(StrictJson, FindsEachStringsEndWhereverItFalls) {
    // Strings are scanned a word at a time: an escape, a bare control
    // character or the end of the text at each offset of short and long ones.
    for (std::size_t length = 0; length < 20; ++length) {
        // The upper bound is included so that the special character also lands right after the
        // last plain one, next to the closing quote.
        for (std::size_t at = 0; at <= length; ++at) {
            // Different letters on each side make a lost, repeated or shifted byte show up in the
            // comparison.
            const std::string before(at, 'a'), after(length - at, 'b');
            const auto where = fmt::format("length {} at {}", length, at);
            auto escaped = parse("[\"" + before + "\\\"" + after + "\"]");
            ASSERT_TRUE(escaped) << where;
            EXPECT_EQ((*escaped)[0], before + "\"" + after) << where;
            // The name carries an escape and the value a raw two-byte character, so one parse
            // covers decoding in a name and multi-byte text in a string. Both must print back
            // exactly as they were written.
            auto named = parse("{\"" + before + "\\n" + after + "\":\"" + before + "\u00e9" + after + "\"}");
            ASSERT_TRUE(named) << where;
            EXPECT_EQ(dump(*named), "{\"" + before + "\\n" + after + "\":\"" + before + "\u00e9" + after + "\"}") << where;
            auto bare = parse("[\"" + before + "\x01" + after + "\"]");
            ASSERT_FALSE(bare) << where;
            // The bracket and the quote take columns 1 and 2 and the plain run the next ones, so
            // with at = 4 the control character stands at column 7.
            EXPECT_EQ(bare.error().text(), fmt::format("control character (\\u0000-\\u001F) found while parsing a "
                                                       "string at line 1 column {}",
                                                       at + 3))
                << where;
            auto cut = parse("[\"" + before);
            ASSERT_FALSE(cut) << where;
            // The text is at + 2 characters long and the error names its last one; with at = 0
            // that is the opening quote, column 2.
            EXPECT_EQ(cut.error().text(), fmt::format("EOF while parsing a string at line 1 column {}", at + 2)) << where;
        }
    }
}

TEST(StrictJson, EscapedNamesKeepTheirTextWhileTheirValuesAreRead) {
    // A name with an escape is decoded into the same scratch space as the
    // strings of its value; it must be kept, checked and placed first.
    const RepeatableObjects maps = [](std::span<const std::string> path) { return !path.empty() && path[0] == "m"; };
    struct Case {
        std::string text;
        std::string printed;
    };
    // The second text is a map: the escaped and the plain spelling of a are one name, so the later
    // value wins, and the object under b is replaced by an empty array. In the last text the first
    // name must outlive the decoding of its nested value to be recognised again at column 31.
    const Case cases[] = {
        {R"({"\u0041":{"\u0042":"\u00e9"},"n\"q":"\"x\"","c":"\n"})", R"({"A":{"B":"é"},"n\"q":"\"x\"","c":"\n"})"},
        {R"({"m":{"\u0061":"\u00e9","a":"\u00e8","b\n":{"\u0063":"\t"},"\u0062\n":[]}})", R"({"m":{"a":"è","b\n":[]}})"},
        {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 8"},
        {R"({"\u0061":{"\u0062":"\u00e9"},"a":2})", "duplicate field `a` at line 1 column 31"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text, maps);
        // A refused text is compared by its error, so one expected column serves both outcomes.
        EXPECT_EQ(parsed ? dump(*parsed) : parsed.error().text(), c.printed) << c.text;
    }
}

TEST(StrictJson, KeepsMemberOrderAndPrintsFloatsWithDecimalPoint) {
    // The two escapes after the accented letter are a surrogate pair and must join into a single
    // character, printed as raw UTF-8. The integer -3 gains no decimal point, while 1.0 keeps its
    // own.
    auto parsed = parse(R"({"z":1,"a":[1.0,0.5,-3],"m":"\u00e9\ud83d\ude00","n":null})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(dump(*parsed), "{\"z\":1,\"a\":[1.0,0.5,-3],\"m\":\"é😀\",\"n\":null}");
    Value v = Value::object();
    v["rate"] = 1.0;
    v["tenth"] = 0.1;
    EXPECT_EQ(dump(v), R"({"rate":1.0,"tenth":0.1})");
}

TEST(StrictJson, MemberReadersNameWhatIsWrong) {
    // One member of each kind, so a reader can be pointed at a fitting value, a wrong type, a null
    // or an absent name.
    auto obj = parse(R"({"s":"x","b":true,"n":-2,"u":7,"f":1.5,"nul":null})").value();
    EXPECT_EQ(required_string(obj, "s").value(), "x");
    EXPECT_EQ(required_i64(obj, "n").value(), -2);
    EXPECT_EQ(required_i64(obj, "u").value(), 7);
    // An integer is accepted where a float is wanted; the reverse is not tried here.
    EXPECT_EQ(required_f64(obj, "u").value(), 7.0);
    // For an optional member, null and absence both succeed with no value; neither is an error.
    EXPECT_FALSE(optional_string(obj, "nul").value().has_value());
    EXPECT_FALSE(optional_bool(obj, "absent").value().has_value());
    EXPECT_EQ(required_string(obj, "missing").error().what, "missing field `missing`");
    EXPECT_EQ(required_bool(obj, "s").error().what, "invalid type: string \"x\", expected a boolean");
    // The right kind of number can still be out of range: -2 is an integer, but u64 has no
    // negatives, and the message quotes the value.
    EXPECT_EQ(required_u64(obj, "n").error().what, "invalid type: integer `-2`, expected u64");
}

// A float is read only where one holds it: at its largest value either
// way, and never one past it, which a cast would make undefined.
TEST(StrictJson, AFloatIsReadUpToTheLargestAFloatHoldsAndNoFurther) {
    const double largest = std::numeric_limits<float>::max();
    // The very next double above the largest float. It is so close that converting to float before
    // comparing could round it back to the limit and hide the excess.
    const double past = std::nextafter(largest, std::numeric_limits<double>::infinity());
    for (const double taken : {largest, -largest, 0.0, 2.5})
        EXPECT_EQ(read_f32(Value(taken)).value(), static_cast<float>(taken)) << taken;
    for (const double refused : {past, -past, 1e300, -1e300, std::numeric_limits<double>::max()}) {
        const auto read = read_f32(Value(refused));
        ASSERT_FALSE(read.has_value()) << refused;
        EXPECT_TRUE(read.error().what.starts_with("invalid value: number")) << read.error().what;
    }
}

TEST(StrictJson, NumbersKeepTheirKindToTheEdgesAndStringsTheirEscapes) {
    // The first two numbers are the largest u64 and the smallest i64, and the next two lie one
    // step beyond them. The last has an exponent, which makes it a float although its value is
    // whole.
    auto parsed = parse(R"([18446744073709551615, -9223372036854775808, 18446744073709551616, -9223372036854775809, 0, -0, 1e2])");
    ASSERT_TRUE(parsed) << parsed.error().text();
    const auto& n = *parsed;
    EXPECT_TRUE(n[0].is_number_unsigned());
    EXPECT_EQ(n[0].get<std::uint64_t>(), UINT64_MAX);
    // The library's is_number_integer is also true for unsigned values, so the second check is
    // what proves the signed kind.
    EXPECT_TRUE(n[1].is_number_integer() && !n[1].is_number_unsigned());
    EXPECT_EQ(n[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(n[2].is_number_float()) << "one past u64 reads as a float";
    EXPECT_TRUE(n[3].is_number_float()) << "one past i64 reads as a float";
    EXPECT_EQ(dump(n[4]), "0");
    EXPECT_EQ(dump(n[6]), "100.0");

    auto text = parse(R"({"k":"plain \"quoted\" and\\ then \u00e9 end","":"\n"})");
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ((*text)["k"].get<std::string>(), "plain \"quoted\" and\\ then \u00e9 end");
    EXPECT_EQ((*text)[""].get<std::string>(), "\n");
    // Here the newline is a raw byte inside the JSON string, not an escape. Sixteen plain
    // characters fill columns 3 to 18, which puts it at column 19.
    auto bare = parse("[\"a long plain run\nthen a break\"]");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().text(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19");
}

TEST(StrictJson, PrintsWhatTheLibraryPrintsForEveryKindOfValue) {
    Value v = Value::object();
    v["plain"] = "Conversation 42";
    v["quote \"key\""] = "say \"hi\"\\ now";
    v["\u00e9t\u00e9"] = "caf\u00e9 \U0001F600";
    // The explicit length keeps the text after the embedded NUL, which would otherwise end the
    // string after ten bytes.
    v["control"] = std::string("tab\there\x01\x7f\0end", 14);
    // The literal is split because a hex escape takes in all the hex digits that follow, and b is
    // one.
    v["broken"] = std::string("a\xff\xfe" "b");
    v["numbers"] = Value::array({0, -1, 18446744073709551615ULL, 1.0, 0.1, -2.5e-300, 1e300});
    v["empty"] = Value::object();
    v["none"] = Value::array();
    v["nested"] = Value::array({Value::object({{"b", true}, {"n", nullptr}, {"", ""}})});
    const std::string expected = v.dump(-1, ' ', false, Value::error_handler_t::replace);
    EXPECT_EQ(dump(v), expected);
    // The two texts are parsed and compared with each other, not with v, whose broken bytes were
    // replaced in printing.
    EXPECT_EQ(parse(dump(v)).value(), parse(expected).value());
    // Printing each member alone covers scalars at the root and names the key that differs.
    for (const auto& [key, member] : v.items()) EXPECT_EQ(dump(member), member.dump(-1, ' ', false, Value::error_handler_t::replace)) << key;
}

// Walks a value through the writer's own calls, strings and keys included.
// With `fused`, a string member is written by member() rather than key() then string().
void write_walk(TextWriter& out, const Value& v, bool fused = false) {
    // Recurses through containers in member order, so a key always comes directly before its
    // value. Booleans and numbers, having no branch of their own, fall through to value().
    if (v.is_object()) {
        out.begin_object();
        for (const auto& [key, member] : v.items()) {
            if (fused && member.is_string()) {
                // member() writes name and value together, so key() must not be called for this
                // one as well.
                out.member(key, member.get_ref<const std::string&>());
                continue;
            }
            out.key(key);
            write_walk(out, member, fused);
        }
        out.end_object();
    } else if (v.is_array()) {
        out.begin_array();
        for (const auto& item : v) write_walk(out, item, fused);
        out.end_array();
    } else if (v.is_string()) {
        out.string(v.get_ref<const std::string&>());
    } else if (v.is_null()) {
        out.null();
    } else {
        out.value(v);
    }
}

TEST(JsonTextWriter, WritesWhatDumpPrintsHostileTextIncluded) {
    // Built with a length so that the NUL and the b after it are part of the text; it serves below
    // as a value and as a name.
    const std::string nul("a\0b", 3);
    const std::vector<Value> cases = {
        Value("plain"),
        Value(nul),
        // Plain members one after another, an empty name and text among them.
        Value{{"id", "00000000-0000-4000-8000-000000000000"}, {"what", "Promise"}, {"", "nameless"}, {"empty", ""}},
        Value::array(),
        Value::object(),
        Value::array({nullptr, true, 3, -1.5, "x", Value::array({Value::object()})}),
        Value{{"quote \"key\"", "say \"hi\"\\ now"}, {"\u00e9t\u00e9", "caf\u00e9 \U0001F600"}},
        Value{{"control", std::string("tab\there\x01\x1f\x7f\n\r")}, {nul, nul}},
        // Invalid UTF-8: a stray byte, a cut sequence, an encoded surrogate.
        Value{{"broken\xff", "a\xff\xfe" "b"}, {"cut", "\xe2\x82"}, {"surrogate", "\xed\xa0\x80"}},
        Value::array({Value{{"commitment", Value{{"note", nullptr}, {"what", "\x1b[31m</script>"}}}, {"flags", Value::array()}}}),
    };
    for (bool fused : {false, true}) {
        for (const auto& v : cases) {
            TextWriter out;
            write_walk(out, v, fused);
            // finish() is called on an rvalue and uses the writer up, which is why each value gets
            // a new one.
            const std::string text = std::move(out).finish().str();
            EXPECT_EQ(text, dump(v)) << fused;
            EXPECT_TRUE(parse(text)) << text;
        }
    }
}

TEST(JsonTextWriter, EscapesEachByteWhereverItFalls) {
    // Strings are checked a word at a time, the last word overlapping the
    // one before it: a byte to escape or to mend at each offset.
    const std::string specials[] = {"\"", "\\", "\x01", "\x7f", "\u00e9", "\xff"};
    for (std::size_t length = 1; length < 25; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            for (const auto& special : specials) {
                std::string text(length, 'a');
                // One letter gives way to the special text, which may be longer: the accented
                // letter has two bytes, so the result is then length + 1 bytes.
                text.replace(at, 1, special);
                const std::string expected = Value(text).dump(-1, ' ', false, Value::error_handler_t::replace);
                TextWriter out;
                out.string(text);
                EXPECT_EQ(std::move(out).finish().str(), expected) << length << " " << at;
                EXPECT_EQ(dump(Value(text)), expected) << length << " " << at;
            }
        }
    }
}

TEST(JsonTextWriter, GrowsWithoutLosingTextBetweenItsOwnWritesAndTheLibrarys) {
    // Plain strings are written by the writer itself, numbers and escaped
    // strings by the library appending to the same text.
    Value list = Value::array();
    for (int i = 0; i < 3000; ++i) {
        Value item = Value::object();
        item["plain"] = fmt::format("item {}", i);
        // Odd items carry text that needs escaping and even ones a null, so different ways of
        // writing alternate throughout the output.
        item["escaped"] = i % 2 ? Value("caf\u00e9 \"q\"") : Value(nullptr);
        item["number"] = i * 0.5;
        list.push_back(std::move(item));
    }
    for (bool fused : {false, true}) {
        // The list prints to well over 100,000 bytes: the first two sizes make the text grow many
        // times, while the last, 1,048,576, holds it all from the start.
        for (std::size_t reserved : {std::size_t{0}, std::size_t{16}, std::size_t{1} << 20}) {
            TextWriter out;
            out.reserve(reserved);
            write_walk(out, list, fused);
            EXPECT_EQ(std::move(out).finish().str(), dump(list)) << reserved << " " << fused;
        }
    }
}

TEST(JsonTextWriter, RefusesCallsOutOfOrder) {
    // Each case breaks one rule: a name outside an object, a value without a name, a name left
    // without its value, a mismatched or extra end, a second root value, or finishing while a
    // container is open or before anything is written.
    const std::vector<std::function<void(TextWriter&)>> misuses = {
        [](TextWriter& w) { w.key("a"); },
        [](TextWriter& w) { w.begin_object().string("no key"); },
        [](TextWriter& w) { w.begin_object().key("a").key("b"); },
        [](TextWriter& w) { w.begin_object().key("a").end_object(); },
        [](TextWriter& w) { w.member("a", "b"); },
        [](TextWriter& w) { w.begin_array().member("a", "b"); },
        [](TextWriter& w) { w.begin_object().key("a").member("b", "c"); },
        [](TextWriter& w) { w.begin_array().end_object(); },
        [](TextWriter& w) { w.begin_object().end_array(); },
        [](TextWriter& w) { w.end_array(); },
        [](TextWriter& w) { w.null().null(); },
        [](TextWriter& w) { w.begin_array().null().end_array().begin_array(); },
        [](TextWriter& w) { (void)std::move(w.begin_array().null()).finish(); },
        [](TextWriter& w) { (void)std::move(w).finish(); },
    };
    for (std::size_t i = 0; i < misuses.size(); ++i) {
        // A new writer for each case, since an earlier misuse may leave calls half done. The throw
        // is accepted from whichever call in the chain raises it.
        TextWriter w;
        EXPECT_THROW(misuses[i](w), std::logic_error) << "case " << i;
    }
}

}  // namespace
}  // namespace tolvar::json
