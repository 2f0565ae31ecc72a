#pragma once
// CXmlSerializer: a record as a small XML document and back; the event
// publisher keeps each target's status in such a file.
//
// The document is a version-only declaration, then one element per node that
// has values or children, one child element per value, tab-indented by depth,
// each line ended by CR LF. Texts are written as they are (ANSI code page,
// XML-escaped); the reader takes the document as UTF-8 and converts what it
// reads to the ANSI code page, so only ASCII survives a round trip unchanged.
//
// Reading is lenient: a malformed document applies what was read before the
// fault. All functions are stateless and safe on any thread; failures are
// results plus at most one log line.

#include <string>
#include <string_view>

class CSerializable;
class CSerializationInfo;

class CXmlSerializer {
  public:
    // The document of `record`.
    static std::string ToXml(const CSerializable& record);
    // The document of the tree at `root`.
    static std::string ToXml(const CSerializationInfo& root);
    // Replaces the file at `path` with the document of `record` and returns
    // the text written; the empty text when the file could not be written, in
    // which case the previous file is left as it was.
    static std::string ToXmlFile(const std::string& path, const CSerializable& record);

    // Builds a tree from `text` and lets `record` read itself from it. Leaf
    // elements become values of their parent under lowercased names, empty
    // elements are skipped. True unless the reader could not be set up; with a
    // null record nothing else is done.
    static bool FromXml(std::string_view text, CSerializable* record);
    // Reads the whole file at `path` and calls FromXml. False, with one log
    // line, when the file cannot be opened or read.
    static bool FromXmlFile(const std::string& path, CSerializable* record);
};
