// Positional arguments and "--name value" options of a tool subcommand
// ("--flag" alone for the names given as flags).
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"

namespace tolvar::tool {

struct Parsed {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> options;
    std::optional<std::string> option(std::string_view name) const {
        auto it = options.find(name);
        return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

Parsed parse_args(const Args& args, std::initializer_list<std::string_view> flags);

// The request id of a write: --request when given, else a fresh one per run,
// as the page sends a new id for each action.
std::string request_of(const Parsed& p);

}  // namespace tolvar::tool
