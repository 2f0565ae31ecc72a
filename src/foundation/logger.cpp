#include "foundation/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "foundation/process_info.h"
#include "foundation/string_util.h"

namespace fs = std::filesystem;

struct CGenericLogger::LineTime {
    struct tm local;
    int milliseconds;
    time_t value;  // the local fields as a time value; 0 before 1900
};

namespace {

// Whether stderr is the journal's stream (systemd sets JOURNAL_STREAM to the
// "device:inode" of the stream it gave the service).
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0') {
        return false;
    }
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           device == static_cast<unsigned long long>(st.st_dev) &&
           inode == static_cast<unsigned long long>(st.st_ino);
}

}  // namespace

std::string JournalPriorityPrefix(std::string_view message) {
    static const bool journal = StderrIsJournal();
    if (!journal) {
        return std::string();
    }
    if (message.rfind("ERROR", 0) == 0) {
        return "<3>";
    }
    if (message.rfind("WARN", 0) == 0) {
        return "<4>";
    }
    return "<6>";
}

namespace {

// 1 January 1970, 23:59:59 local time, daylight saving off: "no time".
time_t NullTime() {
    static const time_t value = [] {
        struct tm tm {};
        tm.tm_year = 70;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 59;
        tm.tm_isdst = 0;
        return mktime(&tm);
    }();
    return value;
}

// Midnight (or 23:59:59) of a local date, daylight saving off.
time_t LocalDateTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = 0;
    return mktime(&tm);
}

// A line ends in exactly one CR LF.
void EndLine(std::string& line) {
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
        return;
    }
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    line += "\r\n";
}

std::string_view FileNamePart(const char* path) {
    std::string_view p = path ? path : "";
    size_t slash = p.find_last_of("/\\");
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Leading decimal digits of a piece, as atol reads them.
int LeadingNumber(std::string_view piece) {
    int value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

CGenericLogger::CGenericLogger(std::string name, std::string logFolder)
    : name_(std::move(name)),
      logFolder_(TrimString(logFolder)),
      lastCutoff_(NullTime()),
      clock_([] { return std::chrono::system_clock::now(); }) {}

CGenericLogger::~CGenericLogger() {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    enabled_ = false;
    if (cleanupThread_.joinable()) {
        cleanupThread_.join();
    }
    CloseFile();
}

void CGenericLogger::SetLevelFlags(int level, uint32_t flags) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    levels_[level] = flags;
}

uint32_t CGenericLogger::GetLevelFlags(int level) const {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    auto it = levels_.find(level);
    return it == levels_.end() ? 0 : it->second;
}

void CGenericLogger::SetMaxFileSize(int64_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    maxFileSize_ = bytes;
}

void CGenericLogger::SetMaxLevel(int level) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    maxLevel_ = level;
}

void CGenericLogger::SetSplitLines(bool split) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    splitLines_ = split;
}

void CGenericLogger::SetFlushInterval(int seconds) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    flushInterval_ = seconds;
}

void CGenericLogger::SetFileTimeStamps(bool on) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    fileTimeStamps_ = on;
}

void CGenericLogger::SetCleanup(bool enabled, int retentionDays, bool deleteAllFiles) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    cleanupEnabled_ = enabled;
    retentionDays_ = retentionDays;
    deleteAllFiles_ = deleteAllFiles;
}

void CGenericLogger::SetClock(Clock clock) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    clock_ = std::move(clock);
}

std::string CGenericLogger::GetFilePath() const {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    return fd_ >= 0 ? filePath_ : std::string();
}

int CGenericLogger::Log(int level, const char* file, int line, const char* function,
                        const char* format, va_list args) {
    int savedErrno = errno;
    std::string message = FormatStringV(format, args);
    errno = savedErrno;
    return LogText(level, file, line, function, message);
}

int CGenericLogger::LogText(int level, const char* file, int line, const char* function,
                            std::string_view message) {
    const int lastError = errno;
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    if (!enabled_ || (maxLevel_ != 0 && level > maxLevel_)) {
        return 0;
    }
    const uint32_t flags = GetLevelFlags(level);
    if ((flags & (LOGF_DEBUGGER | LOGF_FILE)) == 0) {
        return 0;
    }

    const auto now = clock_();
    LineTime when{};
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    localtime_r(&seconds, &when.local);
    when.milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    if (when.local.tm_year < 0) {
        when.value = 0;
    } else {
        struct tm copy = when.local;
        copy.tm_isdst = -1;
        when.value = mktime(&copy);
    }

    // Every line of the message carries its first line's priority.
    journalPrefix_ = JournalPriorityPrefix(message);
    int written = 0;
    auto emit = [&](std::string_view token) {
        WriteDebugger(flags, when, token, file, line, function, lastError);
        if (flags & LOGF_FILE) {
            written += WriteFile(flags, when, token, file, line, function, lastError);
        }
    };
    if (splitLines_) {
        size_t start = 0;
        while (start < message.size()) {
            size_t end = message.find_first_of("\r\n", start);
            if (end == std::string_view::npos) {
                end = message.size();
            }
            if (end > start) {
                emit(message.substr(start, end - start));
            }
            start = end + 1;
        }
    } else {
        emit(message);
    }
    return written;
}

void CGenericLogger::WriteDebugger(uint32_t flags, const LineTime& when, std::string_view token,
                                   const char* file, int line, const char* function,
                                   int lastError) {
    if (!(flags & LOGF_DEBUGGER)) {
        return;
    }
    std::string text;
    if (flags & LOGF_TIME) {
        text += FormatString("[%.2d:%.2d:%.2d.%.3d]", when.local.tm_hour, when.local.tm_min,
                             when.local.tm_sec, when.milliseconds);
    }
    if (flags & LOGF_FUNCTION) {
        text += FormatString("[%s]", function ? function : "");
    }
    if (flags & LOGF_NAME) {
        text += name_ + ": ";
    }
    if (!text.empty()) {
        text += ' ';
    }
    text += token;
    if (flags & LOGF_SOURCE) {
        text += FormatString("(File:%.*s(%d))", static_cast<int>(FileNamePart(file).size()),
                             FileNamePart(file).data(), line);
    }
    if (flags & LOGF_LASTERROR) {
        text += FormatString("(Err:%u)", static_cast<unsigned>(lastError));
    }
    if (text.size() > kDebuggerLineLimit) {
        text.resize(kDebuggerLineLimit);
    }
    EndLine(text);
    text.insert(0, journalPrefix_);
    WriteAll(STDERR_FILENO, text);
}

int CGenericLogger::WriteFile(uint32_t flags, const LineTime& when, std::string_view token,
                              const char* file, int line, const char* function, int lastError) {
    std::string text;
    text.reserve(token.size() + 64);
    if (fileTimeStamps_) {
        text += FormatString("[%.2d:%.2d:%.2d.%.3d]", when.local.tm_hour, when.local.tm_min,
                             when.local.tm_sec, when.milliseconds);
    }
    if (flags & LOGF_FUNCTION) {
        text += '[';
        text += function ? function : "";
        text += ']';
    }
    text += token;
    if (flags & LOGF_SOURCE) {
        text += FormatString("(File:%.*s(%d))", static_cast<int>(FileNamePart(file).size()),
                             FileNamePart(file).data(), line);
    }
    if (flags & LOGF_LASTERROR) {
        text += FormatString("(Err:%u)", static_cast<unsigned>(lastError));
    }
    EndLine(text);

    if (!ChooseFile(when, when.value)) {
        return 0;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        return 0;
    }
    if (st.st_size >= maxFileSize_) {
        return 0;
    }
    if (!WriteAll(fd_, text)) {
        return 0;
    }
    // write(2) hands the line to the kernel before the call returns, so it
    // survives a crash of the process; a positive flush interval additionally
    // syncs the file to disk at most that often.
    if (flushInterval_ > 0 && when.value - lastWriteTime_ >= flushInterval_) {
        fdatasync(fd_);
    }
    lastWriteTime_ = when.value;
    return 1;
}

bool CGenericLogger::ChooseFile(const LineTime& when, time_t lineTime) {
    const std::string dayFolder =
        JoinPath(logFolder_, FormatString("%.4d%.2d%.2d", when.local.tm_year + 1900,
                                          when.local.tm_mon + 1, when.local.tm_mday));
    const std::string path = JoinPath(dayFolder, name_ + ".log");
    if (fd_ >= 0 && path == filePath_) {
        return true;
    }
    // A new day, or no file yet. An existing file of that day is appended to,
    // so a restart on the same day keeps the morning's lines.
    CloseFile();
    std::error_code ec;
    fs::create_directories(dayFolder, ec);
    OfferCleanup(lineTime);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    fd_ = fd;
    filePath_ = path;
    return true;
}

void CGenericLogger::CloseFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    filePath_.clear();
}

time_t CGenericLogger::ComputeCutoff(time_t t) const {
    const time_t back = t - static_cast<time_t>(retentionDays_) * 86400;
    struct tm tm {};
    localtime_r(&back, &tm);
    return LocalDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 23, 59, 59);
}

void CGenericLogger::OfferCleanup(time_t t) {
    if (!cleanupEnabled_) {
        return;
    }
    const time_t retention = static_cast<time_t>(retentionDays_) * 86400;
    if (lastCutoff_ < t && t - lastCutoff_ <= retention) {
        return;
    }
    const time_t cutoff = ComputeCutoff(t);
    lastCutoff_ = cutoff;
    // A pass is short; letting the previous one finish keeps passes from
    // overlapping and never leaves the clean-up lock held.
    if (cleanupThread_.joinable()) {
        cleanupThread_.join();
    }
    try {
        cleanupThread_ = std::thread([this, cutoff] { RunCleanupPass(cutoff); });
    } catch (const std::system_error&) {
        // No thread: the next day's offer tries again.
    }
}

void CGenericLogger::WaitForCleanup() {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    if (cleanupThread_.joinable()) {
        cleanupThread_.join();
    }
}

void CGenericLogger::RunCleanupPass(time_t cutoff) {
    if (logFolder_.empty()) {
        return;
    }
    std::error_code ec;
    fs::create_directories(logFolder_, ec);
    std::lock_guard<std::mutex> guard(cleanupLock_);

    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(logFolder_, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    // Day folders are visited in name order, oldest first.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });

    for (const auto& entry : entries) {
        std::error_code typeError;
        if (!entry.is_directory(typeError)) {
            continue;
        }
        const std::string folderName = entry.path().filename().string();
        if (folderName.size() < 8) {
            continue;
        }
        const int year = LeadingNumber(std::string_view(folderName).substr(0, 4));
        const int month = LeadingNumber(std::string_view(folderName).substr(4, 2));
        const int day = LeadingNumber(std::string_view(folderName).substr(6, 2));
        if (year < 1970 || month < 1 || day < 1) {
            continue;
        }
        if (month > 12 || day > 31) {
            return;  // a name that is no date at all ends the pass; tomorrow's tries again
        }
        const time_t folderTime = LocalDateTime(year, month, day, 0, 0, 0);
        if (folderTime == NullTime() || folderTime > cutoff) {
            continue;
        }
        if (deleteAllFiles_) {
            for (fs::directory_iterator it(entry.path(), ec), end; !ec && it != end;
                 it.increment(ec)) {
                std::error_code removeError;
                if (!it->is_directory(removeError)) {
                    fs::remove(it->path(), removeError);
                }
            }
        } else {
            std::error_code removeError;
            fs::remove(entry.path() / (name_ + ".log"), removeError);
        }
        ::rmdir(entry.path().c_str());  // fails harmlessly while other files remain
    }
}

// ---------------------------------------------------------------------------
// The process logger.

namespace {

std::mutex g_processLoggerLock;
std::shared_ptr<CGenericLogger> g_processLogger;  // guarded by g_processLoggerLock
bool g_processLoggerShutDown = false;             // guarded by g_processLoggerLock

// A caller keeps its own reference for the call: a logger replaced or shut down
// meanwhile is destroyed only when the last call using it has returned.
std::shared_ptr<CGenericLogger> LoadProcessLogger() {
    std::lock_guard<std::mutex> guard(g_processLoggerLock);
    if (!g_processLogger && !g_processLoggerShutDown) {
        g_processLogger =
            std::make_shared<CGenericLogger>(GetExecutableName(), JoinPath(GetBaseFolder(), "Log"));
    }
    return g_processLogger;
}

}  // namespace

CGenericLogger* GetProcessLogger() {
    return LoadProcessLogger().get();
}

void ShutdownProcessLogger() {
    std::shared_ptr<CGenericLogger> last;
    {
        std::lock_guard<std::mutex> guard(g_processLoggerLock);
        g_processLoggerShutDown = true;
        last.swap(g_processLogger);
    }
}

void ResetProcessLogger(std::unique_ptr<CGenericLogger> logger) {
    std::shared_ptr<CGenericLogger> previous;
    std::lock_guard<std::mutex> guard(g_processLoggerLock);
    if (!g_processLoggerShutDown) {
        previous = std::move(g_processLogger);
        g_processLogger = std::move(logger);
    }
}

int LogSource::Print(int level, const char* format, ...) {
    std::shared_ptr<CGenericLogger> holder;
    CGenericLogger* target = logger;
    if (!target) {
        holder = LoadProcessLogger();
        target = holder.get();
    }
    if (!target) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int result = target->Log(level, file, line, function, format, args);
    va_end(args);
    return result;
}

int LogSource::PrintDefault(const char* format, ...) {
    std::shared_ptr<CGenericLogger> holder;
    CGenericLogger* target = logger;
    if (!target) {
        holder = LoadProcessLogger();
        target = holder.get();
    }
    if (!target) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    int result = target->Log(target->GetDefaultLevel(), file, line, function, format, args);
    va_end(args);
    return result;
}

std::string QualifiedFunctionName(std::string_view pretty) {
    // The parameter list starts at the first "(" outside template brackets.
    size_t open = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i < pretty.size(); ++i) {
        char c = pretty[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (c == '(' && depth == 0) {
            // "operator()" keeps its own parentheses.
            if (i >= 8 && pretty.substr(i - 8, 8) == "operator" && i + 1 < pretty.size() &&
                pretty[i + 1] == ')') {
                i += 1;
                continue;
            }
            open = i;
            break;
        }
    }
    std::string_view head = pretty.substr(0, open);
    // The name begins after the last blank outside template brackets.
    size_t start = 0;
    depth = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        char c = head[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
        }
    }
    std::string name;
    depth = 0;
    for (char c : head.substr(start)) {
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (depth == 0) {
            name += c;
        }
    }
    constexpr std::string_view kAnonymous = "{anonymous}::";
    for (size_t at; (at = name.find(kAnonymous)) != std::string::npos;) {
        name.erase(at, kAnonymous.size());
    }
    return name;
}
