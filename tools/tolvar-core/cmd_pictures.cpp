// pictures make DIR PROMPT | save DIR PICTURE DESTINATION | check DIR PICTURE:
// a picture made with the picture program into DIR's "pictures" folder, a
// marked picture copied out, or the mark a picture carries. DIR is a data
// folder; PICTURE must lie inside its "pictures" folder.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "command.h"
#include "images/mark.h"
#include "images/service.h"
#include "utf8.h"

namespace tolvar::tool {
namespace cmd_pictures {

namespace {

namespace fs = std::filesystem;
using images::service::Images;

int image_error(const images::service::ImageError& error) {
    print(json::Value{{"kind", std::string(error.code())}, {"error", error.message()}});
    return 1;
}

// The canonical path of PICTURE when it is a file inside DIR/pictures. The
// pictures folder is the data folder's own: a link at it, or one inside it
// leading elsewhere, brings no picture of ours.
std::optional<fs::path> inside_pictures(const fs::path& dir, const fs::path& picture) {
    std::error_code ec;
    if (fs::symlink_status(dir / "pictures", ec).type() != fs::file_type::directory) return std::nullopt;
    const fs::path folder = fs::canonical(dir, ec) / "pictures";
    if (ec) return std::nullopt;
    const fs::path file = fs::canonical(picture, ec);
    if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    if (end != folder.end() || std::distance(folder.begin(), folder.end()) >= std::distance(file.begin(), file.end()))
        return std::nullopt;
    return file;
}

std::optional<fs::path> tool_folder() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self.parent_path();
}

int make(const fs::path& dir, const std::string& prompt) {
    auto program = images::engine::discover_binary(images::engine::override_from_environment(), tool_folder(), std::nullopt);
    Images pictures(dir, std::make_shared<images::service::SdEngine>(program));
    auto made = pictures.make(prompt);
    if (!made) return image_error(made.error());
    print(json::Value{{"label", made->label}, {"path", utf8::lossy(made->path.native())}, {"prompt", made->prompt}});
    return 0;
}

int save(const fs::path& dir, const fs::path& picture, const fs::path& destination) {
    auto file = inside_pictures(dir, picture);
    if (!file) return print_error("the picture is not a file in " + utf8::lossy((dir / "pictures").native()));
    Images pictures(dir, std::make_shared<images::service::SdEngine>(std::nullopt));
    auto written = pictures.save(*file, destination);
    if (!written) return image_error(written.error());
    print(json::Value{{"bytes", *written}});
    return 0;
}

int check(const fs::path& dir, const fs::path& picture) {
    auto file = inside_pictures(dir, picture);
    if (!file) return print_error("the picture is not a file in " + utf8::lossy((dir / "pictures").native()));
    const auto read = read_named_file(file->string());
    if (!read) return print_error(read.error());
    const std::vector<std::uint8_t> bytes(read->begin(), read->end());
    auto mark = images::mark::read_mark(bytes);
    if (!mark) {
        print(json::Value{{"marked", false}});
        return 1;
    }
    print(json::Value{{"marked", true}, {"label", mark->label}, {"manifest", mark->manifest}});
    return 0;
}

int run(const Args& args) {
    if (args.size() == 3 && args[0] == "make") return make(args[1], args[2]);
    if (args.size() == 4 && args[0] == "save") return save(args[1], args[2], args[3]);
    if (args.size() == 3 && args[0] == "check") return check(args[1], args[2]);
    return usage_error("pictures");
}

const ToolCommand pictures_command{"pictures", "make DIR PROMPT | save DIR PICTURE DESTINATION | check DIR PICTURE", run};

}  // namespace

}  // namespace cmd_pictures
}  // namespace tolvar::tool
