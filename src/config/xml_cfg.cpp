/*
 * Reads an XML settings file into CXmlCfg's flat token list and writes that list back as indented
 * XML. ReadTextFile loads the bytes, and ToCfg streams them through XmlParseText into the Reader
 * sink. Reader interns each element's path into paths_, a parent-linked tree found through the
 * open-addressing table index_, and appends one token per element; the token's value is filled in
 * when the element ends. Lookups split a "$a$$b$" string into names and walk FindChildPath down
 * from the top. BuildXmlText walks the tokens in order, opening and closing tags by comparing each
 * path with the stack of open paths, and SaveFile hands the text to FileWrite.
 */
#include "config/xml_cfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "config/atomic_file.h"
#include "config/xml_document.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "foundation/text_codec.h"
#include "foundation/unique_fd.h"

namespace {

// TagOfPath looks only at this many leading characters, so for a longer path the tag is taken from
// the cut text.
constexpr size_t kTagPathLimit = 4094;  // characters of a path that name its tag
// Reading trims CR, LF and tab but keeps spaces; writing trims every C whitespace character, so a
// value of only spaces is written as an empty element.
constexpr const char* kValueTrimOnRead = "\r\n\t";
constexpr const char* kValueTrimOnWrite = " \t\n\v\f\r";

// Gives an empty string when every character is in `chars`; e.g. "\r\n x\t" trimmed with
// kValueTrimOnRead gives " x".
std::string TrimChars(const std::string& text, const char* chars) {
    const size_t first = text.find_first_not_of(chars);
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

// The last path component, "$a$$b%2$" → "b%2".
std::string TagOfPath(const std::string& path) {
    // Trace of "$a$$b%2$": the last '$' is at 7, the one before it at 3, and the text between them
    // is "b%2". A path with no '$' is returned whole, and "a$" gives "a".
    const std::string limited = path.substr(0, kTagPathLimit);
    const size_t last = limited.rfind('$');
    if (last == std::string::npos) {
        return limited;
    }
    const size_t previous = last == 0 ? std::string::npos : limited.rfind('$', last - 1);
    if (previous == std::string::npos) {
        return limited.substr(0, last);
    }
    return limited.substr(previous + 1, last - previous - 1);
}

// Drops the running number so that "Setting%2" is written as <Setting>; a tag without '%' stays
// whole because find gives npos.
std::string WithoutCounter(const std::string& tag) {
    return tag.substr(0, tag.find('%'));
}

// BuildXmlText uses this to decide whether a token lies under an open element. Paths end with '$',
// so a prefix match means a descendant, compared without regard to case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// A power of two lets "hash & mask" pick a slot, and GrowIndex's doubling keeps it one.
constexpr size_t kFirstIndexSize = 64;  // a power of two

// FNV-1a over the name, mixed with the parent's number.
uint32_t HashPathName(uint32_t parent, std::string_view name) {
    // The parent's number is mixed in so that the same name under different parents lands in
    // different slots; top-level names mix in kNoPath.
    uint32_t hash = 2166136261u ^ (parent * 0x9E3779B1u);
    for (const char c : name) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return hash;
}

// The names of a "$a$$b%2$" path: {"a", "b%2"}. Text that is not framed by
// "$" is one name.
void SplitPathNames(std::string_view path, std::vector<std::string_view>& names) {
    names.clear();
    // "Root", "$" or "a$b" each become a single name.
    if (path.size() < 2 || path.front() != '$' || path.back() != '$') {
        names.push_back(path);
        return;
    }
    const std::string_view inner = path.substr(1, path.size() - 2);
    size_t start = 0;
    for (;;) {
        // "$a$$b$" has the inner text "a$$b", which splits into "a" and "b"; a name holding "$$"
        // would split too.
        const size_t separator = inner.find("$$", start);
        if (separator == std::string_view::npos) {
            names.push_back(inner.substr(start));
            return;
        }
        names.push_back(inner.substr(start, separator - start));
        start = separator + 2;
    }
}

}  // namespace

bool ReadTextFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const CUniqueFd closer(fd);
    struct stat info {};
    // A zero-length file is refused like a missing one. The buffer is sized from fstat, so a file
    // that shrinks while being read hits read returning 0 and gives false.
    if (::fstat(fd, &info) != 0 || info.st_size < 1) {
        return false;
    }
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Cuts at the first zero byte, so the parser only sees the text before it.
    bytes.resize(std::strlen(bytes.c_str()));
    text = std::move(bytes);
    return true;
}

// Builds the token list while the parser streams the elements: a token is
// added at its start tag (document order) and gets its value at its end.
class CXmlCfg::Reader : public XmlElementSink {
  public:
    // Only a reference to `repeatedNames` is kept; ToCfg holds both it and the reader on its stack
    // for the whole parse.
    Reader(CXmlCfg& cfg, const std::vector<std::string>& repeatedNames)
        : cfg_(cfg), repeatedNames_(repeatedNames) {}

    void OnElementStart(const XmlElement& element) override {
        const uint32_t parent = open_.empty() ? kNoPath : open_.back().path;
        uint32_t path = kNoPath;
        if (std::find(repeatedNames_.begin(), repeatedNames_.end(), element.name) !=
            repeatedNames_.end()) {
            // The counter lives on the plain (parent, name) path. Each occurrence bumps it and is
            // interned as "name%N", so the third <Setting> under $Settings$ becomes
            // "$Settings$$Setting%3$" and GetRepeatCount("$Settings$$Setting$") gives 3.
            const uint32_t counter = cfg_.InternPath(parent, element.name);
            const int number = ++cfg_.paths_[counter].repeatCount;
            path = cfg_.InternPath(parent, FormatString("%s%%%d", element.name.c_str(), number));
        } else {
            path = cfg_.InternPath(parent, element.name);
        }
        // The token is added at the start tag so that a parent precedes its children in the list;
        // its value is set only once the element's text is complete.
        open_.push_back({path, cfg_.AddToken(path, {})});
    }

    void OnElementEnd(const XmlElement& element) override {
        cfg_.SetTokenValue(open_.back().token, TrimChars(element.text, kValueTrimOnRead));
        open_.pop_back();
    }

  private:
    struct Open {
        uint32_t path;
        size_t token;
    };
    CXmlCfg& cfg_;
    const std::vector<std::string>& repeatedNames_;
    std::vector<Open> open_;
};

// Only the token store is emptied; filePath_, parseError_ and fileDamaged_ keep their values.
void CXmlCfg::Clear() {
    paths_ = {};
    index_ = {};
    tokens_ = {};
    names_ = {};
    values_ = {};
}

std::string_view CXmlCfg::NameOf(const PathNode& node) const {
    return std::string_view(names_).substr(node.nameOffset, node.nameLength);
}

// Linear probing stops at the first empty slot (0). Entries hold path + 1 so that path 0 can be
// told from empty, and InternPath keeps the table at most three quarters full, so the loop always
// ends.
uint32_t CXmlCfg::FindChildPath(uint32_t parent, std::string_view name) const {
    if (index_.empty()) {
        return kNoPath;
    }
    const uint32_t hash = HashPathName(parent, name);
    const size_t mask = index_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint32_t entry = index_[slot];
        if (entry == 0) {
            return kNoPath;
        }
        const PathNode& node = paths_[entry - 1];
        // The stored hash is a cheap filter before the name bytes are compared.
        if (node.hash == hash && node.parent == parent && NameOf(node) == name) {
            return entry - 1;
        }
    }
}

// Each entry is placed again in the doubled table by its stored hash, so no name is hashed again.
void CXmlCfg::GrowIndex() {
    std::vector<uint32_t> grown(index_.empty() ? kFirstIndexSize : index_.size() * 2, 0);
    const size_t mask = grown.size() - 1;
    for (uint32_t entry : index_) {
        if (entry == 0) {
            continue;
        }
        size_t slot = paths_[entry - 1].hash & mask;
        while (grown[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        grown[slot] = entry;
    }
    index_ = std::move(grown);
}

uint32_t CXmlCfg::InternPath(uint32_t parent, std::string_view name) {
    const uint32_t found = FindChildPath(parent, name);
    if (found != kNoPath) {
        return found;
    }
    // At most three quarters of the slots in use, so that probes stay short.
    if ((paths_.size() + 1) * 4 > index_.size() * 3) {
        GrowIndex();
    }
    const uint32_t hash = HashPathName(parent, name);
    // The name starts at the current end of names_; the new path has no token (-1) and a zero
    // repeat count.
    paths_.push_back({names_.size(), static_cast<uint32_t>(name.size()), parent, hash, -1, 0});
    names_.append(name);
    const uint32_t path = static_cast<uint32_t>(paths_.size() - 1);
    const size_t mask = index_.size() - 1;
    size_t slot = hash & mask;
    while (index_[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    index_[slot] = path + 1;
    return path;
}

// Adds every missing ancestor on the way: "$a$$b$" interns (top, "a"), then ("a", "b").
uint32_t CXmlCfg::AddPath(std::string_view path) {
    std::vector<std::string_view> names;
    SplitPathNames(path, names);
    uint32_t node = kNoPath;
    for (std::string_view name : names) {
        node = InternPath(node, name);
    }
    return node;
}

uint32_t CXmlCfg::FindPath(std::string_view path) const {
    std::vector<std::string_view> names;
    SplitPathNames(path, names);
    uint32_t node = kNoPath;
    for (std::string_view name : names) {
        // Stops at the first name that is not stored and gives kNoPath.
        node = FindChildPath(node, name);
        if (node == kNoPath) {
            break;
        }
    }
    return node;
}

std::string CXmlCfg::PathText(uint32_t path) const {
    std::vector<uint32_t> chain;
    // Walks the parent links up, then writes the names root first, each framed by '$'.
    for (uint32_t node = path; node != kNoPath; node = paths_[node].parent) {
        chain.push_back(node);
    }
    std::string text;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        text += '$';
        text += NameOf(paths_[*it]);
        text += '$';
    }
    return text;
}

size_t CXmlCfg::AddToken(uint32_t path, std::string_view value) {
    tokens_.push_back({values_.size(), static_cast<uint32_t>(value.size()), path});
    values_.append(value);
    // Lookup reads lastToken, so a path stored twice yields its newest value.
    paths_[path].lastToken = static_cast<int32_t>(tokens_.size() - 1);
    return tokens_.size() - 1;
}

void CXmlCfg::SetTokenValue(size_t token, std::string_view value) {
    // The new value is appended to values_; the bytes of an earlier value stay in the buffer,
    // unused.
    tokens_[token].valueOffset = values_.size();
    tokens_[token].valueLength = static_cast<uint32_t>(value.size());
    values_.append(value);
}

std::string CXmlCfg::GetTokenPath(size_t index) const {
    return PathText(tokens_[index].path);
}

std::string CXmlCfg::GetTokenValue(size_t index) const {
    return values_.substr(tokens_[index].valueOffset, tokens_[index].valueLength);
}

void CXmlCfg::Add(const std::string& path, const std::string& value) {
    AddToken(AddPath(path), value);
}

bool CXmlCfg::ToCfg(const std::string& text, const std::vector<std::string>& repeatedNames) {
    Clear();
    Reader reader(*this, repeatedNames);
    const std::unique_ptr<XmlDocument> document = XmlParseText(text.c_str(), reader);
    // Kept even when the parse counts as a success, so ToCfgCore can tell a partly read file.
    parseError_ = document->errorText;
    // An unnamed root means that the text never opened an element.
    if (document->Root().name.empty()) {
        SX_LOG("ERROR - Not found tag name from xml.\r\n");
        Clear();
        return false;
    }
    // Too deep a nesting discards everything read before it, unlike other faults.
    if (document->nestedTooDeep) {
        Clear();
        return false;
    }
    return true;
}

bool CXmlCfg::ToCfgCore(const std::string& path, const std::vector<std::string>& repeatedNames) {
    std::string text;
    fileDamaged_ = false;
    if (!ReadTextFile(path, text)) {
        SX_LOG("ERROR - Error raised when read '%s' xml.\r\n", path.c_str());
        struct stat info {};
        // A file counts as damaged only when it exists as a regular file, so a missing file can
        // later be created without copying anything aside.
        fileDamaged_ = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        return false;
    }
    SX_LOG("INFO - Try parse '%s' xml.\r\n", path.c_str());
    const bool parsed = ToCfg(text, repeatedNames);
    // A partly kept file is also damaged, so the next save over it first copies the original
    // aside.
    if (!parseError_.empty()) {
        fileDamaged_ = true;
        const std::string fault = EscapeForLog(parseError_);
        if (parsed) {
            SX_LOG("WARN - Damaged '%s' xml %s. Kept %zu elements read before the fault.\r\n",
                   path.c_str(), fault.c_str(), tokens_.size());
        } else {
            SX_LOG("ERROR - Damaged '%s' xml %s. Kept nothing.\r\n", path.c_str(), fault.c_str());
        }
    }
    return parsed;
}

bool CXmlCfg::LoadFile(const std::string& path, const std::vector<std::string>& repeatedNames) {
    filePath_ = path;
    return ToCfgCore(path, repeatedNames);
}

// Trace for the tokens $A$, $A$$B$ = "1" and $A$$C$:
// "<A>\r\n\t<B>1</B>\r\n\t<C>\r\n\t</C>\r\n</A>\r\n". An element with a value closes on its own
// line; one without it closes on a new, indented line.
bool CXmlCfg::BuildXmlText(std::string& text) const {
    struct Open {
        std::string path;
        std::string tag;
    };
    std::vector<Open> stack;
    bool lineStart = false;
    text.clear();
    // The closing tag is indented only when it begins a line, that is when its element had no
    // inline value.
    auto pop = [&] {
        const std::string tag = WithoutCounter(stack.back().tag);
        stack.pop_back();
        if (lineStart) {
            text.append(stack.size(), '\t');
        }
        text += "</";
        text += tag;
        text += ">\r\n";
        lineStart = true;
    };
    for (size_t index = 0; index < tokens_.size(); ++index) {
        std::string name = GetTokenPath(index);
        const std::string tag = TagOfPath(name);
        // Closes every open element whose path is not a prefix of this token's path before opening
        // the new tag.
        while (!stack.empty() && !StartsWithNoCase(name, stack.back().path)) {
            pop();
        }
        text.append(stack.size(), '\t');
        stack.push_back({std::move(name), tag});
        text += '<';
        text += WithoutCounter(tag);
        text += '>';
        const std::string value = TrimChars(GetTokenValue(index), kValueTrimOnWrite);
        if (value.empty()) {
            text += "\r\n";
            lineStart = true;
        } else {
            text += EscapeXml(value);
            lineStart = false;
        }
    }
    while (!stack.empty()) {
        pop();
    }
    return true;
}

bool CXmlCfg::ToXml2Core(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // The damaged original is copied aside once, and only before the first write over it; clearing
    // the flag keeps later saves from copying again, and a failed copy leaves the file untouched.
    if (fileDamaged_ && path == filePath_) {
        if (CopyAsideDamaged(path).empty()) {
            SX_LOG("ERROR - Error raised when write to '%s' file.\r\n", path.c_str());
            return false;
        }
        fileDamaged_ = false;
    }
    std::string text;
    BuildXmlText(text);
    if (!FileWrite(path, text.data(), text.size())) {
        SX_LOG("ERROR - Error raised when write to '%s' file.\r\n", path.c_str());
        return false;
    }
    return true;
}

bool CXmlCfg::SaveFile(const std::string& path) {
    return ToXml2Core(path.empty() ? filePath_ : path);
}

bool CXmlCfg::FileWrite(const std::string& path, const char* bytes, size_t length) {
    const AtomicWriteResult result = ReplaceFileAtomically(path, std::string_view(bytes, length));
    const unsigned error = static_cast<unsigned>(result.error);
    // Every failed step logs its own line with the error number printed unsigned, and each of them
    // gives false.
    switch (result.failedStep) {
        case AtomicWriteStep::kNone:
            return true;
        case AtomicWriteStep::kCreate:
            SX_LOG("ERROR - Error raised when create '%s' file. the error is %u\r\n", path.c_str(),
                   error);
            break;
        case AtomicWriteStep::kWrite:
            SX_LOG("ERROR - Error raised when write to '%s' file. the error is %u\r\n",
                   path.c_str(), error);
            break;
        case AtomicWriteStep::kFlush:
            SX_LOG("ERROR - Error raised when flush buffer for '%s' file. the error is %u\r\n",
                   path.c_str(), error);
            break;
        case AtomicWriteStep::kRename:
            SX_LOG("ERROR - Error raised when replace '%s' file. the error is %u\r\n", path.c_str(),
                   error);
            break;
    }
    return false;
}

int CXmlCfg::GetRepeatCount(const std::string& key) const {
    const uint32_t node = FindPath(key);
    return node == kNoPath ? 0 : paths_[node].repeatCount;
}

// Gives "" both for a missing path and an empty value; the two-argument form tells them apart.
std::string CXmlCfg::Lookup(const std::string& path) const {
    std::string value;
    Lookup(path, value);
    return value;
}

bool CXmlCfg::Lookup(const std::string& path, std::string& value) const {
    const uint32_t node = FindPath(path);
    // A path that was only interned as an ancestor or a repeat counter has no token, so this gives
    // false.
    if (node == kNoPath || paths_[node].lastToken < 0) {
        return false;
    }
    value = GetTokenValue(static_cast<size_t>(paths_[node].lastToken));
    return true;
}
