// The context builder on real threads: window fitting, attached files, the
// rolling summary folded and stored, withheld turns, and that no model is
// asked while the store's connection is held.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>

#include <fmt/format.h>

#include "chat/context.h"
#include "chat/message_store.h"
#include "context/fixture.h"

namespace tolvar::chat {
namespace {

using testing::ContextStore;

// One token per byte, so the tests can state budgets exactly.
class BytesAsTokens final : public Tokenizer {
public:
    // Byte length stands in for a token count, so a budget in these tests can be worked out by
    // adding string lengths: 40 characters of system prompt cost exactly 40.
    std::uint64_t count(std::string_view text) const override { return text.size(); }
};

// Answers the scripted summaries in turn and records what it was given.
class ScriptedSummary final : public Summarizer {
public:
    // At least one answer has to be given. With an empty list the last-index arithmetic in
    // summarise() would wrap around and at() would throw.
    explicit ScriptedSummary(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    // The previous summary and the folded ids are stored before on_call runs, so the hook already
    // sees the current request recorded. The call counter moves only afterwards, when the answer
    // is picked. Ids are copied because the span belongs to the caller.
    Result<std::string> summarise(const std::optional<std::string>& previous, std::span<const Message> turns) override {
        previous_.push_back(previous);
        std::vector<std::string> ids;
        for (const auto& t : turns) ids.push_back(t.id);
        folded_.push_back(ids);
        if (on_call) on_call();
        // Once the script is used up, the last answer repeats. With two answers, calls 1 and 2
        // give the first and second, and call 3 gives the second again.
        return answers_.at(std::min(calls_++, answers_.size() - 1));
    }
    // Optional hook that runs inside summarise(), on the builder's own call stack. A test can use
    // it to look at the state of the world at the moment a model would be asked.
    std::function<void()> on_call;
    std::size_t calls() const { return calls_; }
    const std::vector<std::vector<std::string>>& folded() const { return folded_; }
    const std::vector<std::optional<std::string>>& previous() const { return previous_; }

private:
    std::vector<std::string> answers_;
    std::size_t calls_ = 0;
    std::vector<std::vector<std::string>> folded_;
    std::vector<std::optional<std::string>> previous_;
};

// Builds a message in memory only, with no parent set. It suits build(), which takes the history
// as a ready list; build_for_thread() needs rows made through ContextStore.
Message msg(std::string id, Role role, std::size_t bytes, char fill = 'x') {
    Message m;
    m.id = std::move(id);
    m.thread_id = "t";
    m.role = role;
    m.content = std::string(bytes, fill);
    return m;
}

// Only for a result that has failed. The returned reference is tied to the result, so the result
// has to outlive its use.
const CoreError& error_of(const Result<BuiltContext>& r) { return r.error(); }

TEST(ContextBuilder, FitsOrRefusesBeforeAnySummary) {
    BytesAsTokens tokens;
    ScriptedSummary summary({"S"});
    ContextInput input;
    input.system_prompt = std::string(40, 's');

    // The constructor takes the tokenizer, the window, an amount taken off the window, and a fixed
    // cost added to each message. With the last two at 0, the 40-byte system prompt costs 40. It
    // fits in 100 here and is refused in the window of 30 below.
    auto only_system = ContextBuilder(tokens, 100, 0, 0).build(input, {}, std::nullopt, summary);
    ASSERT_TRUE(only_system);
    ASSERT_EQ(only_system->messages.size(), 1u);
    EXPECT_EQ(only_system->tokens, 40u);
    auto too_big = ContextBuilder(tokens, 30, 0, 0).build(input, {}, std::nullopt, summary);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "this message needs 40 tokens but the model window leaves 30");

    // The newest message cannot fit even alone: refused at once.
    std::vector<Message> history{msg("1", Role::user, 10), msg("2", Role::assistant, 10), msg("3", Role::user, 70)};
    // Needed here is the part no summary can shorten: system prompt 40 + 8 and newest message 70 +
    // 8, together 126. The two older messages are not in that sum, since folding could still
    // remove them.
    auto newest = ContextBuilder(tokens, 100, 0, 8).build(input, history, std::nullopt, summary);
    ASSERT_FALSE(newest);
    EXPECT_EQ(error_of(newest).message(), "this message needs 126 tokens but the model window leaves 100");
    EXPECT_EQ(summary.calls(), 0u);

    // The budget is 1000 - 100 = 900 and everything together costs 162, so the history goes in
    // untouched and no summary is asked for.
    auto fits = ContextBuilder(tokens, 1000, 100, 8).build(input, history, std::nullopt, summary);
    ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->summary_changed);
    EXPECT_EQ(fits->included_ids, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(fits->tokens, 48u + 18 + 18 + 78);
    EXPECT_EQ(summary.calls(), 0u);
}

// A window the fixed part fills blames the fixed part, before any summary;
// one the fixed part leaves room in blames the question.
TEST(ContextBuilder, AFixedPartThatLeavesNoRoomForAShortQuestionIsRefusedAsSuch) {
    // One row per refusal boundary. The sizes are bytes, so they are tokens too, and both the
    // reserve and the cost per message are 0 in this test.
    struct Case {
        const char* what;
        std::size_t system;
        std::size_t question;
        std::uint32_t window;
        std::optional<ErrorIndex> refused;  // none: it fits
    };
    // The third and fourth rows differ by one token of instructions and pin the boundary. Leaving
    // short_question_tokens - 1 free blames the instructions, while leaving exactly
    // short_question_tokens blames the 80-token question. The last row fits because 900 + 10 + 10
    // + 10 = 930, which shows that large instructions alone are no reason to refuse.
    const std::vector<Case> cases = {
        {"instructions past the window, short question", 1200, 5, 1000, ErrorIndex::InstructionsTooLong},
        {"instructions just short of the window", 990, 20, 1000, ErrorIndex::InstructionsTooLong},
        {"instructions leave less than a short question", 1000 - short_question_tokens + 1, 80, 1000,
         ErrorIndex::InstructionsTooLong},
        {"instructions leave a short question's room, the question is longer", 1000 - short_question_tokens, 80,
         1000, ErrorIndex::ContextTooSmall},
        {"instructions of half the window, a long question", 500, 600, 1000, ErrorIndex::ContextTooSmall},
        {"large instructions and a question that fit with the chat", 900, 10, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BytesAsTokens tokens;
        ScriptedSummary summary({"S"});
        ContextInput input;
        input.system_prompt = std::string(c.system, 's');
        // The two short older turns give the builder something it could fold, so a call count of
        // zero means it chose not to ask, not that it had nothing to ask about.
        std::vector<Message> history{msg("1", Role::user, 10), msg("2", Role::assistant, 10),
                                     msg("3", Role::user, c.question)};
        auto built = ContextBuilder(tokens, c.window, 0, 0).build(input, history, std::nullopt, summary);
        EXPECT_EQ(summary.calls(), 0u) << "no summary can shorten the fixed part or the newest question";
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // called on a result that succeeded.
        if (!c.refused) {
            EXPECT_TRUE(built) << built.error().message();
            continue;
        }
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().index(), *c.refused) << built.error().message();
        // as() gives null for the ContextTooSmall rows, so the numbers are checked only for
        // refused instructions. There the needed amount is the fixed part alone, without the
        // question: 1200 against a window of 1000 in the first row.
        if (const auto* e = built.error().as<errors::InstructionsTooLong>()) {
            EXPECT_EQ(e->needed_tokens, c.system);
            EXPECT_EQ(e->budget_tokens, c.window);
        }
    }
}

// The preface is joined to the text of the newest message with a blank line between them, not sent
// as a message of its own. That is why the last message is checked and not the one before it.
TEST(ContextBuilder, PrefaceGoesBeforeTheNewestMessage) {
    BytesAsTokens tokens;
    ScriptedSummary summary({"S"});
    ContextInput input;
    input.preface = "Facts";
    auto built = ContextBuilder(tokens, 1000, 0, 0).build(input, {msg("1", Role::user, 2)}, std::nullopt, summary);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->messages.back().content, "Facts\n\nxx");
    // A preface of nothing but whitespace counts as none. Without that rule the question would
    // start with stray blank lines.
    input.preface = "  \n";
    built = ContextBuilder(tokens, 1000, 0, 0).build(input, {msg("1", Role::user, 2)}, std::nullopt, summary);
    EXPECT_EQ(built->messages.back().content, "xx");
}

TEST(ContextBuilder, FoldsToAUserTurnAndStopsAfterFourSummaries) {
    BytesAsTokens tokens;
    // Seven turns of 100; a fold of one would do, and the cut moves on to the next user turn.
    std::vector<Message> history;
    // Even numbers are user turns and odd ones assistant turns, so the history both starts and
    // ends with the user, and number 6 is the newest question.
    for (int i = 0; i < 7; ++i) history.push_back(msg(std::to_string(i), i % 2 ? Role::assistant : Role::user, 100));
    ScriptedSummary one({"S"});
    // The turns cost 700 against 650. The summary message costs 38 (37 for its heading and line
    // break, 1 for the S), so folding turn 0 alone would give 638 and fit. That would leave the
    // assistant's turn 1 at the front, so turn 1 is folded too and the prompt comes to 538.
    auto built = ContextBuilder(tokens, 650, 0, 0).build({}, history, std::nullopt, one);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_TRUE(built->summary_changed);
    EXPECT_EQ(built->folded, 2u);
    EXPECT_EQ(one.folded(), (std::vector<std::vector<std::string>>{{"0", "1"}}));
    EXPECT_EQ(built->summary_through_id, "1");
    EXPECT_EQ(built->messages.front(), (PromptMessage{Role::system, "Summary of the earlier conversation:\nS"}));
    EXPECT_EQ(built->messages[1].role, Role::user);
    EXPECT_EQ(built->included_ids.front(), "2");

    // A stored summary whose message is on the path is used; one that is not is ignored.
    ScriptedSummary unused({"never"});
    // The pair is the summary text and the id of the last message it covers. Turns 0 and 1 are
    // replaced by it, the rest fits at 538, and summary_changed stays false because there is
    // nothing new to store.
    auto reused = ContextBuilder(tokens, 650, 0, 0).build({}, history, std::pair{std::string("S"), std::string("1")}, unused);
    ASSERT_TRUE(reused);
    EXPECT_EQ(unused.calls(), 0u);
    EXPECT_FALSE(reused->summary_changed);
    EXPECT_EQ(reused->summary, "S");
    // The window is wide enough for all seven turns here, so the result shows only what became of
    // the summary. An id that is not in the history cannot say which turns are covered, so every
    // turn is sent in full.
    auto stray = ContextBuilder(tokens, 2000, 0, 0).build({}, history, std::pair{std::string("S"), std::string("x")}, unused);
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->summary, std::nullopt);
    EXPECT_EQ(stray->included_ids.size(), 7u);

    // Growing summaries: each pass folds one turn, and a fifth is never asked for.
    std::vector<Message> users;
    // With user turns only, the cut has no assistant turn to skip, so a pass can stop after a
    // single message.
    for (int i = 0; i < 6; ++i) users.push_back(msg(std::to_string(i), Role::user, 100));
    // Each answer is 100 longer than the one before, which cancels the 100 saved by the turn just
    // folded. After the first pass the prompt costs 37 + 50 + 500 = 587, and after the fourth 37 +
    // 350 + 200 = 587, so it never gets under 520 and the last total is the one reported.
    ScriptedSummary growing({std::string(50, 'a'), std::string(150, 'b'), std::string(250, 'c'), std::string(350, 'd')});
    auto refused = ContextBuilder(tokens, 520, 0, 0).build({}, users, std::nullopt, growing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(growing.calls(), 4u);
    EXPECT_EQ(refused.error().message(), "this message needs 587 tokens but the model window leaves 520");

    // An answer of whitespace only is treated as empty. Accepting it would drop the folded turns
    // and put nothing in their place.
    ScriptedSummary blank({" \n "});
    auto empty = ContextBuilder(tokens, 650, 0, 0).build({}, history, std::nullopt, blank);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "the earlier conversation could not be summarised: the summary came back empty");

    // A summarizer that declines makes the whole build fail with summary_failed; the builder does
    // not go on by silently leaving out the older turns.
    NoCloudSummary cloud;
    auto refused_cloud = ContextBuilder(tokens, 650, 0, 0).build({}, history, std::nullopt, cloud);
    ASSERT_FALSE(refused_cloud);
    EXPECT_EQ(refused_cloud.error().kind(), "summary_failed");
}

TEST(ContextBuilder, AttachedFilesShareHalfTheWindowAndReportWhatReachedIt) {
    BytesAsTokens tokens;
    ScriptedSummary summary({"S"});
    // The wording has to match the builder's exactly, because the frame size below, and with it
    // each share, is computed from it.
    const std::string note = " (only the start, the rest did not fit)";
    // The cost of a cut block of a.txt without its body.
    const std::uint64_t frame = std::string("--- Attached file: a.txt" + note + " ---\n\n--- End of a.txt ---").size();
    // Files may use half the window, so a window of twice the share gives a single file exactly
    // that share. The optional full length is the size of the text before it was cut for storage,
    // and matters only together with was_cut.
    auto fit_of = [&](std::string text, std::uint64_t share, bool was_cut = false, std::optional<std::uint64_t> full = {},
                      std::string name = "a.txt") {
        ContextInput input;
        input.attachments.push_back({std::move(name), std::move(text), full, false, was_cut, false});
        auto built = ContextBuilder(tokens, share * 2, 0, 0).build(input, {}, std::nullopt, summary);
        EXPECT_TRUE(built);
        return *built;
    };
    // The share is the frame plus one token, so one of 1000 characters gets in. That is 0.1
    // percent, reported as 1: a file that was partly sent never shows as 0.
    auto one = fit_of(std::string(1000, 'x'), frame + 1);
    ASSERT_EQ(one.fits.size(), 1u);
    EXPECT_EQ(one.fits[0], (AttachmentFit{"a.txt", FitKind::cut, 1}));
    // The other end of the scale: 9950 of 10000 characters is 99.5 percent, reported as 99, so a
    // cut file does not look complete.
    auto most = fit_of(std::string(10000, 'x'), frame + 9950);
    EXPECT_EQ(most.fits[0], (AttachmentFit{"a.txt", FitKind::cut, 99}));
    // One character that does not fit its share (the whole block costs one
    // more), while the window still holds the block saying nothing fit.
    const std::string long_name(40, 'n');
    // With a 40-character name used twice, the whole block costs 121. The share is then 120 and
    // the window 240, which leaves room for the longer block that explains that nothing was sent.
    const std::uint64_t whole_x = std::string("--- Attached file: " + long_name + " ---\nx\n--- End of " + long_name + " ---").size();
    auto none = fit_of("x", whole_x - 1, false, {}, long_name);
    ASSERT_EQ(none.fits.size(), 1u);
    EXPECT_EQ(none.fits[0], (AttachmentFit{long_name, FitKind::none, 0}));
    EXPECT_NE(none.messages[0].content.find("None of its text fit, so none was sent. Say so if asked."), std::string::npos);
    // A file that goes in whole leaves no fit record, and its heading carries no note about a cut.
    auto whole = fit_of("abc", 1000);
    EXPECT_TRUE(whole.fits.empty());
    EXPECT_EQ(whole.messages[0].content, "--- Attached file: a.txt ---\nabc\n--- End of a.txt ---");
    // The 300 stored characters all fit in the share of 1000, yet the file still counts as cut,
    // because it was shortened before it got here. The percentage is taken from the full length:
    // 300 of 1200 is 25.
    auto stored_cut = fit_of(std::string(300, 'x'), 1000, true, 1200);
    EXPECT_EQ(stored_cut.fits[0], (AttachmentFit{"a.txt", FitKind::cut, 25}));

    // Two files with 1,000 tokens between them: the first may take 500; it takes
    // 300, so the second may take up to 700.
    ContextInput two;
    const std::string first_frame = "--- Attached file: p.txt ---\n\n--- End of p.txt ---";
    // The body is sized so that the message costs exactly 300: 8 for the message, the frame, and
    // the rest filled with p. The frame has no cut note because this file fits whole.
    two.attachments.push_back({"p.txt", std::string(300 - 8 - first_frame.size(), 'p'), {}, false, false, false});
    two.attachments.push_back({"q.txt", std::string(5000, 'q'), {}, false, false, false});
    // 2200 less the 200 taken off leaves 2000, and half of that is the 1000 the two files share.
    // Each file becomes a message of its own, so each also pays the 8 per message.
    auto built = ContextBuilder(tokens, 2000 + 200, 200, 8).build(two, {}, std::nullopt, summary);
    ASSERT_TRUE(built);
    ASSERT_EQ(built->messages.size(), 2u);
    EXPECT_EQ(built->messages[0].content.size() + 8, 300u);
    const auto second = built->messages[1].content.size() + 8;
    EXPECT_LE(second, 700u);
    EXPECT_GE(second, 699u) << "the search keeps the longest piece that fits";
    ASSERT_EQ(built->fits.size(), 1u);
    EXPECT_EQ(built->fits[0].name, "q.txt");

    ContextInput picture;
    picture.attachments.push_back({"pic.png", "The picture is sent with this message.", {}, true, false, false});
    auto shown = ContextBuilder(tokens, 1000, 0, 0).build(picture, {}, std::nullopt, summary);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->messages[0].content,
              "--- Attached image: pic.png ---\nThe picture is sent with this message.\n--- End of pic.png ---");
    EXPECT_TRUE(shown->fits.empty()) << "a picture makes no fit record";
}

TEST(ContextBuilder, ThreadsDropWithheldTurnsAndKeepTheirSummary) {
    ContextStore store;
    const auto t = store.thread();
    const auto q1 = store.add(t, Role::user, std::string(100, 'a'));
    const auto a1 = store.add(t, Role::assistant, std::string(100, 'b'));
    const auto q2 = store.add(t, Role::user, std::string(100, 'c'));
    const auto a2 = store.add(t, Role::assistant, std::string(100, 'd'));
    const auto q3 = store.add(t, Role::user, std::string(100, 'e'));
    // Only the question is marked. Its reply a2 has no mark of its own and is left out because its
    // parent is withheld, which the check on withheld_ids below relies on.
    store.exec("UPDATE message SET withheld_from_context = 1 WHERE id = '" + q2.id + "'");

    BytesAsTokens tokens;
    ScriptedSummary summary({"first", "second"});
    bool free_while_summarising = false;
    // If the builder held the connection while asking for a summary, the query on the other thread
    // could not finish and the flag would stay false. The async launch policy matters: a deferred
    // task would not start during wait_for() and would never be reported as ready.
    summary.on_call = [&] {
        // Another store user gets the connection while the model is asked.
        auto other = std::async(std::launch::async, [&] {
            return store.db->with_conn([](db::Connection& c) -> Result<std::int64_t> {
                return TRY(c.query_value<std::int64_t>("SELECT 1")).value_or(0);
            });
        });
        free_while_summarising = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    // Everything kept costs 300 and fits, so this call uses up no scripted answer and the fold
    // below still receives "first".
    ContextBuilder fit_all(tokens, 10000, 0, 0);
    auto whole = fit_all.build_for_thread(*store.db, t, q3.id, {}, summary);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->withheld_ids, (std::vector<std::string>{q2.id, a2.id}));
    EXPECT_EQ(whole->included_ids, (std::vector<std::string>{q1.id, a1.id, q3.id}));

    // The three kept turns cost 300 against 250. Folding q1 gives 37 + 5 for the summary plus 200,
    // so 242. The cut stays in front of a1 although that is an assistant turn: the only user turn
    // after it is the newest question.
    ContextBuilder small(tokens, 250, 0, 0);
    auto folded = small.build_for_thread(*store.db, t, q3.id, {}, summary);
    ASSERT_TRUE(folded) << folded.error().message();
    EXPECT_TRUE(free_while_summarising);
    EXPECT_EQ(store.text("SELECT summary || '|' || summary_through_id FROM thread WHERE id = '" + t + "'"), "first|" + q1.id);

    // The next turn asks only about the turns after the stored summary.
    const auto a3 = store.add(t, Role::assistant, std::string(100, 'f'));
    // With the stored summary at 42 and four turns after it, the prompt would cost 442. Folding a1
    // and q3 into "second" brings it to 43 + 200 = 243, and the stored end of the summary moves on
    // to q3.
    const auto q4 = store.add(t, Role::user, std::string(100, 'g'));
    auto next = small.build_for_thread(*store.db, t, q4.id, {}, summary);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(summary.previous().back(), "first");
    EXPECT_EQ(summary.folded().back(), (std::vector<std::string>{a1.id, q3.id}));
    EXPECT_EQ(store.text("SELECT summary || '|' || summary_through_id FROM thread WHERE id = '" + t + "'"), "second|" + q3.id);
    EXPECT_EQ(next->included_ids, (std::vector<std::string>{a3.id, q4.id}));

    // A failure stores nothing.
    ScriptedSummary blank({""});
    // Both columns are cleared so the build has to ask again; the summary stored above must not be
    // what the check below finds. The helper text() shows an SQL null as NULL, so an empty string
    // written by mistake would be noticed.
    store.exec("UPDATE thread SET summary = NULL, summary_through_id = NULL");
    EXPECT_FALSE(small.build_for_thread(*store.db, t, q4.id, {}, blank));
    EXPECT_EQ(store.text("SELECT summary FROM thread WHERE id = '" + t + "'"), "NULL");

    auto missing = small.build_for_thread(*store.db, "no-such-thread", q4.id, {}, blank);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), "unknown_thread");
    // The message exists, but in another thread. It is refused as not found there, so one chat's
    // text cannot end up in the prompt of another.
    const auto other = store.thread("Other");
    auto foreign = small.build_for_thread(*store.db, other, q4.id, {}, blank);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "no chat message with id " + q4.id + " in this thread");
}

// A question whose reply was refused (for any reason) or stopped is never
// sent, folded into a summary or counted again, with its reply: a pasted
// question far past the window leaves the next ones fitting with no
// summary asked, and the shown branch (what a meter counts) drops it even
// when it is the newest turn. Other endings keep their turn.
TEST(ContextBuilder, ThreadsLeaveOutQuestionsRefusedOrStoppedAndNeverSummariseThem) {
    // The flag says whether the turn is left out. The last row has no finish value at all, and
    // such a reply keeps its turn like one that ended normally.
    const std::vector<std::pair<std::optional<std::string>, bool>> endings = {
        {"error", true}, {"cancelled", true}, {"stop", false}, {"length", false}, {"tool_calls", false}, {std::nullopt, false}};
    for (const auto& [finish, left_out] : endings) {
        const std::string label = finish.value_or("none");
        ContextStore store;
        const auto t = store.thread();
        const auto q1 = store.add(t, Role::user, std::string(100, 'a'));
        const auto a1 = store.add(t, Role::assistant, std::string(100, 'b'));
        const auto pasted = store.add(t, Role::user, std::string(5000, 'p'));
        const auto refused = store.add(t, Role::assistant, "");
        if (finish) store.exec("UPDATE message SET finish = '" + *finish + "' WHERE id = '" + refused.id + "'");
        // Read before q2 is added, so the pasted question and its reply are still the end of the
        // branch. Both are expected among the dropped messages, hence 2.
        auto shown = store.db->with_conn([&](db::Connection& c) { return shown_branch(c, t); });
        ASSERT_TRUE(shown) << shown.error().message();
        EXPECT_EQ(shown->dropped.size(), left_out ? 2u : 0u) << label << ": the newest turn too";
        const auto q2 = store.add(t, Role::user, "hello");

        BytesAsTokens tokens;
        ScriptedSummary summary({"folded"});
        // The budget is 1000 - 200 = 800. Without the pasted turn the chat costs 100 + 100 + 5 =
        // 205 and fits; with its 5000 it cannot fit unless that question is folded.
        ContextBuilder small(tokens, 1000, 200, 0);
        auto built = small.build_for_thread(*store.db, t, q2.id, {}, summary);
        if (left_out) {
            ASSERT_TRUE(built) << label << ": " << built.error().message();
            EXPECT_EQ(built->included_ids, (std::vector<std::string>{q1.id, a1.id, q2.id})) << label;
            EXPECT_EQ(built->withheld_ids, (std::vector<std::string>{pasted.id, refused.id})) << label;
            EXPECT_EQ(summary.calls(), 0u) << label << ": nothing is folded for a turn never sent";
        } else {
            // Answered, the pasted question is history and is folded.
            ASSERT_TRUE(built) << label << ": " << built.error().message();
            EXPECT_GT(summary.calls(), 0u) << label;
            // The ids of every summary call are searched, as folding may take more than one pass
            // and the pasted question can be in any of them.
            const bool folded = std::ranges::any_of(
                summary.folded(), [&](const auto& ids) { return std::ranges::find(ids, pasted.id) != ids.end(); });
            EXPECT_TRUE(folded) << label << ": the answered question was not folded";
        }
    }
}

// The read that stops at the stored summary against the whole branch, on
// random trees: edits and regenerations branch, turns are withheld, and the
// stored summary sits on the branch, off it, on a withheld turn or nowhere.
TEST(ContextBuilder, ThreadsReadUpToTheSummaryAsTheWholeBranchWould) {
    ContextStore store;
    BytesAsTokens tokens;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        // A fixed seed makes a failing tree come back on the next run. The generator's raw numbers
        // are used with a remainder because their sequence is set by the standard, unlike the
        // results of the library's distributions.
        std::mt19937 rng(seed);
        const auto t = store.thread("Chat " + std::to_string(seed));
        std::vector<Message> all;
        for (int i = 0; i < 70; ++i) {
            std::optional<std::string> parent;
            if (!all.empty()) parent = all.back().id;
            // Taking the parent of a random earlier message makes the new one its sibling, which
            // is how an edit or a regeneration branches. Otherwise the new message hangs under the
            // one added last.
            if (all.size() > 2 && rng() % 6 == 0) parent = all[rng() % all.size()].parent_id;  // a new version
            // The role depends on the message added last, not on the chosen parent, and after a
            // user message it is a coin toss. Branches therefore also hold runs without strict
            // turn-taking, which the cut has to cope with.
            const Role role = all.empty() || (parent && all.back().role == Role::assistant) ? Role::user
                              : rng() % 2                                              ? Role::assistant
                                                                                       : Role::user;
            all.push_back(store.add(t, role, std::string(20 + rng() % 60, char('a' + i % 26)), parent));
            if (rng() % 9 == 0) store.exec("UPDATE message SET withheld_from_context = 1 WHERE id = '" + all.back().id + "'");
        }
        for (int round = 0; round < 12; ++round) {
            // Taken from the later half so that paths tend to be long. The message may have
            // children, be an assistant turn or be withheld itself.
            const Message& leaf = all[all.size() / 2 + rng() % (all.size() / 2)];
            std::optional<std::pair<std::string, std::string>> stored;
            // Rounds 0, 4 and 8 run without a stored summary. The thread row and this variable
            // have to agree, because build_for_thread() reads the row while the reference build()
            // is handed the variable.
            if (round % 4 != 0) stored = std::pair{std::string("old"), all[rng() % all.size()].id};
            if (stored)
                store.exec("UPDATE thread SET summary = 'old', summary_through_id = '" + stored->second + "' WHERE id = '" + t + "'");
            else
                store.exec("UPDATE thread SET summary = NULL, summary_through_id = NULL WHERE id = '" + t + "'");

            // The whole branch, withheld turns dropped as they always were.
            std::vector<Message> whole;
            auto withheld = store.count("SELECT count(*) FROM message WHERE withheld_from_context = 1 AND thread_id = '" + t + "'");
            std::vector<std::string> marked;
            store.run([&](db::Connection& conn) -> Result<bool> {
                whole = TRY(MessageStore(conn).path_to(leaf.id));
                TRY(conn.for_each("SELECT id FROM message WHERE thread_id = ?1 AND withheld_from_context = 1",
                                  [&](db::Statement& s) { marked.push_back(s.text(0)); }, t));
                return true;
            });
            // Guards the reference itself: if the marked ids were read incompletely, the expected
            // branch would be wrong and the comparison would mean nothing.
            ASSERT_EQ(marked.size(), std::size_t(withheld));
            auto is_marked = [&](const std::optional<std::string>& id) {
                return id && std::ranges::find(marked, *id) != marked.end();
            };
            std::vector<Message> kept;
            // A message goes if it is marked, or if it is an assistant turn directly under a
            // marked one. The last message is the one being asked about and stays even when
            // marked, so the kept list is never empty for a path that was found.
            for (std::size_t i = 0; i < whole.size(); ++i)
                if (i + 1 == whole.size() ||
                    !(is_marked(whole[i].id) || (whole[i].role == Role::assistant && is_marked(whole[i].parent_id))))
                    kept.push_back(whole[i]);

            // Windows run from 150 to 1649 while a message costs 24 to 83, so the rounds can range
            // from a branch that fits whole to one that needs folding or is refused.
            const std::uint64_t window = 150 + rng() % 1500;
            // Two separate scripts, so that the calls of one build do not use up answers of the
            // other. Four answers match the limit of four summaries in one build, and each pass
            // gets a different text.
            ScriptedSummary expected_summary({"S1", "S2", "S3", "S4"}), summary({"S1", "S2", "S3", "S4"});
            auto expected = ContextBuilder(tokens, window, 0, 4).build({}, kept, stored, expected_summary);
            auto built = ContextBuilder(tokens, window, 0, 4).build_for_thread(*store.db, t, leaf.id, {}, summary);
            const auto where = fmt::format("seed {} round {} window {}", seed, round, window);
            // Has to stop the test on a mismatch, as the lines below read the value or the error
            // of both results. The folded ids are compared before the refusal branch, so refused
            // builds must have asked for the same summaries too.
            ASSERT_EQ(bool(built), bool(expected)) << where;
            EXPECT_EQ(summary.folded(), expected_summary.folded()) << where;
            if (!expected) {
                EXPECT_EQ(built.error().message(), expected.error().message()) << where;
                continue;
            }
            EXPECT_EQ(built->messages, expected->messages) << where;
            EXPECT_EQ(built->included_ids, expected->included_ids) << where;
            EXPECT_EQ(built->summary, expected->summary) << where;
            EXPECT_EQ(built->summary_through_id, expected->summary_through_id) << where;
            EXPECT_EQ(built->summary_changed, expected->summary_changed) << where;
            EXPECT_EQ(built->tokens, expected->tokens) << where;
        }
    }
}

TEST(ContextBuilder, PageBlocksAreWrappedAsOutsideData) {
    const auto blocks = page_blocks({{"https://a.example/", "A", "alpha"}, {"https://b.example/", "B", "beta"}});
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_NE(blocks[0].find("A\nhttps://a.example/\n\nalpha"), std::string::npos);
    // The block contains the title, address and text but is not equal to them, so something has
    // been put around the page. The exact wording of that wrapper is left open here.
    EXPECT_NE(blocks[0], "A\nhttps://a.example/\n\nalpha");
    EXPECT_NE(blocks[1].find("beta"), std::string::npos);
}

}  // namespace
}  // namespace tolvar::chat
