/*
 * Finds the running executable through the /proc/self/exe link. It also keeps the base folder in
 * one mutex-guarded global: GetBaseFolder fills it on first use from an environment variable or
 * the executable's folder, and SetBaseFolder overrides it. Both strip trailing slashes.
 */
#include "foundation/process_info.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_baseFolderLock;
std::string g_baseFolder;  // guarded by g_baseFolderLock; empty: not chosen yet

std::string StripTrailingSlash(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

}  // namespace

std::string GetExecutablePath() {
    std::string path(4096, '\0');
    // readlink adds no terminator. A result that fills the whole buffer may have been cut short,
    // so it is treated as unknown.
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
        return {};
    }
    path.resize(static_cast<size_t>(n));
    return path;
}

std::string GetExecutableFolder() {
    const std::string path = GetExecutablePath();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {};
    }
    // A file directly under the root, such as /app, gets "/" as its folder rather than an empty
    // string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string GetExecutableName() {
    const std::string path = GetExecutablePath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetBaseFolder() {
    std::lock_guard<std::mutex> guard(g_baseFolderLock);
    // An empty value means not chosen yet, so an unknown executable path is looked up again on the
    // next call.
    if (g_baseFolder.empty()) {
        const char* home = std::getenv("SENTINEX_HOME");
        g_baseFolder = StripTrailingSlash(home && *home ? home : GetExecutableFolder());
    }
    return g_baseFolder;
}

void SetBaseFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_baseFolderLock);
    g_baseFolder = StripTrailingSlash(folder);
}
