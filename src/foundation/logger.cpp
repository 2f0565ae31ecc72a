#include "foundation/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/process_info.h"
#include "foundation/string_util.h"
#include "foundation/unique_fd.h"

namespace fs = std::filesystem;

struct CGenericLogger::LineTime {
    struct tm local;
    int milliseconds;
    time_t value;  // the time of the line; 0 before 1900
};

// Where the stderr copy goes, worked out again when descriptor 2 names
// another file (looked at once per second of log lines, not once per line).
// Descriptor 2 itself is never switched to non-blocking: its open file is
// shared with the parent (a shell, the service manager).
struct CGenericLogger::StderrSink {
    enum class Kind {
        kDirect,    // a regular file or a block device: a write never waits for a reader
        kSocket,    // sent with MSG_DONTWAIT
        kReopened,  // a pipe or a terminal, opened again with O_NONBLOCK
        kPolled,    // could not be opened again: written only while poll says it is writable
        kDiscard,   // /dev/null: nothing to write
    };
    Kind kind = Kind::kDirect;
    bool known = false;
    bool open = false;
    dev_t device = 0;
    ino_t inode = 0;
    int reopened = -1;
    int64_t checkedAt = -1;  // the second (steady clock) of the last look at descriptor 2

    StderrSink() = default;
    StderrSink(const StderrSink&) = delete;
    StderrSink& operator=(const StderrSink&) = delete;
    ~StderrSink() { CloseReopened(); }

    void CloseReopened() {
        if (reopened >= 0) {
            ::close(reopened);
            reopened = -1;
        }
    }
    // False when descriptor 2 is not open or is /dev/null. Within the second
    // of the last look, that look holds.
    bool Refresh() {
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        if (known && now == checkedAt) {
            return open && kind != Kind::kDiscard;
        }
        checkedAt = now;
        struct stat st {};
        open = fstat(STDERR_FILENO, &st) == 0;
        if (!open) {
            return false;
        }
        if (known && st.st_dev == device && st.st_ino == inode) {
            return kind != Kind::kDiscard;
        }
        CloseReopened();
        known = true;
        device = st.st_dev;
        inode = st.st_ino;
        if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
            kind = Kind::kDirect;
        } else if (S_ISSOCK(st.st_mode)) {
            kind = Kind::kSocket;
        } else if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) {
            kind = Kind::kDiscard;
            return false;
        } else {
            // A new open file of the same pipe or terminal carries its own
            // O_NONBLOCK. A pipe without a reader cannot be opened so; writes
            // to it fail at once anyway.
            reopened = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            kind = reopened >= 0 ? Kind::kReopened : Kind::kPolled;
        }
        return true;
    }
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

bool IsCalendarDate(int year, int month, int day) {
    static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

constexpr std::string_view kLineEnd = "\r\n";

// Why the folder or file `what` at `path`, just opened (or not) without
// following a link, is not to be written; empty when it may be.
// `openError` is the errno of a failed opening, 0 after a good one.
std::string RefusalOf(const char* what, const std::string& path, int fd, int openError,
                      bool folder) {
    if (fd < 0) {
        // O_NOFOLLOW fails with ELOOP at a link (O_DIRECTORY may say ENOTDIR);
        // any other failure is no refusal, just no file.
        struct stat st {};
        if ((openError == ELOOP || openError == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 &&
            S_ISLNK(st.st_mode)) {
            return FormatString("%s '%s' is a symbolic link", what, path.c_str());
        }
        return std::string();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::string();
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return FormatString("%s '%s' is not a %s", what, path.c_str(),
                            folder ? "folder" : "regular file");
    }
    if (st.st_uid != ::geteuid()) {
        return FormatString("%s '%s' belongs to user %u, not to this process's user %u", what,
                            path.c_str(), static_cast<unsigned>(st.st_uid),
                            static_cast<unsigned>(::geteuid()));
    }
    return std::string();
}

// Opens `fileName` in `dayFolder` for appending (creating it), neither of them
// through a symbolic link and both owned by this process's user, so that a
// link or file planted there never makes the logger append to another file.
// -1 when it is not opened; `refusal` then says why, when it was refused.
int OpenDayFile(const std::string& dayFolder, const std::string& fileName, std::string& refusal) {
    CUniqueFd folder(::open(dayFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    refusal = RefusalOf("the day folder", dayFolder, folder.Get(), errno, true);
    if (folder.Get() < 0 || !refusal.empty()) {
        return -1;
    }
    // Read access too: the last byte tells whether a line was left cut.
    // O_NONBLOCK keeps a pipe planted there from holding up the opening; it
    // means nothing to the regular file that is kept.
    CUniqueFd file(::openat(
        folder.Get(), fileName.c_str(),
        O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    refusal = RefusalOf("the log file", JoinPath(dayFolder, fileName), file.Get(), errno, false);
    if (file.Get() < 0 || !refusal.empty()) {
        return -1;
    }
    return file.Release();
}

}  // namespace

// "[HH:MM:SS.mmm]" of the line, without a trip through printf.
void CGenericLogger::AppendClock(std::string& text, const LineTime& when) {
    const auto two = [&](int value) {
        text += static_cast<char>('0' + value / 10 % 10);
        text += static_cast<char>('0' + value % 10);
    };
    text += '[';
    two(when.local.tm_hour);
    text += ':';
    two(when.local.tm_min);
    text += ':';
    two(when.local.tm_sec);
    text += '.';
    text += static_cast<char>('0' + when.milliseconds / 100 % 10);
    two(when.milliseconds % 100);
    text += ']';
}

CGenericLogger::CGenericLogger(std::string name, std::string logFolder)
    : name_(std::move(name)),
      logFolder_(TrimString(logFolder)),
      lastCutoff_(NullTime()),
      stderrSink_(std::make_unique<StderrSink>()),
      clock_([] { return std::chrono::system_clock::now(); }) {}

CGenericLogger::~CGenericLogger() {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    enabled_ = false;
    if (cleanupThread_.joinable()) {
        cleanupThread_.join();
    }
    CloseFile();
}

LogSeverity GetLogSeverity(std::string_view message) {
    // The thread pool leads its messages with a bracketed tag.
    if (message.starts_with('[')) {
        const size_t close = message.find("] ");
        if (close != std::string_view::npos) {
            message.remove_prefix(close + 2);
        }
    }
    if (message.starts_with("ERROR")) {
        return LogSeverity::kError;
    }
    if (message.starts_with("WARN")) {
        return LogSeverity::kWarning;
    }
    if (message.starts_with("Start Program") || message.starts_with("Stop Program")) {
        return LogSeverity::kNotice;
    }
    return LogSeverity::kInfo;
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
    if (bytes > 0) {
        maxFileSize_ = bytes;
    }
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

void CGenericLogger::SetWriteCall(WriteCall write) {
    std::lock_guard<std::recursive_mutex> guard(writeLock_);
    writeCall_ = std::move(write);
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
    LocalTime(seconds, when.local);
    when.milliseconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    when.value = when.local.tm_year < 0 ? 0 : seconds;

    // The continuation lines of a message share its first line's severity.
    const size_t firstText = message.find_first_not_of("\r\n");
    const LogSeverity severity = GetLogSeverity(
        firstText == std::string_view::npos ? std::string_view() : message.substr(firstText));
    // Every line of the message carries its first line's priority.
    journalPrefix_ = JournalPriorityPrefix(message);
    int written = 0;
    auto emit = [&](std::string_view token) {
        WriteDebugger(flags, when, token, file, line, function, lastError);
        if (flags & LOGF_FILE) {
            written += WriteFile(flags, when, token, file, line, function, lastError, severity);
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
    if (!(flags & LOGF_DEBUGGER) || !stderrSink_->Refresh()) {
        return;
    }
    std::string text;
    if (flags & LOGF_TIME) {
        AppendClock(text, when);
    }
    if (flags & LOGF_FUNCTION) {
        text += '[';
        text += function ? function : "";
        text += ']';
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
    WriteStderr(text);
}

void CGenericLogger::WriteStderr(std::string_view line) {
    StderrSink& sink = *stderrSink_;
    // Whatever the kind, one attempt: what does not go at once is dropped.
    ssize_t sent = 0;
    do {
        switch (sink.kind) {
            case StderrSink::Kind::kDirect:
                WriteAll(STDERR_FILENO, line);
                return;
            case StderrSink::Kind::kDiscard:
                return;
            case StderrSink::Kind::kSocket:
                sent = ::send(STDERR_FILENO, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                break;
            case StderrSink::Kind::kReopened:
                sent = ::write(sink.reopened, line.data(), line.size());
                break;
            case StderrSink::Kind::kPolled: {
                pollfd target{STDERR_FILENO, POLLOUT, 0};
                if (::poll(&target, 1, 0) != 1 || (target.revents & POLLOUT) == 0) {
                    return;
                }
                sent = ::write(STDERR_FILENO, line.data(), line.size());
                break;
            }
        }
    } while (sent < 0 && errno == EINTR);
}

std::string CGenericLogger::ComposeFileLine(uint32_t flags, const LineTime& when,
                                            std::string_view token, const char* file, int line,
                                            const char* function, int lastError) const {
    std::string text;
    text.reserve(token.size() + 64);
    if (fileTimeStamps_) {
        AppendClock(text, when);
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
    return text;
}

int CGenericLogger::WriteFile(uint32_t flags, const LineTime& when, std::string_view token,
                              const char* file, int line, const char* function, int lastError,
                              LogSeverity severity) {
    const std::string text = ComposeFileLine(flags, when, token, file, line, function, lastError);
    if (!ChooseFile(when, when.value)) {
        return 0;
    }
    // Each class of lines keeps room below its bound for the line that says
    // the bound was reached.
    const bool info = severity == LogSeverity::kInfo;
    const int64_t reserveBound = maxFileSize_ + maxFileSize_ / kReserveDivisor;
    const int64_t bound = info ? maxFileSize_ : reserveBound;
    const int64_t room = bound - kCapNoticeRoom - fileSize_;
    bool& stopped = info ? infoStopped_ : allStopped_;
    if (stopped) {
        return 0;
    }
    if (static_cast<int64_t>(text.size()) > room) {
        if (room > kLongLineBytes) {
            AppendNotice(when, FormatString("WARN - A log line of %zu bytes was dropped: it does "
                                            "not fit in the log of this day",
                                            text.size()));
            return 0;
        }
        stopped = true;
        AppendNotice(when,
                     info ? FormatString("WARN - The log of this day reached its limit of %lld "
                                         "bytes: INFO lines are dropped until the next day, "
                                         "warnings and errors go on up to %lld bytes",
                                         static_cast<long long>(maxFileSize_),
                                         static_cast<long long>(reserveBound))
                          : FormatString("ERROR - The log of this day reached its limit of %lld "
                                         "bytes: every line is dropped until the next day",
                                         static_cast<long long>(bound)));
        return 0;
    }
    if (!WriteLine(text)) {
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

bool CGenericLogger::AppendNotice(const LineTime& when, const std::string& text) {
    const std::string line =
        ComposeFileLine(LOGF_FUNCTION, when, text, nullptr, 0, "CGenericLogger::WriteFile", 0);
    return WriteLine(line);
}

bool CGenericLogger::WriteLine(std::string_view line) {
    // Nothing follows a cut line before its line end.
    if (!EndCutLine()) {
        return false;
    }
    const size_t written = WriteFileBytes(line);
    if (written == line.size()) {
        return true;
    }
    if (written == 0) {
        return false;
    }
    // Every line ends in CR LF: what is missing of it is owed, and the cut
    // line is ended now if the disk takes it, else before the next. A line
    // that lacked no more than its line end is whole once that is written.
    const std::string_view rest = line.substr(written);
    const bool textWritten = kLineEnd.ends_with(rest);
    lineEndOwed_ = textWritten ? kLineEnd.substr(kLineEnd.size() - rest.size()) : kLineEnd;
    return EndCutLine() && textWritten;
}

bool CGenericLogger::EndCutLine() {
    if (!lineEndOwed_.empty()) {
        lineEndOwed_.remove_prefix(WriteFileBytes(lineEndOwed_));
    }
    return lineEndOwed_.empty();
}

// A regular file takes a write whole unless the disk is full or failing; a
// short write is continued, and what a failed write leaves out is reported
// by the count.
size_t CGenericLogger::WriteFileBytes(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = writeCall_ ? writeCall_(fd_, bytes.data() + done, bytes.size() - done)
                                     : ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    fileSize_ += static_cast<int64_t>(done);
    return done;
}

bool CGenericLogger::ChooseFile(const LineTime& when, time_t lineTime) {
    // The day names the file: most lines go to the one already open.
    const int day =
        (when.local.tm_year + 1900) * 10000 + (when.local.tm_mon + 1) * 100 + when.local.tm_mday;
    if (fd_ >= 0 && day == fileDay_) {
        return true;
    }
    const std::string dayFolder =
        JoinPath(logFolder_, FormatString("%.4d%.2d%.2d", when.local.tm_year + 1900,
                                          when.local.tm_mon + 1, when.local.tm_mday));
    const std::string path = JoinPath(dayFolder, name_ + ".log");
    // A new day, or no file yet. An existing file of that day is appended to,
    // so a restart on the same day keeps the morning's lines.
    CloseFile();
    if (day == refusedDay_) {
        return false;
    }
    std::error_code ec;
    fs::create_directories(dayFolder, ec);
    OfferCleanup(lineTime);
    std::string refusal;
    const int fd = OpenDayFile(dayFolder, name_ + ".log", refusal);
    if (fd < 0) {
        if (!refusal.empty()) {
            // Refused for the rest of the day: looking again at every line
            // would cost a few system calls each and repeat the report.
            refusedDay_ = day;
            ReportRefusal(refusal);
        }
        return false;
    }
    // From here on the size is counted as lines are written: this process is
    // the file's only writer.
    struct stat st {};
    fileSize_ = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    // A file that a crash (or a full disk) left in the middle of a line gets
    // its line end before the next line.
    char last = '\n';
    if (fileSize_ > 0 && ::pread(fd, &last, 1, fileSize_ - 1) == 1 && last != '\n') {
        lineEndOwed_ = last == '\r' ? kLineEnd.substr(1) : kLineEnd;
    }
    fd_ = fd;
    fileDay_ = day;
    filePath_ = path;
    infoStopped_ = false;
    allStopped_ = false;
    return true;
}

void CGenericLogger::ReportRefusal(const std::string& reason) {
    if (!stderrSink_->Refresh()) {
        return;
    }
    const std::string message = "ERROR - The log of this day goes to stderr only: " + reason;
    WriteStderr(JournalPriorityPrefix(message) + "[CGenericLogger::ChooseFile] " + message +
                "\r\n");
}

void CGenericLogger::CloseFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    filePath_.clear();
    lineEndOwed_ = std::string_view();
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
        // A link at a day folder's place is left alone: following it would
        // delete files of the folder it points to.
        std::error_code typeError;
        if (entry.is_symlink(typeError) || !entry.is_directory(typeError)) {
            continue;
        }
        const std::string folderName = entry.path().filename().string();
        if (folderName.size() < 8) {
            continue;
        }
        const int year = LeadingNumber(std::string_view(folderName).substr(0, 4));
        const int month = LeadingNumber(std::string_view(folderName).substr(4, 2));
        const int day = LeadingNumber(std::string_view(folderName).substr(6, 2));
        if (year < 1970 || !IsCalendarDate(year, month, day)) {
            continue;  // not a day folder: left alone, and the pass goes on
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

namespace {
thread_local CThreadLogHold* currentHold = nullptr;
}  // namespace

CThreadLogHold::CThreadLogHold() : previous_(currentHold) {
    currentHold = this;
}

CThreadLogHold::~CThreadLogHold() {
    currentHold = previous_;
}

CThreadLogHold* CThreadLogHold::Current() {
    return currentHold;
}

void CThreadLogHold::Release() {
    std::vector<Line> lines;
    lines.swap(lines_);
    // The lines go to whatever was current before this hold, not back to it.
    CThreadLogHold* const self = currentHold;
    currentHold = previous_;
    for (const Line& held : lines) {
        LogSource{held.file.c_str(), held.function.c_str(), held.line, nullptr}.Print(
            held.level, "%s", held.text.c_str());
    }
    currentHold = self;
}

int LogSource::Print(int level, const char* format, ...) {
    if (!logger && currentHold) {
        va_list args;
        va_start(args, format);
        std::string text = FormatStringV(format, args);
        va_end(args);
        const int length = static_cast<int>(text.size());
        currentHold->Add(
            {file ? file : "", function ? function : "", line, level, std::move(text)});
        return length;
    }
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
