// The linked-device route as the chat service sees it: a paired computer
// that answers chats with its own models. The device link implements
// RemoteChat and installs it once into the chat service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "providers/types.h"

namespace tolvar::chat::remote {

// Whether a paired computer's failure kind is its refusal of what the
// question asks (too long for the window, instructions past it, pictures it
// cannot take): kept as that kind on the asking device.
inline bool is_question_kind(std::string_view kind) {
    return kind == "context" || kind == "message_too_long" || kind == "instructions_too_long" ||
           kind == "pictures_too_large" || kind == "picture_refused" || kind == "pictures_too_slow";
}

// A paired computer's refusal or failure.
struct RemoteError {
    std::string code;  // "unreachable", "link_refused", "link", or a question kind (is_question_kind)
    std::string message;

    // The core error's codes differ from the reply failure's: "refused" and
    // "failed" where the chat's failure says "link_refused" and "link".
    CoreError to_core_error() && {
        std::string core_code = code == "link_refused" ? "refused" : code == "link" ? "failed" : std::move(code);
        return errors::DeviceLink{std::move(core_code), std::move(message)};
    }
    std::pair<std::string, std::string> kind_and_message() && { return {std::move(code), std::move(message)}; }
};

// What a paired device last reported of one of its models.
struct RemoteMarks {
    bool reads_pictures = false;
    bool can_think = false;
    bool thinks_by_default = false;
};

// One file of a message as it goes to a paired computer, or arrives on one.
struct RemoteFile {
    std::string name;
    std::string mime;
    std::string kind;   // "image" or "document"
    std::string text;   // a document's stored text
    std::string image;  // a picture as standard base64 text; empty for documents
    std::uint64_t bytes = 0;
    friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

// Where a paired computer's reply arrives, piece by piece, on the link's thread.
class RemoteSink {
public:
    virtual ~RemoteSink() = default;
    virtual void token(std::string_view piece) = 0;
    virtual void memories(std::uint32_t used, std::uint32_t available) = 0;
};

struct RemoteRequest {
    std::string device;  // the computer's key
    std::string chat;    // this device's thread id
    std::string text;
    std::optional<std::string> model;
    std::vector<RemoteFile> files;
    std::optional<bool> thinking;
};

struct RemoteFinish {
    std::string finish;
    std::uint32_t tokens = 0;
};

// A paired computer the chat can route to, with what it last listed.
struct RemoteModel {
    std::string id;
    std::string name;
    std::optional<std::uint32_t> tps;
};
struct Peer {
    std::string key;
    std::string name;
    bool reachable = false;
    std::vector<RemoteModel> models;
};

class RemoteChat {
public:
    virtual ~RemoteChat() = default;
    // Never touches the network.
    virtual std::vector<Peer> peers() = 0;
    // Success when the device can answer with that model now.
    virtual std::expected<void, RemoteError> check(std::string_view device, std::string_view model) = 0;
    // None when the device did not report the model.
    virtual std::optional<RemoteMarks> marks(std::string_view device, std::string_view model) = 0;
    // Blocks until the reply ended; either stop flag set means stop.
    virtual std::expected<RemoteFinish, RemoteError> stream(const RemoteRequest& request,
                                                            const providers::CancelPair& stop, RemoteSink& sink) = 0;
};

}  // namespace tolvar::chat::remote
