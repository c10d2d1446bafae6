#include "assistants/records.h"

#include <fmt/format.h>

#include "json.h"

namespace tolvar::assistants {

Result<> GenerationParams::check(std::string_view owner) const {
    auto refuse = [&](std::string_view field, std::string reason) -> Result<> {
        return std::unexpected(CoreError(errors::InvalidSetting{fmt::format("{}.{}", owner, field), std::move(reason)}));
    };
    struct Range {
        std::string_view field;
        const std::optional<float>& value;
        int low, high;
    };
    for (const Range& r : {Range{"temperature", temperature, 0, 5}, Range{"top_p", top_p, 0, 1},
                           Range{"min_p", min_p, 0, 1}, Range{"repeat_penalty", repeat_penalty, 0, 5}}) {
        // NaN fails both comparisons, so it is refused too.
        if (r.value && !(*r.value >= static_cast<float>(r.low) && *r.value <= static_cast<float>(r.high)))
            return refuse(r.field, fmt::format("must be between {} and {}", r.low, r.high));
    }
    if (repeat_penalty && *repeat_penalty == 0.0F) return refuse("repeat_penalty", "must be above 0");
    if (max_tokens && *max_tokens == 0) return refuse("max_tokens", "must be at least 1");
    return {};
}

json::Value to_json(const GenerationParams& p) {
    json::Value out = json::Value::object();
    if (p.temperature) out["temperature"] = json::f32_json(*p.temperature);
    if (p.top_p) out["top_p"] = json::f32_json(*p.top_p);
    if (p.top_k) out["top_k"] = *p.top_k;
    if (p.min_p) out["min_p"] = json::f32_json(*p.min_p);
    if (p.repeat_penalty) out["repeat_penalty"] = json::f32_json(*p.repeat_penalty);
    if (p.max_tokens) out["max_tokens"] = *p.max_tokens;
    return out;
}

namespace {
json::Parsed<std::uint32_t> read_u32(const json::Value& v) {
    auto n = json::read_integer(v, 0, UINT32_MAX, "u32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
}
}  // namespace

json::Parsed<GenerationParams> read_generation_params(const json::Value& value) {
    auto reader = json::RecordReader::open(value, "GenerationParams");
    if (!reader) return std::unexpected(reader.error());
    GenerationParams p;
    auto assign = [&](auto& field, std::string_view name, auto read) -> json::Parsed<bool> {
        auto v = reader->optional(name, read);
        if (!v) return std::unexpected(v.error());
        field = std::move(*v);
        return true;
    };
    if (auto r = assign(p.temperature, "temperature", json::read_f32); !r) return std::unexpected(r.error());
    if (auto r = assign(p.top_p, "top_p", json::read_f32); !r) return std::unexpected(r.error());
    if (auto r = assign(p.top_k, "top_k", read_u32); !r) return std::unexpected(r.error());
    if (auto r = assign(p.min_p, "min_p", json::read_f32); !r) return std::unexpected(r.error());
    if (auto r = assign(p.repeat_penalty, "repeat_penalty", json::read_f32); !r) return std::unexpected(r.error());
    if (auto r = assign(p.max_tokens, "max_tokens", read_u32); !r) return std::unexpected(r.error());
    return p;
}

std::string stored_params(const GenerationParams& params) { return json::dump(to_json(params)); }

json::Parsed<GenerationParams> read_stored_params(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error());
    return read_generation_params(*value);
}

std::optional<CoreError> stored_params_refusal(std::string_view owner, std::string_view text) {
    auto params = read_stored_params(text);
    // A peer's or a backup's setting of a kind or size no writer makes is
    // theirs, said in our words, never as our storage in the reader's.
    if (!params) {
        const auto& e = params.error();
        if (e.wrong_kind && !e.member.empty())
            return CoreError(errors::InvalidSetting{fmt::format("{}.{}", owner, e.member), "is not a number it takes"});
        return CoreError(errors::InvalidSetting{fmt::format("{}.params", owner), "are not sampling settings"});
    }
    if (auto checked = params->check(owner); !checked) return std::move(checked).error();
    return std::nullopt;
}

}  // namespace tolvar::assistants
