// The configuration store: CXmlCfg::ToCfg flattens any text into path
// tokens (with running numbers for the repeated elements the settings use),
// then the store writes its XML text and reads that text back.
//
// Input: the settings text.

#include <string>
#include <vector>

#include "config/xml_cfg.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> kRepeated{"Setting", "Item", "Target"};
    CXmlCfg store;
    if (!store.ToCfg(std::string(fuzz::AsText(data, size)), kRepeated)) {
        return 0;
    }
    (void)store.Lookup("$Settings$$Setting%2$$Value$");
    (void)store.GetRepeatCount("$Settings$$Setting$");
    std::string text;
    store.BuildXmlText(text);
    CXmlCfg again;
    again.ToCfg(text, kRepeated);
    return 0;
}
