/*
 * Splits text at a separator and keeps only the non-empty pieces.
 */
#include "foundation/str_list.h"

int CStrList::Split(std::string_view text, std::string_view separator) {
    items_.clear();
    // With an empty separator the whole text becomes the one item, or there are no items when the
    // text is empty.
    if (separator.empty()) {
        if (!text.empty()) {
            items_.emplace_back(text);
        }
        return GetCount();
    }
    size_t start = 0;
    // Separators that are doubled or at either end yield empty pieces, which are skipped. For
    // example, ",a,,b," split at "," gives "a" and "b".
    while (start <= text.size()) {
        const size_t at = text.find(separator, start);
        const size_t end = at == std::string_view::npos ? text.size() : at;
        if (end > start) {
            items_.emplace_back(text.substr(start, end - start));
        }
        if (at == std::string_view::npos) {
            break;
        }
        start = at + separator.size();
    }
    return GetCount();
}
