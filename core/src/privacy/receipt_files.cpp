// The receipt as files: CSV history and a PDF written by hand (one standard
// font, plain lines, byte-exact cross-reference table).
#include <fmt/format.h>

#include "privacy/chars.h"
#include "privacy/receipt.h"

namespace tolvar::network_receipt {
namespace {

std::string csv_field(std::string_view host) {
    auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"') out += '"';
            out += c;
        }
        return out + "\"";
    };
    // A leading formula character would make a spreadsheet evaluate the cell.
    if (!host.empty() && (host[0] == '+' || host[0] == '-' || host[0] == '=' || host[0] == '@'))
        return quoted("'" + std::string(host));
    if (host.find_first_of(",\"\n\r") != std::string_view::npos) return quoted(host);
    return std::string(host);
}

constexpr std::size_t lines_per_page = 53;
constexpr std::size_t chars_per_line = 90;

std::string pdf_escaped(std::string_view line) {
    std::string out;
    for (char c : line) {
        if (c == '\\' || c == '(' || c == ')') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string render_csv(const std::vector<NetworkEvent>& rows) {
    std::string out = "time,destination,mode,bytes sent,bytes received\r\n";
    for (const auto& row : rows) {
        out += fmt::format("{},{},{},{},{}\r\n", utc_time(row.at_ms), csv_field(row.host),
                           result_word(row.outcome, row.detail), row.bytes_out, row.bytes_in);
    }
    return out;
}

std::string render_pdf(const Receipt& receipt) {
    std::string text = render_text(receipt);
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (true) {
        std::size_t feed = text.find('\n', from);
        std::string_view raw = std::string_view(text).substr(from, feed == std::string::npos ? std::string::npos : feed - from);
        std::string ascii;
        for (const auto& ch : privacy::chars(raw)) ascii += ch.c < 0x80 ? static_cast<char>(ch.c) : '?';
        if (ascii.empty()) lines.emplace_back();
        for (std::size_t at = 0; at < ascii.size(); at += chars_per_line) lines.push_back(ascii.substr(at, chars_per_line));
        if (feed == std::string::npos) break;
        from = feed + 1;
    }
    if (lines.empty()) lines.emplace_back();

    std::size_t pages = (lines.size() + lines_per_page - 1) / lines_per_page;
    std::vector<std::string> bodies;
    std::string kids;
    for (std::size_t i = 0; i < pages; ++i) kids += fmt::format("{}{} 0 R", i ? " " : "", 4 + 2 * i);
    bodies.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    bodies.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
    bodies.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages; ++i) {
        std::string content = "BT /F1 10 Tf 50 742 Td";
        for (std::size_t k = i * lines_per_page; k < std::min(lines.size(), (i + 1) * lines_per_page); ++k) {
            if (k != i * lines_per_page) content += " 0 -13 Td";
            content += " (" + pdf_escaped(lines[k]) + ") Tj";
        }
        content += " ET";
        bodies.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents {} 0 R /Resources << /Font << /F1 3 0 R >> "
            ">> >>",
            5 + 2 * i));
        bodies.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    }

    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t n = 0; n < bodies.size(); ++n) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", n + 1, bodies[n]);
    }
    std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", bodies.size() + 1);
    for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", bodies.size() + 1, xref);
    return out;
}

}  // namespace tolvar::network_receipt
