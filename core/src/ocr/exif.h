// ocr::exif_orientation: the orientation a picture was stored in, read from
// the EXIF block of a JPEG (APP1), a TIFF file or a PNG (eXIf chunk).
#pragma once

#include <cstdint>
#include <span>

namespace tolvar::ocr {

// 1 to 8 as EXIF numbers them; 1 (up) when there is no block, no tag, or a
// value outside 1..8.
int exif_orientation(std::span<const std::uint8_t> picture);

}  // namespace tolvar::ocr
