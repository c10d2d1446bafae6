#include "shell/geometry.h"

#include "settings/store.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>



namespace tolvar::shell {

Rect fit_to_monitor(const Monitor& monitor, std::uint32_t width, std::uint32_t height,
                    std::optional<Position> position, double scale) {
    double s = std::isnormal(scale) && scale > 0 ? scale : 1.0;
    auto min_w = static_cast<std::uint32_t>(std::lround(minimum_width * s));
    auto min_h = static_cast<std::uint32_t>(std::lround(minimum_height * s));
    // The monitor's size wins over the minimum.
    std::uint32_t w = std::min(std::max(width, min_w), monitor.width);
    std::uint32_t h = std::min(std::max(height, min_h), monitor.height);
    Rect r{0, 0, w, h};
    auto left = static_cast<std::int64_t>(monitor.x);
    auto top = static_cast<std::int64_t>(monitor.y);
    if (position) {
        std::int64_t max_x = left + monitor.width - w;
        std::int64_t max_y = top + monitor.height - h;
        r.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(position->x, left, max_x));
        r.y = static_cast<std::int32_t>(std::clamp<std::int64_t>(position->y, top, max_y));
    } else {
        r.x = static_cast<std::int32_t>(left + (static_cast<std::int64_t>(monitor.width) - w) / 2);
        r.y = static_cast<std::int32_t>(top + (static_cast<std::int64_t>(monitor.height) - h) / 2);
    }
    return r;
}

std::vector<Monitor> primary_first(std::vector<Monitor> monitors, std::optional<Monitor> primary) {
    if (!primary) return monitors;
    auto same_place = [&](const Monitor& m) {
        return m.x == primary->x && m.y == primary->y && m.width == primary->width && m.height == primary->height;
    };
    auto it = std::find_if(monitors.begin(), monitors.end(), same_place);
    if (it == monitors.end()) {
        monitors.insert(monitors.begin(), *primary);
    } else {
        std::iter_swap(monitors.begin(), it);
    }
    return monitors;
}

std::optional<Rect> opening_rectangle(const std::vector<Monitor>& monitors, const std::optional<Geometry>& stored) {
    auto centred_on_primary = [&] {
        const Monitor& m = monitors.front();
        auto w = static_cast<std::uint32_t>(std::lround(m.width * 0.8));
        auto h = static_cast<std::uint32_t>(std::lround(m.height * 0.8));
        return fit_to_monitor(m, w, h, std::nullopt, m.scale);
    };
    if (!monitors.empty() && stored) {
        std::int64_t cx = static_cast<std::int64_t>(stored->x) + stored->width / 2;
        std::int64_t cy = static_cast<std::int64_t>(stored->y) + stored->height / 2;
        for (const Monitor& m : monitors) {
            if (cx >= m.x && cx < static_cast<std::int64_t>(m.x) + m.width && cy >= m.y &&
                cy < static_cast<std::int64_t>(m.y) + m.height) {
                return fit_to_monitor(m, stored->width, stored->height, Position{stored->x, stored->y}, m.scale);
            }
        }
        return centred_on_primary();
    }
    if (!monitors.empty()) return centred_on_primary();
    if (stored) return Rect{stored->x, stored->y, stored->width, stored->height};
    return std::nullopt;
}

GeometryStore setting_geometry_store(db::SharedChatDb db) {
    // The shell's own gate in front of the shared connection, so a save from
    // the main thread can give up at once instead of waiting for it.
    auto gate = std::make_shared<std::mutex>();
    auto take = [gate](Access access) {
        std::unique_lock lock(*gate, std::defer_lock);
        if (access == Access::wait) {
            lock.lock();
        } else {
            (void)lock.try_lock();
        }
        return lock;
    };
    GeometryStore store;
    store.read = [db, take](Access access) -> Result<std::optional<Geometry>> {
        auto lock = take(access);
        if (!lock.owns_lock() || !db) return std::unexpected(CoreError(errors::StoreUnavailable{}));
        return db->with_conn([](db::Connection& conn) { return settings::SettingsStore(conn).window_state(); });
    };
    store.write = [db, take](const Geometry& g, Access access) -> Result<void> {
        auto lock = take(access);
        if (!lock.owns_lock() || !db) return std::unexpected(CoreError(errors::StoreUnavailable{}));
        return db->with_conn_mut([&](db::Connection& conn) { return settings::SettingsStore(conn).set_window_state(g); });
    };
    return store;
}

}  // namespace tolvar::shell
