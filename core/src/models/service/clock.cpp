/*
 * Widens the system clock's signed nanosecond count to 128 unsigned bits, turning negative counts
 * into 0 instead of wrapping them.
 */
#include "models/service/clock.h"

#include <chrono>

namespace tolvar::models::service {

unsigned __int128 now_unix_nanos() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

}  // namespace tolvar::models::service
