// Imported operations called for real: the store and the service on a
// migrated store file, each call through the gated transport (real ledger,
// scripted consent) to the fake hub on 127.0.0.1, which serves the fixture
// APIs: an echo, a 500 and an answer of 2 MB.
#include <gtest/gtest.h>

#include "egress/gated_fixture.h"
#include "openapi/fixture.h"
#include "openapi/service.h"
#include "openapi/tool.h"

namespace tolvar::openapi {
namespace {

using testing::HubReply;
using testing::HubRequest;

struct ApiCalls : egress::GatedFixture {
    LockedRegistry tools;
    std::shared_ptr<ApiService> service = std::make_shared<ApiService>(db, shared_gated, tools.change());

    void SetUp() override {
        GatedFixture::SetUp();
        mode(network::ConsentMode::never_ask);
        hub.set_handler([](const HubRequest& r) -> HubReply {
            if (r.target.starts_with("/api/v3/store/inventory")) return testing::json_reply("server trouble " + std::string(300, 'x'), 500);
            if (r.target.starts_with("/api/v3/pet/findByStatus")) {
                HubReply big;
                big.synthetic_size = 2 * 1024 * 1024;
                return big;
            }
            if (r.target.starts_with("/api/v3/pet/404")) return testing::json_reply("", 404);
            if (r.target.starts_with("/api/v3/pet/exact")) return testing::json_reply(std::string(200'000, 'e'));
            if (r.target.starts_with("/api/v3/pet/over")) return testing::json_reply(std::string(200'001, 'o'));
            json::Value echo = {{"method", r.method}, {"target", r.target}, {"host", r.host}, {"body", r.body}};
            return testing::json_reply(json::dump(echo));
        });
    }
    StoredApi petstore() {
        auto added = service->add("petstore-3.0.json", fixture("petstore-3.0.json"));
        EXPECT_TRUE(added) << (added ? "" : added.error().message());
        return added ? *added : StoredApi{};
    }
    tools::ToolPtr tool(const StoredApi& api, std::string_view slug) {
        std::lock_guard guard(tools.lock);
        const tools::ToolPtr* found = tools.registry.find("openapi_" + api.id.substr(0, 8) + "_" + std::string(slug));
        EXPECT_TRUE(found) << slug;
        return found ? *found : nullptr;
    }
    tools::RunResult call(const tools::ToolPtr& t, const std::string& arguments) {
        return t->run(tools::CallContext{}, *json::parse(arguments));
    }
};

TEST_F(ApiCalls, PathQueryAndBodyGoOutAsTheToolSays) {
    auto api = petstore();
    ASSERT_EQ(api.id.size(), 32u);
    EXPECT_EQ(tools.names().size(), 7u);

    auto by_id = tool(api, "getpetbyid");
    EXPECT_EQ(by_id->spec().effect, tools::Effect::write);
    EXPECT_EQ(by_id->describe(*json::parse(R"({"petId":"a/b"})")),
              R"(Send Swagger Petstore - OpenAPI 3.0: Find pet by ID to petstore3.example.com with {"petId":"a/b"})");
    auto got = call(by_id, R"({"petId":"a/b","extra":"dropped"})");
    ASSERT_TRUE(got) << got.error();
    auto echo = *json::parse(got->text);
    EXPECT_EQ(echo["target"], "/api/v3/pet/a%2Fb");
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["host"], "petstore3.example.com");
    EXPECT_EQ(echo["body"], "");
    EXPECT_EQ(got->summary, "Swagger Petstore - OpenAPI 3.0 answered (" + std::to_string(got->text.size()) + " characters)");
    auto row = only_row();
    EXPECT_EQ(row.purpose, network::NetPurpose::openapi_call);
    EXPECT_EQ(row.host, "petstore3.example.com");
    EXPECT_EQ(row.detail, "Swagger Petstore - OpenAPI 3.0, " + by_id->spec().name);

    // Query values encoded; a POST whose arguments all went elsewhere sends {}.
    auto form = call(tool(api, "updatepetwithform"), R"({"petId":7,"name":"a b&c","status":true})");
    ASSERT_TRUE(form) << form.error();
    echo = *json::parse(form->text);
    EXPECT_EQ(echo["target"], "/api/v3/pet/7?name=a%20b%26c&status=true");
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["body"], "{}");
    EXPECT_EQ(hub.requests().back().header("content-type"), "application/json");

    // The body: every other argument, sorted by name, values unchanged.
    auto add = call(tool(api, "addpet"), R"({"status":"sold","name":"Rex","photoUrls":["u"],"extra":{"z":1,"a":2}})");
    ASSERT_TRUE(add) << add.error();
    EXPECT_EQ(json::parse(add->text)->at("body"), R"({"extra":{"z":1,"a":2},"name":"Rex","photoUrls":["u"],"status":"sold"})");
    EXPECT_EQ(json::parse(call(tool(api, "updatepet"), "{}")->text)->at("method"), "PUT");
    EXPECT_EQ(json::parse(call(tool(api, "deletepet"), R"({"petId":"1"})")->text)->at("method"), "DELETE");
}

TEST_F(ApiCalls, ErrorsAndAnswersTooLarge) {
    auto api = petstore();
    auto server_error = call(tool(api, "getinventory"), "{}");
    ASSERT_FALSE(server_error);
    EXPECT_EQ(server_error.error(), "the API answered with an error (500): server trouble " + std::string(145, 'x') + "\u2026");
    auto by_id = tool(api, "getpetbyid");
    EXPECT_EQ(call(by_id, R"({"petId":"404"})").error(), "the API answered with an error (404)");
    EXPECT_EQ(call(tool(api, "findpetsbystatus"), "{}").error(), "the API's answer was too large");
    EXPECT_EQ(call(by_id, R"({"petId":"over"})").error(), "the API's answer was too large");
    auto exact = call(by_id, R"({"petId":"exact"})");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->text.size(), 200'000u);
}

TEST_F(ApiCalls, LocalOnlyAndADeclinedQuestionSendNothing) {
    auto api = petstore();
    auto by_id = tool(api, "getpetbyid");
    hub.clear_requests();
    exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('local_only', 'true', 'x')");
    EXPECT_EQ(call(by_id, R"({"petId":"1"})").error(), "connections are blocked");
    exec("DELETE FROM setting WHERE key = 'local_only'");
    mode(network::ConsentMode::always_ask);
    window->then(network::ConsentDecision::deny);
    EXPECT_EQ(call(by_id, R"({"petId":"1"})").error(), "you declined the connection");
    ASSERT_EQ(window->asked.size(), 1u);
    EXPECT_TRUE(window->asked[0].exact_text.starts_with(
        "Tolvar will connect to petstore3.example.com (Swagger Petstore - OpenAPI 3.0) for an API you imported."));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ApiCalls, TheStoreAndTheServiceKeepTheRegistryInStep) {
    auto first = petstore();
    auto second = service->add("Notes.JSON", fixture("notes-3.1.json"));
    ASSERT_TRUE(second);
    EXPECT_NE(first.id, second->id);
    EXPECT_EQ(tools.names().size(), 10u);

    // Listed by lower-cased name, then id; an unreadable record lists with no operations.
    auto again = service->add("b.json", fixture("petstore-3.0.json"));
    ASSERT_TRUE(again);
    exec("UPDATE api SET spec_json = '{}' WHERE id = '" + again->id + "'");
    auto listed = service->list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].name, "Swagger Petstore - OpenAPI 3.0");
    EXPECT_EQ((*listed)[2].name, "Team Notes API");
    EXPECT_LT((*listed)[0].id, (*listed)[1].id);
    for (const auto& a : *listed)
        EXPECT_EQ(a.operations.empty(), a.id == again->id) << a.id;
    auto page = to_json(listed->back());
    EXPECT_EQ(page.begin().key(), "id");
    EXPECT_TRUE(page["addedMs"].get<std::int64_t>() > 0);
    EXPECT_EQ(list_json(*listed)["maxNameChars"], 60);

    // A fresh registry loads the stored tools; the unreadable one offers none.
    LockedRegistry fresh;
    ApiService loader(db, shared_gated, fresh.change());
    EXPECT_EQ(loader.load(), 3u);
    EXPECT_EQ(fresh.names().size(), 10u);

    // Delete unregisters; a second delete is refused and changes nothing.
    ASSERT_TRUE(service->remove(first.id));
    EXPECT_EQ(tools.names().size(), 10u);  // 7 + 3 + the 7 of the third, less the first's 7
    auto twice = service->remove(first.id);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind(), "invalid_setting");
    EXPECT_NE(twice.error().message().find("there is no API with that id"), std::string::npos);
    service->unload_all();
    EXPECT_TRUE(tools.names().empty());

    // Refusals leave no row.
    auto big = service->add("big.json", std::string(2 * 1024 * 1024 + 1, ' '));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(),
              "setting api.file was not changed: the file is larger than 2 MB; an OpenAPI description that big is not read");
    auto edge = service->add("edge.json", fixture("petstore-3.0.json") + std::string(2 * 1024 * 1024 - fixture("petstore-3.0.json").size(), ' '));
    EXPECT_TRUE(edge) << (edge ? "" : edge.error().message());
    for (auto name : {"swagger-2.0.json", "many-41.json"}) {
        auto refused = service->add(name, fixture(name));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().message(), "setting api.file was not changed: That file is not a usable OpenAPI description.");
    }
    EXPECT_EQ(service->list()->size(), 3u);
}

}  // namespace
}  // namespace tolvar::openapi
