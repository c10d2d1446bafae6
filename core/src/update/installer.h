// The back end that puts a verified update package in place of the running
// app; the update install hands it packages whose signature it has checked.
//
// One rule: it is only ever given a package whose signature was verified.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tolvar::update_install {

class Installer {
public:
    virtual ~Installer() = default;
    // Success, or a text for the install's "failed" outcome.
    virtual std::expected<void, std::string> install(const std::filesystem::path& package) = 0;
};

}  // namespace tolvar::update_install
