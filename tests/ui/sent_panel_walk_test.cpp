// "What was sent" in the real app under Xvfb, over WebDriver, in English and
// Arabic: a reply from a scripted chat server on 127.0.0.1 opens the tab on
// the app's record of its request, whose sizes and fingerprint are those of
// what the server logged; a memory forgotten since shows its state, and a
// deleted chat leaves no record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "support/hub_fixtures.h"
#include "support/prerequisite.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing::sent_panel_walk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Walks one path twice, once for each table of expected wording: store a memory, open a fresh
// chat, send a question, compare the panel with the request the server logged, then forget the
// memory and delete the chat. The server, the profile directory and the WebDriver session outlive
// both passes, so settings, the added provider and the request log carry over from English to
// Arabic. The steps depend on their order: the reply's id must be read while the chat exists,
// because it is the key for looking up the record after the deletion.
struct Words {
    std::string lang, title, summary_start, to, files, memories_title, forgotten, none;
};

// Builds a whole HTTP response without a Content-Length, so closing the connection is what marks
// the end of the body. The events follow the order of a streamed completion: one delta with all
// the text, an empty delta with the stop reason, then the end marker.
std::string reply_stream(std::string_view text) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" +
           sse_event(json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump()) +
           sse_event(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + sse_event("[DONE]");
}

// A script that fails and one that returns something other than a string both give an empty
// string, so a caller comparing with a non-empty word such as 'asked' also catches a script that
// never ran to its end.
std::string script_text_with(WebDriverSession& s, const std::string& script, const json& args) {
    auto v = s.execute(script, args);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Types into the composer as its input handler sees it, then presses Enter.
void send(WebDriverSession& s, const std::string& words) {
    // The setter is taken from the prototype so that a value property defined on the element
    // itself is bypassed and the input event is seen as a real change. Both events bubble to reach
    // handlers placed higher up. The script's result is dropped, so a missing composer shows only
    // in the later waits.
    s.execute("const f = document.getElementById('composer-message'); f.focus();"
              " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, arguments[0]);"
              " f.dispatchEvent(new Event('input', {bubbles: true}));"
              " f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true;",
              json::array({words}));
}

TEST(SentPanelWalk, TheTabShowsWhatTheServerReceivedInEnglishAndArabic) {
    TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
    TOLVAR_NEEDS(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "needs a session bus");
    TempDir home;
    // Every connection gets the same reply, whatever it asked. Locals are destroyed in reverse
    // order, so the session goes first, then the server, then the directory holding the profile.
    ScriptedServer server([](ScriptedConnection& c) { c.send(reply_stream("Noted.")); });
    WebDriverSession s(options_with_data_home(home.path()));
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=screen-chat]')", 30s));
    ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"onboardingDone", true}}}}).contains("ok"));
    // The port differs between runs, but the destination text expected below names only the host,
    // so it can be a constant.
    const std::string url = fmt::format("http://127.0.0.1:{}/v1", server.port());
    auto added = call_bridge(s, "providers_add", {{"provider", {{"label", "Lab"}, {"baseUrl", url}, {"models", {"a"}}}}});
    ASSERT_TRUE(added.contains("ok")) << added;

    for (const Words& w : {Words{"en", "What was sent", "Sent 1 memory, ", "To Lab (127.0.0.1), model a.",
                                 "No files or pictures were sent. Files stay on this device.", "Memories sent (1)",
                                 "forgotten", "There is no record for this reply."},
                           Words{"ar", "ما أُرسل", "أُرسل 1 ذكرى، ", "إلى Lab (127.0.0.1)، النموذج a.",
                                 "لم تُرسل أي ملفات أو صور. تبقى الملفات على هذا الجهاز.", "الذكريات المرسلة (1)", "منسية",
                                 "لا يوجد سجل لهذا الرد."}}) {
        SCOPED_TRACE(w.lang);
        ASSERT_TRUE(call_bridge(s, "settings_set", {{"patch", {{"language", w.lang}}}}).contains("ok"));
        // A memory that the question matches, on its own line of the request.
        auto remembered = call_bridge(s, "memory_remember", {{"content", "My cat Miso sleeps on the piano"},
                                                             {"kind", "assertion"}, {"requestId", "cat-" + w.lang}});
        ASSERT_TRUE(remembered.contains("ok")) << remembered;
        // The answer may be the bare id or an object holding it; both shapes are accepted.
        const std::string memory_id = remembered["ok"].is_string() ? remembered["ok"].get<std::string>()
                                                                   : remembered["ok"].value("id", std::string());
        auto made = call_bridge(s, "chat_thread_create", {{"modelRef", {{"provider", "cloud:lab"}, {"model", "a"}}}});
        ASSERT_TRUE(made.contains("ok")) << made;
        const std::string id = made["ok"]["id"];
        // The mark lives on the old window and vanishes with it, which lets a wait tell the
        // reloaded page from the one being left. The hash is set before the reload so that the new
        // page starts on this chat.
        s.execute("window.__old = true; location.hash = '#/chat/' + encodeURIComponent(arguments[0]); location.reload(); return true;",
                  json::array({id}));
        // Waiting for the open thread's id, not just for a composer, keeps the question out of
        // another chat. Dumping the id as JSON gives a quoted and escaped script literal.
        ASSERT_TRUE(s.wait_for("return " + page_let_in() + " && !!document.getElementById('composer-message') &&"
                               " window.__tolvarTest.openThread() === " + json(id).dump(), 30s));
        ASSERT_TRUE(s.wait_for(std::string("return document.documentElement.dir === '") + (w.lang == "ar" ? "rtl" : "ltr") + "'", 5s));
        // The log keeps the earlier pass's request, so the count is compared with this starting
        // point and not with a fixed number.
        const std::size_t before = server.requests().size();
        send(s, "Where does my cat Miso sleep?");
        // The profile is kept back, so the memory goes on its own line; the
        // connection is allowed once. The profile is asked only when there is one.
        for (int asked = 0; asked < 2; ++asked) {
            // Either question or a finished reply ends this wait. On a timeout the loop just
            // stops, leaving the longer wait below to fail with the chat's text.
            if (!s.wait_for("return !!document.querySelector('[data-testid=consent-send], [data-testid=consent-profile-not-now]') ||"
                            " !!document.querySelector('[data-testid=message-assistant] [data-testid=what-was-sent]')", 20s))
                break;
            // At most one button is pressed in each round, the profile's first. With both
            // questions, round one answers the profile and round two the connection; with the
            // reply already there, neither press happens.
            for (const std::string button : {"[data-testid=consent-profile-not-now]", "[data-testid=consent-send]"})
                if (click_if_shown(s, button)) {
                    // Without this wait the next round could find the question just answered and
                    // use up its turn on it.
                    ASSERT_TRUE(s.wait_for("return !document.querySelector(" + json(button).dump() + ")", 10s));
                    break;
                }
        }
        ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=message-streaming]') &&"
                               " !!document.querySelector('[data-testid=message-assistant] [data-testid=what-was-sent]')", 60s))
            << text_of(s, "[data-testid=screen-chat]");
        // Exactly one new request also guarantees that the last logged one, read next, belongs to
        // this question.
        ASSERT_EQ(server.requests().size(), before + 1);
        const json body = json::parse(server.requests().back().body);
        std::string system;
        // If several system messages were sent, the last would be the one hashed.
        for (const auto& m : body["messages"])
            if (m["role"] == "system") system = m["content"];

        ASSERT_TRUE(click(s, "[data-testid=message-assistant] [data-testid=what-was-sent]"));
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=sent-panel]')?.dataset.state === 'ready'", 15s))
            << text_of(s, "[data-testid=sent-panel]");
        // The page's words arrive with its language's table: read once the title is in it.
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=sent-panel] h3')?.textContent === " + json(w.title).dump(), 15s))
            << text_of(s, "[data-testid=sent-panel] h3");
        EXPECT_EQ(text_of(s, "[data-testid=side-tab-sent]"), w.title);
        const std::string summary = text_of(s, "[data-testid=sent-summary]");
        // Only the start is compared, because the sizes that follow depend on the request.
        EXPECT_TRUE(summary.starts_with(w.summary_start)) << summary;
        EXPECT_TRUE(text_of(s, "[data-testid=sent-destination]").starts_with(w.to)) << text_of(s, "[data-testid=sent-destination]");
        EXPECT_NE(text_of(s, "[data-testid=sent-panel]").find(w.files), std::string::npos);
        // The instructions' fingerprint is that of what the server logged.
        EXPECT_EQ(script_text(s, "return document.querySelector('[data-testid=sent-panel] .sent-print')?.textContent ?? '';"),
                  sha256_hex(system).substr(0, 10));
        EXPECT_EQ(text_of(s, "[data-testid=sent-panel] h4"), w.memories_title);
        // The raw body can be searched directly because the sentence has no characters that JSON
        // must escape.
        EXPECT_NE(server.requests().back().body.find("My cat Miso sleeps on the piano"), std::string::npos);
        shot(s, "sent-panel-" + w.lang);

        // Forgotten since: the row keeps only its size and says so.
        auto forgot = call_bridge(s, "memory_forget", {{"entityKind", "memory"}, {"entityId", memory_id}});
        ASSERT_TRUE(forgot.contains("ok")) << forgot;
        // The last assistant message is the reply just received; its id serves both the bridge
        // lookups and the panel from here on.
        const std::string reply = script_text(
            s, "return window.__tolvarTest.messages().filter(m => m.role === 'assistant').pop()?.id ?? '';");
        auto record = call_bridge(s, "cloud_send_inspect", {{"messageId", reply}});
        ASSERT_TRUE(record.contains("ok")) << record;
        // A missing record is also answered under "ok", as null, so the check for an object is
        // what proves that forgetting the memory left the record in place.
        ASSERT_TRUE(record["ok"].is_object()) << record << " for " << reply;
        // Opens the panel again for the same reply. The returned word shows only that the script
        // finished; the wait after it checks the new state.
        ASSERT_TRUE(script_text_with(s, "window.__tolvarTest.openSent(arguments[0]); return 'asked';", json::array({reply})) == "asked");
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=sent-memory]')?.dataset.state === 'forgotten'", 15s))
            << text_of(s, "[data-testid=sent-panel]");
        EXPECT_NE(text_of(s, "[data-testid=sent-memory]").find(w.forgotten), std::string::npos) << text_of(s, "[data-testid=sent-memory]");

        // The chat deleted, its record goes with it.
        ASSERT_TRUE(call_bridge(s, "chat_thread_delete", {{"id", id}}).contains("ok"));
        // The lookup must still succeed after the deletion: no record is a null result, not an
        // error.
        auto gone = call_bridge(s, "cloud_send_inspect", {{"messageId", reply}});
        ASSERT_TRUE(gone.contains("ok")) << gone;
        EXPECT_TRUE(gone["ok"].is_null()) << gone;
        ASSERT_TRUE(script_text_with(s, "window.__tolvarTest.openSent(arguments[0]); return 'asked';", json::array({reply})) == "asked");
        ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=sent-panel]')?.dataset.state === 'none'", 15s));
        EXPECT_TRUE(text_of(s, "[data-testid=sent-panel]").find(w.none) != std::string::npos) << text_of(s, "[data-testid=sent-panel]");
    }
}

}  // namespace
}  // namespace tolvar::testing::sent_panel_walk
