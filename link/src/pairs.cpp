/*
 * Answers the host's questions about paired devices from the device store, looking only at rows
 * with the client role, so a device stored under another role does not count as paired here. Store
 * errors become plain answers on reads and message texts on writes.
 */
#include "pairs.h"

#include <algorithm>

namespace tolvar::link::pairs {

using device_link::DeviceRole;

bool StorePairs::is_paired(std::string_view key) { return store_.is_paired(key, DeviceRole::client).value_or(false); }

std::size_t StorePairs::paired_count() {
    // Lists without a role filter; the count below picks out the clients.
    auto rows = store_.list(std::nullopt);
    if (!rows) return 0;
    return static_cast<std::size_t>(
        std::ranges::count_if(*rows, [](const auto& d) { return d.role == DeviceRole::client; }));
}

std::expected<void, std::string> StorePairs::add(std::string_view key, std::string_view name,
                                                 std::optional<std::string_view> addr) {
    // No kind is given, so the store is told none.
    return add_kind(key, name, addr, std::nullopt);
}

std::expected<void, std::string> StorePairs::add_kind(std::string_view key, std::string_view name,
                                                      std::optional<std::string_view> addr,
                                                      std::optional<device_link::DeviceKind> kind) {
    auto stored = store_.add_kind(key, DeviceRole::client, name, addr, kind);
    if (!stored) return std::unexpected(stored.error().message());
    return {};
}

std::optional<std::string> StorePairs::name_of(std::string_view key) {
    auto found = store_.get(key, DeviceRole::client);
    // The first test catches a store error, the second a key with no client row.
    if (!found || !*found) return std::nullopt;
    return (*found)->name;
}

bool StorePairs::is_paused(std::string_view key) { return device_link::client_paused(*store_.db(), key); }

}  // namespace tolvar::link::pairs
