// Things that are no file, planted at a name a reader will open: a FIFO
// (which a blocking open waits on for good), a folder, a link to a device
// and a socket. A reader must refuse each by what it is, at once.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "regular_file.h"

namespace tolvar::testing {

// Each fails the calling test when the name could not be made.
void plant_fifo(const std::filesystem::path& at);
void plant_folder(const std::filesystem::path& at);
void plant_device_link(const std::filesystem::path& at);  // a link to /dev/zero
// A UNIX socket bound at the name; nothing listens on it once this returns.
void plant_socket(const std::filesystem::path& at);

struct PlantedKind {
    std::string name;  // "a FIFO", for a failure's words
    void (*plant)(const std::filesystem::path&);
    NotRegularKind found;  // what the bounded reader says it found there
};

// The four, in this order: a FIFO, a folder, a link to /dev/zero, a socket.
const std::vector<PlantedKind>& planted_kinds();

}  // namespace tolvar::testing
