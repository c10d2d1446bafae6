// Webhooks for real: the service on a migrated store file, its consent
// question through the real gate (scripted window), and deliveries through
// the gated transport to the fake hub as the receiver (200, 404, hang-up).
#include <gtest/gtest.h>

#include "egress/gated_fixture.h"
#include "webhook/service.h"

namespace tolvar::webhook {
namespace {

using network::ConsentDecision;
using network::ConsentMode;
using testing::HubReply;
using testing::HubRequest;

// The service gets the fixture's own store, transport and gate, so its questions reach the
// scripted window and its deliveries reach the hub and the ledger that the tests inspect.
struct Webhooks : egress::GatedFixture {
    std::shared_ptr<WebhookService> service = std::make_shared<WebhookService>(db, shared_gated, gate);

    void SetUp() override {
        GatedFixture::SetUp();
        // With never_ask, adds go through without a scripted answer. Tests about the question
        // itself switch to always_ask.
        mode(ConsentMode::never_ask);
        // The path chooses the receiver's behaviour: /missing answers 404, /hangup closes without
        // an answer, and any other path answers 200.
        hub.set_handler([](const HubRequest& r) -> HubReply {
            if (r.target == "/missing") return testing::json_reply("gone", 404);
            if (r.target == "/hangup") return HubReply{.hang_up = true};
            return testing::json_reply("{}");
        });
    }
    Result<Webhook> add(std::string name, std::string url, std::vector<WebhookEvent> events = {WebhookEvent::reply_finished}) {
        return service->add({std::move(name), std::move(url), std::move(events)});
    }
    // Turns a refused add into "key: reason" for comparison. An add that wrongly succeeds returns
    // "added", so the caller's comparison fails with readable text and the missing error is not
    // touched.
    std::string refusal(Result<Webhook> r) {
        EXPECT_FALSE(r);
        if (r) return "added";
        EXPECT_EQ(r.error().kind(), "invalid_setting");
        auto* s = r.error().as<errors::InvalidSetting>();
        return s ? s->key + ": " + s->reason : r.error().message();
    }
    // Reads the rows from the store and not through the service, so the tests see what was really
    // saved. A failed read is reported and then looks like an empty list.
    std::vector<Webhook> listed() {
        auto l = db->with_conn([](db::Connection& c) { return list(c); });
        EXPECT_TRUE(l);
        return l ? *l : std::vector<Webhook>{};
    }
};

TEST_F(Webhooks, WhatAnAddRefusesAndWhatItKeeps) {
    struct Case {
        std::string name, url;
        std::vector<WebhookEvent> events;
        std::string reason;
    };
    const std::string name_text = "webhook: Use a name of 1 to 60 characters.";
    const std::string https_text = "webhook: Use an address that starts with https://.";
    const std::string contact_text = "webhook: That address was not one Tolvar may contact.";
    const std::string own_network_text = "webhook: A webhook goes to an address on the internet, never to this computer or your own network.";
    const std::vector<WebhookEvent> reply = {WebhookEvent::reply_finished};
    std::vector<Case> cases = {
        {"", "https://hooks.example.com/a", reply, name_text},
        {" \t ", "https://hooks.example.com/a", reply, name_text},
        {std::string(61, 'n'), "https://hooks.example.com/a", reply, name_text},
        {"bell\u0007", "https://hooks.example.com/a", reply, name_text},
        {"n", "http://hooks.example.com/a", reply, https_text},
        {"n", "HTTPS://hooks.example.com/a", reply, https_text},
        {"n", "https://me@hooks.example.com/a", reply, https_text},
        {"n", "https://hooks.example.com/a b", reply, https_text},
        {"n", "https:/", reply, https_text},
        {"n", "https://", reply, contact_text},
        {"n", "https://hooks.example.com/" + std::string(2000, 'p'), reply, https_text},
        {"n", "https://api.openai.com/hook", reply, contact_text},
        {"n", "https://192.168.1.5/hook", reply, own_network_text},
        {"n", "https://127.0.0.1:8443/hook", reply, own_network_text},
        {"n", "https://[::1]/hook", reply, own_network_text},
        {"n", "https://printer.local/hook", reply, own_network_text},
        // Other spellings of this computer, read as the resolver reads them.
        {"n", "https://127.1:8443/hook", reply, own_network_text},
        {"n", "https://2130706433:8443/hook", reply, own_network_text},
        {"n", "https://0x7f000001:8443/hook", reply, own_network_text},
        {"n", "https://0177.0.0.1/hook", reply, own_network_text},
        {"n", "https://[::ffff:127.0.0.1]/hook", reply, own_network_text},
        {"n", "https://foo.localhost:8443/hook", reply, own_network_text},
        {"n", "https://LOCALHOST./hook", reply, own_network_text},
        {"n", "https://10.1/hook", reply, own_network_text},
        {"n", "https://hooks.example.com/a", {}, "webhook: Tick at least one event."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(add(c.name, c.url, c.events)), c.reason) << c.name << " " << c.url;
    // A refused add must leave no row behind, so the list is still empty after all the cases.
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(window->asked.empty());

    // White space collapses (a tab too); the address is trimmed; repeats stay.
    auto saved = add("  Team\tchat   log ", "  https://hooks.example.com/a  ",
                     {WebhookEvent::memory_saved, WebhookEvent::memory_saved});
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->name, "Team chat log");
    EXPECT_EQ(saved->url, "https://hooks.example.com/a");
    EXPECT_EQ(saved->events.size(), 2u);
    // Both outcome fields stay unset until a first delivery, and the JSON below shows them as null
    // instead of leaving them out.
    EXPECT_FALSE(saved->last_ms);
    EXPECT_FALSE(saved->last_status);
    EXPECT_GT(saved->added_ms, 0);
    EXPECT_EQ(json::dump(to_json(*saved)),
              R"({"id":")" + saved->id +
                  R"(","name":"Team chat log","url":"https://hooks.example.com/a","events":["memory_saved","memory_saved"],"addedMs":)" +
                  std::to_string(saved->added_ms) + R"(,"lastMs":null,"lastStatus":null})");
    // The longest name allowed: 60 characters pass, where 61 were refused above.
    EXPECT_TRUE(add(std::string(60, 'n'), "https://hooks.example.com/b"));
}

TEST_F(Webhooks, TheTwentyFirstIsRefusedBeforeAnyQuestion) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(add("hook " + std::to_string(i), "https://hooks.example.com/" + std::to_string(i)));
    // Switched only after the 20 adds. Because the gate would now ask, an empty window shows that
    // the limit was checked before the question.
    mode(ConsentMode::always_ask);
    EXPECT_EQ(refusal(add("one more", "https://hooks.example.com/x")),
              "webhook: You have 20 webhooks, the most Tolvar keeps. Remove one you no longer use to add another.");
    EXPECT_TRUE(window->asked.empty());
    EXPECT_EQ(listed().size(), 20u);
    // The add step counts again inside its own hold.
    auto direct = db->with_conn([](db::Connection& c) { return add_step(c, "x", "https://hooks.example.com/x", "[]"); });
    ASSERT_FALSE(direct);
    EXPECT_EQ(listed().size(), 20u);

    // Two adds at once at 19: the count and the insert share one hold, so one passes.
    exec("DELETE FROM webhook WHERE rowid = (SELECT max(rowid) FROM webhook)");
    // Atomic because both threads may add to it.
    std::atomic<int> passed{0};
    {
        // jthread joins when it is destroyed, so the end of this block waits for both adds before
        // passed is read.
        std::vector<std::jthread> racers;
        for (int i = 0; i < 2; ++i)
            racers.emplace_back([&, i] {
                // The index is captured by value, since the loop variable changes and ends while
                // the thread may still be running.
                auto r = db->with_conn([&](db::Connection& c) {
                    return add_step(c, "racer", "https://hooks.example.com/r" + std::to_string(i), "[]");
                });
                if (r) ++passed;
            });
    }
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(listed().size(), 20u);

    auto first = listed().front().id;
    // remove reports whether a row was there: true the first time, false for the same id again. A
    // repeated removal is therefore not an error.
    EXPECT_EQ(db->with_conn([&](db::Connection& c) { return remove(c, first); }), true);
    EXPECT_EQ(db->with_conn([&](db::Connection& c) { return remove(c, first); }), false);
    // The mode is still always_ask, so the add needs this answer. With 19 rows left, the limit
    // lets it reach the question.
    window->then(ConsentDecision::allow_once);
    EXPECT_TRUE(add("one more", "https://hooks.example.com/x"));
}

TEST_F(Webhooks, TheConsentQuestionShowsTheSampleAndARefusalAddsNothing) {
    mode(ConsentMode::always_ask);
    window->then(ConsentDecision::deny);
    EXPECT_EQ(refusal(add("n", "https://hooks.example.com/a", {WebhookEvent::memory_saved, WebhookEvent::reply_finished})),
              "webhook: The webhook was not added.");
    ASSERT_EQ(window->asked.size(), 1u);
    EXPECT_EQ(window->asked[0].host, "hooks.example.com");
    // The question shows a sample body for a ticked event, with a fixed 1970 time and placeholder
    // values, so the person sees the shape of what would be sent before any event has happened.
    EXPECT_NE(window->asked[0].exact_text.find(R"({"at":"1970-01-01T00:00:00Z","event":"memory_saved","kind":"assertion"})"),
              std::string::npos)
        << window->asked[0].exact_text;
    exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('local_only', 'true', 'x')");
    // Local only refuses before the window is reached, so the count of questions stays at the one
    // from the declined add.
    EXPECT_EQ(refusal(add("n", "https://hooks.example.com/a")), "webhook: Local only is on, so Tolvar sent nothing.");
    EXPECT_EQ(window->asked.size(), 1u);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Webhooks, FireDeliversOnceToEachWebhookThatAskedAndRecordsTheOutcome) {
    // The event is listed twice here, and the count of /ok further down must still be 1.
    ASSERT_TRUE(add("ok", "https://hooks.example.com/ok", {WebhookEvent::reply_finished, WebhookEvent::reply_finished}));
    ASSERT_TRUE(add("missing", "https://hooks.example.com/missing"));
    ASSERT_TRUE(add("hangup", "https://hooks.example.com/hangup"));
    ASSERT_TRUE(add("memories", "https://hooks.example.com/memories", {WebhookEvent::memory_saved}));
    ASSERT_TRUE(add("broken", "https://hooks.example.com/broken"));
    // The column is spoiled directly in the store, as the service writes valid JSON. Such a row
    // must get no delivery, and it must not stop the others from getting theirs.
    exec("UPDATE webhook SET events = 'not json' WHERE name = 'broken'");
    hub.clear_requests();

    service->fire(WebhookEvent::reply_finished, {{"outcome", "ok"}, {"model", "local/qwen"}});
    // Requests and recorded outcomes are read as soon as fire returns, so these checks rely on the
    // deliveries being finished by then.
    auto got = hub.requests();
    std::vector<std::string> targets;
    for (const auto& r : got) targets.push_back(r.target);
    // The hang-up may be tried on a fresh connection by the client; it is never sent twice by us.
    ASSERT_GE(got.size(), 3u);
    // Deliveries follow the order in which the webhooks were added.
    EXPECT_EQ(targets[0], "/ok");
    EXPECT_EQ(targets[1], "/missing");
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/ok"), 1);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/memories"), 0);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/broken"), 0);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    // Keys come out sorted, so model stands before outcome although it was passed second. The time
    // differs on each run, so only the text after its final Z is compared.
    EXPECT_TRUE(got[0].body.ends_with(R"(Z","event":"reply_finished","model":"local/qwen","outcome":"ok"})")) << got[0].body;
    // Equal length to a body with a 20-character time shows that the stamp has whole seconds and
    // no fraction.
    EXPECT_EQ(got[0].body.size(), std::string(R"({"at":"2026-01-01T00:00:00Z","event":"reply_finished","model":"local/qwen","outcome":"ok"})").size());

    std::map<std::string, std::optional<std::string>> status;
    for (const auto& w : listed()) {
        status[w.name] = w.last_status;
        // A time without a status, or the reverse, would mean that half an outcome was recorded.
        EXPECT_EQ(w.last_ms.has_value(), w.last_status.has_value()) << w.name;
    }
    EXPECT_EQ(status["ok"], "200");
    EXPECT_EQ(status["missing"], "404");
    // A connection that closes without an HTTP status has no number to store, so a word is kept in
    // its place.
    EXPECT_EQ(status["hangup"], "no_answer");
    // Webhooks that were not called keep an empty status, which sets them apart from those that
    // failed.
    EXPECT_EQ(status["memories"], std::nullopt);
    EXPECT_EQ(status["broken"], std::nullopt);
    for (const auto& row : rows()) EXPECT_EQ(row.purpose, network::NetPurpose::webhook);

    // A delivery the gate refuses records no_answer; recording for a deleted id is no error.
    exec("INSERT INTO setting (key, value_json, updated_at) VALUES ('local_only', 'true', 'x')");
    service->fire(WebhookEvent::memory_saved, {{"kind", "preference"}});
    // Pins the order of the list, with "broken" last at index 4, so that index 3 on the next line
    // is "memories", the one webhook listening for memory_saved.
    EXPECT_EQ(listed().back().name, "broken");
    EXPECT_EQ(listed()[3].last_status, "no_answer");
    EXPECT_TRUE(db->with_conn([](db::Connection& c) { return record_step(c, "no-such-id", "200"); }));
}

// A webhook kept before its address pointed here (or stored by any other
// way) is judged on the address dialled: nothing reaches a server on this
// computer, and its line says why.
TEST_F(Webhooks, ADeliveryToThisComputerByAnySpellingIsNeverDialled) {
    // A second hub with its own folder and port plays the server on this computer, so its counters
    // show any attempt to reach it.
    testing::FakeHub here(dir.path() / "here");
    const std::string port = std::to_string(here.port());
    // The rows are inserted directly, because add refuses these addresses. The host serves as the
    // id too, which keeps the five ids distinct.
    for (const std::string host : {"127.0.0.1", "127.1", "2130706433", "0x7f000001", "localhost"})
        exec("INSERT INTO webhook (id, name, url, events, added_ms) VALUES ('" + host + "', '" + host + "', 'https://" +
             host + ":" + port + "/a', '[\"reply_finished\"]', 1)");
    service->fire(WebhookEvent::reply_finished, {{"outcome", "ok"}});
    // Connections are checked as well as requests, because a connection opened and dropped before
    // any request would already be contact.
    EXPECT_EQ(here.connections(), 0u);
    EXPECT_TRUE(here.requests().empty());
    auto hooks = listed();
    ASSERT_EQ(hooks.size(), 5u);
    // The stored status is a word of its own and not the no_answer used for a receiver that hung
    // up.
    for (const auto& w : hooks) EXPECT_EQ(w.last_status, std::string(not_public_status)) << w.name;
    // Nothing left, and the ledger says so rather than a confirmed send.
    std::size_t delivered = 0;
    for (const auto& row : rows()) {
        // Rows of another purpose or category are skipped, so the count covers the event
        // deliveries alone.
        if (row.purpose != network::NetPurpose::webhook || row.category != network::NetCategory::event_notice) continue;
        ++delivered;
        EXPECT_EQ(row.outcome, network::NetOutcome::denied) << row.host;
        EXPECT_EQ(row.detail, "not a public address") << row.host;
        EXPECT_EQ(row.bytes_out, 0u) << row.host;
        EXPECT_EQ(row.bytes_in, 0u) << row.host;
    }
    // Guards the loop above: with no matching rows it would have passed without checking anything.
    EXPECT_EQ(delivered, 5u);
}

// A delivery answered with a redirect did leave: its row says so with its
// bytes, and the hop Tolvar would not follow has a refused row of its own.
TEST_F(Webhooks, ARedirectedDeliveryIsLedgeredAsSentAndItsHopAsRefused) {
    ASSERT_TRUE(add("moved", "https://hooks.example.com/moved"));
    hub.set_handler([](const HubRequest& r) -> HubReply {
        if (r.target == "/moved") return testing::redirect_reply(302, "https://elsewhere.example.org/hook");
        return testing::json_reply("{}");
    });
    // Clears whatever the add left in the ledger, so that the two rows counted below belong to the
    // delivery.
    exec("DELETE FROM network_event");
    hub.clear_requests();
    service->fire(WebhookEvent::reply_finished, {{"outcome", "ok"}});

    auto sent = hub.requests();
    // One request means that the redirect target was not called.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/moved");
    auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    // The rows are told apart by host, so the test does not depend on the order in which they were
    // written.
    const auto& post = all[0].host == "hooks.example.com" ? all[0] : all[1];
    const auto& hop = all[0].host == "hooks.example.com" ? all[1] : all[0];
    EXPECT_EQ(post.host, "hooks.example.com");
    EXPECT_NE(post.outcome, network::NetOutcome::denied);
    // A lower bound, since the bytes sent may include more than the body.
    EXPECT_GE(post.bytes_out, sent[0].body.size());
    EXPECT_EQ(hop.host, "elsewhere.example.org");
    EXPECT_EQ(hop.outcome, network::NetOutcome::denied);
    EXPECT_EQ(hop.detail, "not on allow-list");
    EXPECT_EQ(hop.bytes_out, 0u);
    // The redirect is recorded as the receiver's own answer. The refused hop does not replace it
    // with a failure word.
    EXPECT_EQ(listed().front().last_status, "302");
}

TEST(WebhookPayloads, SamplesAndLiveBodies) {
    EXPECT_EQ(json::dump(preview_payload(WebhookEvent::task_finished)),
              R"({"at":"1970-01-01T00:00:00Z","duration_ms":0,"event":"task_finished","name":"a scheduled task","outcome":"ok"})");
    EXPECT_EQ(json::dump(preview_payload(WebhookEvent::reply_finished)),
              R"({"at":"1970-01-01T00:00:00Z","event":"reply_finished","model":"the model that answers","outcome":"ok"})");
    // Live data is not filled up from the sample: model was not given, so the key is absent and
    // not replaced by the sample's wording.
    auto live = *json::parse(live_payload(WebhookEvent::reply_finished, {{"outcome", "ok"}}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : live.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "event", "outcome"}));
    EXPECT_NE(live["at"], "1970-01-01T00:00:00Z");
    // Data that is not an object cannot be merged, so the whole sample is returned, including its
    // 1970 time.
    EXPECT_EQ(live_payload(WebhookEvent::memory_saved, json::Value("not an object")),
              R"({"at":"1970-01-01T00:00:00Z","event":"memory_saved","kind":"assertion"})");

    EXPECT_EQ(read_event(json::Value("memory_saved")), WebhookEvent::memory_saved);
    // An event is read from a plain string or from an object whose key is the event name with a
    // null value.
    EXPECT_EQ(read_event(*json::parse(R"({"task_finished":null})")), WebhookEvent::task_finished);
    // An unknown event name, or a new webhook without its events list, is a failed read and not a
    // default.
    EXPECT_FALSE(read_event(json::Value("reply_done")));
    EXPECT_FALSE(read_new_webhook(*json::parse(R"({"name":"n","url":"u"})")));
    // No service installed: notify drops the event.
    install(nullptr);
    // There is no result to compare. The check is that the call returns when there is no service
    // to hand the event to.
    notify(WebhookEvent::memory_saved, json::Value::object());
}

}  // namespace
}  // namespace tolvar::webhook
