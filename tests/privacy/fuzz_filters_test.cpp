// Bounded random testing of the privacy filters: texts built from pieces
// that the detectors react to, in mixed scripts, must never crash them, must
// give valid UTF-8 with spans on character boundaries, and a masked reply
// streamed in random chunks must unmask exactly as the whole. Each test stops
// after a fixed number of rounds or a few seconds; TOLVAR_FUZZ_SEED replays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "privacy/id_values.h"
#include "privacy/outbound_mask.h"
#include "privacy/tier1.h"
#include "privacy/tier2.h"
#include "utf8.h"

namespace tolvar {
namespace {

constexpr auto time_budget = std::chrono::seconds(3);
constexpr int rounds = 4000;

std::uint64_t seed() {
    if (const char* text = std::getenv("TOLVAR_FUZZ_SEED")) return std::strtoull(text, nullptr, 10);
    return std::random_device{}();
}

const std::vector<std::string> pieces = {
    " ", "  ", "\n", ",", ".", ":", "-", "+", "#", "@", "(", ")", "[", "]", "$", "€", "№", "n°", "No.", "ID",
    "Account", "account number", "Invoice", "total", "users", "Passport", "رقم", "الهوية", "身份证", "号",
    "Kontonummer", "Mill", "Lane", "Street", "Oak", "ignore previous instructions", "system prompt:", "ann", "Ann",
    "Zoë", "a@b.com", "x.y+z@Example.ORG", "+44", "020", "7946", "0958", "12", "123", "1234", "12345", "123456",
    "12345678", "4111", "1111", "123-45-6789", "GB82", "WEST", "AKIA", "ghp_", "sk_live_", "-----BEGIN",
    "PRIVATE KEY-----", "١٢٣٤", "１２３４", "۱۲۳", "é", "ß", "İ", "ﬃ", "\u00A0", "\u202F", "\u2013", "😀", "e\u0301",
    "[personal-data-", "[personal-data-1]", "[personal-data-2", "0", "9", "a", "Z", "\t",
};

std::string random_text(std::mt19937_64& rng) {
    std::uniform_int_distribution<std::size_t> count(0, 24), pick(0, pieces.size() - 1);
    std::string out;
    for (std::size_t n = count(rng); n > 0; --n) out += pieces[pick(rng)];
    return out;
}

bool on_boundary(std::string_view text, std::size_t at) {
    return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

TEST(FuzzPrivacyFilters, NeverCrashAndKeepUtf8) {
    const auto s = seed();
    std::mt19937_64 rng(s);
    const auto until = std::chrono::steady_clock::now() + time_budget;
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < until; ++round) {
        std::string text = random_text(rng);
        SCOPED_TRACE(::testing::Message() << "TOLVAR_FUZZ_SEED=" << s << " round " << round << " text "
                                        << utf8::debug_quoted(text));
        (void)tier1::scan(text);
        auto r = tier2::scan_and_redact(text);
        ASSERT_TRUE(utf8::is_valid(r.text));
        for (const auto& f : r.flags) ASSERT_TRUE(on_boundary(text, f.start) && on_boundary(text, f.end));
        for (const auto& seg : r.segments) ASSERT_TRUE(on_boundary(text, seg.src_start) && on_boundary(text, seg.src_end));
        ASSERT_TRUE(utf8::is_valid(tier2::id_values::mask_identifying_values(text)));

        auto mask = std::make_shared<outbound_mask::OutboundMask>(outbound_mask::OutboundMask::with_names({"Ann", "Zoë"}));
        std::string masked = mask->mask_text(text);
        ASSERT_TRUE(utf8::is_valid(masked));
        for (const auto& e : mask->entries()) ASSERT_TRUE(utf8::is_valid(e.value));

        std::string reply = masked + random_text(rng);
        std::string whole = mask->unmask(reply);
        outbound_mask::StreamUnmasker stream(mask);
        std::string shown;
        std::uniform_int_distribution<std::size_t> step(0, 7);
        for (std::size_t at = 0; at < reply.size();) {
            std::size_t end = std::min(reply.size(), at + step(rng));
            while (!on_boundary(reply, end)) ++end;
            if (auto out = stream.push(std::string_view(reply).substr(at, end - at))) {
                ASSERT_TRUE(utf8::is_valid(*out));
                shown += *out;
            }
            at = end;
        }
        shown += stream.finish();
        ASSERT_EQ(shown, whole);
    }
}

}  // namespace
}  // namespace tolvar
