// Crash reports: on a fatal signal or an uncaught exception the program writes a
// text report (signal or exception, the caller's extra lines, a backtrace) into
// the report folder, then dies as it would have without the reporter.
#pragma once

#include <string>

namespace ks {

// Installs the handlers (once per process; later calls only update the settings).
void installCrashReporter();
// The folder reports go to; created when a report is written.
void setCrashReportFolder(const std::string& dir);
std::string crashReportFolder();
// Lines added to every report (each already ended by CR LF).
void setCrashReportExtra(const std::string& lines);

} // namespace ks
