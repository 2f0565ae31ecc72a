/*
 * Wraps libxml2's text reader and feeds it from an in-memory copy of the document through a read
 * callback, turning its node kinds and return codes into the class's enums. Open sets up the copy
 * and the cursor before creating the reader, which then pulls bytes through ReadPiece. Read steps
 * the reader and stores the first end or error in ended_, so later calls do not reach libxml
 * again. The getters describe the current node and return empty or neutral results when no reader
 * is open.
 */
#include "data/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Parse options: no network access, no messages on stderr. Entity
// substitution stays off, so a document cannot expand into huge text.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void InitLibrary() {
    static std::once_flag once;
    // call_once ensures xmlInitParser runs only once per process, however many readers are built
    // on however many threads.
    std::call_once(once, [] { xmlInitParser(); });
}

// Errors end the walk through the read result; nothing is printed.
void IgnoreError(void*, xmlErrorPtr) {}

std::string ToString(const xmlChar* text) {
    return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

void CXmlReader::ReaderDeleter::operator()(_xmlTextReader* reader) const {
    xmlFreeTextReader(reader);
}

CXmlReader::CXmlReader() {
    InitLibrary();
}

CXmlReader::~CXmlReader() = default;

int CXmlReader::ReadPiece(void* context, char* buffer, int length) {
    auto* self = static_cast<CXmlReader*>(context);
    // Hands out no more than what is left and what libxml asked for. Returning 0 once position_
    // reaches the end tells libxml the input is exhausted.
    size_t count = std::min(self->document_.size() - self->position_, static_cast<size_t>(length));
    // With pieceSize_ 1 and a 10-byte document, ten calls of one byte each come before the 0 that
    // ends input.
    if (self->pieceSize_ > 0) {
        count = std::min(count, self->pieceSize_);
    }
    std::memcpy(buffer, self->document_.data() + self->position_, count);
    self->position_ += count;
    return static_cast<int>(count);
}

bool CXmlReader::Open(std::string_view document, size_t pieceSize) {
    reader_.reset();  // the old reader still pulls from document_
    ended_ = ReadResult::kNode;
    document_.assign(document);
    position_ = 0;
    pieceSize_ = pieceSize;
    reader_.reset(xmlReaderForIO(ReadPiece, nullptr, this, nullptr, nullptr, kParseOptions));
    if (!reader_) {
        return false;
    }
    xmlTextReaderSetStructuredErrorHandler(reader_.get(), IgnoreError, nullptr);
    return true;
}

CXmlReader::ReadResult CXmlReader::Read() {
    if (!reader_) {
        return ReadResult::kError;
    }
    if (ended_ != ReadResult::kNode) {
        return ended_;
    }
    // libxml returns 1 for a node, 0 at the end and -1 on an error.
    const int result = xmlTextReaderRead(reader_.get());
    if (result == 1) {
        return ReadResult::kNode;
    }
    ended_ = result == 0 ? ReadResult::kEnd : ReadResult::kError;
    return ended_;
}

CXmlReader::NodeType CXmlReader::GetNodeType() const {
    if (!reader_) {
        return NodeType::kOther;
    }
    switch (xmlTextReaderNodeType(reader_.get())) {
        case XML_READER_TYPE_ELEMENT:
            return NodeType::kElement;
        case XML_READER_TYPE_TEXT:
            return NodeType::kText;
        case XML_READER_TYPE_END_ELEMENT:
            return NodeType::kEndElement;
        default:
            return NodeType::kOther;
    }
}

std::string CXmlReader::GetLocalName() const {
    return reader_ ? ToString(xmlTextReaderConstLocalName(reader_.get())) : std::string();
}

std::string CXmlReader::GetValue() const {
    return reader_ ? ToString(xmlTextReaderConstValue(reader_.get())) : std::string();
}

bool CXmlReader::IsEmptyElement() const {
    return reader_ && xmlTextReaderIsEmptyElement(reader_.get()) == 1;
}
