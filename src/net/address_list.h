#pragma once
// CAddressList: a set of IPv4 and IPv6 addresses and CIDR ranges, as an
// operator writes them in a settings file ("192.168.1.0/24, 10.0.0.5
// fe80::/10"), and the test whether a peer's address falls in one of them.
//
// An IPv4-mapped IPv6 address ("::ffff:10.0.0.5") is the IPv4 address it
// carries, both in the list and in a peer's address, so a dual-stack socket's
// peers match the IPv4 ranges an operator wrote. A range's host bits need not
// be zero ("10.1.2.3/8" is 10.0.0.0/8). IPv6 zone suffixes ("%eth0") are not
// accepted.
//
// A plain value: built once, then read from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CAddressList {
  public:
    // Reads `text`: entries separated by commas, semicolons or white space.
    // False, with `badEntry` set to the first entry that is not an address or
    // a range, when any is not; the list is then unchanged.
    [[nodiscard]] bool Parse(std::string_view text, std::string& badEntry);

    // Whether `address` (an address text, as the HTTP server gives a peer) is
    // in one of the ranges. An empty list contains nothing; a text that is not
    // an address is in no range.
    bool Contains(std::string_view address) const;
    bool IsEmpty() const { return ranges_.empty(); }
    size_t GetSize() const { return ranges_.size(); }

    // Whether `text` is one address (no range).
    static bool IsAddress(std::string_view text);
    // The canonical text of an address ("::FFFF:10.0.0.5" gives "10.0.0.5",
    // "0:0::1" gives "::1"); empty when `text` is not an address. Two texts
    // name the same address exactly when their canonical texts are equal.
    static std::string Canonical(std::string_view text);

  private:
    struct Range {
        bool v6 = false;
        std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
        int prefix = 0;                   // leading bits that must match
    };
    static bool ReadAddress(std::string_view text, Range& range);
    static bool InRange(const Range& range, const Range& address);

    std::vector<Range> ranges_;
};
