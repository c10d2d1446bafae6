// The importer on the fixture documents and on small documents that show
// each rule: the server's host and base path, names and titles, arguments,
// the schema cleaning and the limits.
#include <gtest/gtest.h>

#include "openapi/fixture.h"
#include "openapi/parse.h"
#include "tools/spec.h"

namespace tolvar::openapi {
namespace {

constexpr std::string_view id = "ABCDEF0123456789abcdef0123456789";

ParsedApi ok(const std::string& text, std::string_view file = "api.json") {
    auto parsed = parse(text, file, id);
    EXPECT_TRUE(parsed) << (parsed ? "" : std::string(name(parsed.error())));
    return parsed ? *parsed : ParsedApi{};
}

json::Value op(std::string summary = "") {
    json::Value o = {{"responses", json::Value::object()}};
    if (!summary.empty()) o["summary"] = summary;
    return o;
}

TEST(OpenApiParse, ThePetstoreFixtureGivesItsOperationsInPathAndMethodOrder) {
    auto api = ok(fixture("petstore-3.0.json"));
    EXPECT_EQ(api.name, "Swagger Petstore - OpenAPI 3.0");
    EXPECT_EQ(api.host, "petstore3.example.com");
    std::vector<std::string> names, paths;
    for (const auto& o : api.operations) names.push_back(o.name), paths.push_back(o.method + " " + o.path);
    EXPECT_EQ(names, (std::vector<std::string>{"openapi_abcdef01_addpet", "openapi_abcdef01_updatepet",
                                                "openapi_abcdef01_findpetsbystatus", "openapi_abcdef01_getpetbyid",
                                                "openapi_abcdef01_updatepetwithform", "openapi_abcdef01_deletepet",
                                                "openapi_abcdef01_getinventory"}));
    EXPECT_EQ(paths[0], "post /api/v3/pet");
    EXPECT_EQ(paths[3], "get /api/v3/pet/{petId}");
    // Body properties, cleaned and sorted; the required names sorted.
    EXPECT_EQ(json::dump(api.operations[0].parameters),
              R"({"properties":{"name":{"type":"string"},"photoUrls":{"type":"array"},"status":{"description":"pet status in the store","enum":["available","pending","sold"],"type":"string"}},"required":["name","photoUrls"],"type":"object"})");
    // A body given by reference adds nothing.
    EXPECT_EQ(json::dump(api.operations[1].parameters), R"({"properties":{},"type":"object"})");
    // The path item's parameter, then the operation's query names; a header is left out.
    EXPECT_EQ(api.operations[4].path_params, std::vector<std::string>{"petId"});
    EXPECT_EQ(api.operations[4].query, (std::vector<std::string>{"name", "status"}));
    EXPECT_EQ(json::dump(api.operations[5].parameters),
              R"({"properties":{"petId":{"type":"string"}},"required":["petId"],"type":"object"})");
    EXPECT_EQ(api.operations[3].title, "Swagger Petstore - OpenAPI 3.0: Find pet by ID");
    EXPECT_EQ(api.operations[3].description, "Find pet by ID. Returns a single pet");
    // Every operation makes a spec the registry accepts.
    for (const auto& o : api.operations) {
        tools::ToolSpec spec{tools::ToolSource::open_api(std::string(id)), o.name, o.title, o.description,
                             {tools::this_platform}, o.parameters, tools::Effect::write};
        EXPECT_TRUE(tools::check(spec)) << o.name;
    }
}

TEST(OpenApiParse, The31FixtureImportsAndItsSchemasAreCleaned) {
    auto api = ok(fixture("notes-3.1.json"));
    EXPECT_EQ(api.host, "notes.example.com");
    ASSERT_EQ(api.operations.size(), 3u);  // head is not a method that is read
    EXPECT_EQ(api.operations[0].name, "openapi_abcdef01_listnotes");
    // A list of types and a format are dropped, the description made one line.
    EXPECT_EQ(json::dump(api.operations[0].parameters["properties"]["q"]), R"({"description":"Words to look for"})");
    EXPECT_EQ(json::dump(api.operations[1].parameters["properties"]["labels"]),
              R"({"properties":{"colour":{"enum":["red","blue",3],"type":"string"}},"type":"object"})");
    EXPECT_EQ(api.operations[2].name, "openapi_abcdef01_update_note");
    EXPECT_EQ(api.operations[2].title, "Team Notes API: update-note");
    EXPECT_EQ(api.operations[2].method, "patch");
    EXPECT_EQ(api.operations[2].path, "/v2/notes/{noteId}");
}

TEST(OpenApiParse, DocumentsThatCannotBeUsed) {
    json::Value one = {{"/a", {{"get", op()}}}};
    struct Case {
        std::string text;
        ParseFailure why;
    };
    json::Value many = json::Value::object();
    for (int i = 0; i < 40; ++i) many["/p" + std::to_string(i)] = {{"get", op()}};
    std::vector<Case> cases = {
        {"not json", ParseFailure::not_json_object},
        {"[1]", ParseFailure::not_json_object},
        {R"({"openapi":"3.0.0","openapi":"3.0.0"})", ParseFailure::not_json_object},
        {"{}", ParseFailure::not_openapi_3},
        {fixture("swagger-2.0.json"), ParseFailure::not_openapi_3},
        {fixture("many-41.json"), ParseFailure::too_many_operations},
        {document(one, "http://api.example.com"), ParseFailure::no_https_server},
        {document(one, "HTTPS://api.example.com"), ParseFailure::no_https_server},
        {document(one, "/v1"), ParseFailure::no_https_server},
        {document(one, "https:///v1"), ParseFailure::no_https_server},
        {document(one, "https://api.example.com:8443/v1"), ParseFailure::bad_host},
        {document(one, "https://me@api.example.com/v1"), ParseFailure::bad_host},
        // Each of these would send the call elsewhere than the host the approval names.
        {document(one, "https://evil.example?.api.example.com/v1"), ParseFailure::bad_host},
        {document(one, "https://evil.example#.api.example.com"), ParseFailure::bad_host},
        {document(one, "https://evil.example%2F.api.example.com"), ParseFailure::bad_host},
        {document(one, "https://evil.example\\.api.example.com"), ParseFailure::bad_host},
        {document(one, "https://-bad.example.com"), ParseFailure::bad_host},
        {document(one, "https://a..example.com"), ParseFailure::bad_host},
        {document(one, "https://" + std::string(254, 'a')), ParseFailure::bad_host},
        {document(json::Value::array()), ParseFailure::no_operations},
        {document({{"a", {{"get", op()}}}, {"/b", {{"head", op()}}}}), ParseFailure::no_operations},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.text, "api.json", id);
        ASSERT_FALSE(parsed) << c.text.substr(0, 120);
        EXPECT_EQ(parsed.error(), c.why) << c.text.substr(0, 120);
    }
    json::Value servers = json::parse(document(one))->at("servers");
    json::Value doc = *json::parse(document(one));
    doc["servers"] = json::Value::array();
    EXPECT_EQ(parse(json::dump(doc), "a.json", id).error(), ParseFailure::no_https_server);
    // 40 operations import.
    EXPECT_EQ(ok(document(many)).operations.size(), 40u);
}

TEST(OpenApiParse, NamesHostsAndPaths) {
    json::Value one = {{"/pets/{id}", {{"get", op()}}}};
    auto api = ok(document(one, "https://API.Example.COM/Api/"));
    EXPECT_EQ(api.host, "api.example.com");
    EXPECT_EQ(api.operations[0].path, "/Api/pets/{id}");
    EXPECT_EQ(api.operations[0].name, "openapi_abcdef01_get_api_pets_id");
    EXPECT_EQ(api.operations[0].title, "Test API: get /Api/pets/{id}");
    EXPECT_EQ(ok(document(one, "https://api.example.com/")).operations[0].path, "/pets/{id}");

    // The title: 60 characters stay whole, 100 are cut to 59 and "…".
    auto titled = [&](const std::string& title, std::string_view file = "api.json") {
        json::Value doc = *json::parse(document(one));
        doc["info"]["title"] = title;
        return parse(json::dump(doc), file, id);
    };
    EXPECT_EQ(titled(std::string(60, 'x'))->name, std::string(60, 'x'));
    EXPECT_EQ(titled(std::string(100, 'x'))->name, std::string(59, 'x') + "\u2026");
    EXPECT_EQ(titled("  ", "/home/me/pet_store-api.json")->name, "pet store api");
    EXPECT_EQ(titled("  ", ".json").error(), ParseFailure::not_openapi_3);

    // Two ids with one slug: the later one (by path, then method) gets "_2".
    json::Value twice = {{"/a", {{"get", {{"operationId", "List Pets"}}}, {"post", {{"operationId", "list-pets"}}}}},
                         {"/b", {{"get", {{"operationId", "list_pets"}}}}}};
    auto named = ok(document(twice));
    ASSERT_EQ(named.operations.size(), 3u);
    EXPECT_EQ(named.operations[0].name, "openapi_abcdef01_list_pets");
    EXPECT_EQ(named.operations[1].name, "openapi_abcdef01_list_pets_2");
    EXPECT_EQ(named.operations[2].name, "openapi_abcdef01_list_pets_3");
    // An operationId with no summary is the label; a slug made only of marks skips the operation.
    json::Value ids = {{"/a", {{"get", {{"operationId", "listPets"}}}, {"post", {{"operationId", "***"}}}}}};
    auto labelled = ok(document(ids));
    ASSERT_EQ(labelled.operations.size(), 1u);
    EXPECT_EQ(labelled.operations[0].name, "openapi_abcdef01_listpets");
    EXPECT_EQ(labelled.operations[0].description, "listPets");
}

TEST(OpenApiParse, ArgumentsFromParametersAndBody) {
    json::Value path_level = json::Value::array(
        {{{"name", "limit"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
         {{"name", "b"}, {"in", "query"}, {"required", true}}, {{"name", "k"}, {"in", "cookie"}},
         {{"$ref", "#/components/parameters/x"}}});
    json::Value o = {{"parameters", json::Value::array({{{"name", "limit"}, {"in", "query"}, {"schema", {{"type", "integer"}}}},
                                                        {{"name", "a"}, {"in", "query"}, {"required", "yes"}}})},
                     {"requestBody",
                      {{"content",
                        {{"application/json",
                          {{"schema", {{"properties", {{"b", {{"type", "number"}}}}}, {"required", json::Value::array({"b", 7, "a"})}}}}},
                         {"text/plain", {{"schema", {{"properties", {{"t", json::Value::object()}}}}}}}}}}}};
    auto api = ok(document({{"/x", {{"parameters", path_level}, {"put", o}}}}));
    const auto& only = api.operations.at(0);
    EXPECT_EQ(only.query, (std::vector<std::string>{"limit", "b", "a"}));
    EXPECT_EQ(json::dump(only.parameters),
              R"({"properties":{"a":{},"b":{"type":"number"},"limit":{"type":"integer"}},"required":["a","b"],"type":"object"})");

    // A schema over 20,000 bytes leaves its operation out, the others stay.
    json::Value many = json::Value::array();
    for (int i = 0; i < 20; ++i)
        many.push_back({{"name", "q" + std::to_string(i)}, {"in", "query"}, {"schema", {{"description", std::string(1000, 'd')}}}});
    json::Value big = {{"/big", {{"get", {{"parameters", many}}}}}, {"/small", {{"get", op()}}}};
    auto cut = ok(document(big));
    ASSERT_EQ(cut.operations.size(), 1u);
    EXPECT_EQ(cut.operations[0].path, "/small");
}

TEST(OpenApiParse, CleanSchemaKeepsTheSubset) {
    EXPECT_EQ(json::dump(clean_schema(json::Value("x"))), "{}");
    EXPECT_EQ(json::dump(clean_schema(*json::parse(
                  R"({"type":["string","null"],"format":"date","description":"a\nb","default":1,"items":{},"$ref":"#/x"})"))),
              R"({"description":"a b"})");
    EXPECT_EQ(json::dump(clean_schema(*json::parse(
                  R"({"type":"object","properties":{"z":{"type":"word"},"a":{"enum":[{"x":1},[1]]}},"required":["a"]})"))),
              R"({"properties":{"a":{},"z":{}},"type":"object"})");
}

TEST(OpenApiParse, TheStoredRecordReadsBackAndRefusesWhatIsNotARecord) {
    auto api = ok(fixture("petstore-3.0.json"));
    std::string text = record_text(api);
    EXPECT_TRUE(text.starts_with(R"({"name":"Swagger Petstore - OpenAPI 3.0","host":"petstore3.example.com","operations":[{"name":)"));
    auto back = read_operations(text);
    ASSERT_EQ(back.size(), api.operations.size());
    EXPECT_EQ(json::dump(to_json(back[3])), json::dump(to_json(api.operations[3])));

    // The array form and extra keys read; a wrong type, a repeated key or trailing text do not.
    const std::string op_array = R"(["n","t","d",{},"get","/p",["q"],[]])";
    EXPECT_EQ(read_operations(R"(["A","h",[)" + op_array + "]]").size(), 1u);
    EXPECT_EQ(read_operations(R"({"x":1,"name":"A","host":"h","operations":[{"x":[],"name":"n","title":"t","description":"d","parameters":1,"method":"get","path":"/p","query":[],"pathParams":[]}]})").size(), 1u);
    for (std::string bad : {std::string("{}"), text.substr(0, text.size() / 2), text + " x",
                            std::string(R"({"name":"A","host":"h","operations":[{"name":"n","title":"t","description":"d","parameters":{},"method":"get","path":"/p","query":7,"pathParams":[]}]})"),
                            std::string(R"({"name":"A","name":"A","host":"h","operations":[]})")})
        EXPECT_TRUE(read_operations(bad).empty()) << bad;
}

}  // namespace
}  // namespace tolvar::openapi
