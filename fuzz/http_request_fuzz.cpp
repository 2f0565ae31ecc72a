// The embedded HTTP server's view of a request, as its worker reads one: the
// header block through ReadHttpHeader, the body (by Content-Length or
// chunked), then the fields through CSimpleHttpParser and the request target
// split into category, script and query.
//
// Input: one byte choosing how many bytes "arrive" per read (0 = all at once),
// then the raw bytes of the connection.

#include <string>

#include "fuzz_support.h"
#include "net/http_reader.h"
#include "net/http_stream.h"
#include "net/simple_http_parser.h"

namespace {

// Small enough that the per-try limits are reached often.
constexpr size_t kMaxRequestBytes = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::AsText(data, size);
    const uint8_t step = fuzz::TakeByte(input);
    CMemoryHttpStream stream(std::string(input), step == 0 ? std::string::npos : step);
    HttpReaderLimits limits = fuzz::FastReaderLimits();
    limits.chunkedBodyMax = kMaxRequestBytes;

    std::string header;
    long contentLength = 0;
    if (ReadHttpHeader(stream, header, contentLength, 1, limits) <= 0) {
        return 0;
    }
    if (contentLength != FindContentLength(header)) {
        __builtin_trap();  // the reader and the lookup must agree
    }
    std::string body;
    if (contentLength > 0) {
        if (static_cast<unsigned long>(contentLength) <= kMaxRequestBytes) {
            ReadHttpBody(stream, body, contentLength, 1, limits);
        }
    } else if (IsChunkedTransfer(header)) {
        ReadHttpBodyChunked(stream, body, 1, limits);
    }

    const CSimpleHttpParser parser(header);
    (void)parser.GetMethodText();
    (void)parser.GetStatusCode();
    (void)parser.GetContentLength();
    std::string value;
    FindHttpHeader(header, "Authorization", value);
    FindHttpHeader(header, "Host", value);

    // The server's split of "/<category>/<script>?<query>".
    const std::string& uri = parser.GetUri();
    const size_t slash = uri.size() > 1 ? uri.find('/', 1) : std::string::npos;
    if (slash != std::string::npos && slash > 1) {
        const std::string rest = uri.substr(slash + 1);
        const size_t mark = rest.find('?');
        (void)rest.substr(0, mark);
    }
    return 0;
}
