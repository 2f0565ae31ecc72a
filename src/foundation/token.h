#pragma once
// CToken, a name/value pair, and CTokenList, an ordered token list (duplicates
// kept) with an index holding the last value stored under each name.

#include <string>
#include <unordered_map>
#include <vector>

class CStrList;

class CToken {
  public:
    CToken() = default;
    CToken(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
    virtual ~CToken() = default;

    std::string name;
    std::string value;
};

class CTokenList {
  public:
    CTokenList() = default;
    // One token per string of the form name=value (a query string split at "&").
    explicit CTokenList(const CStrList& pairs);
    virtual ~CTokenList() = default;

    bool Add(const std::string& name, const std::string& value);
    bool RemoveAll();
    // True when a token named `name` exists (case-sensitive); `value` gets the
    // last value stored under it.
    bool Lookup(const std::string& name, std::string& value) const;

    const std::vector<CToken>& GetTokens() const { return tokens_; }

  private:
    std::vector<CToken> tokens_;
    std::unordered_map<std::string, std::string> index_;
};
