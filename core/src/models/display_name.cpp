/*
 * Turns a model file name or id into a short readable name by cutting it into pieces, dropping the
 * parts that do not name the model, and joining the rest. display_name runs the steps in a fixed
 * order: split quant tags are joined again before the quant is removed, and trailing tags are
 * dropped after that. The pieces are then grouped at underscores, a likely owner prefix is
 * removed, and each group is written out with spaces or hyphens. When nothing would be left, the
 * text without its file ending is returned. The hub detail functions work separately, from a
 * repository name or an "hf--" id.
 */
#include "models/display_name.h"

#include <vector>

#include "models/hub.h"
#include "utf8.h"

namespace tolvar::models {

namespace {

struct Piece {
    std::string text;
    char separator = 0;  // '-', '_' or 0 at the very start
};

// The first "." whose remainder is a quant tag ("3.2.Q4_K_M" gives the second).
std::size_t quant_dot(std::string_view text) {
    // Trying each dot in turn skips version numbers: in "3.2.Q4_K_M" the rest after the first dot,
    // "2.Q4_K_M", is no tag.
    for (auto dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1))
        if (is_quant_tag(text.substr(dot + 1))) return dot;
    return std::string_view::npos;
}

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
// Looks at the first and last characters only, so "gpt4all" counts as a lower word while "v2" and
// "7b-X" do not.
bool lower_word(std::string_view t) { return !t.empty() && lower_letter(t.front()) && lower_letter(t.back()); }

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (lower_letter(c)) c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Each piece keeps the separator before it. "Foo-8B-Q4_K_M" gives Foo, 8B, Q4, K and M, the last
// two marked '_'. Doubled or final separators give empty pieces, and a leading one is kept as the
// first piece's separator.
std::vector<Piece> cut(std::string_view base) {
    std::vector<Piece> pieces;
    if (base.empty()) return pieces;
    Piece current;
    for (std::size_t i = 0; i < base.size(); ++i) {
        const char c = base[i];
        if (c == '-' || c == '_') {
            if (i == 0) {
                current.separator = c;
                continue;
            }
            pieces.push_back(std::move(current));
            current = Piece{"", c};
        } else {
            current.text += c;
        }
    }
    pieces.push_back(std::move(current));
    return pieces;
}

// Undoes the cut inside a quant tag, so that Q4, K, M become the one piece "Q4_K_M". Without this,
// only "Q4" would be removed and "K M" would stay in the name.
void join_split_quant_tags(std::vector<Piece>& pieces) {
    if (pieces.size() < 2) return;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (pieces[i + 1].separator != '_') continue;
        // A piece with a dot is let through because the tag may follow it, as in "model.Q4" before
        // "_K_M".
        if (!is_quant_tag(upper(pieces[i].text)) && pieces[i].text.find('.') == std::string::npos) continue;
        std::string joined = pieces[i].text + "_" + pieces[i + 1].text;
        if (!carries_quant_tag(joined)) continue;
        std::size_t end = i + 2;
        // Grows the tag only while the longer text is still one, so "Q4_K_M_v2" stops before "v2"
        // with its small letter.
        while (end < pieces.size() && pieces[end].separator == '_' && carries_quant_tag(joined + "_" + pieces[end].text)) {
            joined += "_" + pieces[end].text;
            ++end;
        }
        pieces[i].text = std::move(joined);
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i + 1), pieces.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

void remove_quant(std::vector<Piece>& pieces) {
    // Goes from the back and stops after one removal, so "Foo-F16-Q4_K_M" keeps its F16.
    for (std::size_t k = pieces.size(); k-- > 0;) {
        std::string& text = pieces[k].text;
        if (!carries_quant_tag(text)) continue;
        const auto dot = quant_dot(text);
        // Text before the dot belongs to the name and is kept: "model.Q4_K_M" becomes "model". A
        // bare tag, or one behind a leading dot, loses its whole piece.
        if (dot != std::string::npos && dot > 0) {
            text.resize(dot);
        } else {
            pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(k));
        }
        return;
    }
}

bool trailing_tag(std::string_view text) {
    const std::string u = upper(text);
    return u == "GGUF" || u == "IMAT" || u == "IMATRIX" || u == "UD";
}

// Keeps hyphens between lowercase words and puts spaces elsewhere: "tiny-coder-7B" gives
// "tiny-coder 7B", and "Foo-7B-instruct-tuned" gives "Foo 7B instruct-tuned". The group must not
// be empty, as its first piece is read at once.
std::string write_group(const std::vector<Piece>& group) {
    std::string out = group.front().text;
    for (std::size_t k = 1; k < group.size(); ++k) {
        const Piece& piece = group[k];
        const Piece& previous = group[k - 1];
        bool hyphen = false;
        if (out.find(' ') != std::string::npos && lower_word(piece.text)) {
            const std::string_view last_word = std::string_view(out).substr(out.rfind(' ') + 1);
            hyphen = piece.separator == '-' && ((!last_word.empty() && lower_letter(last_word.front())) || lower_word(previous.text));
        } else {
            hyphen = piece.separator == '-' && lower_word(previous.text) && !piece.text.empty() && lower_letter(piece.text.front());
        }
        out += hyphen ? "-" : " ";
        out += piece.text;
    }
    return out;
}

std::string collapse_white_space(std::string_view text) {
    std::string out, word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    // Text that is not valid UTF-8 cannot be decoded, so it is split at ASCII white space and its
    // other bytes are kept as they are.
    if (!utf8::is_valid(text)) {
        for (char c : text) (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') ? flush() : void(word += c);
        flush();
        return out;
    }
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (utf8::is_white_space(c)) flush();
        else word.append(text.substr(start, at - start));
    }
    flush();
    return out;
}

}  // namespace

bool is_quant_tag(std::string_view t) {
    if (t == "BF16" || t == "F16" || t == "F32") return true;
    std::size_t at = 0;
    if (t.starts_with("IQ")) at = 2;
    else if (t.starts_with("Q")) at = 1;
    else return false;
    // The digit after the prefix is what tells "Q8_0" from a name such as "Qwen3".
    if (at >= t.size() || t[at] < '0' || t[at] > '9') return false;
    for (std::size_t i = at + 1; i < t.size(); ++i) {
        const char c = t[i];
        if (!(upper_letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool carries_quant_tag(std::string_view text) {
    if (is_quant_tag(text)) return true;
    return quant_dot(text) != std::string_view::npos;
}

std::string display_name(std::string_view text) {
    std::string_view base = text;
    if (text.size() > 4 && (text.ends_with(".gguf") || text.ends_with(".GGUF"))) base.remove_suffix(5);
    std::vector<Piece> pieces = cut(base);
    join_split_quant_tags(pieces);
    remove_quant(pieces);
    while (!pieces.empty() && !pieces.back().text.empty() && trailing_tag(pieces.back().text)) pieces.pop_back();
    // A name made of tags alone ends here: "Q4_K_M.gguf" gives "Q4_K_M".
    if (pieces.empty()) return std::string(base);

    std::vector<std::vector<Piece>> groups;
    for (auto& piece : pieces) {
        // An underscore starts a new group, while hyphens stay within one.
        if (groups.empty() || piece.separator == '_') groups.emplace_back();
        groups.back().push_back(std::move(piece));
    }
    std::erase_if(groups, [](const std::vector<Piece>& g) {
        for (const auto& p : g)
            if (!p.text.empty()) return false;
        return true;
    });
    if (groups.empty()) return std::string(base);
    // A lone first piece before an underscore is taken as an owner: "acme_Foo-7B" gives "Foo 7B".
    if (groups.size() > 1 && groups.front().size() == 1) groups.erase(groups.begin());

    auto& owner_group = groups.size() > 1 ? groups[1] : groups[0];
    const bool has_capital = std::any_of(owner_group.begin(), owner_group.end(),
                                         [](const Piece& p) { return !p.text.empty() && upper_letter(p.text.front()); });
    // Leading all-lowercase pieces are dropped only when a capitalised piece follows to stop the
    // loop, so the group is never emptied: "acme-Foo-7B" gives "Foo 7B", while "tiny-coder" stays
    // whole.
    if (has_capital) {
        auto all_lower = [](const std::string& t) { return !t.empty() && std::all_of(t.begin(), t.end(), lower_letter); };
        while (!owner_group.empty() && all_lower(owner_group.front().text)) owner_group.erase(owner_group.begin());
    }

    std::string joined;
    for (const auto& group : groups) {
        if (group.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += write_group(group);
    }
    std::string result = collapse_white_space(joined);
    return result.empty() ? std::string(base) : result;
}

std::string hub_detail(std::string_view repo, std::string_view quant) {
    const std::string_view owner = repo.substr(0, repo.find('/'));
    if (quant == "unknown") return std::string(owner);
    return std::string(owner) + " \u00b7 " + std::string(quant);
}

// Expects "hf--owner--name--file" and cuts at the first two "--" after the prefix, so a further
// "--" stays in the file name. An id with fewer parts gives nothing.
std::optional<std::string> hub_detail_from_id(std::string_view id) {
    if (!id.starts_with("hf--")) return std::nullopt;
    std::string_view rest = id.substr(4);
    const auto a = rest.find("--");
    if (a == std::string_view::npos) return std::nullopt;
    const std::string_view owner = rest.substr(0, a);
    rest = rest.substr(a + 2);
    const auto b = rest.find("--");
    if (b == std::string_view::npos) return std::nullopt;
    const std::string_view name = rest.substr(0, b);
    const std::string_view file = rest.substr(b + 2);
    return hub_detail(std::string(owner) + "/" + std::string(name), hub::quant_from_filename(file));
}

}  // namespace tolvar::models
