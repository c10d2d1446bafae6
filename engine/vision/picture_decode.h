// The engine's decode of one picture of a request: walked first by the rule
// every reader of outside pictures applies (core/src/formats/picture_work),
// then decoded to RGB by its own copy of the llama.cpp source's stb_image,
// ending at the request's deadline or at its stop flag. Its own file so the fuzz program
// of the engine's decoder runs this very path; plain C++17, as the add-on is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvar::vision {

struct DecodedPicture {
    enum class Outcome { decoded, refused, stopped, late, failed };
    Outcome outcome = Outcome::failed;
    // The end of a sentence that begins with the picture, when refused.
    std::string words;
    int width = 0, height = 0;
    // Three channels a pixel, width × height of them; freed with free_picture.
    unsigned char* rgb = nullptr;
    long long ms = 0;
};

// `stop` may be null; a non-zero value there ends the decode at its next read.
DecodedPicture decode_picture(const unsigned char* data, std::size_t size, const std::int32_t* stop,
                              std::chrono::steady_clock::time_point deadline);

void free_picture(DecodedPicture& picture);

}  // namespace tolvar::vision
