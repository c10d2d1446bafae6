#include "join.h"

#include <cctype>
#include <charconv>

#include "device_link/primitives.h"
#include "frame.h"
#include "pairing.h"
#include "peer.h"
#include "timing.h"

namespace tolvar::link::peer {

std::uint64_t limit_in(std::string_view message) {
    std::size_t at = 0;
    while (at < message.size()) {
        while (at < message.size() && std::isspace(static_cast<unsigned char>(message[at]))) ++at;
        std::size_t end = at;
        while (end < message.size() && !std::isspace(static_cast<unsigned char>(message[end]))) ++end;
        auto word = message.substr(at, end - at);
        at = end;
        if (!word.empty() && word.front() == '+') word.remove_prefix(1);
        if (word.empty()) continue;
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (ec == std::errc() && ptr == word.data() + word.size()) return value;
    }
    return 5;
}

std::expected<device_link::PairedDevice, LinkError> pair_join(Dialer& dialer, const device_link::DeviceStore& store,
                                                              const JoinAs& as) {
    auto stream = connect(dialer, false);
    if (!stream) return std::unexpected(stream.error());
    wire::req::Pair request{as.my_name, pairing::client_proof(as.code, as.computer_id, as.my_id), std::nullopt};
    if (as.my_kind) request.kind = std::string(device_link::name_of(*as.my_kind));
    // A request that cannot be written has not reached the computer either.
    if (auto w = frame::write(*stream->send, wire::Req{request}); !w) return std::unexpected(LinkError::unreachable());
    auto reply = frame::read<wire::Resp>(*stream->recv, Clock::now() + timing().first_reply);
    // No answer, or one that cannot be read: the computer was not reached.
    if (!reply || !*reply) return std::unexpected(LinkError::unreachable());
    (void)stream->send->finish();
    const auto& resp = **reply;
    if (resp.is<wire::resp::Error>()) return std::unexpected(LinkError::failed(resp.as<wire::resp::Error>().message));
    if (resp.is<wire::resp::Refused>()) {
        const auto& refused = resp.as<wire::resp::Refused>();
        if (refused.reason == wire::RefusalReason::peer_limit_reached)
            return std::unexpected(LinkError::peer_limit(limit_in(refused.message)));
        return std::unexpected(LinkError::refused(refused.reason, refused.message));
    }
    if (!resp.is<wire::resp::Paired>()) return std::unexpected(LinkError::unreachable());
    const auto& paired = resp.as<wire::resp::Paired>();
    if (!device_link::same_text(paired.confirm, pairing::server_confirm(as.code, as.computer_id, as.my_id)))
        return std::unexpected(LinkError::failed("That is not the computer that showed the code. Nothing was saved."));
    std::optional<device_link::DeviceKind> kind;
    kind = device_link::kind_from_text(paired.kind ? std::optional<std::string_view>(*paired.kind) : std::nullopt);
    std::optional<std::string> addr = as.addr_hint ? as.addr_hint() : std::nullopt;
    auto stored = store.add_kind(as.computer_id, device_link::DeviceRole::server, paired.name, addr, kind);
    if (!stored) return std::unexpected(LinkError::from(stored.error()));
    return std::move(*stored);
}

}  // namespace tolvar::link::peer
