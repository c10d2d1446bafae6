#include "docx/document_xml.h"

#include <expat.h>

#include <cstddef>
#include <cstring>
#include <limits>

#include "utf8.h"

namespace tolvar::docx {

namespace {

// The text after the first ":", so the namespace prefix counts for nothing.
std::string_view local_name(const XML_Char* name) {
    std::string_view whole(name);
    const auto colon = whole.find(':');
    return colon == std::string_view::npos ? whole : whole.substr(colon + 1);
}

struct Walk {
    XML_Parser parser = nullptr;
    std::string_view xml;
    std::string text;
    std::int64_t depth = 0;
    std::int64_t text_depth = 0;
    std::int64_t run_depth = 0;
    bool body = false;
    bool refused = false;        // an entity declared or left unexpanded
    bool closing_empty = false;  // the next end event closes a self-closing tag

    void refuse() {
        refused = true;
        XML_StopParser(parser, XML_FALSE);
    }

    // Whether the tag expat is reporting is written "<…/>": its bytes are the
    // current event's, and the document is one buffer held here.
    bool self_closing() const {
        const auto at = XML_GetCurrentByteIndex(parser);
        const int count = XML_GetCurrentByteCount(parser);
        if (at < 0 || count < 2) return false;
        const auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(count);
        return end <= xml.size() && xml[end - 2] == '/' && xml[end - 1] == '>';
    }

    void start(std::string_view name) {
        if (name == "body") body = true;
        if (self_closing()) {
            closing_empty = true;
            if (name == "p") text += '\n';
            else if ((name == "br" || name == "cr") && run_depth > 0) text += '\n';
            else if (name == "tab" && run_depth > 0) text += '\t';
            return;
        }
        ++depth;
        if (name == "t") ++text_depth;
        else if (name == "r") ++run_depth;
    }

    void end(std::string_view name) {
        if (closing_empty) {
            closing_empty = false;
            return;
        }
        --depth;
        if (name == "t" && text_depth > 0) --text_depth;
        else if (name == "r" && run_depth > 0) --run_depth;
        else if (name == "p") text += '\n';
    }
};

Walk& walk_of(void* data) { return *static_cast<Walk*>(data); }

}  // namespace

std::expected<std::string, DocxError> document_text(std::string_view xml) {
    if (xml.starts_with("\xEF\xBB\xBF")) xml.remove_prefix(3);
    if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::unexpected(DocxError::too_large);

    // The encoding is forced: the bytes were checked as UTF-8, whatever the
    // declaration says.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return std::unexpected(DocxError::damaged);
    Walk walk;
    walk.parser = parser;
    walk.xml = xml;
    XML_SetUserData(parser, &walk);
    XML_SetElementHandler(
        parser, [](void* data, const XML_Char* name, const XML_Char**) { walk_of(data).start(local_name(name)); },
        [](void* data, const XML_Char* name) { walk_of(data).end(local_name(name)); });
    // Character data, CDATA included, arrives with line ends already
    // normalised and references already resolved; a reference to a carriage
    // return stays one.
    XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int length) {
        auto& w = walk_of(data);
        if (w.text_depth > 0) w.text.append(s, static_cast<std::size_t>(length));
    });
    // A declared entity could expand to anything; none is expanded.
    XML_SetEntityDeclHandler(parser, [](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                        const XML_Char*, const XML_Char*, const XML_Char*) { walk_of(data).refuse(); });
    XML_SetSkippedEntityHandler(parser, [](void* data, const XML_Char*, int) { walk_of(data).refuse(); });
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

    const auto status = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK || walk.refused || walk.depth != 0) return std::unexpected(DocxError::damaged);
    if (!walk.body) return std::unexpected(DocxError::no_body);
    if (utf8::trim(walk.text).empty()) return std::unexpected(DocxError::no_text);
    return std::move(walk.text);
}

}  // namespace tolvar::docx
