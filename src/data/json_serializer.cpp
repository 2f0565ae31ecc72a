#include "data/json_serializer.h"

#include <json/json.h>

#include <cinttypes>
#include <exception>
#include <memory>

#include "data/serializable.h"
#include "data/serialization_info.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"

namespace {

constexpr const char* kLogName = "CJsonSerializer::Deserialize";

// Parses `json` with the classic reader (default features: comments allowed,
// any value as root). Exceptions of the library (nesting beyond its stack
// limit, allocation) count as parse errors; `error` then holds their text.
bool ParseJson(std::string_view json, Json::Value& root, std::string& error) {
    try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
#pragma GCC diagnostic pop
        if (reader.parse(json.data(), json.data() + json.size(), root, false)) {
            return true;
        }
        error = reader.getFormattedErrorMessages();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

// The text form of a scalar value; null, arrays and objects give "".
std::string JsonValueToText(const Json::Value& value) {
    switch (value.type()) {
        case Json::intValue:
            return FormatString("%" PRId64, static_cast<int64_t>(value.asLargestInt()));
        case Json::uintValue:
            return FormatString("%" PRIu64, static_cast<uint64_t>(value.asLargestUInt()));
        case Json::realValue:
            return FormatString("%.18g", value.asDouble());
        case Json::stringValue:
            return value.asString();
        case Json::booleanValue:
            return value.asBool() ? "1" : "0";
        default:
            return std::string();
    }
}

bool IsContainer(const Json::Value& value) {
    return value.isNull() || value.isObject() || value.isArray();
}

// Adds the members of `value` to `node`: scalars as values under their
// lowercased names, objects, arrays and nulls as child nodes named after the
// member (array elements have no name). Depth is bounded by the reader's
// nesting limit.
void Fill(const Json::Value& value, CSerializationInfo& node) {
    CSerializationInfo* child = nullptr;
    for (auto member = value.begin(); member != value.end(); ++member) {
        const Json::Value& item = *member;
        const std::string name = value.isObject() ? member.name() : std::string();
        if (IsContainer(item)) {
            child = child == nullptr ? node.GetChild() : child->AddSibling();
            child->SetName(name);
            Fill(item, *child);
        } else {
            // The library has decoded the JSON escapes already; the stored
            // form unescapes once more, so a text holding backslash-n reads
            // as a line feed.
            node.AddValue(ToLowerMbcs(name), UnescapeJson(JsonValueToText(item)));
        }
    }
}

void AppendValues(const CSerializationInfo& node, std::string& out) {
    bool first = true;
    for (const auto& [name, value] : node.GetProperties()) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += '"';
        out += name;
        out += "\":\"";
        out += EscapeJson(value);
        out += '"';
    }
}

// Writes "name":[ or "name":{.
void AppendOpening(const std::string& name, char bracket, std::string& out) {
    out += '"';
    out += name;
    out += "\":";
    out += bracket;
}

// Writes `start` and its following siblings, ", " between two of them.
void AppendChain(const CSerializationInfo& start, std::string& out) {
    for (const CSerializationInfo* node = &start; node != nullptr; node = node->GetNextSibling()) {
        if (node != &start) {
            out += ", ";
        }
        const bool bracketed =
            node->GetDepth() > 0 && (node->HasChild() || node->GetPropertyCount() > 0);
        const CSerializationInfo* parent = node->GetParent();
        char close = '\0';
        if (bracketed) {
            if (node->IsArray()) {
                AppendOpening(node->GetName(), '[', out);
                close = ']';
            } else if (parent != nullptr && parent->IsArray()) {
                out += '{';
                close = '}';
            } else {
                AppendOpening(node->GetName(), '{', out);
                close = '}';
            }
        }
        AppendValues(*node, out);
        if (const CSerializationInfo* child = node->GetFirstChild()) {
            if (node->GetPropertyCount() > 0) {
                out += ", ";
            }
            AppendChain(*child, out);
        }
        if (close != '\0') {
            out += close;
        }
    }
}

}  // namespace

bool CJsonSerializer::Serialize(const CSerializationInfo& root, std::string& out) {
    out.clear();
    if (root.IsArray()) {
        if (const CSerializationInfo* first = root.GetFirstChild()) {
            out += '[';
            AppendChain(*first, out);
            out += ']';
        }
        return true;
    }
    out += '{';
    AppendChain(root, out);
    out += '}';
    return true;
}

bool CJsonSerializer::Serialize(const CSerializable& record, std::string& out, bool asArray) {
    CSerializationInfo root;
    root.SetArray(asArray);
    record.Serialize(root);
    return Serialize(root, out);
}

bool CJsonSerializer::Deserialize(std::string_view json, CSerializable* record) {
    Json::Value parsed;
    std::string error;
    if (!ParseJson(json, parsed, error)) {
        SX_LOG_AS(kLogName, "ERROR - Error rarised when parse json data.(%s)\r\n", error.c_str());
        return false;
    }
    if (record == nullptr) {
        return true;
    }
    try {
        CSerializationInfo root;
        Fill(parsed, root);
        record->Deserialize(root);
    } catch (const std::exception&) {
        SX_LOG_AS(kLogName, "ERROR - Error raised while deserialize json data.\r\n");
        return false;
    }
    return true;
}

bool CJsonSerializer::Deserialize(std::string_view json, StringMap& values) {
    Json::Value parsed;
    std::string error;
    if (!ParseJson(json, parsed, error)) {
        SX_LOG_AS(kLogName, "ERROR - Error rarised when parse json data.(%s)\r\n", error.c_str());
        return false;
    }
    values.clear();
    if (!parsed.isObject()) {
        return true;  // only object members have names
    }
    for (auto member = parsed.begin(); member != parsed.end(); ++member) {
        const std::string name = member.name();
        if (name.empty()) {
            continue;
        }
        std::string text = JsonValueToText(*member);
        // A backslash-quote pair left in the decoded text becomes a plain quote.
        std::string unquoted;
        unquoted.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
                continue;
            }
            unquoted += text[i];
        }
        values[name] = std::move(unquoted);
    }
    return true;
}

bool CJsonSerializer::MapToJson(const StringMap& values, std::string& out) {
    out.clear();
    out += '{';
    bool first = true;
    for (const auto& [name, text] : values) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '"';
        out += name;
        out += "\":\"";
        out += EscapeJson(text);
        out += '"';
    }
    out += '}';
    return true;
}
