// The back end that puts a verified update package in place of the running
// app; the update install hands it packages whose signature it has checked.
//
// One rule: it is only ever given a package whose signature was verified,
// and it swaps nothing in unless the unpacked build is the offered version.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvar::update_install {

class Installer {
public:
    virtual ~Installer() = default;
    // Success, or a text for the install's "failed" outcome. `version` is
    // the version the feed offered; the signature does not bind it, so the
    // installer holds the unpacked build to it.
    virtual std::expected<void, std::string> install(const std::filesystem::path& package, std::string_view version) = 0;
};

}  // namespace tolvar::update_install
