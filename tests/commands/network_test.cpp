// The network commands of the real app over its command socket: a consent
// question reaching a page and its answer, the ledger's pages, the
// preferences with their refusals, clearing and the export files.
#include <sys/stat.h>

#include <set>

#include "fixture.h"
#include "support/fake_hub.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;

class NetworkCommands : public RunningApp {
protected:
    static void SetUpTestSuite() {
        FakeHub& hub = shared_fake_hub();
        hub.set_untrusted_hosts({});
        hub.set_handler([](const HubRequest& r) {
            if (r.target.starts_with("/api/models?search="))
                return json_reply(R"([{"id":"Tiny/Tiny-Chat-GGUF","private":false,"tags":["gguf"],"pipeline_tag":"text-generation"}])");
            return json_reply("{}", 404);
        });
    }

    std::vector<fs::path> files_in(const fs::path& folder) {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
        return out;
    }
};

TEST_F(NetworkCommands, AHubQuestionReachesThePageIsAnsweredAndLeavesARow) {
    start();
    EXPECT_TRUE(ok("network_consent_events", {{"onEvent", channel(1)}}).is_null());
    EXPECT_TRUE(ok("network_events", {{"onEvent", channel(2)}}).is_null());

    // The default mode asks; the search waits for the person.
    const auto search = client->send("models_hub_search", {{"text", "tiny <b>chat</b>"}});
    ASSERT_TRUE(client->wait_for(1, [](const auto& frames) { return !frames.empty(); }, std::chrono::seconds(20)))
        << app->output();
    const json::Value question = client->frames(1)[0]["message"];
    EXPECT_EQ(question["host"], "huggingface.co") << question;
    EXPECT_EQ(question["purpose"], "internet_search") << question;
    EXPECT_EQ(question["waiting"], 0) << question;
    const std::string request_id = question["requestId"];
    ASSERT_TRUE(request_id.starts_with("consent-")) << question;

    // The search words may be edited, never to nothing; refusals leave the question waiting.
    EXPECT_EQ(question["exactText"], "tiny <b>chat</b>") << "the words stay text";
    EXPECT_EQ(question["editable"], true) << question;
    EXPECT_EQ(refused("network_consent_answer", {{"requestId", request_id}, {"decision", "edit"}}),
              invalid_setting("text", "an edit needs the words to send"));
    EXPECT_EQ(refused("network_consent_answer", {{"requestId", request_id}, {"decision", "allow_once"}, {"text", " \n"}}),
              invalid_setting("text", "an edited request cannot be empty"));
    shared_fake_hub().clear_requests();
    EXPECT_TRUE(
        ok("network_consent_answer", {{"requestId", request_id}, {"decision", "edit"}, {"text", "tiny chat"}}).is_null());
    // The edited words are asked about once more before they go.
    ASSERT_TRUE(client->wait_for(1, [](const auto& frames) { return frames.size() >= 2; }));
    const json::Value again = client->frames(1)[1]["message"];
    EXPECT_EQ(again["exactText"], "tiny chat") << again;
    EXPECT_TRUE(ok("network_consent_answer", {{"requestId", again["requestId"]}, {"decision", "allow_once"}}).is_null());
    auto found = client->wait(search, std::chrono::seconds(20));
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->ok) << found->value;
    const auto sent = shared_fake_hub().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].target.find("search=tiny%20chat"), std::string::npos) << "the edited words went: " << sent[0].target;
    // A second answer to the same question: it is no longer waiting.
    EXPECT_EQ(refused("network_consent_answer", {{"requestId", request_id}, {"decision", "deny"}}),
              (json::Value{{"kind", "unknown_consent_request"}, {"request_id", request_id}}));

    auto rows = ok("network_list");
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["host"], "huggingface.co");
    EXPECT_EQ(rows[0]["outcome"], "asked_and_confirmed") << rows[0];
    EXPECT_EQ(ok("network_get", {{"id", rows[0]["id"]}}), rows[0]);
    EXPECT_EQ(refused("network_get", {{"id", "no-such-row"}}), invalid_setting("id", "no such connection record"));
    ASSERT_TRUE(client->wait_for(2, [&](const auto& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [&](const json::Value& f) { return f["message"]["id"] == rows[0]["id"]; });
    })) << "the page listening to the ledger heard of the row";
    auto summary = ok("network_summary");
    EXPECT_EQ(summary["connections"], 1) << summary;
    EXPECT_TRUE(summary["clearedAtMs"].is_null()) << summary;
    // An empty filter is this session.
    EXPECT_EQ(ok("network_receipt", {{"filter", json::Value::object()}})["connections"], 1);
    EXPECT_EQ(ok("network_list", {{"range", "all"}, {"limit", 0}}).size(), 1u);
    EXPECT_FALSE(call("network_receipt", {{"filter", {{"fromMs", -1}}}}).ok);
    EXPECT_FALSE(call("network_receipt", {{"filter", {{"fromMs", 1.5}}}}).ok);
    EXPECT_EQ(ok("network_receipt", {{"filter", json::Value::array({"all", 0})}})["connections"], 1)
        << "the filter as its members in order";
    EXPECT_FALSE(call("network_list", {{"range", "month"}}).ok) << "an unknown range does not decode";

    // The row is in the store itself, as the tool reads it.
    const std::string listed = run_tool("network list " + data().string()).text;
    EXPECT_NE(listed.find(rows[0]["id"].get<std::string>()), std::string::npos) << listed;

    auto cleared = ok("network_clear");
    EXPECT_EQ(cleared, (json::Value{{"deleted", 1}}));
    EXPECT_TRUE(ok("network_list", {{"range", "all"}}).empty());
    EXPECT_TRUE(ok("network_summary")["clearedAtMs"].is_number()) << "the clearing's time is kept";
    EXPECT_EQ(ok("network_clear"), (json::Value{{"deleted", 0}})) << "an empty ledger clears too";
}

TEST_F(NetworkCommands, PreferencesChangeOneMemberAtATimeAndRefuseWhatMustAsk) {
    start({{"TOLVAR_TEST_CONSENT_QUESTIONS", "2"}});
    // Questions already waiting reach a page that starts listening, both at once.
    EXPECT_TRUE(ok("network_consent_events", {{"onEvent", channel(1)}}).is_null());
    ASSERT_TRUE(client->wait_for(1, [](const auto& frames) { return frames.size() >= 2; }));
    std::set<std::string> hosts;
    for (const auto& frame : client->frames(1)) hosts.insert(frame["message"]["host"].get<std::string>());
    EXPECT_EQ(hosts, (std::set<std::string>{"question-0.example", "question-1.example"}));
    for (const auto& frame : client->frames(1))
        EXPECT_TRUE(ok("network_consent_answer", {{"requestId", frame["message"]["requestId"]}, {"decision", "deny"},
                                                  {"text", "ignored"}})
                        .is_null());

    const auto before = ok("network_prefs_get");
    auto seen = ok("network_prefs_set", {{"recordsStartSeen", true}});
    auto expected = before;
    expected["recordsStartSeen"] = true;
    EXPECT_EQ(seen, expected);

    const struct {
        json::Value per_purpose;
        json::Value refusal;
    } refusals[] = {
        {{{"purpose", "cloud_provider"}, {"mode", "never_ask"}},
         invalid_setting("perPurpose", "chat text sent to a cloud provider always needs a yes")},
        {{{"purpose", "local_api"}, {"mode", "always_ask"}},
         invalid_setting("perPurpose", "local apps never connect out; there is nothing to ask")},
    };
    for (const auto& c : refusals) EXPECT_EQ(refused("network_prefs_set", {{"perPurpose", c.per_purpose}}), c.refusal);
    EXPECT_EQ(ok("network_prefs_get"), seen) << "a refusal changes nothing";

    auto set = ok("network_prefs_set", {{"perPurpose", json::Value::array({"web_search", "always_ask"})}});
    EXPECT_EQ(set["perPurpose"], (json::Value{{"web_search", "always_ask"}})) << set;
    EXPECT_EQ(ok("network_prefs_set", {{"perPurpose", {{"purpose", "web_search"}}}})["perPurpose"],
              json::Value::object());
    EXPECT_FALSE(call("network_prefs_set", {{"perPurpose", {{"mode", "never_ask"}}}}).ok) << "a purpose is required";
    EXPECT_FALSE(call("network_prefs_set", {{"blockAll", "yes"}}).ok);

    {
        auto conn = open_store();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->execute("INSERT INTO network_grant (host, purpose, granted_ms) VALUES ('huggingface.co', "
                                  "'internet_search', 5)"));
    }
    auto grants = ok("network_grants");
    ASSERT_EQ(grants.size(), 1u) << grants;
    EXPECT_EQ(grants[0]["host"], "huggingface.co");
    EXPECT_TRUE(ok("network_grant_revoke", {{"host", "huggingface.co"}, {"purpose", "internet_search"}}).is_null());
    EXPECT_TRUE(ok("network_grants").empty());

    auto preview = ok("web_consent_preview", {{"purpose", "web_search"}, {"text", "weather in <i>Oslo</i>"}});
    EXPECT_TRUE(preview.contains("text") && preview.contains("masked") && preview.contains("blocked")) << preview;
    EXPECT_EQ(json::dump(ok("web_consent_preview", {{"purpose", "web_search"}, {"text", "Call John Smith about the invoice"}})),
              R"({"text":"[name] about the invoice","masked":true,"unmasked":false,"blocked":null})");
    EXPECT_EQ(json::dump(ok("web_consent_preview", {{"purpose", "web_search"}, {"text", "Anna ana@example.com"}})),
              R"({"text":"[name] [email]","masked":true,"unmasked":false,"blocked":"nothing_left"})");
    EXPECT_EQ(ok("web_consent_preview", {{"purpose", "page_fetch"}, {"text", "http://pages.example.com/a"}})["blocked"],
              "not_public");
}

TEST_F(NetworkCommands, AnExportGoesOnlyToAFolderOutsideTheDataFolder) {
    start();
    TempDir out;
    const json::Value filter = {{"range", "all"}};
    auto save = [&](const fs::path& dest, std::string kind = "receipt") {
        return call("network_export_save", {{"dest", dest.string()}, {"kind", kind}, {"filter", filter}});
    };
    auto refusal = [](std::string_view detail) { return json::Value{{"detail", detail}, {"kind", "storage_failure"}}; };

    fs::create_directory(out.path() / "inside-link-target");
    fs::create_directory_symlink(data(), out.path() / "to-data");
    fs::create_symlink(out.path() / "elsewhere.pdf", out.path() / "linked.pdf");
    const struct {
        fs::path dest;
        std::string kind;
        std::string_view detail;
    } refused_places[] = {
        {data(), "receipt", "the place is inside Tolvar's own folder"},
        {data() / "logs", "csv", "the place is inside Tolvar's own folder"},
        {out.path() / "to-data", "csv", "the place is inside Tolvar's own folder"},
        {out.path() / "missing", "receipt", "the folder does not exist"},
        {out.path() / "missing" / "r.pdf", "pdf", "the folder does not exist"},
        {out.path() / "linked.pdf", "pdf", "the file cannot be saved through a symbolic link"},
    };
    for (const auto& c : refused_places) {
        auto reply = save(c.dest, c.kind);
        EXPECT_FALSE(reply.ok) << c.dest;
        EXPECT_EQ(reply.value, refusal(c.detail)) << c.dest;
    }
    EXPECT_FALSE(fs::exists(out.path() / "elsewhere.pdf")) << "nothing written through the link";
    EXPECT_EQ(files_in(out.path()).size(), 3u) << "no file left beside the test's own";

    // The page asks before it saves; a plain local folder is not synced away.
    EXPECT_EQ(ok("memory_export_check_cloud_folder", {{"destination", out.path().string()}}), false);
    EXPECT_EQ(ok("memory_export_check_cloud_folder", {{"destination", (out.path() / "Dropbox").string()}}), true);

    auto first = save(out.path());
    ASSERT_TRUE(first.ok) << first.value;
    const std::string path = first.value["savedPath"];
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("tolvar-network-receipt-")) << path;
    EXPECT_EQ(fs::path(path).parent_path(), fs::canonical(out.path()));
    EXPECT_TRUE(fs::is_regular_file(path));
    auto second = save(out.path());
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_NE(second.value["savedPath"], first.value["savedPath"]);
    auto pdf = save(out.path() / "Receipt.PDF", "pdf");
    ASSERT_TRUE(pdf.ok) << pdf.value;
    EXPECT_EQ(pdf.value["savedPath"], (out.path() / "Receipt.PDF").string());
    EXPECT_EQ(save(out.path(), "html").value, invalid_setting("kind", "unknown export kind html"));
    EXPECT_EQ(save("content://picked/doc").value,
              refusal("Tolvar could not save this file. This place cannot be written to here."));
    for (const auto& entry : fs::recursive_directory_iterator(data()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tolvar-")) << entry.path();
}

}  // namespace
}  // namespace tolvar::testing
