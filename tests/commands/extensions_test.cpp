// The webhook and API-import commands in the running app: lists with their
// limits, a webhook added after its consent question (answered over the
// socket), imports of the fixture files and their refusals, deletes.
#include "fixture.h"
#include "support/fake_hub.h"

namespace tolvar::testing {
namespace {

class ExtensionCommands : public RunningApp {};

// Built from the source folder set at compile time, so the tests find the files whatever folder
// they are run from.
std::string fixture_file(const std::string& name) {
    return std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/openapi/" + name;
}

TEST_F(ExtensionCommands, WebhooksAndApisOverTheSocket) {
    shared_fake_hub().set_handler([](const HubRequest&) { return json_reply("{}"); });
    start();
    EXPECT_EQ(ok("webhooks_list"), (json::Value{{"webhooks", json::Value::array()}, {"max", 20}}));
    // The sample has a fixed time, the Unix epoch, which lets the whole object be compared.
    EXPECT_EQ(ok("webhooks_preview", {{"event", "memory_saved"}}),
              (json::Value{{"at", "1970-01-01T00:00:00Z"}, {"event", "memory_saved"}, {"kind", "assertion"}}));
    // An event name the app does not know is an error; the known one used below is
    // "reply_finished".
    EXPECT_FALSE(call("webhooks_preview", {{"event", "reply_done"}}).ok);

    const json::Value hook = {{"name", "Home log"}, {"url", "https://hooks.example.com/log"},
                              {"events", json::Value::array({"reply_finished"})}};
    // Differs from the good webhook only in its scheme, so the refusal can come from nothing else.
    auto http = hook;
    http["url"] = "http://hooks.example.com/log";
    EXPECT_EQ(refused("webhook_add", {{"webhook", http}}),
              invalid_setting("webhook", "Use an address that starts with https://."));

    // The question carries the sample of the first event; "always" adds it.
    EXPECT_TRUE(ok("network_consent_events", {{"onEvent", channel(1)}}).is_null());
    // Sent without waiting: the reply comes only after the question is answered, so waiting here
    // would leave nobody to answer it.
    const auto adding = client->send("webhook_add", {{"webhook", hook}});
    ASSERT_TRUE(client->wait_for(1, [](const auto& frames) { return !frames.empty(); }, std::chrono::seconds(20)))
        << app->output();
    const json::Value question = client->frames(1)[0]["message"];
    EXPECT_EQ(question["host"], "hooks.example.com") << question;
    // Looks for one pair inside the text, so the sample's other values may vary.
    EXPECT_NE(question["exactText"].get<std::string>().find(R"("event":"reply_finished")"), std::string::npos) << question;
    // The answer must carry the requestId from the question, which ties it to the waiting
    // webhook_add.
    EXPECT_TRUE(ok("network_consent_answer", {{"requestId", question["requestId"]}, {"decision", "always"}}).is_null());
    auto added = client->wait(adding, std::chrono::seconds(20));
    ASSERT_TRUE(added && added->ok) << (added ? added->value : json::Value());
    EXPECT_EQ(added->value["name"], "Home log");
    // A webhook that has just been added has no delivery status yet.
    EXPECT_TRUE(added->value["lastStatus"].is_null());
    const std::string hook_id = added->value["id"];
    EXPECT_EQ(ok("webhooks_list")["webhooks"].size(), 1u);
    EXPECT_EQ(ok("webhook_remove", {{"id", hook_id}}), true);
    // Removing an id that is already gone answers false and is no error, whereas api_delete below
    // refuses an unknown id.
    EXPECT_EQ(ok("webhook_remove", {{"id", hook_id}}), false);

    // APIs: an import, the list, a delete and the refusals.
    EXPECT_EQ(ok("apis_list"), (json::Value{{"apis", json::Value::array()}, {"maxNameChars", 60}}));
    auto api = ok("api_import", {{"path", fixture_file("petstore-3.0.json")}});
    EXPECT_EQ(api["host"], "petstore3.example.com") << api;
    EXPECT_EQ(api["operations"].size(), 7u);
    // The import is kept in the list, not just returned to the caller.
    EXPECT_EQ(ok("apis_list")["apis"].size(), 1u);
    // The file exists and can be named, but its older Swagger 2.0 format is not accepted.
    EXPECT_EQ(refused("api_import", {{"path", fixture_file("swagger-2.0.json")}}),
              invalid_setting("api.file", "That file is not a usable OpenAPI description."));
    // An empty path gets its own text, different from that for a file which was read and found
    // unusable.
    EXPECT_EQ(refused("api_import", {{"path", ""}}),
              invalid_setting("api.file", "pick an OpenAPI description saved as a .json file"));
    EXPECT_TRUE(ok("api_delete", {{"id", api["id"]}}).is_null());
    EXPECT_EQ(refused("api_delete", {{"id", api["id"]}}), invalid_setting("api.id", "there is no API with that id"));
    // Zero also shows that neither refused import left an entry behind.
    EXPECT_EQ(ok("apis_list")["apis"].size(), 0u);
}

}  // namespace
}  // namespace tolvar::testing
