// Receipt files: the CSV history, the hand-written PDF (checked byte for
// byte and rendered by a real PDF reader), and saving into a folder with
// names of their own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "feedback/draft.h"
#include "feedback/files.h"
#include "json.h"
#include "privacy/receipt.h"
#include "privacy/receipt_fixture.h"
#include "startup/disk_space.h"
#include "support/migrated_store.h"
#include "support/temp_dir.h"
#include "utf8.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace network;
namespace nr = network_receipt;

NetworkEvent event(std::string host, NetOutcome outcome, std::optional<std::string> detail = std::nullopt) {
    NetworkEvent e;
    e.host = std::move(host);
    e.at_ms = period_start_ms;
    e.outcome = outcome;
    e.detail = std::move(detail);
    e.bytes_out = 12;
    e.bytes_in = 3456;
    return e;
}

TEST(ReceiptCsv, HeaderRowsAndGuardedHosts) {
    EXPECT_EQ(nr::render_csv({}), "time,destination,mode,bytes sent,bytes received\r\n");
    // A time before 1970 is expected to print as the epoch itself, so -5 ms comes out as
    // 1970-01-01T00:00:00Z and not as a moment in 1969.
    auto negative = event("old.example", NetOutcome::allowed);
    negative.at_ms = -5;
    // The hosts cover two rules. One that begins with =, +, - or @ gets a leading apostrophe
    // inside quotes, because a spreadsheet would otherwise take the cell for a formula. One that
    // holds a comma or a quote is quoted, with inner quotes doubled. The detail "no-ask mode"
    // turns an allowed row into "not asked".
    std::string csv = nr::render_csv({event("a.example", NetOutcome::allowed, "no-ask mode"),
                                      event("=cmd|' /C calc'!A0", NetOutcome::denied),
                                      event("+1", NetOutcome::asked_and_confirmed), event("-x", NetOutcome::allowed),
                                      event("@sum", NetOutcome::allowed), event("a,b", NetOutcome::allowed),
                                      event("say \"hi\"", NetOutcome::allowed), negative});
    EXPECT_EQ(csv,
              "time,destination,mode,bytes sent,bytes received\r\n"
              "2026-01-31T09:05:07Z,a.example,not asked,12,3456\r\n"
              "2026-01-31T09:05:07Z,\"'=cmd|' /C calc'!A0\",refused,12,3456\r\n"
              "2026-01-31T09:05:07Z,\"'+1\",asked, allowed,12,3456\r\n"
              "2026-01-31T09:05:07Z,\"'-x\",allowed,12,3456\r\n"
              "2026-01-31T09:05:07Z,\"'@sum\",allowed,12,3456\r\n"
              "2026-01-31T09:05:07Z,\"a,b\",allowed,12,3456\r\n"
              "2026-01-31T09:05:07Z,\"say \"\"hi\"\"\",allowed,12,3456\r\n"
              "1970-01-01T00:00:00Z,old.example,allowed,12,3456\r\n");
}

// A receipt whose text has exactly `lines` lines once split at line feeds.
nr::Receipt receipt_of(std::size_t destinations, bool with_text) {
    // Filled by hand, without a store: each destination has one purpose, one kind and no search
    // texts. The receipt's totals keep their defaults and do not add up the destinations.
    nr::Receipt r;
    r.generated_at = "2026-01-31T09:05:00Z";
    r.includes_text = with_text;
    for (std::size_t i = 0; i < destinations; ++i)
        r.destinations.push_back({"host" + std::to_string(i) + ".example", 1, 0, {"web search"}, {"nothing"}, 1, 2, {}});
    return r;
}

struct Pdf {
    std::string bytes;
    std::vector<std::string> contents;  // each page's content stream
    std::string kids;
    int count = 0;
};

// Reads the file back by its own cross-reference table, so every offset is
// checked rather than trusted.
Pdf read_pdf(const std::string& bytes) {
    // EXPECT is used here because ASSERT can only stand in a function that returns void. Reading
    // goes on after a mismatch, and text that is no number ends the test through the exception
    // from std::stoul.
    Pdf pdf{bytes, {}, {}, 0};
    // A PDF is read from its end: the number after the last "startxref" is the byte offset of the
    // table. The 10 skips that word and its line feed.
    auto xref_at = std::stoul(bytes.substr(bytes.rfind("startxref\n") + 10));
    EXPECT_EQ(bytes.compare(xref_at, 5, "xref\n"), 0);
    std::size_t at = bytes.find('\n', xref_at + 5) + 1;
    // After "xref" comes a line such as "0 8": the first object number and the count of entries.
    // Skipping 7 characters lands on the count. One is taken off for entry 0, the head of the free
    // list, which is no real object.
    std::size_t objects = std::stoul(bytes.substr(xref_at + 7)) - 1;
    EXPECT_EQ(bytes.compare(at, 20, "0000000000 65535 f \n"), 0);
    at += 20;
    for (std::size_t n = 1; n <= objects; ++n, at += 20) {
        std::size_t offset = std::stoul(bytes.substr(at, 10));
        EXPECT_EQ(bytes.compare(at + 10, 10, " 00000 n \n"), 0);
        std::string head = std::to_string(n) + " 0 obj\n";
        // The offset must land on the first byte of the object's own heading, so an offset one
        // byte off or two swapped entries fail here.
        EXPECT_EQ(bytes.compare(offset, head.size(), head), 0) << n;
        std::size_t stream = bytes.find("stream\n", offset);
        std::size_t end = bytes.find("\nendobj\n", offset);
        // From object 4 on, pages and their streams alternate: page 4 has stream 5, page 6 has
        // stream 7. Odd numbers from 5 up are therefore the content streams.
        if (n >= 5 && n % 2 == 1) {
            // The stream is cut by its stated length and "endstream" must follow on the next line,
            // so a length that is wrong by one byte is noticed.
            std::size_t length = std::stoul(bytes.substr(bytes.find("/Length ", offset) + 8));
            pdf.contents.push_back(bytes.substr(stream + 7, length));
            EXPECT_EQ(bytes.compare(stream + 7 + length, 10, "\nendstream"), 0);
        }
        // Object 2 is the page tree. Its text is cut at endobj first, so brackets or a count in a
        // later object cannot be picked up instead.
        if (n == 2) {
            std::string body = bytes.substr(offset, end - offset);
            pdf.kids = body.substr(body.find("[") + 1, body.find("]") - body.find("[") - 1);
            pdf.count = std::stoi(body.substr(body.find("/Count ") + 7));
        }
    }
    EXPECT_TRUE(bytes.ends_with("%%EOF\n"));
    return pdf;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ReceiptPdf, FiftyFourLinesMakeTwoPagesWithExactOffsets) {
    // 13 fixed lines + the search-text note + 3 per destination + the empty
    // last line = 54.
    auto r = receipt_of(13, true);
    std::string text = nr::render_text(r);
    ASSERT_EQ(count_of(text, "\n") + 1, 54u);
    auto pdf = read_pdf(nr::render_pdf(r));
    EXPECT_TRUE(pdf.bytes.starts_with("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"));
    EXPECT_EQ(pdf.kids, "4 0 R 6 0 R");
    EXPECT_EQ(pdf.count, 2);
    ASSERT_EQ(pdf.contents.size(), 2u);
    // A page takes 53 lines: the first baseline is at 742 and each step goes 13 down, so the last
    // sits at 742 - 52 * 13 = 66. The 54th line is empty, yet it still opens a second page.
    EXPECT_EQ(count_of(pdf.contents[0], ") Tj"), 53u);
    EXPECT_EQ(pdf.contents[1], "BT /F1 10 Tf 50 742 Td () Tj ET");
    EXPECT_TRUE(pdf.contents[0].starts_with("BT /F1 10 Tf 50 742 Td (Tolvar network receipt) Tj 0 -13 Td (Generated: "));

    TempDir dir;
    write_file(dir / "receipt.pdf", pdf.bytes);
    fs::path artifacts = fs::path(TOLVAR_BINARY_DIR) / "test-artifacts" / "privacy";
    fs::create_directories(artifacts);
    std::string command = "pdftoppm -png -r 60 " + (dir / "receipt.pdf").string() + " " + (artifacts / "receipt").string();
    // A real reader can object to structure that the string checks do not cover. The exit code
    // only means something after a normal exit. If the program is not installed, the shell's own
    // non-zero code fails the test too.
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pdftoppm (poppler-utils) could not render the PDF";
    EXPECT_TRUE(fs::exists(artifacts / "receipt-1.png"));
    EXPECT_TRUE(fs::exists(artifacts / "receipt-2.png"));
}

TEST(ReceiptPdf, AsciiLongLinesAndEscapes) {
    auto r = receipt_of(0, false);
    r.server_hosts = {std::string(200, 'h'), "é(x)\\y"};
    r.server_messages = 2;
    auto pdf = read_pdf(nr::render_pdf(r));
    ASSERT_EQ(pdf.contents.size(), 1u);
    const std::string& c = pdf.contents[0];
    // 44 + 200 + 9 characters once "é" is "?": pieces of 90, 90 and 73, cut
    // before escaping.
    std::string ascii = "Chat messages sent to servers you added: 2 (" + std::string(200, 'h') + ", ?(x)\\y)";
    ASSERT_EQ(ascii.size(), 253u);
    auto escaped = [](std::string piece) {
        std::string out;
        for (char ch : piece) {
            if (ch == '\\' || ch == '(' || ch == ')') out += '\\';
            out += ch;
        }
        return out;
    };
    // Because the cut comes before the escaping, a piece can take more than 90 characters in the
    // file: the first holds one parenthesis and takes 91. Cutting afterwards could part a
    // backslash from the character it protects.
    EXPECT_NE(c.find("(" + escaped(ascii.substr(0, 90)) + ") Tj 0 -13 Td (" + escaped(ascii.substr(90, 90)) +
                     ") Tj 0 -13 Td (" + escaped(ascii.substr(180)) + ") Tj"),
              std::string::npos);
    EXPECT_NE(c.find("h, ?\\(x\\)\\\\y\\)) Tj"), std::string::npos);
    // The cast matters: where char is signed, a byte such as 0xC3 is negative and would pass as
    // less than 0x80.
    for (char ch : pdf.bytes) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
}

// A store holding the fixture's period, and an empty folder to save into. Member order counts: the
// database needs the folder above it, and the rows and the ledger need the database. Destruction
// runs the other way, so the folder goes last.
struct SaveStore {
    TempDir dir;
    db::SharedChatDb db = std::make_shared<db::ChatDb>(open_migrated_store(dir / "tolvar.sqlite3"));
    std::vector<std::string> ids = write_period(db);
    LedgerStore ledger{db};
    fs::path out = dir / "out";
    SaveStore() { fs::create_directory(out); }

    std::string minute() {
        return db->with_conn([](db::Connection& c) { return feedback::now_stamps(c); })->local_minute;
    }
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Lets a test decide how much room the disk has. No value means the space could not be measured,
// which is a different case from zero bytes.
class FixedSpace final : public startup::disk_space::SpaceProbe {
public:
    explicit FixedSpace(std::optional<std::uint64_t> bytes) : bytes_(bytes) {}
    std::optional<std::uint64_t> available_bytes(const fs::path&) override { return bytes_; }

private:
    std::optional<std::uint64_t> bytes_;
};

TEST(ReceiptSave, NamesInOneMinuteCountUpFromTwo) {
    SaveStore s;
    // Three saves in one minute; a minute boundary in between starts over.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Files left by an attempt that crossed a minute could hold names in the new minute and
        // would show up in the listing.
        for (const auto& f : s.files()) fs::remove(s.out / f);
        std::string minute = s.minute();
        std::vector<SavedExport> saved;
        for (int i = 0; i < 3; ++i) saved.push_back(*s.ledger.save_export(s.out.string(), "receipt", ExportFilter{}));
        // Reading the minute again after the saves shows whether all three names were made within
        // it. If not, the expected names do not apply and the attempt is repeated.
        if (s.minute() != minute) continue;
        // This is byte order, not the order of saving: "-" sorts before ".", so the numbered names
        // come ahead of the plain one, which was saved first.
        EXPECT_EQ(s.files(), (std::vector<std::string>{"tolvar-network-receipt-" + minute + "-2.txt",
                                                       "tolvar-network-receipt-" + minute + "-3.txt",
                                                       "tolvar-network-receipt-" + minute + ".txt"}));
        EXPECT_EQ(saved[0].rows, 7u);
        EXPECT_EQ(saved[0].path, (fs::canonical(s.out) / ("tolvar-network-receipt-" + minute + ".txt")).string());
        EXPECT_EQ(read_file(saved[0].path).substr(0, 23), "Tolvar network receipt\n");
        auto csv = s.ledger.save_export(s.out.string(), "csv", ExportFilter{});
        ASSERT_TRUE(csv);
        EXPECT_EQ(csv->rows, 7u);
        EXPECT_TRUE(csv->path.ends_with("tolvar-network-history-" + minute + ".csv"));
        return;
    }
    FAIL() << "every attempt crossed a minute boundary";
}

TEST(ReceiptSave, RefusalsWriteNothing) {
    SaveStore s;
    auto message = [](const Result<SavedExport>& r) { return r ? std::string("saved") : r.error().message(); };
    EXPECT_EQ(message(s.ledger.save_export(s.out.string(), "html", ExportFilter{})),
              "setting kind was not changed: unknown export kind html");
    EXPECT_EQ(message(s.ledger.save_export((s.out / "missing").string(), "receipt", ExportFilter{})),
              "storage failure: choose a folder that already exists");
    write_file(s.out / "plain-file", "x");
    EXPECT_EQ(message(s.ledger.save_export((s.out / "plain-file").string(), "csv", ExportFilter{})),
              "storage failure: choose a folder that already exists");
    EXPECT_EQ(message(s.ledger.save_export((s.out / "none" / "r.pdf").string(), "pdf", ExportFilter{})),
              "storage failure: choose a folder that already exists");
    // A path ending in a PDF file name is an exact target only for the kind "pdf", as the last
    // save below shows. For "receipt" the same path has to be an existing folder.
    EXPECT_EQ(message(s.ledger.save_export((s.out / "Receipt.PDF").string(), "receipt", ExportFilter{})),
              "storage failure: choose a folder that already exists");
    FixedSpace tight(100);
    auto full = s.ledger.save_export(s.out.string(), "pdf", ExportFilter{}, tight);
    ASSERT_FALSE(full);
    ASSERT_TRUE(full.error().is<errors::InsufficientSpace>());
    EXPECT_EQ(full.error().as<errors::InsufficientSpace>()->available_bytes, 100u);
    EXPECT_GT(full.error().as<errors::InsufficientSpace>()->required_bytes, 100u);
    EXPECT_EQ(s.files(), (std::vector<std::string>{"plain-file"}));

    // Unmeasurable space does not stop a save; an exact PDF path replaces a file.
    FixedSpace unknown(std::nullopt);
    write_file(s.out / "Receipt.PDF", "old");
    auto exact = s.ledger.save_export((s.out / "Receipt.PDF").string(), "pdf", ExportFilter{}, unknown);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->path, (s.out / "Receipt.PDF").string());
    EXPECT_TRUE(read_file(s.out / "Receipt.PDF").starts_with("%PDF-1.4\n"));
    EXPECT_EQ(s.files(), (std::vector<std::string>{"Receipt.PDF", "plain-file"}));
}

TEST(ReceiptSave, NoFreeNameInTheMinute) {
    SaveStore s;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string minute = s.minute();
        write_file(s.out / ("tolvar-privacy-receipt-" + minute + ".pdf"), "x");
        // The plain name and the numbers 2 to 10,000 make 10,000 taken names, which is enough for
        // a save to give up.
        for (int n = 2; n <= 10'000; ++n)
            write_file(s.out / ("tolvar-privacy-receipt-" + minute + "-" + std::to_string(n) + ".pdf"), "x");
        auto r = s.ledger.save_export(s.out.string(), "pdf", ExportFilter{});
        // In a new minute the save may have found a free name, so the result proves nothing. The
        // folder is emptied before the next attempt.
        if (s.minute() != minute) {
            for (const auto& f : s.files()) fs::remove(s.out / f);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "storage failure: too many files from this minute to find a free name");
        EXPECT_EQ(s.files().size(), 10'000u);
        return;
    }
    FAIL() << "every attempt crossed a minute boundary";
}

TEST(FeedbackFiles, PlainNamesOnlyAndNoTemporaryFileLeft) {
    TempDir dir;
    EXPECT_EQ(*feedback::place_in_folder(dir.path(), "a.txt"), dir / "a.txt");
    for (const char* bad : {"..", "a/b", "../a", "a\\b"})
        EXPECT_EQ(feedback::place_in_folder(dir.path(), bad).error().message(),
                  "storage failure: the feedback file name is not usable")
            << bad;
    // These two get past the check on the name, but joined to the folder they mean the folder
    // itself. The different message shows that a second check catches them.
    for (const char* folder_itself : {"", "."})
        EXPECT_EQ(feedback::place_in_folder(dir.path(), folder_itself).error().message(),
                  "storage failure: the feedback file would not stay in the chosen folder")
            << folder_itself;
    // A file under the target name is replaced whole.
    write_file(dir / "c.txt", "older and longer");
    // The old content is the longer one, so writing over it without cutting it off would leave
    // "newer and longer".
    ASSERT_TRUE(feedback::write_verified(dir / "c.txt", "new"));
    EXPECT_EQ(read_file(dir / "c.txt"), "new");
    // A folder in the way of the rename: the write fails and cleans up.
    fs::create_directory(dir / "taken");
    write_file(dir / "taken" / "inside", "x");
    // A file cannot be renamed over a folder. The bytes go to ".taken.tmp" beside the target
    // first, so a failure has to remove that file or it would stay hidden in the chosen folder.
    EXPECT_FALSE(feedback::write_verified(dir / "taken", "bytes"));
    EXPECT_FALSE(fs::exists(dir / ".taken.tmp"));
    ASSERT_TRUE(feedback::write_verified(dir / "b.txt", "bytes"));
    EXPECT_EQ(read_file(dir / "b.txt"), "bytes");
    EXPECT_FALSE(fs::exists(dir / ".b.txt.tmp"));
}


// The feedback file and its picture land in the one folder chosen, even when
// that folder's path is swapped for a link elsewhere between the two writes.
TEST(FeedbackSave, BothFilesLandInTheFolderOpenedOnce) {
    SaveStore s;
    // The gate stops the save at a named point. The save reports with a file in this folder whose
    // name begins with "entered-" and is let go by a file called "go". The variables hold for the
    // whole process, so they are unset before any assertion can leave the test.
    TempDir gate;
    const fs::path elsewhere = s.dir / "elsewhere";
    fs::create_directory(elsewhere);
    ::setenv("TOLVAR_GATE_AT", "feedback::save::between_files", 1);
    ::setenv("TOLVAR_GATE_DIR", gate.path().c_str(), 1);
    ::setenv("TOLVAR_GATE_TIMEOUT_MS", "20000", 1);
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
    auto saving = std::async(std::launch::async, [&] {
        return s.db->with_conn([&](db::Connection& c) {
            return feedback::save(c, "1.0", s.out, "Where did it go?", std::nullopt, png, true);
        });
    });
    auto entered = [&] {
        for (const auto& e : fs::directory_iterator(gate.path()))
            if (e.path().filename().string().starts_with("entered-")) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entered() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The answer is kept and asserted later. Leaving the test here would keep the variables set,
    // and the future's destructor would wait for a save that has not been let go.
    const bool held = entered();
    const fs::path moved = s.dir / "moved";
    // On POSIX an open directory handle stays with its folder through a rename, while the old path
    // now leads to the link. A second file written by path would land in elsewhere, which is how
    // the test tells the two apart.
    fs::rename(s.out, moved);
    fs::create_directory_symlink(elsewhere, s.out);
    write_file(gate / "go", "");
    auto saved = saving.get();
    ::unsetenv("TOLVAR_GATE_AT");
    ::unsetenv("TOLVAR_GATE_DIR");
    ::unsetenv("TOLVAR_GATE_TIMEOUT_MS");
    ASSERT_TRUE(held);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing follows the link";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(moved)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::string stem = fs::path(saved->saved_path.value_or("")).stem().string();
    EXPECT_TRUE(stem.starts_with("tolvar-feedback-")) << stem;
    EXPECT_EQ(names, (std::vector<std::string>{stem + "-screenshot.png", stem + ".json"}));
    EXPECT_EQ(read_file(moved / (stem + "-screenshot.png")), std::string(png.begin(), png.end()));
}

// A question holding bytes that are no UTF-8 (a lone continuation byte, a
// cut sequence, an overlong form) is saved with U+FFFD in their place, never
// refused whole, and the file reads back as JSON.
TEST(FeedbackSave, BytesThatAreNoUtf8AreSavedAsReplacementCharacters) {
    SaveStore s;
    // The space after each run of escapes also ends it: a hex escape takes in as many hex digits
    // as follow, and "cut" and "end" both begin with one. C0 AF is an overlong, two-byte form of
    // "/".
    const std::string question = "before \x80 mid \xE2\x82 cut \xC0\xAF end";
    auto saved = s.db->with_conn([&](db::Connection& c) {
        return feedback::save(c, "1.0", s.out, question, std::nullopt, std::nullopt, true);
    });
    ASSERT_TRUE(saved) << saved.error().message();
    ASSERT_TRUE(saved->saved_path);
    auto doc = json::parse(read_file(*saved->saved_path));
    ASSERT_TRUE(doc && doc->is_object());
    const std::string kept = (*doc)["question"].get<std::string>();
    // How many replacement characters a broken sequence yields is left open, so only the start,
    // the end and the validity of the whole are checked.
    EXPECT_TRUE(kept.starts_with("before \xEF\xBF\xBD mid \xEF\xBF\xBD")) << kept;
    EXPECT_TRUE(kept.ends_with(" end")) << kept;
    EXPECT_TRUE(utf8::is_valid(kept)) << kept;
}

// The picture kept with feedback: exactly 8 MiB is kept, one byte more is
// refused and the draft before it stays.
TEST(FeedbackDraft, APictureOverEightMebibytesIsRefused) {
    TempDir dir;
    auto conn = open_migrated_store(dir.path() / "tolvar.sqlite3");
    // Only the first eight bytes are those of a PNG and the rest stay zero, so the two pictures
    // differ in nothing but their length.
    std::vector<std::uint8_t> png(feedback::max_screenshot_bytes, 0);
    const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::copy(std::begin(signature), std::end(signature), png.begin());
    ASSERT_TRUE(feedback::keep_draft(conn, "fits", std::nullopt, png));
    png.push_back(0);
    auto refused = feedback::keep_draft(conn, "too big", std::nullopt, png);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is<errors::StorageFailure>());
    EXPECT_EQ(refused.error().as<errors::StorageFailure>()->detail, "that picture is too large to keep with feedback");
    auto kept = feedback::load_draft(conn);
    // There are two layers to open: the outer says whether reading worked, the inner whether there
    // is a draft at all. Text and picture must both be those of the first call.
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->question, "fits");
    EXPECT_EQ((*kept)->screenshot_png->size(), feedback::max_screenshot_bytes);
}

}  // namespace
}  // namespace tolvar::testing
