// Process-wide copies of settings that code without a store handle reads
// (the gated transport): kept current whenever settings are loaded or
// applied; each is off until then.
#pragma once

namespace tolvar::settings::process_copy {

bool send_personal_data_unmasked();
void set_send_personal_data_unmasked(bool on);

}  // namespace tolvar::settings::process_copy
