#pragma once
// CXmlCfg keeps the content of one XML settings file as a flat list of path
// tokens: every element becomes one token whose name is its path from the root
// ("$Hidden$$EventServer$$HttpPort$") and whose value is its text. Elements the
// caller declares repeated carry a running number per parent
// ("$Settings$$Setting%2$$Value$"). The store reads a file or a text into that
// list and writes the list back as an indented XML file (tab indentation, CR LF
// line ends, no declaration), replacing the file atomically.
//
// A store is not locked: one thread at a time. Values are byte strings in the
// ANSI code page.

#include <map>
#include <string>
#include <vector>

#include "foundation/token.h"

class CXmlCfg {
  public:
    CXmlCfg() = default;
    virtual ~CXmlCfg() = default;
    CXmlCfg(const CXmlCfg&) = delete;
    CXmlCfg& operator=(const CXmlCfg&) = delete;

    // Replaces the content with the elements of `text` (read up to its first
    // zero byte). `repeatedNames` are element names (exact bytes) that get
    // running numbers. False, with an empty list and the log line
    // "ERROR - Not found tag name from xml.", when no element was opened; a text
    // that is malformed after its root element keeps the tokens read before the
    // error and counts as parsed.
    bool ToCfg(const std::string& text, const std::vector<std::string>& repeatedNames = {});
    // ToCfg on the content of the file. When the file cannot be read (missing,
    // empty, unreadable) logs why and gives false without touching the list.
    bool ToCfgCore(const std::string& path, const std::vector<std::string>& repeatedNames = {});
    // Remembers `path` for SaveFile (even when reading fails), then ToCfgCore.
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

    // The token list: look values up by path, add tokens at its end, walk it.
    CTokenList& GetTokenList() { return tokens_; }
    const CTokenList& GetTokenList() const { return tokens_; }
    // The value stored under `path`, or the empty string.
    std::string Lookup(const std::string& path) const;
    // Appends a token (path, value).
    void Add(const std::string& path, const std::string& value) { tokens_.Add(path, value); }

    const std::string& GetFilePath() const { return filePath_; }

  private:
    void Clear();

    CTokenList tokens_;
    std::map<std::string, int> repeatCounters_;
    std::string filePath_;
};

// Reads the whole file as raw bytes into `text`, up to its first zero byte.
// False when it cannot be opened, is empty, or cannot be read completely.
bool ReadTextFile(const std::string& path, std::string& text);
