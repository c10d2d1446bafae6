// Audio files to 16 kHz mono floats. libsndfile reads WAV, FLAC, OGG and MP3;
// FFmpeg reads what it cannot (m4a, aac). Both measure the length from the
// file's header first, so an over-long file is refused before any decoding.
#include <sndfile.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "formats/decoders.h"
#include "module.h"

namespace tolvar::formats {
namespace {

constexpr int target_rate = 16000;

// Success is zero and the refusals are negative, so a caller tests for decoded and passes any
// other value up unchanged.
enum Code : std::int32_t { decoded = 0, cannot_decode = -1, too_long = -2, out_of_memory = -3 };

// A max_seconds of zero or less means no limit. The limit itself still passes: with 60, a length
// of 60.0 is accepted and 60.01 refused.
bool over_limit(double seconds, std::int64_t max_seconds) {
    return max_seconds > 0 && seconds > static_cast<double>(max_seconds);
}

// Every input channel weighs the same in the one output channel, whatever
// the layout: the mix is the plain average.
struct Resampler {
    SwrContext* swr = nullptr;
    // swr_free accepts a null context, so this also holds when open failed early or was never
    // called.
    ~Resampler() { swr_free(&swr); }

    // Has to succeed before the first feed. The output is packed floats at target_rate in one
    // channel.
    bool open(int channels, AVSampleFormat format, int rate) {
        AVChannelLayout in{}, out{};
        av_channel_layout_default(&in, channels);
        av_channel_layout_default(&out, 1);
        const int rc = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, target_rate, &in, format, rate, 0, nullptr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        if (rc < 0 || !swr) return false;
        // One weight for each input channel: 0.5 and 0.5 for stereo, 1/6 each for six channels. It
        // has to be set after the context is allocated and before swr_init; without it swresample
        // would choose weights by speaker position.
        std::vector<double> matrix(static_cast<std::size_t>(channels), 1.0 / channels);
        if (swr_set_matrix(swr, matrix.data(), channels) < 0) return false;
        return swr_init(swr) >= 0;
    }

    // in: planes (or the one interleaved plane) of `frames` frames; null flushes.
    bool feed(const std::uint8_t* const* in, int frames, std::vector<float>& out) {
        // An upper bound that counts what the resampler still holds from earlier calls. The vector
        // grows by that much, then shrinks to what was really made.
        const int room = swr_get_out_samples(swr, frames);
        if (room < 0) return false;
        const std::size_t at = out.size();
        // The extra float keeps dest on real storage even when room is 0.
        out.resize(at + static_cast<std::size_t>(room) + 1);
        auto* dest = reinterpret_cast<std::uint8_t*>(out.data() + at);
        const int made = swr_convert(swr, &dest, room + 1, const_cast<const std::uint8_t**>(in), frames);
        if (made < 0) return false;
        out.resize(at + static_cast<std::size_t>(made));
        return true;
    }
};

// The samples move to a malloc buffer because audio_free_pcm releases them with free. The two
// outputs are written only on success, and no samples at all counts as a failed decode.
std::int32_t hand_over(std::vector<float>& mono, float** samples_out, std::ptrdiff_t* count_out) {
    if (mono.empty()) return cannot_decode;
    auto* buffer = static_cast<float*>(std::malloc(mono.size() * sizeof(float)));
    if (!buffer) return out_of_memory;
    std::memcpy(buffer, mono.data(), mono.size() * sizeof(float));
    *samples_out = buffer;
    *count_out = static_cast<std::ptrdiff_t>(mono.size());
    return decoded;
}

struct SoundFile {
    SNDFILE* file = nullptr;
    // Zeroed before sf_open runs, as libsndfile requires of the format field when reading.
    SF_INFO info{};
    explicit SoundFile(const char* path) { file = sf_open(path, SFM_READ, &info); }
    ~SoundFile() {
        if (file) sf_close(file);
    }
    // Callers divide by samplerate and size buffers by channels, so they check this first.
    bool usable() const { return file && info.samplerate > 0 && info.channels > 0 && info.frames > 0; }
};

// Expects a usable() sound: the rate divides here and the channel count sizes the block.
std::int32_t decode_with_sndfile(SoundFile& sound, std::int64_t max_seconds, float** samples_out,
                                 std::ptrdiff_t* count_out) {
    const auto& info = sound.info;
    if (over_limit(static_cast<double>(info.frames) / info.samplerate, max_seconds)) return too_long;
    Resampler resampler;
    if (!resampler.open(info.channels, AV_SAMPLE_FMT_FLT, info.samplerate)) return cannot_decode;
    std::vector<float> mono;
    std::vector<float> block(static_cast<std::size_t>(info.channels) * 4096);
    // The expected output length plus a little slack: 441,000 frames at 44,100 Hz reserve 160,016
    // floats. It only saves regrowth, since feed resizes as needed.
    mono.reserve(static_cast<std::size_t>(static_cast<double>(info.frames) * target_rate / info.samplerate) + 16);
    for (;;) {
        // Counts frames, not floats: a full stereo block is 4096 frames in 8192 floats.
        const sf_count_t got = sf_readf_float(sound.file, block.data(), 4096);
        if (got <= 0) break;
        const auto* plane = reinterpret_cast<const std::uint8_t*>(block.data());
        if (!resampler.feed(&plane, static_cast<int>(got), mono)) return cannot_decode;
    }
    // The loop above ends the same way at the end of the file and at a read fault; this tells them
    // apart.
    if (sf_error(sound.file) != SF_ERR_NO_ERROR) return cannot_decode;
    // The resampler holds back a few samples for its filter; the flush adds them to the end.
    if (!resampler.feed(nullptr, 0, mono)) return cannot_decode;
    return hand_over(mono, samples_out, count_out);
}

struct Media {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    // Each of these calls accepts a null pointer, so an open that stopped at any step is cleaned
    // up here too.
    ~Media() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
    bool open(const char* path) {
        if (avformat_open_input(&format, path, nullptr, nullptr) < 0) return false;
        // Reads some packets ahead to fill in stream parameters that the header leaves out.
        if (avformat_find_stream_info(format, nullptr) < 0) return false;
        const AVCodec* decoder = nullptr;
        stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (stream < 0 || !decoder) return false;
        codec = avcodec_alloc_context3(decoder);
        if (!codec || avcodec_parameters_to_context(codec, format->streams[stream]->codecpar) < 0) return false;
        if (avcodec_open2(codec, decoder, nullptr) < 0) return false;
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        return packet && frame && codec->sample_rate > 0 && codec->ch_layout.nb_channels > 0;
    }
    // The length the container's header gives, in seconds.
    std::optional<double> seconds() const {
        const AVStream* s = format->streams[stream];
        // A stream counts in its own time base: 480,000 ticks of 1/48,000 are 10 seconds. The
        // container's figure, used when the stream has none, is in microseconds.
        if (s->duration != AV_NOPTS_VALUE && s->duration > 0) return s->duration * av_q2d(s->time_base);
        if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            return static_cast<double>(format->duration) / AV_TIME_BASE;
        return std::nullopt;
    }
};

// FFmpeg's own messages would go to the terminal; its failures are answer codes here.
void quiet_ffmpeg() {
    // A function-local static, so the level is set once even when threads arrive together.
    static const bool once = (av_log_set_level(AV_LOG_QUIET), true);
    (void)once;
}

std::int32_t decode_with_ffmpeg(const char* path, std::int64_t max_seconds, float** samples_out,
                                std::ptrdiff_t* count_out) {
    quiet_ffmpeg();
    Media media;
    if (!media.open(path)) return cannot_decode;
    if (auto seconds = media.seconds(); seconds && over_limit(*seconds, max_seconds)) return too_long;
    Resampler resampler;
    if (!resampler.open(media.codec->ch_layout.nb_channels, media.codec->sample_fmt, media.codec->sample_rate))
        return cannot_decode;
    // A header without a length: the limit is kept while decoding instead.
    const std::size_t most = max_seconds > 0 ? static_cast<std::size_t>(max_seconds) * target_rate : SIZE_MAX;
    std::vector<float> mono;
    // Takes out every frame the decoder has ready. EAGAIN means it wants another packet and EOF
    // that it is fully flushed; neither is a failure, so both answer decoded.
    auto drain = [&]() -> std::int32_t {
        for (;;) {
            const int rc = avcodec_receive_frame(media.codec, media.frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return decoded;
            if (rc < 0) return cannot_decode;
            const bool fed = resampler.feed(media.frame->extended_data, media.frame->nb_samples, mono);
            av_frame_unref(media.frame);
            if (!fed) return cannot_decode;
            // Counted in output samples: a limit of 60 seconds allows 960,000. It also stops a
            // stream that runs well past the length its header gave.
            if (mono.size() > most) return too_long;
        }
    };
    while (av_read_frame(media.format, media.packet) >= 0) {
        // Packets of other streams, such as cover art, are released without reaching the decoder.
        const bool ours = media.packet->stream_index == media.stream;
        const int sent = ours ? avcodec_send_packet(media.codec, media.packet) : 0;
        // The send result is kept aside so that the packet is released before any return.
        av_packet_unref(media.packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) return cannot_decode;
        if (auto rc = drain(); rc != decoded) return rc;
    }
    // A null packet makes the decoder give up the frames it has delayed. This comes before the
    // resampler's flush, because those frames still have to pass through the resampler.
    avcodec_send_packet(media.codec, nullptr);
    if (auto rc = drain(); rc != decoded) return rc;
    if (!resampler.feed(nullptr, 0, mono)) return cannot_decode;
    return hand_over(mono, samples_out, count_out);
}

}  // namespace

// Once the arguments pass, both outputs are cleared, so any answer but decoded leaves a null
// buffer and a zero count.
std::int32_t audio_decode_file(const char* path, std::int64_t max_seconds, float** samples_out,
                               std::ptrdiff_t* count_out) {
    if (!path || !*path || !samples_out || !count_out) return cannot_decode;
    *samples_out = nullptr;
    *count_out = 0;
    try {
        SoundFile sound(path);
        // FFmpeg gets only what libsndfile could not open at all; a file that it opens but finds
        // without frames is refused here.
        if (sound.usable()) return decode_with_sndfile(sound, max_seconds, samples_out, count_out);
        if (sound.file) return cannot_decode;  // read, but empty
        return decode_with_ffmpeg(path, max_seconds, samples_out, count_out);
    } catch (const std::bad_alloc&) {
        // Growing the vectors can throw; by now the destructors have closed the file and the
        // decoders, and the caller sees a code instead of an exception.
        return out_of_memory;
    }
}

// Tries the libraries in the decoder's order and rounds to the nearest millisecond: 44,101 frames
// at 44,100 Hz give 1000. The answer is -1 when no length is given, though such a file may still
// decode.
std::int64_t audio_file_duration_ms(const char* path) {
    if (!path || !*path) return -1;
    SoundFile sound(path);
    if (sound.file) {
        if (!sound.usable()) return -1;
        return std::llround(static_cast<double>(sound.info.frames) / sound.info.samplerate * 1000.0);
    }
    quiet_ffmpeg();
    Media media;
    if (!media.open(path)) return -1;
    auto seconds = media.seconds();
    if (!seconds) return -1;
    return std::llround(*seconds * 1000.0);
}

// Pairs with the malloc in hand_over; null is allowed, and the count is not needed.
void audio_free_pcm(float* samples, std::ptrdiff_t) { std::free(samples); }

}  // namespace tolvar::formats
