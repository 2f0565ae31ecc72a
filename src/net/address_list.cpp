/*
 * Parses address lists as an operator writes them and tests peer addresses against them.
 * ReadAddress turns one address text into a Range: IPv4 fills four bytes, IPv6 fills sixteen, and
 * a mapped IPv6 address is folded to IPv4. Parse splits the list, reads each entry through
 * ReadAddress and then narrows the prefix. InRange compares a range's leading prefix bits with an
 * address. Contains, IsAddress and Canonical all start from ReadAddress, so a peer is read the
 * same way as the list.
 */
#include "net/address_list.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace {

constexpr std::string_view kSeparators = ", ;\t\r\n";

}  // namespace

bool CAddressList::ReadAddress(std::string_view text, Range& range) {
    // inet_pton wants a terminated string; longer texts are no address.
    char buffer[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buffer) {
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    // Reset so that a reused Range never keeps v6, bytes or prefix from an earlier read; a full
    // address gets the full prefix, and Parse narrows it afterwards.
    range = Range();
    // IPv4 is tried first, so a dotted text never becomes an IPv6 range.
    if (inet_pton(AF_INET, buffer, range.bytes.data()) == 1) {
        range.prefix = 32;
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, buffer, &v6) != 1) {
        return false;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(range.bytes.data(), &v6.s6_addr[12], 4);
        range.prefix = 32;
        return true;
    }
    range.v6 = true;
    std::memcpy(range.bytes.data(), v6.s6_addr, 16);
    range.prefix = 128;
    return true;
}

bool CAddressList::InRange(const Range& range, const Range& address) {
    if (range.v6 != address.v6) {
        return false;
    }
    const int whole = range.prefix / 8;
    if (std::memcmp(range.bytes.data(), address.bytes.data(), static_cast<size_t>(whole)) != 0) {
        return false;
    }
    const int rest = range.prefix % 8;
    if (rest == 0) {
        return true;
    }
    // The int shift is cut to its low eight bits: rest 4 gives 0xF0.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    const auto index = static_cast<size_t>(whole);
    return (range.bytes[index] & mask) == (address.bytes[index] & mask);
}

bool CAddressList::Parse(std::string_view text, std::string& badEntry) {
    std::vector<Range> ranges;
    size_t start = text.find_first_not_of(kSeparators);
    while (start != std::string_view::npos) {
        // find_first_of gives npos for the last entry; min turns that into the end of the text.
        const size_t end = std::min(text.find_first_of(kSeparators, start), text.size());
        const std::string_view entry = text.substr(start, end - start);
        start = text.find_first_not_of(kSeparators, end);

        const size_t slash = entry.find('/');
        Range range;
        bool good = ReadAddress(entry.substr(0, slash), range);
        if (good && slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            int prefix = -1;
            const auto [parsedTo, problem] =
                std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            // "::ffff:10.0.0.0/104" is written in IPv6 bits; it is kept as IPv4.
            const bool mapped =
                !range.v6 && entry.substr(0, slash).find(':') != std::string_view::npos;
            const int offset = mapped ? 96 : 0;
            const int most = range.v6 || mapped ? 128 : 32;
            // The whole bits text must be digits within the range: "", "24x" and "-1" fail.
            good = problem == std::errc() && parsedTo == bits.data() + bits.size() &&
                   !bits.empty() && prefix >= offset && prefix <= most;
            range.prefix = prefix - offset;
        }
        if (!good) {
            badEntry = entry;
            return false;
        }
        ranges.push_back(range);
    }
    // The entries are gathered in a local vector and moved in only after all of them read, which
    // leaves ranges_ untouched on a bad entry.
    ranges_ = std::move(ranges);
    return true;
}

bool CAddressList::Contains(std::string_view address) const {
    Range peer;
    if (ranges_.empty() || !ReadAddress(address, peer)) {
        return false;
    }
    for (const Range& range : ranges_) {
        if (InRange(range, peer)) {
            return true;
        }
    }
    return false;
}

bool CAddressList::IsAddress(std::string_view text) {
    Range range;
    return ReadAddress(text, range);
}

std::string CAddressList::Canonical(std::string_view text) {
    Range range;
    if (!ReadAddress(text, range)) {
        return std::string();
    }
    char buffer[INET6_ADDRSTRLEN] = "";
    // inet_ntop writes dotted IPv4 and the shortest IPv6 form, so texts naming one address give
    // equal results.
    inet_ntop(range.v6 ? AF_INET6 : AF_INET, range.bytes.data(), buffer, sizeof buffer);
    return buffer;
}
