/*
 * Sorts arguments in one left-to-right pass, then supplies a request id from the result.
 */
#include "options.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace tolvar::tool {

// A non-flag name consumes the next argument whatever it looks like: "--a --b x" gives a the value
// "--b" and leaves x positional; a repeated name keeps its last value.
Parsed parse_args(const Args& args, std::initializer_list<std::string_view> flags) {
    Parsed out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a.starts_with("--") && a.size() > 2) {
            std::string name = a.substr(2);
            bool is_flag = std::find(flags.begin(), flags.end(), name) != flags.end();
            if (is_flag || i + 1 == args.size()) out.options[name] = "";
            else out.options[name] = args[++i];
        } else {
            // A bare "--" also lands here.
            out.positional.push_back(a);
        }
    }
    return out;
}

// Without --request, each call draws a new id.
std::string request_of(const Parsed& p) {
    if (auto given = p.option("request")) return *given;
    std::random_device rd;
    return fmt::format("tool-{:08x}{:08x}", rd(), rd());
}

}  // namespace tolvar::tool
