#pragma once
// The cost of loading one settings file into the configuration store, measured
// in a child process so that nothing else of the caller's heap is counted: the
// growth of the peak resident size over the load, and its time. For the
// settings-memory load test and the settings-memory benchmark.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/xml_cfg.h"

struct SettingsLoadFigures {
    bool measured = false;  // the child ran to its end and reported
    bool loaded = false;    // CXmlCfg::LoadFile gave true
    size_t tokens = 0;
    long peakGrowthKiB = 0;  // VmHWM after the load minus VmRSS before it
    double seconds = 0;
};

// One "<Name>: value kB" field of /proc/self/status, -1 when missing.
inline long ReadOwnStatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::atol(line.c_str() + prefix.size());
        }
    }
    return -1;
}

// Loads `path` with `repeatedNames` in a child process. With `addressLimitBytes`
// above 0 the child may grow its address space by at most that much, so that a
// load that would need far more fails at once instead of exhausting the machine.
inline SettingsLoadFigures MeasureSettingsLoad(const std::string& path,
                                               const std::vector<std::string>& repeatedNames,
                                               long addressLimitBytes = 0) {
    SettingsLoadFigures figures;
    int fds[2];
    if (::pipe(fds) != 0) {
        return figures;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (addressLimitBytes > 0) {
            const long sizeKiB = ReadOwnStatusKiB("VmSize");
            const rlimit limit{static_cast<rlim_t>(sizeKiB * 1024 + addressLimitBytes),
                               static_cast<rlim_t>(sizeKiB * 1024 + addressLimitBytes)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        // "5" resets the peak resident size to the current one.
        const int clear = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        if (clear >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(clear, "5", 1);
            ::close(clear);
        }
        SettingsLoadFigures result;
        const long before = ReadOwnStatusKiB("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        {
            CXmlCfg cfg;
            result.loaded = cfg.LoadFile(path, repeatedNames);
            result.tokens = cfg.GetTokenCount();
            result.peakGrowthKiB = ReadOwnStatusKiB("VmHWM") - before;
        }
        result.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.measured = true;
        [[maybe_unused]] const ssize_t written = ::write(fds[1], &result, sizeof(result));
        ::_exit(0);
    }
    ::close(fds[1]);
    if (child > 0) {
        SettingsLoadFigures result;
        if (::read(fds[0], &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result))) {
            figures = result;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    ::close(fds[0]);
    return figures;
}

// `bytes` (about) of settings text in which elements nest `depth` deep, chain
// after chain below one root element (one chain when `depth` needs all bytes).
inline std::string NestedSettingsText(size_t bytes, int depth) {
    constexpr size_t kElementBytes = 7;  // "<a></a>"
    if (static_cast<size_t>(depth) * kElementBytes > bytes) {
        depth = static_cast<int>((bytes - 32) / kElementBytes);
    }
    std::string chain;
    for (int i = 1; i < depth; ++i) {
        chain += "<a>";
    }
    for (int i = 1; i < depth; ++i) {
        chain += "</a>";
    }
    std::string text = "<Settings>";
    while (text.size() + chain.size() + 11 <= bytes) {
        text += chain;
    }
    text += "</Settings>";
    return text;
}

// `bytes` (about) of settings in the layout CLocalSettings writes.
inline std::string FlatSettingsText(size_t bytes) {
    std::string text = "<Settings>\r\n";
    for (int i = 0; text.size() + 200 < bytes; ++i) {
        text += "\t<Setting>\r\n\t\t<Category>1</Category>\r\n\t\t<Name>Option";
        text += std::to_string(i);
        text += "</Name>\r\n\t\t<Value>value of option ";
        text += std::to_string(i);
        text += "</Value>\r\n\t</Setting>\r\n";
    }
    text += "</Settings>\r\n";
    return text;
}
