// The audio file decoder's bridge functions, answered by the file readers'
// module; without it no file can be decoded.
#include "bridge/speech.h"
#include "formats/decoders.h"

extern "C" {

std::int32_t tolvar_audio_decode_file(const char* path, std::int64_t max_seconds, float** samples_out,
                                      std::ptrdiff_t* count_out) {
    if (samples_out) *samples_out = nullptr;
    if (count_out) *count_out = 0;
    const auto* readers = tolvar::formats::decoders();
    if (!readers) return -1;
    return readers->audio_decode_file(path, max_seconds, samples_out, count_out);
}

std::int64_t tolvar_audio_file_duration_ms(const char* path) {
    const auto* readers = tolvar::formats::decoders();
    return readers ? readers->audio_file_duration_ms(path) : -1;
}

void tolvar_audio_free_pcm(float* samples, std::ptrdiff_t count) {
    // Floats are only ever handed out by a loaded module.
    if (samples) tolvar::formats::decoders()->audio_free_pcm(samples, count);
}
}
