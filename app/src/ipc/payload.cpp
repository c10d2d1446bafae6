#include "ipc/payload.h"

#include <fmt/format.h>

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

}  // namespace

json::Parsed<json::Value> parse_payload(std::string_view text) {
    Builder builder;
    bool ok = json::Value::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) {
        if (builder.error.what.empty()) builder.error.what = "unreadable payload";
        return std::unexpected(builder.error);
    }
    return std::move(builder.root);
}

Payload message_payload(const json::Value& message) {
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_array()) {
        RawBytes raw;
        for (const auto& b : *bytes) raw.data.push_back(b.is_number_unsigned() ? b.get<std::uint8_t>() : 0);
        return raw;
    }
    if (auto args = message.find("args"); args != message.end()) return *args;
    return json::Value::object();
}

}  // namespace tolvar::ipc
