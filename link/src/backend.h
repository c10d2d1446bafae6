// What the host needs of the core, as small interfaces: the chat backend
// that starts a reply into a sink, the handle that stops it, and the ledger
// gate that records each connection and each chat use.
//
// One rule: the host never sees the core's services; core_backend
// implements these over them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/remote.h"
#include "wire.h"

namespace tolvar::link::backend {

class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void text(std::string_view piece) = 0;
    virtual void memories(std::uint32_t used, std::uint32_t available) = 0;
    virtual void end(std::string finish, std::uint32_t tokens) = 0;
    virtual void error(std::string kind, std::string message) = 0;
};

class ReplyHandle {
public:
    virtual ~ReplyHandle() = default;
    // May be called more than once.
    virtual void cancel() = 0;
};

struct ChatStart {
    std::string chat;
    std::string text;
    std::optional<std::string> model;
    std::vector<chat::remote::RemoteFile> files;
    std::optional<bool> thinking;
};

class ChatBackend {
public:
    virtual ~ChatBackend() = default;
    virtual std::vector<wire::ModelInfo> models() = 0;
    virtual bool has_model(std::string_view model) = 0;
    // A handle, or a sentence for the person.
    virtual std::expected<std::shared_ptr<ReplyHandle>, std::string> start(std::string_view peer, ChatStart request,
                                                                           std::shared_ptr<ReplySink> sink) = 0;
};

class AuditRow {
public:
    virtual ~AuditRow() = default;
    virtual void finish(std::uint64_t sent, std::uint64_t received, bool failed) = 0;
};

class Audit {
public:
    virtual ~Audit() = default;
    // An open row, or a one-byte refusal code (2 for an unpaired device).
    virtual std::expected<std::unique_ptr<AuditRow>, std::uint8_t> admit(std::string_view peer, std::uint8_t kind) = 0;
    // An open row, or a flag: clear when every connection is blocked.
    virtual std::expected<std::unique_ptr<AuditRow>, bool> chat_use(std::string_view peer) = 0;
};

}  // namespace tolvar::link::backend
