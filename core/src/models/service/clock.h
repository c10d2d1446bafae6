// Helpers of the models service that the model catalogue shares.
#pragma once

namespace tolvar::models::service {

// The wall clock as nanoseconds since 1970-01-01 UTC; 0 when it reads earlier.
unsigned __int128 now_unix_nanos();

}  // namespace tolvar::models::service
