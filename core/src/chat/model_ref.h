// ModelRefView: a model reference as the front end sees it (provider, model,
// optional label), and the one way a stored "provider/model" text is split.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace tolvar::chat {

struct ModelRefView {
    std::string provider;
    std::string model;
    std::optional<std::string> label;

    // Splits at the first "/"; none unless both sides are non-empty. Trims nothing.
    static std::optional<ModelRefView> parse(std::string_view text);
    static ModelRefView make(std::string provider, std::string model) { return {std::move(provider), std::move(model), std::nullopt}; }

    // The paired device's id when the provider is "link:…", the chat
    // server's id when it is "cloud:…" (either may be empty).
    std::optional<std::string> remote_device() const;
    std::optional<std::string> cloud_id() const;

    friend bool operator==(const ModelRefView&, const ModelRefView&) = default;
};

json::Value to_json(const ModelRefView& ref);
json::Value to_json(const std::optional<ModelRefView>& ref);
// null → none; an object {provider, model, label?}; or a list [provider, model, label?].
json::Parsed<std::optional<ModelRefView>> read_optional_model_ref(const json::Value& value);

}  // namespace tolvar::chat
