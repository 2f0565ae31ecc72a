#pragma once
// Whole-file replacement that never leaves a file short or empty: the bytes go
// to a temporary file in the same folder, which is flushed to the disk and then
// renamed over the target. A reader sees either the old content or the new one;
// after a failed write the old file is untouched and the temporary file is gone.
//
// Safe on any thread; two writers of the same path race only on which content
// ends up in place, never on a mixed one.

#include <functional>
#include <string>
#include <string_view>

// The step of a replacement that failed.
enum class AtomicWriteStep {
    kNone,    // nothing failed
    kCreate,  // the temporary file could not be created
    kWrite,   // writing the bytes failed (e.g. a full disk)
    kFlush,   // flushing them to the disk failed
    kRename,  // the temporary file could not replace the target
};

struct AtomicWriteResult {
    AtomicWriteStep failedStep = AtomicWriteStep::kNone;
    int error = 0;  // errno of the failed step
    bool Succeeded() const { return failedStep == AtomicWriteStep::kNone; }
};

// Replaces the content of `path` with `bytes` (an empty view makes an empty
// file). The new file keeps the permission bits of the file it replaces. Logs
// nothing; callers report the failed step in their own words.
AtomicWriteResult ReplaceFileAtomically(const std::string& path, std::string_view bytes);

// Same, and on failure logs one line "ERROR - Error raised when <step> '<path>'
// file. the error is <errno>" (step: "create a temporary file for", "write to",
// "flush buffer for" or "replace"). True when the new content is in place.
bool WriteFileAtomically(const std::string& path, std::string_view bytes);

// Copies the file at `path` to "<path>.damaged-YYYYMMDD-HHMMSS" (local time;
// "-2", "-3", ... appended when that name is taken), readable by its owner
// only, before a damaged file is written over. Logs the copy ("WARN - Copied
// damaged ...") or its failure (an ERROR line); returns the copy's path, or ""
// when no copy was made.
std::string CopyAsideDamaged(const std::string& path);

// The calls that make a replacement durable, in the order a replacement makes
// them: the temporary file is synced to the disk, renamed over the target, and
// the target's folder is synced so that the rename survives a power cut.
struct AtomicFileCalls {
    std::function<int(int fd)> syncFile;                          // fsync(2) of the new content
    std::function<int(const char* from, const char* to)> rename;  // rename(2) over the target
    std::function<int(int fd)> syncFolder;                        // fsync(2) of the folder
};

// fsync(2), rename(2) and fsync(2) themselves.
AtomicFileCalls RealAtomicFileCalls();

// Test seam: replacements on the calling thread make their durable calls
// through `calls` (a call left empty is the real one), so a test can watch
// their order or fail one. RealAtomicFileCalls() puts the real ones back.
void SetAtomicFileCalls(AtomicFileCalls calls);

// Test seam: makes the next replacements on the calling thread fail at `step`
// with `error`, after writing half of the bytes when the step is kWrite (as a
// full disk would). kNone switches the fault off.
void InjectAtomicWriteFault(AtomicWriteStep step, int error);
