// docx FILE: the text a Word file gives the chat, or the kind of its failure.
#include <fstream>
#include <iterator>

#include "command.h"
#include "docx/extract.h"

namespace tolvar::tool {
namespace cmd_docx {

namespace {

// The switch has no default, so a compiler that warns on unhandled enumerators can point at a
// newly added error; the return after it covers a value outside the enum.
std::string_view kind_name(docx::DocxError error) {
    switch (error) {
        case docx::DocxError::damaged: return "damaged";
        case docx::DocxError::no_body: return "no_body";
        case docx::DocxError::too_large: return "too_large";
        case docx::DocxError::no_text: return "no_text";
    }
    return "damaged";
}

int run(const Args& args) {
    if (args.size() != 1) return usage_error("docx");
    const auto read = read_named_file(args[0]);
    if (!read) return print_error(read.error());
    const std::string& bytes = *read;
    // The view borrows the string's bytes, so read has to stay alive until the extraction returns.
    auto text = docx::extract_text({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    json::Value out = json::Value::object();
    // An extraction failure is printed as an object with its kind and exits 1, while a file that
    // cannot be read goes through print_error and has no kind.
    if (!text) {
        out["kind"] = kind_name(text.error());
        out["error"] = docx::message(text.error());
        print(out);
        return 1;
    }
    out["text"] = *text;
    print(out);
    return 0;
}

const ToolCommand docx_command{"docx", "FILE", run};

}  // namespace

}  // namespace cmd_docx
}  // namespace tolvar::tool
