#include "shell/previews.h"

#include <deque>
#include <mutex>
#include <utility>

#include "engine/random.h"

namespace tolvar::shell::previews {
namespace {

std::mutex pages_mutex;
std::deque<std::pair<std::string, std::string>> pages;

}  // namespace

std::optional<std::string> put(std::string html) {
    if (html.size() > max_bytes) return std::nullopt;
    auto token = engine::random_hex(16);
    if (!token) return std::nullopt;
    std::lock_guard lock(pages_mutex);
    pages.emplace_back(*token, std::move(html));
    while (pages.size() > kept) pages.pop_front();
    return *token;
}

std::optional<std::string> find(std::string_view token) {
    std::lock_guard lock(pages_mutex);
    for (const auto& [t, html] : pages)
        if (t == token) return html;
    return std::nullopt;
}

}  // namespace tolvar::shell::previews
