#pragma once
// Test helpers of the data tests: the log capture, and a record that prints
// the tree it is given.

#include <memory>
#include <string>

#include "data/serializable.h"
#include "data/serialization_info.h"
#include "support/log_capture.h"

// A record that keeps a printout of the tree it is given: one line per node,
// indented by depth, with the node's name and its values.
class TreeProbe : public CSerializable {
  public:
    const char* GetTypeName() const override { return "Probe"; }
    void Serialize(CSerializationInfo&) const override {}
    void Deserialize(const CSerializationInfo& info) override {
        seen = true;
        text.clear();
        Print(info);
    }

    bool seen = false;  // Deserialize was called
    std::string text;

  private:
    void Print(const CSerializationInfo& start) {
        for (const CSerializationInfo* node = &start; node != nullptr;
             node = node->GetNextSibling()) {
            text += std::string(static_cast<size_t>(node->GetDepth()), ' ') + "<" +
                    node->GetName() + ">";
            for (const auto& [name, value] : node->GetProperties()) {
                text += " " + name + "=" + value;
            }
            text += "\n";
            if (const CSerializationInfo* child = node->GetFirstChild()) {
                Print(*child);
            }
        }
    }
};
