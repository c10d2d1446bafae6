// Readable failure output for the provider vocabulary.
#pragma once

#include <ostream>

#include "providers/types.h"

namespace tolvar::providers {

inline void PrintTo(const ProviderError& error, std::ostream* out) { *out << "ProviderError(" << error.message() << ")"; }
inline void PrintTo(const FinishReason& reason, std::ostream* out) { *out << reason.debug_text(); }

}  // namespace tolvar::providers
