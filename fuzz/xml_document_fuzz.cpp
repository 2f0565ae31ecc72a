// The settings XML parser: XmlParseText on any bytes (entities, DTD internal
// subsets, CDATA, UTF-16 with a byte-order mark), then a walk over the whole
// tree checking that its links hang together; then the streamed parse of the
// same bytes, checking that starts and ends pair up, stay within the nesting
// limit and give the same outcome.
//
// Input: the document text.

#include <string>
#include <vector>

#include "config/xml_document.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

namespace {

// Traps when an end does not match the newest open start.
class PairingSink : public XmlElementSink {
  public:
    void OnElementStart(const XmlElement& element) override {
        open_.push_back(&element);
        if (open_.size() > static_cast<size_t>(kMaxXmlDepth)) {
            __builtin_trap();
        }
    }
    void OnElementEnd(const XmlElement& element) override {
        if (open_.empty() || open_.back() != &element) {
            __builtin_trap();
        }
        open_.pop_back();
    }
    bool AllEnded() const { return open_.empty(); }

  private:
    std::vector<const XmlElement*> open_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<XmlDocument> document = XmlParseText(fuzz::AsText(data, size));
    if (!document) {
        __builtin_trap();  // never null
    }
    if (document->errorText.size() > kXmlErrorTextLimit) {
        __builtin_trap();
    }
    std::vector<const XmlElement*> pending{&document->Root()};
    while (!pending.empty()) {
        const XmlElement* element = pending.back();
        pending.pop_back();
        for (const XmlAttribute& attribute : element->attributes) {
            (void)element->GetAttribute(attribute.name);
        }
        for (const XmlElement* child = element->firstChild; child; child = child->nextInOrder) {
            if (child->parent != element) {
                __builtin_trap();
            }
            pending.push_back(child);
        }
    }
    PairingSink sink;
    const std::unique_ptr<XmlDocument> streamed = XmlParseText(fuzz::AsText(data, size), sink);
    if (!sink.AllEnded() || streamed->errorText != document->errorText ||
        streamed->Root().firstChild) {
        __builtin_trap();
    }
    XmlFreeDocument(std::move(document));
    return 0;
}
