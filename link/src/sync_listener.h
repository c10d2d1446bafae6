// What the endpoint hands each bidirectional stream of a "tolvar/sync/1"
// connection to. The endpoint admits nothing for sync: the session that
// runs on the stream authenticates the other device itself.
#pragma once

#include <string>

#include "stream.h"

namespace tolvar::link::endpoint {

class SyncListener {
public:
    virtual ~SyncListener() = default;
    // Runs one sync session, as the listening side, on `stream`; the
    // endpoint calls it on a task of its own and never waits for it.
    // `remote_key` is the other device's key as 64 lower-case hex digits.
    // False: the session was not admitted, and the endpoint closes the whole
    // connection "not allowed" rather than leave it open for more streams.
    virtual bool serve(std::string remote_key, Duplex stream) = 0;
};

}  // namespace tolvar::link::endpoint
