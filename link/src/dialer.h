// How a device reaches one paired computer: open a request stream on the
// cached connection (dialling when there is none), drop that connection,
// name the computer, and tell whether it closed the last one as paused.
#pragma once

#include <string>

#include "stream.h"

namespace tolvar::link::peer {

class Dialer {
public:
    virtual ~Dialer() = default;
    // permission_denied when the ledger gate refuses the connection.
    virtual Io<Duplex> open() = 0;
    // Never waits: does nothing while another call holds the connection.
    virtual void reset() = 0;
    virtual std::string peer() const = 0;
    virtual bool paused() const = 0;
};

}  // namespace tolvar::link::peer
