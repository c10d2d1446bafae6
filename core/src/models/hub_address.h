// Addresses on the model hub: its https origin is a value of the build, and
// every file address is built here from repository, commit and file name, so
// the catalogue's check and the hub's rows cannot disagree.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::models {

// "https://{hub domain}", no trailing "/".
std::string hub_base_address();
// "{base}/{repo}/resolve/{revision}/{filename}", the values put in as they are.
std::string hub_file_address(std::string_view repo, std::string_view revision, std::string_view filename);
// "{base}/{repo}".
std::string hub_repo_address(std::string_view repo);

}  // namespace tolvar::models
