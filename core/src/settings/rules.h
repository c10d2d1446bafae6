// The rules of a stored setting: its name, its JSON text within the
// setters' bound, and the value read by its own setter's rules.
#pragma once

#include "records/checks.h"

namespace tolvar::settings {

extern const records::Table setting_rules;

}  // namespace tolvar::settings
