// ocr picture|pdf FILE [DATA_DIR]: the text recognised on this computer, or
// "no_text" / "failed" / "unreadable_kind" with its "format" / the limit passed ("too_many_pixels" or
// "too_many_pages" with its "limit"); ocr status [DATA_DIR]: where the language data is;
// ocr download DATA_DIR [--answer DECISION]: the app's copy, fetched through
// the gated transport, each progress event a line, then the result.
#include <fstream>
#include <iostream>
#include <iterator>

#include "command.h"
#include "gated_for_tool.h"
#include "ocr/model_store.h"
#include "ocr/ocr.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_ocr {

namespace {

// Recognises the text of a picture or PDF with Tesseract, tells where the language data is, or
// fetches that data. Control enters at run, which sends download to its own function, since that
// verb needs the shared store and a gated transport and no existing data. The other verbs look for
// a language folder first; the reading ones then load the file and turn the text, or the reason
// there is none, into one JSON object. A refused reading exits 1, and so does a download whose
// result is not done.
int download(const Args& args) {
    network::ConsentDecision decision{};
    std::vector<std::string> words;
    if (args.size() < 2 || !read_answer_args(args, 2, decision, words) || !words.empty()) return usage_error("ocr");
    auto db = open_shared_store(args[1]);
    if (!db) return print_error(db.error());
    auto gated = gated_for_tool(*db, decision, "ocr");
    ocr::model_store::OcrModelStore store(args[1], gated.transport);
    const auto result = store.download([](const ocr::model_store::DownloadProgress& p) {
        print(ocr::model_store::to_json(p));
    });
    json::Value out = json::Value::object();
    out["result"] = static_cast<int>(result);
    out["present"] = store.is_present();
    print(out);
    return result == ocr::model_store::OcrDownloadResult::done ? 0 : 1;
}

int run(const Args& args) {
    if (args.empty()) return usage_error("ocr");
    const std::string& verb = args[0];
    if (verb == "download") return download(args);
    const bool reads = verb == "picture" || verb == "pdf";
    // The reading verbs take two or three words and status takes one or two; an unknown verb fails
    // the status comparison and so ends here too.
    if (!(reads ? args.size() == 2 || args.size() == 3 : verb == "status" && args.size() <= 2))
        return usage_error("ocr");
    // The optional folder is the last word, and its position depends on the verb: "pdf a.pdf d"
    // has three words and yields d, "status d" has two and yields d, while "pdf a.pdf" leaves the
    // path empty.
    const std::filesystem::path data_dir = args.size() == (reads ? 3u : 2u) ? args.back() : "";
    auto folder = ocr::find_language_data(data_dir);
    // A missing folder is an answer here, not an error: present is false and the exit code stays
    // 0. The reading verbs stop on the same result just below.
    if (verb == "status") {
        json::Value out = json::Value::object();
        out["present"] = folder.has_value();
        if (folder) out["folder"] = folder->string();
        print(out);
        return 0;
    }
    if (!folder) return print_error(folder.error().message());
    const auto read = read_named_file(args[1]);
    if (!read) return print_error(read.error());
    const std::string& bytes = *read;
    // The span borrows the bytes held by read, so read has to live until the recognition and the
    // refusal below are finished.
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const ocr::TesseractVision vision(*folder);
    // Page progress goes to standard error, which leaves the JSON object alone on standard output.
    auto text = verb == "picture" ? vision.picture_text(view) : vision.pdf_text(view, [](std::uint32_t page, std::uint32_t count) {
        std::cerr << "page " << page << " of " << count << "\n";
    });
    json::Value out = json::Value::object();
    if (!text) {
        // The special refusals replace the whole object and are tried first; only a failure that
        // none of them claims gets the plain kind. An unreadable kind also needs the file's bytes,
        // from which its reply is built.
        if (auto limit = ocr::limit_refusal(text.error())) out = std::move(*limit);
        else if (text.error() == ocr::OcrFailure::unreadable_kind) out = ocr::kind_refusal(view);
        else if (auto refusal = ocr::reading_refusal(text.error())) out = std::move(*refusal);
        else out["kind"] = text.error() == ocr::OcrFailure::no_text ? "no_text" : "failed";
        print(out);
        return 1;
    }
    out["text"] = *text;
    print(out);
    return 0;
}

const ToolCommand ocr_command{"ocr", "picture|pdf FILE [DATA_DIR] | status [DATA_DIR] | download DATA_DIR [--answer DECISION]", run};

}  // namespace

}  // namespace cmd_ocr
}  // namespace tolvar::tool
