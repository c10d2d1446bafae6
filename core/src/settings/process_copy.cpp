/*
 * Keeps one atomic flag, so threads can read and set it without a lock.
 */
#include "settings/process_copy.h"

#include <atomic>

namespace tolvar::settings::process_copy {
namespace {
std::atomic<bool> unmasked{false};
}

bool send_personal_data_unmasked() { return unmasked.load(); }
void set_send_personal_data_unmasked(bool on) { unmasked.store(on); }

}  // namespace tolvar::settings::process_copy
