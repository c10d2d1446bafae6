#include "inference/json_prefix.h"

#include <vector>

namespace tolvar::inference::json_prefix {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Scan : std::uint8_t { ok, cut_off, invalid };

// Finds the end of the value at `at` by structure alone; the value itself is
// then parsed by the strict reader.
Scan scan(std::string_view text, std::size_t& at) {
    std::vector<char> closers;
    // After an opening bracket or a comma a value is expected; after a key, ':'.
    enum class Want : std::uint8_t { value, value_or_close, key_or_close, key, colon, comma_or_close } want = Want::value;
    auto skip = [&] {
        while (at < text.size() && space(text[at])) ++at;
    };
    auto string_end = [&]() -> Scan {
        ++at;  // the opening quote
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                ++at;
                return Scan::ok;
            }
            if (c == '\\') {
                if (at + 1 >= text.size()) return Scan::cut_off;
                at += 2;
                continue;
            }
            if (static_cast<unsigned char>(c) < 0x20) return Scan::invalid;
            ++at;
        }
        return Scan::cut_off;
    };
    auto after_value = [&] { want = closers.empty() ? Want::value : Want::comma_or_close; };
    for (;;) {
        skip();
        if (at >= text.size()) return Scan::cut_off;
        const char c = text[at];
        switch (want) {
            case Want::value:
            case Want::value_or_close:
                if (want == Want::value_or_close && c == ']') {
                    ++at;
                    closers.pop_back();
                    after_value();
                    break;
                }
                if (c == '[' || c == '{') {
                    closers.push_back(c == '[' ? ']' : '}');
                    ++at;
                    want = c == '[' ? Want::value_or_close : Want::key_or_close;
                    continue;
                }
                if (c == '"') {
                    if (auto s = string_end(); s != Scan::ok) return s;
                    after_value();
                    break;
                }
                if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
                    // A number or a literal: its characters, then the strict reader decides.
                    while (at < text.size() && !space(text[at]) && text[at] != ',' && text[at] != ']' &&
                           text[at] != '}')
                        ++at;
                    if (at >= text.size() && !closers.empty()) return Scan::cut_off;
                    after_value();
                    break;
                }
                return Scan::invalid;
            case Want::key_or_close:
            case Want::key:
                if (want == Want::key_or_close && c == '}') {
                    ++at;
                    closers.pop_back();
                    after_value();
                    break;
                }
                if (c != '"') return Scan::invalid;
                if (auto s = string_end(); s != Scan::ok) return s;
                want = Want::colon;
                continue;
            case Want::colon:
                if (c != ':') return Scan::invalid;
                ++at;
                want = Want::value;
                // A value inside an object: after it, a comma or the close.
                skip();
                if (at >= text.size()) return Scan::cut_off;
                {
                    const char v = text[at];
                    if (v == '[' || v == '{') {
                        closers.push_back(v == '[' ? ']' : '}');
                        ++at;
                        want = v == '[' ? Want::value_or_close : Want::key_or_close;
                        continue;
                    }
                }
                continue;
            case Want::comma_or_close:
                if (c == ',') {
                    ++at;
                    want = closers.back() == ']' ? Want::value : Want::key;
                    continue;
                }
                if (c == closers.back()) {
                    ++at;
                    closers.pop_back();
                    after_value();
                    break;
                }
                return Scan::invalid;
        }
        if (closers.empty()) return Scan::ok;
    }
}

}  // namespace

Read read_value(std::string_view text, std::size_t at) {
    while (at < text.size() && space(text[at])) ++at;
    const std::size_t start = at;
    switch (scan(text, at)) {
        case Scan::cut_off: return CutOff{};
        case Scan::invalid: return Invalid{};
        case Scan::ok: break;
    }
    auto value = json::parse(text.substr(start, at - start));
    if (!value) return Invalid{};
    return Complete{std::move(*value), at};
}

}  // namespace tolvar::inference::json_prefix
