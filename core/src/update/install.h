// Downloads an offered update package to the updates folder, checks its
// minisign signature against the key built into the app and hands it to the
// installer.
//
// One rule: no byte of a package reaches the installer unless its signature
// holds; a package that fails any step is deleted, and a stale one (over an
// hour old) is swept by the next install.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "egress/interfaces.h"
#include "update/check.h"
#include "update/installer.h"

namespace tolvar::update_install {

using update_check::Platform;
using update_check::UpdatePackage;

// The maker's update signing key, minisign public-key text.
extern const std::string_view built_in_public_key;
// The key this run checks packages against: the built-in one, or in test
// builds the one in TOLVAR_TEST_UPDATE_KEY.
std::string public_key();

struct InstallOutcome {
    enum class Kind : std::uint8_t { Installed, Declined, BadSignature, Failed };
    Kind kind = Kind::Failed;
    // Failed by the installer on a build it cannot swap: its text.
    std::optional<std::string> detail;
    // Failed as something other than a file sat at the package's name: what
    // ("fifo", "folder", ...), for the page to say in its own words.
    std::optional<std::string> found;
};
std::string_view wire_word(InstallOutcome::Kind kind);
inline constexpr std::string_view bad_signature_sentence = "This update is not signed by Tolvar. It was not installed.";

// The minisign signature text of a feed's signature field (the text itself
// or its base64 form), or none.
std::optional<std::string> minisign_text(std::string_view signature);
bool verify_package_file(const std::filesystem::path& file, std::string_view signature, std::string_view public_key);

class PackageFile final : public egress::Sink {
public:
    static constexpr std::uint64_t default_limit = 536870912;  // 512 MiB
    PackageFile(int fd, std::uint64_t limit = default_limit) : fd_(fd), limit_(limit) {}
    egress::Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override;
    egress::Fetched<> chunk(std::string_view bytes) override;
    std::uint64_t written() const { return written_; }

private:
    int fd_;
    std::uint64_t limit_;
    std::uint64_t written_ = 0;
};

// Deletes "update-*.pkg" files modified more than an hour before now from
// the open folder `folder`, each removed from it as it stands, no link followed.
void sweep_stale(int folder);

class UpdateInstall {
public:
    UpdateInstall(egress::SharedTransport transport, std::shared_ptr<Installer> installer,
                  std::filesystem::path folder, Platform platform);
    InstallOutcome install(const UpdatePackage& package) const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    egress::SharedTransport transport_;
    std::shared_ptr<Installer> installer_;
    std::filesystem::path folder_;
    Platform platform_;
    std::string public_key_;
};

}  // namespace tolvar::update_install
