// The local API's request head parser, given what the server hands it: the
// bytes up to and including the first blank line, within the head bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "local_api/head.h"
#include "local_api/server.h"

using namespace tolvar::local_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const auto end = text.find("\r\n\r\n");
    if (end != std::string::npos) text.resize(end + 4);
    else text += "\r\n\r\n";
    if (text.size() > max_head_bytes) return 0;
    auto head = parse_head(text);
    if (head) {
        (void)head->header("host");
        (void)head->count("content-length");
    }
    return 0;
}
