/*
 * Runs a ConsentGate over a real ledger in a temporary store and checks which admission each
 * request gets: allowed, confirmed by a person, or refused with a kind and a reason. A question
 * travels from gate.admit through the broker to the scripted listener, which answers into the same
 * broker before its send returns. Tests therefore queue their answers before they call admit. The
 * queue, the preferences and the grants carry over from one admit to the next within a test, so
 * the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <deque>

#include "db/chat_db.h"
#include "network/broker.h"
#include "network/gate.h"
#include "network/ledger.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"

namespace tolvar::network {
namespace {

using namespace std::chrono_literals;

// Answers from a script; counts the questions.
class Answers final : public ConsentListener {
public:
    explicit Answers(ConsentBroker& broker) : broker_(broker) {}
    // The request is recorded before the script is looked at, so shown counts unanswered questions
    // too. The answer is given from inside send, so the broker has to accept it while it is still
    // delivering the question.
    bool send(ConsentRequest request) override {
        shown.push_back(request);
        if (script.empty()) return true;  // left to time out
        // This is a copy, not a reference: pop_front destroys the element it came from.
        auto [decision, text] = script.front();
        script.pop_front();
        EXPECT_TRUE(broker_.answer(request.request_id, decision, text));
        return true;
    }
    std::deque<std::pair<ConsentDecision, std::optional<std::string>>> script;
    std::vector<ConsentRequest> shown;

private:
    ConsentBroker& broker_;
};

struct AdmitFixture : ::testing::Test {
    testing::TempDir dir;
    // Members are built in the order they are declared, and the later ones take the earlier ones:
    // the store needs dir, the ledger needs db, the gate needs ledger and broker. Keep that order
    // when adding a member.
    db::SharedChatDb db = std::make_shared<db::ChatDb>(testing::open_migrated_store(dir.path() / "s.db"));
    SharedLedgerStore ledger = std::make_shared<LedgerStore>(db);
    // A question that finds the script empty waits out this limit, so it is short.
    std::shared_ptr<ConsentBroker> broker = std::make_shared<ConsentBroker>(100ms);
    std::shared_ptr<Answers> answers = std::make_shared<Answers>(*broker);
    ConsentGate gate{ledger, broker};
    void SetUp() override { broker->subscribe(answers); }
    void answer(ConsentDecision d, std::optional<std::string> text = std::nullopt) { answers->script.emplace_back(d, text); }
    // Writes the setting row straight into the store as the JSON text true or false. The upsert
    // lets one test switch it on and off again under the same key.
    void local_only(bool on) {
        auto done = db->with_conn([&](db::Connection& c) -> Result<int> {
            auto r = c.execute(
                "INSERT INTO setting (key, value_json, updated_at) VALUES ('local_only', ?1, 'x') "
                "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
                on ? "true" : "false");
            if (!r) return std::unexpected(CoreError(r.error()));
            return 0;
        });
        ASSERT_TRUE(done);
    }
};

// Requests built here share one note, so a detail of "the note" shows that the gate passed it
// through instead of writing its own, such as "no-ask mode".
GateRequest to(std::string host, NetPurpose purpose, std::optional<std::string> text = std::nullopt, bool editable = false) {
    GateRequest r;
    r.host = std::move(host);
    r.purpose = purpose;
    r.text = std::move(text);
    r.editable = editable;
    r.note = "the note";
    return r;
}

Admission refused(RefusalKind kind, ConsentReason reason) { return std::unexpected(Refusal{kind, reason}); }

// No answers are queued here. A refusal that came only after a question would show up in the last
// check, that shown is empty.
TEST_F(AdmitFixture, FixedRefusalsComeFirst) {
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));
    for (auto p : {NetPurpose::update_check, NetPurpose::crash_report, NetPurpose::model_download})
        EXPECT_EQ(gate.admit(to("download.tolvar.app", p), true, true, false),
                  refused(RefusalKind::blocked, ConsentReason::blocked));
    ASSERT_TRUE(ledger->set_prefs({.block_all = false}));

    // Under local_only the outcome depends on the purpose: API and code calls each have their own
    // reason, connections gives plain blocked, and a model download still passes.
    local_only(true);
    EXPECT_EQ(gate.admit(to("api.example.com", NetPurpose::openapi_call), true, true, false),
              refused(RefusalKind::blocked, ConsentReason::local_only_api));
    EXPECT_EQ(gate.admit(to("x.example.com", NetPurpose::code_call), true, true, false),
              refused(RefusalKind::blocked, ConsentReason::local_only_code));
    EXPECT_EQ(gate.admit(to("connections", NetPurpose::connections), true, true, false),
              refused(RefusalKind::blocked, ConsentReason::blocked));
    EXPECT_TRUE(gate.admit(to("huggingface.co", NetPurpose::model_download), true, true, false));
    local_only(false);
    // local_only is off by now, so this reason comes from the purpose itself and not from that
    // setting.
    EXPECT_EQ(gate.admit(to("schedules", NetPurpose::schedules), true, true, false),
              refused(RefusalKind::blocked, ConsentReason::not_available_yet));

    // Even the mode that skips questions does not skip the host check: an update check to an
    // unknown host is refused, not admitted.
    ASSERT_TRUE(ledger->set_prefs({.consent_mode = ConsentMode::never_ask}));
    EXPECT_EQ(gate.admit(to("evil.example.com", NetPurpose::update_check), true, true, false),
              refused(RefusalKind::host_not_allowed, ConsentReason::blocked));
    EXPECT_TRUE(answers->shown.empty());
}

TEST_F(AdmitFixture, AllowListModesAndAnswers) {
    EXPECT_EQ(gate.admit(to("huggingface.co", NetPurpose::model_download), true, true, false),
              Admission(Admitted{"the note", std::nullopt, NetOutcome::allowed}));
    // Without the allow-list the same host is asked about.
    answer(ConsentDecision::allow_once);
    EXPECT_EQ(gate.admit(to("huggingface.co", NetPurpose::model_download, "repo/file"), true, false, false),
              Admission(Admitted{"allowed once", "repo/file", NetOutcome::asked_and_confirmed}));
    EXPECT_EQ(answers->shown.size(), 1u);

    // never_ask is lowered for web searches: still asked.
    ASSERT_TRUE(ledger->set_prefs({.consent_mode = ConsentMode::never_ask}));
    answer(ConsentDecision::always);
    // The answer was always, yet the detail reads "allowed once" and the check below finds no
    // grant: for a web search a standing permission counts for this one request.
    EXPECT_EQ(gate.admit(to("search.example.com", NetPurpose::web_search, "cats"), false, false, false),
              Admission(Admitted{"allowed once", "cats", NetOutcome::asked_and_confirmed}));
    EXPECT_FALSE(*ledger->has_grant("search.example.com", NetPurpose::web_search));
    // The script is empty, so a question here would have expired; the admission shows that none
    // was needed.
    EXPECT_EQ(gate.admit(to("a.example.com", NetPurpose::openapi_call), true, true, false),
              Admission(Admitted{"no-ask mode", std::nullopt, NetOutcome::allowed}));

    ASSERT_TRUE(ledger->set_prefs({.consent_mode = ConsentMode::ask_once}));
    // One answer serves two admits. The first stores a grant for this host and purpose, and the
    // second finds it; had it asked again, the empty script would have made it expire.
    answer(ConsentDecision::always);
    EXPECT_EQ(gate.admit(to("a.example.com", NetPurpose::openapi_call), true, true, false)->detail, "always allowed");
    EXPECT_EQ(gate.admit(to("a.example.com", NetPurpose::openapi_call), true, true, false),
              Admission(Admitted{"remembered permission", "", NetOutcome::asked_and_confirmed}));

    answer(ConsentDecision::deny);
    EXPECT_EQ(gate.admit(to("b.example.com", NetPurpose::openapi_call), true, true, false),
              refused(RefusalKind::declined, ConsentReason::person_declined));
    // Nobody answers: the broker's time limit passes.
    EXPECT_EQ(gate.admit(to("c.example.com", NetPurpose::openapi_call), true, true, false),
              refused(RefusalKind::expired, ConsentReason::no_answer));
}

TEST_F(AdmitFixture, EditsAreMaskedAskedAgainOrDeclined) {
    // The whole edit is a number that gets masked, so no search text remains and the gate
    // declines.
    answer(ConsentDecision::edit, "123-45-6789");
    EXPECT_EQ(gate.admit(to("search.example.com", NetPurpose::web_search, "cats", true), false, false, false),
              refused(RefusalKind::declined, ConsentReason::nothing_left_to_search));

    // An edit is not yet a yes. "cats" is asked about and edited to "dogs", then "dogs" is shown
    // in a second question, and the allow_once given there admits it.
    answer(ConsentDecision::edit, "dogs");
    answer(ConsentDecision::allow_once);
    // The case above left its question in the list; clearing it makes the count of two below
    // belong to this request.
    answers->shown.clear();
    EXPECT_EQ(gate.admit(to("huggingface.co", NetPurpose::internet_search, "cats", true), true, true, false)->text, "dogs");
    ASSERT_EQ(answers->shown.size(), 2u);
    EXPECT_EQ(answers->shown[1].exact_text, "dogs");

    // The request is marked editable, but an edit to an API call still ends as a decline.
    answer(ConsentDecision::edit, "x");
    EXPECT_EQ(gate.admit(to("a.example.com", NetPurpose::openapi_call, "call", true), true, true, false),
              refused(RefusalKind::declined, ConsentReason::person_declined));

    // Eight edits in a row, w0 to w7, end as declined. A ninth question would find the script
    // empty and expire with no_answer, so it is the gate that stops the loop.
    for (int i = 0; i < 8; ++i) answer(ConsentDecision::edit, "w" + std::to_string(i));
    EXPECT_EQ(gate.admit(to("search.example.com", NetPurpose::web_search, "cats", true), false, false, false),
              refused(RefusalKind::declined, ConsentReason::person_declined));
}

}  // namespace
}  // namespace tolvar::network
