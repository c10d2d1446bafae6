#include "ocr/ocr.h"

#include "formats/picture_kind.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "bounded_child/bounded_child.h"
#include "formats/reader.h"
#include "ocr/exif.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::ocr {

namespace fs = std::filesystem;

namespace {

// The bridge's -4: a picture whose header claims more than the pixel budget.
constexpr int past_pixel_budget = -4;
// And its -6: a form that asks a decoder far more work than its bytes.
constexpr int past_decode_work = -6;
// And -7: past recognition_time.
constexpr int past_recognition_time = -7;
// And -8: its reader ended from outside (the OOM killer, a person).
constexpr int reader_stopped = -8;
// And -9: no reader program, or one that could not be started.
constexpr int reader_missing = -9;
// And -10: the clock's backstop ran out with its work within the time.
constexpr int too_busy = -10;

constexpr const char* data_file = "eng.traineddata";

// Recognition's codes with its lines joined; -7 past the time (or memory) a
// picture or page is given, -8 its reader stopped from outside, -9 no reader,
// -10 the clock ran out first. It runs in the reader program: the decoders it drives (a
// page's JPEG in Poppler) cannot be interrupted, and a crafted picture walks
// them for minutes.
std::expected<std::string, int> recognised(std::chrono::milliseconds time, const bounded_child::Request& request,
                                           std::chrono::microseconds* work = nullptr) {
    if (!formats::reader_program()) return std::unexpected(reader_missing);
    bounded_child::Budget budget;
    // The bound is the work done (CPU time): a busy computer reads an
    // ordinary page slower but still reads it; the clock is a backstop.
    budget.cpu = time;
    budget.time = time * 3;
    budget.answer_bytes = 16u << 20;
    const auto outcome = bounded_child::run(budget, request);
    if (work) *work += outcome.cpu;
    if (outcome.end == bounded_child::End::too_slow || outcome.end == bounded_child::End::too_big)
        return std::unexpected(past_recognition_time);
    if (outcome.end == bounded_child::End::stopped) return std::unexpected(reader_stopped);
    if (outcome.end == bounded_child::End::late) return std::unexpected(too_busy);
    if (outcome.end == bounded_child::End::failed && outcome.error != 0) return std::unexpected(reader_missing);
    if (outcome.end != bounded_child::End::answered) return std::unexpected(-2);
    auto lines = formats::reader::answered_lines(outcome.answer);
    if (!lines) return std::unexpected(lines.error());
    return join_lines(std::move(*lines));
}


// A page's or picture's code as the page walk's failure.
pdf_text::PageFailure page_failure(int code) {
    if (code == past_recognition_time) return pdf_text::PageFailure::too_slow;
    if (code == reader_stopped) return pdf_text::PageFailure::reader_stopped;
    if (code == reader_missing) return pdf_text::PageFailure::reader_missing;
    if (code == too_busy) return pdf_text::PageFailure::too_busy;
    return pdf_text::PageFailure::failed;
}

std::expected<std::string, OcrFailure> trimmed(std::expected<std::string, int>&& text) {
    if (!text)
        return std::unexpected(text.error() == past_pixel_budget  ? OcrFailure::too_many_pixels
                               : text.error() == past_decode_work ? OcrFailure::too_much_work
                               : text.error() == past_recognition_time ? OcrFailure::too_slow
                               : text.error() == reader_stopped        ? OcrFailure::reader_stopped
                               : text.error() == reader_missing        ? OcrFailure::reader_missing
                               : text.error() == too_busy              ? OcrFailure::too_busy
                                                                  : OcrFailure::failed);
    const std::string valid = utf8::is_valid(*text) ? std::move(*text) : utf8::lossy(*text);
    const auto kept = utf8::trim(valid);
    if (kept.empty()) return std::unexpected(OcrFailure::no_text);
    return std::string(kept);
}

}  // namespace

std::optional<json::Value> limit_refusal(OcrFailure failure) {
    switch (failure) {
        case OcrFailure::too_many_pixels:
            return json::Value{{"kind", "too_many_pixels"}, {"limit", formats::picture_pixel_budget}};
        case OcrFailure::too_many_pages:
            return json::Value{{"kind", "too_many_pages"}, {"limit", pdf_text::recognised_page_limit}};
        // Its bound is the form's own (scans, or inflated bytes), which the
        // reader's words name; no one number stands for both.
        case OcrFailure::too_much_work: return json::Value{{"kind", "too_much_work"}};
        case OcrFailure::too_slow: return json::Value{{"kind", "too_slow"}};
        // Nothing about the picture or page: the same words as a text layer's reader stopped.
        case OcrFailure::reader_stopped:
            return json::Value{{"kind", "reader_stopped"}, {"reason", pdf_text::reader_stopped_detail}};
        case OcrFailure::too_busy: return json::Value{{"kind", "too_busy"}, {"reason", pdf_text::too_busy_detail}};
        case OcrFailure::no_text:
        case OcrFailure::failed:
        case OcrFailure::damaged:
        case OcrFailure::reader_missing:
        case OcrFailure::unreadable_kind: break;
    }
    return std::nullopt;
}

std::optional<json::Value> reading_refusal(OcrFailure failure) {
    if (failure == OcrFailure::damaged)
        return json::Value{{"kind", "damaged"},
                           {"reason", "the picture is damaged or cut short: its decoder refused its data, so it was not read"}};
    if (failure == OcrFailure::reader_missing)
        return json::Value{{"kind", "reader_missing"}, {"reason", pdf_text::reader_missing_detail}};
    return std::nullopt;
}

json::Value kind_refusal(std::span<const std::uint8_t> picture) {
    return kind_refusal(formats::refused_picture_kind(picture, true));
}

json::Value kind_refusal(formats::PictureKind kind) {
    return json::Value{{"kind", "unreadable_kind"}, {"format", std::string(formats::picture_kind_name(kind))}};
}

std::string join_lines(std::vector<TextLine> lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const TextLine& a, const TextLine& b) { return a.top < b.top; });
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            const TextLine& prev = lines[i - 1];
            const double gap = lines[i].top - prev.bottom;
            const double taller = std::max(prev.bottom - prev.top, lines[i].bottom - lines[i].top);
            out += 1.5 * taller < gap ? "\n\n" : "\n";
        }
        out += lines[i].text;
    }
    return out;
}

fs::path tessdata_dir(const fs::path& data_dir) { return data_dir / "models" / "ocr" / "tessdata"; }

fs::path system_tessdata_dir() {
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return fs::path(prefix);
    return "/usr/share/tesseract-ocr/5/tessdata";
}

Result<fs::path> find_language_data(const fs::path& data_dir) {
    auto holds_data = [](const fs::path& folder) {
        std::error_code ec;
        return fs::is_regular_file(folder / data_file, ec) && fs::file_size(folder / data_file, ec) > 0 && !ec;
    };
    // The data folder's own copy is taken through no link on its way, as
    // every file of the data folder is; the system's wherever it leads.
    if (!data_dir.empty()) {
        auto own = open_regular_file_under(data_dir, tessdata_dir({}) / data_file);
        if (own && own->size() > 0) return tessdata_dir(data_dir);
    }
    if (holds_data(system_tessdata_dir())) return system_tessdata_dir();
    return std::unexpected(CoreError(errors::OcrModelMissing{}));
}

std::expected<std::string, int> TesseractVision::read_picture(std::span<const std::uint8_t> picture) const {
    if (picture.empty()) return std::unexpected(-1);
    return recognised(picture_recognition_time, {formats::reader::picture_lines,
                                                 {language_data_.string(), std::to_string(exif_orientation(picture))},
                                                 picture});
}

std::int32_t TesseractVision::pdf_pages(std::span<const std::uint8_t> pdf) const {
    const auto* readers = formats::decoders();
    return readers ? readers->pdf_page_count(pdf) : -1;
}

std::expected<RenderedPage, int> render_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index) {
    const auto* readers = formats::decoders();
    if (!readers) return std::unexpected(-2);
    return readers->render_pdf_page(pdf, index);
}

std::expected<std::string, int> TesseractVision::read_pdf_page(std::span<const std::uint8_t> pdf,
                                                               std::int64_t index) const {
    return read_pdf_page(pdf, index, recognition_time);
}

std::expected<std::string, int> TesseractVision::read_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index,
                                                               std::chrono::milliseconds time,
                                                               std::chrono::microseconds* work) const {
    return recognised(std::min(time, recognition_time),
                      {formats::reader::page_lines, {language_data_.string(), std::to_string(index)}, pdf}, work);
}

std::expected<std::string, OcrFailure> TesseractVision::picture_text(std::span<const std::uint8_t> picture) const {
    auto text = read_picture(picture);
    if (!text && text.error() == -1 && formats::refused_picture_kind(picture, true) != formats::PictureKind::none)
        return std::unexpected(OcrFailure::unreadable_kind);
    // Bad input past the walks before a decode: the decoder's own refusal.
    if (!text && text.error() == -1) return std::unexpected(OcrFailure::damaged);
    return trimmed(std::move(text));
}

std::expected<std::string, OcrFailure> TesseractVision::pdf_text(std::span<const std::uint8_t> pdf,
                                                                 const pdf_text::PageProgress& progress) const {
    // The one page walk every door shares, with its deadline for the whole document.
    auto text = pdf_text::read_pages(pages_of(*this), pdf, progress);
    if (text) return std::move(*text);
    switch (text.error()) {
        case pdf_text::PagesError::no_text: return std::unexpected(OcrFailure::no_text);
        case pdf_text::PagesError::too_many_pages: return std::unexpected(OcrFailure::too_many_pages);
        case pdf_text::PagesError::too_slow:
        case pdf_text::PagesError::out_of_time: return std::unexpected(OcrFailure::too_slow);
        case pdf_text::PagesError::reader_stopped: return std::unexpected(OcrFailure::reader_stopped);
        case pdf_text::PagesError::reader_missing: return std::unexpected(OcrFailure::reader_missing);
        case pdf_text::PagesError::too_busy: return std::unexpected(OcrFailure::too_busy);
        case pdf_text::PagesError::model_missing:
        case pdf_text::PagesError::failed:
        case pdf_text::PagesError::stopped: break;
    }
    return std::unexpected(OcrFailure::failed);
}

Result<std::shared_ptr<Ocr>> system_ocr(const fs::path& data_dir) {
    auto folder = find_language_data(data_dir);
    if (!folder) return std::unexpected(std::move(folder).error());
    return std::make_shared<TesseractVision>(std::move(*folder));
}

// The work this thread's page reads have done: a document is read on one
// thread, so what it grew by over a read is that document's work, whatever
// other threads read at the same time.
namespace {
thread_local std::chrono::microseconds pages_work{0};

std::chrono::microseconds work_of_pages() { return pages_work; }
}  // namespace

pdf_text::PageReader pages_of(const TesseractVision& vision) {
    return {
        [&vision](std::span<const std::uint8_t> pdf) -> std::expected<std::int64_t, pdf_text::PageFailure> {
            return vision.pdf_pages(pdf);
        },
        [&vision](std::span<const std::uint8_t> pdf, std::uint32_t index,
                  std::chrono::milliseconds time) -> std::expected<std::string, pdf_text::PageFailure> {
            auto text = vision.read_pdf_page(pdf, index, time, &pages_work);
            if (!text) return std::unexpected(page_failure(text.error()));
            return std::move(*text);
        },
        [&vision](std::span<const std::uint8_t> picture) -> std::expected<std::string, pdf_text::PageFailure> {
            auto text = vision.read_picture(picture);
            if (!text) return std::unexpected(page_failure(text.error()));
            return std::move(*text);
        },
        work_of_pages,
    };
}

pdf_text::PageReader page_reader(fs::path data_dir) {
    auto vision = [data_dir]() -> std::expected<std::shared_ptr<TesseractVision>, pdf_text::PageFailure> {
        auto folder = find_language_data(data_dir);
        if (!folder) return std::unexpected(pdf_text::PageFailure::model_missing);
        return std::make_shared<TesseractVision>(std::move(*folder));
    };
    return {
        [vision](std::span<const std::uint8_t> pdf) -> std::expected<std::int64_t, pdf_text::PageFailure> {
            auto v = vision();
            if (!v) return std::unexpected(v.error());
            return (*v)->pdf_pages(pdf);
        },
        [vision](std::span<const std::uint8_t> pdf, std::uint32_t index,
                 std::chrono::milliseconds time) -> std::expected<std::string, pdf_text::PageFailure> {
            auto v = vision();
            if (!v) return std::unexpected(v.error());
            auto text = (*v)->read_pdf_page(pdf, index, time, &pages_work);
            if (!text) return std::unexpected(page_failure(text.error()));
            return std::move(*text);
        },
        [vision](std::span<const std::uint8_t> picture) -> std::expected<std::string, pdf_text::PageFailure> {
            auto v = vision();
            if (!v) return std::unexpected(v.error());
            auto text = (*v)->read_picture(picture);
            if (!text) return std::unexpected(page_failure(text.error()));
            return std::move(*text);
        },
        work_of_pages,
    };
}

}  // namespace tolvar::ocr
