// Things that are not files, planted at a name a program means to write a
// file at: a FIFO (which a blocking open waits on for good), a folder, a
// socket and a link to a device.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tolvar::testing {

struct Planted {
    std::string_view what;   // for a failure's message
    std::string_view found;  // the kind the program names it by: "fifo", "folder", "socket", "device"
    void (*plant)(const std::filesystem::path&);
};
const std::vector<Planted>& planted_kinds();

}  // namespace tolvar::testing
