// The settings XML parser: XmlParseText on any bytes (entities, DTD internal
// subsets, CDATA, UTF-16 with a byte-order mark), then a walk over the whole
// tree checking that its links hang together.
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
    XmlFreeDocument(std::move(document));
    return 0;
}
