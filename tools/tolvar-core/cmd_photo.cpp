// photo propose FILE [TODAY] [DATA_DIR]: what a photographed card or receipt
// reads as ({"person": …} or {"promise": …}), or the PhotoError; stores nothing.
#include <fstream>
#include <iterator>

#include "command.h"
#include "ocr/ocr.h"
#include "photo_capture/photo_capture.h"
#include "photo_capture/reader.h"

namespace tolvar::tool {
namespace cmd_photo {

namespace {

// Turns a photographed card or receipt into a proposal and prints it, without opening a store. The
// picture goes through two stages that can each fail: Tesseract gives the text, then interpret
// makes a person or a promise of it. A failure in either stage is printed as photo_capture's own
// JSON with exit code 1, whereas a missing language folder or file goes through print_error.
int run(const Args& args) {
    if (args.size() < 2 || args.size() > 4 || args[0] != "propose") return usage_error("photo");
    // Without TODAY, interpret gets this fixed date and not the clock's. DATA_DIR is read only as
    // the fourth word, so giving it means giving TODAY as well.
    const std::string today = args.size() >= 3 ? args[2] : "1970-01-01";
    auto folder = ocr::find_language_data(args.size() == 4 ? args[3] : "");
    if (!folder) return print_error(folder.error().message());
    const auto read = read_named_file(args[1]);
    if (!read) return print_error(read.error());
    const std::string& bytes = *read;
    const std::span<const std::uint8_t> picture{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    auto text = ocr::TesseractVision(*folder).picture_text(picture);
    if (!text) {
        // The recognition error is first translated into a photo_capture failure; the picture goes
        // along because from_read_failure takes both.
        print(photo_capture::to_json(photo_capture::from_read_failure(photo_capture::read_failure(text.error()), picture)));
        return 1;
    }
    auto reading = photo_capture::interpret(*text, today);
    if (!reading) {
        print(photo_capture::to_json(reading.error()));
        return 1;
    }
    json::Value out = json::Value::object();
    if (const auto* person = std::get_if<photo_capture::Person>(&*reading)) {
        out["proposal"] = "person";
        out["content"] = person->content;
    } else {
        // Whatever is not a Person is taken as a Promise; std::get would throw if the variant held
        // anything else.
        const auto& promise = std::get<photo_capture::Promise>(*reading);
        out["proposal"] = "promise";
        out["sentence"] = promise.sentence;
        out["what"] = promise.what;
        out["toWhom"] = promise.to_whom;
        out["dueDate"] = promise.due_date;
    }
    print(out);
    return 0;
}

const ToolCommand photo_command{"photo", "propose FILE [TODAY] [DATA_DIR]", run};

}  // namespace

}  // namespace cmd_photo
}  // namespace tolvar::tool
