#pragma once
// CSerializationInfo: one node of the tree that records fill and serializers
// read. A node has a name, an ordered bag of named text values and links to its
// parent, its first child and its siblings.
//
// Values: every value is text. Names are compared case-sensitively, byte for
// byte; a name added twice keeps both values in order, and the getters read the
// first one. Writers encode integers as decimal text, booleans as "1"/"0" and
// date-times as "YYYY-MM-DD HH:MM:SS".
//
// Ownership: a node owns its first child, and the first node of a sibling chain
// owns the rest of the chain, so destroying the root frees the whole tree.
// Pointers returned by GetChild, AddSibling and the navigation functions stay
// valid until that node is removed or the root is destroyed.
//
// A tree lives for one serialization on one thread; it is not thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SystemTime;

class CSerializationInfo {
  public:
    // One named value, as GetProperties lists them.
    using Property = std::pair<std::string, std::string>;

    // Empty name, no values, no links, depth 0, not an array.
    CSerializationInfo();
    virtual ~CSerializationInfo();
    CSerializationInfo(const CSerializationInfo&) = delete;
    CSerializationInfo& operator=(const CSerializationInfo&) = delete;

    void SetName(std::string_view name);
    const std::string& GetName() const { return name_; }

    // The array flag: a list root that the JSON writer writes as an array.
    void SetArray(bool isArray) { isArray_ = isArray; }
    bool IsArray() const { return isArray_; }

    // Appends a value under `name`.
    void AddValue(std::string_view name, std::string_view value);
    // Appends "%d" of `value`.
    void AddValue(std::string_view name, int value);
    // Appends the decimal text of `value`.
    void AddInt64(std::string_view name, int64_t value);
    // Appends "1" for true, "0" for false.
    void AddBool(std::string_view name, bool value);
    // Appends "%.18g" of `value`.
    void AddDouble(std::string_view name, double value);
    // Appends "YYYY-MM-DD HH:MM:SS" of `value`.
    void AddDateTime(std::string_view name, const SystemTime& value);

    // Position of the first value added under exactly `name` in the value
    // list, or -1.
    int GetValueIndex(std::string_view name) const;
    // The first value of `name`, or the empty text.
    std::string GetString(std::string_view name) const;
    // The leading decimal number of the first value (as atol, clamped to the
    // int range), or 0 when absent.
    int GetInt(std::string_view name) const;
    int64_t GetInt64(std::string_view name) const;
    // True exactly when the first value is "1".
    bool GetBool(std::string_view name) const;
    // The leading floating-point number of the first value (as atof), or 0.
    double GetDouble(std::string_view name) const;
    // Parses the first value as "Y-M-D H:M:S"; false when absent or not a date-time.
    bool GetDateTime(std::string_view name, SystemTime& value) const;

    // Every value with its name, in the order added.
    const std::vector<Property>& GetProperties() const { return properties_; }
    int GetPropertyCount() const { return static_cast<int>(properties_.size()); }

    // The first child; created (parent = this, depth + 1) when there is none.
    CSerializationInfo* GetChild();
    // Appends a new node at the end of the sibling chain this node belongs to
    // (same parent and depth) and returns it.
    CSerializationInfo* AddSibling();
    // Unlinks and destroys `child` (a direct child of this node) together with
    // its own children. False when `child` is not a child of this node.
    bool RemoveChild(const CSerializationInfo* child);

    // Navigation; null where there is no such node.
    CSerializationInfo* GetFirstChild() { return firstChild_.get(); }
    const CSerializationInfo* GetFirstChild() const { return firstChild_.get(); }
    CSerializationInfo* GetNextSibling() { return next_.get(); }
    const CSerializationInfo* GetNextSibling() const { return next_.get(); }
    CSerializationInfo* GetPrevSibling() { return prev_; }
    const CSerializationInfo* GetPrevSibling() const { return prev_; }
    CSerializationInfo* GetParent() { return parent_; }
    const CSerializationInfo* GetParent() const { return parent_; }
    bool HasChild() const { return firstChild_ != nullptr; }
    int GetDepth() const { return depth_; }

  private:
    const std::string* FindFirst(std::string_view name) const;

    std::string name_;
    std::map<std::string, std::vector<int>, std::less<>> propertyIndex_;  // name → positions
    std::vector<Property> properties_;
    std::unique_ptr<CSerializationInfo> firstChild_;  // owns the whole child chain
    std::unique_ptr<CSerializationInfo> next_;        // owns the rest of the sibling chain
    CSerializationInfo* prev_ = nullptr;
    CSerializationInfo* parent_ = nullptr;
    CSerializationInfo* lastChild_ = nullptr;  // last node of the child chain
    int depth_ = 0;
    bool isArray_ = false;
};
