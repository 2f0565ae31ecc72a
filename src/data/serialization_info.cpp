/*
 * Values are kept as text in one vector in the order they were added. A map from each name to its
 * positions sits beside the vector, so a lookup finds the first value under a name without
 * scanning. The typed adders turn numbers, flags and date-times into text and all go through the
 * string AddValue. The typed getters all go through FindFirst and parse the text back, giving 0,
 * false or the empty text when the name is absent. Children hang off firstChild_ and siblings off
 * next_. The parent's lastChild_ lets AddSibling append without walking the chain, and RemoveChild
 * keeps prev_, firstChild_ and lastChild_ consistent when it cuts a node out.
 */
#include "data/serialization_info.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "foundation/date_time.h"
#include "foundation/string_util.h"

CSerializationInfo::CSerializationInfo() = default;

CSerializationInfo::~CSerializationInfo() {
    // Release the sibling chain one node at a time: letting each node destroy
    // its successor would recurse once per sibling, and a long list (a JSON
    // array of many elements) would exhaust the stack.
    std::unique_ptr<CSerializationInfo> next = std::move(next_);
    while (next) {
        next = std::move(next->next_);
    }
}

void CSerializationInfo::SetName(std::string_view name) {
    name_.assign(name);
}

void CSerializationInfo::AddValue(std::string_view name, std::string_view value) {
    // The position is taken before the append, so it is the index the new pair gets: with two
    // values stored, the third lands at 2, and 2 is recorded under its name.
    const int position = static_cast<int>(properties_.size());
    properties_.emplace_back(std::string(name), std::string(value));
    auto entry = propertyIndex_.find(name);
    // A repeated name appends its position to the existing list instead of making a new entry:
    // after "a"="x", "b"="y", "a"="z", the list for "a" is {0, 2}.
    if (entry == propertyIndex_.end()) {
        entry = propertyIndex_.emplace(std::string(name), std::vector<int>{}).first;
    }
    entry->second.push_back(position);
}

void CSerializationInfo::AddValue(std::string_view name, int value) {
    AddValue(name, FormatString("%d", value));
}

void CSerializationInfo::AddInt64(std::string_view name, int64_t value) {
    AddValue(name, FormatString("%" PRId64, value));
}

void CSerializationInfo::AddBool(std::string_view name, bool value) {
    AddValue(name, value ? std::string_view("1") : std::string_view("0"));
}

void CSerializationInfo::AddDouble(std::string_view name, double value) {
    AddValue(name, FormatString("%.18g", value));
}

void CSerializationInfo::AddDateTime(std::string_view name, const SystemTime& value) {
    AddValue(name, DateTimeToString(value));
}

const std::string* CSerializationInfo::FindFirst(std::string_view name) const {
    const auto entry = propertyIndex_.find(name);
    if (entry == propertyIndex_.end() || entry->second.empty()) {
        return nullptr;
    }
    // front() is the earliest position, so with duplicates the first value added wins: "a" above
    // reads "x".
    return &properties_[static_cast<size_t>(entry->second.front())].second;
}

int CSerializationInfo::GetValueIndex(std::string_view name) const {
    const auto entry = propertyIndex_.find(name);
    if (entry == propertyIndex_.end() || entry->second.empty()) {
        return -1;
    }
    return entry->second.front();
}

std::string CSerializationInfo::GetString(std::string_view name) const {
    const std::string* value = FindFirst(name);
    return value != nullptr ? *value : std::string();
}

int64_t CSerializationInfo::GetInt64(std::string_view name) const {
    const std::string* value = FindFirst(name);
    if (value == nullptr) {
        return 0;
    }
    // strtoll reads like atol (blanks, sign, leading digits) but reports
    // overflow instead of leaving it undefined; it saturates.
    return std::strtoll(value->c_str(), nullptr, 10);
}

int CSerializationInfo::GetInt(std::string_view name) const {
    const int64_t value = GetInt64(name);
    // Clamps instead of truncating: "3000000000" gives INT_MAX, not a wrapped negative number.
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

bool CSerializationInfo::GetBool(std::string_view name) const {
    const std::string* value = FindFirst(name);
    // Only the exact text "1" counts, so "true", "01" or "1 " read as false.
    return value != nullptr && *value == "1";
}

double CSerializationInfo::GetDouble(std::string_view name) const {
    const std::string* value = FindFirst(name);
    return value != nullptr ? std::strtod(value->c_str(), nullptr) : 0.0;
}

bool CSerializationInfo::GetDateTime(std::string_view name, SystemTime& value) const {
    const std::string* text = FindFirst(name);
    return text != nullptr && StringToDateTime(*text, value);
}

CSerializationInfo* CSerializationInfo::GetChild() {
    // The first call also makes the new child the last child, so a later AddSibling appends
    // directly after it.
    if (!firstChild_) {
        firstChild_ = std::make_unique<CSerializationInfo>();
        firstChild_->parent_ = this;
        firstChild_->depth_ = depth_ + 1;
        lastChild_ = firstChild_.get();
    }
    return firstChild_.get();
}

CSerializationInfo* CSerializationInfo::AddSibling() {
    // The parent knows the end of its child chain; only a chain of roots has
    // to be walked.
    CSerializationInfo* last = this;
    if (parent_ != nullptr && parent_->lastChild_ != nullptr) {
        last = parent_->lastChild_;
    }
    while (last->next_) {
        last = last->next_.get();
    }
    last->next_ = std::make_unique<CSerializationInfo>();
    CSerializationInfo* sibling = last->next_.get();
    sibling->prev_ = last;
    sibling->parent_ = parent_;
    sibling->depth_ = depth_;
    // Moving the parent's end pointer to the new node keeps the next append to a single step.
    if (parent_ != nullptr) {
        parent_->lastChild_ = sibling;
    }
    return sibling;
}

bool CSerializationInfo::RemoveChild(const CSerializationInfo* child) {
    // Checking parent_ turns away grandchildren and nodes of other trees, so a stray pointer never
    // unlinks anything from this node's chain.
    if (child == nullptr || child->parent_ != this) {
        return false;
    }
    CSerializationInfo* previous = child->prev_;
    // `link` is the owning pointer that holds `child`: the previous sibling's next_, or
    // firstChild_ when child heads the chain.
    std::unique_ptr<CSerializationInfo>& link = previous != nullptr ? previous->next_ : firstChild_;
    std::unique_ptr<CSerializationInfo> removed = std::move(link);
    // The successor is moved out before `removed` is destroyed at the end of the function. Only
    // the child and its own subtree are freed, not the siblings after it, and the caller's pointer
    // to it is invalid afterwards.
    link = std::move(removed->next_);
    if (link) {
        link->prev_ = previous;
    }
    // When the last child goes, its predecessor becomes the end, or null when the chain is now
    // empty.
    if (lastChild_ == child) {
        lastChild_ = previous;
    }
    return true;
}
