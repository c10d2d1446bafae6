// Whether a row's id may name a file in a folder of the app's own: the one
// check before any id reaches a path, whoever builds it (a document's stored
// copy, its removal when forgotten, the cleanups).
#pragma once

#include <string_view>

namespace tolvar::memory {

// Non-empty, only ASCII letters, digits, "-" and "_": never a separator, a
// dot or a byte past ASCII, so never "..", a hidden file or another folder.
constexpr bool is_file_name_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace tolvar::memory
