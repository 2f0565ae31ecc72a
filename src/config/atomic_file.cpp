/*
 * Replaces a file by creating a uniquely named temporary next to it, then writing, syncing and
 * closing it, renaming it over the target and syncing the folder. Any failure unlinks the
 * temporary and reports the first failed step. WriteFileAtomically only adds a log line. The
 * durable calls go through a per-thread table, and a per-thread fault can make any step fail. Both
 * are set by the test seams, so a test on one thread leaves other threads' replacements alone.
 */
#include "config/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "foundation/logger.h"
#include "foundation/string_util.h"
#include "foundation/unique_fd.h"

namespace {

// Temporary names are tried again only while open fails with EEXIST.
constexpr int kCreateAttempts = 16;
// Settings and status files may hold passwords: owner only, whatever the umask.
constexpr mode_t kNewFileMode = 0600;
// Tries the base name, then "-2" through "-10".
constexpr int kCopyAsideAttempts = 10;
constexpr size_t kCopyBufferBytes = 64 * 1024;

// The fault stays set after it fires, so every later replacement on the thread fails the same way
// until kNone is injected.
thread_local AtomicWriteStep t_faultStep = AtomicWriteStep::kNone;
thread_local int t_faultError = 0;
// Every durable step goes through these, so a test that replaces them sees
// each real call.
thread_local AtomicFileCalls t_calls = RealAtomicFileCalls();

std::atomic<unsigned> g_tempCounter{0};

// Fills `result` only when the armed step matches `step`, so one check per step is enough.
bool Injected(AtomicWriteStep step, AtomicWriteResult& result) {
    if (t_faultStep != step) {
        return false;
    }
    result.failedStep = step;
    result.error = t_faultError;
    return true;
}

// Loops because write(2) may take fewer bytes than asked, and retries on EINTR. With an injected
// kWrite fault, 10 bytes become 5 written before the fault is reported.
bool WriteAll(int fd, std::string_view bytes, AtomicWriteResult& result) {
    size_t limit = bytes.size();
    const bool injected = t_faultStep == AtomicWriteStep::kWrite;
    if (injected) {
        limit /= 2;  // a disk that fills up half way
    }
    size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::write(fd, bytes.data() + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.failedStep = AtomicWriteStep::kWrite;
            result.error = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The real writes succeeded, so an armed kWrite fault turns the result into a failure here.
    return !Injected(AtomicWriteStep::kWrite, result);
}

// Makes the rename durable; a folder that cannot be synced is not an error
// (the new content is already complete under one of the two names).
void SyncFolder(const std::string& path) {
    // A bare name such as "a.xml" has no folder part, so the current folder "." is synced.
    const std::string folder = GetDirectoryOfPath(path);
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        t_calls.syncFolder(fd);
        ::close(fd);
    }
}

// Copies everything `in` holds to `out`; false (errno set) when a step fails.
bool CopyBytes(int in, int out) {
    // A read of 0 is the end of the file and counts as success. Each chunk is written in a loop,
    // because writes can be partial.
    std::string buffer(kCopyBufferBytes, '\0');
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t written =
                ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0) {
                return false;
            }
            done += written;
        }
    }
}

// kNone cannot reach the log, but it falls back to "write to".
const char* StepVerb(AtomicWriteStep step) {
    switch (step) {
        case AtomicWriteStep::kCreate:
            return "create a temporary file for";
        case AtomicWriteStep::kWrite:
            return "write to";
        case AtomicWriteStep::kFlush:
            return "flush buffer for";
        case AtomicWriteStep::kRename:
            return "replace";
        case AtomicWriteStep::kNone:
            break;
    }
    return "write to";
}

}  // namespace

AtomicWriteResult ReplaceFileAtomically(const std::string& path, std::string_view bytes) {
    AtomicWriteResult result;
    // Checked before any file exists, so there is nothing to clean up.
    if (Injected(AtomicWriteStep::kCreate, result)) {
        return result;
    }
    std::string tempPath;
    int fd = -1;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
        // The pid and the shared counter keep names distinct across processes and threads, for
        // example "<path>.tmp4211.7".
        tempPath = FormatString("%s.tmp%d.%u", path.c_str(), static_cast<int>(::getpid()),
                                g_tempCounter.fetch_add(1));
        fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        result.failedStep = AtomicWriteStep::kCreate;
        // The errno of the last open, either EEXIST after all attempts or the error that stopped
        // the loop.
        result.error = errno;
        return result;
    }
    CUniqueFd file(fd);
    // Keeps the step already recorded by WriteAll or an injected fault. It closes the temporary
    // and unlinks it, so the target is never touched.
    auto fail = [&](AtomicWriteStep step, int error) {
        if (result.Succeeded()) {
            result.failedStep = step;
            result.error = error;
        }
        if (file.Get() >= 0) {
            file.Close();
        }
        ::unlink(tempPath.c_str());
        return result;
    };

    // The replacement keeps the bits of the file it replaces, but never more
    // than the owner's: a file an older version made 0644 becomes 0600.
    struct stat existing {};
    // Masks with 0600, so 0644 becomes 0600 and 0400 stays 0400. The result of fchmod is not
    // checked.
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(file.Get(), existing.st_mode & kNewFileMode);
    }
    if (!WriteAll(file.Get(), bytes, result)) {
        return fail(result.failedStep, result.error);
    }
    // Syncs before the rename, so the name never points at content that is not yet on the disk.
    if (Injected(AtomicWriteStep::kFlush, result) || t_calls.syncFile(file.Get()) != 0) {
        return fail(AtomicWriteStep::kFlush, errno);
    }
    // A close that reports an error counts as a flush failure.
    if (file.Close() != 0) {
        return fail(AtomicWriteStep::kFlush, errno);
    }
    // The temporary sits in the target's own folder, so rename(2) swaps the names in one step.
    if (Injected(AtomicWriteStep::kRename, result) ||
        t_calls.rename(tempPath.c_str(), path.c_str()) != 0) {
        return fail(AtomicWriteStep::kRename, errno);
    }
    SyncFolder(path);
    return result;
}

bool WriteFileAtomically(const std::string& path, std::string_view bytes) {
    const AtomicWriteResult result = ReplaceFileAtomically(path, bytes);
    if (!result.Succeeded()) {
        SX_LOG("ERROR - Error raised when %s '%s' file. the error is %d\r\n",
               StepVerb(result.failedStep), path.c_str(), result.error);
        return false;
    }
    return true;
}

// Opens the source before picking a name, so an unreadable file logs and returns "" without
// creating a copy.
std::string CopyAsideDamaged(const std::string& path) {
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        SX_LOG("ERROR - Error raised when copy damaged '%s' file aside. the error is %d\r\n",
               path.c_str(), errno);
        return {};
    }
    const CUniqueFd in(source);
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    const std::string base = FormatString("%s.damaged-%s", path.c_str(), stamp);
    std::string copyPath;
    int target = -1;
    // An error other than EEXIST stops the search at once.
    for (int attempt = 1; attempt <= kCopyAsideAttempts && target < 0; ++attempt) {
        copyPath = attempt == 1 ? base : FormatString("%s-%d", base.c_str(), attempt);
        target = ::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
        if (target < 0 && errno != EEXIST) {
            break;
        }
    }
    if (target < 0) {
        SX_LOG("ERROR - Error raised when copy damaged '%s' file aside. the error is %d\r\n",
               path.c_str(), errno);
        return {};
    }
    CUniqueFd out(target);
    // A partial copy is unlinked, so only complete copies keep a damaged name.
    if (!CopyBytes(in.Get(), out.Get())) {
        const int error = errno;
        out.Close();
        ::unlink(copyPath.c_str());
        SX_LOG("ERROR - Error raised when copy damaged '%s' file aside. the error is %d\r\n",
               path.c_str(), error);
        return {};
    }
    if (::fsync(out.Get()) != 0 || out.Close() != 0) {
        const int error = errno;
        ::unlink(copyPath.c_str());
        SX_LOG("ERROR - Error raised when copy damaged '%s' file aside. the error is %d\r\n",
               path.c_str(), error);
        return {};
    }
    SX_LOG("WARN - Copied damaged '%s' file aside to '%s'.\r\n", path.c_str(), copyPath.c_str());
    return copyPath;
}

AtomicFileCalls RealAtomicFileCalls() {
    // The same fsync(2) serves both the file and the folder sync.
    return AtomicFileCalls{::fsync, ::rename, ::fsync};
}

// Each empty member falls back to the real call, so passing empty calls restores all three.
void SetAtomicFileCalls(AtomicFileCalls calls) {
    const AtomicFileCalls real = RealAtomicFileCalls();
    t_calls.syncFile = calls.syncFile ? std::move(calls.syncFile) : real.syncFile;
    t_calls.rename = calls.rename ? std::move(calls.rename) : real.rename;
    t_calls.syncFolder = calls.syncFolder ? std::move(calls.syncFolder) : real.syncFolder;
}

// Thread-local, so only replacements on the calling thread see the fault.
void InjectAtomicWriteFault(AtomicWriteStep step, int error) {
    t_faultStep = step;
    t_faultError = error;
}
