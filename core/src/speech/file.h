// speech::file: what the speech side knows of a file from its name alone.
#pragma once

#include <string_view>

namespace tolvar::speech::file {

// A recording by its name's ending (".m4a", ".mp3", ".wav", …), any case.
bool is_audio_file_name(std::string_view name);

}  // namespace tolvar::speech::file
