// The memory commands: reviewing a document's candidates (list, decide,
// accept, release, keep a brought one, close the review, the last run's
// tally), and reading a document into candidates and stopping that.
//
// One rule: writing commands ask the write gate first, then run one core
// call under the store's lock; reading ones skip the gate. The ingestion
// alone takes the lock only around its database steps, never while it reads
// or the model extracts.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::memory {

void register_memory_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::memory
