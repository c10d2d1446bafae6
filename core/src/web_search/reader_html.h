// The HTML parser behind the reader: one parsed document with its CSS
// selector matching, and the reader's notion of an element's text.
//
// One rule: everything the parser allocates is owned here and freed with
// the document; nodes never outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <myhtml/myhtml.h>

namespace tolvar::web_search::reader::html {

using Node = myhtml_tree_node_t;

class Document {
public:
    // Whether text nodes of whitespace alone are kept. Element text never
    // needs them (it joins text nodes with spaces anyway), so readers of
    // element text alone leave them out and the parser builds fewer nodes.
    enum class Blanks { keep, drop };
    // A document that failed to parse has no root and matches nothing.
    explicit Document(std::string_view text, Blanks blanks = Blanks::keep);
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    bool parsed() const;
    Node* root() const;  // the document node

    // The elements below scope that match selector, in document order, each
    // once; scope itself is never among them.
    std::vector<Node*> find(Node* scope, std::string_view selector);
    Node* find_first(Node* scope, std::string_view selector);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// All text nodes below node joined with spaces, then whitespace collapsed.
std::string element_text(Node* node);

// The attribute's value, or nullptr when the element has no such attribute.
std::optional<std::string_view> attribute(Node* node, std::string_view name);

// Splits at White_Space and joins the non-empty pieces with single spaces.
std::string collapse_white_space(std::string_view text);

}  // namespace tolvar::web_search::reader::html
