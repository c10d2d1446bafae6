// Leptonica's bitmaps, owned: the page renderer makes them, recognition reads them.
#pragma once

#include <leptonica/allheaders.h>

#include <memory>

namespace tolvar::formats {

struct PixDeleter {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

}  // namespace tolvar::formats
