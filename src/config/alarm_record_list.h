#pragma once
// How the alarm list records write their elements into a node and read them
// back: one child node per element, in order.

#include <vector>

#include "data/serialization_info.h"

// Writes each element into a child node of `info`: the first child, then a new
// last sibling for each further element. An empty list adds no child.
template <typename Record>
void SerializeRecordList(const std::vector<Record>& items, CSerializationInfo& info) {
    CSerializationInfo* node = nullptr;
    for (const Record& item : items) {
        node = node == nullptr ? info.GetChild() : node->AddSibling();
        item.Serialize(*node);
    }
}

// Replaces `items` with one default-constructed element per child node of
// `info`, each read from its node.
template <typename Record>
void DeserializeRecordList(const CSerializationInfo& info, std::vector<Record>& items) {
    items.clear();
    for (const CSerializationInfo* node = info.GetFirstChild(); node != nullptr;
         node = node->GetNextSibling()) {
        items.emplace_back().Deserialize(*node);
    }
}
