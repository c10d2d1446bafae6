#include "images/service.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "own_folder.h"
#include "regular_file.h"
#include "utf8.h"

namespace tolvar::images::service {

namespace fs = std::filesystem;

namespace {

// A picture in the pictures folder or one a person names: read only as a
// regular file of at most picture size, never a FIFO or device waited on.
constexpr std::uint64_t picture_file_limit = 512u << 20;

std::expected<std::vector<std::uint8_t>, NotRegular> read_bytes(const fs::path& path) {
    auto read = read_regular_file_or_why(path, picture_file_limit);
    if (!read) return std::unexpected(read.error());
    return std::move(read->bytes);
}

// A picture that could not be read: named by what sits there when that is
// not a file, else as `otherwise` says.
ImageError unread(const NotRegular& why, ImageError otherwise) {
    if (is_not_a_file(why.kind)) return ImageError{ImageError::NotAFile{why.kind}};
    return otherwise;
}

std::string read_text(const NotRegular& why) {
    return fmt::format("the file could not be read: it is {}", describe(why));
}


void remove_quietly(const durable_file::Folder& folder, const std::string& name) { ::unlinkat(folder.fd(), name.c_str(), 0); }

std::uint64_t epoch_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string trim_prompt(std::string_view prompt) {
    return utf8::is_valid(prompt) ? std::string(utf8::trim(prompt)) : utf8::lossy(prompt);
}

ImageError io(std::string text) { return ImageError{ImageError::Io{std::move(text)}}; }

// Written without waiting on whatever sits at the name: a FIFO or a folder
// at a picture's destination is refused by what it is. `folder`: the open
// folder `path` is a name inside, or AT_FDCWD for a path as it stands.
std::optional<ImageError> write_bytes(int folder, const std::string& path, std::span<const std::uint8_t> bytes) {
    auto written = write_regular_file_in(folder, path, bytes);
    if (written) return std::nullopt;
    if (is_not_a_file(written.error().kind)) return ImageError{ImageError::NotAFile{written.error().kind}};
    if (written.error().os_error != 0) return io(std::strerror(written.error().os_error));
    return io("the file could not be written");
}

// The pictures folder, made when missing and opened from the data folder's
// descriptor refusing a link at it: every picture, working copy and mask
// is written, read back and removed through it.
ImageResult<durable_file::Folder> open_pictures(const fs::path& folder) {
    auto opened = own_folder::open(folder);
    if (!opened) return std::unexpected(io(opened.error().message()));
    return std::move(*opened);
}

}  // namespace

std::expected<fs::path, EngineError> SdEngine::run(const PictureRequest& request) {
    if (!program_) return std::unexpected(EngineError{EngineError::Missing{}});
    return engine::run(*program_, request, limit_);
}

std::string_view ImageError::code() const {
    static constexpr std::string_view codes[] = {"no_model", "engine", "empty_region", "mark", "no_source", "read", "io",
                                                 "not_a_file"};
    return codes[kind.index()];
}

std::string ImageError::message() const {
    if (const auto* e = std::get_if<Engine>(&kind)) return e->error.message();
    if (const auto* m = std::get_if<Mark>(&kind)) return m->error.message();
    if (const auto* i = std::get_if<Io>(&kind)) return i->text;
    if (const auto* n = std::get_if<NotAFile>(&kind)) return "that is " + describe(NotRegular{n->found, 0});
    return std::string(code());
}

std::vector<std::uint8_t> mask_png(std::uint32_t width, std::uint32_t height, const Region& region) {
    const auto saturating = [](std::uint32_t a, std::uint32_t b) {
        const std::uint64_t sum = std::uint64_t{a} + b;
        return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
    };
    const std::uint32_t x0 = std::min(region.x, width), x1 = std::min(saturating(region.x, region.width), width);
    const std::uint32_t y0 = std::min(region.y, height), y1 = std::min(saturating(region.y, region.height), height);
    std::vector<std::uint8_t> grey(std::size_t{width} * height, 0);
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) grey[std::size_t{y} * width + x] = 255;
    return mark::grey_png(width, height, grey);
}

Images::Images(const fs::path& data_dir, std::shared_ptr<PictureEngine> engine,
               const std::vector<catalogue::PictureModel>& models)
    : pictures_(data_dir / "pictures"), models_(data_dir / "models"), engine_(std::move(engine)), list_(models) {}

fs::path Images::file_path(std::string_view download_id) const {
    return models_ / "active" / (std::string(download_id) + ".gguf");
}

std::string Images::working_name(std::uint64_t n) { return fmt::format(".working-{}.png", n); }

std::optional<catalogue::PictureModel> Images::installed_model() const {
    for (const auto& model : list_) {
        bool all = true;
        for (const auto& file : model.files) {
            // Sized by what opens from the data folder down, through no link:
            // a link planted at a part's name, to a file of the right size
            // elsewhere, is no part of an installed model.
            const auto opened = open_regular_file_under(models_.parent_path(),
                                                        file_path(file.download_id).lexically_relative(models_.parent_path()));
            if (!opened || opened->size() != file.size) {
                all = false;
                break;
            }
        }
        if (all) return model;
    }
    return std::nullopt;
}

ImageResult<PictureMade> Images::job(PictureRequest request, std::string_view prompt, PictureKind kind, std::uint64_t n) {
    const auto model = installed_model();
    if (!model) return std::unexpected(ImageError{ImageError::NoModel{}});
    for (const auto& file : model->files) {
        const fs::path path = file_path(file.download_id);
        if (file.download_id.ends_with("-diffusion")) request.diffusion_model = path;
        else if (file.file_name.starts_with("clip_l")) request.clip_l = path;
        else if (file.file_name.starts_with("t5xxl")) request.t5xxl = path;
        else request.vae = path;
    }
    auto folder = open_pictures(pictures_);
    if (!folder) return std::unexpected(folder.error());
    // The picture program writes its working copy by name; it is read back
    // and removed through the folder opened here, never by that name.
    const std::string working = working_name(n);
    request.output = pictures_ / working;

    auto written = engine_->run(request);
    if (!written) return std::unexpected(ImageError{ImageError::Engine{written.error()}});
    auto read = open_regular_file_in(folder->fd(), working, picture_file_limit);
    std::expected<FileBytes, NotRegular> bytes = std::unexpected(NotRegular{});
    bytes = read ? read_opened_file(*read, picture_file_limit) : std::unexpected(read.error());
    if (!bytes) {
        remove_quietly(*folder, working);
        return std::unexpected(io(read_text(bytes.error())));
    }
    const std::string label = fmt::format("pic-{}-{}", epoch_ms(), n);
    auto marked = mark::mark_png(bytes->bytes, label);
    if (!marked) {
        remove_quietly(*folder, working);
        return std::unexpected(ImageError{ImageError::Mark{marked.error()}});
    }
    const std::string stored = label + ".png";
    if (auto failed = write_bytes(folder->fd(), stored, *marked)) {
        remove_quietly(*folder, working);
        remove_quietly(*folder, stored);
        return std::unexpected(*failed);
    }
    remove_quietly(*folder, working);
    return PictureMade{label, pictures_ / stored, std::move(*marked), trim_prompt(prompt), kind};
}

ImageResult<PictureMade> Images::make(std::string_view prompt) {
    const std::uint64_t n = counter_.fetch_add(1);
    PictureRequest request;
    request.prompt = trim_prompt(prompt);
    request.kind = PictureKind::make;
    return job(std::move(request), prompt, PictureKind::make, n);
}

ImageResult<PictureMade> Images::variation(const fs::path& source, std::string_view prompt) {
    // The picture program opens the source by its name: it is checked here,
    // without waiting on it, for what sits there.
    if (auto found = check_regular_file(source, picture_file_limit); !found)
        return std::unexpected(unread(found.error(), ImageError{ImageError::NoSource{}}));
    const std::uint64_t n = counter_.fetch_add(1);
    PictureRequest request;
    request.prompt = trim_prompt(prompt);
    request.init = source;
    request.kind = PictureKind::variation;
    return job(std::move(request), prompt, PictureKind::variation, n);
}

ImageResult<PictureMade> Images::fill(const fs::path& source, const Region& region, std::string_view prompt) {
    if (region.width == 0 || region.height == 0) return std::unexpected(ImageError{ImageError::EmptyRegion{}});
    auto bytes = read_bytes(source);
    if (!bytes) return std::unexpected(unread(bytes.error(), ImageError{ImageError::NoSource{}}));
    const auto size = mark::dimensions(*bytes);
    if (!size) return std::unexpected(ImageError{ImageError::NoSource{}});
    const auto mask = mask_png(size->first, size->second, region);

    const std::uint64_t mask_n = counter_.fetch_add(1);
    const std::string mask_name = fmt::format("pic-{}-{}-mask.png", epoch_ms(), mask_n);
    auto folder = open_pictures(pictures_);
    if (!folder) return std::unexpected(folder.error());
    if (auto failed = write_bytes(folder->fd(), mask_name, mask)) {
        remove_quietly(*folder, mask_name);
        return std::unexpected(*failed);
    }
    const std::uint64_t n = counter_.fetch_add(1);
    PictureRequest request;
    request.prompt = trim_prompt(prompt);
    request.init = source;
    request.mask = pictures_ / mask_name;
    request.region = region;
    request.kind = PictureKind::fill;
    auto made = job(std::move(request), prompt, PictureKind::fill, n);
    remove_quietly(*folder, mask_name);
    return made;
}

ImageResult<std::uint64_t> Images::save(const fs::path& stored, const fs::path& destination) {
    auto bytes = read_bytes(stored);
    if (!bytes) return std::unexpected(unread(bytes.error(), io(read_text(bytes.error()))));
    if (!mark::read_mark(*bytes)) return std::unexpected(ImageError{ImageError::Mark{mark::MarkError{mark::MarkError::Unsupported{}}}});
    if (auto failed = write_bytes(AT_FDCWD, destination.native(), *bytes)) return std::unexpected(*failed);
    return bytes->size();
}

}  // namespace tolvar::images::service
