// The local API's request head: the request line and the header lines as
// the server received them, parsed before anything else of a request is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar::local_api {

struct Head {
    std::string method, path, version;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name in any case; `name` is lower case.
    const std::string* header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

// `text` is the head up to and including its ending blank line ("\r\n\r\n");
// nothing when it is not UTF-8, its request line is not three parts ending in
// an HTTP/1 version, or a header line has no name or a space in it.
std::optional<Head> parse_head(std::string_view text);

}  // namespace tolvar::local_api
