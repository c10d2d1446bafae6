/*
 * Leaves small files in the folder named by TOLVAR_TEST_ENGINE_NOTES so that another process can
 * follow the engine. Two notes are snapshots, replaced whole on each call through a temporary file
 * and a rename; the other two are logs that grow by one line per call. The folder is looked up on
 * each call, and without it nothing is written. A failed write is not reported to the caller.
 */
#include "engine/test_notes.h"

#if TOLVAR_TEST_HOOKS

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

namespace tolvar::engine::test_notes {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> notes_folder() {
    const char* folder = std::getenv("TOLVAR_TEST_ENGINE_NOTES");
    if (!folder || !*folder) return std::nullopt;
    return fs::path(folder);
}

// Written beside, then renamed, so a reader never sees half a note.
void write_note(std::string_view name, std::string_view text) {
    auto folder = notes_folder();
    if (!folder) return;
    const fs::path target = *folder / name;
    const fs::path partial = *folder / (std::string(name) + ".tmp");
    {
        // The block ends the stream's life, which flushes and closes the file before the rename
        // puts it in place.
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out) return;
    }
    std::error_code ec;
    fs::rename(partial, target, ec);
}

}  // namespace

void note_endpoint(const EngineEndpoint& endpoint) {
    json::Value note{{"port", endpoint.port}, {"apiKey", endpoint.api_key}};
    note["socket"] = json::or_null(endpoint.socket_path);
    write_note("endpoint.json", note.dump());
}

void note_chat_body(std::string_view body) {
    // Callers share one ".tmp" name, so two at once could mix their bytes in it.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    write_note("chat-request.json", body);
}

void note_slot_restore(std::string_view file_name) {
    auto folder = notes_folder();
    if (!folder) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::ofstream out(*folder / "slot-restores", std::ios::binary | std::ios::app);
    out << file_name << '\n';
}

void note_speech_model_load(std::string_view file_name) {
    auto folder = notes_folder();
    if (!folder) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::ofstream out(*folder / "speech-loads", std::ios::binary | std::ios::app);
    out << file_name << '\n';
}

}  // namespace tolvar::engine::test_notes

#endif
