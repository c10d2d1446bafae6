// Another assistant's chat export: the streaming reader of the file, one
// conversation at a time, each read into the person's turns and appended to
// a transcript. A small element cap makes the pass-over path run too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "memory/chat_import.h"

using namespace tolvar::memory;

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path path = [] {
        auto dir = std::filesystem::temp_directory_path() / ("tolvar-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir / "export.json";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string transcript;
    const std::size_t cap = size > 0 && (data[size - 1] & 1) ? 256 : chat_import::element_cap;
    (void)chat_import::read_conversations(
        scratch(),
        [&](const tolvar::json::Value& conversation) {
            if (auto one = chat_import::parse_one(conversation)) chat_import::append_transcript(transcript, *one);
            return true;
        },
        cap);
    if (transcript.size() > chat_import::transcript_cap) __builtin_trap();
    return 0;
}
