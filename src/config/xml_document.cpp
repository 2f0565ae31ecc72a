/*
 * Parses XML text into an XmlDocument: either it keeps the whole element tree, or it hands each
 * element to an XmlElementSink as the element starts and ends and then drops it. XmlParser::Parse
 * walks a private copy of the text with C-string scans from one "<" to the next and dispatches on
 * the character after it. Start and empty-element tags go through OpenTag and EndElement, and end
 * tags through CloseTag. CDATA and character data go through AppendText. A DOCTYPE internal subset
 * goes through ProcessInternalSubset, which declares the entities and attribute types that later
 * Decode and DecodeAttribute calls use. A fault is written to the document's errorText through
 * Fail, and parsing stops there, keeping what was built.
 */
#include "config/xml_document.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/string_util.h"

namespace {

// The separators of names and tokens. Places that say "whitespace" in the
// looser C sense (VT and FF too) use IsSpace.
constexpr const char* kWs = "\t\r\n ";
// Each set below is used with strspn to skip a run or with strcspn to find where a token ends;
// e.g. kTagNameEnd ends an element name at whitespace, '/' or '>'.
constexpr const char* kWsOrEquals = "\t\r\n =";
constexpr const char* kWsOrClose = "\t\r\n >";
constexpr const char* kWsOrPercent = "\t\r\n %";
constexpr const char* kWsOrParen = "\t\r\n )";
constexpr const char* kWsQuotesEquals = "\t\r\n ='\"";
constexpr const char* kTagNameEnd = "\t\r\n />";
constexpr const char* kAttributeNameEnd = "\t\r\n =/>";
// The largest value that AppendUtf8 encodes; a numeric reference above it is left in the text as
// it stands.
constexpr uint32_t kMaxCharacterReference = 0x7FFFFFFF;
// The figure in this text is written out and is not formatted from kMaxEntityExpansionBytes.
constexpr const char* kExpansionMessage = "entity expansion exceeds 1048576 bytes";

// The general entities every document starts with, in lookup order. Their
// replacement texts are character references, decoded on the rescan.
constexpr size_t kPredefinedEntityCount = 5;
// Each name ends with ';' to match how declared names are stored. Because the replacements are
// character references, "&amp;lt;" decodes to "&lt;": "&#38;" yields a plain '&' that is not read
// as a reference again.
constexpr const char* kPredefinedEntities[kPredefinedEntityCount][2] = {
    {"lt;", "&#60;"}, {"gt;", "&#62;"}, {"quot;", "&#34;"}, {"apos;", "&#39;"}, {"amp;", "&#38;"}};

// Unlike kWs, this also accepts VT and FF.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// -1 ends a run of hex digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Writes a code point as UTF-8 (the original multi-byte scheme, so values up to
// 0x7FFFFFFF keep their bits).
void AppendUtf8(std::string& out, uint32_t c) {
    // Trace: 0xE9 has 8 significant bits and payload (8 - 2) / 5 = 1, which gives C3 A9; 0x20AC
    // has 14 bits and payload 2, which gives E2 82 AC. The payload is the number of continuation
    // bytes.
    if (c < 0x80) {
        out += static_cast<char>(c);
        return;
    }
    int bits = 0;
    for (uint32_t d = c; d != 0; d >>= 1) {
        ++bits;
    }
    int payload = (bits - 2) / 5;
    out += static_cast<char>((0xFFu << (7 - payload)) | (c >> (6 * payload)));
    while (payload > 0) {
        --payload;
        out += static_cast<char>(0x80u | ((c >> (6 * payload)) & 0x3Fu));
    }
}

// UTF-16 with a byte-order mark (first byte 0xFE: big-endian, else
// little-endian) to UTF-8. Surrogates are paired without further checks.
std::string Utf16ToUtf8(std::string_view in) {
    // The first two bytes are taken as the byte-order mark and skipped; a trailing odd byte is
    // ignored.
    const bool bigEndian = static_cast<uint8_t>(in[0]) == 0xFE;
    auto unitAt = [&](size_t at) -> uint32_t {
        const uint32_t first = static_cast<uint8_t>(in[at]);
        const uint32_t second = static_cast<uint8_t>(in[at + 1]);
        return bigEndian ? (first << 8) | second : (second << 8) | first;
    };
    std::string out;
    out.reserve(in.size());
    for (size_t at = 2; at + 1 < in.size(); at += 2) {
        uint32_t c = unitAt(at);
        // Trace: D83D DE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600. Any unit in the
        // surrogate range takes the next unit as its partner.
        if (c >= 0xD800 && c <= 0xDFFF && at + 3 < in.size()) {
            at += 2;
            c = (((c & 0x3FF) << 10) | (unitAt(at) & 0x3FF)) + 0x10000;
        }
        AppendUtf8(out, c);
    }
    return out;
}

// kCdata only normalizes line ends; the attribute modes turn whitespace into spaces, and non-CDATA
// also collapses runs of spaces; kParameter expands %name; references in place of &name;.
enum class DecodeMode { kGeneral, kCdata, kAttributeCdata, kAttributeNonCdata, kParameter };

// Keeping the ';' in the name makes a match after the reference character also check the
// terminator.
struct Entity {
    std::string name;  // ends with ";"
    std::string value;
};

struct AttributeType {
    std::string name;
    bool cdata = true;
};

// One entry per element named in an <!ATTLIST>; an attribute that is not listed decodes as CDATA.
struct ElementAttributeTypes {
    std::string element;
    std::vector<AttributeType> attributes;
};

class XmlParser {
  public:
    // The predefined entities take the first kPredefinedEntityCount slots of entities_, and
    // declared ones follow. Passing that count as `freeEntries` keeps the predefined ones out of
    // the expansion limit.
    XmlParser(XmlDocument& document, XmlElementSink* sink)
        : document_(document), sink_(sink), current_(&document.Root()) {
        for (const auto& entry : kPredefinedEntities) {
            entities_.push_back({entry[0], entry[1]});
        }
    }

    void Parse(std::string_view text);
    // Ends the elements still open, innermost first (streamed parse only).
    void EndOpenElements();

  private:
    void Fail(const char* at, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool Decode(std::string_view in, DecodeMode mode, const std::vector<Entity>& table,
                size_t freeEntries, std::string& out);
    bool AppendText(std::string_view piece, DecodeMode mode);
    bool OpenTag(std::string name, std::vector<XmlAttribute> attributes, const char* at);
    void EndElement();
    bool CloseTag(const std::string& name, const char* at);
    bool ProcessInternalSubset(const char* origin, size_t length);
    void ProcessInstruction(const char* start, size_t length);
    const ElementAttributeTypes* FindAttributeTypes(std::string_view element) const;
    void RecordAttributeType(const std::string& element, std::string name, bool cdata);
    bool DecodeAttribute(std::string_view raw, const ElementAttributeTypes* types,
                         const std::string& name, std::string& out);

    XmlDocument& document_;
    XmlElementSink* sink_;  // null: the document keeps the whole tree
    // It starts at the document's unnamed root placeholder; the first OpenTag names that
    // placeholder instead of adding a child.
    XmlElement* current_;   // innermost open element; null once the root element is closed
    int depth_ = 0;         // elements open
    std::string work_;      // the text parsed, without its final byte
    const char* workStart_ = nullptr;
    std::vector<Entity> entities_;
    std::vector<ElementAttributeTypes> attributeTypes_;
    // Counted over the whole parse, across every Decode call.
    size_t expansionBytes_ = 0;  // declared-entity text inserted so far
};

// The line is 1 plus the count of LFs from the start of work_ up to `at`, and 1 when `at` is null.
// A later call replaces the earlier text, cut to kXmlErrorTextLimit.
void XmlParser::Fail(const char* at, const char* format, ...) {
    int line = 1;
    if (at && workStart_) {
        for (const char* p = workStart_; p < at; ++p) {
            if (*p == '\n') {
                ++line;
            }
        }
    }
    va_list args;
    va_start(args, format);
    const std::string message = FormatStringV(format, args);
    va_end(args);
    std::string full = FormatString("[error near line %d]: %s", line, message.c_str());
    if (full.size() > kXmlErrorTextLimit) {
        full.resize(kXmlErrorTextLimit);
    }
    document_.errorText = std::move(full);
}

bool XmlParser::Decode(std::string_view in, DecodeMode mode, const std::vector<Entity>& table,
                       size_t freeEntries, std::string& out) {
    // Line ends first: CR becomes LF, an LF right behind a CR goes.
    std::string text;
    text.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\r') {
            // "\r\n" and a lone "\r" both become "\n".
            text += '\n';
            if (i + 1 < in.size() && in[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += in[i];
        }
    }
    out.clear();
    if (mode == DecodeMode::kCdata) {
        out = std::move(text);
        return true;
    }
    const bool attribute =
        mode == DecodeMode::kAttributeCdata || mode == DecodeMode::kAttributeNonCdata;
    const char referenceChar = mode == DecodeMode::kParameter ? '%' : '&';

    // The text still to scan, reversed: an entity's replacement is pushed on
    // its end and scanned next, so references inside replacements are expanded
    // without moving the rest of the text.
    std::string pending(text.rbegin(), text.rend());
    // Gives the k-th character of what remains to scan, and '\0' beyond its end, which no check
    // accepts.
    auto peek = [&pending](size_t k) -> char {
        return k < pending.size() ? pending[pending.size() - 1 - k] : '\0';
    };
    auto matchesAt = [&](size_t offset, const std::string& name) {
        if (pending.size() < offset + name.size()) {
            return false;
        }
        for (size_t i = 0; i < name.size(); ++i) {
            if (peek(offset + i) != name[i]) {
                return false;
            }
        }
        return true;
    };

    out.reserve(text.size());
    while (!pending.empty()) {
        const char c = pending.back();
        // "&#65;" gives "A". When there are no digits, the value is zero or above
        // kMaxCharacterReference, or ';' is missing, only the '&' is emitted; the scan resumes at
        // '#', so "&#x;" stays as text. Only a lowercase 'x' marks hex.
        if (c == '&' && peek(1) == '#') {
            const bool hex = peek(2) == 'x';
            size_t k = hex ? 3 : 2;
            uint64_t value = 0;
            bool digits = false;
            for (;; ++k) {
                const int digit = hex                                  ? HexValue(peek(k))
                                  : (peek(k) >= '0' && peek(k) <= '9') ? peek(k) - '0'
                                                                       : -1;
                if (digit < 0) {
                    break;
                }
                digits = true;
                value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
                // Checked after each digit, so the 64-bit value never overflows.
                if (value > kMaxCharacterReference) {
                    digits = false;  // not a character reference
                    break;
                }
            }
            if (digits && value != 0 && peek(k) == ';') {
                AppendUtf8(out, static_cast<uint32_t>(value));
                // Drops "&#", the digits and ';', that is k + 1 characters.
                pending.resize(pending.size() - (k + 1));
            } else {
                out += c;
                pending.pop_back();
            }
            continue;
        }
        // The first table entry whose name follows the reference character wins: the predefined
        // entries first, then declarations in their order, so a name declared twice keeps its
        // first value.
        if (c == referenceChar) {
            size_t found = table.size();
            for (size_t e = 0; e < table.size(); ++e) {
                if (matchesAt(1, table[e].name)) {
                    found = e;
                    break;
                }
            }
            if (found < table.size()) {
                size_t end = 1;
                // A ';' is sure to be found because the matched name ends with one.
                while (peek(end) != ';') {
                    ++end;
                }
                pending.resize(pending.size() - (end + 1));
                const std::string& replacement = table[found].value;
                // Only declared entries count toward the limit. On false, `out` holds a partial
                // result and the caller reports the expansion message.
                if (found >= freeEntries) {
                    expansionBytes_ += replacement.size();
                    if (expansionBytes_ > kMaxEntityExpansionBytes) {
                        return false;
                    }
                }
                // The replacement is pushed reversed, so it is scanned next and the references
                // inside it are expanded in turn.
                pending.append(replacement.rbegin(), replacement.rend());
                continue;
            }
        }
        // A character reference never reaches this line, so "a&#10;b" keeps its LF in an attribute
        // while a literal tab becomes a space.
        out += (attribute && IsSpace(c)) ? ' ' : c;
        pending.pop_back();
    }

    // Non-CDATA values drop leading and trailing spaces and collapse runs: "  a   b " becomes "a
    // b".
    if (mode == DecodeMode::kAttributeNonCdata) {
        std::string collapsed;
        collapsed.reserve(out.size());
        for (char c : out) {
            if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) {
                continue;
            }
            collapsed += c;
        }
        if (!collapsed.empty() && collapsed.back() == ' ') {
            collapsed.pop_back();
        }
        out = std::move(collapsed);
    }
    return true;
}

bool XmlParser::AppendText(std::string_view piece, DecodeMode mode) {
    // Text outside any element is dropped: before the root, where the placeholder is still
    // unnamed, and after it, where current_ is null.
    if (!current_ || current_->name.empty() || piece.empty()) {
        return true;
    }
    std::string decoded;
    if (!Decode(piece, mode, entities_, kPredefinedEntityCount, decoded)) {
        return false;
    }
    // Text split by child elements is joined: <a>x<b/>y</a> gives a the text "xy".
    current_->text += decoded;
    return true;
}

bool XmlParser::OpenTag(std::string name, std::vector<XmlAttribute> attributes, const char* at) {
    // The depth check comes first, and nestedTooDeep tells ToCfg to discard everything read.
    if (depth_ >= kMaxXmlDepth) {
        Fail(at, "elements nested deeper than %d", kMaxXmlDepth);
        document_.nestedTooDeep = true;
        return false;
    }
    XmlElement* element = current_;
    if (!element->name.empty()) {
        element = document_.AddChild(current_);
    }
    element->name = std::move(name);
    element->attributes = std::move(attributes);
    current_ = element;
    ++depth_;
    if (sink_) {
        sink_->OnElementStart(*element);
    }
    return true;
}

void XmlParser::EndElement() {
    XmlElement* parent = current_->parent;
    // With a sink, the element is passed on and then dropped, so memory follows the depth of
    // nesting rather than the size of the document. When the root element ends, current_ becomes
    // null.
    if (sink_) {
        sink_->OnElementEnd(*current_);
        if (parent) {
            document_.DropLastChild(parent);
        }
    }
    current_ = parent;
    --depth_;
}

void XmlParser::EndOpenElements() {
    // Called after Parse in streamed mode, so that even after a fault the sink gets an end for
    // every start, innermost first.
    while (sink_ && current_ && !current_->name.empty()) {
        EndElement();
    }
}

bool XmlParser::CloseTag(const std::string& name, const char* at) {
    // The name must equal the innermost open element's name exactly, with case.
    if (!current_ || current_->name.empty() || name != current_->name) {
        Fail(at, "unexpected closing tag </%s>", name.c_str());
        return false;
    }
    EndElement();
    return true;
}

const ElementAttributeTypes* XmlParser::FindAttributeTypes(std::string_view element) const {
    for (const auto& entry : attributeTypes_) {
        if (entry.element == element) {
            return &entry;
        }
    }
    return nullptr;
}

void XmlParser::RecordAttributeType(const std::string& element, std::string name, bool cdata) {
    for (auto& entry : attributeTypes_) {
        if (entry.element == element) {
            entry.attributes.push_back({std::move(name), cdata});
            return;
        }
    }
    attributeTypes_.push_back({element, {{std::move(name), cdata}}});
}

bool XmlParser::DecodeAttribute(std::string_view raw, const ElementAttributeTypes* types,
                                const std::string& name, std::string& out) {
    DecodeMode mode = DecodeMode::kAttributeCdata;
    if (types) {
        for (const auto& type : types->attributes) {
            // The first declaration of an attribute name for the element decides its mode.
            if (type.name == name) {
                mode = type.cdata ? DecodeMode::kAttributeCdata : DecodeMode::kAttributeNonCdata;
                break;
            }
        }
    }
    return Decode(raw, mode, entities_, kPredefinedEntityCount, out);
}

void XmlParser::ProcessInstruction(const char* start, size_t length) {
    const std::string instruction(start, length);
    const char* s = instruction.c_str();
    // The target runs to the first whitespace; the scan then steps over that separator and any
    // whitespace after it.
    const size_t targetLength = std::strcspn(s, kWs);
    const std::string target(s, targetLength);
    s += targetLength;
    if (*s) {
        s += 1 + std::strspn(s + 1, kWs);
    }
    if (target == "xml") {
        // Only the xml target is read: "standalone" followed by any whitespace, quotes or '=' and
        // then "yes" (e.g. standalone='yes') sets the flag.
        const char* standalone = std::strstr(s, "standalone");
        if (standalone &&
            std::strncmp(standalone + 10 + std::strspn(standalone + 10, kWsQuotesEquals), "yes",
                         3) == 0) {
            document_.standalone = true;
        }
    }
}

bool XmlParser::ProcessInternalSubset(const char* origin, size_t length) {
    // A private copy, so that the subset ends where its closing "]" stands.
    const std::string subset(origin, length);
    const char* base = subset.c_str();
    auto at = [&](const char* p) { return origin + (p - base); };
    // Used only inside entity values; decoding passes 0 as `freeEntries`, so every parameter
    // expansion counts toward the limit.
    std::vector<Entity> parameterEntities;

    const char* s = base;
    while (s) {
        while (*s && *s != '<' && *s != '%') {
            ++s;
        }
        if (!*s) {
            break;
        }
        if (std::strncmp(s, "<!ENTITY", 8) == 0) {
            const char* c = s + 8 + std::strspn(s + 8, kWs);
            // A '%' right after "<!ENTITY" marks a parameter entity; the name runs to the next
            // whitespace and gets ';' appended.
            const bool parameter = *c == '%';
            const char* n = c + std::strspn(c, kWsOrPercent);
            const char* nameEnd = n + std::strcspn(n, kWs);
            if (!*nameEnd) {
                break;  // no value before the end of the subset
            }
            const std::string name = std::string(n, static_cast<size_t>(nameEnd - n)) + ";";
            const char* v = nameEnd + 1 + std::strspn(nameEnd + 1, kWs);
            const char quote = *v;
            if (quote != '"' && quote != '\'') {
                // A value that is not quoted is skipped to its '>'. When there is none, strchr
                // gives null and the loop ends.
                s = std::strchr(nameEnd, '>');  // an external entity: not read
                continue;
            }
            ++v;
            const char* close = std::strchr(v, quote);
            const std::string_view raw(v, close ? static_cast<size_t>(close - v) : std::strlen(v));
            std::string value;
            // Parameter references and character references are resolved now; general references
            // such as &name; stay as text until the entity is used.
            if (!Decode(raw, DecodeMode::kParameter, parameterEntities, 0, value)) {
                Fail(at(v), "%s", kExpansionMessage);
                return false;
            }
            std::vector<Entity>& list = parameter ? parameterEntities : entities_;
            // Does the value reach "&name" directly or through the values of
            // the entries already declared? Each entry is followed once, so a
            // deep chain of declarations is checked in linear time.
            bool circular = false;
            // Example: after <!ENTITY a "&c;">, declaring c as "&a;" scans "&a;", follows a's
            // value "&c;", finds its own name and is refused.
            std::vector<bool> followed(list.size(), false);
            std::vector<std::string_view> toScan{value};
            while (!toScan.empty() && !circular) {
                const std::string_view scanned = toScan.back();
                toScan.pop_back();
                for (size_t amp = scanned.find('&'); amp != std::string_view::npos;
                     amp = scanned.find('&', amp + 1)) {
                    const std::string_view rest = scanned.substr(amp + 1);
                    if (rest.substr(0, name.size()) == name) {
                        circular = true;
                        break;
                    }
                    for (size_t e = 0; e < list.size(); ++e) {
                        if (rest.substr(0, list[e].name.size()) == list[e].name) {
                            if (!followed[e]) {
                                followed[e] = true;
                                toScan.push_back(list[e].value);
                            }
                            break;
                        }
                    }
                }
            }
            if (circular) {
                Fail(at(v), "circular entity declaration &%s", name.c_str());
                // The break ends the subset, and errorText makes the function give false.
                break;
            }
            list.push_back({name, std::move(value)});
            // When the value had no closing quote, a null s ends the loop.
            s = close ? close + 1 : nullptr;
        } else if (std::strncmp(s, "<!ATTLIST", 9) == 0) {
            const char* t = s + 9 + std::strspn(s + 9, kWs);
            if (!*t) {
                Fail(at(t), "unclosed <!ATTLIST");
                break;
            }
            // "<!ATTLIST e>" names no attributes and is skipped.
            s = t + std::strcspn(t, kWsOrClose);
            if (*s == '>') {
                continue;
            }
            const std::string element(t, static_cast<size_t>(s - t));
            bool stop = false;
            while (*s) {
                // Each round reads one "name type default" group: the name, the type (a keyword,
                // an optional NOTATION, or a parenthesized list), an optional #FIXED, and then a
                // #keyword or a quoted default.
                const char* n = s + 1 + std::strspn(s + 1, kWs);
                if (!*n || *n == '>') {
                    s = n;
                    break;
                }
                s = n + std::strcspn(n, kWs);
                if (!*s) {
                    Fail(at(t), "malformed <!ATTLIST");
                    break;
                }
                std::string attributeName(n, static_cast<size_t>(s - n));
                s += 1 + std::strspn(s + 1, kWs);
                // Only the type CDATA keeps cdata; any other type, such as ID or an enumeration,
                // decodes with spaces collapsed.
                const bool cdata = std::strncmp(s, "CDATA", 5) == 0;
                if (std::strncmp(s, "NOTATION", 8) == 0) {
                    s += 8 + std::strspn(s + 8, kWs);
                }
                if (*s == '(') {
                    s = std::strchr(s, ')');
                    if (!s) {
                        Fail(at(t), "malformed <!ATTLIST");
                        stop = true;
                        break;
                    }
                } else {
                    s += std::strcspn(s, kWs);
                }
                s += std::strspn(s, kWsOrParen);
                if (std::strncmp(s, "#FIXED", 6) == 0) {
                    s += 6 + std::strspn(s + 6, kWs);
                }
                if (*s == '#') {
                    // Leaves s on the keyword's last character so that the next round starts
                    // behind it.
                    s += std::strcspn(s, kWsOrClose) - 1;  // last character of the keyword
                    if (cdata) {
                        continue;  // CDATA is what an undeclared attribute gets anyway
                    }
                } else if (*s == '"' || *s == '\'') {
                    const char* close = std::strchr(s + 1, *s);
                    if (!close) {
                        Fail(at(t), "malformed <!ATTLIST");
                        ++s;
                        break;
                    }
                    // s rests on the closing quote, and the next round starts behind it.
                    s = close;
                } else {
                    Fail(at(t), "malformed <!ATTLIST");
                    break;
                }
                RecordAttributeType(element, std::move(attributeName), cdata);
            }
            if (stop) {
                break;
            }
        } else if (std::strncmp(s, "<!--", 4) == 0) {
            // A comment without "-->" gives null and ends the loop.
            s = std::strstr(s + 4, "-->");
        } else if (std::strncmp(s, "<?", 2) == 0) {
            const char* c = s + 2;
            s = std::strstr(c, "?>");
            if (s) {
                ProcessInstruction(c, static_cast<size_t>(s - c));
                // Moves s onto the '>' of "?>".
                ++s;
            }
        } else if (*s == '<') {
            // Other declarations, such as <!ELEMENT>, are skipped to their '>'.
            s = std::strchr(s, '>');
        } else {
            // Unless standalone="yes" was seen, a parameter-entity reference here ends the subset
            // without an error, and the rest of it is ignored.
            ++s;  // a parameter-entity reference outside a declaration
            if (!document_.standalone) {
                break;
            }
        }
    }
    // Success means that no Fail has written errorText during this parse.
    return document_.errorText.empty();
}

void XmlParser::Parse(std::string_view text) {
    if (text.empty()) {
        Fail(nullptr, "root tag missing");
        return;
    }
    std::string converted;
    const uint8_t first = static_cast<uint8_t>(text[0]);
    // A first byte of 0xFE or 0xFF is taken as a UTF-16 byte-order mark; a mark with no text after
    // it converts to nothing.
    if (first == 0xFE || first == 0xFF) {
        converted = Utf16ToUtf8(text);
        text = converted;
        if (text.empty()) {
            Fail(nullptr, "root tag missing");
            return;
        }
    }
    // The final byte never belongs to the content; it only stands in for a
    // ">" that a construct running into the end may need.
    const char finalByte = text.back();
    // Scans stop at work_'s terminating zero. When a tag, comment or instruction runs into it, a
    // '>' as the final byte closes it: "<a/>" gives work "<a/", and the '/' followed by the end
    // counts as closed.
    work_.assign(text.data(), text.size() - 1);
    workStart_ = work_.c_str();

    const char* s = workStart_;
    const char* d = s;
    // Anything before the first '<' is ignored.
    while (*s && *s != '<') {
        ++s;
    }
    if (!*s) {
        Fail(s, "root tag missing");
        return;
    }

    for (;;) {
        d = ++s;
        const char c = *s;
        // A name may start with an ASCII letter, '_', ':' or any byte of 0x80 or above.
        if (IsAsciiLetter(c) || c == '_' || c == ':' || static_cast<uint8_t>(c) >= 0x80) {
            // Start tag or empty-element tag.
            if (!current_) {
                Fail(d, "markup outside of root element");
                return;
            }
            s += std::strcspn(s, kTagNameEnd);
            std::string name(d, static_cast<size_t>(s - d));
            while (IsSpace(*s)) {
                ++s;
            }
            const ElementAttributeTypes* types = nullptr;
            if (*s && *s != '/' && *s != '>') {
                types = FindAttributeTypes(name);
            }
            std::vector<XmlAttribute> attributes;
            while (*s && *s != '/' && *s != '>') {
                XmlAttribute attribute;
                const char* n = s;
                s += std::strcspn(s, kAttributeNameEnd);
                attribute.name.assign(n, static_cast<size_t>(s - n));
                // An attribute with no quoted value gets an empty value: in <e a b="1">, a is
                // empty and b is "1".
                if (*s == '=' || IsSpace(*s)) {
                    ++s;
                    s += std::strspn(s, kWsOrEquals);
                    const char quote = *s;
                    if (quote == '"' || quote == '\'') {
                        const char* v = ++s;
                        while (*s && *s != quote) {
                            ++s;
                        }
                        if (!*s) {
                            Fail(d, "missing %c", quote);
                            return;
                        }
                        const std::string_view raw(v, static_cast<size_t>(s - v));
                        ++s;
                        if (!DecodeAttribute(raw, types, attribute.name, attribute.value)) {
                            Fail(v, "%s", kExpansionMessage);
                            return;
                        }
                    }
                }
                attributes.push_back(std::move(attribute));
                while (IsSpace(*s)) {
                    ++s;
                }
            }
            // An empty-element tag opens and ends at once, so a sink sees its start and then its
            // end.
            if (*s == '/') {
                ++s;
                if ((*s && *s != '>') || (!*s && finalByte != '>')) {
                    Fail(d, "missing >");
                    return;
                }
                if (!OpenTag(name, std::move(attributes), d)) {
                    return;
                }
                EndElement();
            } else if (*s == '>' || finalByte == '>') {
                if (!OpenTag(std::move(name), std::move(attributes), d)) {
                    return;
                }
            } else {
                Fail(d, "missing >");
                return;
            }
        } else if (c == '/') {
            // End tag.
            d = s + 1;
            s = d + std::strcspn(d, kWsOrClose);
            const char stop = *s;
            if (!stop && finalByte != '>') {
                Fail(d, "missing >");
                return;
            }
            // The name runs to whitespace or '>'; whitespace after the name is skipped once the
            // tag has closed.
            if (!CloseTag(std::string(d, static_cast<size_t>(s - d)), s)) {
                return;
            }
            if (IsSpace(stop)) {
                s += std::strspn(s, kWs);
            }
        } else if (std::strncmp(s, "!--", 3) == 0) {
            // The first "--" must be followed by '>', so a "--" inside the comment fails as
            // unclosed.
            s = std::strstr(s + 3, "--");
            if (!s) {
                Fail(d, "unclosed <!--");
                return;
            }
            s += 2;
            if ((*s && *s != '>') || (!*s && finalByte != '>')) {
                Fail(d, "unclosed <!--");
                return;
            }
        } else if (std::strncmp(s, "![CDATA[", 8) == 0) {
            const char* end = std::strstr(s, "]]>");
            if (!end) {
                Fail(d, "unclosed <![CDATA[");
                return;
            }
            // The section's bytes go to the current element with only their line ends normalized.
            AppendText(std::string_view(d + 8, static_cast<size_t>(end - (d + 8))),
                       DecodeMode::kCdata);
            s = end + 2;
        } else if (std::strncmp(s, "!DOCTYPE", 8) == 0) {
            bool subset = false;
            // Outside the subset the scan stops at '>'; once a '[' is seen, it stops only at a ']'
            // followed by optional whitespace and '>'.
            while (*s && ((!subset && *s != '>') ||
                          (subset && (*s != ']' || *(s + 1 + std::strspn(s + 1, kWs)) != '>')))) {
                s += 1 + std::strcspn(s + 1, "[]>");
                if (*s == '[') {
                    subset = true;
                }
            }
            if (!*s && finalByte != '>') {
                Fail(d, "unclosed <!DOCTYPE");
                return;
            }
            if (subset) {
                const char* subsetStart = std::strchr(d, '[') + 1;
                if (!ProcessInternalSubset(subsetStart, static_cast<size_t>(s - subsetStart))) {
                    return;
                }
                // A DOCTYPE that runs to the end of the text ends the parse.
                if (!*s) {
                    break;
                }
                ++s;  // the construct ends behind its "]"
            }
        } else if (c == '?') {
            const char* p = s;
            do {
                p = std::strchr(p, '?');
            } while (p && *(++p) && *p != '>');
            if (!p || (!*p && finalByte != '>')) {
                Fail(d, "unclosed <?");
                return;
            }
            // Trace: in "<?xml v?>", d is on the '?' at 1 and p on the '>' at 8, so the length is
            // 8 - 1 - 2 = 5, which gives "xml v".
            const ptrdiff_t length = p - d - 2;
            ProcessInstruction(d + 1, length > 0 ? static_cast<size_t>(length) : 0);
            s = p;
        } else {
            // Any other character after '<', such as a digit, a space or an unknown "!" form, is a
            // fault.
            Fail(d, "unexpected <");
            return;
        }

        if (!*s) {
            break;
        }
        // Every branch leaves s on its construct's last character.
        d = ++s;  // behind the construct's last character
        if (*s && *s != '<') {
            while (*s && *s != '<') {
                ++s;
            }
            // Text that runs to the end without another '<' is not appended.
            if (!*s) {
                break;
            }
            if (!AppendText(std::string_view(d, static_cast<size_t>(s - d)),
                            DecodeMode::kGeneral)) {
                Fail(d, "%s", kExpansionMessage);
                return;
            }
        } else if (!*s) {
            break;
        }
    }

    // A closed root element means success; otherwise, either no element was opened or one is still
    // open.
    if (!current_) {
        return;
    }
    if (current_->name.empty()) {
        Fail(d, "root tag missing");
    } else {
        Fail(d, "unclosed tag <%s>", current_->name.c_str());
    }
}

}  // namespace

// With duplicate names, the first attribute wins; null when there is none.
const std::string* XmlElement::GetAttribute(std::string_view attributeName) const {
    for (const auto& attribute : attributes) {
        if (attribute.name == attributeName) {
            return &attribute.value;
        }
    }
    return nullptr;
}

XmlDocument::XmlDocument() {
    // elements_[0] is the root placeholder and stays for the document's life. Elements are held by
    // unique_ptr, so their addresses stay valid as the vector grows.
    elements_.push_back(std::make_unique<XmlElement>());
}

XmlElement* XmlDocument::AddChild(XmlElement* parent) {
    elements_.push_back(std::make_unique<XmlElement>());
    XmlElement* child = elements_.back().get();
    child->parent = parent;
    // Siblings are linked through nextInOrder, from firstChild to lastChild.
    if (parent->lastChild) {
        parent->lastChild->nextInOrder = child;
    } else {
        parent->firstChild = child;
    }
    parent->lastChild = child;
    return child;
}

void XmlDocument::DropLastChild(XmlElement* parent) {
    // Streamed elements are dropped as they end, so the open ones are exactly
    // the stored ones and the element that ends is always the newest.
    if (elements_.size() > 1 && elements_.back().get() == parent->lastChild) {
        elements_.pop_back();
        parent->firstChild = nullptr;
        parent->lastChild = nullptr;
    }
}

// Keeps the whole tree; on a fault, errorText is set and the tree holds what was read before it.
std::unique_ptr<XmlDocument> XmlParseText(std::string_view text) {
    auto document = std::make_unique<XmlDocument>();
    XmlParser parser(*document, nullptr);
    parser.Parse(text);
    return document;
}

std::unique_ptr<XmlDocument> XmlParseText(std::string_view text, XmlElementSink& sink) {
    auto document = std::make_unique<XmlDocument>();
    XmlParser parser(*document, &sink);
    parser.Parse(text);
    // Every element still open is ended at the sink, even after a fault.
    parser.EndOpenElements();
    return document;
}

void XmlFreeDocument(std::unique_ptr<XmlDocument> document) {
    document.reset();
}
