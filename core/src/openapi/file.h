// The OpenAPI file the person picked, read the way the import command
// reads it: a ".json" name, at most 2 MiB, UTF-8 text.
#pragma once

#include <string>

#include "core_error.h"

namespace tolvar::openapi {

struct PickedFile {
    std::string name;  // the last path component as given, capitals kept
    std::string text;
};

// The first refusal, each with key "api.file".
Result<PickedFile> read_picked_file(const std::string& path);

}  // namespace tolvar::openapi
