#include "shell/previews.h"

#include <sys/random.h>

#include <deque>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tolvar::shell::previews {
namespace {

std::mutex pages_mutex;
std::deque<std::pair<std::string, std::string>> pages;

std::string fresh_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace

std::optional<std::string> put(std::string html) {
    if (html.size() > max_bytes) return std::nullopt;
    std::string token = fresh_token();
    std::lock_guard lock(pages_mutex);
    pages.emplace_back(token, std::move(html));
    while (pages.size() > kept) pages.pop_front();
    return token;
}

std::optional<std::string> find(std::string_view token) {
    std::lock_guard lock(pages_mutex);
    for (const auto& [t, html] : pages)
        if (t == token) return html;
    return std::nullopt;
}

}  // namespace tolvar::shell::previews
