#include "memory/proposals.h"

namespace tolvar::memory {

// No candidate is ever written by this build, so none can be pending.
Result<std::uint64_t> reject_thread_candidates_tx(db::Connection&, std::string_view) { return 0; }

}  // namespace tolvar::memory
