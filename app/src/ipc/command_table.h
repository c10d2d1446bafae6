// The command vocabulary of the app: every name the dispatcher accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolvar::ipc {

enum class CommandKind : std::uint8_t {
    sync,        // runs on the thread that delivers the call
    async_task,  // runs as a task of the command runtime
    // Runs as sync does, on the one delivery thread that takes calls in the
    // order they came: one record's reads and writes, which a page sends in
    // a row and must see applied and answered in that order.
    in_order,
};

// The area whose code answers the command.
enum class Owner : std::uint8_t {
    shell,                   // app shell and start-up
    command_layer,           // app-level commands
    models_engine_settings,  // models, engine and settings commands
    conversation_memory,     // conversation and memory commands
    network_link_sync,       // network, device link, sync and extensions commands
    local_api,               // local API commands
};

// The one window whose pages may call a command.
enum class Window : std::uint8_t { main, quick_ask };

std::string_view window_label(Window);
// The area, as the not-yet-built answer names it.
std::string_view owner_task(Owner);

struct CommandInfo {
    std::string_view name;
    CommandKind kind;
    Owner owner;
    Window window;
};

inline constexpr std::size_t command_count = 361;
inline constexpr std::size_t min_command_length = 7;
inline constexpr std::size_t max_command_length = 33;

std::span<const CommandInfo> command_table();
// Exact, case-sensitive match; nothing for names outside 7..33 bytes.
const CommandInfo* find_command(std::string_view name);

}  // namespace tolvar::ipc
