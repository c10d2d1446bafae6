// Which files a knowledge folder reads, decided by the file name alone.
#include <array>
#include <utility>

#include "knowledge/folders.h"
#include "utf8.h"

namespace tolvar::knowledge {

namespace {

constexpr std::uint64_t text_limit = 10'485'760;
constexpr std::uint64_t word_limit = 20'971'520;

}  // namespace

std::optional<memory::IngestFormat> format_for_path(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // The ending decides, by its bytes: a name that is not UTF-8 elsewhere is
    // still a note or a PDF.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string lower = name;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    using memory::IngestFormat;
    constexpr std::array<std::pair<std::string_view, IngestFormat>, 5> endings{{
        {".txt", IngestFormat::plain_text},
        {".md", IngestFormat::markdown},
        {".markdown", IngestFormat::markdown},
        {".pdf", IngestFormat::pdf_text_layer},
        {".docx", IngestFormat::docx},
    }};
    for (const auto& [ending, format] : endings)
        if (std::string_view(lower).ends_with(ending)) return format;
    return std::nullopt;
}

std::uint64_t format_limit(memory::IngestFormat format) {
    return format == memory::IngestFormat::docx ? word_limit : text_limit;
}

}  // namespace tolvar::knowledge
