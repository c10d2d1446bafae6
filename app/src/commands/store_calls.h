// What the thin store commands share: one call on the shared connection,
// its value made JSON, and the write gate start-up keeps.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "ipc/failure.h"
#include "ipc/host.h"
#include "startup/state.h"

namespace tolvar::commands {

// Runs `call` with the store's connection held and answers its value.
template <class F>
ipc::Outcome on_store(startup::Store& store, F&& call) {
    auto answer = store.db->with_conn_mut([&](db::Connection& conn) -> Result<json::Value> { return call(conn); });
    if (!answer) return ipc::core_failure(std::move(answer).error());
    return std::move(*answer);
}

// The refusal while start-up keeps writes shut, else nothing.
inline std::optional<ipc::CommandFailure> write_gate(startup::Startup& startup, startup::Store& store) {
    if (auto refusal = startup.write_readiness(store)) return ipc::CommandFailure(startup::write_blocked(*refusal));
    return std::nullopt;
}

// A service the app makes once its store is open, or "the store is unavailable" before that.
template <class Service>
ipc::Expected<std::shared_ptr<Service>> made(const std::shared_ptr<Service>& service) {
    if (!service) return ipc::core_failure(CoreError(errors::StoreUnavailable{}));
    return service;
}

}  // namespace tolvar::commands
