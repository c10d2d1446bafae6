#include "engine/sse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <unordered_set>

#include <fmt/format.h>

#include "json.h"
#include "utf8.h"

namespace tolvar::engine::sse {
namespace {

using providers::ProviderError;
using providers::StreamEvent;

}  // namespace

std::vector<std::string> SseParser::feed(std::string_view bytes) {
    std::vector<std::string> payloads;
    each(bytes, [&](std::string_view payload) {
        payloads.emplace_back(payload);
        return true;
    });
    return payloads;
}

std::optional<std::string_view> SseParser::take_line(std::string_view raw) {
    if (handed_) {
        pending_.clear();
        in_place_.reset();
        handed_ = false;
    }
    // Whole lines are read where they lie; only a line cut by the last feed
    // is put together first.
    std::string_view line = raw;
    bool in_bytes = true;
    if (!line_.empty()) {
        line_.append(raw);
        line = line_;
        in_bytes = false;
    }
    if (!utf8::is_valid(line)) {
        repaired_ = utf8::lossy(line);
        line = repaired_;
        in_bytes = false;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<std::string_view> payload;
    if (line.empty()) {
        if (has_data_) {
            payload = in_place_ ? *in_place_ : std::string_view(pending_);
            has_data_ = false;
            handed_ = true;
        }
    } else if (line.size() >= 5 && line.starts_with("data:")) {
        std::string_view value = line.substr(5);
        if (value.starts_with(' ')) value.remove_prefix(1);
        if (!has_data_ && in_bytes) {
            in_place_ = value;
        } else {
            if (in_place_) {
                pending_.assign(*in_place_);
                in_place_.reset();
            }
            if (has_data_) pending_.push_back('\n');
            pending_.append(value);
        }
        has_data_ = true;
    }
    line_.clear();
    return payload;
}

void SseParser::keep_pending() {
    if (handed_) {
        pending_.clear();
        in_place_.reset();
        handed_ = false;
    }
    if (in_place_) {
        pending_.assign(*in_place_);
        in_place_.reset();
    }
}

namespace {

// One chunk read straight off its text, without a tree: only the members the
// stream uses are kept, every other value is checked and passed over. The
// text is refused wherever the strict reader refuses it (duplicate members,
// bad escapes, trailing text, too deep), and for bytes that are not UTF-8.
struct CallPiece {
    std::size_t position = 0;
    std::optional<std::uint64_t> index;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
};

struct Chunk {
    bool object = false;
    std::optional<std::string_view> error;  // the raw text of the "error" member
    std::optional<std::string> error_message;
    std::optional<std::string> content;
    bool has_reasoning_content = false;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> reasoning;
    std::vector<CallPiece> calls;
    std::optional<std::string> finish;
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    std::optional<double> per_second;
    std::optional<std::uint32_t> prompt_n;
    std::optional<std::uint32_t> predicted_n;
    std::optional<double> prompt_ms;
};

struct Number {
    bool count = false;  // a non-negative integer that fits 64 bits
    std::uint64_t value = 0;
    double real = 0;
};

// A member name against a literal, inline: the scan does this for every member.
template <std::size_t N>
bool named(std::string_view key, const char (&want)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), want, N - 1) == 0;
}

// A byte that stands for itself inside a JSON string.
inline bool plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

// A count past 32 bits is nonsense from the server; keep it at the ceiling
// rather than wrapping to a small number.
std::optional<std::uint32_t> count_of(const Number& n) {
    if (!n.count) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n.value, std::numeric_limits<std::uint32_t>::max()));
}

class Scan {
public:
    Scan(std::string_view text, std::vector<std::string_view>& keys, std::deque<std::string>& decoded)
        : text_(text), keys_(keys), decoded_(decoded) {
        keys_.clear();
        if (!decoded_.empty()) decoded_.clear();
    }

    bool document(Chunk& chunk) {
        space();
        if (!at_end() && peek() == '{') {
            chunk.object = true;
            if (!top(chunk)) return false;
        } else if (!skip(0)) {
            return false;
        }
        space();
        if (!at_end()) return fail("trailing characters");
        return true;
    }

    const std::string& error() const { return error_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<std::string_view>& keys_;  // the member names of the open objects, innermost last
    std::deque<std::string>& decoded_;      // names with escapes, decoded; a deque keeps them in place
    std::string error_;

    bool fail(std::string what) {
        if (error_.empty()) error_ = std::move(what);
        return false;
    }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void space() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
    }
    [[gnu::always_inline]] bool enter(int depth) {
        if (at_end()) return fail("EOF while parsing a value");
        if (static_cast<std::size_t>(depth) > json::max_depth) return fail("recursion limit exceeded");
        return true;
    }

    bool word(std::string_view w) {
        for (char c : w) {
            if (at_end()) return fail("EOF while parsing a value");
            if (peek() != c) return fail("expected ident");
            ++pos_;
        }
        return true;
    }

    bool digits() {
        if (at_end() || peek() < '0' || peek() > '9') return fail("invalid number");
        while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
        return true;
    }

    bool number(Number* out) {
        const std::size_t start = pos_;
        bool is_float = false;
        if (peek() == '-') ++pos_;
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() == '0') {
            ++pos_;
            if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
        } else if (!digits()) {
            return false;
        }
        if (!at_end() && peek() == '.') {
            is_float = true;
            ++pos_;
            if (!digits()) return false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digits()) return false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (!is_float) {
            if (*first == '-') {
                std::int64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc{}) {
                    if (out) {
                        out->count = v >= 0;
                        out->value = v >= 0 ? static_cast<std::uint64_t>(v) : 0;
                        out->real = static_cast<double>(v);
                    }
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc{}) {
                    if (out) *out = Number{true, v, static_cast<double>(v)};
                    return true;
                }
            }
        }
        const std::string token(first, last);
        const double d = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(d)) return fail("number out of range");
        if (out) *out = Number{false, 0, d};
        return true;
    }

    bool hex4(unsigned& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            const char c = peek();
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return fail("invalid escape");
            ++pos_;
        }
        return true;
    }

    // A member name at its quote: where it lies when it has no escapes, else
    // decoded into storage that outlives its object.
    bool name(std::string_view& out) {
        const char* first = text_.data() + pos_ + 1;
        const char* last = text_.data() + text_.size();
        const char* end = first;
        while (end < last && plain(*end)) ++end;
        if (end < last && *end == '"') {
            out = std::string_view(first, static_cast<std::size_t>(end - first));
            pos_ = static_cast<std::size_t>(end - text_.data()) + 1;
            return true;
        }
        std::string& decoded = decoded_.emplace_back();
        if (!string(&decoded)) return false;
        out = decoded;
        return true;
    }

    // A string at the quote; its decoded text goes to out when there is one.
    bool string(std::string* out) {
        ++pos_;
        {
            // Most strings hold no escape: taken whole in one step.
            const char* first = text_.data() + pos_;
            const char* last = text_.data() + text_.size();
            const char* end = first;
            while (end < last && plain(*end)) ++end;
            if (end < last && *end == '"') {
                if (out) out->assign(first, static_cast<std::size_t>(end - first));
                pos_ = static_cast<std::size_t>(end - text_.data()) + 1;
                return true;
            }
        }
        if (out) out->clear();
        while (true) {
            if (at_end()) return fail("EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                std::size_t end = pos_ + 1;
                while (end < text_.size()) {
                    const auto b = static_cast<unsigned char>(text_[end]);
                    if (b == '"' || b == '\\' || b < 0x20) break;
                    ++end;
                }
                if (out) out->append(text_.data() + pos_, end - pos_);
                pos_ = end;
                continue;
            }
            ++pos_;
            if (at_end()) return fail("EOF while parsing a string");
            const char e = peek();
            ++pos_;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
                            pos_ += 2;
                            unsigned lo = 0;
                            if (!hex4(lo)) return false;
                            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        } else {
                            return fail("lone leading surrogate in hex escape");
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return fail("lone trailing surrogate in hex escape");
                    }
                    if (out) utf8::append(*out, static_cast<char32_t>(cp));
                    continue;
                }
                default: --pos_; return fail("invalid escape");
            }
            if (out) out->push_back(plain);
        }
    }

    // Walks an object at its brace, refusing a member named twice; on_member
    // gets each name and must read the member's value.
    template <class F>
    bool object(int depth, F&& on_member) {
        ++pos_;
        space();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;
        }
        const std::size_t first = keys_.size();
        const std::size_t first_decoded = decoded_.size();
        std::string_view key;
        std::optional<std::unordered_set<std::string_view>> names;  // made only for a large object
        bool ok = [&] {
            while (true) {
                space();
                if (at_end()) return fail("EOF while parsing an object");
                if (peek() != '"') return fail("key must be a string");
                if (!name(key)) return false;
                // Past a few members the names are checked by hash, as the
                // strict reader does, so a huge object costs no quadratic scan.
                bool duplicate = false;
                if (keys_.size() - first < 32) {
                    for (std::size_t k = first; k < keys_.size() && !duplicate; ++k)
                        duplicate = keys_[k].size() == key.size() &&
                                    std::memcmp(keys_[k].data(), key.data(), key.size()) == 0;
                } else {
                    if (!names) names.emplace(keys_.begin() + static_cast<std::ptrdiff_t>(first), keys_.end());
                    duplicate = !names->insert(key).second;
                }
                if (duplicate) return fail(fmt::format("duplicate field `{}`", key));
                keys_.push_back(key);
                space();
                if (at_end()) return fail("EOF while parsing an object");
                if (peek() != ':') return fail("expected `:`");
                ++pos_;
                space();
                if (!on_member(key, depth + 1)) return false;
                space();
                if (at_end()) return fail("EOF while parsing an object");
                if (peek() == ',') {
                    ++pos_;
                    space();
                    if (!at_end() && peek() == '}') return fail("trailing comma");
                    continue;
                }
                if (peek() == '}') {
                    ++pos_;
                    return true;
                }
                return fail("expected `,` or `}`");
            }
        }();
        while (keys_.size() > first) keys_.pop_back();
        if (decoded_.size() != first_decoded) decoded_.resize(first_decoded);
        return ok;
    }

    template <class F>
    bool array(int depth, F&& on_item) {
        ++pos_;
        space();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (std::size_t position = 0;; ++position) {
            space();
            if (!on_item(position, depth + 1)) return false;
            space();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                ++pos_;
                space();
                if (!at_end() && peek() == ']') return fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail("expected `,` or `]`");
        }
    }

    // Any value, checked and passed over.
    bool skip(int depth) {
        if (!enter(depth)) return false;
        switch (peek()) {
            case '{': return object(depth, [&](std::string_view, int d) { return skip(d); });
            case '[': return array(depth, [&](std::size_t, int d) { return skip(d); });
            case '"': return string(nullptr);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(nullptr);
                return fail("expected value");
        }
    }

    bool is(char c) const { return !at_end() && peek() == c; }
    bool is_number() const { return !at_end() && (peek() == '-' || (peek() >= '0' && peek() <= '9')); }

    // A value kept when it is a string, else passed over.
    bool string_or_skip(int depth, std::optional<std::string>& out) {
        if (!enter(depth)) return false;
        if (!is('"')) return skip(depth);
        out.emplace();
        return string(&*out);
    }
    bool number_or_skip(int depth, std::optional<Number>& out) {
        if (!enter(depth)) return false;
        if (!is_number()) return skip(depth);
        out.emplace();
        return number(&*out);
    }
    bool count_or_skip(int depth, std::optional<std::uint32_t>& out) {
        std::optional<Number> n;
        if (!number_or_skip(depth, n)) return false;
        out = n ? count_of(*n) : std::nullopt;
        return true;
    }
    bool real_or_skip(int depth, std::optional<double>& out) {
        std::optional<Number> n;
        if (!number_or_skip(depth, n)) return false;
        if (n) out = n->real;
        return true;
    }

    bool top(Chunk& chunk) {
        return object(0, [&](std::string_view key, int d) {
            if (!enter(d)) return false;
            if (named(key, "error")) {
                const std::size_t start = pos_;
                if (is('{')) {
                    if (!object(d, [&](std::string_view k, int dd) {
                            return named(k, "message") ? string_or_skip(dd, chunk.error_message) : skip(dd);
                        }))
                        return false;
                } else if (!skip(d)) {
                    return false;
                }
                chunk.error = text_.substr(start, pos_ - start);
                return true;
            }
            if (named(key, "choices") && is('[')) return choices(d, chunk);
            if (named(key, "usage") && is('{'))
                return object(d, [&](std::string_view k, int dd) {
                    if (named(k, "prompt_tokens")) return count_or_skip(dd, chunk.prompt_tokens);
                    if (named(k, "completion_tokens")) return count_or_skip(dd, chunk.completion_tokens);
                    return skip(dd);
                });
            if (named(key, "timings") && is('{'))
                return object(d, [&](std::string_view k, int dd) {
                    if (named(k, "predicted_per_second")) return real_or_skip(dd, chunk.per_second);
                    if (named(k, "prompt_n")) return count_or_skip(dd, chunk.prompt_n);
                    if (named(k, "predicted_n")) return count_or_skip(dd, chunk.predicted_n);
                    if (named(k, "prompt_ms")) return real_or_skip(dd, chunk.prompt_ms);
                    return skip(dd);
                });
            return skip(d);
        });
    }

    // Only the first choice is read; the others are checked.
    bool choices(int depth, Chunk& chunk) {
        return array(depth, [&](std::size_t position, int d) {
            if (!enter(d)) return false;
            if (position != 0 || !is('{')) return skip(d);
            return object(d, [&](std::string_view k, int dd) {
                if (!enter(dd)) return false;
                if (named(k, "delta") && is('{')) return delta(dd, chunk);
                if (named(k, "finish_reason")) return string_or_skip(dd, chunk.finish);
                return skip(dd);
            });
        });
    }

    bool delta(int depth, Chunk& chunk) {
        return object(depth, [&](std::string_view k, int d) {
            if (named(k, "content")) return string_or_skip(d, chunk.content);
            if (named(k, "reasoning_content")) {
                chunk.has_reasoning_content = true;
                return string_or_skip(d, chunk.reasoning_content);
            }
            if (named(k, "reasoning")) return string_or_skip(d, chunk.reasoning);
            if (named(k, "tool_calls")) {
                if (!enter(d)) return false;
                if (!is('[')) return skip(d);
                return array(d, [&](std::size_t position, int dd) { return call(dd, position, chunk); });
            }
            return skip(d);
        });
    }

    bool call(int depth, std::size_t position, Chunk& chunk) {
        if (!enter(depth)) return false;
        if (!is('{')) return skip(depth);
        CallPiece piece;
        piece.position = position;
        const bool ok = object(depth, [&](std::string_view k, int d) {
            if (named(k, "index")) {
                std::optional<Number> n;
                if (!number_or_skip(d, n)) return false;
                if (n && n->count) piece.index = n->value;
                return true;
            }
            if (named(k, "id")) return string_or_skip(d, piece.id);
            if (named(k, "function")) {
                if (!enter(d)) return false;
                if (!is('{')) return skip(d);
                return object(d, [&](std::string_view fk, int dd) {
                    if (named(fk, "name")) return string_or_skip(dd, piece.name);
                    if (named(fk, "arguments")) return string_or_skip(dd, piece.arguments);
                    return skip(dd);
                });
            }
            return skip(d);
        });
        if (ok) chunk.calls.push_back(std::move(piece));
        return ok;
    }
};

}  // namespace

providers::ProviderResult<bool> ChatStreamDecoder::handle(std::string_view payload, providers::StreamSink& sink) {
    const std::string_view trimmed = utf8::trim(payload);
    if (trimmed == "[DONE]") {
        done_ = true;
        return true;
    }
    if (!utf8::is_valid(trimmed)) return std::unexpected(ProviderError::Protocol{"chunk is not JSON: invalid UTF-8"});
    Chunk chunk;
    Scan scan(trimmed, keys_, decoded_keys_);
    if (!scan.document(chunk)) {
        // The strict reader words the fault with its place; the scan refuses
        // the same texts, so its own words are only a fallback.
        auto parsed = json::parse(trimmed);
        return std::unexpected(
            ProviderError::Protocol{"chunk is not JSON: " + (parsed ? scan.error() : parsed.error().text())});
    }
    if (!chunk.object) return false;

    if (chunk.error) {
        std::string detail;
        if (chunk.error_message) {
            detail = std::move(*chunk.error_message);
        } else {
            auto error = json::parse(*chunk.error);
            detail = error ? json::dump(*error) : std::string(*chunk.error);
        }
        return std::unexpected(ProviderError::Protocol{"server error in stream: " + detail});
    }

    if (chunk.content && !chunk.content->empty()) {
        text_ += *chunk.content;
        sink.event(StreamEvent{StreamEvent::Text{std::move(*chunk.content)}});
    }
    // "reasoning" is a fallback name, read only when the usual one is absent.
    auto& reasoning = chunk.has_reasoning_content ? chunk.reasoning_content : chunk.reasoning;
    if (reasoning && !reasoning->empty()) {
        reasoning_ += *reasoning;
        sink.event(StreamEvent{StreamEvent::Reasoning{std::move(*reasoning)}});
    }
    for (auto& piece : chunk.calls) {
        std::size_t key = piece.position;
        if (piece.index && *piece.index <= std::numeric_limits<std::size_t>::max())
            key = static_cast<std::size_t>(*piece.index);
        PartialCall& partial = calls_[key];
        if (piece.id && !piece.id->empty()) partial.id = std::move(*piece.id);
        if (piece.name) partial.name += *piece.name;
        if (piece.arguments) partial.arguments += *piece.arguments;
    }
    if (chunk.finish) finish_ = providers::FinishReason::from_wire(*chunk.finish);

    if (chunk.prompt_tokens) prompt_tokens_ = chunk.prompt_tokens;
    if (chunk.completion_tokens) completion_tokens_ = chunk.completion_tokens;
    if (chunk.per_second) tps_ = static_cast<float>(*chunk.per_second);
    if (!prompt_tokens_) prompt_tokens_ = chunk.prompt_n;
    if (!completion_tokens_) completion_tokens_ = chunk.predicted_n;
    if (!prompt_ms_ && chunk.prompt_ms) prompt_ms_ = chunk.prompt_ms;
    return false;
}

std::vector<providers::ToolCall> ChatStreamDecoder::tool_calls() const {
    std::vector<providers::ToolCall> calls;
    for (const auto& [key, partial] : calls_) {
        if (partial.name.empty()) continue;
        calls.push_back(providers::ToolCall{
            .id = partial.id.empty() ? "call_" + std::to_string(key) : partial.id,
            .name = partial.name,
            .arguments = partial.arguments,
        });
    }
    return calls;
}

std::optional<providers::Usage> ChatStreamDecoder::usage() const {
    if (!prompt_tokens_ && !completion_tokens_ && !tps_) return std::nullopt;
    providers::Usage usage;
    usage.prompt = prompt_tokens_.value_or(0);
    usage.completion = completion_tokens_.value_or(0);
    usage.tps = tps_.value_or(0);
    if (prompt_ms_ && completion_tokens_ && *completion_tokens_ != 0) {
        const double ms = *prompt_ms_;
        if (std::isnan(ms) || ms <= 0) {
            usage.ttft_ms = 0;
        } else if (ms >= 18446744073709551615.0) {
            usage.ttft_ms = std::numeric_limits<std::uint64_t>::max();
        } else {
            usage.ttft_ms = static_cast<std::uint64_t>(std::round(ms));
        }
    }
    return usage;
}

}  // namespace tolvar::engine::sse
