// The Sharing section of the real app under Xvfb, over WebDriver, in English
// and Arabic, with a second app on 127.0.0.1 driven over its command socket:
// sharing off, turning on, on and waiting, the pairing card whose QR is read
// back from the screenshot and then used by the second app to pair, the new
// device's sentence and row, a wrong code's sentence, and the sync section:
// the pairing question, the second app's peer row in sync after "Sync now",
// and two syncs the second app starts (one with its clock ahead) that A's
// page learns of only from the app's event; the sync settings with a
// frequency the app refuses, B paused and resumed, the discoverable
// switch, and the settings search landing on each of those rows. Each state
// leaves a screenshot
// under build/test-artifacts/ui/.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app_process.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"
#include "support/udp_port.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;


std::map<std::string, std::string> loopback_link_env(std::uint16_t responder, std::uint16_t asks) {
    return {{"TOLVAR_TEST_LINK_LOOPBACK", "1"},
            {"TOLVAR_TEST_LINK_RESPONDER", "127.0.0.1:" + std::to_string(responder)},
            {"TOLVAR_TEST_LINK_DISCOVERY", "127.0.0.1:" + std::to_string(asks)}};
}

// The text of the QR code inside the element's box in the screenshot, read
// by an independent decoder; "" when none is read.
std::string qr_in_shot(WebDriverSession& s, const fs::path& png, const std::string& selector) {
    auto box = s.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect(); const k = devicePixelRatio;"
                         " return [r.left * k - 16, r.top * k - 16, r.width * k + 32, r.height * k + 32];",
                         {selector});
    if (!box || !box->is_array()) return {};
    std::string command = "timeout 20 node " + shell_quote((fs::path(TOLVAR_SOURCE_DIR) / "tests" / "ui" / "read_qr.mjs").string()) +
                          " " + shell_quote(png.string());
    for (const auto& v : *box) command += " " + std::to_string(v.get<double>());
    std::string text;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char buffer[512];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
        if (::pclose(out) != 0) return {};
    }
    return text;
}

// Sets a field's value as the page's input handler sees it.
void type_code(WebDriverSession& s, const std::string& selector, const std::string& text) {
    s.execute("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
              " e.dispatchEvent(new Event('input', { bubbles: true })); return true;",
              {selector, text});
}

std::string text_is_script(const std::string& selector, const std::string& text) {
    return "return document.querySelector('" + selector + "')?.textContent === " + json(text).dump();
}

// The texts of the lines in a peer row's detail list, in order.
std::vector<std::string> peer_lines(WebDriverSession& s, const std::string& row) {
    auto v = s.execute("return [...document.querySelectorAll(arguments[0] + ' [data-testid=sync-peer-line]')].map(e => e.textContent);",
                       {row});
    std::vector<std::string> out;
    if (v && v->is_array())
        for (const auto& line : *v) out.push_back(line.get<std::string>());
    return out;
}

// The row's status line is `status` and its alert lines are exactly `alerts`.
std::string peer_shows_script(const std::string& row, const std::string& status, const std::vector<std::string>& alerts) {
    return "const r = document.querySelector(\"" + row + "\"); if (!r) return false;"
           " const alerts = [...r.querySelectorAll('[data-testid=sync-peer-line][role=alert]')].map(e => e.textContent);"
           " return r.querySelector('[data-testid=sync-peer-status]')?.textContent === " + json(status).dump() +
           " && JSON.stringify(alerts) === " + json(json(alerts).dump()).dump();
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::trunc) << text;
}

struct SharingWords {
    std::string lang, off, turning_on, waiting, connected, wrong_code, question, in_sync, in_sync_with, attention, clock, removed;
    std::string paused, resumed, paused_badge, hidden, visible, manual_hint, frequency_refused;
};

// Every settings_set the page sends from now on asks for a sync frequency
// outside its list, as a damaged page or an old one might.
bool plant_bad_frequency(WebDriverSession& s) {
    auto v = s.execute(R"(
const h = window.webkit.messageHandlers.tolvar;
const plain = window.__plainPost || h.postMessage.bind(h);
window.__plainPost = plain;
h.postMessage = (m) => m?.cmd === 'settings_set' && m.args?.patch?.syncFrequency
  ? plain({ ...m, args: { ...m.args, patch: { ...m.args.patch, syncFrequency: 'hourly' } } }) : plain(m);
return h.postMessage !== plain;)");
    return v && v->is_boolean() && v->get<bool>();
}

TEST(SharingWalk, PairASecondAppByTheShownQrAndSyncWithItInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    const auto responder_a = free_udp_port();
    const auto responder_b = free_udp_port();

    TempDir b_home, b_work;
    // B's sync clock runs this many milliseconds ahead; the file is read at
    // every clock reading, so B is set right again without a restart.
    const fs::path b_clock = b_work.path() / "clock-shift";
    write_text(b_clock, "0");
    auto b_env = loopback_link_env(responder_b, responder_a);
    b_env["TOLVAR_TEST_SYNC_CLOCK_SHIFT_FILE"] = b_clock.string();
    AppProcess b(b_home.path(), b_work.path(), b_env);
    std::optional<tool::IpcClient> b_client;
    b_client.emplace(b.connect());
    ASSERT_EQ(b.wait_until_started(*b_client)["schema"]["kind"], "ok") << b.output();
    auto on_b = [&](std::string_view command, const ::tolvar::json::Value& args = ::tolvar::json::Value::object()) {
        auto id = b_client->send(command, args);
        auto reply = b_client->wait(id, 30s);
        EXPECT_TRUE(reply && reply->ok) << command << " " << args << " → " << (reply ? reply->value.dump() : "no answer")
                                        << "\n" << b.output();
        return reply && reply->ok ? reply->value : ::tolvar::json::Value();
    };
    // Its own name, so that A's sentences name B and not the shared host name.
    const std::string b_name = on_b("link_set_name", {{"name", "Study tablet"}}).value("name", "");
    ASSERT_EQ(b_name, "Study tablet");
    // B shares too, so that A can be given a code that B does not show.
    ASSERT_TRUE(on_b("link_enable").value("serving", false));

    TempDir home;
    auto options = options_with_data_home(home.path());
    options.env.merge(loopback_link_env(responder_a, responder_b));
    // The switch holds long enough for its "turning on" line to be painted.
    options.env["TOLVAR_TEST_LINK_ENABLE_MS"] = "1500";
    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));

    for (const SharingWords& w :
         {SharingWords{"en", "Off. Your other devices cannot reach this computer.", "Turning on Model Sharing…",
                "On, waiting for a device. Only devices on this Wi-Fi or personal hotspot can reach it.", b_name + " is connected.",
                "That code did not match or has run out. Show a new one on the other device.",
                "Keep my chats and memory in sync with " + b_name + "?", "In sync", "In sync with " + b_name + ", just now",
                "Needs attention", "The clock on " + b_name + " is off by {n} minutes. Set its date and time to automatic, then sync again.",
                b_name + " removed.", b_name + " is paused. Resume it any time without pairing again.",
                b_name + " can use this device again.", "Paused", "Off by default: invisible to unpaired devices on your Wi-Fi",
                "Visible to nearby devices for {time} · Auto-hides", "Syncs only when you tap Sync now.",
                "That sync frequency is not one of the choices. It stays at Manual only."},
          SharingWords{"ar", "متوقفة. لا تستطيع أجهزتك الأخرى الوصول إلى هذا الحاسوب.", "جارٍ تشغيل مشاركة النماذج…",
                "قيد التشغيل، في انتظار جهاز. لا تصل إليه إلا الأجهزة على شبكة Wi-Fi هذه أو نقطة الاتصال الشخصية هذه.",
                b_name + " متصل.", "هذا الرمز غير مطابق أو انتهت صلاحيته. اعرض رمزًا جديدًا على الجهاز الآخر.",
                "إبقاء محادثاتي وذاكرتي متزامنة مع " + b_name + "؟", "متزامن", "متزامن مع " + b_name + "، الآن", "يحتاج إلى انتباه",
                "ساعة " + b_name + " مختلفة بمقدار {n} دقيقة. اضبط التاريخ والوقت على تلقائي، ثم زامن مرة أخرى.",
                "تمت إزالة " + b_name + ".", "تم إيقاف " + b_name + " مؤقتًا. يمكنك استئنافه في أي وقت دون إقران جديد.",
                "يمكن لـ " + b_name + " استخدام هذا الجهاز مجددًا.", "متوقف مؤقتًا",
                "متوقف افتراضيًا: غير مرئي للأجهزة غير المقترنة على شبكة Wi-Fi لديك", "مرئي للأجهزة القريبة لمدة {time} · يختفي تلقائيًا",
                "تتم المزامنة فقط عندما تضغط على زر المزامنة الآن.", "تكرار المزامنة هذا ليس من الخيارات المتاحة. يبقى على يدوي فقط."}}) {
        SCOPED_TRACE(w.lang);
        auto language = call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}});
        ASSERT_TRUE(language.contains("ok")) << language;
        s.execute("window.__old = true; location.hash = '#/settings/devices'; location.reload(); return true;");
        ASSERT_TRUE(s.wait_for("return !window.__old && document.querySelector('[data-testid=link-status]')?.textContent === " +
                                   json(w.off).dump(),
                               30s))
            << text_of(s, "[data-testid=link-status]");
        shot(s, "sharing-off-" + w.lang);

        ASSERT_TRUE(click(s, "[data-testid=link-switch]"));
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=link-status]", w.turning_on), 5s)) << text_of(s, "[data-testid=link-status]");
        shot(s, "sharing-turning-on-" + w.lang);
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=link-status]", w.waiting), 15s)) << text_of(s, "[data-testid=link-status]");
        shot(s, "sharing-waiting-" + w.lang);

        // The card's QR, read from the screenshot, is what B pairs with.
        ASSERT_TRUE(click(s, "[data-testid=link-add-device]"));
        ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=link-pairing-card] [data-testid=link-qr]')", 10s));
        s.execute("document.querySelector('[data-testid=link-qr]').scrollIntoView({ block: 'center' }); return true;");
        shot(s, "sharing-pairing-card-" + w.lang);
        const std::string payload =
            qr_in_shot(s, artifact_folder("ui") / ("sharing-pairing-card-" + w.lang + ".png"), "[data-testid=link-qr]");
        const std::string code = text_of(s, "[data-testid=link-pairing-code]");
        const std::string head = "tolvar-link/1|" + code + "|";
        ASSERT_TRUE(payload.starts_with(head)) << payload << " / " << code;
        const std::string a_key = payload.substr(head.size(), 64);
        // One address in the test form: this computer's own, at the link's port.
        const std::string addr = payload.substr(head.size() + 64);
        EXPECT_TRUE(addr.starts_with("|127.0.0.1:") && addr.find(',') == std::string::npos) << payload;
        auto joined = on_b("link_pair_join", {{"code", payload}, {"kind", "computer"}});
        EXPECT_EQ(joined.value("key", ""), a_key) << joined;

        // A's poll sees B arrive: its sentence and its row under this computer.
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=link-message]", w.connected), 10s)) << text_of(s, "[data-testid=link-message]");
        auto listed = call_bridge(s, "link_devices");
        std::string b_key;
        for (const auto& d : listed["ok"])
            if (d.value("role", "") == "client") b_key = d.value("key", "");
        ASSERT_EQ(b_key.size(), 64u) << listed;
        const std::string row = "[data-testid=link-device][data-role=client][data-key='" + b_key + "']";
        ASSERT_TRUE(s.wait_for("return !!document.querySelector(\"" + row + "\")", 5s));
        EXPECT_EQ(text_of(s, "[data-testid=link-pairing-card]"), "");
        shot(s, "sharing-connected-" + w.lang);

        // A code B does not show, typed on A as the QR text B's card would
        // carry: B refuses it, and A says so at the connect row.
        auto offer = on_b("link_pair_start");
        std::string wrong = offer.value("payload", "");
        const auto at = std::string_view("tolvar-link/1|").size();
        ASSERT_GT(wrong.size(), at);
        wrong[at] = wrong[at] == 'A' ? 'B' : 'A';
        type_code(s, "[data-testid=link-code-field]", wrong);
        ASSERT_TRUE(click(s, "[data-testid=link-connect]"));
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=link-error-connect]", w.wrong_code), 15s))
            << text_of(s, "[data-testid=link-error-connect]");
        shot(s, "sharing-wrong-code-" + w.lang);
        on_b("link_pair_cancel");

        // A's page asks its question about B as soon as B is paired. Once B
        // says yes, B's own first session may turn the question into B's
        // request before A answers, so each poll answers whichever shows:
        // the sync section then holds B's peer row, switched on.
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=sync-question] p", w.question), 15s))
            << text_of(s, "[data-testid=sync-section]");
        s.execute("document.querySelector('[data-testid=sync-question]').scrollIntoView({ block: 'center' }); return true;");
        shot(s, "sync-question-" + w.lang);
        on_b("sync_answer_prompt", {{"peerKey", a_key}, {"turnOn", true}});
        const std::string peer = "[data-testid=sync-peer][data-key='" + b_key + "']";
        ASSERT_TRUE(s.wait_for("const q = document.querySelector('[data-testid=sync-question-yes], [data-testid=sync-key-prompt-yes]');"
                               " if (q && !q.disabled) q.click();"
                               " return document.querySelector(\"[data-testid=sync-section] " + peer +
                                   " [data-testid=sync-peer-allow]\")?.getAttribute('aria-checked') === 'true';",
                               15s))
            << text_of(s, "[data-testid=sync-section]");
        // A round the allow started by itself holds the button until it ends.
        ASSERT_TRUE(s.wait_for("const b = document.querySelector(\"" + peer + " [data-testid=sync-now]\"); return !!b && !b.disabled", 20s));
        ASSERT_TRUE(click(s, peer + " [data-testid=sync-now]"));
        ASSERT_TRUE(s.wait_for("const b = document.querySelector(\"" + peer + " [data-testid=sync-now]\"); return !!b && !b.disabled"
                               " && b.closest('[data-testid=sync-peer]').querySelector('[data-testid=sync-peer-status]')"
                               "?.textContent === " + json(w.in_sync).dump(),
                               20s))
            << text_of(s, peer);
        EXPECT_EQ(text_of(s, "[data-testid=sync-error]"), "");
        // The manual sync's own line names B and words the time as the page
        // does: the sync A's app recorded ended within the last minute.
        auto status = call_bridge(s, "sync_status");
        std::int64_t synced_at = 0;
        for (const auto& p : status["ok"]["peers"])
            if (p.value("key", "") == b_key && p["syncedAt"].is_number()) synced_at = p["syncedAt"].get<std::int64_t>();
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_TRUE(synced_at > 0 && now_ms - synced_at < 60'000) << status;
        ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll(\"" + peer + " [data-testid=sync-peer-line]\")]"
                               ".some(e => e.textContent === " + json(w.in_sync_with).dump() + ")",
                               5s))
            << ::testing::PrintToString(peer_lines(s, peer));
        s.execute("document.querySelector('[data-testid=sync-section]').scrollIntoView(); return true;");
        shot(s, "sync-peer-" + w.lang);

        // B starts a sync with its clock 7½ minutes ahead: A refuses it and
        // keeps the clock sentence for B. Nothing on A's page is touched; it
        // learns of the change only from the app's event and reads again.
        s.execute("window.__syncHeard = 0; window.addEventListener('sync-status-changed', () => { window.__syncHeard += 1; });"
                  " return true;");
        write_text(b_clock, "450000");
        auto refused = b_client->wait(b_client->send("sync_now", {{"key", a_key}}), 30s);
        ASSERT_TRUE(refused.has_value());
        EXPECT_FALSE(refused->ok) << refused->value;
        std::string clock = w.clock;
        clock.replace(clock.find("{n}"), 3, s.execute("return new Intl.NumberFormat(arguments[0] + '-u-nu-latn').format(7);", {w.lang}).value_or("7").get<std::string>());
        ASSERT_TRUE(s.wait_for(peer_shows_script(peer, w.attention, {clock}), 10s))
            << text_of(s, peer) << " / " << ::testing::PrintToString(peer_lines(s, peer));
        EXPECT_GE(s.execute("return window.__syncHeard;").value_or(0).get<int>(), 1);
        shot(s, "sync-clock-" + w.lang);

        // Set right, B syncs again: A's row is back in sync, the alert gone,
        // again with nothing asked on A's page.
        write_text(b_clock, "0");
        s.execute("window.__syncHeard = 0; return true;");
        on_b("sync_now", {{"key", a_key}});
        ASSERT_TRUE(s.wait_for(peer_shows_script(peer, w.in_sync, {}), 10s))
            << text_of(s, peer) << " / " << ::testing::PrintToString(peer_lines(s, peer));
        EXPECT_GE(s.execute("return window.__syncHeard;").value_or(0).get<int>(), 1);
        shot(s, "sync-peer-started-by-b-" + w.lang);

        // The sync settings under the peers: each choice is stored by A's app
        // and read back by its status; the frequency is a setting.
        s.execute("document.querySelector('[data-testid=sync-settings]').scrollIntoView({ block: 'center' }); return true;");
        ASSERT_TRUE(click(s, "[data-testid=sync-what-all]"));
        ASSERT_TRUE(click(s, "[data-testid=sync-mobile-wifi_only]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=sync-mobile-wifi_only]')?.getAttribute('aria-checked') === 'true'"
                               " && document.querySelector('[data-testid=sync-what-all]')?.getAttribute('aria-checked') === 'true'",
                               10s))
            << text_of(s, "[data-testid=sync-settings]");
        auto chosen = call_bridge(s, "sync_status")["ok"];
        EXPECT_EQ(chosen.value("what", ""), "all") << chosen;
        EXPECT_EQ(chosen.value("mobileData", ""), "wifi_only") << chosen;
        ASSERT_TRUE(click(s, "[data-testid=sync-frequency-manual]"));
        ASSERT_TRUE(s.wait_for(text_is_script("#sync-frequency-hint", w.manual_hint), 10s)) << text_of(s, "#sync-frequency-hint");
        EXPECT_EQ(call_bridge(s, "settings_get")["ok"].value("syncFrequency", ""), "manual");
        shot(s, "sync-settings-" + w.lang);
        // A frequency outside the list: the app refuses it, the row says so
        // and still shows the stored one.
        ASSERT_TRUE(plant_bad_frequency(s));
        ASSERT_TRUE(click(s, "[data-testid=sync-frequency-15m]"));
        ASSERT_TRUE(s.wait_for(text_is_script("#sync-frequency-error", w.frequency_refused), 10s)) << text_of(s, "#sync-frequency-row");
        EXPECT_EQ(s.execute("return document.querySelector('[data-testid=sync-frequency-manual]').getAttribute('aria-checked');")
                      .value_or("").get<std::string>(),
                  "true");
        EXPECT_EQ(call_bridge(s, "settings_get")["ok"].value("syncFrequency", ""), "manual");
        s.execute("document.querySelector('#sync-frequency-row').scrollIntoView({ block: 'center' }); return true;");
        shot(s, "sync-frequency-refused-" + w.lang);
        s.execute("const h = window.webkit.messageHandlers.tolvar; h.postMessage = window.__plainPost; return true;");

        // A pauses B: the row says so, the page's list holds B, and B's sync
        // is refused by A's app; resumed, B syncs again.
        s.execute("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); return true;", {row});
        ASSERT_TRUE(click(s, row + " [data-testid=link-pause]"));
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=link-message]", w.paused), 10s)) << text_of(s, "[data-testid=link-message]");
        ASSERT_TRUE(s.wait_for("return document.querySelector(\"" + row + " [data-testid=link-device-state]\")?.textContent === " +
                                   json(w.paused_badge).dump(),
                               5s))
            << text_of(s, row);
        EXPECT_EQ(s.execute("return localStorage.getItem('tolvar.link.pausedClients');").value_or("").get<std::string>(),
                  "[\"" + b_key + "\"]");
        shot(s, "sharing-client-paused-" + w.lang);
        auto turned_away = b_client->wait(b_client->send("sync_now", {{"key", a_key}}), 30s);
        ASSERT_TRUE(turned_away.has_value());
        EXPECT_FALSE(turned_away->ok) << turned_away->value;
        ASSERT_TRUE(click(s, row + " [data-testid=link-pause]"));
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=link-message]", w.resumed), 10s)) << text_of(s, "[data-testid=link-message]");
        EXPECT_TRUE(s.execute("return localStorage.getItem('tolvar.link.pausedClients');").value_or("").is_null());
        on_b("sync_now", {{"key", a_key}});

        // The code shown earlier left A discoverable, counting down; switched
        // off, the app no longer answers a code's query, and on again it does.
        const std::string hint = "[data-testid=link-discoverable-hint]";
        const std::string shown_hint = "const t = document.querySelector('" + hint + "')?.textContent ?? '';"
                                       " const f = new Intl.NumberFormat(arguments[0] + '-u-nu-latn');"
                                       " const two = new Intl.NumberFormat(arguments[0] + '-u-nu-latn', { minimumIntegerDigits: 2 });"
                                       " return [...Array(300).keys()].some(n => t === arguments[1].replace('{time}',"
                                       " f.format(Math.floor((300 - n) / 60)) + ':' + two.format((300 - n) % 60)));";
        s.execute("document.querySelector('[data-testid=link-this-device]').scrollIntoView(); return true;");
        EXPECT_TRUE(s.execute(shown_hint, {w.lang, w.visible}).value_or(false).get<bool>()) << text_of(s, hint);
        ASSERT_TRUE(click(s, "[data-testid=link-discoverable]"));
        ASSERT_TRUE(s.wait_for(text_is_script(hint, w.hidden), 10s)) << text_of(s, hint);
        EXPECT_EQ(call_bridge(s, "link_status")["ok"].value("discoverable", true), false);
        shot(s, "sharing-hidden-" + w.lang);
        ASSERT_TRUE(click(s, "[data-testid=link-discoverable]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=link-discoverable]')?.getAttribute('aria-checked') === 'true'", 10s));
        EXPECT_TRUE(s.execute(shown_hint, {w.lang, w.visible}).value_or(false).get<bool>()) << text_of(s, hint);
        EXPECT_EQ(call_bridge(s, "link_status")["ok"].value("discoverable", false), true);
        shot(s, "sharing-discoverable-" + w.lang);

        // The settings search lands on each of these rows, drawn now that B syncs.
        if (w.lang == "en") {
            for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{
                     {"devices-discoverable", "Discoverable on this Wi-Fi"}, {"sync-what", "What to sync"},
                     {"sync-mobile-data", "Sync over mobile data"}, {"sync-frequency", "Sync frequency"}}) {
                pick_settings_result(s, label, id);
                EXPECT_TRUE(s.wait_for("return document.querySelector('[data-match=true]')?.id === '" + id + "-row'", 10s))
                    << id << " landed on '" << script_text(s, "return document.querySelector('[data-match=true]')?.id ?? ''") << "'";
            }
        }

        // The next language starts from the first choices.
        call_bridge(s, "sync_set_what", {{"choice", "chats_memory"}});
        call_bridge(s, "sync_set_mobile_data", {{"choice", "chats_memory"}});
        call_bridge(s, "settings_set", {{"patch", {{"syncFrequency", "auto"}}}});

        // Back to the start for the next language: A removes B from its sync
        // section (the pairing and the sync peer both go, so B's next pairing
        // is asked about afresh), sharing goes off, and B forgets A likewise.
        ASSERT_TRUE(click(s, peer + " [data-testid=sync-remove]"));
        ASSERT_TRUE(s.wait_for("const y = document.querySelector(\"" + peer + " [data-testid=sync-remove-yes]\");"
                               " if (y && !y.disabled) { y.click(); return true; } return false;",
                               5s));
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=sync-removed]", w.removed), 10s))
            << text_of(s, "[data-testid=sync-removed]") << " / " << text_of(s, "[data-testid=sync-error]");
        auto devices = call_bridge(s, "link_devices");
        for (const auto& d : devices["ok"]) EXPECT_NE(d.value("key", ""), b_key) << devices;
        ASSERT_TRUE(click(s, "[data-testid=link-switch]"));
        ASSERT_TRUE(s.wait_for(text_is_script("[data-testid=link-status]", w.off), 15s)) << text_of(s, "[data-testid=link-status]");
        on_b("link_remove", {{"key", a_key}, {"role", "server"}});
        on_b("sync_forget_peer", {{"peerKey", a_key}});
    }
    on_b("link_disable");
    b_client.reset();
    b.signal(SIGTERM);
    EXPECT_TRUE(b.wait_exit(15s));
}

}  // namespace
}  // namespace tolvar::testing
