// The link's messages: `Req` from a device to its computer, `Resp` back,
// each one JSON object tagged by its member "t".
//
// One rule: the writer puts "t" first and the members in their declared
// order, leaving out what is absent where the protocol says so; the reader
// takes members in any order, skips unknown ones, and refuses a missing or
// unknown tag, a missing required member, a repeated member or a wrong type.
// Limits on the values are the host's to check, not the decoder's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json.h"

namespace tolvar::link::wire {

enum class RefusalReason : std::uint8_t { not_paired, pair_closed, blocked, busy, paused, peer_limit_reached };
std::string_view name_of(RefusalReason reason);
std::optional<RefusalReason> reason_from(std::string_view text);

struct FileFrame {
    std::string name;
    std::string mime;
    std::string kind;  // "image" or "document"
    std::string text;
    std::uint64_t bytes = 0;
    friend bool operator==(const FileFrame&, const FileFrame&) = default;
};

struct ModelInfo {
    std::string id;
    std::string name;
    std::optional<bool> vision;
    std::optional<bool> can_think;
    std::optional<bool> thinking_default;
    std::optional<std::uint32_t> tps;
    friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

namespace req {
struct Pair { std::string name; std::string proof; std::optional<std::string> kind; bool operator==(const Pair&) const = default; };
struct Hello { std::string name; bool operator==(const Hello&) const = default; };
struct Chat {
    std::string chat;
    std::string req;
    std::string text;
    std::optional<std::string> model;
    std::vector<FileFrame> files;
    std::optional<bool> thinking;
    bool operator==(const Chat&) const = default;
};
struct Picture { std::string chat; std::string req; std::uint64_t file = 0; std::string data; bool last = false; bool operator==(const Picture&) const = default; };
struct Resume { std::string chat; std::string req; std::uint64_t at = 0; bool operator==(const Resume&) const = default; };
struct Cancel { bool operator==(const Cancel&) const = default; };
}  // namespace req

namespace resp {
struct Paired { std::string name; std::string confirm; std::optional<std::string> kind; bool operator==(const Paired&) const = default; };
struct Hello { std::string name; std::vector<ModelInfo> models; bool operator==(const Hello&) const = default; };
struct Started { bool operator==(const Started&) const = default; };
struct Memories { std::uint32_t used = 0; std::uint32_t available = 0; bool operator==(const Memories&) const = default; };
struct Text { std::uint64_t at = 0; std::string text; bool operator==(const Text&) const = default; };
struct Done { std::string finish; std::uint32_t tokens = 0; std::uint64_t bytes = 0; bool operator==(const Done&) const = default; };
struct Error { std::string kind; std::string message; bool operator==(const Error&) const = default; };
struct Refused { RefusalReason reason{}; std::string message; bool operator==(const Refused&) const = default; };
struct Gone { bool operator==(const Gone&) const = default; };
}  // namespace resp

struct Req {
    std::variant<req::Pair, req::Hello, req::Chat, req::Picture, req::Resume, req::Cancel> v;
    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    template <class T> const T& as() const { return std::get<T>(v); }
    static json::Parsed<Req> from_json(const json::Value& value);
    friend bool operator==(const Req&, const Req&) = default;
};

struct Resp {
    std::variant<resp::Paired, resp::Hello, resp::Started, resp::Memories, resp::Text, resp::Done, resp::Error,
                 resp::Refused, resp::Gone>
        v;
    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    template <class T> const T& as() const { return std::get<T>(v); }
    static json::Parsed<Resp> from_json(const json::Value& value);
    friend bool operator==(const Resp&, const Resp&) = default;
};

json::Value to_json(const Req& request);
json::Value to_json(const Resp& response);

}  // namespace tolvar::link::wire
