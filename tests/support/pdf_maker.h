// PDFs made in the test: one page around a content stream, with a correct
// cross-reference table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::testing {

// `filter` holds extra entries of the stream's dictionary.
std::string pdf_with_content(std::string_view stream, std::string_view filter = "");
// One page per content stream.
std::string pdf_with_pages(const std::vector<std::string>& streams);
// A one-page PDF whose text layer holds `text`.
std::string tiny_pdf(std::string_view text);
// A one-page PDF without text whose page fills itself `fills` times: a few
// bytes of content per fill, each a whole page of pixels to draw.
std::string draw_heavy_pdf(int fills);
// A one-page PDF of under 3 KB whose page draws a form that draws the next
// `fan` times, `depth` forms deep, the last filling the page: fan^(depth-1)
// fills, which reading its text walks as drawing it does.
std::string nested_forms_pdf(int depth, int fan);
// A one-page PDF with no text layer: a scanned page, one picture of 8-bit
// grey pixels (`gray` holds width × height bytes, top row first).
std::string picture_pdf(std::string_view gray, int width, int height);
// A scan as a person has one: 8-bit grey at 300 dpi on letter paper
// (2550 × 3300), each of `lines` drawn on a line of its own by ImageMagick
// in `work`; none when it cannot be drawn.
std::optional<std::string> scanned_page_pdf(const std::vector<std::string>& lines, const std::filesystem::path& work);

}  // namespace tolvar::testing
