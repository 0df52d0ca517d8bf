/*
 * Turns a fatal signal or an escaped exception into one crash log per process, then lets the
 * process die. Both routes claim g_crash_logged before they write, so the abort that follows a
 * rethrown exception finds it taken. The signal route, OnFatalSignal, formats into fixed buffers
 * and uses raw descriptors, while RecoverCrash is ordinary code and may allocate and log. They
 * meet in CreateCrashFileAt, which picks the file name. InstallFatalSignalHandlers has to run
 * before the signal route exists at all.
 */
#include "lifecycle/crashlog.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>

#include <boost/stacktrace.hpp>

#include "base/files.h"
#include "base/sigstack.h"
#include "base/timefmt.h"
#include "lifecycle/paths.h"

namespace zv::lifecycle {

namespace {

// Set once a crash log has been written for this process, so that the abort
// which follows a rethrown exception does not write a second one.
std::atomic<bool> g_crash_logged{false};
// Filled once by InstallFatalSignalHandlers, so the handler has the folder at hand without
// allocating. Until then its first byte is 0, which makes OnFatalSignal skip the file and report
// on standard error alone.
char g_logs_dir[PATH_MAX];

// Async-signal-safe formatting helpers: no allocation, no locale, no stdio.
struct Buf {
  char data[512];
  // Excludes the terminator and stays at 511 or below, so data[len] has room for the 0 that both
  // Add functions store last.
  size_t len = 0;
  void Add(const char* s) {
    while (*s && len < sizeof data - 1) data[len++] = *s++;
    data[len] = 0;
  }
  // Digits are gathered lowest first, padded with zeros up to `width`, then copied out backwards:
  // 7 with width 2 is stored as '7', '0' and comes out as "07". A number longer than `width` keeps
  // its digits, and 0 still yields one.
  void AddNum(unsigned long v, int width) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 20);
    while (n < width && n < 20) tmp[n++] = '0';
    while (n > 0 && len < sizeof data - 1) data[len++] = tmp[--n];
    data[len] = 0;
  }
};

struct Civil {
  long year;
  unsigned month, day, hour, minute, second;
};

// UTC calendar fields of a Unix time, without gmtime (not signal-safe).
Civil ToCivil(time_t t) {
  long days = t / 86400;
  long rem = t % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For t = -1,
  // days 0 and rem -1 become days -1 and rem 86399, which is 23:59:59 of the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts from 1 March of year 0, which puts the leap day at the end of a year. Day 0 (1 January
  // 1970) becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1 and
  // year 369 + 1600 + 1 = 1970.
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year.
  c.year = static_cast<long>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

// "<logs>/crash-YYYYMMDD-HHMMSS[-N].log" for attempt N (0: no suffix).
void CrashName(Buf& b, const char* logs_dir, time_t now, int attempt) {
  Civil c = ToCivil(now);
  // Each attempt reuses the caller's buffer, so the name must start over.
  b.len = 0;
  b.Add(logs_dir);
  b.Add("/crash-");
  b.AddNum(static_cast<unsigned long>(c.year), 4);
  b.AddNum(c.month, 2);
  b.AddNum(c.day, 2);
  b.Add("-");
  b.AddNum(c.hour, 2);
  b.AddNum(c.minute, 2);
  b.AddNum(c.second, 2);
  if (attempt > 0) {
    b.Add("-");
    b.AddNum(static_cast<unsigned long>(attempt), 1);
  }
  b.Add(".log");
}

// The clock is read once, so the attempts differ in their suffix alone: none, then -1 up to -99.
// On success `name` holds the path that was opened and the caller owns the descriptor.
int CreateCrashFileAt(const char* logs_dir, Buf& name) {
  time_t now = time(nullptr);
  for (int attempt = 0; attempt < 100; ++attempt) {
    CrashName(name, logs_dir, now, attempt);
    // O_EXCL lets the kernel decide whether the name is free, so two crashing processes cannot end
    // up sharing a file.
    int fd = ::open(name.data, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Another error, such as a missing folder, would not go away with a new suffix.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// False when not every byte could be written (a full disk, a size limit).
bool WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    // Treating 0 as a failure keeps the loop from spinning without progress.
    if (w <= 0) return false;
    s += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
void WriteStr(int fd, const char* s) { (void)WriteAll(fd, s, strlen(s)); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGABRT:
      return "SIGABRT: abort";
  }
  return "fatal signal";
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  void* frames[64];
  int depth = backtrace(frames, 64);
  // The exchange claims the log before any writing, so a second thread that faults meanwhile skips
  // the file but still reports on standard error.
  if (!g_crash_logged.exchange(true) && g_logs_dir[0]) {
    Buf name;
    int fd = CreateCrashFileAt(g_logs_dir, name);
    if (fd >= 0) {
      struct timespec ts {};
      clock_gettime(CLOCK_REALTIME, &ts);
      Civil c = ToCivil(ts.tv_sec);
      Buf head;
      head.Add("panic: ");
      head.Add(SignalName(sig));
      head.Add("\ntime: ");
      head.AddNum(static_cast<unsigned long>(c.year), 4);
      head.Add("-");
      head.AddNum(c.month, 2);
      head.Add("-");
      head.AddNum(c.day, 2);
      head.Add("T");
      head.AddNum(c.hour, 2);
      head.Add(":");
      head.AddNum(c.minute, 2);
      head.Add(":");
      head.AddNum(c.second, 2);
      if (ts.tv_nsec) {
        Buf frac;
        frac.AddNum(static_cast<unsigned long>(ts.tv_nsec), 9);
        // Nine digits keep the leading zeros, and the trailing ones are cut: 5000000 ns is
        // "005000000" and prints as ".005".
        size_t n = frac.len;
        while (n > 0 && frac.data[n - 1] == '0') --n;
        frac.data[n] = 0;
        head.Add(".");
        head.Add(frac.data);
      }
      head.Add("Z\n\n");
      (void)WriteAll(fd, head.data, head.len);
      // Writes straight to the descriptor, unlike backtrace_symbols, which allocates its result.
      backtrace_symbols_fd(frames, depth, fd);
      WriteStr(fd, "\n");
      ::close(fd);
    }
  }
  // The runtime's own report, into the crash-output file while it exists.
  WriteStr(2, "fatal error: ");
  WriteStr(2, SignalName(sig));
  WriteStr(2, "\n\n");
  backtrace_symbols_fd(frames, depth, 2);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  (void)info;
  // The signal is blocked while its handler runs, so this one stays pending and takes its default
  // action once the handler returns.
  raise(sig);
}

}  // namespace

int CreateCrashFile(const std::string& logs_dir, std::string* path) {
  Buf name;
  int fd = CreateCrashFileAt(logs_dir.c_str(), name);
  if (fd >= 0 && path) *path = name.data;
  return fd;
}

std::string WriteCrashLog(const std::string& data_dir, const std::string& fault, const std::string& stack) {
  const std::string logs = Join(data_dir, "logs");
  if (!base::MakeDirs(logs, 0700)) return "";
  std::string path;
  int fd = CreateCrashFile(logs, &path);
  if (fd < 0) return "";
  std::string content = "panic: " + fault + "\ntime: " +
                        base::FormatRFC3339NanoUTC(std::chrono::system_clock::now()) + "\n\n" + stack + "\n";
  const bool written = WriteAll(fd, content.data(), content.size());
  // Closes after a failed write too, and counts its result because some file systems report a
  // write error only here.
  const bool closed = ::close(fd) == 0;
  return written && closed ? path : "";
}

// `e` must not be null, as std::rethrow_exception requires.
std::string FaultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void RecoverCrash(const std::string& data_dir, const logging::Logger* log, std::exception_ptr e) {
  if (!g_crash_logged.exchange(true)) {
    const std::string fault = FaultText(e);
    // The trace is taken here, where the exception was caught, not where it was thrown.
    const std::string path = WriteCrashLog(data_dir, fault, boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
    if (log) log->Error("panic; wrote crash log and exiting", {{"panic", fault}, {"crashLog", path}});
  }
  std::rethrow_exception(e);
}

void InstallFatalSignalHandlers(const std::string& data_dir) {
  const std::string logs = Join(data_dir, "logs");
  // With a path too long for the buffer no handler is installed, and fatal signals keep their
  // previous action.
  if (logs.size() >= sizeof g_logs_dir) return;
  std::memcpy(g_logs_dir, logs.c_str(), logs.size() + 1);

  // backtrace() loads its unwinder on first use; do that now, not in a handler.
  void* warm[4];
  backtrace(warm, 4);

  // A stack overflow leaves no stack for the handler: give it one of its own
  // on this thread. The threads base starts get theirs as they start.
  base::EnsureSignalStack();

  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  // Comes last, because a signal may arrive right away and needs the folder, the loaded unwinder
  // and the alternate stack.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace zv::lifecycle
