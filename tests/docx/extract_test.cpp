// The Word reader on packages made here with zlib: the text it keeps, and
// each way a package or its XML can be broken, bent or oversized.
#include <gtest/gtest.h>

#include <cstring>

#include "docx/extract.h"
#include "docx/zip_entry.h"
#include "support/docx_maker.h"

namespace tolvar::testing {
namespace {

using docx::DocxError;

std::expected<std::string, DocxError> extract(const std::string& bytes) { return docx::extract_text(bytes_of(bytes)); }

std::string kind(const std::expected<std::string, DocxError>& got) {
    if (got) return "text " + *got;
    return std::string(docx::message(got.error()));
}

TEST(DocxText, KeepsParagraphsTabsBreaksAndTextOnly) {
    struct Case {
        std::string name;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"two paragraphs", "<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>world</w:t></w:r></w:p>", "Hello\nworld\n"},
        {"tab in a run, tab stop outside",
         "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>"
         "<w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>",
         "a\tb\n"},
        {"break and ampersand", "<w:p><w:r><w:t>Fish &amp; chips</w:t><w:br/><w:t>after</w:t><w:cr/></w:r><w:br/></w:p>",
         "Fish & chips\nafter\n\n"},
        {"deleted run and field instruction",
         "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:instrText> PAGE </w:instrText></w:r>"
         "<w:r><w:t>kept</w:t></w:r></w:p>",
         "kept\n"},
        {"empty paragraph", "<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>b</w:t></w:r></w:p>", "a\n\nb\n"},
        {"line ends", "<w:p><w:r><w:t>one\r\ntwo\rthree&#13;four&#xA;five</w:t></w:r></w:p>", "one\ntwo\nthree\rfour\nfive\n"},
        {"cdata", "<w:p><w:r><w:t><![CDATA[<x> & y\r\nz]]></w:t></w:r></w:p>", "<x> & y\nz\n"},
        {"references and entities", "<w:p><w:r><w:t>&#x263A;&#65;&lt;&gt;&quot;&apos;</w:t></w:r></w:p>", "\u263A" "A<>\"'\n"},
        {"untrimmed, comments and instructions ignored",
         "<!-- note --><?app x?><w:p><w:r><w:t xml:space=\"preserve\">  spaced  </w:t></w:r></w:p>", "  spaced  \n"},
        {"table cells", "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B1</w:t></w:r></w:p>"
                        "</w:tc></w:tr></w:tbl>",
         "A1\nB1\n"},
        {"text outside a text element", "<w:p><w:r>loose<w:t>in</w:t></w:r></w:p>", "in\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind(extract(make_docx(c.body))), "text " + c.text) << c.name;
        EXPECT_EQ(kind(extract(make_docx_part(document_xml(c.body), 0))), "text " + c.text) << c.name << " (stored)";
    }

    // Any prefix, or none, names the same elements; a byte-order mark is skipped.
    const std::string other_prefix =
        "<x:document xmlns:x=\"urn:x\"><x:body><x:p><x:r><x:t>z</x:t></x:r></x:p></x:body></x:document>";
    EXPECT_EQ(kind(extract(make_docx_part("\xEF\xBB\xBF" + other_prefix))), "text z\n");
    EXPECT_EQ(kind(extract(make_docx_part("<document><body><p><r><t>bare</t></r></p></body></document>"))), "text bare\n");
}

// Patches a field (little-endian, `width` bytes) of the first central directory header.
std::string with_central_field(std::string zip, std::size_t offset, std::uint32_t value, int width = 4) {
    const auto at = zip.find("PK\x01\x02");
    for (int i = 0; i < width; ++i) zip[at + offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return zip;
}

TEST(DocxText, BrokenBentAndOversizedPackagesEachGetTheirKind) {
    const std::string good = make_docx("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>");
    const std::string xml = document_xml("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>");
    const std::string damaged(docx::message(DocxError::damaged));
    const std::string no_body(docx::message(DocxError::no_body));
    const std::string too_large(docx::message(DocxError::too_large));
    const std::string no_text(docx::message(DocxError::no_text));
    const auto part = [](std::string data) { return ZipEntry{"word/document.xml", std::move(data)}; };
    auto bent = [&](auto change) {
        ZipEntry e = part(xml);
        change(e);
        return make_zip({e});
    };
    // A part that unpacks to 21 MiB, declared honestly, and a bomb of about
    // 40 KB that unpacks to 40 MiB while declaring 1,000 bytes.
    const std::string big(21u << 20, 'a');
    const std::string bomb = bent([](ZipEntry& e) {
        e.data = std::string(40u << 20, ' ');
        e.size = 1000;
    });
    ASSERT_LT(bomb.size(), 60'000u);

    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty input", "", damaged},
        {"shorter than an end record", good.substr(good.size() - 21), damaged},
        {"not a zip", std::string(4096, 'x'), damaged},
        {"truncated", good.substr(0, good.size() / 2), damaged},
        {"cut off at the end record", good.substr(0, good.size() - 1), damaged},
        {"data before the archive", "MZ" + good, damaged},
        {"a second end record in the comment", make_zip({part(xml)}, std::string("PK\x05\x06", 4) + std::string(18, '\0')),
         damaged},
        {"local header outside the input", with_central_field(make_zip({part(xml)}), 42, 0x7FFFFFF0), damaged},
        {"encrypted", bent([](ZipEntry& e) { e.flags = 1; }), damaged},
        {"zip64 size", bent([](ZipEntry& e) { e.size = 0xFFFFFFFF; }), damaged},
        {"zip64 packed size", bent([](ZipEntry& e) { e.packed_size = 0xFFFFFFFF; }), damaged},
        {"packed size past the input", bent([](ZipEntry& e) { e.packed_size = 1u << 24; }), damaged},
        {"method 12", bent([](ZipEntry& e) { e.method = 12; }), damaged},
        {"size mismatch", bent([&](ZipEntry& e) { e.size = static_cast<std::uint32_t>(xml.size() - 1); }), damaged},
        {"crc mismatch", bent([](ZipEntry& e) { e.crc = 0x12345678; }), damaged},
        {"deflate stream cut short",
         with_central_field(make_zip({{"word/document.xml", deflate_raw(xml).substr(0, 20), 0}}), 10, 8, 2), damaged},
        {"no entries", make_zip({}), no_body},
        {"no document part", make_zip({{"xl/workbook.xml", "<workbook/>"}}), no_body},
        {"name differs in case", make_zip({{"Word/document.xml", xml}}), no_body},
        {"no body element", make_docx_part("<w:document xmlns:w=\"urn:w\"><w:p/></w:document>"), no_body},
        {"declared past the limit", bent([](ZipEntry& e) { e.size = 20'971'521; }), too_large},
        {"21 MiB unpacked", make_docx_part(big), too_large},
        {"bomb declaring 1,000 bytes", bomb, too_large},
        {"only empty paragraphs", make_docx("<w:p/><w:p><w:r><w:t>  </w:t></w:r></w:p>"), no_text},
        {"invalid UTF-8", make_docx("<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>"), damaged},
        {"reference to NUL", make_docx("<w:p><w:r><w:t>a&#0;</w:t></w:r></w:p>"), damaged},
        {"bad reference outside text", make_docx("<w:p w:x=\"&#xD800;\"><w:r><w:t>a</w:t></w:r></w:p>"), damaged},
        {"unbalanced tags", make_docx_part("<w:document xmlns:w=\"urn:w\"><w:body><w:p></w:body></w:document>"), damaged},
        {"unclosed document", make_docx_part("<w:document xmlns:w=\"urn:w\"><w:body><w:p/></w:body>"), damaged},
        {"undeclared entity", make_docx("<w:p><w:r><w:t>a&nbsp;b</w:t></w:r></w:p>"), damaged},
        {"entity declaration", make_docx_part("<!DOCTYPE d [<!ENTITY e \"x\">]><d><body><p><r><t>&e;</t></r></p></body></d>"),
         damaged},
        {"declaration never used", make_docx_part("<!DOCTYPE d [<!ENTITY e \"x\">]><d><body><p><r><t>a</t></r></p></body></d>"),
         damaged},
        {"entity of an external subset", make_docx_part("<!DOCTYPE d SYSTEM \"d.dtd\"><d><body><p><r><t>&e;</t></r></p></body></d>"),
         damaged},
    };
    for (const auto& c : cases) EXPECT_EQ(kind(extract(c.bytes)), c.expected) << c.name;
}

TEST(DocxText, ReadsOnlyTheNamedEntryAndStopsAtTheLimit) {
    // Later entries are not unpacked: a broken one after the match is never seen.
    ZipEntry broken{"word/media/image1.png", "png", 8, 0, 0xDEADBEEF};
    const std::string zip = make_zip({{"word/document.xml", "<w:document/>", 0}, broken});
    auto entry = docx::read_entry(bytes_of(zip), "word/document.xml", 100);
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, "<w:document/>");
    // Exactly the limit is accepted; one byte more is too large.
    const std::string limit_zip = make_zip({{"a", std::string(100, 'a')}});
    EXPECT_TRUE(docx::read_entry(bytes_of(limit_zip), "a", 100));
    EXPECT_EQ(docx::read_entry(bytes_of(limit_zip), "a", 99).error(), DocxError::too_large);
    const std::string understated = make_zip({{"a", std::string(100, 'a'), 8, 0, std::nullopt, 50}});
    EXPECT_EQ(docx::read_entry(bytes_of(understated), "a", 99).error(), DocxError::too_large);
    EXPECT_EQ(docx::read_entry(bytes_of(understated), "a", 100).error(), DocxError::damaged);
}

}  // namespace
}  // namespace tolvar::testing
