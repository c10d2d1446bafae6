// Storage custody: what this computer does to keep the data folder private.
// On Linux: the folder sits on a dm-crypt (LUKS) device, the GNOME screen
// lock engages within 300 s, and the folder carries a CACHEDIR.TAG, which
// Linux backup tools honour by leaving it out. The check changes nothing.
// The system programs asked get one short deadline between them and run side
// by side; a fact whose program did not answer in time (or at all) is
// unknown, which no more verifies the folder than a "no" does.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace tolvar::startup::storage_custody {

struct CustodyState {
    bool applicable = false;
    std::optional<bool> encryption_on = false;   // nothing: unknown, null in JSON
    std::optional<bool> screen_lock_ok = false;  // nothing: unknown, null in JSON
    bool backup_excluded = false;

    // Every fact holds: writes may go ahead under storage protection.
    bool verified() const {
        return applicable && encryption_on.value_or(false) && screen_lock_ok.value_or(false) && backup_excluded;
    }
    json::Value to_json() const;
    friend bool operator==(const CustodyState&, const CustodyState&) = default;
};

// Runs a system program (argv only, never a shell) and answers its standard
// output, or nothing when it failed, timed out or printed non-UTF-8. The
// check calls it from several threads at once.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The time every program of one check has in all, from the check's start.
inline constexpr std::chrono::milliseconds answer_deadline{1500};

// Each run gets what is left until the deadline; past it, none starts.
class RealCommandRunner : public CommandRunner {
public:
    explicit RealCommandRunner(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}
    std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) override;

private:
    std::chrono::steady_clock::time_point deadline_;
};

inline constexpr std::string_view cachedir_signature = "Signature: 8a477f597d28d172789f06886806bc55";

CustodyState check(const std::filesystem::path& data_folder);
CustodyState check(const std::filesystem::path& data_folder, CommandRunner& runner);

}  // namespace tolvar::startup::storage_custody
