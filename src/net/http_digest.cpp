/*
 * Implements HTTP Digest authentication for both ends of a connection, hashing with MD5 or SHA-256
 * through OpenSSL's EVP calls. As a client, CheckDigestAuth reads a 401 answer's challenge into a
 * DigestContext, and BuildDigestAuthorization then computes the response and writes the
 * Authorization line. As a server, MakeDigestChallenge issues a nonce and records it in the
 * process-wide CDigestNonceStore. ParseDigestAuthorization then reads the client's header into
 * DigestCredentials, and VerifyDigestResponse checks the hash before it consumes the nonce count
 * in the store. The store guards its maps with one mutex, so any thread may issue or check nonces.
 */
#include "net/http_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>

#include "foundation/base64.h"
#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "net/my_http.h"

namespace {

// These are the hex lengths of an MD5 digest (16 bytes) and a SHA-256 digest (32 bytes); Response
// cuts an auth-int entity hash to this length.
constexpr size_t kMd5HexLength = 32;
constexpr size_t kSha256HexLength = 64;
constexpr uint32_t kOpaqueRange = 10000000;  // opaque values 1 .. 10,000,000
// A server nonce carries 16 random bytes (32 hex characters), after four more bytes that pick the
// opaque value; a client nonce carries 8 (16 hex characters).
constexpr size_t kNonceRandomBytes = 16;
constexpr size_t kCnonceRandomBytes = 8;

// Lower-case hex, two characters per byte with the high nibble first: byte 0xA7 gives "a7".
std::string ToHex(const unsigned char* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xF];
    }
    return hex;
}

// The raw digest of `data` with `md`.
std::string Hash(const EVP_MD* md, std::string_view data) {
    // When EVP_Digest fails, the result is empty, so HashHex and HA1 then give an empty hex text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HashHex(const EVP_MD* md, std::string_view data) {
    const std::string raw = Hash(md, data);
    return ToHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// Example: {"alice", "home", "pw"} gives "alice:home:pw"; an empty part still gets its colons.
std::string Join(std::initializer_list<std::string_view> parts) {
    std::string joined;
    bool first = true;
    for (std::string_view part : parts) {
        if (!first)
            joined += ':';
        joined += part;
        first = false;
    }
    return joined;
}

// Gives the hex of H(username:realm:password). For the session algorithm, named by sessName and
// matched case-sensitively, it gives the hex of H(raw digest:nonce:cnonce) instead.
std::string HA1(const EVP_MD* md, std::string_view sessName, std::string_view algorithm,
                std::string_view username, std::string_view realm, std::string_view password,
                std::string_view nonce, std::string_view cnonce) {
    const std::string raw = Hash(md, Join({username, realm, password}));
    if (algorithm == sessName) {
        // The session variant hashes the raw digest bytes, as the RFC's
        // reference code does, followed by ":nonce:cnonce".
        return HashHex(md, raw + ":" + std::string(nonce) + ":" + std::string(cnonce));
    }
    return ToHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string Response(const EVP_MD* md, size_t hexLength, std::string_view ha1,
                     std::string_view nonce, std::string_view nonceCount, std::string_view cnonce,
                     std::string_view qop, std::string_view method, std::string_view uri,
                     std::string_view entityHash) {
    // HA2 is H(method:uri); with auth-int, the entity hash, cut to the digest's hex length, is
    // appended as a third part.
    const std::string ha2 = qop == "auth-int"
                                ? HashHex(md, Join({method, uri, entityHash.substr(0, hexLength)}))
                                : HashHex(md, Join({method, uri}));
    // Without qop, the answer is H(HA1:nonce:HA2). With qop, the count, client nonce and qop go
    // between nonce and HA2.
    if (qop.empty())
        return HashHex(md, Join({ha1, nonce, ha2}));
    return HashHex(md, Join({ha1, nonce, nonceCount, cnonce, qop, ha2}));
}

// True only when OpenSSL filled every byte.
bool RandomBytes(unsigned char* out, size_t length) {
    return RAND_bytes(out, static_cast<int>(length)) == 1;
}

// The value of the challenge header: the first WWW-Authenticate line offering
// Digest, else the first one. Empty when there is none.
std::string_view FindChallenge(std::string_view header) {
    // Lines are split on CRLF and header names are matched case-insensitively. The value needs
    // "Digest " with its trailing space to be chosen, so a bare "Digest" can still come back as
    // the first value.
    std::string_view first;
    size_t lineStart = 0;
    while (lineStart < header.size()) {
        size_t lineEnd = header.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = header.size();
        const std::string_view line = header.substr(lineStart, lineEnd - lineStart);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            EqualsNoCase(line.substr(0, colon), "WWW-Authenticate")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            if (value.size() >= 7 && EqualsNoCase(value.substr(0, 7), "Digest "))
                return value;
            if (first.empty())
                first = value;
        }
        lineStart = lineEnd + 2;
    }
    return first;
}

// The parameters of a challenge after its scheme word: name=value pairs
// separated by commas, in any order, each value a token or a quoted string
// (backslash escapes resolved). Names are lower-cased; the first of a name
// counts.
std::map<std::string, std::string> ParseChallengeParams(std::string_view text) {
    // Example: realm="a\"b", nonce=xyz, qop="auth,auth-int" gives realm a"b, nonce xyz and qop
    // auth,auth-int.
    std::map<std::string, std::string> params;
    size_t at = 0;
    auto skipBlanks = [&text, &at](std::string_view also) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' ||
                                    also.find(text[at]) != std::string_view::npos))
            ++at;
    };
    while (at < text.size()) {
        skipBlanks(",");
        const size_t nameStart = at;
        while (at < text.size() && text[at] != '=' && text[at] != ',' && text[at] != ' ' &&
               text[at] != '\t')
            ++at;
        std::string name(text.substr(nameStart, at - nameStart));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        skipBlanks("");
        if (at >= text.size() || text[at] != '=') {
            // A word without a value (a token68 or junk): skip to the next comma.
            while (at < text.size() && text[at] != ',')
                ++at;
            continue;
        }
        ++at;
        skipBlanks("");
        std::string value;
        // Inside quotes, a backslash makes the next character literal. An unterminated quote runs
        // to the end of the text, and the step past it is harmless because the loop checks at <
        // size.
        if (at < text.size() && text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\' && at + 1 < text.size())
                    ++at;
                value += text[at];
            }
            ++at;  // the closing quote
        } else {
            const size_t valueStart = at;
            while (at < text.size() && text[at] != ',' && text[at] != ' ' && text[at] != '\t')
                ++at;
            value = std::string(text.substr(valueStart, at - valueStart));
        }
        if (!name.empty())
            params.emplace(name, value);
        // Anything after a value up to the next comma is dropped: "nonce=abc junk, realm=x" gives
        // nonce abc.
        while (at < text.size() && text[at] != ',')
            ++at;
    }
    return params;
}

// `from` must not pass the text's end; the result is the index of the first case-insensitive
// match, or npos.
size_t FindNoCase(std::string_view text, std::string_view key, size_t from) {
    auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), key.begin(),
                          key.end(), [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                          });
    return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

}  // namespace

std::string DigestHA1Md5(std::string_view algorithm, std::string_view username,
                         std::string_view realm, std::string_view password, std::string_view nonce,
                         std::string_view cnonce) {
    // The session form is used only when algorithm is exactly "md5-sess".
    return HA1(EVP_md5(), "md5-sess", algorithm, username, realm, password, nonce, cnonce);
}

std::string DigestResponseMd5(std::string_view ha1, std::string_view nonce,
                              std::string_view nonceCount, std::string_view cnonce,
                              std::string_view qop, std::string_view method, std::string_view uri,
                              std::string_view entityHash) {
    return Response(EVP_md5(), kMd5HexLength, ha1, nonce, nonceCount, cnonce, qop, method, uri,
                    entityHash);
}

std::string DigestHA1Sha256(std::string_view algorithm, std::string_view username,
                            std::string_view realm, std::string_view password,
                            std::string_view nonce, std::string_view cnonce) {
    return HA1(EVP_sha256(), "SHA-256-sess", algorithm, username, realm, password, nonce, cnonce);
}

std::string DigestResponseSha256(std::string_view ha1, std::string_view nonce,
                                 std::string_view nonceCount, std::string_view cnonce,
                                 std::string_view qop, std::string_view method,
                                 std::string_view uri, std::string_view entityHash) {
    return Response(EVP_sha256(), kSha256HexLength, ha1, nonce, nonceCount, cnonce, qop, method,
                    uri, entityHash);
}

bool CMyHttp::CheckDigestAuth(const std::string& response, DigestContext& context) {
    static constexpr const char* kLogName = "CMyHttp::CheckDigestAuth";
    // Reset first, so a failed read leaves no fields from an earlier challenge.
    context.Reset();
    if (response.find("401 Unauthorized\r\n") == std::string::npos)
        return false;

    // Fields are read from the challenge line only, so a parameter that ends
    // the line never runs into the next header.
    const std::string_view challenge = FindChallenge(response);
    if (challenge.empty()) {
        SX_LOG_AS(kLogName, "WWW-Authenticate\n");
        return false;
    }
    // The scheme is the word before the first blank, normally "Digest"; BuildDigestAuthorization
    // writes it back unchanged.
    const size_t schemeEnd = challenge.find_first_of(" \t");
    context.scheme = std::string(challenge.substr(0, schemeEnd));
    const std::map<std::string, std::string> params = ParseChallengeParams(
        schemeEnd == std::string_view::npos ? std::string_view() : challenge.substr(schemeEnd));
    auto take = [&params](const char* name, std::string& value) {
        auto it = params.find(name);
        if (it == params.end())
            return false;
        value = it->second;
        return true;
    };
    take("algorithm", context.algorithm);
    // Only realm and nonce are required; algorithm, qop and opaque stay empty when absent.
    if (!take("realm", context.realm)) {
        SX_LOG_AS(kLogName, "realm\n");
        return false;
    }
    if (!take("nonce", context.nonce)) {
        SX_LOG_AS(kLogName, "nonce\n");
        return false;
    }
    std::string offered;
    if (take("qop", offered)) {
        context.offeredQop = TrimString(offered);
        // "auth" when offered, else the first choice.
        std::string first;
        // Example: offered "auth-int, auth" gives "auth", and offered "auth-int" gives "auth-int".
        // The loop runs through the last choice and stops once start passes the size.
        for (size_t start = 0; start <= offered.size();) {
            size_t end = offered.find(',', start);
            if (end == std::string::npos)
                end = offered.size();
            const std::string choice =
                TrimString(std::string_view(offered).substr(start, end - start));
            if (first.empty())
                first = choice;
            if (EqualsNoCase(choice, "auth")) {
                first = choice;
                break;
            }
            start = end + 1;
        }
        context.qop = first;
    }
    take("opaque", context.opaque);
    return true;
}

bool IsDigestChallengeSupported(const DigestContext& context) {
    // An empty algorithm counts as MD5, as BuildDigestAuthorization also treats it; a qop of
    // "auth-int" is not supported.
    const bool algorithm = context.algorithm.empty() || EqualsNoCase(context.algorithm, "MD5") ||
                           EqualsNoCase(context.algorithm, "SHA-256");
    // CheckDigestAuth chose "auth" when it was offered; without a qop the
    // answer is the RFC 2069 one.
    const bool qop = context.qop.empty() || EqualsNoCase(context.qop, "auth");
    return algorithm && qop;
}

std::string DescribeDigestChallenge(const DigestContext& context) {
    // The server chose these texts: escaped, and cut so that a long one
    // cannot swell the log.
    auto describe = [](const std::string& value) {
        // An empty value shows as "none", and a value longer than kDigestDescribedValueMax is cut
        // and marked with "...".
        if (value.empty()) {
            return std::string("none");
        }
        std::string text = EscapeForLog(value.substr(0, kDigestDescribedValueMax));
        if (value.size() > kDigestDescribedValueMax) {
            text += "...";
        }
        return text;
    };
    return "algorithm " + describe(context.algorithm) + ", qop " + describe(context.offeredQop);
}

std::string BuildDigestAuthorization(DigestContext& context, const std::string& method,
                                     const std::string& username, const std::string& password,
                                     const std::string& uri) {
    // The context keeps method, user, password and uri for later use by the caller.
    context.method = method;
    context.username = username;
    context.password = password;
    context.uri = uri;
    if (!context.qop.empty()) {
        // The count rises once per call on the same context, giving nc 00000001, 00000002 and so
        // on; each call also draws a fresh client nonce, and the server nonce is used in its place
        // when OpenSSL yields no random bytes.
        ++context.nonceCount;
        // A client nonce of our own, so that the server cannot choose every
        // input of the response hash.
        unsigned char random[kCnonceRandomBytes];
        context.cnonce =
            RandomBytes(random, sizeof(random)) ? ToHex(random, sizeof(random)) : context.nonce;
    }

    // Eight hex digits: count 10 gives "0000000a".
    const std::string count = FormatString("%08x", context.nonceCount);
    context.response.clear();
    // SHA-256 is matched case-insensitively. An empty algorithm or MD5 is rewritten as "MD5" so
    // that the header names it. Any other algorithm leaves the response empty.
    if (EqualsNoCase(context.algorithm, "SHA-256")) {
        const std::string ha1 = DigestHA1Sha256(context.scheme, username, context.realm, password,
                                                context.nonce, context.cnonce);
        context.response =
            DigestResponseSha256(ha1, context.nonce, count, context.cnonce, context.qop, method,
                                 uri, std::string(kSha256HexLength, '\0'));
    } else if (context.algorithm.empty() || EqualsNoCase(context.algorithm, "MD5")) {
        context.algorithm = "MD5";
        const std::string ha1 = DigestHA1Md5(context.scheme, username, context.realm, password,
                                             context.nonce, context.cnonce);
        context.response = DigestResponseMd5(ha1, context.nonce, count, context.cnonce, context.qop,
                                             method, uri, std::string(kMd5HexLength, '\0'));
    }

    // The temporary built for "algorithm=" lives until FormatString returns, so its c_str stays
    // valid for the call.
    std::string line = FormatString(
        "Authorization: %s %susername=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\"",
        context.scheme.c_str(),
        context.algorithm.empty() ? "" : ("algorithm=" + context.algorithm + ", ").c_str(),
        username.c_str(), context.realm.c_str(), context.nonce.c_str(), uri.c_str());
    // qop, nc and cnonce are written only when they entered the hash, matching Response.
    if (!context.qop.empty()) {
        line += FormatString(", qop=%s, nc=%08x, cnonce=\"%s\"", context.qop.c_str(),
                             context.nonceCount, context.cnonce.c_str());
    }
    line += FormatString(", response=\"%s\"", context.response.c_str());
    // The server's opaque value is echoed unchanged.
    if (!context.opaque.empty())
        line += FormatString(", opaque=\"%s\"", context.opaque.c_str());
    return line + "\r\n";
}

void MakeDigestNonce(std::string& nonce, std::string& opaque) {
    unsigned char random[kNonceRandomBytes + 4];
    if (!RandomBytes(random, sizeof(random))) {
        // Without OpenSSL's generator fall back to the kernel's source.
        std::random_device device;
        for (unsigned char& byte : random)
            byte = static_cast<unsigned char>(device());
    }
    // The first four random bytes form a big-endian number. Example: 00 00 30 39 gives 12345, so r
    // is 12346 and the opaque value is "00012346".
    const uint32_t value = (static_cast<uint32_t>(random[0]) << 24) |
                           (static_cast<uint32_t>(random[1]) << 16) |
                           (static_cast<uint32_t>(random[2]) << 8) | random[3];
    const int r = static_cast<int>(value % kOpaqueRange) + 1;
    // The nonce text is the current time right-aligned in ten columns, then 32 hex characters: 42
    // characters in all, Base64-encoded.
    const std::string text = FormatString("%10lld", static_cast<long long>(std::time(nullptr))) +
                             ToHex(random + 4, kNonceRandomBytes);
    nonce = Base64Encode(text);
    opaque = FormatString("%08d", r);
    // The nonce is registered now, so that VerifyDigestResponse can find it later and judge its
    // age.
    CDigestNonceStore::Process().Add(nonce, CDigestNonceStore::Clock::now());
}

std::string MakeDigestChallenge(const std::string& realm, bool stale) {
    std::string nonce;
    std::string opaque;
    MakeDigestNonce(nonce, opaque);
    // The challenge always asks for SHA-256 with qop auth. stale=true tells a client whose answer
    // was right but whose nonce had expired to retry with the new nonce.
    return FormatString(
               "Digest algorithm=SHA-256, realm=\"%s\", qop=\"auth\", nonce=\"%s\", "
               "opaque=\"%s\"",
               realm.c_str(), nonce.c_str(), opaque.c_str()) +
           (stale ? ", stale=true" : "");
}

int SendDigestChallenge(sock::Socket s, const std::string& statusText, const std::string& challenge,
                        const std::string& body) {
    static constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"EUC-KR\"?>\r\n";
    // A body whose second character is '?' already has its own XML declaration; otherwise this one
    // is prepended and counted in Content-Length.
    const std::string declaration = (body.size() >= 2 && body[1] == '?') ? "" : kDeclaration;
    std::string message = FormatString(
        "HTTP/1.1 %s\r\nWWW-Authenticate: %s\r\nContent-Type: text/xml; "
        "charset=euc-kr\r\nContent-Length: %d\r\n\r\n",
        statusText.c_str(), challenge.c_str(), static_cast<int>(declaration.size() + body.size()));
    message += declaration;
    message += body;
    // The result is whatever sock::SendAll returns for the whole message.
    return sock::SendAll(s, message.data(), message.size());
}

bool GetAuthParam(std::string_view text, std::string_view key, std::string& value,
                  std::string_view endChars, size_t valueSize) {
    // A text that is only the key holds no value.
    if (EqualsNoCase(text, key))
        return false;
    // The key must start a parameter, so "nonce=" is never found inside "cnonce=".
    size_t at = FindNoCase(text, key, 0);
    // Example: in `cnonce="x", nonce="y"`, "nonce=\"" is first found inside cnonce after a 'c', so
    // the search moves on to the match after ", ".
    while (at != std::string_view::npos && at > 0 && text[at - 1] != ' ' && text[at - 1] != ',' &&
           text[at - 1] != '\t') {
        at = FindNoCase(text, key, at + 1);
    }
    if (at == std::string_view::npos)
        return false;
    const size_t start = at + key.size();
    const size_t stop = text.find_first_of(endChars, start);
    // The value runs from the key to the first end character. It fails when no end character
    // follows or the value is empty.
    if (stop == std::string_view::npos || stop == start)
        return false;
    // valueSize counts a terminator: a size of 32 allows at most 31 characters.
    if (stop - start + 1 > valueSize)
        return false;
    value = text.substr(start, stop - start);
    return true;
}

bool ParseDigestAuthorization(const std::string& header, DigestCredentials& credentials) {
    using D = DigestCredentials;
    credentials = DigestCredentials();
    // Unquoted values may also end the header: clients put "algorithm=SHA-256"
    // or "nc=00000001" last.
    const std::string text = header + ",";
    auto optional = [&text](std::string_view name, std::string& value, size_t size) {
        const std::string quoted = std::string(name) + "=\"";
        // A quoted form is tried first; the bare form ends at a comma or line break.
        if (GetAuthParam(text, quoted, value, "\"", size))
            return true;
        return GetAuthParam(text, std::string(name) + "=", value, ",\r\n", size);
    };
    auto required = [&text](std::string_view name, std::string& value, size_t size) {
        return GetAuthParam(text, std::string(name) + "=\"", value, "\"", size);
    };

    // Without an algorithm, MD5 is assumed; later comparisons ignore case.
    if (!optional("algorithm", credentials.algorithm, D::kAlgorithmSize))
        credentials.algorithm = "md5";
    // The && chain stops at the first missing field, so later fields stay empty on failure.
    const bool complete = required("username", credentials.username, D::kUsernameSize) &&
                          required("realm", credentials.realm, D::kRealmSize) &&
                          required("nonce", credentials.nonce, D::kNonceSize) &&
                          required("uri", credentials.uri, D::kUriSize) &&
                          required("response", credentials.response, D::kResponseSize);
    if (!complete)
        return false;
    optional("qop", credentials.qop, D::kQopSize);
    std::string count;
    if (optional("nc", count, 32)) {
        // The count is hexadecimal ("0000000a" is ten).
        const unsigned long value = std::strtoul(count.c_str(), nullptr, 16);
        // Hex text that does not parse gives 0; a count above INT_MAX is held at INT_MAX.
        credentials.nonceCount = static_cast<int>(std::min<unsigned long>(value, INT_MAX));
    }
    optional("cnonce", credentials.cnonce, D::kCnonceSize);
    optional("opaque", credentials.opaque, D::kOpaqueSize);
    return true;
}

bool DigestResponseMatches(const DigestCredentials& credentials, const std::string& method,
                           const std::string& password) {
    const std::string count = FormatString("%08x", credentials.nonceCount);
    std::string expected;
    // Only an algorithm equal to sha-256, ignoring case, takes the SHA-256 path; every other value
    // is hashed as MD5.
    if (EqualsNoCase(credentials.algorithm, "sha-256")) {
        const std::string ha1 =
            DigestHA1Sha256(credentials.algorithm, credentials.username, credentials.realm,
                            password, credentials.nonce, credentials.cnonce);
        expected = DigestResponseSha256(ha1, credentials.nonce, count, credentials.cnonce,
                                        credentials.qop, method, credentials.uri, "");
    } else {
        const std::string ha1 =
            DigestHA1Md5(credentials.algorithm, credentials.username, credentials.realm, password,
                         credentials.nonce, credentials.cnonce);
        expected = DigestResponseMd5(ha1, credentials.nonce, count, credentials.cnonce,
                                     credentials.qop, method, credentials.uri, "");
    }
    // The lengths are checked first; CRYPTO_memcmp then takes the same time whatever byte differs.
    // Both sides must use the same hex case to match.
    return expected.size() == credentials.response.size() &&
           CRYPTO_memcmp(expected.data(), credentials.response.data(), expected.size()) == 0;
}

bool VerifyDigestResponse(DigestCredentials& credentials, const std::string& method,
                          const std::string& password, bool* stale) {
    credentials.method = method;
    credentials.password = password;
    // stale is cleared first, so it is true only when the answer was right but its nonce had
    // expired.
    if (stale != nullptr)
        *stale = false;
    if (!DigestResponseMatches(credentials, method, password)) {
        return false;
    }
    // Only a correct answer uses up its count, so a forger cannot spend them.
    const CDigestNonceStore::Use use = CDigestNonceStore::Process().UseCount(
        credentials.nonce, credentials.nonceCount, CDigestNonceStore::Clock::now());
    if (use == CDigestNonceStore::Use::kStale && stale != nullptr)
        *stale = true;
    // Unknown and replayed nonces also give false, with stale left false.
    return use == CDigestNonceStore::Use::kAccepted;
}

void CDigestNonceStore::DropExpired(Clock::time_point now) {
    // Expired nonces stay known for another lifetime, so that an answer over
    // one is told it is stale rather than unknown.
    while (!byTime_.empty() &&
           (now - byTime_.begin()->first >= 2 * lifetime_ || byTime_.size() > limit_)) {
        // Erasing from both containers keeps issued_ and byTime_ in step.
        issued_.erase(byTime_.begin()->second);
        byTime_.erase(byTime_.begin());
    }
}

void CDigestNonceStore::Add(const std::string& nonce, Clock::time_point issued) {
    std::lock_guard<std::mutex> guard(lock_);
    // A nonce issued twice keeps its first issue time.
    if (issued_.count(nonce) != 0)
        return;
    // highestCount starts at -1, so the first count of 0 or more is accepted.
    issued_.emplace(nonce, Entry{issued, -1});
    byTime_.emplace(issued, nonce);
    DropExpired(issued);
}

bool CDigestNonceStore::IsLive(const std::string& nonce, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock_);
    DropExpired(now);
    auto it = issued_.find(nonce);
    // Live means known and younger than one lifetime, though entries are kept for two.
    return it != issued_.end() && now - it->second.issued < lifetime_;
}

CDigestNonceStore::Use CDigestNonceStore::UseCount(const std::string& nonce, long count,
                                                   Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock_);
    DropExpired(now);
    auto it = issued_.find(nonce);
    if (it == issued_.end())
        return Use::kUnknown;
    // Age is checked before the count, so an expired nonce reports kStale even for a repeated
    // count.
    if (now - it->second.issued >= lifetime_)
        return Use::kStale;
    // Counts must rise but may skip: 1 then 3 are accepted, and 2 after them is kReplayed.
    if (count <= it->second.highestCount)
        return Use::kReplayed;
    it->second.highestCount = count;
    return Use::kAccepted;
}

CDigestNonceStore& CDigestNonceStore::Process() {
    // This function-local static is built on first use; C++ makes that first construction
    // thread-safe.
    static CDigestNonceStore store;
    return store;
}
