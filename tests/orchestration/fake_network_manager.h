// A stand-in for NetworkManager on a test's own bus: it owns
// "org.freedesktop.NetworkManager" and serves the manager object's State,
// Connectivity and Metered as GIO's network monitor reads them, announcing
// each change the way NetworkManager does (the standard PropertiesChanged
// and the manager interface's own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvar::testing {

// NetworkManager's numbers for the values GIO reads.
inline constexpr std::uint32_t nm_state_disconnected = 20;
inline constexpr std::uint32_t nm_state_connected_global = 70;
inline constexpr std::uint32_t nm_connectivity_full = 4;
inline constexpr std::uint32_t nm_metered_yes = 1;
inline constexpr std::uint32_t nm_metered_no = 2;
inline constexpr std::uint32_t nm_metered_guess_yes = 3;

class FakeNetworkManager {
public:
    // Connects to the bus at `address` and owns the name; check ready().
    FakeNetworkManager(const std::string& address, std::uint32_t metered,
                       std::uint32_t state = nm_state_connected_global);
    ~FakeNetworkManager();
    FakeNetworkManager(const FakeNetworkManager&) = delete;
    FakeNetworkManager& operator=(const FakeNetworkManager&) = delete;

    // False with the reason when it could not take the name.
    bool ready() const;
    const std::string& error() const;
    void set_metered(std::uint32_t metered);
    void set_state(std::uint32_t state);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvar::testing
