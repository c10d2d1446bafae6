#include "models/hub_address.h"

#include <fmt/format.h>

#include "network/deployment.h"

namespace tolvar::models {

std::string hub_base_address() { return fmt::format("https://{}", network::build_hosts.model_hub_domain); }

std::string hub_file_address(std::string_view repo, std::string_view revision, std::string_view filename) {
    return fmt::format("{}/{}/resolve/{}/{}", hub_base_address(), repo, revision, filename);
}

std::string hub_repo_address(std::string_view repo) { return fmt::format("{}/{}", hub_base_address(), repo); }

}  // namespace tolvar::models
