// The main window on screen: opened at its restored geometry, its geometry
// saved 500 ms after the last move or resize, and what closing it does.
// Window calls run on the main thread; the store is only waited for off it.
#pragma once

#include <atomic>

#include "shell/geometry.h"

typedef struct _GtkWidget GtkWidget;

namespace tolvar::shell {

// Process-wide flags read when the main window is asked to close.
inline std::atomic<bool> keep_in_menu_bar{false};
inline std::atomic<bool> tray_installed{false};
// Whether the main window exists, for work off the main thread that only
// applies to it (the download indication).
inline std::atomic<bool> main_window_open{false};

// Creates the hidden main window from the context's definition.
GtkWidget* create_main_window();

void restore_and_show();

// Saves the main window's geometry; Access::if_free skips a busy store.
void save_window_geometry(Access access);
// Hands the window its geometry store once the store is open: the saved
// geometry is applied (the window opened before it could be read) and
// later moves are saved there.
void adopt_geometry_store(GeometryStore store);

std::vector<Monitor> current_monitors();

}  // namespace tolvar::shell
