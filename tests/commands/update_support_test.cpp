// The update and support commands in the real app against the fake hub as
// update host and support desk: a look-up and its remembered offer, installs
// that cannot go in, the one automatic look-up per run; a message submitted
// and retried, the diagnostics guard, the limit and the mail fallback.
#include <chrono>
#include <thread>

#include "fixture.h"
#include "inference/subprocess.h"
#include "support/fake_hub.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_minisign(std::vector<std::string> args) {
    auto done = inference::subprocess::output_with_timeout({"minisign", std::move(args)}, 30s);
    EXPECT_TRUE(done && done->status == 0) << "minisign failed";
    return done ? done->stdout_text : std::string();
}

class UpdateAndSupport : public RunningApp {
protected:
    void SetUp() override {
        RunningApp::SetUp();
        FakeHub& hub = shared_fake_hub();
        hub.set_untrusted_hosts({});
        hub.clear_requests();
        run_minisign({"-G", "-W", "-f", "-p", (keys / "k.pub").string(), "-s", (keys / "k.key").string()});
        write_file(keys / "pkg.tar.gz", "not really a package");
        run_minisign({"-S", "-s", (keys / "k.key").string(), "-m", (keys / "pkg.tar.gz").string()});
        signature = read_file(keys / "pkg.tar.gz.minisig");
        std::string pub = read_file(keys / "k.pub");
        public_key = pub.substr(pub.find('\n') + 1);
        while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
        hub.set_handler([this](const HubRequest& r) {
            if (r.target.starts_with("/update/stable.json"))
                return json_reply(json::dump(json::Value{
                    {"version", "99.0.0"},
                    {"platforms",
                     {{"linux-x86_64", {{"url", "https://download.tolvar.app/pkg.tar.gz"}, {"signature", signature}}}}}}));
            if (r.target == "/pkg.tar.gz") return file_reply(r, read_file(keys / "pkg.tar.gz"));
            if (r.target == "/intake/v1/ticket") return json_reply(R"({"ticket_ref":"T-9"})", desk_status.load());
            return json_reply("{}", 404);
        });
        fs::create_directories(bin.path());
        write_script(bin.path() / "xdg-open", "printf '%s' \"$1\" > " + (bin.path() / "opened.txt").string(), true);
    }
    std::map<std::string, std::string> env() const {
        return {{"TOLVAR_TEST_UPDATE_KEY", public_key}, {"PATH", bin.path().string() + ":" + std::getenv("PATH")}};
    }

    TempDir keys, bin;
    std::string signature, public_key;
    std::atomic<int> desk_status{201};
};

TEST_F(UpdateAndSupport, ALookUpIsRememberedAndAnInstallThatCannotSwapSaysWhy) {
    start(env());
    EXPECT_EQ(ok("update_install_now"), (json::Value{{"kind", "failed"}})) << "nothing offered yet";
    auto found = ok("update_check_now");
    EXPECT_EQ(found["kind"], "newer");
    EXPECT_EQ(found["platform"], "linux");
    EXPECT_EQ(found["package"]["url"], "https://download.tolvar.app/pkg.tar.gz");

    // The signature holds, but a build run from a build tree has no app
    // folder to swap: the installer's reason comes back.
    EXPECT_EQ(ok("update_install_now"), (json::Value{{"kind", "failed"}, {"reason", "this app has no bundle"}}));
    EXPECT_TRUE(fs::is_empty(data() / "updates")) << "the failed package is deleted";
    write_file(keys / "pkg.tar.gz", "changed after signing");
    EXPECT_EQ(ok("update_install_now"),
              (json::Value{{"kind", "bad_signature"},
                           {"sentence", "This update is not signed by Tolvar. It was not installed."}}));
    EXPECT_TRUE(fs::is_empty(data() / "updates"));
    EXPECT_EQ(ok("update_install_decline"), (json::Value{{"kind", "declined"}}));
    EXPECT_EQ(ok("update_install_now"), (json::Value{{"kind", "failed"}})) << "declining drops the offer";

    // Onboarding is not done in this store: the run's one automatic look-up
    // is used up without a request.
    shared_fake_hub().clear_requests();
    EXPECT_EQ(ok("update_start_check"), (json::Value{{"ran", false}}));
    ASSERT_TRUE(ok("settings_set", {{"patch", {{"onboardingDone", true}}}}).is_object());
    EXPECT_EQ(ok("update_start_check"), (json::Value{{"ran", false}}));
    EXPECT_TRUE(shared_fake_hub().requests().empty());
}

TEST_F(UpdateAndSupport, AMessageIsSubmittedRetriedAndMailedAsTheSupportCommandsSay) {
    start(env());
    const std::string diagnostics = ok("support_diagnostics");
    EXPECT_TRUE(diagnostics.starts_with("App version: 0.1.0\nSystem: linux ")) << diagnostics;
    EXPECT_TRUE(diagnostics.ends_with("\nModel in use: none")) << diagnostics;

    json::Value message = {{"email", "ada@example.org"}, {"topic", "problem"}, {"message", "It froze."},
                           {"attachDiagnostics", true}, {"diagnostics", diagnostics + " "}};
    auto changed = refused("support_submit", message);
    EXPECT_EQ(changed["key"], "support.diagnostics") << changed;
    EXPECT_EQ(changed["reason"], "The diagnostics changed. Review them again.");
    EXPECT_TRUE(refused("support_submit", {{"email", "a@b.co"}, {"topic", "gossip"}, {"message", "x"},
                                           {"attachDiagnostics", false}, {"diagnostics", nullptr}})
                    .dump()
                    .find("topic") != std::string::npos);

    desk_status = 503;
    message["diagnostics"] = diagnostics;
    auto queued = ok("support_submit", message);
    EXPECT_EQ(queued["state"], "queued");
    EXPECT_EQ(queued["problem"], "busy");
    EXPECT_EQ(ok("support_pending").size(), 1u);
    auto draft = ok("support_draft", {{"id", queued["id"]}});
    EXPECT_EQ(draft, (json::Value{{"email", "ada@example.org"}, {"topic", "problem"}, {"message", "It froze."},
                                  {"attachDiagnostics", true}}));

    desk_status = 201;
    auto flushed = ok("support_flush");
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0]["state"], "sent");
    EXPECT_EQ(flushed[0]["ticketRef"], "T-9");
    EXPECT_TRUE(ok("support_draft", {{"id", queued["id"]}}).is_null()) << "a sent message is no draft";
    EXPECT_TRUE(ok("support_limit").is_null());
    auto gone = refused("support_discard", {{"id", queued["id"]}});
    EXPECT_EQ(gone["reason"], "That message is not waiting to be sent.");

    auto mail = ok("support_mail_fallback", {{"subject", "Help me"}, {"message", "Line one\nété"}});
    EXPECT_EQ(mail["copied"], "Line one\nété\n\nApp version: 0.1.0");
    EXPECT_EQ(mail["mailto"], "mailto:support@tolvar.app?subject=Help%20me&body=Line%20one%0D%0A%C3%A9t%C3%A9%0D%0A%0D%0A"
                              "App%20version%3A%200.1.0");
    EXPECT_EQ(ok("support_open_mailto", {{"mailto", "mailto:support@tolvar.app?subject=a&body=b&cc=c"}}), false);
    EXPECT_FALSE(fs::exists(bin.path() / "opened.txt")) << "a link that is not a support mailto is never opened";
    EXPECT_EQ(ok("support_open_mailto", {{"mailto", mail["mailto"]}}), true);
    EXPECT_EQ(read_file(bin.path() / "opened.txt"), mail["mailto"].get<std::string>());
}

}  // namespace
}  // namespace tolvar::testing
