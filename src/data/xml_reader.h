#pragma once
// CXmlReader: a forward-only pull reader over an XML document held in memory
// (libxml2's text reader). It steps through the document node by node and
// reports element starts, texts and element ends with their names and values
// in UTF-8. External resources are never fetched, entities other than the
// predefined ones are not expanded, and parser messages are not printed.
//
// One reader belongs to one thread at a time. It keeps its own copy of the
// document, so the caller's text need not outlive it.

#include <memory>
#include <string>
#include <string_view>

struct _xmlTextReader;

class CXmlReader {
  public:
    enum class NodeType { kElement, kText, kEndElement, kOther };
    enum class ReadResult { kNode, kEnd, kError };

    CXmlReader();
    virtual ~CXmlReader();
    CXmlReader(const CXmlReader&) = delete;
    CXmlReader& operator=(const CXmlReader&) = delete;

    // Attaches the reader to a copy of `document`, replacing any earlier one.
    // False when the reader could not be set up.
    //
    // `pieceSize` is how many bytes the parser is given at a time (0: as much
    // as it asks for). The parser checks what it is given before the reader
    // returns nodes from it, so a fault in a document fed in one piece yields
    // no node at all; fed byte by byte (1), every node before the fault is
    // returned, at the cost of speed.
    bool Open(std::string_view document, size_t pieceSize = 0);

    // Steps to the next node: kNode when there is one, kEnd at the end of the
    // document, kError at the first malformed part (or when not open). Once
    // the walk has ended, every further call gives the same result again.
    ReadResult Read();

    // The current node's kind, local name (elements) and value (texts), UTF-8.
    NodeType GetNodeType() const;
    std::string GetLocalName() const;
    std::string GetValue() const;
    // True for an element written as <x/>.
    bool IsEmptyElement() const;

  private:
    struct ReaderDeleter {
        void operator()(_xmlTextReader* reader) const;
    };

    static int ReadPiece(void* context, char* buffer, int length);

    std::string document_;  // the text the parser pulls from
    size_t position_ = 0;   // bytes of document_ handed to the parser
    size_t pieceSize_ = 0;
    std::unique_ptr<_xmlTextReader, ReaderDeleter> reader_;
    ReadResult ended_ = ReadResult::kNode;  // kEnd or kError once the walk has ended
};
