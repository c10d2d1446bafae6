#include "support/pdf_maker.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include <vector>

namespace tolvar::testing {

namespace {

// Objects numbered from 1 in order, with the cross-reference table a reader
// checks; object 1 is the catalogue.
std::string assemble(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const auto xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return out;
}

}  // namespace

std::string pdf_with_content(std::string_view stream, std::string_view filter) {
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        fmt::format("<< /Length {}{} >>\nstream\n{}\nendstream", stream.size(), filter, stream),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    return assemble(objects);
}

std::string pdf_with_pages(const std::vector<std::string>& streams) {
    // 1 catalog, 2 pages, 3 font, then a page and its contents per stream.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (const auto& stream : streams) {
        const auto page = objects.size() + 1;
        kids += fmt::format("{} 0 R ", page);
        objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R "
                                      "/Resources << /Font << /F1 3 0 R >> >> >>",
                                      page + 1));
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
    }
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, streams.size());
    return assemble(objects);
}

std::string tiny_pdf(std::string_view text) {
    return pdf_with_content(fmt::format("BT /F1 12 Tf 72 720 Td ({}) Tj ET", text));
}

std::string draw_heavy_pdf(int fills) {
    std::string content;
    content.reserve(static_cast<std::size_t>(fills) * 17);
    for (int i = 0; i < fills; ++i) content += "0 0 612 792 re f ";
    return pdf_with_content(content);
}

std::string nested_forms_pdf(int depth, int fan) {
    // 1 catalog, 2 pages, 3 the page, 4 its contents, then form d as object 5 + d.
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /X0 5 0 R >> >> >>",
        "<< /Length 6 >>\nstream\n/X0 Do\nendstream",
    };
    for (int d = 0; d < depth; ++d) {
        std::string content = "0 0 612 792 re f";
        std::string resources = "<< >>";
        if (d + 1 < depth) {
            content.clear();
            for (int i = 0; i < fan; ++i) content += fmt::format("/X{} Do ", d + 1);
            resources = fmt::format("<< /XObject << /X{} {} 0 R >> >>", d + 1, 6 + d);
        }
        objects.push_back(fmt::format("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources {} /Length {} "
                                      ">>\nstream\n{}\nendstream",
                                      resources, content.size(), content));
    }
    return assemble(objects);
}

std::string picture_pdf(std::string_view gray, int width, int height) {
    // Drawn across the page's width, keeping the picture's proportions.
    const double drawn = 540.0 * height / width;
    const std::string stream = fmt::format("q 540 0 0 {:.2f} 36 {:.2f} cm /Im1 Do Q", drawn, 756 - drawn);
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R >> >> >>",
        fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream),
        fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray /BitsPerComponent 8 "
                    "/Length {} >>\nstream\n{}\nendstream",
                    width, height, gray.size(), gray),
    };
    return assemble(objects);
}

std::optional<std::string> scanned_page_pdf(const std::vector<std::string>& lines, const std::filesystem::path& work) {
    std::string command = "convert -size 2550x3300 xc:white -fill black -font DejaVu-Sans -pointsize 38";
    for (std::size_t i = 0; i < lines.size(); ++i) command += fmt::format(" -annotate +150+{} '{}'", 200 + i * 60, lines[i]);
    const auto raw = work / "scan.gray";
    if (std::system((command + " -depth 8 'gray:" + raw.string() + "' >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    std::ifstream in(raw, std::ios::binary);
    const std::string gray((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (gray.size() != 2550u * 3300u) return std::nullopt;
    return picture_pdf(gray, 2550, 3300);
}

}  // namespace tolvar::testing
