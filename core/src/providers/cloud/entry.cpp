/*
 * Checks and normalises a server entry, and trims and judges tokens. The entry is taken by value
 * and handed back changed; the first broken rule ends the check with an error naming its field. A
 * token is meant to be trimmed before it is judged, because white space fails the visible-ASCII
 * test.
 */
#include "providers/cloud/entry.h"

#include <algorithm>

#include "providers/cloud/base_url.h"
#include "utf8.h"

namespace tolvar::providers::cloud {
namespace {

bool id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

bool model_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == ':' || c == '/';
}

}  // namespace

Result<tolvar::cloud::CloudProviderConfig> validate(tolvar::cloud::CloudProviderConfig entry, bool stored) {
    if (entry.id.empty() || entry.id.size() > 32 || !std::ranges::all_of(entry.id, id_char) || entry.id == "local")
        return std::unexpected(CoreError::invalid_setting(
            "id", "must be 1-32 characters of a-z, 0-9, - or _, and not \"local\""));

    bool label_ok = utf8::is_valid(entry.label);
    if (label_ok) {
        std::string_view label = utf8::trim(entry.label);
        // Counts code points, not bytes: a label of 60 two-byte letters (120 bytes) passes, one of
        // 61 ASCII letters does not.
        std::size_t count = 0;
        for (std::size_t at = 0; at < label.size() && label_ok;) {
            char32_t c = utf8::next(label, at);
            ++count;
            if (c < 32 || (c >= 127 && c <= 159)) label_ok = false;
        }
        // A new label follows the rule of every name a person types; a
        // stored one written before it still reads.
        label_ok = label_ok && count >= 1 && count <= 60 && (stored || !utf8::has_unshown(label));
        if (label_ok) entry.label = std::string(label);
    }
    if (!label_ok)
        return std::unexpected(CoreError::invalid_setting("label", "must be 1-60 characters with no control characters"));

    auto base = stored ? BaseUrl::parse_stored(entry.base_url) : BaseUrl::parse(entry.base_url);
    if (!base) return std::unexpected(base.error());
    entry.base_url = base->url;

    for (const auto& name : entry.models) {
        // An empty model list passes, as there is no name to refuse. A name with ".." is refused
        // although single dots are allowed.
        if (name.empty() || name.size() > 128 || name.find("..") != std::string::npos ||
            !std::ranges::all_of(name, model_char))
            return std::unexpected(
                CoreError::invalid_setting("models", "names may use only letters, digits and . _ - : /"));
    }
    return entry;
}

// True for an empty token as well, so callers test for emptiness themselves.
bool token_is_visible_ascii(std::string_view token) {
    return std::ranges::all_of(token, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 33 && b <= 126;
    });
}

std::string_view trim_token(std::string_view token) {
    // Bytes that are not valid UTF-8 lose only their ASCII white space here. The byte above 126
    // that they must contain stays, so token_is_visible_ascii then refuses them.
    if (utf8::is_valid(token)) return utf8::trim(token);
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!token.empty() && space(token.front())) token.remove_prefix(1);
    while (!token.empty() && space(token.back())) token.remove_suffix(1);
    return token;
}

}  // namespace tolvar::providers::cloud
