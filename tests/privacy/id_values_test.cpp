// Identifying-value masking: what is hidden and what stays readable.
#include <gtest/gtest.h>

#include "privacy/id_values.h"
#include "utf8.h"

namespace tolvar {
namespace {

TEST(IdValues, HidesIdentifiersAndKeepsMeaningfulNumbers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"only words here", "only words here"},
        {"Passport number: 12345678", "Passport number: [REDACTED]"},
        {"Order 12345678", "Order [REDACTED]"},
        {"Call 020 7946 0000", "Call [REDACTED]"},
        {"Call +44 20 7946 0000", "Call +[REDACTED]"},
        {"$1,234,567", "$1,234,567"},
        {"1,234,567 USD", "1,234,567 USD"},
        {"12345678 dollars", "12345678 dollars"},
        {"population 12,500,000", "population 12,500,000"},
        {"Account 12,345,678", "Account [REDACTED]"},
        {"2024-01-15", "2024-01-15"},
        {"15-01-2024", "15-01-2024"},
        {"01-15-2024", "01-15-2024"},
        {"2024 01 15", "[REDACTED]"},
        {"123456 pieces", "123456 pieces"},
        {"450000 users", "450000 users"},
        {"Member 123456", "Member [REDACTED]"},
        {"Room 12345", "Room 12345"},
        {"#123456", "#[REDACTED]"},
        {"No. 123456", "No. [REDACTED]"},
        {"#12345", "#12345"},
        {"Account:\n1234567", "Account:\n[REDACTED]"},
        {"Account:\n\n1234567", "Account:\n\n[REDACTED]"},
        {"GB82 WEST 1234 5698 7654 32", "[REDACTED]"},
        {"GB82WEST12345698765432", "[REDACTED]"},
        {"GB82 WESTX 1234", "GB82 WESTX 1234"},
        {"AB12 34", "AB12 34"},
        {"Invoice total 1234567", "Invoice total 1234567"},
        {"total invoice 1234567", "total invoice [REDACTED]"},
        {"Kontonummer 1234567", "Kontonummer [REDACTED]"},
        {"رقم الهوية ١٢٣٤٥٦٧", "رقم الهوية [REDACTED]"},
        {"身份证号１２３４５６７", "身份证号[REDACTED]"},
        {"code AB12345 here", "code AB12345 here"},
        {"ref AB12345", "ref [REDACTED]"},
        {"price 1,234.50 and 12,345,678.9", "price 1,234.50 and 12,345,678.9"},
    };
    for (const auto& [in, want] : cases) {
        std::string got = tier2::id_values::mask_identifying_values(in);
        EXPECT_EQ(got, want) << in;
        EXPECT_TRUE(utf8::is_valid(got)) << in;
    }
}

}  // namespace
}  // namespace tolvar
