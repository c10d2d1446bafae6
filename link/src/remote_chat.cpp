#include "remote_chat.h"

namespace tolvar::link::remote {

using chat::remote::RemoteError;
using device_link::DeviceRole;

chat::remote::RemoteError remote_error(const peer::LinkError& error) {
    if (std::holds_alternative<peer::LinkError::Unreachable>(error.v))
        return RemoteError{"unreachable", "Your computer is not reachable."};
    if (auto* failed = std::get_if<peer::LinkError::Failed>(&error.v)) {
        // A question the computer refused for what it asks (too long for the
        // window, instructions past it) keeps that kind: the asking device
        // says what to change, not that the link failed.
        if (chat::remote::is_question_kind(failed->kind)) return RemoteError{failed->kind, failed->message};
        return RemoteError{"link", error.text()};
    }
    return RemoteError{"link_refused", error.text()};
}

PairedComputers::PairedComputers(device_link::DeviceStore store, DialerFor dialer_for, std::string my_name)
    : store_(std::move(store)), dialer_for_(std::move(dialer_for)), my_name_(std::move(my_name)) {}

std::vector<chat::remote::Peer> PairedComputers::peers() {
    auto rows = store_.list(DeviceRole::server);
    if (!rows) return {};
    std::vector<chat::remote::Peer> out;
    std::lock_guard lock(mutex_);
    for (const auto& row : *rows) {
        chat::remote::Peer p{row.key, row.name, false, {}};
        if (auto it = listed_.find(row.key); it != listed_.end()) {
            p.reachable = it->second.reachable;
            for (const auto& m : it->second.models) p.models.push_back({m.id, m.name, m.tps});
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::expected<void, RemoteError> PairedComputers::check(std::string_view device, std::string_view) {
    if (store_.is_paired(device, DeviceRole::server).value_or(false)) return {};
    return std::unexpected(RemoteError{"link", "That device is not paired."});
}

std::optional<chat::remote::RemoteMarks> PairedComputers::marks(std::string_view device, std::string_view model) {
    std::lock_guard lock(mutex_);
    auto it = listed_.find(device);
    if (it == listed_.end()) return std::nullopt;
    for (const auto& m : it->second.models)
        if (m.id == model)
            return chat::remote::RemoteMarks{m.vision.value_or(false), m.can_think.value_or(false),
                                             m.thinking_default.value_or(false)};
    return std::nullopt;
}

std::expected<chat::remote::RemoteFinish, RemoteError> PairedComputers::stream(const chat::remote::RemoteRequest& request,
                                                                               const providers::CancelPair& stop,
                                                                               chat::remote::RemoteSink& sink) {
    auto dialer = dialer_for_(request.device);
    if (!dialer) return std::unexpected(remote_error(dialer.error()));
    auto outcome = peer::stream_reply(**dialer, request, stop, sink);
    if (!outcome) return std::unexpected(remote_error(outcome.error()));
    return chat::remote::RemoteFinish{outcome->finish, outcome->tokens};
}

std::expected<peer::Hello, peer::LinkError> PairedComputers::refresh(std::string_view key) {
    auto dialer = dialer_for_(key);
    if (!dialer) return std::unexpected(dialer.error());
    auto answer = peer::hello(**dialer, my_name_);
    std::lock_guard lock(mutex_);
    auto& listed = listed_[std::string(key)];
    listed.reachable = answer.has_value();
    if (answer) listed.models = answer->models;
    return answer;
}

}  // namespace tolvar::link::remote
