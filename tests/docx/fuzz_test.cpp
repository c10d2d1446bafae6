// A bounded, repeatable fuzz run over the Word reader: a fixed seed, a fixed
// number of mutated packages, a few seconds in either build. Under the
// sanitizers a read outside the input or past a buffer fails the run; in any
// build every answer must be one of the four kinds or valid UTF-8 text.
#include <gtest/gtest.h>

#include <random>

#include "docx/extract.h"
#include "support/docx_maker.h"
#include "utf8.h"

namespace tolvar::testing {
namespace {

constexpr std::uint32_t seed = 0x5EED0D0C;

std::string mutate(std::string bytes, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !bytes.empty(); ++i) {
        const std::size_t at = rng() % bytes.size();
        switch (rng() % 6) {
            case 0: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8))); break;
            case 1: bytes[at] = static_cast<char>(rng()); break;
            case 2: bytes.erase(at, 1 + rng() % 16); break;
            case 3: bytes.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
            case 4: bytes.resize(at); break;  // truncated
            case 5:  // a 32-bit field set to an extreme
                for (std::size_t k = at; k < std::min(bytes.size(), at + 4); ++k) bytes[k] = rng() % 2 ? '\xFF' : '\0';
                break;
        }
    }
    return bytes;
}

void check(const std::string& bytes) {
    auto got = docx::extract_text(bytes_of(bytes));
    if (got) {
        ASSERT_TRUE(utf8::is_valid(*got));
        ASSERT_FALSE(utf8::trim(*got).empty());
    }
}

TEST(DocxFuzz, MutatedPackagesAndPartsNeverReadOutsideTheirInput) {
    const std::string body =
        "<w:p><w:pPr><w:tabs><w:tab w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t xml:space=\"preserve\">One &amp; two</w:t>"
        "<w:tab/><w:br/></w:r></w:p><w:p/><w:tbl><w:tr><w:tc><w:p><w:r><w:t><![CDATA[cell]]></w:t></w:r></w:p></w:tc>"
        "</w:tr></w:tbl><w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:t>&#x263A;&#13;</w:t></w:r></w:p>";
    const std::string xml = document_xml(body);
    const std::vector<std::string> packages = {make_docx_part(xml, 8), make_docx_part(xml, 0)};
    std::mt19937 rng(seed);
    // The container's fields, compressed or stored.
    for (int i = 0; i < 10000; ++i) check(mutate(packages[i % 2], rng));
    // The XML itself, packed whole so each mutation reaches the walker.
    for (int i = 0; i < 5000; ++i) check(make_docx_part(mutate(xml, rng), 0));
}

}  // namespace
}  // namespace tolvar::testing
