// The secret-refusal scan, one table: each detector's edges and the order in
// which they decide.
#include <gtest/gtest.h>

#include "privacy/tier1.h"

namespace tolvar {
namespace {

struct Case {
    const char* name;
    std::string text;
    std::optional<SensitiveKind> kind;
};

TEST(Tier1Scan, FindsTheFirstSecretInDetectorOrder) {
    const std::string pem_open = "-----BEGIN RSA PRIVATE KEY-----";
    const std::vector<Case> cases = {
        {"empty", "", std::nullopt},
        {"public key block", "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----", std::nullopt},
        {"private key block", pem_open + "\nMIIE\n-----END RSA PRIVATE KEY-----", SensitiveKind::private_key_material},
        {"armour and label on different lines", "x -----BEGIN\nsome PRIVATE KEY-----", SensitiveKind::private_key_material},
        {"prefix at start", "ghp_abcdefghijklmnopqrstuvwxyz0123", SensitiveKind::api_token_or_credential},
        {"prefix after a quote", "token \"AKIAABCDEFGHIJKLMNOP\"", SensitiveKind::api_token_or_credential},
        {"prefix after a letter", "xghp_abcdefghijklmnopqrstuvwxyz0123", std::nullopt},
        {"prefix after a digit", "1AKIAABCDEFGHIJKLMNOP", std::nullopt},
        {"prefix after underscore", "_sk_live_abcdefghijkl", std::nullopt},
        {"prefix after hyphen", "-xoxb-123456789", std::nullopt},
        {"run ends at a full stop before its minimum", "see ghp_abc. now", std::nullopt},
        {"one space inside the run", "ghp_1a2b3c4d 5e6f7g8h9i0j1k2l", SensitiveKind::api_token_or_credential},
        {"one space after the prefix", "ghp_ 1a2b3c4d5e6f7g8h9i0j1k2l", SensitiveKind::api_token_or_credential},
        {"a space joins only words too short", "ghp_ab cd and more words", std::nullopt},
        {"run ends at a space before its minimum", "AKIA12345 x", std::nullopt},
        {"short run then a long one", "AKIA1 and AKIA1234567890123456", SensitiveKind::api_token_or_credential},
        {"slack token at its minimum", "xoxb-12345", SensitiveKind::api_token_or_credential},
        {"card in groups of four with spaces", "card 4111 1111 1111 1111 ok", SensitiveKind::payment_card_number},
        {"card in groups of four with hyphens", "4111-1111-1111-1111", SensitiveKind::payment_card_number},
        {"card with one digit changed", "4111 1111 1111 1112", std::nullopt},
        {"twelve digits", "411111111111", std::nullopt},
        {"twenty digits in one group", "41111111111111110000", std::nullopt},
        {"four digits then a sixteen-digit card", "1234 4111111111111111", SensitiveKind::payment_card_number},
        {"card split by a slash", "41111111/11111111", SensitiveKind::payment_card_number},
        {"identifier shape between spaces", "ssn 123-45-6789 on file", SensitiveKind::government_identifier},
        {"identifier shape at the edges", "123-45-6789", SensitiveKind::government_identifier},
        {"identifier with a digit before", "0123-45-6789", std::nullopt},
        {"identifier with a digit after", "123-45-67890", std::nullopt},
        {"identifier with spaces", "123 45 6789", SensitiveKind::government_identifier},
        {"identifier with narrow no-break spaces", "123\u202F45\u202F6789", SensitiveKind::government_identifier},
        {"identifier with a dash and a space", "123-45 6789", std::nullopt},
        {"full-width digits", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93-45-6789", SensitiveKind::government_identifier},
        // Other spellings of the same card number.
        {"card with no-break spaces", "4111\u00A01111\u00A01111\u00A01111", SensitiveKind::payment_card_number},
        {"card with tabs", "4111\t1111\t1111\t1111", SensitiveKind::payment_card_number},
        {"card with dots", "4111.1111.1111.1111", SensitiveKind::payment_card_number},
        {"card with slashes", "4111/1111/1111/1111", SensitiveKind::payment_card_number},
        {"card with zero-width spaces", "4111\u200B1111\u200B1111\u200B1111", SensitiveKind::payment_card_number},
        {"card with en dashes", "4111\u20131111\u20131111\u20131111", SensitiveKind::payment_card_number},
        {"card in full-width digits", "\uFF14\uFF11\uFF11\uFF11 \uFF11\uFF11\uFF11\uFF11 \uFF11\uFF11\uFF11\uFF11 \uFF11\uFF11\uFF11\uFF11",
         SensitiveKind::payment_card_number},
        {"a date with slashes", "due 12/05/2024", std::nullopt},
        {"sk- key", "key sk-abcdefghijklmnopqrstuvwxyz012345", SensitiveKind::api_token_or_credential},
        {"sk-proj- key", "sk-proj-AbCdEfGhIjKlMnOpQrStUvWx", SensitiveKind::api_token_or_credential},
        {"sk- in a word", "I use sk-learn daily", std::nullopt},
        {"prefix with a zero-width space inside", "ghp\u200B_abcdefghijklmnopqrstuvwxyz0123", SensitiveKind::api_token_or_credential},
        {"card wins over identifier", "123-45-6789 and 4111 1111 1111 1111", SensitiveKind::payment_card_number},
        {"private key wins over credential", "ghp_abcdefghijklmnopqrstuvwxyz0123 " + pem_open,
         SensitiveKind::private_key_material},
        {"non-ASCII around a prefix counts characters", "é AKIAABCDEFGHIJKLMNOP", SensitiveKind::api_token_or_credential},
        // Spellings that kept a secret readable past the scan.
        {"card in Arabic-Indic digits", "٤١١١ ١١١١ ١١١١ ١١١١",
         SensitiveKind::payment_card_number},
        {"card in Extended Arabic-Indic digits", "۴۱۱۱۱۱۱۱۱۱۱۱۱۱۱۱",
         SensitiveKind::payment_card_number},
        {"Arabic-Indic digits that fail the check", "٤١١١ ١١١١ ١١١١ ١١١٢",
         std::nullopt},
        {"ghp_ split by a space", "token ghp_ abcdefghijklmnopqrstuvwxyz0123", SensitiveKind::api_token_or_credential},
        {"AKIA and a space", "AKIA IOSFODNN7EXAMPLE", SensitiveKind::api_token_or_credential},
        {"a space, then too short a run", "AKIA IOSF and more", std::nullopt},
        {"two spaces after the prefix", "ghp_  abcdefghijklmnopqrstuvwxyz0123", SensitiveKind::api_token_or_credential},
        {"a line break after the prefix", "ghp_\nabcdefghijklmnopqrstuvwxyz0123", SensitiveKind::api_token_or_credential},
        {"a wrapped line inside the run", "ghp_1a2b3c4d5e6f\r\n  7g8h9i0j1k2l", SensitiveKind::api_token_or_credential},
        {"spaces in two places", "ghp_1a2b3c 4d5e6f 7g8h9i0j1k2l", SensitiveKind::api_token_or_credential},
        {"the prefix spelled out", "A K I A I O S F O D N N 7 E X A M P L E", SensitiveKind::api_token_or_credential},
        {"the prefix spelled out, then the run", "A K I A IOSFODNN7EXAMPLE", SensitiveKind::api_token_or_credential},
        {"spelled out, then words", "A K I A and more words", std::nullopt},
        {"three gaps between words", "ghp_ab cd ef gh ij kl mn op", std::nullopt},
        {"a blank line between", "ghp_abcdefgh\n\nijklmnopqrstuvwxyz0123", std::nullopt},
        {"SSH2 private key block",
         "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"key\"\nP2/56wAAAgIAAAAmZGwtbW9kcHtzaWdue3JzYS1w\n"
         "---- END SSH2 ENCRYPTED PRIVATE KEY ----",
         SensitiveKind::private_key_material},
        {"SSH2 public key block", "---- BEGIN SSH2 PUBLIC KEY ----\nAAAAB3NzaC1yc2E\n---- END SSH2 PUBLIC KEY ----", std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = tier1::scan(c.text);
        EXPECT_EQ(found.has_value(), c.kind.has_value()) << c.name;
        if (found && c.kind) {
            EXPECT_EQ(found->kind, *c.kind) << c.name;
        }
    }
}

TEST(Tier1Scan, NamesTheDetectorThatFired) {
    EXPECT_EQ(tier1::scan("4111 1111 1111 1111")->detector, "luhn_valid_digit_run");
    EXPECT_EQ(tier1::scan("123-45-6789")->detector, "ssn_shaped_pattern");
    EXPECT_EQ(tier1::scan("sk_live_0123456789abcdef")->detector, "known_credential_prefix");
    EXPECT_EQ(tier1::scan("-----BEGIN PRIVATE KEY-----")->detector, "pem_private_key_block");
}

}  // namespace
}  // namespace tolvar
