#pragma once
// CJsonSerializer: JSON text to and from records, and the flat form (a JSON
// object to and from a map of names to texts).
//
// Writing is plain text building: every value is written as a JSON string
// (escaped with EscapeJson), names unescaped, objects as {...} and list roots
// as [...], with ", " between members. Reading parses with jsoncpp and builds
// a CSerializationInfo tree whose value names are lowercase, so records read
// it with their lowercase keys. Texts are byte strings; no code-page
// conversion is made either way.
//
// All functions are stateless and safe on any thread. Failures are results
// plus one log line; nothing throws.

#include <map>
#include <string>
#include <string_view>

class CSerializable;
class CSerializationInfo;

class CJsonSerializer {
  public:
    using StringMap = std::map<std::string, std::string>;

    // Writes the tree at `root` to `out`. A root marked as an array (a list
    // record) gives "[...]" with one object per child, or the empty text when
    // it has no child; any other root gives "{...}". Always true.
    static bool Serialize(const CSerializationInfo& root, std::string& out);
    // Serializes `record` into a fresh tree (marked as an array when
    // `asArray`) and writes it as above. Always true.
    static bool Serialize(const CSerializable& record, std::string& out, bool asArray);

    // Parses `json` and lets `record` read itself from the resulting tree.
    // With a null record only the syntax is checked. False, with one log line,
    // when the text is not JSON.
    static bool Deserialize(std::string_view json, CSerializable* record);
    // The flat form: replaces `values` with the top-level members of `json`
    // that have a name, as texts (nested objects and arrays give the empty
    // text). False, with one log line, when the text is not JSON.
    static bool Deserialize(std::string_view json, StringMap& values);

    // Writes `values` as one JSON object of string members in name order,
    // separated by "," without blanks. Always true.
    static bool MapToJson(const StringMap& values, std::string& out);
};
