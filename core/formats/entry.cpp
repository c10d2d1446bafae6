#include "module.h"

#include "pix.h"

extern "C" __attribute__((visibility("default"))) const tolvar::formats::Decoders* tolvar_formats_decoders() {
    using namespace tolvar::formats;
    // Leptonica writes why a read failed to stderr; the refusal is the
    // reader's answer, and its own lines reach no one's terminal.
    static const bool quiet = [] {
        leptSetStderrHandler([](const char*) {});
        return true;
    }();
    (void)quiet;
    static const Decoders table{
        .pdf_text_layer = pdf_text_layer,
        .pdf_page_count = pdf_page_count,
        .render_pdf_page = render_pdf_page,
        .picture_pixels = picture_pixels,
        .picture_size = picture_size,
        .convert_picture = convert_picture,
        .picture_lines = picture_lines,
        .pdf_page_lines = pdf_page_lines,
        .audio_decode_file = audio_decode_file,
        .audio_file_duration_ms = audio_file_duration_ms,
        .audio_free_pcm = audio_free_pcm,
    };
    return &table;
}
