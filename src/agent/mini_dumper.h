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
// Pruning keeps the newest dumps: names carry their time stamp, so the last
// ones by name are the newest.

#include <csignal>
#include <cstddef>
#include <string>

class CMiniDumper {
  public:
    static constexpr size_t kPathCapacity = 4096;
    static constexpr int kDefaultKeepCount = 5;
    static constexpr const char* kDumpExtension = ".dmp";

    // Sets the dump folder to the executable's folder; the first dumper of the
    // process also installs the crash handlers and registers itself.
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
    static void OnCrashSignal(int signalNumber, siginfo_t* info, void* context);
    void WriteDump(int signalNumber, const siginfo_t* info, const void* context);
    void RefreshUtcOffset();

    char dumpFilePath_[kPathCapacity] = {};
    char modulePath_[kPathCapacity] = {};  // the executable's full path
    char moduleName_[kPathCapacity] = {};  // its file name
    char dumpFolder_[kPathCapacity] = {};  // without a trailing "/"
    long utcOffsetSeconds_ = 0;            // local time minus UTC, taken outside the handler
};
