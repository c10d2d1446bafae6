// The settings sections that talk to the app's local API keys, the support
// desk and the update feed, in the real app under Xvfb over WebDriver, with
// the fake hub as support desk and update host, in English and Arabic: a
// key is made and its secret shown once in the copy dialog and never kept
// by the page, another is revoked after its question, a support message is
// reviewed and sent for a ticket and another waits in the outbox while the
// desk is busy, and Check now finds a newer version whose install prompt is
// declined. Each state leaves a screenshot under build/test-artifacts/ui/.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/fake_hub.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {
namespace keys_support_walk {

using namespace std::chrono_literals;
using nlohmann::json;

// Sets a field's value as its input handler sees it.
void type(WebDriverSession& s, const std::string& selector, const std::string& text) {
    s.execute("const f = document.querySelector(arguments[0]); f.focus(); f.value = arguments[1];"
              " f.dispatchEvent(new Event('input', { bubbles: true })); return true;",
              {selector, text});
}

// One GET to the app's local API on 127.0.0.1, as another program sends it;
// answers the status line.
std::string local_get(int port, const std::string& path, const std::string& key) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + key + "\r\nConnection: close\r\n\r\n";
        if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

json keys_listed(WebDriverSession& s) { return call_bridge(s, "local_api_keys_list").value("ok", json::array()); }

// Makes a key from the form and waits for its copy dialog; answers the secret shown.
std::string make_key(WebDriverSession& s, const std::string& name) {
    type(s, "#key-name", name);
    EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=key-make]')?.disabled === false", 10s)) << name;
    EXPECT_TRUE(click(s, "[data-testid=key-make]")) << name;
    EXPECT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=copy-key-dialog]')"
                           " && document.activeElement?.dataset.testid === 'copy-key-copy'",
                           10s))
        << name;
    auto v = s.execute("return document.getElementById('copy-key-secret')?.value ?? '';");
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

TEST(SettingsKeysSupportWalk, KeysSupportAndUpdatesInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    hub.clear_requests();
    // Static: the shared hub may answer after this test has returned.
    static std::atomic<int> desk_status{201};
    desk_status = 201;
    hub.set_handler([](const HubRequest& r) {
        if (r.target.starts_with("/update/stable.json"))
            return json_reply(json{{"version", "99.0.0"},
                                   {"platforms", {{"linux-x86_64", {{"url", "https://download.tolvar.app/pkg.tar.gz"}, {"signature", "untrusted comment: x\nRWQ"}}}}}}
                                  .dump());
        if (r.target == "/intake/v1/ticket") return json_reply(R"({"ticket_ref":"T-9"})", desk_status.load());
        return json_reply("{}", 404);
    });
    TempDir home;
    auto options = options_with_data_home(home.path());
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    const ReservedPort reserved;
    const int port = reserved.port();
    ASSERT_GT(port, 1023);
    ASSERT_TRUE(call_bridge(s, "settings_set",
                            {{"patch", {{"onboardingDone", true}, {"checkForUpdates", false}, {"localServer", {{"enabled", true}, {"port", port}}}}}})
                    .contains("ok"));

    for (const std::string lang : {"en", "ar"}) {
        SCOPED_TRACE(lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", lang}}}}).contains("ok"));
        s.execute("window.__old = true; location.hash = '#/settings/developer'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && document.documentElement.lang === " + json(lang).dump() +
                                   " && !!document.querySelector('[data-testid=developer-keys]')"
                                   " && document.getElementById('local-server')?.getAttribute('aria-checked') === 'true'",
                               30s))
            << text_of(s, "[data-testid=developer-api]");

        // A new key: its secret is shown once, matches the listed prefix, and
        // is in no storage of the page; closing the dialog forgets it.
        const std::string name = lang == "en" ? "Editor" : "محرر";
        const std::string secret = make_key(s, name);
        ASSERT_FALSE(secret.empty());
        const json listed = keys_listed(s);
        ASSERT_FALSE(listed.empty());
        EXPECT_EQ(listed[0].value("name", ""), name);
        EXPECT_TRUE(secret.starts_with(listed[0].value("prefix", "?"))) << secret;
        EXPECT_EQ(listed.dump().find(secret), std::string::npos) << "the list never carries a secret";
        EXPECT_EQ(s.execute("const all = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });"
                            " return all.includes(arguments[0]);",
                            json::array({secret})),
                  json(false));
        shot(s, "settings-devkeys-copy-" + lang);
        ASSERT_TRUE(click(s, "[data-testid=copy-key-done]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=copy-key-dialog]')"
                               " && document.activeElement?.id === " + json("revoke-" + listed[0].value("id", "")).dump(),
                               5s));
        EXPECT_EQ(s.execute("return document.body.innerHTML.includes(arguments[0]);", json::array({secret})), json(false));
        // Another program uses the key while the list is open: the row says so
        // without leaving the page.
        {
            const std::string row = "[data-key-id='" + listed[0].value("id", "") + "']";
            const std::string never = lang == "en" ? "Never used" : "لم يُستخدم قط";
            const std::string now = lang == "en" ? "Used just now" : "استُخدم للتو";
            ASSERT_NE(text_of(s, row).find(never), std::string::npos) << text_of(s, row);
            EXPECT_EQ(local_get(port, "/v1/models", secret), "HTTP/1.1 200 OK");
            EXPECT_TRUE(s.wait_for("return document.querySelector(" + json(row).dump() + ")?.textContent.includes(" +
                                       json(now).dump() + ")",
                                   10s))
                << text_of(s, row);
        }
        {
            const std::string data_dir = call_bridge(s, "build_info")["ok"].value("dataDir", "");
            ASSERT_FALSE(data_dir.empty());
            std::ifstream log(std::filesystem::path(data_dir) / "logs" / "app.log");
            const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text.find(secret), std::string::npos) << "the app log never holds a key";
        }

        // Another key, revoked after its question: the app no longer lists it.
        const std::string old_name = lang == "en" ? "Old app" : "تطبيق قديم";
        ASSERT_FALSE(make_key(s, old_name).empty());
        ASSERT_TRUE(click(s, "[data-testid=copy-key-done]"));
        const std::string old_id = keys_listed(s)[0].value("id", "");
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=copy-key-dialog]')", 5s));
        ASSERT_TRUE(click(s, "[data-key-id='" + old_id + "'] [data-testid=developer-key-revoke]"));
        ASSERT_TRUE(s.wait_for("return document.activeElement?.dataset.testid === 'developer-key-revoke-keep'", 5s));
        ASSERT_TRUE(click(s, "[data-testid=developer-key-revoke-confirm]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector(\"[data-key-id='" + old_id + "']\")"
                               " && !!document.querySelector('[data-testid=developer-keys-toast]')",
                               10s))
            << text_of(s, "[data-testid=developer-keys]");
        for (const auto& k : keys_listed(s)) EXPECT_NE(k.value("id", ""), old_id);
        if (lang == "en") {
            EXPECT_EQ(text_of(s, "[data-testid=developer-keys-toast]"), "Key revoked. Old app can no longer use Tolvar.");
        }
        shot(s, "settings-devkeys-revoked-" + lang);

        // Support: a message reviewed and sent for a ticket.
        desk_status = 201;
        ASSERT_TRUE(go(s, "#/settings/help"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=help-contact-open]')", 10s));
        ASSERT_TRUE(click(s, "[data-testid=help-contact-open]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=help-form]')", 5s));
        ASSERT_TRUE(click(s, "[data-testid=help-review-btn]"));
        ASSERT_TRUE(s.wait_for("return !!document.getElementById('help-email-error')", 5s)) << "an empty form is refused";
        type(s, "#help-email", "me@home.example.org");
        type(s, "#help-message", lang == "en" ? "The reply stopped halfway." : "توقف الرد في المنتصف.");
        ASSERT_TRUE(click(s, "#help-topic"));
        ASSERT_TRUE(s.execute("document.getElementById('help-topic-list-1').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })); return true;"));
        shot(s, "settings-support-form-" + lang);
        ASSERT_TRUE(click(s, "[data-testid=help-review-btn]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=help-review]')", 5s)) << text_of(s, "[data-testid=help-form]");
        ASSERT_TRUE(click(s, "[data-testid=help-send]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=help-sent]')", 30s)) << text_of(s, "[data-testid=help-support]");
        if (lang == "en") {
            EXPECT_NE(text_of(s, "[data-testid=help-sent]").find("Your ticket number is T-9."), std::string::npos);
        }
        shot(s, "settings-support-sent-" + lang);

        // A busy desk: the message is saved and waits in the outbox.
        desk_status = 503;
        ASSERT_TRUE(click(s, "[data-testid=help-done]"));
        ASSERT_TRUE(click(s, "[data-testid=help-contact-open]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=help-form]')", 5s));
        type(s, "#help-email", "me@home.example.org");
        type(s, "#help-message", "Second message.");
        ASSERT_TRUE(click(s, "#help-topic"));
        ASSERT_TRUE(s.execute("document.getElementById('help-topic-list-2').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })); return true;"));
        ASSERT_TRUE(click(s, "[data-testid=help-review-btn]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=help-send]')", 5s));
        ASSERT_TRUE(click(s, "[data-testid=help-send]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=help-saved]')"
                               " && document.querySelectorAll('[data-testid=help-outbox-row]').length === 1",
                               30s))
            << text_of(s, "[data-testid=help-support]");
        shot(s, "settings-support-outbox-" + lang);
        // Once the desk takes it, Send now empties the outbox.
        desk_status = 201;
        ASSERT_TRUE(click(s, "[data-testid=help-outbox-send]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=help-outbox]')", 30s)) << text_of(s, "[data-testid=help-support]");
        ASSERT_TRUE(click(s, "[data-testid=help-done]"));

        // Updates: Check now finds a newer version; "Not now" declines its prompt.
        ASSERT_TRUE(go(s, "#/settings/about"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=about-check-now]')?.disabled === false", 10s));
        EXPECT_EQ(s.execute("return document.getElementById('about-updates')?.getAttribute('aria-checked');"), json("false"));
        ASSERT_TRUE(click(s, "[data-testid=about-check-now]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=update-install-sheet]')", 30s))
            << text_of(s, "[data-testid=about-update-result]");
        if (lang == "en") {
            EXPECT_EQ(text_of(s, "[data-testid=update-install-sheet] p"), "Version 99.0.0. Tolvar will not install it until you say so.");
        }
        shot(s, "settings-update-prompt-" + lang);
        ASSERT_TRUE(click(s, "[data-testid=update-install-decline]"));
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=update-install-sheet]')", 5s));
        EXPECT_EQ(call_bridge(s, "update_install_now")["ok"].value("kind", ""), "failed") << "a declined offer is gone";
        ASSERT_TRUE(click(s, "#about-updates"));
        EXPECT_TRUE(s.wait_for("return document.getElementById('about-updates')?.getAttribute('aria-checked') === 'true'", 5s));
        shot(s, "settings-update-row-" + lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"checkForUpdates", false}}}}).contains("ok"));
    }

    // A message the busy desk left waiting goes once the window starts again,
    // with Help never opened.
    desk_status = 503;
    auto queued = call_bridge(s, "support_submit", {{"email", "me@home.example.org"}, {"topic", "question"}, {"message", "Third message."},
                                                    {"attachDiagnostics", false}, {"diagnostics", nullptr}});
    ASSERT_EQ(queued["ok"].value("state", ""), "queued") << queued;
    desk_status = 201;
    s.execute("window.__old = true; location.hash = '#/today'; location.reload(); return true;");
    ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.querySelector('[data-testid=today-view]')", 30s));
    // The sent notice shows over Today (the page is in Arabic by now), though
    // Help was never drawn.
    EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=support-sent-notice] [data-testid=toast]:not([hidden])')"
                           "?.textContent.includes('أُرسلت رسالتك إلى الدعم.') && !document.querySelector('[data-testid=help-support]')", 10s))
        << text_of(s, "[data-testid=support-sent-notice]");
    json pending;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        pending = call_bridge(s, "support_pending")["ok"];
        if (pending.is_array() && std::none_of(pending.begin(), pending.end(), [](const json& r) { return r.value("state", "") == "queued"; }))
            break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(pending.is_array() && std::none_of(pending.begin(), pending.end(), [](const json& r) { return r.value("state", "") == "queued"; }))
        << pending;
    EXPECT_EQ(script_text(s, "return location.hash"), "#/today");
}

}  // namespace keys_support_walk
}  // namespace
}  // namespace tolvar::testing
