// ocr::Ocr: the text of pictures and of PDF pages without a text layer,
// recognised on this computer by Tesseract with its English language data.
//
// Two layers: `VisionBridge` answers small result codes per picture or page
// (0 ok, -1 bad input, -2 recognition failed, -3 no drawing surface, -4 a
// picture whose header claims more than formats::picture_pixel_budget pixels,
// -6 a form that asks far more work than its bytes, -7 past recognition_time, -8 its
// reader stopped from outside, -9 no reader program, -10 its clock ran out with its
// work within recognition_time), and
// `Ocr` turns them into text, `no_text`, `failed` or the limit passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core_error.h"
#include "formats/decoders.h"
#include "formats/picture_kind.h"
#include "json.h"
#include "pdf_text/page_reader.h"

namespace tolvar::ocr {

// Past a limit is its own failure, so a refusal can say which limit it was;
// a picture of a kind or form not read here is its own, so it can be named
// (formats::refused_picture_kind).
// too_much_work: a picture whose form asks far more decoding than its bytes.
// too_slow: a picture or page whose reading passed recognition_time.
enum class OcrFailure : std::uint8_t {
    no_text = 0, failed = 1, too_many_pixels = 2, too_many_pages = 3, too_much_work = 4, too_slow = 5, unreadable_kind = 6,
    reader_stopped = 7,  // its reader was killed or held stopped from outside
    damaged = 8,         // a picture its decoder refuses (cut short, its data corrupt)
    reader_missing = 9,  // the reader program is missing from this installation or cannot be run
    too_busy = 10        // its clock ran out with its work within its budget: a busy computer
};

// The most one PDF page is read for, in the reader program, which ends there; a
// picture (a 48-megapixel photo, against a page's 16 at the render size) is
// given more.
inline constexpr std::chrono::milliseconds recognition_time = pdf_text::recognised_page_time;
inline constexpr std::chrono::milliseconds picture_recognition_time{30'000};

// {"kind": "too_many_pixels"|"too_many_pages", "limit": …} for a failure past a limit;
// {"kind": "too_much_work"|"too_slow"} without one (the first's bound is the form's own, the
// second's a picture's or a page's); {"kind": "reader_stopped"|"too_busy", "reason": …} for a
// reader ended from outside or kept from working by a busy computer; none for the others,
// whose words each caller has.
std::optional<json::Value> limit_refusal(OcrFailure failure);
// {"kind": "unreadable_kind", "format": "AVIF"} for a picture refused by its kind.
json::Value kind_refusal(std::span<const std::uint8_t> picture);
json::Value kind_refusal(formats::PictureKind kind);
// {"kind": "damaged"|"reader_missing", "reason": …} for a picture its decoder refused
// and for a reader that could not run; none for the others.
std::optional<json::Value> reading_refusal(OcrFailure failure);

// One recognised line: its text and its box in pixels, origin at the top left.
using TextLine = formats::TextLine;

// Lines ordered by their top edge (stable: equal tops keep their order); a
// blank line between two whose gap is more than 1.5 times the taller one.
std::string join_lines(std::vector<TextLine> lines);

using formats::render_size;
using formats::RenderedPage;
using formats::RenderSize;
// One PDF page on white paper at render_size: -1 for bad input, a locked
// PDF, no such page or an empty media box; -3 no bitmap; -2 not drawn (or
// no PDF reader in this installation).
std::expected<RenderedPage, int> render_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index);

// "models" / "ocr" / "tessdata" under the data folder.
std::filesystem::path tessdata_dir(const std::filesystem::path& data_dir);
// Tesseract's own data folder on this system (TESSDATA_PREFIX, else the
// distribution's folder).
std::filesystem::path system_tessdata_dir();
// The folder holding the English language data: the app's own copy first,
// then the system's; neither is OcrModelMissing.
Result<std::filesystem::path> find_language_data(const std::filesystem::path& data_dir);

class VisionBridge {
public:
    virtual ~VisionBridge() = default;
    virtual std::expected<std::string, int> read_picture(std::span<const std::uint8_t> picture) const = 0;
    // The page count, or -1 for no input, an unreadable or a locked PDF.
    virtual std::int32_t pdf_pages(std::span<const std::uint8_t> pdf) const = 0;
    // A 64-bit index so that one past the 31-bit range fails without a read.
    virtual std::expected<std::string, int> read_pdf_page(std::span<const std::uint8_t> pdf,
                                                          std::int64_t index) const = 0;
};

class Ocr {
public:
    virtual ~Ocr() = default;
    virtual std::expected<std::string, OcrFailure> picture_text(std::span<const std::uint8_t> picture) const = 0;
    virtual std::expected<std::string, OcrFailure> pdf_text(std::span<const std::uint8_t> pdf,
                                                            const pdf_text::PageProgress& progress) const = 0;
};

// Tesseract over one language data folder; holds nothing else, so calls may
// run on several threads at once (each makes its own engine).
class TesseractVision final : public VisionBridge, public Ocr {
public:
    explicit TesseractVision(std::filesystem::path language_data) : language_data_(std::move(language_data)) {}

    std::expected<std::string, int> read_picture(std::span<const std::uint8_t> picture) const override;
    std::int32_t pdf_pages(std::span<const std::uint8_t> pdf) const override;
    std::expected<std::string, int> read_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index) const override;
    // The same page read for at most `time` of work (never more than
    // recognition_time), adding the work its reader did to `work` when given.
    std::expected<std::string, int> read_pdf_page(std::span<const std::uint8_t> pdf, std::int64_t index,
                                                  std::chrono::milliseconds time,
                                                  std::chrono::microseconds* work = nullptr) const;

    std::expected<std::string, OcrFailure> picture_text(std::span<const std::uint8_t> picture) const override;
    std::expected<std::string, OcrFailure> pdf_text(std::span<const std::uint8_t> pdf,
                                                    const pdf_text::PageProgress& progress) const override;

private:
    std::filesystem::path language_data_;
};

// The recogniser of this computer, or OcrModelMissing without language data.
Result<std::shared_ptr<Ocr>> system_ocr(const std::filesystem::path& data_dir);

// The page reader over this one recogniser, which must outlive it.
pdf_text::PageReader pages_of(const TesseractVision& vision);

// The page reader that attachments and ingestion share: the language data is
// looked up on every document, so a download takes effect without a restart.
pdf_text::PageReader page_reader(std::filesystem::path data_dir);

}  // namespace tolvar::ocr
