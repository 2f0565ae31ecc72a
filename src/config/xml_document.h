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
// Elements nest at most kMaxXmlDepth deep: a deeper start tag ends the parse
// with an error, so that no shape of text costs more than linear memory.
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
// The root element is at depth 1; an element deeper than this ends the parse.
inline constexpr int kMaxXmlDepth = 256;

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
    // Set when the parse stopped at an element nested deeper than kMaxXmlDepth.
    bool nestedTooDeep = false;

    // Appends a new element as the last child of `parent` (parser use).
    XmlElement* AddChild(XmlElement* parent);
    // Frees the last child of `parent`, which must be the newest element and
    // have no children of its own (parser use, when elements are streamed).
    void DropLastChild(XmlElement* parent);

  private:
    std::vector<std::unique_ptr<XmlElement>> elements_;  // [0] is the root
};

// Parses `text` (any bytes; a UTF-16 text must start with its byte-order mark).
// Never returns null. As with an in-place parse over a buffer whose last byte
// becomes the terminator, the last byte of `text` is never part of the content:
// it only counts as the ">" that a construct reaching the end may need. A zero
// byte ends the text.
std::unique_ptr<XmlDocument> XmlParseText(std::string_view text);

// Receives the elements of a streamed parse in document order. An element and
// its ancestors stay valid from OnElementStart until its OnElementEnd; nothing
// else does.
class XmlElementSink {
  public:
    virtual ~XmlElementSink() = default;
    // The start tag of `element` was read (name and attributes; no text yet).
    virtual void OnElementStart(const XmlElement& element) = 0;
    // `element` ends: its end tag was read, or the parse stopped while it was
    // open (then innermost first). Its text is complete.
    virtual void OnElementEnd(const XmlElement& element) = 0;
};

// Parses `text` like XmlParseText but hands every element to `sink` and keeps
// only the elements still open, so memory grows with the nesting depth, not
// with the size of the document. The returned document carries the outcome
// (errorText, standalone, nestedTooDeep) and the root element without children.
std::unique_ptr<XmlDocument> XmlParseText(std::string_view text, XmlElementSink& sink);

// Releases a document and everything it owns (same as letting it go out of scope).
void XmlFreeDocument(std::unique_ptr<XmlDocument> document);
