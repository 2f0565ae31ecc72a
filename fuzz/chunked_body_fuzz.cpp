// The chunked-body reader (client responses and server requests share it),
// with small limits so that the line and total limits are both reached.
//
// Input: one byte choosing the arrival step (0 = all at once) and the limits,
// then the bytes that follow a header block.

#include <string>

#include "fuzz_support.h"
#include "net/http_reader.h"
#include "net/http_stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::AsText(data, size);
    const uint8_t options = fuzz::TakeByte(input);
    const size_t step = options & 0x0F;
    HttpReaderLimits limits = fuzz::FastReaderLimits();
    if (options & 0x10) {
        limits.chunkedBodyMax = 256;
        limits.chunkPieceMax = 7;
        limits.chunkLinePeekMax = 16;
    }
    CMemoryHttpStream stream(std::string(input), step == 0 ? std::string::npos : step);
    std::string body;
    const bool complete = ReadHttpBodyChunked(stream, body, 1, limits);
    if (body.size() > limits.chunkedBodyMax) {
        __builtin_trap();  // the decoded body outgrew its limit
    }
    (void)complete;
    return 0;
}
