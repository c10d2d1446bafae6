/*
 * Cuts repository names at their slashes and maps or tests text byte by byte. Only ASCII letters
 * change case, so bytes of multi-byte characters pass through whatever the locale.
 */
#include "models/hub_text.h"

namespace tolvar::models::hub::text {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The result is a view into the caller's text and must not outlive it.
std::string_view owner_of(std::string_view repo) { return repo.substr(0, repo.find('/')); }

std::string_view name_part_of(std::string_view repo) {
    const auto slash = repo.find('/');
    if (slash == std::string_view::npos) return repo;
    const std::string_view rest = repo.substr(slash + 1);
    // "a/b/c" gives "b", and "a/" gives an empty view.
    return rest.substr(0, rest.find('/'));
}

// Capital A-F fail, so mixed-case digests need lower() first.
bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace tolvar::models::hub::text
