// Random byte mutations of real small PDFs, read by the PDF text layer
// reader and by a knowledge folder's indexer: each input is answered (text
// or a refusal) within its bound, the reading child's sanitizer reports
// (under the sanitizer build) are collected and must be none, and the
// folder's rows stay consistent with what it read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "knowledge/fixture.h"
#include "knowledge/folders.h"
#include "pdf_text/text_layer.h"
#include "support/pdf_maker.h"
#include "support/temp_dir.h"

extern "C" void __sanitizer_set_report_path(const char* path) __attribute__((weak));

namespace tolvar::knowledge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> seeds() {
    return {testing::tiny_pdf("mutation seed lantern harbour"),
            testing::pdf_with_pages({"BT /F1 12 Tf 72 700 Td (first page words) Tj ET",
                                     "BT /F1 12 Tf 72 700 Td (second page words) Tj ET"}),
            testing::nested_forms_pdf(3, 2),
            testing::pdf_with_content("BT /F1 12 Tf 72 700 Td (flate words) Tj ET")};
}

// One mutation of `seed`: flipped bytes, a span cut or repeated, or a number
// replaced by one at a range's end.
std::string mutate(const std::string& seed, std::mt19937& rng) {
    std::string s = seed;
    auto at = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n == 0 ? 0 : n - 1)(rng); };
    const int edits = 1 + static_cast<int>(at(4));
    static const std::vector<std::string> numbers = {"0", "-1", "1", "2147483647", "2147483648", "-2147483649",
                                                     "99999999999999999999", "4294967295", "1e308", "nan"};
    for (int e = 0; e < edits && !s.empty(); ++e) {
        switch (at(5)) {
            case 0: s[at(s.size())] = static_cast<char>(at(256)); break;
            case 1: s[at(s.size())] ^= static_cast<char>(1u << at(8)); break;
            case 2: {
                const std::size_t from = at(s.size());
                s.erase(from, 1 + at(64));
                break;
            }
            case 3: {
                const std::size_t from = at(s.size());
                const std::string span = s.substr(from, 1 + at(200));
                const std::size_t times = 1 + at(50);
                std::string rep;
                for (std::size_t i = 0; i < times; ++i) rep += span;
                s.insert(at(s.size()), rep);
                break;
            }
            default: {
                // A run of digits replaced.
                std::size_t p = at(s.size());
                while (p < s.size() && !(s[p] >= '0' && s[p] <= '9')) ++p;
                if (p == s.size()) break;
                std::size_t q = p;
                while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
                s.replace(p, q - p, numbers[at(numbers.size())]);
                break;
            }
        }
    }
    return s;
}

// The sanitizers of the forked reader write their reports under `dir`.
struct Reports {
    testing::TempDir dir;
    Reports() {
        if (__sanitizer_set_report_path) __sanitizer_set_report_path((dir.path() / "report").c_str());
    }
    ~Reports() {
        if (__sanitizer_set_report_path) __sanitizer_set_report_path("stderr");
    }
    std::vector<std::string> found() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(testing::read_file(e.path()).substr(0, 2000));
        return out;
    }
};

TEST(KnowledgePdfMutations, TheTextLayerAnswersEveryMutationWithinItsBudget) {
    const auto base = seeds();
    std::mt19937 rng(20270101);
    Reports reports;
    pdf_text::PdfBudget budget;
    budget.time = std::chrono::seconds(5);
    int read = 0, refused = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 2000 && Clock::now() - t0 < std::chrono::minutes(4); ++i) {
        const std::string input = mutate(base[static_cast<std::size_t>(i) % base.size()], rng);
        const auto t1 = Clock::now();
        const auto text = pdf_text::text_layer(
            std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), budget);
        EXPECT_LT(Clock::now() - t1, budget.time + std::chrono::seconds(3)) << "input " << i;
        if (text) {
            ++read;
            EXPECT_LE(text->size(), budget.text_bytes) << "input " << i;
        } else {
            ++refused;
            EXPECT_FALSE(text.error().detail.empty()) << "input " << i;
        }
    }
    EXPECT_GT(read + refused, 500);
    // Some mutations keep their words and some break the file.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
    for (const auto& r : reports.found()) ADD_FAILURE() << r;
}

TEST(KnowledgePdfMutations, AFolderOfMutationsIsIndexedWithEveryFileAccountedFor) {
    const auto base = seeds();
    std::mt19937 rng(7);
    Reports reports;
    testing::KnowledgeStore s;
    constexpr int kFiles = 150;
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "m%03d.pdf", i);
        s.put(name, mutate(base[static_cast<std::size_t>(i) % base.size()], rng));
    }
    s.put("note.md", "lantern keeper notes");
    auto added = add_folder(*s.db, s.files.path().string(), true, nullptr);
    ASSERT_TRUE(added) << added.error().message();
    // Every file is either indexed or named as skipped, never lost.
    EXPECT_EQ(added->folder.file_count + added->skipped.total, static_cast<std::uint32_t>(kFiles + 1));
    EXPECT_EQ(s.count("SELECT count(*) FROM knowledge_file WHERE rel_path = 'note.md' AND sha256 <> 'unreadable'"), 1);
    // A second walk reads nothing again and changes no count.
    const auto t1 = Clock::now();
    ASSERT_TRUE(rewalk_folder(*s.db, added->folder.id, nullptr));
    EXPECT_LT(Clock::now() - t1, std::chrono::seconds(10));
    auto again = s.db->with_conn([&](db::Connection& c) { return get_folder(c, added->folder.id); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file_count, added->folder.file_count);
    EXPECT_EQ(again->skipped, added->folder.skipped);
    for (const auto& r : reports.found()) ADD_FAILURE() << r;
}

}  // namespace
}  // namespace tolvar::knowledge
