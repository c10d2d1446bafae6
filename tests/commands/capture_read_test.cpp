// The capture commands that read what the person hands in, through the real
// app: a PDF read page by page with its progress, the reading limits said as
// such, and recordings that reach the speech service (which has no model
// installed here).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "ocr/ocr.h"
#include "pdf_text/page_reader.h"
#include "support/pdf_maker.h"
#include "support/png_maker.h"
#include "support/prerequisite.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value byte_array(std::string_view bytes) {
    json::Value array = json::Value::array();
    for (unsigned char c : bytes) array.push_back(c);
    return array;
}

std::string page_text(const std::string& a, const std::string& b) {
    return fmt::format("BT /F1 28 Tf 72 700 Td ({}) Tj 0 -40 Td ({}) Tj ET", a, b);
}

class CaptureRead : public RunningApp {};

TEST_F(CaptureRead, APdfIsReadPageByPageAndRecordingsReachTheSpeechService) {
    TOLVAR_NEEDS(ocr::find_language_data(work.path()).has_value(), "Tesseract's English data (tesseract-ocr-eng)");
    TOLVAR_NEEDS(std::system("command -v sox >/dev/null 2>&1") == 0, "sox (scripts/install-deps.sh)");
    start();

    // The blank second page is announced, read, and left out of the text.
    const auto pdf = byte_array(pdf_with_pages(
        {page_text("First page heading", "alpha beta"), "", page_text("Third page heading", "gamma delta")}));
    EXPECT_EQ(ok("capture_read_pdf", {{"bytes", pdf}, {"onPage", channel(1)}}),
              "First page heading\nalpha beta\n\nThird page heading\ngamma delta");
    ASSERT_TRUE(client->wait_for(1, [](const auto& frames) { return frames.size() >= 3; }));
    std::vector<std::string> pages;
    for (const auto& frame : client->frames(1))
        if (frame.contains("message")) pages.push_back(json::dump(frame["message"]));
    EXPECT_EQ(pages, (std::vector<std::string>{R"({"n":1,"total":3})", R"({"n":2,"total":3})", R"({"n":3,"total":3})"}));

    EXPECT_EQ(refused("capture_read_pdf", {{"bytes", byte_array(pdf_with_pages({"", ""}))}, {"onPage", channel(2)}}),
              (json::Value{{"kind", "no_words"}}));
    EXPECT_EQ(refused("capture_read_pdf", {{"bytes", json::Value::array({37, 80, 68, 70})}, {"onPage", channel(3)}}),
              (json::Value{{"kind", "unreadable"}}));

    // Past a reading limit the refusal names the limit, not "unreadable".
    const std::vector<std::string> past_the_limit(pdf_text::recognised_page_limit + 1, "");
    struct Past { const char* command; json::Value args; json::Value refusal; };
    const std::vector<Past> limits = {
        {"capture_read_pdf", {{"bytes", byte_array(pdf_with_pages(past_the_limit))}, {"onPage", channel(4)}},
         {{"kind", "too_many_pages"}, {"limit", pdf_text::recognised_page_limit}}},
        {"capture_read_picture", {{"bytes", byte_array(square_png(60'000, false))}},
         {{"kind", "too_many_pixels"}, {"limit", formats::picture_pixel_budget}}},
    };
    for (const auto& past : limits) EXPECT_EQ(refused(past.command, past.args), past.refusal) << json::dump(past.args).substr(0, 60);

    // A real recording decodes, then meets the missing model; a file that is
    // not there, or bytes that are not sound, never get that far.
    TempDir sounds;
    const auto tone = sounds / "tone.wav";
    ASSERT_EQ(std::system(fmt::format("sox -n -r 16000 -c 1 '{}' synth 1 sine 440", tone.string()).c_str()), 0);
    EXPECT_EQ(refused("capture_transcribe_recording", {{"bytes", byte_array(read_file(tone))}})["kind"], "model_missing");
    EXPECT_EQ(refused("capture_transcribe_recording_file", {{"path", tone.string()}})["kind"], "model_missing");
    EXPECT_EQ(refused("capture_transcribe_recording_file", {{"path", (sounds / "gone.wav").string()}})["kind"],
              "recording_unreadable");
    EXPECT_EQ(refused("capture_transcribe_recording", {{"bytes", byte_array("not a recording")}})["kind"],
              "recording_unreadable");
}

}  // namespace
}  // namespace tolvar::testing
