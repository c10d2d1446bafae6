// The device link's one error: unreachable, refused (with the computer's
// reason), the paired-device limit, or failed with a sentence. Each has the
// sentence the person sees and a stable code for the core's DeviceLink error.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core_error.h"
#include "stream.h"
#include "wire.h"

namespace tolvar::link::peer {

struct LinkError {
    struct Unreachable {};
    struct Refused { wire::RefusalReason reason{}; std::string message; };
    struct PeerLimit { std::uint64_t limit = 5; };
    // kind: the computer's own kind of a turn it refused ("context"), or empty.
    struct Failed { std::string message; std::string kind; };
    std::variant<Unreachable, Refused, PeerLimit, Failed> v;

    static LinkError unreachable() { return {Unreachable{}}; }
    static LinkError refused(wire::RefusalReason reason, std::string message) { return {Refused{reason, std::move(message)}}; }
    static LinkError peer_limit(std::uint64_t limit) { return {PeerLimit{limit}}; }
    static LinkError failed(std::string message) { return {Failed{std::move(message), {}}}; }
    // The computer's error answer, with its kind.
    static LinkError failed(const wire::resp::Error& error) { return {Failed{error.message, error.kind}}; }
    static LinkError from(const CoreError& error) { return failed(error.message()); }
    static LinkError from(const IoError& error) { return failed(error.text); }

    std::string text() const;
    std::string code() const;
    CoreError into_core() const { return errors::DeviceLink{code(), text()}; }
};

std::string peer_limit_text(std::uint64_t limit);

}  // namespace tolvar::link::peer
