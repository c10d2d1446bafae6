#include "join.h"

#include "device_link/primitives.h"
#include "frame.h"
#include "pairing.h"
#include "peer.h"
#include "timing.h"

namespace tolvar::link::peer {

std::expected<device_link::PairedDevice, LinkError> pair_join(Dialer& dialer, const device_link::DeviceStore& store,
                                                              const JoinAs& as) {
    auto stream = connect(dialer, false);
    if (!stream) return std::unexpected(stream.error());
    wire::req::Pair request{as.my_name, pairing::client_proof(as.code, as.computer_id, as.my_id), std::nullopt};
    if (as.my_kind) request.kind = std::string(device_link::name_of(*as.my_kind));
    if (auto w = frame::write(*stream->send, wire::Req{request}); !w) return std::unexpected(LinkError::from(w.error()));
    auto reply = frame::read<wire::Resp>(*stream->recv, Clock::now() + timing().first_reply);
    if (!reply) return std::unexpected(LinkError::from(reply.error()));
    if (!*reply) return std::unexpected(LinkError::failed("Your computer answered something unexpected."));
    const auto& resp = **reply;
    if (resp.is<wire::resp::Error>()) return std::unexpected(LinkError::failed(resp.as<wire::resp::Error>().message));
    if (resp.is<wire::resp::Refused>()) {
        const auto& refused = resp.as<wire::resp::Refused>();
        return std::unexpected(LinkError::refused(refused.reason, refused.message));
    }
    if (!resp.is<wire::resp::Paired>()) return std::unexpected(LinkError::failed("Your computer answered something unexpected."));
    const auto& paired = resp.as<wire::resp::Paired>();
    if (!device_link::same_text(paired.confirm, pairing::server_confirm(as.code, as.computer_id, as.my_id)))
        return std::unexpected(LinkError::failed("That is not the computer that showed the code. Nothing was saved."));
    std::optional<device_link::DeviceKind> kind;
    if (paired.kind) kind = device_link::kind_from_text(*paired.kind);
    auto stored = store.add_kind(as.computer_id, device_link::DeviceRole::server, paired.name, std::nullopt, kind);
    if (!stored) return std::unexpected(LinkError::from(stored.error()));
    return std::move(*stored);
}

}  // namespace tolvar::link::peer
