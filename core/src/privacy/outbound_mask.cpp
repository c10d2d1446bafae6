#include "privacy/outbound_mask.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "people/people.h"
#include "privacy/chars.h"
#include "privacy/normalised.h"
#include "privacy/tier2.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::outbound_mask {
namespace {

using privacy::ascii_lower;
using privacy::is_ascii_digit;
using privacy::is_ascii_letter;

using privacy::Span;

constexpr std::string_view placeholder_prefix = "[personal-data-";

constexpr std::array street_types{
    std::string_view("st"), std::string_view("rd"),    std::string_view("ln"),     std::string_view("dr"),
    std::string_view("ct"), std::string_view("pl"),    std::string_view("ave"),    std::string_view("way"),
    std::string_view("road"), std::string_view("lane"), std::string_view("blvd"),   std::string_view("drive"),
    std::string_view("court"), std::string_view("place"), std::string_view("close"), std::string_view("street"),
    std::string_view("avenue"), std::string_view("square"), std::string_view("terrace"), std::string_view("boulevard"),
};

constexpr std::array<std::string_view, 13> label_words{
    "account", "acct", "iban", "policy", "invoice", "reference", "ref",
    "member",  "customer", "card", "sort code", "routing", "id",
};

bool is_street_type(std::string_view lowered) {
    return std::find(street_types.begin(), street_types.end(), lowered) != street_types.end();
}

bool alnum_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    std::size_t len = 1;
    return privacy::is_alnum(privacy::decode(text, at, len));
}

std::size_t digit_run(std::string_view text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && is_ascii_digit(text[end])) ++end;
    return end - at;
}

// The street-address candidate whose house number starts at `at`.
void street_at(std::string_view text, std::size_t at, std::vector<Span>& spans) {
    std::size_t run = digit_run(text, at);
    if (run > 5) return;
    std::size_t p = at + run;
    if (p >= text.size() || text[p] != ' ') return;
    std::size_t word_end = 0;
    for (int examined = 0; examined < 3; ++examined) {
        std::size_t w = p + 1;  // just after a single space
        if (w >= text.size() || !(text[w] >= 'A' && text[w] <= 'Z')) return;
        std::size_t e = w;
        while (e < text.size() && is_ascii_letter(text[e])) ++e;
        if (is_street_type(privacy::ascii_lowered(text.substr(w, e - w)))) {
            word_end = e;
            break;
        }
        if (e >= text.size() || text[e] != ' ') return;
        p = e;
    }
    if (word_end == 0) return;
    std::size_t end = word_end;
    std::string_view after = text.substr(word_end);
    std::size_t sep = after.starts_with(", ") ? 2 : (after.starts_with(" ") ? 1 : 0);
    if (sep > 0) {
        std::size_t code = digit_run(text, word_end + sep);
        if (code == 4 || code == 5) {
            end = word_end + sep + code;
            // A ZIP+4 style extension: the hyphen and its whole digit run,
            // so no digit of the code is left outside the mask.
            if (end < text.size() && text[end] == '-') {
                std::size_t extra = digit_run(text, end + 1);
                if (extra >= 3) end += 1 + extra;
            }
        }
    }
    spans.push_back({at, end});
}

// A stretch of a value's tail already read: any start inside it ends at `end`.
struct ReadTail {
    std::size_t from = std::string_view::npos, to = 0, end = 0;
};

// The counts that decide a value are read from its first this many bytes;
// past them the value only extends to its end, which a repeated label inside
// a long value finds in the stretch already read.
constexpr std::size_t value_head = 64;

// The account-like value after a label word that ends at `p`.
void label_value(std::string_view text, std::string_view lowered, std::size_t p, ReadTail& tail, std::vector<Span>& spans) {
    auto skip_spaces = [&] {
        while (p < text.size() && text[p] == ' ') ++p;
    };
    skip_spaces();
    for (std::string_view marker : {std::string_view("number"), std::string_view("no."), std::string_view("no"),
                                    std::string_view("#")}) {
        if (lowered.substr(p).starts_with(marker)) {
            p += marker.size();
            skip_spaces();
            break;
        }
    }
    if (p >= text.size()) return;
    if (text[p] == ':') {
        if (p + 1 >= text.size()) return;
        ++p;
        skip_spaces();
    }
    std::size_t start = p, end = p;
    std::size_t digits = 0, alnums = 0, separators = 0, pending = 0;
    for (; p < text.size(); ++p) {
        char c = text[p];
        if (p - start >= value_head && digits > 0) {
            if (p >= tail.from && p < tail.to) {
                end = std::max(end, tail.end);
                break;
            }
            const std::size_t from = p;
            for (; p < text.size() && (is_ascii_digit(text[p]) || is_ascii_letter(text[p]) || text[p] == ' ' || text[p] == '-'); ++p)
                if (text[p] != ' ' && text[p] != '-') end = p + 1;
            tail = {from, p, end};
            break;
        }
        if (is_ascii_digit(c) || (is_ascii_letter(c) && digits > 0)) {
            digits += is_ascii_digit(c) ? 1 : 0;
            ++alnums;
            separators += pending;
            pending = 0;
            end = p + 1;
        } else if ((c == ' ' || c == '-') && digits > 0) {
            ++pending;
        } else {
            break;
        }
    }
    bool masked = (digits >= 4 && (alnums >= 5 || separators <= digits)) || (digits == 3 && alnums >= 5);
    if (masked) spans.push_back({start, end});
}

// Street numbers and label words need a non-alphanumeric character (or the
// start) before them, so one walk over those places finds them all; label
// words are bucketed by their first byte. ASCII folding on both sides leaves
// every other byte as it is, so comparing with the lowered copy is the
// case-insensitive match.
void boundary_spans(std::string_view text, std::string_view lowered, std::vector<Span>& spans) {
    struct Needle {
        std::string_view text;
        bool label;
    };
    std::array<std::vector<Needle>, 256> by_first;
    for (std::string_view label : label_words) by_first[static_cast<unsigned char>(label[0])].push_back({label, true});
    ReadTail tail;

    bool after_alnum = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t len = 1;
        const char32_t c = static_cast<unsigned char>(text[at]) < 0x80 ? static_cast<unsigned char>(text[at])
                                                                        : privacy::decode(text, at, len);
        if (!after_alnum) {
            if (is_ascii_digit(c)) street_at(text, at, spans);
            for (const auto& needle : by_first[static_cast<unsigned char>(lowered[at])]) {
                if (lowered.compare(at, needle.text.size(), needle.text) != 0) continue;
                std::size_t end = at + needle.text.size();
                if (alnum_at(text, end)) continue;
                label_value(text, lowered, end, tail, spans);
            }
        }
        after_alnum = privacy::is_alnum(c);
        at += len;
    }
}

// Known names in any case, spacing or look-alike letters: both the text and
// each name are read in their normalised form, and a match must stand as
// whole words there.
bool word_char(char32_t c) {
    if (privacy::is_alnum(c)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

void name_spans(std::string_view text, const std::vector<std::u32string>& names, std::vector<Span>& spans) {
    if (names.empty()) return;
    const auto normal = privacy::normalise(text, privacy::Fold::names);
    const std::u32string_view t = normal.text;
    // One walk over the word starts, names bucketed by their first character.
    std::array<std::vector<std::u32string_view>, 0x80> ascii_first;
    std::unordered_map<char32_t, std::vector<std::u32string_view>> other_first;
    for (const auto& name : names) {
        if (name.empty()) continue;
        if (name[0] < 0x80) ascii_first[name[0]].push_back(name);
        else other_first[name[0]].push_back(name);
    }
    const char32_t* const chars = normal.text.data();
    const std::size_t size = normal.text.size();
    bool after_word = false;
    for (std::size_t at = 0; at < size; ++at) {
        const char32_t c = chars[at];
        if (!after_word) {
            const std::vector<std::u32string_view>* bucket = nullptr;
            if (c < 0x80) {
                bucket = &ascii_first[c];
            } else if (auto it = other_first.find(c); it != other_first.end()) {
                bucket = &it->second;
            }
            if (bucket) {
                for (const auto name : *bucket) {
                    const std::size_t end = at + name.size();
                    if (end > size || t.compare(at, name.size(), name) != 0) continue;
                    if (end < size && word_char(chars[end])) continue;
                    spans.push_back(normal.bytes_of(at, end));
                }
            }
        }
        after_word = c < 0x80 ? (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') : word_char(c);
    }
}

std::mutex known_names_mutex;
std::vector<std::string> known_names_list;

}  // namespace

OutboundMask OutboundMask::with_names(const std::vector<std::string>& names) {
    OutboundMask mask;
    for (const auto& name : names) {
        std::string_view trimmed = utf8::trim(utf8::is_valid(name) ? std::string_view(name) : std::string_view());
        if (utf8::char_count(trimmed) >= 2) {
            mask.names_.emplace_back(trimmed);
            mask.name_keys_.push_back(privacy::normalised_name(trimmed));
        }
    }
    return mask;
}

const std::string& OutboundMask::placeholder_for(std::string_view value) {
    auto [it, added] = by_value_.try_emplace(std::string(value), entries_.size());
    if (added) entries_.push_back({std::string(value), fmt::format("{}{}]", placeholder_prefix, entries_.size() + 1)});
    return entries_[it->second].placeholder;
}

std::string OutboundMask::mask_text(std::string_view text) {
    std::vector<Span> spans;
    for (const auto& hit : tier2::find_email_addresses(text)) spans.push_back({hit.start, hit.end});
    for (const auto& hit : tier2::find_phone_numbers(text)) spans.push_back({hit.start, hit.end});
    std::string lowered = privacy::ascii_lowered(text);
    boundary_spans(text, lowered, spans);
    name_spans(text, name_keys_, spans);
    if (spans.empty()) return std::string(text);

    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (const auto& span : privacy::merged(std::move(spans))) {
        out.append(text.substr(cursor, span.start - cursor));
        out.append(placeholder_for(text.substr(span.start, span.end - span.start)));
        cursor = span.end;
    }
    out.append(text.substr(cursor));
    return out;
}

json::Value OutboundMask::mask_json(const json::Value& value) {
    if (value.is_string()) return mask_text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& item : value) out.push_back(mask_json(item));
        return out;
    }
    if (value.is_object()) {
        std::vector<std::string> keys;
        for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        json::Value out = json::Value::object();
        for (const auto& key : keys) out[key] = mask_json(value.at(key));
        return out;
    }
    return value;
}

const Entry* OutboundMask::entry_for(std::string_view text) const {
    if (!text.starts_with(placeholder_prefix) || !text.ends_with(']')) return nullptr;
    std::string_view digits = text.substr(placeholder_prefix.size(), text.size() - placeholder_prefix.size() - 1);
    if (digits.empty() || digits.size() > 19 || digits[0] == '0') return nullptr;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return nullptr;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n <= entries_.size() ? &entries_[n - 1] : nullptr;
}

// Placeholder N is always entry N, so one pass that reads each placeholder's
// number finds its entry directly, whatever the number of entries.
std::string OutboundMask::unmask(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t cursor = 0;
    for (std::size_t at = text.find(placeholder_prefix); at != std::string_view::npos;
         at = text.find(placeholder_prefix, at + 1)) {
        if (at < cursor) continue;
        std::size_t close = text.find(']', at + placeholder_prefix.size());
        if (close == std::string_view::npos) break;
        const Entry* entry = entry_for(text.substr(at, close + 1 - at));
        if (!entry) continue;
        out.append(text.substr(cursor, at - cursor));
        out.append(entry->value);
        cursor = close + 1;
    }
    out.append(text.substr(cursor));
    return out;
}

namespace {

// Whether `tail` (which starts with "[") is the beginning of a placeholder
// of a mask with `count` entries, a complete one included.
bool starts_a_placeholder(std::string_view tail, std::size_t count) {
    if (tail.size() <= placeholder_prefix.size()) return placeholder_prefix.starts_with(tail);
    if (!tail.starts_with(placeholder_prefix)) return false;
    std::string_view rest = tail.substr(placeholder_prefix.size());
    if (rest.ends_with(']')) rest.remove_suffix(1);
    if (rest.empty()) return false;  // "[personal-data-]"
    if (rest[0] == '0' || rest.size() > 19) return false;
    std::uint64_t n = 0;
    for (char c : rest) {
        if (!is_ascii_digit(c)) return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Digits that already name more than the mask has name no entry, and
    // neither does any longer number that starts with them.
    return n <= count;
}

}  // namespace

std::optional<std::string> StreamUnmasker::push(std::string_view chunk) {
    const std::size_t count = mask_->entries().size();
    if (count == 0) {
        if (chunk.empty()) return std::nullopt;
        return std::string(chunk);
    }
    // Text with no "[" and nothing held holds no placeholder nor the start of one.
    if (pending_.empty() && chunk.find('[') == std::string_view::npos) {
        if (chunk.empty()) return std::nullopt;
        return std::string(chunk);
    }
    pending_.append(chunk);
    std::string t = mask_->unmask(pending_);
    // The held-back tail starts with "[": try each "[" of the last
    // placeholder-length bytes, earliest (longest tail) first. A lone
    // trailing "[" is held too: tokenisers often send it as a token of its
    // own, and letting it through would show the rest of its placeholder
    // instead of the value.
    const std::size_t longest = mask_->entries().back().placeholder.size();
    std::size_t held = 0;
    std::size_t from = t.size() > longest ? t.size() - longest : 0;
    for (std::size_t at = t.find('[', from); at != std::string::npos; at = t.find('[', at + 1)) {
        if (starts_a_placeholder(std::string_view(t).substr(at), count)) {
            held = t.size() - at;
            break;
        }
    }
    if (held == 0) {
        pending_.clear();
        if (t.empty()) return std::nullopt;
        return t;
    }
    pending_ = t.substr(t.size() - held);
    if (t.size() == held) return std::nullopt;
    t.resize(t.size() - held);
    return t;
}

std::optional<std::string> StreamUnmasker::push_owned(std::string chunk) {
    if (pending_.empty() && (mask_->entries().empty() || chunk.find('[') == std::string::npos)) {
        if (chunk.empty()) return std::nullopt;
        return chunk;
    }
    return push(chunk);
}

std::string StreamUnmasker::finish() { return mask_->unmask(std::exchange(pending_, {})); }

std::vector<std::string> known_names() {
    std::lock_guard lock(known_names_mutex);
    return known_names_list;
}

void set_known_names(std::vector<std::string> names) {
    std::lock_guard lock(known_names_mutex);
    known_names_list = std::move(names);
}

namespace {

// What a commitment to oneself names as its person: the extraction's "me"
// and the quick add's "Myself" in each language. The person is no third
// party, so these are never masked as names.
constexpr std::array<std::string_view, 18> self_words = {
    "me", "myself", "i", "self", "أنا", "ich selbst", "yo", "moi", "मैं खुद", "saya sendiri", "自分", "eu",
    "kendim", "میں خود", "我自己", "mich", "mí", "moi-même",
};

bool is_self_word(std::string_view name) {
    const std::string folded = text::lower(utf8::trim(name));
    return std::find(self_words.begin(), self_words.end(), folded) != self_words.end();
}

}  // namespace

void refresh_known_names(db::Connection& conn) {
    auto people = people::list(conn);
    if (!people) return;
    std::vector<std::string> names;
    auto keep = [&](const std::string& name) {
        const std::string readable = utf8::lossy(name);
        if (!utf8::trim(readable).empty() && !is_self_word(readable)) names.push_back(name);
    };
    for (const auto& person : *people) {
        keep(person.name);
        for (const auto& alias : person.aliases) keep(alias);
    }
    set_known_names(std::move(names));
}

}  // namespace tolvar::outbound_mask
