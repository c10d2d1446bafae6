// Whether the person accepted the terms of the version this build carries:
// the stored `terms_accepted` against the "version" of the legal-facts
// document embedded in the app.
//
// One rule: anything unreadable (the store, the setting, the document)
// counts as not accepted.
#pragma once

#include <string_view>

#include "startup/state.h"

namespace tolvar::quick_ask {

// The legal-facts document of this release.
extern const std::string_view legal_facts;

// Takes and releases the store's lock itself.
bool terms_accepted_now(startup::Store& store);

}  // namespace tolvar::quick_ask
