// The reading model offered from the Documents tab, in the real app under
// Xvfb: a scanned PDF picked while the language data is missing (the
// system's copy hidden) offers the download with its size; the fake hub on
// 127.0.0.1 hangs up part-way, so the offer says the connection was lost and
// offers "Try again"; the second try fills the small disk the language data
// lives on and says so; the third, with room again, asks for the rest only,
// its progress shows while the hub holds the answer, and once the data is in
// place the same file is read from its picture. English and Arabic.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ocr/model_store.h"
#include "support/fake_hub.h"
#include "support/pdf_maker.h"
#include "support/planted.h"
#include "support/prerequisite.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"
#include "support/walk_steps.h"
#include "support/webdriver.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path system_copy = "/usr/share/tesseract-ocr/5/tessdata/eng.traineddata";
constexpr std::uint64_t cut_at = 1'600'000;

class ReadingModelWalk : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVAR_NEEDS(std::getenv("DISPLAY"), "needs a display (run under xvfb-run)");
        TOLVAR_NEEDS(std::system("command -v convert >/dev/null 2>&1") == 0, "ImageMagick (scripts/install-deps.sh)");
        TOLVAR_NEEDS(fs::is_regular_file(system_copy), "Tesseract's English data (tesseract-ocr-eng)");
    }
    fs::path data() const { return home.path() / "tolvar"; }

    // A page with two lines of text as a picture only, no text layer.
    std::string scanned_pdf() {
        const auto raw = work.path() / "scan.gray";
        const std::string command = fmt::format(
            "convert -size 900x220 xc:white -fill black -font DejaVu-Sans -pointsize 40 -annotate +30+80 'Invoice number 4711'"
            " -annotate +30+160 'Payable within thirty days' -depth 8 'gray:{}' >/dev/null 2>&1",
            raw.string());
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return picture_pdf(read_file(raw), 900, 220);
    }

    TempDir home;
    TempDir work;
};

TEST_F(ReadingModelWalk, AScannedPdfOffersTheModelCutOffsSayWhyAndTryAgainReadsIt) {
    const auto pdf = work.path() / "scan.pdf";
    write_file(pdf, scanned_pdf());

    // The first answer hangs up part-way; the third is held until the test
    // has seen its progress.
    const std::string served = read_file(system_copy);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> asked{0};
    FakeHub& hub = shared_fake_hub();
    hub.set_untrusted_hosts({});
    hub.set_handler([&, released](const HubRequest& r) {
        if (!r.target.starts_with("/ocr/tessdata_fast/")) return json_reply("{}", 404);
        auto reply = file_reply(r, served);
        const int n = ++asked;
        if (n == 1) reply.close_after = cut_at;
        else if (n > 2) released.wait_for(30s);
        return reply;
    });
    hub.clear_requests();

    // A chat model ready, as reading a document needs one; its replies scripted.
    fs::copy_file(tiny_chat_model(), work.path() / "tiny.gguf", fs::copy_options::overwrite_existing);
    auto options = options_with_data_home(home.path());
    // The language data's folder is a small disk of its own.
    SmallDisk disk("8m", data() / "models" / "ocr" / "tessdata");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    auto imported = run_tool("models import " + shell_quote(data().string()) + " " + shell_quote((work.path() / "tiny.gguf").string()));
    ASSERT_EQ(imported.status, 0) << imported.text;
    ASSERT_EQ(run_tool("settings set " + shell_quote(data().string()) + " default_model " +
                       shell_quote(json(imported.json.value("id", std::string())).dump())).status, 0);
    std::ofstream script(work.path() / "engine-script.txt");
    for (int i = 0; i < 8; ++i) script << "Nothing to remember.\n---reply---\n";
    script.close();
    options.env["TOLVAR_LLAMA_SERVER"] = (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string();
    options.env["TOLVAR_ENGINE_SCRIPT"] = (work.path() / "engine-script.txt").string();
    // Tesseract's own copy on this machine is hidden, so the app has none.
    options.env["TESSDATA_PREFIX"] = (work.path() / "no-language-data").string();
    options.env["TOLVAR_TEST_PICK"] = pdf.string();

    WebDriverSession s(options);
    ASSERT_TRUE(s.ok()) << s.error();
    s.command("POST", "/window/rect", {{"width", 1280}, {"height", 900}});
    ASSERT_TRUE(bridge_ready(s));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=shell]') && !document.querySelector('[data-testid=terms-gate]')", 30s));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (call_bridge(s, "model_state", json::object()) != json{{"ok", "ready"}} && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    ASSERT_EQ(call_bridge(s, "model_state", json::object()), (json{{"ok", "ready"}}));

    // The offer, with the pinned size.
    ASSERT_TRUE(script_truth(s, "location.hash = '#/memory'; return true;"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=memory-tab-documents]')", 15s));
    ASSERT_TRUE(click(s, "[data-testid=memory-tab-documents]"));
    ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=documents-choose]')", 15s));
    ASSERT_TRUE(click(s, "[data-testid=documents-choose]"));
    const std::string button = "[data-testid=documents-ocr-download]";
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=documents-notice]')?.dataset.kind === 'ocr_model' &&"
                           " document.querySelector('" + button + "')?.textContent === 'Download the OCR model (4 MB)'", 60s))
        << text_of(s, "[data-testid=memory-documents]");
    EXPECT_EQ(text_of(s, "[data-testid=documents-notice] > p"), "This PDF's pages are pictures. Reading them needs the OCR model.");
    shot(s, "documents-ocr-offer");
    in_language(s, "ar");
    ASSERT_TRUE(s.wait_for("return document.querySelector('" + button + "')?.textContent === 'تنزيل نموذج التعرّف على النصوص (4 MB)'", 5s));
    EXPECT_EQ(text_of(s, "[data-testid=documents-notice] > p"), "صفحات ملف PDF هذا صور. قراءتها تحتاج إلى نموذج التعرّف على النصوص.");
    shot(s, "documents-ocr-offer-ar");

    // A FIFO where the part file goes: refused before anything is asked
    // for, the offer naming what sits there and what to do.
    const std::string failure = "[data-testid=documents-ocr-failure]";
    const auto part = data() / "models" / "ocr" / "tessdata" / "tesseract-eng-fast.part";
    testing::plant_fifo(part);
    ASSERT_TRUE(click(s, button));
    ASSERT_TRUE(s.wait_for("return document.querySelector('" + failure + "')?.dataset.reason === 'not_a_file'", 30s))
        << text_of(s, "[data-testid=memory-documents]");
    EXPECT_EQ(text_of(s, failure), "يوجد بهذا الاسم FIFO (أنبوب مسمّى)، لا ملف. أزِله من مجلد نماذج Tolvar، ثم نزّل من جديد.");
    EXPECT_EQ(text_of(s, button), "إعادة المحاولة");
    EXPECT_EQ(asked.load(), 0) << "nothing was asked for";
    in_language(s, "en");
    ASSERT_TRUE(s.wait_for("return document.querySelector('" + button + "')?.textContent === 'Try again'", 5s));
    EXPECT_EQ(text_of(s, failure), "At that name there is a FIFO (a named pipe), not a file. Remove it from Tolvar's models folder, then download again.");
    shot(s, "documents-ocr-not-a-file");
    struct stat planted {};
    EXPECT_TRUE(::lstat(part.c_str(), &planted) == 0 && S_ISFIFO(planted.st_mode)) << "left as it was";
    fs::remove(part);
    in_language(s, "ar");

    // Cut off: the offer says why, the half file is not the model.
    ASSERT_TRUE(click(s, button));
    ASSERT_TRUE(s.wait_for("return document.querySelector('" + failure + "')?.dataset.reason === 'network'", 30s))
        << text_of(s, "[data-testid=memory-documents]");
    EXPECT_EQ(text_of(s, failure), "انقطع الاتصال قبل أن يكتمل التنزيل. أعد المحاولة لمتابعته من حيث توقف.");
    EXPECT_EQ(text_of(s, button), "إعادة المحاولة");
    shot(s, "documents-ocr-cut-off-ar");
    ASSERT_TRUE(fs::exists(part));
    const auto cut = fs::file_size(part);
    EXPECT_GT(cut, 0u);
    EXPECT_LE(cut, cut_at);
    const auto status = call_bridge(s, "capture_ocr_model_status", json::object());
    EXPECT_EQ(status["ok"]["present"], false) << status;
    EXPECT_EQ(status["ok"]["sizeBytes"], ocr::model_store::ocr_model().size) << status;
    in_language(s, "en");
    ASSERT_TRUE(s.wait_for("return document.querySelector('" + button + "')?.textContent === 'Try again'", 5s));
    EXPECT_EQ(text_of(s, failure), "The connection was lost before the download finished. Try again to go on from where it stopped.");
    shot(s, "documents-ocr-cut-off");

    // A full disk: the offer says so; still no model.
    const auto room = fs::space(disk.path()).available;
    ASSERT_GT(room, 1'000'000u);
    write_file(disk / "filler", std::string(room - 500'000, 'x'));
    ASSERT_TRUE(click(s, button));
    ASSERT_TRUE(s.wait_for("return document.querySelector('" + failure + "')?.dataset.reason === 'disk_full'", 30s))
        << text_of(s, "[data-testid=memory-documents]");
    EXPECT_EQ(text_of(s, failure),
              "There is not enough free space for this download: it needs 4 MB. Free some space and try again.");
    EXPECT_EQ(text_of(s, button), "Try again");
    shot(s, "documents-ocr-disk-full");
    in_language(s, "ar");
    ASSERT_TRUE(s.wait_for("return document.querySelector('" + failure + "')?.textContent === 'لا توجد مساحة فارغة كافية"
                           " لهذا التنزيل: يحتاج إلى 4 MB. أفرغ بعض المساحة ثم أعد المحاولة.'", 5s));
    shot(s, "documents-ocr-disk-full-ar");
    in_language(s, "en");
    const auto kept = fs::file_size(part);
    EXPECT_GT(kept, cut);
    EXPECT_LT(kept, ocr::model_store::ocr_model().size);
    EXPECT_EQ(call_bridge(s, "capture_ocr_model_status", json::object())["ok"]["present"], false);
    fs::remove(disk / "filler");

    // With room again: it goes on from the part file, its progress in the row.
    ASSERT_TRUE(click(s, button));
    const std::string progress = "[data-testid=documents-ocr-progress]";
    ASSERT_TRUE(s.wait_for("const p = document.querySelector('" + progress + " progress'); return !!p && p.value > 0 && p.value < 100", 15s))
        << text_of(s, "[data-testid=memory-documents]");
    EXPECT_EQ(text_of(s, progress + " p"), "Downloading the OCR model…");
    EXPECT_FALSE(script_truth(s, "return !!document.querySelector('" + failure + "');"));
    EXPECT_EQ(script_text(s, "return document.querySelector('" + progress + " progress').getAttribute('aria-valuetext');"),
              fmt::format("{} percent", (kept * 100 + ocr::model_store::ocr_model().size / 2) / ocr::model_store::ocr_model().size));
    shot(s, "documents-ocr-progress");
    in_language(s, "ar");
    ASSERT_TRUE(s.wait_for("return document.querySelector('" + progress + " p')?.textContent === 'جارٍ تنزيل نموذج التعرّف على النصوص…'", 5s));
    shot(s, "documents-ocr-progress-ar");
    in_language(s, "en");
    release.set_value();

    // In place: the same file read from its picture, its review opened.
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=documents-review]')?.getAttribute('aria-label') === 'scan.pdf'", 90s))
        << text_of(s, "[data-testid=memory-documents]");
    EXPECT_FALSE(script_truth(s, "return !!document.querySelector('[data-testid=documents-ocr-offer]');"));
    ASSERT_EQ(asked.load(), 3);
    std::vector<std::string> ranges;
    for (const auto& r : hub.requests())
        if (r.target.starts_with("/ocr/tessdata_fast/")) ranges.push_back(r.header("range").value_or(""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"", fmt::format("bytes={}-", cut), fmt::format("bytes={}-", kept)}));
    EXPECT_EQ(call_bridge(s, "capture_ocr_model_status", json::object())["ok"]["present"], true);
    ASSERT_TRUE(click(s, "[data-testid=documents-review-back]"));
    ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-testid=documents-list]')?.textContent ?? '').includes('Read from 1 pages of pictures')", 10s))
        << text_of(s, "[data-testid=memory-documents]");

    // The recognised words, in the passage viewer.
    auto found = run_tool("docs search " + shell_quote(data().string()) + " 'Invoice 4711'");
    ASSERT_EQ(found.status, 0) << found.text;
    ASSERT_FALSE(found.json["sources"].empty()) << found.text;
    ASSERT_TRUE(open_found_passage(s, found.json["sources"][0]))
        << script_text(s, "const v = document.querySelector('[data-testid=passage-viewer]'); return v ? v.dataset.status + ': ' + v.textContent : 'no viewer';")
        << found.text;
    const std::string read = text_of(s, "[data-testid=passage-viewer]");
    EXPECT_NE(read.find("Invoice number 4711"), std::string::npos) << read;
    EXPECT_NE(read.find("Payable within thirty days"), std::string::npos) << read;
    shot(s, "documents-ocr-read");
    in_language(s, "ar");
    ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=passage-close]')?.textContent === '→ المستندات'", 5s));
    shot(s, "documents-ocr-read-ar");
}

}  // namespace
}  // namespace tolvar::testing
