// The list a person might paste from another AI app: two bullet styles, a
// numbered line, a heading, an over-long line, a four-line key block and a
// card number. Five facts; one line skipped, five refused.
#pragma once

#include <string>
#include <vector>

namespace tolvar::testing {

inline std::string bring_long_line() {
    std::string s;
    while (s.size() < 500) s += "word ";
    return s.substr(0, 500) + "z";
}

inline const std::string& bring_list_paste() {
    static const std::string paste = "Things you told me:\n"
                                     "- Likes green tea\n"
                                     "• Lives in Oslo with two cats\n"
                                     "1) Works as a nurse\n"
                                     "2) I drink tea in the morning\n" +
                                     bring_long_line() +
                                     "\n-----BEGIN PRIVATE KEY-----\n"
                                     "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
                                     "abcDEF123ghi\n"
                                     "-----END PRIVATE KEY-----\n"
                                     "Card 4111 1111 1111 1111\n"
                                     "- Drinks coffee black\n";
    return paste;
}

// Words of the refused lines, none of which may be stored anywhere.
// The card as written and without its spaces: a random id can hold "4111".
inline const std::vector<std::string> bring_refused_words{"PRIVATE KEY", "MIIEvQ", "abcDEF123", "4111 1111", "41111111"};

}  // namespace tolvar::testing
