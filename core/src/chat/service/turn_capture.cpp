#include "chat/service/turn_capture.h"

#include <algorithm>
#include <set>
#include <vector>

#include "chat/memory_bridge.h"
#include "chat/service/claims.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

std::string fact_stem(std::string_view word) {
    if (word.size() > 1 && word.back() == 's') word.remove_suffix(1);
    return std::string(word);
}

bool fact_includes_all(const std::vector<std::string>& sorted_outer, const std::vector<std::string>& sorted_inner) {
    return std::ranges::includes(sorted_outer, sorted_inner);
}

bool fact_starts_upper(std::string_view word) {
    std::size_t at = 0;
    char32_t c = utf8::next_lossy(word, at);
    return text::is_alphabetic(c) && text::lower_char(c) != word.substr(0, at);
}

}  // namespace

std::string normalize_words(std::string_view text) {
    std::string out;
    for (const auto& word : alnum_words(text::lower(text))) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

bool repeats_saved_fact(std::string_view proposal, std::string_view saved, std::string_view source) {
    const auto wa = memory_bridge::content_words(proposal);
    const auto wb = memory_bridge::content_words(saved);
    if (wa.empty() || wb.empty()) return normalize_words(proposal) == normalize_words(saved);
    if (fact_includes_all(wb, wa) || fact_includes_all(wa, wb)) return true;

    std::set<std::string> known;
    for (const auto& w : memory_bridge::content_words(source)) known.insert(fact_stem(w));
    for (const auto& w : wb) known.insert(fact_stem(w));
    std::vector<std::string> stems;
    for (const auto& w : wa) stems.push_back(fact_stem(w));

    // A name the proposal brings that neither the fact nor its source has.
    for (const auto& word : alnum_words(proposal)) {
        if (!fact_starts_upper(word)) continue;
        auto s = fact_stem(text::lower(word));
        if (std::ranges::find(stems, s) != stems.end() && !known.contains(s)) return false;
    }
    std::size_t matches = std::ranges::count_if(stems, [&](const std::string& s) { return known.contains(s); });
    return 2 * matches >= stems.size();
}

}  // namespace tolvar::chat::service
