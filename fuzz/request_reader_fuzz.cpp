// The server's incremental request reader, fed the same bytes in pieces of a
// chosen size, with small limits so that every limit is reached. Whatever the
// split, it must end in the same state with the same request, and never keep
// more than its limits allow.
//
// Input: one byte choosing the piece size (0 = all at once) and the limits,
// then the bytes a client sends.

#include <string>

#include "fuzz_support.h"
#include "net/http_request_reader.h"

namespace {

struct Result {
    CHttpRequestReader::State state;
    int failureCode;
    std::string header;
    std::string body;
    size_t used;
};

Result Read(std::string_view input, size_t piece, const CHttpRequestReader::Limits& limits) {
    CHttpRequestReader reader(limits);
    size_t used = 0;
    const size_t step = piece == 0 ? input.size() : piece;
    for (size_t at = 0; at < input.size(); at += step) {
        used += reader.Feed(input.substr(at, step));
    }
    return {reader.GetState(), reader.GetFailureCode(), reader.GetHeader(), reader.GetBody(), used};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::AsText(data, size);
    const uint8_t options = fuzz::TakeByte(input);
    CHttpRequestReader::Limits limits;
    if (options & 0x10) {
        limits.maxHeaderBytes = 64;
        limits.maxBodyBytes = 32;
    }
    const Result whole = Read(input, 0, limits);
    const Result pieces = Read(input, options & 0x0F, limits);
    if (whole.state != pieces.state || whole.failureCode != pieces.failureCode) {
        __builtin_trap();  // the split changed the outcome
    }
    if (whole.state == CHttpRequestReader::State::kComplete &&
        (whole.header != pieces.header || whole.body != pieces.body || whole.used != pieces.used)) {
        __builtin_trap();  // the split changed the request
    }
    if (pieces.header.size() > limits.maxHeaderBytes + 1 ||
        pieces.body.size() > limits.maxBodyBytes) {
        __builtin_trap();  // a buffer outgrew its limit
    }
    return 0;
}
