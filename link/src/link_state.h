// The link's live objects: whether this device serves, the dialer of each
// paired computer and the QUIC endpoint, all behind the one fair async lock
// that every link body takes first, so no body sees another half done.
//
// Lock order: this lock first; the shared state's and the pairing offers'
// mutexes only briefly inside it, never across a wait; observers are told
// only after it is released.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "async_lock.h"
#include "runtime.h"

namespace tolvar::link::host {
class Host;
}
namespace tolvar::link::endpoint {
class EndpointDialer;
}  // namespace tolvar::link::endpoint
namespace tolvar::link::quic {
class Endpoint;
}
namespace tolvar::link {
class Tasks;
}

namespace tolvar::link::service {

struct Serving {
    std::shared_ptr<host::Host> host;
    // The accept loop's thread and those of its connections and streams:
    // they block on the endpoint, so they stay off the runtime's two workers.
    std::shared_ptr<Tasks> accept;
    // Absent when the responder's port could not be bound.
    std::optional<runtime::Task> responder;
};

struct LinkState {
    std::optional<Serving> serving;
    // By the paired computer's key text; each belongs to `endpoint`.
    std::map<std::string, std::shared_ptr<endpoint::EndpointDialer>> dialers;
    std::shared_ptr<quic::Endpoint> endpoint;
};

using LinkStateLock = runtime::AsyncMutex<LinkState>;

// Whether a serving record is there; changes nothing.
inline asio::awaitable<bool> is_serving(LinkStateLock& state) {
    auto guard = co_await state.lock();
    co_return guard && (*guard)->serving.has_value();
}

}  // namespace tolvar::link::service
