// The API and webhook verbs of the developer tool, run as their own process
// on a data folder, reaching the fake hub on 127.0.0.1 through the test seam.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include "openapi/fixture.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

const auto quote = shell_quote;

// Members are built in the order written, so `d` can read the path of `dir`. The hub is shared
// between tests: each Folder forgets the requests recorded so far and sets its own handler, so
// what an earlier test left there does not count here.
struct Folder {
    TempDir dir;
    std::string d = dir.path().string();
    FakeHub& hub = shared_fake_hub();

    Folder() {
        hub.clear_requests();
        // The two failing targets and the hang-up are picked out first; any other target is echoed
        // back with its method. That echo lets a test read the exact path the tool sent.
        hub.set_handler([](const HubRequest& r) -> HubReply {
            if (r.target.starts_with("/api/v3/store/inventory")) return json_reply("", 500);
            if (r.target == "/missing") return json_reply("", 404);
            if (r.target == "/hangup") return HubReply{.hang_up = true};
            return json_reply(json::dump(json::Value{{"target", r.target}, {"method", r.method}}));
        });
    }
    // A tool ended by a signal gives -1, which no expected exit status here equals, so a crash
    // cannot pass for a refusal with status 1.
    std::pair<int, json::Value> run(const std::string& line) {
        auto r = run_tool(line);
        return {WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1, r.json};
    }
    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // the path is handed to the tool.
    std::string file(const std::string& name, const std::string& text) {
        auto path = (dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// Errors come in more than one shape: "reason" is taken first, then "error", and failing both the
// whole value is dumped so a failed comparison still shows it.
std::string reason(const json::Value& error) { return error.value("reason", error.value("error", json::dump(error))); }

TEST(ApiTool, ImportCallAndDeleteFromAShell) {
    Folder f;
    // The capitals in the extension are deliberate input: the import has to take ".JSON" as it
    // takes ".json".
    auto [status, api] = f.run("api import " + quote(f.d) + " " + quote(f.file("Petstore.JSON", openapi::fixture("petstore-3.0.json"))));
    ASSERT_EQ(status, 0) << json::dump(api);
    EXPECT_EQ(api["host"], "petstore3.example.com");
    const std::string id = api["id"];
    // An operation's name carries the first eight characters of the API's id and the operation in
    // lower case.
    const std::string by_id = "openapi_" + id.substr(0, 8) + "_getpetbyid";

    auto [called, out] = f.run("api call " + quote(f.d) + " " + by_id + " " + quote(R"({"petId":"a/b"})") + " --answer allow_once");
    ASSERT_EQ(called, 0) << json::dump(out);
    // `text` is the hub's echo as a string, so it is parsed a second time. The slash in "a/b" must
    // arrive as %2F: left bare, it would split the one parameter into two path segments.
    EXPECT_EQ(json::parse(out["text"].get<std::string>())->at("target"), "/api/v3/pet/a%2Fb");
    EXPECT_EQ(out["describe"], R"(Send Swagger Petstore - OpenAPI 3.0: Find pet by ID to petstore3.example.com with {"petId":"a/b"})");

    auto [failed, error] = f.run("api call " + quote(f.d) + " openapi_" + id.substr(0, 8) + "_getinventory {} --answer allow_once");
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(error["error"], "the API answered with an error (500)");

    // Local only: refused, and nothing reaches the service.
    ASSERT_EQ(f.run("sql " + quote(f.d) + " " +
                    quote("INSERT INTO setting (key, value_json, updated_at) VALUES ('local_only', 'true', 'x')")).first, 0);
    // The two calls above did reach the hub; without this clearing, the check for no requests
    // below would fail on them.
    f.hub.clear_requests();
    // Even the answer "always" must not get past the local_only setting.
    auto [blocked, refusal] = f.run("api call " + quote(f.d) + " " + by_id + " " + quote(R"({"petId":"1"})") + " --answer always");
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(refusal["error"], "connections are blocked");
    EXPECT_TRUE(f.hub.requests().empty());

    auto [listed_status, listed] = f.run("api list " + quote(f.d));
    // The size is asserted, not just expected, because the next line indexes the first entry.
    ASSERT_EQ(listed["apis"].size(), 1u);
    EXPECT_EQ(listed["apis"][0]["operations"].size(), 7u);
    EXPECT_EQ(f.run("api delete " + quote(f.d) + " " + id).first, 0);
    auto [again, unknown] = f.run("api delete " + quote(f.d) + " " + id);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(reason(unknown), "there is no API with that id");
}

TEST(ApiTool, FilesTheImportRefuses) {
    Folder f;
    // One byte either side of the limit: 2 * 1024 * 1024 is 2097152 bytes, which is still read and
    // then fails as nothing but spaces, while 2097153 is refused for its size.
    const std::string big = f.file("big.json", std::string(2 * 1024 * 1024 + 1, ' '));
    const std::string edge = f.file("edge.json", std::string(2 * 1024 * 1024, ' '));
    // The target is relative and so is looked up in the link's own folder, which makes the link
    // point at itself.
    std::filesystem::create_symlink("loop.json", f.dir.path() / "loop.json");
    struct Case {
        std::string path, reason;
    };
    const std::string unusable = "That file is not a usable OpenAPI description.";
    // Building this list writes the files, each in the same folder, so their names must differ.
    // The rows go from refusals on size, name and reading to files that are read and then found
    // unusable.
    std::vector<Case> cases = {
        {big, "the file is larger than 2 MB; an OpenAPI description that big is not read"},
        {edge, unusable},  // read, and then not usable
        {f.file("notes.json.txt", "{}"), "pick an OpenAPI description saved as a .json file"},
        {f.file("json", "{}"), "pick an OpenAPI description saved as a .json file"},
        {f.file(".json", "{}"), unusable},  // five bytes is a name
        {(f.dir.path() / "absent.json").string(), "the file could not be read: no file"},
        {(f.dir.path() / "loop.json").string(), "the file could not be read: a link that leads round in a loop, to no file"},
        {f.file("plain", "{}") + "/inside.json",
         "the file could not be read: no file: a part of its path is a file, not a folder"},
        {f.file("bad-utf8.json", "{\"openapi\":\"3.0.0\xff\"}"), "the file could not be read: it is not UTF-8 text"},
        {f.file("swagger.json", openapi::fixture("swagger-2.0.json")), unusable},
        {f.file("many.json", openapi::fixture("many-41.json")), unusable},
        {f.file("plain.json", openapi::document({{"/a", {{"get", json::Value::object()}}}}, "http://api.example.com")), unusable},
        {f.file("host.json", openapi::document({{"/a", {{"get", json::Value::object()}}}}, "https://a.example?b.example.com")), unusable},
    };
    for (const auto& c : cases) {
        auto [status, error] = f.run("api import " + quote(f.d) + " " + quote(c.path));
        EXPECT_EQ(status, 1) << c.path;
        EXPECT_EQ(reason(error), c.reason) << c.path;
        EXPECT_EQ(error.value("key", ""), "api.file") << c.path;
    }
    // No refused import may leave an entry behind.
    EXPECT_TRUE(f.run("api list " + quote(f.d)).second["apis"].empty());
}

TEST(WebhookTool, AddFireAndTheOutcomes) {
    Folder f;
    // The order of these pairs is the order of the indexes 0 to 2 checked after the fire.
    for (auto [name, path] : {std::pair{"ok", "/ok"}, {"missing", "/missing"}, {"hangup", "/hangup"}}) {
        auto body = json::dump(json::Value{{"name", name}, {"url", std::string("https://hooks.example.com") + path},
                                           {"events", json::Value::array({"reply_finished"})}});
        auto [status, added] = f.run("webhook add " + quote(f.d) + " " + quote(body) + " --answer always");
        ASSERT_EQ(status, 0) << json::dump(added);
    }
    auto [refused_status, refused] = f.run("webhook add " + quote(f.d) + " " +
                                           quote(R"({"name":"","url":"https://hooks.example.com/x","events":["memory_saved"]})"));
    EXPECT_EQ(reason(refused), "Use a name of 1 to 60 characters.");
    auto [fired, listed] = f.run("webhook fire " + quote(f.d) + " reply_finished " + quote(R"({"outcome":"ok","model":"local/m"})") +
                                 " --answer always");
    // Firing ends with status 0 although two of the three deliveries go wrong; each outcome is
    // told by its own webhook's lastStatus.
    ASSERT_EQ(fired, 0) << json::dump(listed);
    EXPECT_EQ(listed["max"], 20);
    ASSERT_EQ(listed["webhooks"].size(), 3u);
    EXPECT_EQ(listed["webhooks"][0]["lastStatus"], "200");
    EXPECT_EQ(listed["webhooks"][1]["lastStatus"], "404");
    // The hub hung up without a reply, so there is no HTTP status to record and a word stands in
    // its place.
    EXPECT_EQ(listed["webhooks"][2]["lastStatus"], "no_answer");
    auto [_, sample] = f.run("webhook preview memory_saved");
    // The sample's time is fixed at the epoch, so the whole text can be compared.
    EXPECT_EQ(json::dump(sample), R"({"at":"1970-01-01T00:00:00Z","event":"memory_saved","kind":"assertion"})");
    const std::string id = listed["webhooks"][0]["id"];
    EXPECT_EQ(f.run("webhook remove " + quote(f.d) + " " + id).second, true);
    // Removing an id that is gone answers false, unlike "api delete", which fails with a reason.
    EXPECT_EQ(f.run("webhook remove " + quote(f.d) + " " + id).second, false);
}

}  // namespace
}  // namespace tolvar::testing
