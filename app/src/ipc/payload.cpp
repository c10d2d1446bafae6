#include "ipc/payload.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace tolvar::ipc {

namespace {

// Builds the tree through nlohmann's event interface; objects are appended
// to directly so that a repeated key stays a second member.
class Builder : public nlohmann::json_sax<json::Value> {
public:
    json::Value root;
    json::JsonError error;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        if (!enter()) return false;
        if (!put(json::Value::object())) return false;
        stack_.push_back(last_);
        return true;
    }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!enter()) return false;
        if (!put(json::Value::array())) return false;
        stack_.push_back(last_);
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        error = json::JsonError{fmt::format("{} at byte {}", e.what(), position)};
        return false;
    }

    // The parser itself keeps its own stack, but every later copy, print or
    // comparison of the tree recurses once per level.
    bool enter() {
        if (stack_.size() <= json::max_depth) return true;
        error = json::JsonError{"recursion limit exceeded"};
        return false;
    }

private:
    std::vector<json::Value*> stack_;
    json::Value* last_ = nullptr;
    std::string key_;

    bool put(json::Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            last_ = &root;
            return true;
        }
        json::Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            last_ = &parent.back();
        } else {
            auto& members = parent.get_ref<json::Value::object_t&>();
            // The ordered map is a vector of pairs: appending keeps both.
            members.emplace_back(key_, std::move(v));
            last_ = &members.back().second;
        }
        return true;
    }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at `at` (the backslash), if it is one.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int d = hex_digit(text[i]);
        if (d < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(d);
    }
    return unit;
}

// A page's text can hold half of a surrogate pair, which its JSON writer
// sends as a lone "\uD8xx" escape that no UTF-8 text can hold: each such
// half becomes U+FFFD, so the message still arrives; pairs are kept.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
    std::string out;
    bool changed = false, in_string = false;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        auto unit = escape_at(text, i);
        if (!unit) {
            ++i;  // the escaped character
            continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            if (auto low = escape_at(text, i + 6); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                i += 11;
                continue;
            }
        } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
            i += 5;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        out += "\\uFFFD";
        copied = i + 6;
        changed = true;
        i += 5;
    }
    if (!changed) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

}  // namespace

json::Parsed<json::Value> parse_payload(std::string_view text) {
    const auto mended = without_lone_surrogates(text);
    if (mended) text = *mended;
    Builder builder;
    bool ok = json::Value::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) {
        if (builder.error.what.empty()) builder.error.what = "unreadable payload";
        return std::unexpected(builder.error);
    }
    return std::move(builder.root);
}

namespace {

// Moves a member out of the message, leaving null behind.
json::Value take(json::Value& message, std::string_view name) {
    auto it = message.find(name);
    if (it == message.end()) return nullptr;
    return std::move(*it);
}

std::string invalid_message(std::string_view why) { return fmt::format("invalid message: {}", why); }

}  // namespace

std::expected<CallMessage, MessageError> read_call_message(json::Parsed<json::Value> parsed) {
    if (!parsed) return std::unexpected(MessageError{nullptr, invalid_message(parsed.error().text())});
    json::Value& message = *parsed;
    if (!message.is_object()) return std::unexpected(MessageError{nullptr, invalid_message("not a JSON object")});
    CallMessage call;
    call.id = take(message, "id");
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string())
        return std::unexpected(MessageError{std::move(call.id), invalid_message("no command name (`cmd`)")});
    call.command = cmd->get<std::string>();
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
        RawBytes raw;
        raw.data.reserve(bytes->size());
        for (const auto& b : *bytes) {
            auto byte = json::read_integer(b, 0, 255, "u8");
            if (!byte)
                return std::unexpected(MessageError{
                    std::move(call.id),
                    fmt::format("invalid args `bytes` for command `{}`: {}", call.command, byte.error().text())});
            raw.data.push_back(static_cast<std::uint8_t>(*byte));
        }
        call.payload = std::move(raw);
    } else if (message.contains("args")) {
        call.payload = take(message, "args");
    } else {
        call.payload = json::Value::object();
    }
    return call;
}

}  // namespace tolvar::ipc
