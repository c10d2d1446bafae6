// Tool records (`ToolSpec`), argument checks, the wire form and JSON equality: tables of
// the inputs that decide each rule.
#include <gtest/gtest.h>

#include "tools/spec.h"

namespace tolvar::tools {
namespace {

// The tables feed specs and arguments to `check` and `check_arguments` and compare the exact error
// text, with an empty string standing for a pass. `spec_with` supplies a valid spec around a given
// schema, so an error comes from the part a case changes. The later tests cover what else depends
// on a spec: when two JSON values or two sources are equal, and which fields go to the model and
// which appear only in the full record.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Every field but the schema is valid. The name probe matters, since it appears in the expected
// errors.
ToolSpec spec_with(json::Value parameters) {
    return ToolSpec{.source = ToolSource::built_in(),
                    .name = "probe",
                    .title = "Probe",
                    .description = "Probes.",
                    .platforms = {Platform::linux_},
                    .parameters = std::move(parameters),
                    .effect = Effect::read};
}

TEST(ToolSpecCheck, FirstFailingRuleNamesTheTool) {
    struct Case {
        std::string what;
        ToolSpec spec;
        std::string error;  // empty: passes
    };
    // Starts from the smallest schema that passes, an object type with no properties, so only the
    // name can fail.
    auto named = [](std::string name) { auto s = spec_with(parse(R"({"type":"object"})")); s.name = std::move(name); return s; };
    auto titled = [](std::string title) { auto s = spec_with(parse(R"({"type":"object"})")); s.title = std::move(title); return s; };
    // The shared end of the name errors. Each case adds the rejected name in front, in quotes and
    // with a quote inside it escaped.
    const std::string name_error = "must be a lowercase letter, then lowercase letters, digits or _, at most 64 characters";
    // The cases sit on the limits: 64 and 65 for names, 80 and 81 for titles. Titles are trimmed
    // before they are measured, so 80 letters with spaces around them pass and only spaces fail.
    // Length is counted in characters, so 80 two-byte letters pass at 160 bytes. In the unknown
    // type case both properties are wrong and b is written first, yet a is named, because
    // properties are checked in key order. An empty type list is accepted here, although no
    // argument can later satisfy it.
    std::vector<Case> cases{
        {"64-byte name", named(std::string(64, 'a')), ""},
        {"65-byte name", named(std::string(65, 'a')), "tool name \"" + std::string(65, 'a') + "\" " + name_error},
        {"upper case", named("Probe"), "tool name \"Probe\" " + name_error},
        {"leading digit", named("1probe"), "tool name \"1probe\" " + name_error},
        {"hyphen", named("pro-be"), "tool name \"pro-be\" " + name_error},
        {"quote escaped", named("a\"b"), "tool name \"a\\\"b\" " + name_error},
        {"80-char title in spaces", titled("  " + std::string(80, 'x') + " "), ""},
        {"81-char title", titled(std::string(81, 'x')), "tool probe needs a title of 1 to 80 characters"},
        {"80 two-byte chars", titled([] { std::string s; for (int i = 0; i < 80; ++i) s += "é"; return s; }()), ""},
        {"spaces-only title", titled("   "), "tool probe needs a title of 1 to 80 characters"},
        {"no platform", [&] { auto s = named("probe"); s.platforms.clear(); return s; }(), "tool probe runs on no platform"},
        {"schema a list", spec_with(parse("[]")), "tool probe: parameters must be a JSON object"},
        {"schema not object type", spec_with(parse(R"({"type":"array"})")), "tool probe: parameters must be an object schema"},
        {"properties a list", spec_with(parse(R"({"type":"object","properties":[]})")), "tool probe: properties must be an object"},
        {"unknown type", spec_with(parse(R"({"type":"object","properties":{"b":{"type":"text"},"a":{"type":"date"}}})")),
         "tool probe: property a has an unknown type"},
        {"type list with unknown", spec_with(parse(R"({"type":"object","properties":{"a":{"type":["string","when"]}}})")),
         "tool probe: property a has an unknown type"},
        {"empty type list", spec_with(parse(R"({"type":"object","properties":{"a":{"type":[]}}})")), ""},
        {"required a text", spec_with(parse(R"({"type":"object","required":"a"})")), "tool probe: required must be a list"},
        {"required a number", spec_with(parse(R"({"type":"object","properties":{"a":{}},"required":[1]})")),
         "tool probe: required names must be text"},
        {"required without properties", spec_with(parse(R"({"type":"object","required":["a"]})")),
         "tool probe: required property a is not described"},
    };
    for (const auto& c : cases) {
        auto r = check(c.spec);
        // A pass is turned into an empty string, so passes and failures fit in one column.
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
    }
}

TEST(ToolSpecCheck, ArgumentsInKeyOrderAgainstTheSchema) {
    // Each property shows one rule: a length limit, a type, a list of values without a type, an
    // empty type list, a choice of types, and a rule that is not an object. The last, loose, is
    // accepted and checks nothing, so it takes any value.
    const auto schema = parse(R"({"type":"object","properties":{
        "path":{"type":"string","maxLength":512},
        "offset":{"type":"integer"},
        "mode":{"enum":[1,"a"]},
        "any":{"type":[]},
        "either":{"type":["null","boolean"]},
        "loose":3},
        "required":["path"]})");
    struct Case { std::string arguments; std::string error; };
    // Exactly at the limit of 512, so the case that appends one more p is the first length
    // refused.
    const std::string long_path = std::string(512, 'p');
    // The same 512 characters, but 1024 bytes: it passes only if length is counted in characters
    // and not in bytes.
    std::string accented; for (int i = 0; i < 512; ++i) accented += "é";
    // Numbers are judged by how they are written: 2.0 and 1e3 are whole in value but are not
    // integers here, and 1.0 does not match the allowed value 1. The empty type list of any
    // refuses even null. An argument the schema does not mention, extra, passes unless the schema
    // forbids it.
    std::vector<Case> cases{
        {"[]", "the arguments must be a JSON object"},
        {"{}", "the argument path is missing"},
        {R"({"path":")" + long_path + R"("})", ""},
        {R"({"path":")" + accented + R"("})", ""},
        {R"({"path":")" + long_path + R"(p"})", "the argument path is too long"},
        {R"({"path":"a","offset":2})", ""},
        {R"({"path":"a","offset":-1})", ""},
        {R"({"path":"a","offset":2.0})", "the argument offset has the wrong type"},
        {R"({"path":"a","offset":1e3})", "the argument offset has the wrong type"},
        {R"({"path":"a","mode":1})", ""},
        {R"({"path":"a","mode":1.0})", "the argument mode is not one of the allowed values"},
        {R"({"path":"a","any":null})", "the argument any has the wrong type"},
        {R"({"path":"a","either":true})", ""},
        {R"({"path":"a","either":"x"})", "the argument either has the wrong type"},
        {R"({"path":"a","loose":{}})", ""},
        {R"({"path":"a","extra":1})", ""},
        // Two wrong arguments: the one whose key sorts first is named.
        {R"({"path":7,"offset":"x"})", "the argument offset has the wrong type"},
    };
    for (const auto& c : cases) {
        auto r = check_arguments(spec_with(schema), parse(c.arguments));
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.arguments;
    }
    // A copy, so that the closed schema does not change the one used in the table.
    auto strict = schema;
    // Only an explicit false turns an unknown argument into an error. The same call passes again
    // once the member is set to true below.
    strict["additionalProperties"] = false;
    auto refused = check_arguments(spec_with(strict), parse(R"({"path":"a","extra":1})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the argument extra is not one this tool takes");
    strict["additionalProperties"] = true;
    EXPECT_TRUE(check_arguments(spec_with(strict), parse(R"({"path":"a","extra":1})")));
    // Even an empty schema demands that the arguments be an object; beyond that it accepts any
    // member.
    EXPECT_EQ(check_arguments(spec_with(json::Value::object()), parse("[1]")).error(), "the arguments must be a JSON object");
    EXPECT_TRUE(check_arguments(spec_with(json::Value::object()), parse(R"({"x":1})")));
}

TEST(ToolSpecJson, EqualityHoldsNumbersApartAndIgnoresMemberOrder) {
    struct Case { json::Value a, b; bool equal; };
    // Order is ignored for the members of an object but counts in a list. The number 1 differs
    // from 1.0, though a signed and an unsigned 1 are equal. A member holding null is not the same
    // as a missing one, and the text "1" is not the number 1.
    std::vector<Case> cases{
        {parse(R"({"a":1,"b":[true,"x"]})"), parse(R"({"b":[true,"x"],"a":1})"), true},
        {parse(R"({"n":1})"), parse(R"({"n":1.0})"), false},
        {parse("1"), json::Value(1), true},  // parsed unsigned, built signed
        {parse("-1"), json::Value(-1), true},
        {parse("[1,2]"), parse("[2,1]"), false},
        {parse(R"({"a":null})"), parse("{}"), false},
        {parse(R"("1")"), parse("1"), false},
        {parse("0.5"), parse("0.5"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(json_equal(c.a, c.b), c.equal) << json::dump(c.a) << " vs " << json::dump(c.b);

    // Two sources are equal only if both kind and id agree, so x as MCP and x as OpenAPI stay
    // apart.
    EXPECT_TRUE(ToolSource::built_in() == ToolSource::built_in());
    EXPECT_FALSE(ToolSource::mcp("x") == ToolSource::open_api("x"));
    EXPECT_FALSE(ToolSource::mcp("x") == ToolSource::mcp("y"));
    // The key of the id follows the kind, here `api_id`, while the stored form joins kind and id
    // with a colon.
    EXPECT_EQ(json::dump(to_json(ToolSource::open_api("abc"))), R"({"kind":"open_api","api_id":"abc"})");
    EXPECT_EQ(stored_text(ToolSource::mcp("s1")), "mcp:s1");
}

TEST(ToolSpecJson, WireSendsNameDescriptionAndSchemaUntrimmed) {
    // Property b is written before a on purpose: both outputs must keep that order, although the
    // checks above go by sorted key.
    auto spec = spec_with(parse(R"({"type":"object","properties":{"b":{},"a":{}}})"));
    // The spaces at both ends must come through unchanged, so neither form may trim the
    // description.
    spec.description = " Probes. ";
    // The model receives only name, description and schema. Source, title, platforms and effect
    // appear in the full record below and are left out here.
    EXPECT_EQ(json::dump(wire(spec)),
              R"({"type":"function","function":{"name":"probe","description":" Probes. ","parameters":{"type":"object","properties":{"b":{},"a":{}}}}})");
    EXPECT_EQ(json::dump(to_json(spec)),
              R"({"source":{"kind":"built_in"},"name":"probe","title":"Probe","description":" Probes. ","platforms":["linux"],)"
              R"("parameters":{"type":"object","properties":{"b":{},"a":{}}},"effect":"read"})");
}

}  // namespace
}  // namespace tolvar::tools
