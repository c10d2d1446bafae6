#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvar::shell::system_opener {

// An address the page may hand to the browser: "https://" and a host, one
// line of printable UTF-8 with no spaces.
bool is_https_link(std::string_view url);

// Hands the address to the desktop's opener without waiting for it; false
// when the opener could not be started.
bool open_with_system(const std::string& url);

// Starts the program (looked up on the search path) with these arguments
// without waiting for it; false when it could not be started.
bool start_program(const std::vector<std::string>& args);

}  // namespace tolvar::shell::system_opener
