// The host's view of the devices paired with this computer (role client),
// and its implementation over the core's device store.
//
// One rule: reads never fail towards the host (a store error reads as not
// paired, none, or 0); writes answer the error's text.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "device_link/store.h"

namespace tolvar::link::pairs {

class Pairs {
public:
    virtual ~Pairs() = default;
    virtual bool is_paired(std::string_view key) = 0;
    virtual std::size_t paired_count() = 0;
    virtual std::expected<void, std::string> add(std::string_view key, std::string_view name,
                                                 std::optional<std::string_view> addr) = 0;
    virtual std::expected<void, std::string> add_kind(std::string_view key, std::string_view name,
                                                      std::optional<std::string_view> addr,
                                                      std::optional<device_link::DeviceKind> kind) = 0;
    virtual std::optional<std::string> name_of(std::string_view key) = 0;
    // Paired, but paused by the person: not served until resumed.
    virtual bool is_paused(std::string_view) { return false; }
};

class StorePairs final : public Pairs {
public:
    explicit StorePairs(device_link::DeviceStore store) : store_(std::move(store)) {}
    bool is_paired(std::string_view key) override;
    std::size_t paired_count() override;
    std::expected<void, std::string> add(std::string_view key, std::string_view name,
                                         std::optional<std::string_view> addr) override;
    std::expected<void, std::string> add_kind(std::string_view key, std::string_view name,
                                              std::optional<std::string_view> addr,
                                              std::optional<device_link::DeviceKind> kind) override;
    std::optional<std::string> name_of(std::string_view key) override;
    bool is_paused(std::string_view key) override;

private:
    device_link::DeviceStore store_;
};

}  // namespace tolvar::link::pairs
