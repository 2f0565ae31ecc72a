#pragma once
// CXmlCfg keeps the content of one XML settings file as a list of path tokens:
// every element becomes one token whose name is its path from the root
// ("$Hidden$$EventServer$$HttpPort$") and whose value is its text. Elements the
// caller declares repeated carry a running number per parent
// ("$Settings$$Setting%2$$Value$"). The store reads a file or a text into that
// list and writes the list back as an indented XML file (tab indentation, CR LF
// line ends, no declaration), replacing the file atomically.
//
// Paths are stored once each, as a parent link and a name, so reading costs
// memory and time linear in the size of the text whatever its shape; a path
// string is only built when a caller asks for one. Names are read as the
// pieces between "$$" of a path, so a name must not begin or end with "$".
//
// A store is not locked: one thread at a time. Values are byte strings in the
// ANSI code page.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class CXmlCfg {
  public:
    CXmlCfg() = default;
    virtual ~CXmlCfg() = default;
    CXmlCfg(const CXmlCfg&) = delete;
    CXmlCfg& operator=(const CXmlCfg&) = delete;

    // Replaces the content with the elements of `text` (read up to its first
    // zero byte). `repeatedNames` are element names (exact bytes) that get
    // running numbers. False, with an empty list, when no element was opened
    // (logged "ERROR - Not found tag name from xml.") or when elements nest
    // deeper than kMaxXmlDepth. Any other text that is malformed after its
    // root element keeps the tokens read before the error and counts as
    // parsed; GetParseError then tells what was wrong.
    bool ToCfg(const std::string& text, const std::vector<std::string>& repeatedNames = {});
    // ToCfg on the content of the file. When the file cannot be read (missing,
    // empty, unreadable) logs why and gives false without touching the list.
    // A damaged file is logged with its name, the parser's line and message,
    // and how many elements were kept: a WARN line when the part before the
    // fault was kept, an ERROR line when nothing was.
    bool ToCfgCore(const std::string& path, const std::vector<std::string>& repeatedNames = {});
    // Remembers `path` for SaveFile (even when reading fails), then ToCfgCore.
    // When that file exists but is damaged, the first write over it copies it
    // aside first (CopyAsideDamaged) and is refused when the copy fails.
    bool LoadFile(const std::string& path, const std::vector<std::string>& repeatedNames = {});

    // The XML text of the token list, in list order. Always true.
    bool BuildXmlText(std::string& text) const;
    // Writes the XML text to `path`; false at once (and silently) for an empty
    // path, false with a log line when writing fails (the old file stays whole).
    bool ToXml2Core(const std::string& path);
    // ToXml2Core on `path`, or on the remembered path when `path` is empty.
    bool SaveFile(const std::string& path = {});
    // Replaces the file's content with `bytes` atomically; true when all bytes
    // are in place. Logs the failed step.
    virtual bool FileWrite(const std::string& path, const char* bytes, size_t length);

    // The number of repeated elements counted under a key "<parent path>$<name>$"
    // (e.g. "$Settings$$Setting$"), 0 when there is none.
    int GetRepeatCount(const std::string& key) const;

    // The tokens in list order: their number, and the path and value of one
    // (`index` below GetTokenCount()).
    size_t GetTokenCount() const { return tokens_.size(); }
    std::string GetTokenPath(size_t index) const;
    std::string GetTokenValue(size_t index) const;
    // The value of the last token stored under `path`, or the empty string.
    std::string Lookup(const std::string& path) const;
    // True when a token has `path`; `value` then gets the last value stored
    // under it.
    bool Lookup(const std::string& path, std::string& value) const;
    // Appends a token (path, value).
    void Add(const std::string& path, const std::string& value);

    const std::string& GetFilePath() const { return filePath_; }
    // What the last ToCfg found wrong with its text: empty when it parsed
    // cleanly, else the parser's "[error near line N]: ..." text.
    const std::string& GetParseError() const { return parseError_; }
    // Whether the last ToCfgCore found its file present but damaged: not
    // readable, not XML, or malformed where it was read.
    bool IsFileDamaged() const { return fileDamaged_; }

  private:
    static constexpr uint32_t kNoPath = UINT32_MAX;

    // One distinct path: its parent path and its last name.
    struct PathNode {
        uint64_t nameOffset;  // into names_
        uint32_t nameLength;
        uint32_t parent;      // kNoPath for a name at the top
        uint32_t hash;        // of (parent, name)
        int32_t lastToken;    // the newest token with this path, -1 for none
        int32_t repeatCount;  // repeated elements counted under this path
    };
    struct Token {
        uint64_t valueOffset;  // into values_
        uint32_t valueLength;
        uint32_t path;
    };
    class Reader;

    void Clear();
    std::string_view NameOf(const PathNode& node) const;
    // The path for (parent, name), added when it is new.
    uint32_t InternPath(uint32_t parent, std::string_view name);
    uint32_t FindChildPath(uint32_t parent, std::string_view name) const;
    // The path a "$a$$b$" string names: added with any missing parents, or
    // looked up (kNoPath when it is not stored).
    uint32_t AddPath(std::string_view path);
    uint32_t FindPath(std::string_view path) const;
    std::string PathText(uint32_t path) const;
    size_t AddToken(uint32_t path, std::string_view value);
    void SetTokenValue(size_t token, std::string_view value);
    void GrowIndex();

    std::vector<PathNode> paths_;
    std::vector<uint32_t> index_;  // open addressing: path + 1, 0 for an empty slot
    std::vector<Token> tokens_;
    std::string names_;   // the names of paths_, back to back
    std::string values_;  // the values of tokens_, back to back
    std::string filePath_;
    std::string parseError_;
    bool fileDamaged_ = false;  // the file of the last ToCfgCore; not yet copied aside
};

// Reads the whole file as raw bytes into `text`, up to its first zero byte.
// False when it cannot be opened, is empty, or cannot be read completely.
bool ReadTextFile(const std::string& path, std::string& text);
