// The XML serializer's reader: CXmlSerializer::FromXml builds a tree from any
// text and lets a record read itself from it; here the records read from such
// documents (a target's status file) and a record with child nodes (the
// publish target list). What was read is written again.
//
// Input: one byte choosing the record, then the document text.

#include <string>

#include "config/alarm_event_publisher_item.h"
#include "config/alarm_mapping_item.h"
#include "data/xml_serializer.h"
#include "delivery/alarm_event_publisher_item_status.h"
#include "fuzz_support.h"

namespace {

template <typename Record>
void ReadAndWrite(std::string_view text) {
    Record record;
    if (CXmlSerializer::FromXml(text, &record)) {
        (void)CXmlSerializer::ToXml(record);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::AsText(data, size);
    switch (fuzz::TakeByte(input) % 3) {
        case 0:
            ReadAndWrite<CAlarmEventPublisherItemStatus>(input);
            break;
        case 1:
            ReadAndWrite<CAlarmEventPublisherItems>(input);
            break;
        default:
            ReadAndWrite<CAlarmMappingItems>(input);
            break;
    }
    return 0;
}
