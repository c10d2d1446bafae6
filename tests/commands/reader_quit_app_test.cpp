// The app quit or killed while it reads a scanned PDF starts again at once:
// the page's reader holds none of its files (the lock, the store, its log)
// and ends with it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "fixture.h"
#include "formats/reader.h"
#include "support/pdf_maker.h"
#include "support/reader_process.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class ReaderQuit : public RunningApp {};

TEST_F(ReaderQuit, TheAppQuitOrKilledWhileItReadsAScannedPdfStartsAgainAtOnce) {
    TempDir picks;
    std::vector<std::string> lines;
    for (int line = 0; line < 50; ++line) lines.push_back(fmt::format("a scanned page line {}", line));
    const auto scan = scanned_page_pdf(lines, picks.path());
    ASSERT_TRUE(scan.has_value());
    write_file(picks.path() / "scan.pdf", *scan);

    for (const int how : {SIGTERM, SIGKILL}) {
        start();
        const std::string thread = ok("chat_thread_create")["id"];
        client->send("chat_attach", {{"threadId", thread}, {"path", (picks.path() / "scan.pdf").string()}});
        const auto reader = reader_child_of(app->pid(), 60s);
        ASSERT_TRUE(reader.has_value()) << "no reader started for the scan (" << strsignal(how) << ")";
        client.reset();
        app->signal(how);
        ASSERT_TRUE(app->wait_exit(30s)) << strsignal(how);
        app.reset();
        const auto until = Clock::now() + 10s;
        while (!ended(*reader) && Clock::now() < until) std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(ended(*reader)) << "the reader outlived the app (" << strsignal(how) << ")";
        if (!ended(*reader)) ::kill(*reader, SIGKILL);
        // Started again at once: the lock is free.
        const auto report = launch();
        EXPECT_EQ(report["schema"]["kind"], "ok") << strsignal(how) << ": " << report << "\n" << app->output();
        client.reset();
        app.reset();
    }
}

}  // namespace
}  // namespace tolvar::testing
