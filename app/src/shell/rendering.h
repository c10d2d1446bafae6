// How the web view draws and how its web process starts, chosen once before
// GTK and WebKit start.
//
// WebKit composites its layers with GL. On a machine with no GPU that GL is
// Mesa's software rasteriser, which costs the launch time (the GL stack
// loaded and set up in this process and in the web process) and draws
// slower than WebKit's own painter: under Xvfb typing while a reply streams
// lagged twice as long and frames came twice as far apart. There
// compositing is turned off (not under a WebDriver session, whose
// screenshots stall without it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::shell {

// Whether the folder of DRM devices (normally "/dev/dri") holds a render
// node, the device a GPU's GL draws through.
bool has_render_node(const std::filesystem::path& dri_folder);

// Turns WebKit's compositing off when there is no render node, unless the
// environment already says how to composite; the web process inherits it.
// Then GTK and WebKit are also told not to probe for GL, each variable only
// where the environment does not set it already.
void choose_web_rendering(const std::filesystem::path& dri_folder = "/dev/dri");

// The file of a library this process has loaded, by its soname.
std::optional<std::filesystem::path> loaded_library(const char* soname);

// The files this process loaded for the libraries named (sonames split by
// ':'), in that order, as a preload list: the names it has not loaded are
// left out, and nothing is made of a file whose path the loader would split.
std::string preload_list(std::string_view sonames);

// The sonames this program names first in its link, split by ':' (empty
// where the web engine loads none of them).
std::string_view web_early_libraries();

// Before the main view is made: its web and network processes load the
// libraries this program names first in its link (see there) ahead of their
// others, as this program does, unless the environment preloads something
// already.
void preload_web_libraries();

// Just before the main view asks for its page, which starts its web process
// (its network process has started with the view): where that web process
// will draw with Mesa's software GL, the compiler library under it joins
// the preload (see the program's link), behind the two libraries whose
// template copies it would otherwise displace. Only over the app's own
// preload, never the person's.
void preload_web_software_gl();

// Once GTK has started and the main view has started the web engine's
// processes (its web process opens a GTK display of its own, and would
// bring up a GL for it): drops the GL choice and the preload made for those
// starts alone, so the programs the app opens (a browser, say) do not
// inherit them.
void forget_web_start_choices();

}  // namespace tolvar::shell
