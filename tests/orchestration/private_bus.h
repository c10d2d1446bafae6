// A D-Bus bus of a test's own, with no service activation, so a Secret
// Service (or a stand-in for logind) runs on it only once the test starts one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tolvar::testing {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty when dbus-daemon could not be started.
    const std::string& address() const { return address_; }
    // Starts gnome-keyring's Secret Service on this bus, unlocked, keeping its
    // keyrings in a throwaway folder. False when it did not come up.
    bool start_secret_service();
    // Starts python3-dbusmock's logind on this bus, answering as the system
    // bus's org.freedesktop.login1. False when it did not come up.
    bool start_logind_mock();
    // Starts python3-dbusmock with a template (a name or a file), answering
    // on this bus as the session or the system bus, until `name` is owned.
    bool start_mock(const std::string& template_name, bool system, const std::string& name);
    bool name_has_owner(const std::string& name) const;
    // A connection of the test's own to this bus (unref it); null with the
    // reason in error when it could not be made.
    GDBusConnection* connect(std::string& error) const;

private:

    TempDir dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::vector<pid_t> mock_pids_;
};

}  // namespace tolvar::testing
