// The rules of an assistant record's columns, for its store, sync and
// restore alike.
#pragma once

#include "records/checks.h"

namespace tolvar::assistants {

extern const records::Table assistant_rules;

}  // namespace tolvar::assistants
