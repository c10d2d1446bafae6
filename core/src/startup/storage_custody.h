// Storage custody: what this computer does to keep the data folder private.
// On Linux: the folder sits on a dm-crypt (LUKS) device, the GNOME screen
// lock engages within 300 s, and the folder carries a CACHEDIR.TAG, which
// Linux backup tools honour by leaving it out. The check changes nothing; a
// desktop that answers none of this reads as false.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace tolvar::startup::storage_custody {

struct CustodyState {
    bool applicable = false;
    bool encryption_on = false;
    bool screen_lock_ok = false;
    bool backup_excluded = false;

    json::Value to_json() const;
    friend bool operator==(const CustodyState&, const CustodyState&) = default;
};

// Runs a system program (argv only, never a shell) and answers its standard
// output, or nothing when it failed, timed out or printed non-UTF-8.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

class RealCommandRunner : public CommandRunner {
public:
    std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) override;
};

inline constexpr std::string_view cachedir_signature = "Signature: 8a477f597d28d172789f06886806bc55";

CustodyState check(const std::filesystem::path& data_folder);
CustodyState check(const std::filesystem::path& data_folder, CommandRunner& runner);

}  // namespace tolvar::startup::storage_custody
