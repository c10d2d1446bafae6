// The asking device's side of a chat on a paired computer: one request id
// per reply, at most five attempts, a resume from the bytes already held,
// every text piece checked for its place and the end for its length, and a
// watcher that sends a stop as soon as one is asked for.
//
// One rule: text handed to the sink is never handed again; a retry after the
// computer accepted asks only for what follows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "chat/remote.h"
#include "dialer.h"
#include "link_error.h"
#include "providers/types.h"
#include "wire.h"

namespace tolvar::link::peer {

inline constexpr int max_attempts = 5;

struct Outcome {
    std::string finish;
    std::uint32_t tokens = 0;
};

std::expected<Outcome, LinkError> stream_reply(Dialer& dialer, const chat::remote::RemoteRequest& request,
                                               const providers::CancelPair& stop, chat::remote::RemoteSink& sink);

// One try, or with `resume` four spaced tries.
std::expected<Duplex, LinkError> connect(Dialer& dialer, bool resume);

struct Hello {
    std::string name;
    std::vector<wire::ModelInfo> models;
};
std::expected<Hello, LinkError> hello(Dialer& dialer, std::string_view my_name);

// The picture pieces of one base64 text: each at most max_piece characters.
std::vector<std::string_view> picture_pieces(std::string_view base64);

}  // namespace tolvar::link::peer
