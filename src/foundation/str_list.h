#pragma once
// CStrList: an ordered list of strings with a splitter that drops empty pieces.

#include <string>
#include <string_view>
#include <vector>

class CStrList {
  public:
    CStrList() = default;
    virtual ~CStrList() = default;

    // Empties the list, then cuts `text` at every occurrence of `separator`
    // (not empty) and appends the non-empty pieces. Returns the new count.
    int Split(std::string_view text, std::string_view separator);

    int GetCount() const { return static_cast<int>(items_.size()); }
    const std::string& operator[](int index) const { return items_[index]; }
    std::string& operator[](int index) { return items_[index]; }
    void Add(std::string text) { items_.push_back(std::move(text)); }
    void RemoveAll() { items_.clear(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::vector<std::string> items_;
};
