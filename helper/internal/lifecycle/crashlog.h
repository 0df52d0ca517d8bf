// Crash logs: what a fault leaves behind in "logs" before the process ends.
//
// A fault is an exception escaping a task (handed to RecoverCrash by the task
// runner) or a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, caught
// by the handlers of InstallFatalSignalHandlers). Either way a crash log
//
//   panic: <fault>
//   time: <UTC RFC 3339>
//
//   <stack>
//
// is written, and the process then ends abnormally so that launchd restarts
// it. File names are "crash-YYYYMMDD-HHMMSS.log" in UTC; a name that is taken
// (the run's crash-output file, or another crash of the same second) gets
// "-1", "-2", ... before ".log", so no file is ever truncated by another.
#pragma once

#include <exception>
#include <string>

#include "logging/logger.h"

namespace zv::lifecycle {

// Creates a new, uniquely named crash file in `logs_dir` (0600) and returns
// its descriptor and path; -1 when no file could be created.
int CreateCrashFile(const std::string& logs_dir, std::string* path);

// Writes a crash log for `fault` with `stack`; returns its path, or "" when it
// could not be written whole (a short or failed write leaves the partial file
// behind, since crash logs are never deleted).
std::string WriteCrashLog(const std::string& data_dir, const std::string& fault, const std::string& stack);

// The text of a fault value ("what()" of a std::exception).
std::string FaultText(std::exception_ptr e);

// Handles a fault unwinding a task: writes the crash log, logs error "panic;
// wrote crash log and exiting" with "panic" and "crashLog", and rethrows the
// same exception so that the process ends abnormally.
[[noreturn]] void RecoverCrash(const std::string& data_dir, const logging::Logger* log, std::exception_ptr e);

// Installs handlers for fatal signals that write a crash log (and a short
// report with the stack on standard error), then let the signal end the
// process. Call once, early, on the main thread. The handlers run on an
// alternate stack, so a stack overflow is caught too: this call gives the
// calling thread one, and every thread base starts gives itself one
// (base::EnsureSignalStack); a thread started some other way must call that
// itself.
void InstallFatalSignalHandlers(const std::string& data_dir);

}  // namespace zv::lifecycle
