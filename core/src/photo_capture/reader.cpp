#include "photo_capture/reader.h"

#include "ocr/ocr.h"
#include "utf8.h"

namespace tolvar::photo_capture {

ReadFailure read_failure(ocr::OcrFailure failure) {
    using F = ocr::OcrFailure;
    switch (failure) {
        case F::no_text: return ReadFailure::no_words;
        case F::too_many_pixels: return ReadFailure::too_many_pixels;
        case F::too_much_work: return ReadFailure::too_much_work;
        case F::too_slow: return ReadFailure::too_slow;
        case F::too_busy: return ReadFailure::too_busy;
        case F::reader_stopped: return ReadFailure::reader_stopped;
        case F::damaged: return ReadFailure::damaged;
        case F::reader_missing: return ReadFailure::reader_missing;
        case F::unreadable_kind: return ReadFailure::unreadable_kind;
        case F::failed:
        case F::too_many_pages: break;
    }
    return ReadFailure::unreadable;
}

PictureReader system_picture_reader(std::filesystem::path data_dir) {
    return [data_dir = std::move(data_dir)](std::span<const std::uint8_t> bytes) -> std::expected<std::string, ReadFailure> {
        auto ocr = ocr::system_ocr(data_dir);
        if (!ocr) {
            if (ocr.error().is<errors::OcrModelMissing>())
                return std::unexpected(ReadFailure::model_missing);
            return std::unexpected(ReadFailure::unreadable);
        }
        auto text = (*ocr)->picture_text(bytes);
        if (!text) return std::unexpected(read_failure(text.error()));
        auto trimmed = std::string(utf8::trim(*text));
        if (trimmed.empty()) return std::unexpected(ReadFailure::no_words);
        return trimmed;
    };
}

}  // namespace tolvar::photo_capture
