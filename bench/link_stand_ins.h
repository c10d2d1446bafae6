// What the link benches stand in for the parts of a computer they do not
// measure: every device paired, every connection admitted, no ledger row.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend.h"
#include "pairs.h"

namespace tolvar::link::bench {

class AllPaired final : public pairs::Pairs {
public:
    bool is_paired(std::string_view) override { return true; }
    std::size_t paired_count() override { return 1; }
    std::expected<void, std::string> add(std::string_view, std::string_view, std::optional<std::string_view>) override { return {}; }
    std::expected<void, std::string> add_kind(std::string_view, std::string_view, std::optional<std::string_view>,
                                              std::optional<tolvar::device_link::DeviceKind>) override { return {}; }
    std::optional<std::string> name_of(std::string_view) override { return "bench"; }
};

class NoRow final : public backend::AuditRow {
public:
    void finish(std::uint64_t, std::uint64_t, bool) override {}
};

class Admits final : public backend::Audit {
public:
    std::expected<std::unique_ptr<backend::AuditRow>, std::uint8_t> admit(std::string_view, std::uint8_t) override {
        return std::make_unique<NoRow>();
    }
    std::expected<std::unique_ptr<backend::AuditRow>, bool> chat_use(std::string_view) override {
        return std::make_unique<NoRow>();
    }
};

}  // namespace tolvar::link::bench
