// Pictures made byte by byte: a grey PNG of any claimed size, with or
// without its pixels, for the readers that must judge a header alone.
#pragma once

#include <cstdint>
#include <string>

namespace tolvar::testing {

// A grey PNG of side × side; with `pixels` every row is there (all black,
// which deflates to about a thousandth), else the header and 12 bytes.
std::string square_png(std::uint32_t side, bool pixels);

}  // namespace tolvar::testing
