/*
 * Builds a name/value token list from strings such as a=b, keeping every pair in order in a vector
 * and the last value per name in a hash map. Add writes to both and RemoveAll clears both, so
 * Lookup, which reads only the map, returns the value from the last Add of that name since the
 * last RemoveAll.
 */
#include "foundation/token.h"

#include "foundation/str_list.h"

namespace {

// The first and second "="-delimited fields of `pair`, skipping leading
// delimiters the way a tokenizer does: "=b" gives name "b", "a==b" gives "a"/"b".
void SplitPair(const std::string& pair, std::string& name, std::string& value) {
    size_t pos = 0;
    auto nextField = [&](std::string& field) {
        while (pos < pair.size() && pair[pos] == '=') {
            ++pos;
        }
        const size_t end = pair.find('=', pos);
        const size_t stop = end == std::string::npos ? pair.size() : end;
        field.assign(pair, pos, stop - pos);
        pos = stop;
    };
    // Fields after the second are ignored: a=b=c gives name a and value b, and a bare a gives an
    // empty value.
    nextField(name);
    nextField(value);
}

}  // namespace

CTokenList::CTokenList(const CStrList& pairs) {
    for (const std::string& pair : pairs) {
        std::string name;
        std::string value;
        // An empty string still becomes a token, with an empty name and value.
        if (!pair.empty()) {
            SplitPair(pair, name, value);
        }
        Add(name, value);
    }
}

bool CTokenList::Add(const std::string& name, const std::string& value) {
    tokens_.emplace_back(name, value);
    // Overwriting the index entry keeps every token with a repeated name in the list, while Lookup
    // returns its last value; Add never fails.
    index_[name] = value;
    return true;
}

bool CTokenList::RemoveAll() {
    tokens_.clear();
    index_.clear();
    return true;
}

bool CTokenList::Lookup(const std::string& name, std::string& value) const {
    auto it = index_.find(name);
    if (it == index_.end()) {
        return false;
    }
    value = it->second;
    return true;
}
