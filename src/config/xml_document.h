#pragma once
// A small non-validating XML parser that turns a settings text into a tree of
// elements: names, attributes, character data and document order. It reads a
// document type declaration only for its internal entity and attribute-list
// declarations; it has no namespaces and never reads external entities. UTF-16
// input with a byte-order mark is converted to UTF-8; any other input passes
// through byte for byte (settings files are in the ANSI code page).
//
// Entity expansion is bounded: the replacement texts of declared entities that
// one document may insert are limited to kMaxEntityExpansionBytes; beyond that
// the parse ends with an error.
//
// The parser keeps no state between calls; a document belongs to the thread
// that parses and reads it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// At most this many bytes of declared-entity replacement text per document.
inline constexpr size_t kMaxEntityExpansionBytes = 1024 * 1024;
// errorText keeps at most this many characters.
inline constexpr size_t kXmlErrorTextLimit = 127;

struct XmlAttribute {
    std::string name;
    std::string value;  // decoded; empty when the attribute had no quoted value
};

// One element of the tree. The document owns every element; the links are
// plain pointers into it and stay valid until the document is freed.
struct XmlElement {
    // Empty only for the document's root element before its start tag was read.
    std::string name;
    // The start tag's attributes in the order in which they stand.
    std::vector<XmlAttribute> attributes;
    // Character data and CDATA directly inside the element, decoded and joined
    // in document order.
    std::string text;
    XmlElement* firstChild = nullptr;
    XmlElement* nextInOrder = nullptr;  // next sibling in document order
    XmlElement* parent = nullptr;       // null for the root element
    XmlElement* lastChild = nullptr;    // where the parser appends the next child

    // The value of the first attribute named `attributeName`, or null.
    const std::string* GetAttribute(std::string_view attributeName) const;
};

// The result of one parse.
class XmlDocument {
  public:
    XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;
    virtual ~XmlDocument() = default;

    XmlElement& Root() { return *elements_.front(); }
    const XmlElement& Root() const { return *elements_.front(); }

    // Empty after a successful parse, else "[error near line N]: " and the
    // message, at most kXmlErrorTextLimit characters. After an error the tree
    // keeps every element and text read before it.
    std::string errorText;
    // Set when the XML declaration says standalone="yes".
    bool standalone = false;

    // Appends a new element as the last child of `parent` (parser use).
    XmlElement* AddChild(XmlElement* parent);

  private:
    std::vector<std::unique_ptr<XmlElement>> elements_;  // [0] is the root
};

// Parses `text` (any bytes; a UTF-16 text must start with its byte-order mark).
// Never returns null. As with an in-place parse over a buffer whose last byte
// becomes the terminator, the last byte of `text` is never part of the content:
// it only counts as the ">" that a construct reaching the end may need. A zero
// byte ends the text.
std::unique_ptr<XmlDocument> XmlParseText(std::string_view text);

// Releases a document and everything it owns (same as letting it go out of scope).
void XmlFreeDocument(std::unique_ptr<XmlDocument> document);
