// Pictures: one job fills a request with the installed picture model's
// files, runs the picture program, marks what it wrote and stores it under
// a fresh label in the pictures folder; a stored picture leaves the app
// only while it carries both marks.
//
// One rule: every job draws its own counter value before it names a file,
// so jobs that run at once never share a working, mask or stored file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "images/catalogue.h"
#include "images/engine.h"
#include "images/mark.h"
#include "regular_file.h"

namespace tolvar::images::service {

class PictureEngine {
public:
    virtual ~PictureEngine() = default;
    virtual std::expected<std::filesystem::path, EngineError> run(const PictureRequest& request) = 0;
};

// The picture program at `program` (none: every run is Missing).
class SdEngine final : public PictureEngine {
public:
    SdEngine(std::optional<std::filesystem::path> program, std::chrono::milliseconds limit = engine::time_limit)
        : program_(std::move(program)), limit_(limit) {}
    std::expected<std::filesystem::path, EngineError> run(const PictureRequest& request) override;

private:
    std::optional<std::filesystem::path> program_;
    std::chrono::milliseconds limit_;
};

struct ImageError {
    struct NoModel {
        friend bool operator==(const NoModel&, const NoModel&) = default;
    };
    struct Engine {
        EngineError error;
        friend bool operator==(const Engine&, const Engine&) = default;
    };
    struct EmptyRegion {
        friend bool operator==(const EmptyRegion&, const EmptyRegion&) = default;
    };
    struct Mark {
        mark::MarkError error;
        friend bool operator==(const Mark&, const Mark&) = default;
    };
    struct NoSource {
        friend bool operator==(const NoSource&, const NoSource&) = default;
    };
    struct Read {
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct Io {
        std::string text;
        friend bool operator==(const Io&, const Io&) = default;
    };
    // Something other than a file sits at the picture's name: a FIFO, a
    // folder, a device or a socket, named so the page can say which.
    struct NotAFile {
        NotRegularKind found = NotRegularKind::other;
        friend bool operator==(const NotAFile&, const NotAFile&) = default;
    };
    std::variant<NoModel, Engine, EmptyRegion, Mark, NoSource, Read, Io, NotAFile> kind;

    template <class T>
    bool is() const { return std::holds_alternative<T>(kind); }
    // "no_model", "engine", "empty_region", "mark", "no_source", "read", "io", "not_a_file".
    std::string_view code() const;
    std::string message() const;
    friend bool operator==(const ImageError&, const ImageError&) = default;
};

struct PictureMade {
    std::string label;  // "pic-{ms}-{n}"
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;
    std::string prompt;  // trimmed
    PictureKind kind = PictureKind::make;
};

template <class T>
using ImageResult = std::expected<T, ImageError>;

// The mask of a fill: 255 inside the region (clipped to the picture), 0 elsewhere.
std::vector<std::uint8_t> mask_png(std::uint32_t width, std::uint32_t height, const Region& region);

class Images {
public:
    // `data_dir` holds "pictures" and "models"; `models` is the list the
    // installed model is looked for in (the built-in one at run time).
    Images(const std::filesystem::path& data_dir, std::shared_ptr<PictureEngine> engine,
           const std::vector<catalogue::PictureModel>& models = catalogue::picture_models());

    ImageResult<PictureMade> make(std::string_view prompt);
    ImageResult<PictureMade> variation(const std::filesystem::path& source, std::string_view prompt);
    ImageResult<PictureMade> fill(const std::filesystem::path& source, const Region& region, std::string_view prompt);
    ImageResult<std::uint64_t> save(const std::filesystem::path& stored, const std::filesystem::path& destination);

    std::optional<catalogue::PictureModel> installed_model() const;
    // models/active/{download_id}.gguf, whatever the file's own extension.
    std::filesystem::path file_path(std::string_view download_id) const;
    const std::filesystem::path& pictures_folder() const { return pictures_; }

private:
    ImageResult<PictureMade> job(PictureRequest request, std::string_view prompt, PictureKind kind, std::uint64_t n);
    static std::string working_name(std::uint64_t n);

    std::filesystem::path pictures_;
    std::filesystem::path models_;
    std::shared_ptr<PictureEngine> engine_;
    std::vector<catalogue::PictureModel> list_;
    std::atomic<std::uint64_t> counter_{1};
};

}  // namespace tolvar::images::service
