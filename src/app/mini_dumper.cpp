/*
 * Writes a plain-text crash report when the process dies on SIGSEGV, SIGBUS, SIGFPE, SIGILL or
 * SIGABRT, then lets the signal end the process with its default action. The first registered
 * CMiniDumper installs the handlers on an alternate stack and starts a thread that keeps a
 * precomputed UTC offset current, because the handler cannot call localtime. OnCrashSignal lets
 * one thread write; WriteDump builds the file name and text with FixedText and ReportWriter, which
 * avoid allocation and stdio. PruneDumpFolder runs outside any handler and keeps the last reports
 * in name order.
 */
#include "app/mini_dumper.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/process_info.h"

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The alternate stack lets the handler run even when the fault came from an exhausted thread
// stack.
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kMaxBacktraceFrames = 64;
constexpr mode_t kDumpFolderMode = 0700;  // reports show addresses and the memory map
constexpr mode_t kDumpFileMode = 0600;
// A second thread that crashes while a report is being written waits this long
// for the first one to end the process.
constexpr unsigned kConcurrentCrashWaitSeconds = 10;

// The handler reads the offset through these; they must not take a lock.
static_assert(std::atomic<long long>::is_always_lock_free &&
              std::atomic<long>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

std::atomic<CMiniDumper*> g_dumper{nullptr};
// Thread id of the thread writing a report; 0 means none. It is never reset, because the process
// ends after a report.
std::atomic<pid_t> g_dumpingThread{0};
bool g_handlersInstalled = false;  // set once, on the start-up thread
alignas(16) char g_altStack[kAltStackSize];

pid_t CurrentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

const char* SignalName(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "unknown";
    }
}

// Text assembly into a fixed buffer without allocation or stdio, for use
// inside the signal handler. Overlong text is cut; the buffer stays terminated.
class FixedText {
  public:
    // The capacity must be at least 1, since the terminator is written at index 0 at once.
    FixedText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
        buffer_[0] = '\0';
    }
    FixedText& Add(const char* text) {
        // Stops one short of capacity so the terminator always fits: with capacity 4, "abcdef"
        // becomes "abc".
        while (*text != '\0' && length_ + 1 < capacity_) {
            buffer_[length_++] = *text++;
        }
        buffer_[length_] = '\0';
        return *this;
    }
    // `value` in decimal, padded on the left with `pad` to at least `width`.
    FixedText& Decimal(long long value, int width = 0, char pad = ' ') {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        // Negation is done in unsigned arithmetic so that the most negative long long still has a
        // magnitude.
        unsigned long long magnitude =
            negative ? 0ULL - static_cast<unsigned long long>(value) : value;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) {
            digits[count++] = '-';
        }
        char text[48];
        int length = 0;
        // Padding is capped at 20 characters; with at most 20 digits and a sign, the 48-byte text
        // always fits. For example, Decimal(7, 2, '0') gives "07" and Decimal(-5, 3) gives " -5".
        for (int i = count; i < width && length < 20; ++i) {
            text[length++] = pad;
        }
        while (count > 0) {
            text[length++] = digits[--count];
        }
        text[length] = '\0';
        return Add(text);
    }
    FixedText& Hex(uint64_t value) {
        static constexpr char kDigits[] = "0123456789abcdef";
        // Always prints 16 digits, so 255 prints as 0x00000000000000ff.
        char text[19] = "0x";
        for (int i = 0; i < 16; ++i) {
            text[2 + i] = kDigits[(value >> (60 - 4 * i)) & 0xF];
        }
        text[18] = '\0';
        return Add(text);
    }
    const char* Text() const { return buffer_; }
    size_t Length() const { return length_; }

  private:
    char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
};

// Line-by-line output of the report; write failures are ignored.
class ReportWriter {
  public:
    explicit ReportWriter(int fd) : fd_(fd), line_(buffer_, sizeof(buffer_)) {}
    FixedText& Line() {
        // Each call starts a new empty line in the same 512-byte buffer, so text beyond 511
        // characters is cut.
        line_ = FixedText(buffer_, sizeof(buffer_));
        return line_;
    }
    void Flush() {
        line_.Add("\n");
        WriteAll(line_.Text(), line_.Length());
    }
    void WriteAll(const char* data, size_t size) {
        // Interrupted writes are retried and partial writes continue from where they stopped; an
        // error or a zero-byte write drops the rest.
        while (size > 0) {
            const ssize_t written = write(fd_, data, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
    }
    void Raw(const char* text) { WriteAll(text, strlen(text)); }

  private:
    int fd_;
    char buffer_[512];
    FixedText line_;
};

struct CivilTime {
    long long year;
    int month, day, hour, minute, second;
};

// Calendar fields of a count of seconds since 1970 (proleptic Gregorian),
// computed by arithmetic alone so that the signal handler can use it.
CivilTime ToCivil(long long seconds) {
    // Floors toward negative infinity, so -1 gives day -1 at second 86399, which is 23:59:59 on
    // the last day of 1969.
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Shifts the count to days since a March 1 epoch and splits it into 400-year eras of 146097
    // days. Months are counted from March, so a leap day ends the year. Trace for 0: z is 719468,
    // era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, monthIndex 10, giving day 1, month 1
    // and year 1970.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long dayOfEra = z - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    CivilTime civil{};
    civil.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    civil.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    civil.year = yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0);
    civil.hour = static_cast<int>(rest / 3600);
    civil.minute = static_cast<int>(rest % 3600 / 60);
    civil.second = static_cast<int>(rest % 60);
    return civil;
}

// Local time minus UTC at `t`, as the C library sees it now.
long UtcOffsetAt(time_t t) {
    struct tm local {};
    // tm_gmtoff is the offset in seconds east of UTC; a failed conversion counts as offset 0.
    return localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
}

void CopyText(char* target, size_t capacity, const std::string& text) {
    // Text longer than capacity minus one is cut.
    FixedText(target, capacity).Add(text.c_str());
}

// Ends the process by `signalNumber` with its default action: once the handler
// returns, the pending signal (or the repeated fault) is delivered.
void ResendWithDefaultAction(int signalNumber) {
    // The handler's mask blocks every signal, so the raised signal stays pending until the handler
    // returns; a fault instead re-executes and faults again under the default action.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    raise(signalNumber);
}

// Register dumps cover x86-64 and AArch64 only; other architectures get no register section.
void WriteRegisters(ReportWriter& out, const void* context) {
    if (context == nullptr) {
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    struct Register {
        const char* name;
        int index;
    };
    static constexpr Register kRegisters[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP},    {"rbp", REG_RBP}, {"rax", REG_RAX},
        {"rbx", REG_RBX}, {"rcx", REG_RCX},    {"rdx", REG_RDX}, {"rsi", REG_RSI},
        {"rdi", REG_RDI}, {"r8", REG_R8},      {"r9", REG_R9},   {"r10", REG_R10},
        {"r11", REG_R11}, {"r12", REG_R12},    {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
    };
    out.Raw("\nRegisters:\n");
    for (const auto& reg : kRegisters) {
        out.Line().Add("  ").Add(reg.name).Add(" = ").Hex(
            static_cast<uint64_t>(uc->uc_mcontext.gregs[reg.index]));
        out.Flush();
    }
#elif defined(__aarch64__)
    out.Raw("\nRegisters:\n");
    out.Line().Add("  pc = ").Hex(uc->uc_mcontext.pc);
    out.Flush();
    out.Line().Add("  sp = ").Hex(uc->uc_mcontext.sp);
    out.Flush();
    for (int i = 0; i < 31; ++i) {
        out.Line().Add("  x").Decimal(i).Add(" = ").Hex(uc->uc_mcontext.regs[i]);
        out.Flush();
    }
#else
    (void)uc;
#endif
}

void CopyMemoryMap(ReportWriter& out) {
    out.Raw("\nMemory map (/proc/self/maps):\n");
    // Only open, read and close are used, copying the raw file in 4 KiB chunks without parsing it.
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        out.Raw("  (unreadable)\n");
        return;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(maps, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        out.WriteAll(chunk, static_cast<size_t>(got));
    }
    close(maps);
}

}  // namespace

CMiniDumper::CMiniDumper() {
    // The paths go into fixed buffers now, so the handler needs no allocation to use them.
    CopyText(modulePath_, sizeof(modulePath_), GetExecutablePath());
    CopyText(moduleName_, sizeof(moduleName_), GetExecutableName());
    CopyText(dumpFolder_, sizeof(dumpFolder_), GetExecutableFolder());
    RefreshUtcOffset();

    CMiniDumper* none = nullptr;
    // Only one dumper is registered at a time. A later one still fills its paths and offset, but
    // starts no thread and installs nothing.
    if (!g_dumper.compare_exchange_strong(none, this)) {
        return;  // a dumper is already registered: later ones install nothing
    }
    try {
        refresher_ = std::thread([this] { RunOffsetRefresher(); });
    } catch (const std::system_error&) {
        // No thread: the offset and its next change stay as read now.
    }
    // The flag stays set after the registered dumper is destroyed, so a dumper registered later
    // starts its own refresher but reuses the handlers already installed.
    if (g_handlersInstalled) {
        return;
    }
    g_handlersInstalled = true;

    // backtrace() loads libgcc on its first call, which allocates; do it here
    // rather than inside the handler.
    void* frames[1];
    backtrace(frames, 1);

    stack_t altStack{};
    altStack.ss_sp = g_altStack;
    altStack.ss_size = sizeof(g_altStack);
    altStack.ss_flags = 0;
    // Without an alternate stack the handlers are still installed, but they run on the faulting
    // thread's stack.
    const bool haveAltStack = sigaltstack(&altStack, nullptr) == 0;

    struct sigaction action {};
    action.sa_sigaction = &CMiniDumper::OnCrashSignal;
    action.sa_flags = SA_SIGINFO | (haveAltStack ? SA_ONSTACK : 0);
    // Every signal is blocked while a handler runs, so no other handler interrupts a report.
    sigfillset(&action.sa_mask);
    for (int signalNumber : kCrashSignals) {
        sigaction(signalNumber, &action, nullptr);
    }
}

CMiniDumper::~CMiniDumper() {
    CMiniDumper* self = this;
    // Unregisters only if this object is still the registered dumper.
    g_dumper.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard<std::mutex> guard(refresherLock_);
        stopRefresher_ = true;
    }
    refresherWake_.notify_all();
    if (refresher_.joinable()) {
        refresher_.join();
    }
}

void CMiniDumper::RunOffsetRefresher() {
    std::unique_lock<std::mutex> guard(refresherLock_);
    // wait_for returns false on timeout, which triggers a refresh, and true once stopRefresher_ is
    // set. The lock is dropped around the refresh so the destructor can signal stop without
    // waiting for it.
    while (!refresherWake_.wait_for(guard, std::chrono::seconds(kOffsetRefreshSeconds),
                                    [this] { return stopRefresher_; })) {
        guard.unlock();
        RefreshUtcOffset();
        guard.lock();
    }
}

bool CMiniDumper::IsRegistered() const {
    return g_dumper.load() == this;
}

bool CMiniDumper::SetDumpFolder(const std::string& folder) {
    // Rejects a folder that would not fit together with its terminator, leaving the old folder in
    // place.
    if (folder.size() + 1 > sizeof(dumpFolder_)) {
        return false;
    }
    CopyText(dumpFolder_, sizeof(dumpFolder_), folder);
    RefreshUtcOffset();
    return true;
}

void CMiniDumper::RefreshUtcOffset() {
    // Serializes the constructor, SetDumpFolder and the refresher thread.
    std::lock_guard<std::mutex> guard(refreshLock_);
    tzset();  // picks up a changed TZ or /etc/localtime
    const time_t now = time(nullptr);
    const long before = UtcOffsetAt(now);
    long long changesAt = std::numeric_limits<long long>::max();
    long after = before;
    const time_t horizon = now + static_cast<time_t>(kOffsetLookAheadSeconds);
    // No change within the look-ahead leaves changesAt at the maximum, so LocalSeconds always adds
    // the current offset.
    if (UtcOffsetAt(horizon) != before) {
        // The first second whose offset differs: (low, high] holds it.
        time_t low = now;
        time_t high = horizon;
        // The offset at low always equals before and the offset at high differs; the loop halves
        // the gap until they are adjacent, so high is the first second with the new offset.
        while (high - low > 1) {
            const time_t middle = low + (high - low) / 2;
            (UtcOffsetAt(middle) == before ? low : high) = middle;
        }
        changesAt = static_cast<long long>(high);
        after = UtcOffsetAt(high);
    }
    // Fills the span the handler is not reading, then flips currentSpan_, so a reader sees either
    // the old span or the complete new one.
    const int next = 1 - currentSpan_.load();
    offsetSpans_[next].changesAt = changesAt;
    offsetSpans_[next].before = before;
    offsetSpans_[next].after = after;
    currentSpan_ = next;
}

long long CMiniDumper::LocalSeconds(long long utcSeconds) const {
    const OffsetSpan& span = offsetSpans_[currentSpan_.load()];
    // Times at or past the change use the new offset, so a crash just after a clock shift, before
    // the next refresh, still gets the right local time.
    return utcSeconds +
           (utcSeconds >= span.changesAt.load() ? span.after.load() : span.before.load());
}

const char* CMiniDumper::GetDumpFilePath() {
    const CivilTime now = ToCivil(LocalSeconds(static_cast<long long>(time(nullptr))));
    // Gives folder/module-YYYYMMDD-HHMMSS plus the extension; the fields are fixed width, so for
    // one executable name order is time order.
    FixedText(dumpFilePath_, sizeof(dumpFilePath_))
        .Add(dumpFolder_)
        .Add("/")
        .Add(moduleName_)
        .Add("-")
        .Decimal(now.year, 4, ' ')
        .Decimal(now.month, 2, '0')
        .Decimal(now.day, 2, '0')
        .Add("-")
        .Decimal(now.hour, 2, '0')
        .Decimal(now.minute, 2, '0')
        .Decimal(now.second, 2, '0')
        .Add(kDumpExtension);
    return dumpFilePath_;
}

void CMiniDumper::OnCrashSignal(int signalNumber, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    const pid_t self = CurrentTid();
    pid_t dumping = 0;
    // A repeated entry from the writing thread itself means the handler faulted, so the default
    // action is used at once. Other threads sleep up to 10 seconds, resuming after interruptions,
    // so the writer can end the process first.
    if (!g_dumpingThread.compare_exchange_strong(dumping, self)) {
        if (dumping != self) {
            // Another thread is writing its report and will end the process.
            for (unsigned left = kConcurrentCrashWaitSeconds; left > 0;) {
                left = sleep(left);
            }
        }
        ResendWithDefaultAction(signalNumber);  // a fault inside the handler itself
        return;
    }
    CMiniDumper* dumper = g_dumper.load();
    if (dumper != nullptr) {
        dumper->WriteDump(signalNumber, info, context);
    }
    // errno is restored before the signal is resent.
    errno = savedErrno;
    ResendWithDefaultAction(signalNumber);
}

void CMiniDumper::WriteDump(int signalNumber, const siginfo_t* info, const void* context) {
    // An existing folder is accepted as is, without changing its mode.
    if (mkdir(dumpFolder_, kDumpFolderMode) != 0 && errno != EEXIST) {
        return;
    }
    const char* path = GetDumpFilePath();
    // O_NOFOLLOW refuses a symbolic link at the final path component; 0600 applies only when the
    // file is created, and an existing file is truncated.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kDumpFileMode);
    if (fd < 0) {
        return;
    }
    ReportWriter out(fd);
    out.Raw("Crash report\n");
    out.Line().Add("Executable: ").Add(modulePath_);
    out.Flush();
    const CivilTime now = ToCivil(LocalSeconds(static_cast<long long>(time(nullptr))));
    out.Line()
        .Add("Local time: ")
        .Decimal(now.year, 4, '0')
        .Add("-")
        .Decimal(now.month, 2, '0')
        .Add("-")
        .Decimal(now.day, 2, '0')
        .Add(" ")
        .Decimal(now.hour, 2, '0')
        .Add(":")
        .Decimal(now.minute, 2, '0')
        .Add(":")
        .Decimal(now.second, 2, '0');
    out.Flush();
    out.Line().Add("Process: ").Decimal(getpid()).Add("  Thread: ").Decimal(CurrentTid());
    out.Flush();
    out.Line()
        .Add("Signal: ")
        .Decimal(signalNumber)
        .Add(" (")
        .Add(SignalName(signalNumber))
        .Add("), code ")
        .Decimal(info != nullptr ? info->si_code : 0);
    out.Flush();
    out.Line()
        .Add("Fault address: ")
        .Hex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    out.Flush();

    WriteRegisters(out, context);

    out.Raw("\nBacktrace:\n");
    void* frames[kMaxBacktraceFrames];
    const int frameCount = backtrace(frames, kMaxBacktraceFrames);
    // Writes straight to the descriptor, unlike backtrace_symbols, which returns allocated memory.
    backtrace_symbols_fd(frames, frameCount, fd);

    CopyMemoryMap(out);
    close(fd);
}

void CMiniDumper::PruneDumps(int keep) {
    PruneDumpFolder(dumpFolder_, keep);
}

void CMiniDumper::PruneDumpFolder(const std::string& folder, int keep) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<fs::path> dumps;
    // Iteration stops at the first error, so a missing folder yields no dumps and nothing is
    // removed.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::string_view extension(kDumpExtension);
        // The name must be longer than the extension, so a file named only by the extension is
        // skipped.
        if (name.size() <= extension.size() || !std::string_view(name).ends_with(extension)) {
            continue;
        }
        // Only regular files; a link named like a dump is left alone.
        std::error_code statusError;
        const fs::file_status status = it->symlink_status(statusError);
        if (statusError || !fs::is_regular_file(status)) {
            continue;
        }
        if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) {
            std::error_code ignored;
            fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        }
        dumps.push_back(it->path());
    }
    std::sort(dumps.begin(), dumps.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    // The oldest names come first after the sort. A keep of zero or less removes every dump, and
    // five dumps with keep 3 remove the first two.
    const size_t keepCount = static_cast<size_t>(std::max(keep, 0));
    for (size_t i = 0; i + keepCount < dumps.size(); ++i) {
        std::error_code ignored;
        fs::remove(dumps[i], ignored);
    }
}
