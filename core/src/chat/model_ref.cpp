#include "chat/model_ref.h"

#include <fmt/format.h>

namespace tolvar::chat {

std::optional<ModelRefView> ModelRefView::parse(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 >= text.size()) return std::nullopt;
    return ModelRefView{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)), std::nullopt};
}

std::optional<std::string> ModelRefView::remote_device() const {
    if (!provider.starts_with("link:")) return std::nullopt;
    return provider.substr(5);
}

std::optional<std::string> ModelRefView::cloud_id() const {
    if (!provider.starts_with("cloud:")) return std::nullopt;
    return provider.substr(6);
}

json::Value to_json(const ModelRefView& ref) {
    json::Value out = json::Value::object();
    out["provider"] = ref.provider;
    out["model"] = ref.model;
    if (ref.label) out["label"] = *ref.label;
    return out;
}

json::Value to_json(const std::optional<ModelRefView>& ref) { return ref ? to_json(*ref) : json::Value(nullptr); }

namespace {
json::Parsed<std::string> text_member(const json::Value& v) {
    if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
    return v.get<std::string>();
}
json::Parsed<std::optional<std::string>> label_member(const json::Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = text_member(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}
}  // namespace

json::Parsed<std::optional<ModelRefView>> read_optional_model_ref(const json::Value& value) {
    if (value.is_null()) return std::optional<ModelRefView>{};
    ModelRefView ref;
    if (value.is_object()) {
        // Command arguments keep a member given twice; a record refuses it.
        for (std::string_view name : {"provider", "model", "label"}) {
            std::size_t seen = 0;
            for (auto it = value.begin(); it != value.end(); ++it)
                if (it.key() == name && ++seen > 1)
                    return std::unexpected(json::JsonError{fmt::format("duplicate field `{}`", name)});
        }
        auto provider = json::required_string(value, "provider");
        if (!provider) return std::unexpected(provider.error());
        auto model = json::required_string(value, "model");
        if (!model) return std::unexpected(model.error());
        ref.provider = std::move(*provider);
        ref.model = std::move(*model);
        if (auto it = value.find("label"); it != value.end()) {
            auto label = label_member(*it);
            if (!label) return std::unexpected(label.error());
            ref.label = std::move(*label);
        }
        return std::optional<ModelRefView>(std::move(ref));
    }
    if (value.is_array()) {
        // By position every member is there, the label as null when unset.
        if (value.size() > 3)
            return std::unexpected(
                json::JsonError{fmt::format("invalid length {}, expected fewer elements in array", value.size())});
        if (value.size() < 3)
            return std::unexpected(json::JsonError{
                fmt::format("invalid length {}, expected struct ModelRefView with 3 elements", value.size())});
        auto provider = text_member(value[0]);
        if (!provider) return std::unexpected(provider.error());
        auto model = text_member(value[1]);
        if (!model) return std::unexpected(model.error());
        ref.provider = std::move(*provider);
        ref.model = std::move(*model);
        auto label = label_member(value[2]);
        if (!label) return std::unexpected(label.error());
        ref.label = std::move(*label);
        return std::optional<ModelRefView>(std::move(ref));
    }
    return std::unexpected(json::invalid_type(value, "struct ModelRefView"));
}

}  // namespace tolvar::chat
