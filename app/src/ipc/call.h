// One IPC call as a transport hands it over, and its one-shot reply path.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ipc/channel.h"
#include "ipc/failure.h"
#include "ipc/payload.h"
#include "json.h"

namespace tolvar::ipc {

// The transport's side of a reply.
class Responder {
public:
    virtual ~Responder() = default;
    // The page's promise fulfils with the parsed value of this JSON text.
    virtual void resolve(std::string json_text) = 0;
    // The page's promise rejects with this value.
    virtual void reject(json::Value value) = 0;
};

// Consumed by the first reply; later replies are ignored (and reported false),
// so every call is answered exactly once.
class Resolver {
public:
    explicit Resolver(std::shared_ptr<Responder> responder) : responder_(std::move(responder)) {}

    bool resolve(std::string json_text) {
        if (used_.exchange(true)) return false;
        responder_->resolve(std::move(json_text));
        return true;
    }
    bool reject(json::Value value) {
        if (used_.exchange(true)) return false;
        responder_->reject(std::move(value));
        return true;
    }
    bool fail(const CommandFailure& failure) { return reject(encode_failure(failure)); }
    bool answered() const { return used_.load(); }

private:
    std::shared_ptr<Responder> responder_;
    std::atomic<bool> used_{false};
};

struct Call {
    std::string command;
    Payload payload;
    // The calling window's label ("main", "quick-ask"); set by the
    // transport, never taken from the page.
    std::string window;
    std::shared_ptr<Resolver> resolver;
    // The page that channels of this call stream to.
    std::shared_ptr<Page> page;
};

}  // namespace tolvar::ipc
