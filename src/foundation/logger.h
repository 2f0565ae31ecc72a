#pragma once
// The process logger: every component reports through SX_LOG, which writes one
// decorated line per message line, synchronously, to the daily log file
// Log/YYYYMMDD/<executable name>.log and, when configured, to stderr (the
// debugger output).
//
// Any thread may log. Lines of concurrent messages never interleave and the
// lines of one multi-line message stay together. Logging never fails its
// caller: a line that cannot be written is dropped.
//
// The copy to stderr never waits: a line that stderr (a pipe nobody reads, a
// stuck terminal or journal socket) cannot take at once is dropped there; the
// file still gets it.
//
// A day's file is bounded. INFO lines stop at the maximum file size, and the
// last one written says so. Warnings, errors and the start and stop lines go
// on up to a reserve of a tenth more, so the failures of the rest of the day
// stay visible while disk use stays bounded.
//
// Only a day folder and a file of this process's user are written, never
// through a symbolic link: a link or a foreign file at their place (planted to
// make the agent append to another file) is refused for the day, with one
// ERROR line on stderr, and the lines still reach stderr. A write that the
// disk cuts short never leaves half a line in front of the next one: the cut
// line is ended with its CR LF at once, or before the next line.

#include <sys/types.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Level flags: which outputs and decorations a level gets.
enum LogFlags : uint32_t {
    LOGF_DEBUGGER = 0x1,    // the line goes to the debugger output (stderr)
    LOGF_FILE = 0x2,        // the line goes to the daily file
    LOGF_SOURCE = 0x10,     // append "(File:name(line))"
    LOGF_NAME = 0x20,       // prefix "name: " (debugger output only)
    LOGF_LASTERROR = 0x40,  // append "(Err:errno)"
    LOGF_TIME = 0x80,       // prefix the time of day (debugger output only)
    LOGF_FUNCTION = 0x100,  // prefix "[Class::Method]"
};

// How much a message matters, read from its text: "ERROR - ..." and
// "WARN - ..." (after an optional "[Tag] "), and the agent's start and stop
// lines; everything else is INFO.
enum class LogSeverity { kInfo, kNotice, kWarning, kError };
LogSeverity GetLogSeverity(std::string_view message);

class CGenericLogger {
  public:
    static constexpr int64_t kDefaultMaxFileSize = 0xA00000;  // 10 MiB
    // Past the maximum file size, lines other than INFO may use this share
    // of it more (a divisor: a tenth).
    static constexpr int64_t kReserveDivisor = 10;
    // Room kept below each bound for the line that says it was reached.
    static constexpr int64_t kCapNoticeRoom = 256;
    // A line that does not fit while more than this much room is left is
    // dropped alone (with a note) instead of ending its class for the day.
    static constexpr int64_t kLongLineBytes = 64 * 1024;
    static constexpr int kDefaultRetentionDays = 60;
    static constexpr int kDefaultLevel = 3;
    static constexpr size_t kDebuggerLineLimit = 510;  // characters before CR LF

    // Source of the wall clock; tests replace it to cross midnight or to age folders.
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // The write(2) of file lines; tests replace it to cut a line short.
    using WriteCall = std::function<ssize_t(int fd, const void* data, size_t size)>;

    // `name` is the base name of the files, `logFolder` the root of the day
    // folders (trimmed of surrounding white space).
    CGenericLogger(std::string name, std::string logFolder);
    virtual ~CGenericLogger();
    CGenericLogger(const CGenericLogger&) = delete;
    CGenericLogger& operator=(const CGenericLogger&) = delete;

    void SetLevelFlags(int level, uint32_t flags);
    uint32_t GetLevelFlags(int level) const;

    // Formats the message with printf rules and writes its lines. Returns the
    // number of lines written to the file.
    int Log(int level, const char* file, int line, const char* function, const char* format,
            va_list args);
    // Writes an already formatted message.
    int LogText(int level, const char* file, int line, const char* function,
                std::string_view message);

    const std::string& GetName() const { return name_; }
    const std::string& GetLogFolder() const { return logFolder_; }
    int GetDefaultLevel() const { return defaultLevel_; }
    void SetDefaultLevel(int level) { defaultLevel_ = level; }
    // The day's bound for INFO lines (`bytes` positive); other lines may
    // use a tenth more.
    void SetMaxFileSize(int64_t bytes);
    void SetMaxLevel(int level);
    void SetSplitLines(bool split);
    void SetFlushInterval(int seconds);
    void SetFileTimeStamps(bool on);
    void SetCleanup(bool enabled, int retentionDays, bool deleteAllFiles);
    void SetClock(Clock clock);
    // Test seam: file lines go through `write` instead of write(2) (an empty
    // one restores write(2)).
    void SetWriteCall(WriteCall write);

    // The cut-off of a clean-up offered at time `t`: 23:59:59 local time of the
    // day `retention days` before t.
    time_t ComputeCutoff(time_t t) const;
    // Runs one clean-up pass on the calling thread: deletes the day folders
    // whose date is not later than `cutoff`.
    void RunCleanupPass(time_t cutoff);
    // Waits until a clean-up pass started by a file opening has ended.
    void WaitForCleanup();

    // Path of the open log file, empty when none is open.
    std::string GetFilePath() const;

  private:
    struct LineTime;
    struct StderrSink;
    void WriteDebugger(uint32_t flags, const LineTime& when, std::string_view token,
                       const char* file, int line, const char* function, int lastError);
    void WriteStderr(std::string_view line);
    static void AppendClock(std::string& text, const LineTime& when);
    std::string ComposeFileLine(uint32_t flags, const LineTime& when, std::string_view token,
                                const char* file, int line, const char* function,
                                int lastError) const;
    int WriteFile(uint32_t flags, const LineTime& when, std::string_view token, const char* file,
                  int line, const char* function, int lastError, LogSeverity severity);
    bool AppendNotice(const LineTime& when, const std::string& text);
    [[nodiscard]] bool WriteLine(std::string_view line);
    [[nodiscard]] bool EndCutLine();
    size_t WriteFileBytes(std::string_view bytes);
    bool ChooseFile(const LineTime& when, time_t lineTime);
    void ReportRefusal(const std::string& reason);
    void OfferCleanup(time_t t);
    void CloseFile();

    mutable std::recursive_mutex writeLock_;  // guards everything below but the clean-up
    std::mutex cleanupLock_;                  // held by a clean-up pass for its whole scan
    const std::string name_;
    const std::string logFolder_;
    std::map<int, uint32_t> levels_;  // guarded by writeLock_
    bool enabled_ = true;
    bool cleanupEnabled_ = true;
    int retentionDays_ = kDefaultRetentionDays;
    bool deleteAllFiles_ = false;
    time_t lastCutoff_;
    std::thread cleanupThread_;
    int fd_ = -1;
    std::string filePath_;
    int fileDay_ = 0;       // YYYYMMDD of the open file (local time)
    int64_t fileSize_ = 0;  // of the open file
    int64_t maxFileSize_ = kDefaultMaxFileSize;
    bool infoStopped_ = false;  // the open file reached its bound for INFO lines
    bool allStopped_ = false;   // ... and its reserve for the other lines
    // What the open file's last line lacks of its CR LF (a write cut it short):
    // written before anything else. Always a tail of "\r\n".
    std::string_view lineEndOwed_;
    int refusedDay_ = 0;   // YYYYMMDD whose folder or file was refused
    WriteCall writeCall_;  // empty: write(2)
    std::unique_ptr<StderrSink> stderrSink_;
    int maxLevel_ = 0;
    int defaultLevel_ = kDefaultLevel;
    bool splitLines_ = true;
    int flushInterval_ = 0;
    time_t lastWriteTime_ = 0;
    bool fileTimeStamps_ = true;
    Clock clock_;
    std::string journalPrefix_;  // of the message being written; guarded by writeLock_
};

// Under systemd's journal (JOURNAL_STREAM names stderr) the priority prefix
// of a message's stderr lines: "<3>" for "ERROR...", "<4>" for "WARN...",
// else "<6>"; "" when stderr is not the journal. Decided once per process.
std::string JournalPriorityPrefix(std::string_view message);

// The process logger, created on first use (named after the executable, writing
// below <base folder>/Log). Returns null after ShutdownProcessLogger.
CGenericLogger* GetProcessLogger();
// Destroys the process logger; later log calls do nothing.
void ShutdownProcessLogger();
// Replaces the process logger (tests, and start-up once the base folder is
// known). Has no effect after ShutdownProcessLogger.
void ResetProcessLogger(std::unique_ptr<CGenericLogger> logger);

// The call site of a log call.
struct LogSource {
    const char* file;
    const char* function;  // "Class::Method"
    int line;
    CGenericLogger* logger;  // null: the process logger

    int Print(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    int PrintDefault(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Holds back what this thread logs through the process logger while it
// lives, so that the caller can decide afterwards: write the lines (Release)
// or count them as one more repeat of a failure already logged (Discard).
// The delivery passes hold each exchange's lines this way. Holds nest; one
// belongs to the thread that made it.
class CThreadLogHold {
  public:
    struct Line {
        std::string file;
        std::string function;
        int line;
        int level;
        std::string text;
    };

    CThreadLogHold();
    ~CThreadLogHold();  // discards what is still held
    CThreadLogHold(const CThreadLogHold&) = delete;
    CThreadLogHold& operator=(const CThreadLogHold&) = delete;

    const std::vector<Line>& GetLines() const { return lines_; }
    // Writes the held lines (to an enclosing hold, if any) and forgets them.
    void Release();
    void Discard() { lines_.clear(); }

    // The innermost hold of this thread, or null.
    static CThreadLogHold* Current();
    void Add(Line line) { lines_.push_back(std::move(line)); }

  private:
    CThreadLogHold* previous_;
    std::vector<Line> lines_;
};

// "Class::Method" of a __PRETTY_FUNCTION__ text: return type, parameters and
// template arguments of the signature are dropped.
std::string QualifiedFunctionName(std::string_view prettyFunction);

// Logs at level 1 with the enclosing function's "Class::Method" name.
#define SX_LOG(...)                                                                           \
    do {                                                                                      \
        static const std::string sxLogFunction_ = QualifiedFunctionName(__PRETTY_FUNCTION__); \
        LogSource{__FILE__, sxLogFunction_.c_str(), __LINE__, nullptr}.Print(1, __VA_ARGS__); \
    } while (0)

// Logs at level 1 under an explicit "Class::Method" name.
#define SX_LOG_AS(functionName, ...) \
    LogSource{__FILE__, functionName, __LINE__, nullptr}.Print(1, __VA_ARGS__)
