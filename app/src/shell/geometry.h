// Main-window geometry: where and how large the window opens, and where its
// stored geometry lives. All numbers are the window's outer frame in
// physical (device) pixels. The rules here are pure so they can be tested
// without a display; window_state.cpp applies them to the real window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "settings/records.h"

namespace tolvar::shell {

// The stored record of setting "window".
using Geometry = settings::WindowState;

struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    bool operator==(const Monitor&) const = default;
};

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Rect&) const = default;
};

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

// The smallest outer size, in logical points, that the window is made.
inline constexpr int minimum_width = 1000;
inline constexpr int minimum_height = 700;

Rect fit_to_monitor(const Monitor& monitor, std::uint32_t width, std::uint32_t height,
                    std::optional<Position> position, double scale);

// The monitor list with the primary first: swapped to the front when it is
// in the list, inserted there when it is not.
std::vector<Monitor> primary_first(std::vector<Monitor> monitors, std::optional<Monitor> primary);

// The outer rectangle for the window at start, or nothing when there is
// neither a monitor nor a stored geometry.
std::optional<Rect> opening_rectangle(const std::vector<Monitor>& monitors, const std::optional<Geometry>& stored);

// Where the geometry is kept. Access::if_free answers at once when the store
// is busy (a save from the main thread must never wait).
enum class Access { wait, if_free };

struct GeometryStore {
    std::function<Result<std::optional<Geometry>>(Access)> read;
    std::function<Result<void>(const Geometry&, Access)> write;
};

// Setting "window" in the shared store, through the settings store.
GeometryStore setting_geometry_store(db::SharedChatDb db);

}  // namespace tolvar::shell
