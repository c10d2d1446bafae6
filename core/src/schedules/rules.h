// The rules of a schedule record's columns, for its store and restore alike.
#pragma once

#include "records/checks.h"

namespace tolvar::schedules {

extern const records::Table schedule_rules;

}  // namespace tolvar::schedules
