// What every transport shares: it turns its own framing into Calls for
// Host::invoke, names the calling window itself (never trusting the page to
// say), and gives each loaded page a Page that channels stream to.
#pragma once

#include <memory>
#include <string>

#include "ipc/host.h"

namespace tolvar::ipc {

class Transport {
public:
    virtual ~Transport() = default;
    // Stops taking calls; calls already taken are still answered.
    virtual void stop() = 0;
};

}  // namespace tolvar::ipc
