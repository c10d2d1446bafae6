#include "wire.h"

#include <array>
#include <limits>

#define WIRE_TRY(expr)                                                     \
    ({                                                                     \
        auto&& wire_try_ = (expr);                                         \
        if (!wire_try_) return std::unexpected(std::move(wire_try_).error()); \
        std::move(wire_try_).value();                                      \
    })

namespace tolvar::link::wire {

namespace {

using json::Parsed;
using json::Value;

constexpr std::array<std::string_view, 6> reason_names = {"not_paired", "pair_closed", "blocked",
                                                          "busy",       "paused",      "peer_limit_reached"};

Parsed<std::uint32_t> required_u32(const Value& object, std::string_view name) {
    auto n = WIRE_TRY(json::required_u64(object, name));
    if (n > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(json::JsonError{"number out of range for u32"});
    return static_cast<std::uint32_t>(n);
}

Parsed<std::optional<std::uint32_t>> optional_u32(const Value& object, std::string_view name) {
    auto n = WIRE_TRY(json::optional_u64(object, name));
    if (!n) return std::optional<std::uint32_t>{};
    if (*n > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(json::JsonError{"number out of range for u32"});
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n));
}

Parsed<std::string> tag_of(const Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "map"));
    return json::required_string(value, "t");
}

Value tagged(std::string_view tag) {
    Value out = Value::object();
    out["t"] = tag;
    return out;
}

Value file_json(const FileFrame& f) {
    Value out = Value::object();
    out["name"] = f.name;
    out["mime"] = f.mime;
    out["kind"] = f.kind;
    if (!f.text.empty()) out["text"] = f.text;
    if (f.bytes != 0) out["bytes"] = f.bytes;
    return out;
}

Parsed<FileFrame> file_from(const Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "map"));
    FileFrame f;
    f.name = WIRE_TRY(json::required_string(v, "name"));
    f.mime = WIRE_TRY(json::required_string(v, "mime"));
    f.kind = WIRE_TRY(json::required_string(v, "kind"));
    f.text = WIRE_TRY(json::optional_string(v, "text")).value_or("");
    f.bytes = WIRE_TRY(json::optional_u64(v, "bytes")).value_or(0);
    return f;
}

Value model_json(const ModelInfo& m) {
    Value out = Value::object();
    out["id"] = m.id;
    out["name"] = m.name;
    if (m.vision) out["vision"] = *m.vision;
    if (m.can_think) out["canThink"] = *m.can_think;
    if (m.thinking_default) out["thinkingDefault"] = *m.thinking_default;
    if (m.tps) out["tps"] = *m.tps;
    return out;
}

Parsed<ModelInfo> model_from(const Value& v) {
    if (!v.is_object()) return std::unexpected(json::invalid_type(v, "map"));
    ModelInfo m;
    m.id = WIRE_TRY(json::required_string(v, "id"));
    m.name = WIRE_TRY(json::required_string(v, "name"));
    m.vision = WIRE_TRY(json::optional_bool(v, "vision"));
    m.can_think = WIRE_TRY(json::optional_bool(v, "canThink"));
    m.thinking_default = WIRE_TRY(json::optional_bool(v, "thinkingDefault"));
    m.tps = WIRE_TRY(optional_u32(v, "tps"));
    return m;
}

template <class T, class F>
Parsed<std::vector<T>> list_of(const Value& object, std::string_view name, F&& read, bool required) {
    std::vector<T> out;
    auto it = object.find(name);
    if (it == object.end() || (!required && it->is_null())) {
        if (required) return std::unexpected(json::missing_field(name));
        return out;
    }
    if (!it->is_array()) return std::unexpected(json::invalid_type(*it, "a sequence"));
    for (const auto& item : *it) out.push_back(WIRE_TRY(read(item)));
    return out;
}

}  // namespace

std::string_view name_of(RefusalReason reason) { return reason_names[static_cast<std::size_t>(reason)]; }

std::optional<RefusalReason> reason_from(std::string_view text) {
    for (std::size_t i = 0; i < reason_names.size(); ++i)
        if (reason_names[i] == text) return static_cast<RefusalReason>(i);
    return std::nullopt;
}

json::Value to_json(const Req& request) {
    return std::visit(
        [](const auto& r) -> Value {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, req::Pair>) {
                auto out = tagged("pair");
                out["name"] = r.name;
                out["proof"] = r.proof;
                if (r.kind) out["kind"] = *r.kind;
                return out;
            } else if constexpr (std::is_same_v<T, req::Hello>) {
                auto out = tagged("hello");
                out["name"] = r.name;
                return out;
            } else if constexpr (std::is_same_v<T, req::Chat>) {
                auto out = tagged("chat");
                out["chat"] = r.chat;
                out["req"] = r.req;
                out["text"] = r.text;
                out["model"] = json::or_null(r.model);
                if (!r.files.empty()) {
                    out["files"] = Value::array();
                    for (const auto& f : r.files) out["files"].push_back(file_json(f));
                }
                if (r.thinking) out["thinking"] = *r.thinking;
                return out;
            } else if constexpr (std::is_same_v<T, req::Picture>) {
                auto out = tagged("picture");
                out["chat"] = r.chat;
                out["req"] = r.req;
                out["file"] = r.file;
                out["data"] = r.data;
                out["last"] = r.last;
                return out;
            } else if constexpr (std::is_same_v<T, req::Resume>) {
                auto out = tagged("resume");
                out["chat"] = r.chat;
                out["req"] = r.req;
                out["at"] = r.at;
                return out;
            } else {
                return tagged("cancel");
            }
        },
        request.v);
}

json::Parsed<Req> Req::from_json(const json::Value& v) {
    const auto tag = WIRE_TRY(tag_of(v));
    if (tag == "pair") {
        req::Pair r;
        r.name = WIRE_TRY(json::required_string(v, "name"));
        r.proof = WIRE_TRY(json::required_string(v, "proof"));
        r.kind = WIRE_TRY(json::optional_string(v, "kind"));
        return Req{r};
    }
    if (tag == "hello") return Req{req::Hello{WIRE_TRY(json::required_string(v, "name"))}};
    if (tag == "chat") {
        req::Chat r;
        r.chat = WIRE_TRY(json::required_string(v, "chat"));
        r.req = WIRE_TRY(json::required_string(v, "req"));
        r.text = WIRE_TRY(json::required_string(v, "text"));
        r.model = WIRE_TRY(json::optional_string(v, "model"));
        r.files = WIRE_TRY(list_of<FileFrame>(v, "files", file_from, false));
        r.thinking = WIRE_TRY(json::optional_bool(v, "thinking"));
        return Req{std::move(r)};
    }
    if (tag == "picture") {
        req::Picture r;
        r.chat = WIRE_TRY(json::required_string(v, "chat"));
        r.req = WIRE_TRY(json::required_string(v, "req"));
        r.file = WIRE_TRY(json::required_u64(v, "file"));
        r.data = WIRE_TRY(json::required_string(v, "data"));
        r.last = WIRE_TRY(json::required_bool(v, "last"));
        return Req{std::move(r)};
    }
    if (tag == "resume") {
        req::Resume r;
        r.chat = WIRE_TRY(json::required_string(v, "chat"));
        r.req = WIRE_TRY(json::required_string(v, "req"));
        r.at = WIRE_TRY(json::required_u64(v, "at"));
        return Req{std::move(r)};
    }
    if (tag == "cancel") return Req{req::Cancel{}};
    return std::unexpected(json::JsonError{"unknown request tag"});
}

json::Value to_json(const Resp& response) {
    return std::visit(
        [](const auto& r) -> Value {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, resp::Paired>) {
                auto out = tagged("paired");
                out["name"] = r.name;
                out["confirm"] = r.confirm;
                if (r.kind) out["kind"] = *r.kind;
                return out;
            } else if constexpr (std::is_same_v<T, resp::Hello>) {
                auto out = tagged("hello");
                out["name"] = r.name;
                out["models"] = Value::array();
                for (const auto& m : r.models) out["models"].push_back(model_json(m));
                return out;
            } else if constexpr (std::is_same_v<T, resp::Started>) {
                return tagged("started");
            } else if constexpr (std::is_same_v<T, resp::Memories>) {
                auto out = tagged("memories");
                out["used"] = r.used;
                out["available"] = r.available;
                return out;
            } else if constexpr (std::is_same_v<T, resp::Text>) {
                auto out = tagged("text");
                out["at"] = r.at;
                out["text"] = r.text;
                return out;
            } else if constexpr (std::is_same_v<T, resp::Done>) {
                auto out = tagged("done");
                out["finish"] = r.finish;
                out["tokens"] = r.tokens;
                out["bytes"] = r.bytes;
                return out;
            } else if constexpr (std::is_same_v<T, resp::Error>) {
                auto out = tagged("error");
                out["kind"] = r.kind;
                out["message"] = r.message;
                return out;
            } else if constexpr (std::is_same_v<T, resp::Refused>) {
                auto out = tagged("refused");
                out["reason"] = name_of(r.reason);
                out["message"] = r.message;
                return out;
            } else {
                return tagged("gone");
            }
        },
        response.v);
}

json::Parsed<Resp> Resp::from_json(const json::Value& v) {
    const auto tag = WIRE_TRY(tag_of(v));
    if (tag == "paired") {
        resp::Paired r;
        r.name = WIRE_TRY(json::required_string(v, "name"));
        r.confirm = WIRE_TRY(json::required_string(v, "confirm"));
        r.kind = WIRE_TRY(json::optional_string(v, "kind"));
        return Resp{std::move(r)};
    }
    if (tag == "hello") {
        resp::Hello r;
        r.name = WIRE_TRY(json::required_string(v, "name"));
        r.models = WIRE_TRY(list_of<ModelInfo>(v, "models", model_from, true));
        return Resp{std::move(r)};
    }
    if (tag == "started") return Resp{resp::Started{}};
    if (tag == "memories") {
        resp::Memories r;
        r.used = WIRE_TRY(required_u32(v, "used"));
        r.available = WIRE_TRY(required_u32(v, "available"));
        return Resp{r};
    }
    if (tag == "text") {
        resp::Text r;
        r.at = WIRE_TRY(json::required_u64(v, "at"));
        r.text = WIRE_TRY(json::required_string(v, "text"));
        return Resp{std::move(r)};
    }
    if (tag == "done") {
        resp::Done r;
        r.finish = WIRE_TRY(json::required_string(v, "finish"));
        r.tokens = WIRE_TRY(required_u32(v, "tokens"));
        r.bytes = WIRE_TRY(json::required_u64(v, "bytes"));
        return Resp{std::move(r)};
    }
    if (tag == "error") {
        resp::Error r;
        r.kind = WIRE_TRY(json::required_string(v, "kind"));
        r.message = WIRE_TRY(json::required_string(v, "message"));
        return Resp{std::move(r)};
    }
    if (tag == "refused") {
        auto reason_text = WIRE_TRY(json::required_string(v, "reason"));
        auto reason = reason_from(reason_text);
        if (!reason) return std::unexpected(json::unknown_variant(reason_text, reason_names));
        return Resp{resp::Refused{*reason, WIRE_TRY(json::required_string(v, "message"))}};
    }
    if (tag == "gone") return Resp{resp::Gone{}};
    return std::unexpected(json::JsonError{"unknown reply tag"});
}

}  // namespace tolvar::link::wire
