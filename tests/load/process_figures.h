#pragma once
// Figures of a running sentinexd read from /proc, for the load tests and the
// memory benchmark: its pid (found by its base folder), resident size and
// thread count.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

struct ProcessFigures {
    long residentKiB = -1;  // VmRSS
    int threads = -1;
};

// VmRSS and Threads of /proc/<pid>/status; -1 each when the process is gone.
inline ProcessFigures ReadProcessFigures(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            figures.residentKiB = std::atol(line.c_str() + 6);
        } else if (line.rfind("Threads:", 0) == 0) {
            figures.threads = std::atoi(line.c_str() + 8);
        }
    }
    return figures;
}

// Descriptors the process has open; -1 when it is gone.
inline int OpenDescriptorCount(pid_t pid) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}
