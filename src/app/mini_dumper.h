#pragma once
// CMiniDumper: the agent's crash handler. The first dumper constructed in the
// process installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
// (running on an alternate signal stack for the installing thread, so a stack
// overflow there can still be reported). A crash writes one text crash report
//   <dump folder>/<executable name>-YYYYMMDD-HHMMSS.dmp   (local time)
// with the signal, the fault address, the thread, the registers, a backtrace
// and the process's memory map, creating the dump folder (one level) when it
// is missing. The process then ends by the same signal, as it would have
// without the handler. Nothing is logged: the crashing process may no longer
// be able to.
//
// The handler uses only async-signal-safe calls and the dumper's own fixed
// buffers, prepared at construction and by SetDumpFolder. Construct the dumper
// and set its folder on the start-up thread, before other threads exist; it is
// meant to live until the process ends (a destroyed dumper is unregistered and
// crashes then take the default action).
//
// The name and the report carry the local time of the crash. The handler
// cannot ask the C library for it, so the registered dumper keeps the UTC
// offset, and the next change of it within the hour (daylight saving), fresh
// from a thread of its own at least once a minute; a change of the system's
// time zone is seen within that minute.
//
// Pruning keeps the newest dumps: names carry their time stamp, so the last
// ones by name are the newest.

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

class CMiniDumper {
  public:
    static constexpr size_t kPathCapacity = 4096;
    static constexpr int kDefaultKeepCount = 5;
    static constexpr const char* kDumpExtension = ".dmp";
    // How often the UTC offset is read again, and how far ahead a change of
    // it is looked for.
    static constexpr int kOffsetRefreshSeconds = 60;
    static constexpr long long kOffsetLookAheadSeconds = 3600;

    // Sets the dump folder to the executable's folder; the first dumper of the
    // process also installs the crash handlers, registers itself and starts
    // the thread that keeps the UTC offset fresh.
    CMiniDumper();
    virtual ~CMiniDumper();
    CMiniDumper(const CMiniDumper&) = delete;
    CMiniDumper& operator=(const CMiniDumper&) = delete;

    // Sets the folder dumps are written to (start-up: "<base folder>/Dump").
    // False, leaving the folder as it was, for a path too long to keep.
    bool SetDumpFolder(const std::string& folder);
    std::string GetDumpFolder() const { return dumpFolder_; }

    // Deletes all but the last `keep` "*.dmp" files (by name) of the dump
    // folder; read-only ones are made writable first. Other files and
    // sub-folders are never touched; every failure is ignored.
    void PruneDumps(int keep = kDefaultKeepCount);
    // The same for any folder.
    static void PruneDumpFolder(const std::string& folder, int keep = kDefaultKeepCount);

    // Builds "<dump folder>/<executable name>-YYYYMMDD-HHMMSS.dmp" from the
    // current local time into the dumper's own buffer and returns it. Called by
    // the crash handler, so an override must be async-signal-safe as well.
    virtual const char* GetDumpFilePath();

    // True when this dumper is the one a crash reports through.
    bool IsRegistered() const;

  private:
    // Local time minus UTC around one moment: `before` until `changesAt`
    // (seconds since 1970), `after` from then on. Lock-free atomics, so the
    // handler may read them.
    struct OffsetSpan {
        std::atomic<long long> changesAt{0};
        std::atomic<long> before{0};
        std::atomic<long> after{0};
    };

    static void OnCrashSignal(int signalNumber, siginfo_t* info, void* context);
    void WriteDump(int signalNumber, const siginfo_t* info, const void* context);
    // Reads the offset now and finds its next change within the look-ahead.
    void RefreshUtcOffset();
    // Local time of `utcSeconds` from the last refresh (async-signal-safe).
    long long LocalSeconds(long long utcSeconds) const;
    void RunOffsetRefresher();

    char dumpFilePath_[kPathCapacity] = {};
    char modulePath_[kPathCapacity] = {};  // the executable's full path
    char moduleName_[kPathCapacity] = {};  // its file name
    char dumpFolder_[kPathCapacity] = {};  // without a trailing "/"

    // Two spans: a refresh fills the one not in use, then switches to it, so
    // the handler never reads a half-written span.
    OffsetSpan offsetSpans_[2];
    std::atomic<int> currentSpan_{0};
    std::mutex refreshLock_;  // serialises refreshes; never taken by the handler

    std::mutex refresherLock_;  // guards stopRefresher_
    std::condition_variable refresherWake_;
    bool stopRefresher_ = false;
    std::thread refresher_;  // runs only for the registered dumper
};
