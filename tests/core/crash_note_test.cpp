// The crash note's text: what it keeps of the log, the note's limits, the
// size budget, the fingerprint, the read-back check and the mail link; and
// the run rows that decide whether a note is waiting.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "crash/note.h"
#include "feedback/app_start.h"
#include "feedback/ask.h"
#include "settings/store.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "utf8.h"

namespace tolvar::crash_report {
namespace {

using testing::TempDir;

// Builds a log line whose clock is n seconds past ten, so n = 249 gives 10:04:09. Different n
// below 3600 give different lines, which lets the tests tell which ones were kept.
std::string line(std::string_view category, std::string_view message, int n = 0) {
    return fmt::format("2026-12-27 10:{:02}:{:02} · {} · {}", (n / 60) % 60, n % 60, category, message);
}

// A report with plain, acceptable values and no note, log lines, codes or exit reason. Tests
// change the one field they are about, so a failure points at that field.
ReportFields base() {
    ReportFields f;
    f.version = "0.1.0";
    f.build = "abcdef012";
    f.os = "Debian 12";
    f.model = "tiny-chat";
    f.ram_bytes = 16ull << 30;
    f.cpus = 8;
    return f;
}

TEST(CrashNoteText, LogLinesKeepOnlyWordsThatCannotBeThePersons) {
    // Seven lines go in and two come out. The Memory, Gate and Build lines, the one without
    // separators and the blank Link line are counted as removed. Where an address is found, the
    // rest of the message goes with it: "failed" is lost as well. Plain numbers such as 2.5 and
    // 4096 stay.
    const std::vector<std::string> newest_first = {
        line("Engine", "model loaded in 2.5 s (ctx 4096)"),
        line("Memory", "remembered a fact"),
        line("Engine", "request from ann@example.com failed"),
        line("Gate", "blocked \"secret\""),
        line("Build", "0.1.0"),
        "no separators at all",
        line("Link", "   "),
    };
    auto stripped = strip_log_lines(newest_first);
    // Oldest first; the address is cut with a marker, the short quoted one goes.
    EXPECT_EQ(stripped.kept, (std::vector<std::string>{line("Engine", "request from ann [removed]"),
                                                       line("Engine", "model loaded in 2.5 s (ctx 4096)")}));
    EXPECT_EQ(stripped.removed, 5u);

    std::vector<std::string> many;
    // Pushes step 249 first and step 0 last, matching the newest-first input. The first 200 are
    // steps 249 down to 50, and the output reverses them, so step 50 leads.
    for (int i = 0; i < 250; ++i) many.push_back(line("Engine", fmt::format("step {}", 249 - i), 249 - i));
    auto capped = strip_log_lines(many);
    EXPECT_EQ(capped.kept.size(), 200u) << "only the newest 200 are looked at";
    EXPECT_EQ(capped.kept.front(), line("Engine", "step 50", 50));
    EXPECT_EQ(capped.kept.back(), line("Engine", "step 249", 249));
}

TEST(CrashNoteText, TheReportReadsBackAndKeepsItsLimits) {
    auto f = base();
    f.log_lines = {line("Engine", "engine ready"), line("Voice", "heard something")};
    f.exit_reason = {ExitReason::Kind::exit_code, 9, 0, {}};
    // The exit code takes the first of eight places. "bad code!" is dropped for its space and
    // mark, and c8 no longer fits, leaving exit=9, lock_unavailable and c2 to c7.
    f.codes = {"lock_unavailable", "bad code!", "c2", "c3", "c4", "c5", "c6", "c7", "c8"};
    const std::string text = build_report(f);
    // The whole layout is compared, so label order, indentation and the missing final newline all
    // matter. The Voice line is the one counted under "Removed". The fingerprint is taken from the
    // fields, as its value is not the point here.
    EXPECT_EQ(text, fmt::format("Version: 0.1.0\nBuild: abcdef012\nPlatform: Linux Debian 12\n"
                                "Device: 16 GiB RAM, 8 CPUs\nCodes: exit=9, lock_unavailable, c2, c3, c4, c5, c6, c7\n"
                                "Log: last 1 lines\n  {}\nRemoved: 1. Some lines were removed to keep your words off "
                                "this report.\nExit reason: stopped for using too much memory or CPU\n"
                                "Model: tiny-chat\nFingerprint: {}\nWhat happened (optional):",
                                line("Engine", "engine ready"), f.fingerprint()));
    EXPECT_TRUE(is_report_text(text));

    // Fields that are not plain become their fallbacks; "unknown" is no version, so no report.
    auto odd = base();
    // The slash in the model and in the system name is what makes those two fall back; a version
    // has to look like a version number.
    odd.version = "latest";
    odd.model = "org/model";
    odd.os = "Debian GNU/Linux 12";
    const std::string refused = build_report(odd);
    EXPECT_NE(refused.find("Version: unknown\n"), std::string::npos);
    EXPECT_NE(refused.find("Model: none\n"), std::string::npos);
    EXPECT_NE(refused.find("Platform: Linux\n"), std::string::npos);
    EXPECT_FALSE(is_report_text(refused));

    const struct {
        std::string note;
        std::size_t chars;
    } notes[] = {{std::string(7000, 'a'), 5000}, {[] {
                      std::string s;
                      for (int i = 0; i < 3000; ++i) s += "\xE2\x82\xAC";  // three bytes each
                      return s;
                  }(),
                  2000},
                 {"  it froze \n\n  ", 8}};
    for (const auto& c : notes) EXPECT_EQ(tolvar::utf8::char_count(cut_note(c.note)), c.chars);

    // Too big: the oldest log lines go first, then the note shrinks.
    auto big = base();
    // Each line is 233 bytes, so 200 of them make about 46 KB before the note is added.
    for (int i = 0; i < 200; ++i) big.log_lines.push_back(line("Engine", std::string(200, 'x'), i));
    big.note = std::string(5000, 'n');
    const std::string fitted = build_report(big);
    EXPECT_LE(fitted.size(), max_report_bytes);
    EXPECT_TRUE(is_report_text(fitted)) << fitted.substr(0, 400);
    // The note is the last thing in the report, so checking the end proves that all 5,000
    // characters survived.
    EXPECT_TRUE(fitted.ends_with(" " + std::string(5000, 'n'))) << "the note outlives the oldest lines";
    // The report says that lines were left out, so a shortened log is not mistaken for a full one.
    EXPECT_NE(fitted.find(" left out\n"), std::string::npos);
    // One short log line leaves next to nothing to drop, so the size has to come out of the note.
    // The long version adds to the fixed part.
    big.note = std::string(8000, 'n');
    big.log_lines.assign(1, line("Engine", "ready"));
    big.version = std::string(60, '1');
    EXPECT_LE(build_report(big).size(), max_report_bytes);

    // Each entry is the valid report from above with one thing spoiled, so a refusal has a single
    // cause. The first puts the final colon back and adds just the \r. The third keeps the 13
    // bytes of "Fingerprint: " and swaps in capitals of the right length.
    const struct {
        std::string text;
        const char* why;
    } broken[] = {
        {text.substr(0, text.size() - 1) + ":\r", "a carriage return"},
        {"Build: abcdef012\nVersion: 0.1.0\n" + text.substr(text.find("Platform:")), "lines out of order"},
        {text.substr(0, text.find("Fingerprint: ") + 13) + "ABCDEF012345\nWhat happened (optional):", "upper-case fingerprint"},
        {text + " " + std::string(5001, 'a'), "a note over 5,000 characters"},
        {text.substr(0, text.find("What happened")), "no note line"},
    };
    for (const auto& c : broken) EXPECT_FALSE(is_report_text(c.text)) << c.why;
}

TEST(CrashNoteText, SentencesAndFingerprints) {
    // Two exit codes can share one sentence; an unlisted code such as 17 gets the general one.
    EXPECT_EQ((ExitReason{ExitReason::Kind::exit_code, 10, 0, {}}).sentence(),
              (ExitReason{ExitReason::Kind::exit_code, 11, 0, {}}).sentence());
    EXPECT_EQ((ExitReason{ExitReason::Kind::exit_code, 17, 0, {}}).sentence(), "The system did not say why it stopped.");
    EXPECT_EQ(ExitReason::described_as("SIGSEGV at 0x10").sentence(), "SIGSEGV at 0x10");
    // A description of 141 characters is too long and is replaced as a whole, not cut.
    EXPECT_EQ(ExitReason::described_as(std::string(141, 'a')).sentence(), "The system did not say why it stopped.");
    auto access = base();
    access.exit_reason = {ExitReason::Kind::exception, 0, 0xC0000005u, {}};
    // An exception is written as eight upper-case hex digits and takes the place of the exit code
    // in the list.
    EXPECT_NE(build_report(access).find("Codes: exception=0xC0000005\n"), std::string::npos);

    auto a = base(), b = base();
    // Memory size, build, note and log lines may all differ between two reports of the same
    // failure, so none of them may enter the fingerprint. Adding them would split one failure into
    // many.
    b.ram_bytes = 4ull << 30;
    b.build = "123456789";
    b.note = "it stopped";
    b.log_lines = {line("Engine", "started")};
    EXPECT_EQ(a.fingerprint(), b.fingerprint());
    EXPECT_EQ(a.fingerprint().size(), 12u);
    b.codes = {"schema_corrupted"};
    EXPECT_NE(a.fingerprint(), b.fingerprint()) << "another first code is another failure";
}

TEST(CrashNoteText, TheMailLinkEncodesEveryByteButTheSafeOnes) {
    // A space becomes %20 and a newline %0A, while ~ stays bare. The letter ü is encoded byte by
    // byte, giving %C3%BC for its two UTF-8 bytes.
    EXPECT_EQ(mailto_url("a b\n~ü"), std::string("mailto:") + std::string(support_mailbox()) +
                                         "?subject=Tolvar%20crash%20note&body=a%20b%0A~%C3%BC");
}

TEST(CrashNoteText, ATextThatIsNoReportIsRefusedBeforeAnyRequest) {
    // Built with a null pointer, so the two calls below have to be refused on the text alone,
    // before anything is sent.
    CrashReport sender(nullptr);
    EXPECT_EQ(sender.send("hello"), CrashSendOutcome::refused);
    EXPECT_EQ(sender.send(std::string(9000, 'a')), CrashSendOutcome::refused);
}

TEST(UncleanStops, TheNewestUnansweredEarlierRunIsWaitingUntilAnswered) {
    TempDir dir;
    auto conn = testing::open_migrated_store(dir / "tolvar.sqlite3");
    // Records one app start and, if asked, that it became ready. No end is recorded, so the next
    // start finds this run unclean. An ASSERT in here leaves the lambda and not the test.
    auto start = [&](bool ready) {
        // Runs of one millisecond would tie on started_at.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ASSERT_TRUE(feedback::note_app_start(conn, {}));
        if (ready) {
            ASSERT_TRUE(feedback::note_start_ready(conn));
        }
    };
    // Before any run there is nothing to name the model for.
    ASSERT_TRUE(feedback::note_loaded_model(conn, "early.gguf"));
    EXPECT_TRUE(settings::SettingsStore(conn).loaded_models()->empty());
    start(true);
    EXPECT_EQ(*feedback::pending_unclean_stop(conn), std::nullopt) << "the newest run is this one";
    // Needs no ordering because one row exists so far.
    auto first = *conn.query_value<std::string>("SELECT id FROM feedback_app_start");
    ASSERT_TRUE(feedback::note_loaded_model(conn, "tiny-chat.gguf"));
    // A second model for the same run replaces the first as its answer further down.
    ASSERT_TRUE(feedback::note_loaded_model(conn, "bigger-chat.gguf"));
    start(false);  // the first run never ended cleanly
    auto pending = *feedback::pending_unclean_stop(conn);
    // Guards the dereferences that follow; the test ends here if nothing is waiting.
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->run_id, *first);
    EXPECT_TRUE(pending->reached_ready);
    EXPECT_FALSE(pending->started_at.empty());
    EXPECT_EQ(*settings::SettingsStore(conn).loaded_model_of(*first), "bigger-chat.gguf")
        << "the crash note names the model the run had loaded last";

    start(false);  // the second never reached ready either
    pending = *feedback::pending_unclean_stop(conn);
    ASSERT_TRUE(pending);
    // The newer of two waiting runs is offered first.
    EXPECT_NE(pending->run_id, *first);
    EXPECT_FALSE(pending->reached_ready);
    // Settles this run alone, unlike answer_unclean_stop below, which takes the older ones along.
    ASSERT_TRUE(feedback::answer_one_unclean_stop(conn, pending->run_id));
    EXPECT_EQ((*feedback::pending_unclean_stop(conn))->run_id, *first) << "the older one still waits";
    // The third run is the current one and not yet waiting, so it stays unanswered. It becomes a
    // waiting run as soon as another starts, which is why the count further down is 3 and not 2.
    ASSERT_TRUE(feedback::answer_every_waiting_stop(conn));
    EXPECT_EQ(*feedback::pending_unclean_stop(conn), std::nullopt);

    // Answering the newest waiting run settles every older one with it.
    start(false);
    start(false);
    start(false);
    pending = *feedback::pending_unclean_stop(conn);
    ASSERT_TRUE(pending);
    // That run, the one before it, and the run that was current at the last answer.
    EXPECT_EQ(*feedback::answer_unclean_stop(conn, pending->run_id), 3u);
    EXPECT_EQ(*feedback::pending_unclean_stop(conn), std::nullopt);
    // The row number breaks a tie between equal start times.
    auto current = *conn.query_value<std::string>(
        "SELECT id FROM feedback_app_start ORDER BY started_at DESC, rowid DESC LIMIT 1");
    EXPECT_EQ(*feedback::answer_unclean_stop(conn, *current), 1u) << "a run that is not waiting is answered alone";
    // A repeated answer is no error; it reports zero changed runs.
    EXPECT_EQ(*feedback::answer_unclean_stop(conn, *current), 0u);
    // An unknown id is an error, which sets it apart from a run already answered.
    EXPECT_EQ(feedback::answer_unclean_stop(conn, "nobody").error().message(), "storage failure: no run with that id");

    ASSERT_TRUE(feedback::note_screen(conn, "settings"));
    // One visit leaves one audit row, with the screen's name as its entity.
    EXPECT_EQ(*conn.query_value<std::int64_t>("SELECT COUNT(*) FROM audit_event WHERE action = 'screen_view' "
                                              "AND entity_id = 'settings'"),
              1);
    // Names must match exactly, so the capital S is enough to be refused.
    auto refused = feedback::note_screen(conn, "Settings");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("that is not a screen this app counts"), std::string::npos);
}

// The answer marked wrong is the newest question's; a second mark of the same
// question changes nothing, and an id never recorded is refused.
TEST(AskFeedback, TheNewestQuestionIsMarkedWrongOnce) {
    TempDir dir;
    auto conn = testing::open_migrated_store(dir / "tolvar.sqlite3");
    EXPECT_EQ(*feedback::latest_ask(conn), std::nullopt);
    // Both in the same instant: insertion order decides which is newest.
    ASSERT_TRUE(conn.execute("INSERT INTO feedback_ask (id, asked_at, question_hash, abstained, marked_wrong) VALUES "
                             "('late', '2026-01-02T00:00:00.000Z', 'h', 0, 0), "
                             "('a', '2026-01-01T00:00:00.000Z', 'h', 0, 0), "
                             "('b', '2026-01-01T00:00:00.000Z', 'h', 1, 0)"));
    // The row inserted first wins here by its later time, so insertion order counts just between
    // equal times. The fields after the id are the abstained and marked_wrong columns.
    EXPECT_EQ(*feedback::latest_ask(conn), (feedback::LatestAsk{"late", false, false}));
    ASSERT_TRUE(conn.execute("DELETE FROM feedback_ask WHERE id = 'late'"));
    EXPECT_EQ(*feedback::latest_ask(conn), (feedback::LatestAsk{"b", true, false}));

    auto unknown = feedback::mark_wrong(conn, "nobody");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().message().find("no question with that id"), std::string::npos);
    ASSERT_TRUE(feedback::mark_wrong(conn, "b"));
    // The repeat must succeed, yet the counts below stay at one audit row and one outcome.
    ASSERT_TRUE(feedback::mark_wrong(conn, "b"));
    EXPECT_EQ(*feedback::latest_ask(conn), (feedback::LatestAsk{"b", true, true}));
    EXPECT_EQ(*conn.query_value<std::int64_t>("SELECT COUNT(*) FROM audit_event WHERE action = 'mark_wrong' "
                                              "AND entity_type = 'ask' AND entity_id = 'b'"),
              1);
    // Counts all mark_wrong outcomes, so this also shows that the refused id "nobody" left none.
    EXPECT_EQ(*conn.query_value<std::int64_t>("SELECT COUNT(*) FROM request_outcome WHERE operation = 'mark_wrong'"),
              1);
    // The other question asked at the same instant is untouched.
    EXPECT_EQ(*conn.query_value<std::int64_t>("SELECT marked_wrong FROM feedback_ask WHERE id = 'a'"), 0);

    // The next question is recorded unmarked, and the counts see the mark.
    ASSERT_TRUE(feedback::record_ask(conn, "where is my passport?", false));
    const auto newest = *feedback::latest_ask(conn);
    ASSERT_TRUE(newest);
    EXPECT_NE(newest->id, "b");
    // The mark belongs to a question and does not carry over to the one after it.
    EXPECT_FALSE(newest->marked_wrong);
}

}  // namespace
}  // namespace tolvar::crash_report
