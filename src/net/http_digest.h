#pragma once
// HTTP Digest access authentication (RFC 2617 with MD5, RFC 7616 with SHA-256)
// for both sides:
// - client: CMyHttp::CheckDigestAuth (my_http.h) reads a challenge into a
//   DigestContext, BuildDigestAuthorization answers it;
// - server: MakeDigestNonce issues a nonce, SendDigestChallenge sends the 401,
//   ParseDigestAuthorization reads the client's header and VerifyDigestResponse
//   checks it. Only nonces that this process issued within kDigestNonceLifetime
//   are accepted, each with a nonce count ("nc") higher than any accepted
//   before with it, so a captured Authorization line cannot be replayed.
//
// The hash functions and the client functions are stateless. The nonce store
// behind MakeDigestNonce/VerifyDigestResponse is process-wide and safe on any
// thread; everything else works on the caller's own records.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "net/sock.h"

// How long an issued server nonce is accepted.
inline constexpr std::chrono::seconds kDigestNonceLifetime{300};
// Most live nonces kept; beyond it the oldest are forgotten first.
inline constexpr size_t kDigestNonceStoreLimit = 100000;
// Longest algorithm or qop text of a server's challenge that
// DescribeDigestChallenge repeats; a longer one is cut there.
inline constexpr size_t kDigestDescribedValueMax = 64;

// The client's state for one Digest exchange.
struct DigestContext {
    std::string method;
    std::string scheme;     // the challenge's scheme word, normally "Digest"
    std::string algorithm;  // as challenged; "MD5" when it was empty or MD5
    std::string username;
    std::string realm;
    std::string password;
    std::string nonce;
    std::string uri;
    std::string offeredQop;  // the challenge's qop list as offered; empty when none
    std::string qop;         // the chosen quality of protection
    int nonceCount = 0;      // raised by one for each answer built with a qop
    std::string cnonce;
    std::string response;  // hex digest
    std::string opaque;

    void Reset() { *this = DigestContext(); }
};

// The server's parse of one Authorization header. A value longer than its
// field's limit (which counts a terminating zero, as the wire format's fixed
// fields did) makes the parse fail.
struct DigestCredentials {
    static constexpr size_t kMethodSize = 32;
    static constexpr size_t kAlgorithmSize = 32;
    static constexpr size_t kUsernameSize = 32;
    static constexpr size_t kRealmSize = 128;
    static constexpr size_t kPasswordSize = 128;
    static constexpr size_t kNonceSize = 256;
    static constexpr size_t kUriSize = 2048;
    static constexpr size_t kQopSize = 32;
    static constexpr size_t kCnonceSize = 256;
    static constexpr size_t kResponseSize = 256;
    static constexpr size_t kOpaqueSize = 256;

    std::string method;     // set by VerifyDigestResponse
    std::string algorithm;  // "md5" when absent
    std::string username;
    std::string realm;
    std::string password;  // set by VerifyDigestResponse
    std::string nonce;
    std::string uri;
    std::string qop;
    int nonceCount = 0;
    std::string cnonce;
    std::string response;
    std::string opaque;
};

// HA1 and the response digest, as lower-case hex. `algorithm` "md5-sess" /
// "SHA-256-sess" (exactly) selects the session variant of HA1; `qop`
// "auth-int" hashes `entityHash` (32 / 64 characters of it) into HA2.
std::string DigestHA1Md5(std::string_view algorithm, std::string_view username,
                         std::string_view realm, std::string_view password, std::string_view nonce,
                         std::string_view cnonce);
std::string DigestResponseMd5(std::string_view ha1, std::string_view nonce,
                              std::string_view nonceCount, std::string_view cnonce,
                              std::string_view qop, std::string_view method, std::string_view uri,
                              std::string_view entityHash);
std::string DigestHA1Sha256(std::string_view algorithm, std::string_view username,
                            std::string_view realm, std::string_view password,
                            std::string_view nonce, std::string_view cnonce);
std::string DigestResponseSha256(std::string_view ha1, std::string_view nonce,
                                 std::string_view nonceCount, std::string_view cnonce,
                                 std::string_view qop, std::string_view method,
                                 std::string_view uri, std::string_view entityHash);

// Client: whether BuildDigestAuthorization can answer the challenge read into
// `context`: its algorithm is MD5 (or none is named) or SHA-256, and it offers
// no qop or "auth" among its qop values. An answer to any other challenge
// could not be right, so it is not to be sent.
bool IsDigestChallengeSupported(const DigestContext& context);

// Client: what the challenge in `context` offered, for a log line:
// "algorithm <algorithm>, qop <qop values>" ("none" for one not offered),
// each value escaped and cut to kDigestDescribedValueMax.
std::string DescribeDigestChallenge(const DigestContext& context);

// Client: the "Authorization: Digest ...\r\n" line answering the challenge in
// `context` (which records the method, credentials, count and response).
std::string BuildDigestAuthorization(DigestContext& context, const std::string& method,
                                     const std::string& username, const std::string& password,
                                     const std::string& uri);

// Server: a fresh nonce (from the cryptographic random source, remembered for
// kDigestNonceLifetime) and an opaque value ("%08d").
void MakeDigestNonce(std::string& nonce, std::string& opaque);
// Server: the value of a WWW-Authenticate header for `realm` with a fresh
// nonce (MakeDigestNonce): SHA-256, qop "auth", and "stale=true" when `stale`.
std::string MakeDigestChallenge(const std::string& realm, bool stale);

// Server: sends "HTTP/1.1 <statusText>" with the WWW-Authenticate challenge and
// the XML body (an XML declaration is put before a body that has none).
// Returns sock::SendAll's result.
int SendDigestChallenge(sock::Socket s, const std::string& statusText, const std::string& challenge,
                        const std::string& body);

// Server: reads the parameters of an Authorization header value. False when
// username, realm, nonce, uri or response is missing, empty or too long.
bool ParseDigestAuthorization(const std::string& header, DigestCredentials& credentials);

// Server: whether the client's response is the one `method` and `password`
// give for the rest of `credentials`, compared in constant time; nothing else
// (the nonce's life and count) is checked. Stateless.
bool DigestResponseMatches(const DigestCredentials& credentials, const std::string& method,
                           const std::string& password);

// Server: true when the client's response matches the one computed from
// `method` and `password` (which are stored in `credentials`), the nonce is
// one this process issued and still accepts, and its count is higher than any
// accepted before with that nonce (an answer without a count counts as 0, so
// it is good once). `stale`, when given, tells whether a correct answer
// failed only because its nonce expired: the next challenge says stale=true.
bool VerifyDigestResponse(DigestCredentials& credentials, const std::string& method,
                          const std::string& password, bool* stale = nullptr);

// Finds `key` in `text` (ignoring case) and copies the value after it up to the
// first of `endChars` into `value` when it fits `valueSize` (with a
// terminating zero). False when the key or a non-empty value is missing.
bool GetAuthParam(std::string_view text, std::string_view key, std::string& value,
                  std::string_view endChars, size_t valueSize);

// The nonces a server issued, each accepted for `lifetime` after it was issued
// with ever higher counts, and known as stale for one more lifetime.
class CDigestNonceStore {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Use { kAccepted, kUnknown, kStale, kReplayed };

    explicit CDigestNonceStore(std::chrono::seconds lifetime = kDigestNonceLifetime,
                               size_t limit = kDigestNonceStoreLimit)
        : lifetime_(lifetime), limit_(limit) {}

    void Add(const std::string& nonce, Clock::time_point issued);
    bool IsLive(const std::string& nonce, Clock::time_point now);
    // Takes `count` for `nonce`: kAccepted (and remembered) when the nonce is
    // live and the count higher than any taken before; kStale when the nonce
    // expired; kReplayed when the count does not grow; kUnknown otherwise.
    Use UseCount(const std::string& nonce, long count, Clock::time_point now);

    // The store behind MakeDigestNonce and VerifyDigestResponse.
    static CDigestNonceStore& Process();

  private:
    void DropExpired(Clock::time_point now);

    struct Entry {
        Clock::time_point issued;
        long highestCount;  // -1 until an answer is accepted
    };

    std::mutex lock_;  // guards issued_ and byTime_
    std::map<std::string, Entry> issued_;
    std::multimap<Clock::time_point, std::string> byTime_;
    std::chrono::seconds lifetime_;
    size_t limit_;
};
