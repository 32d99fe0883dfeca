// ksctl's command table. Each source file registers its commands with a static
// Registration, so areas of the tool live in files of their own.
#pragma once

#include <string>
#include <vector>

namespace ksctl {

// Wrong arguments: printed with the usage text, exit code 2.
struct UsageError {
  std::string text;
};
// A failure with the system's own message: printed on standard error, exit code 1.
struct Failure {
  std::string text;
};

class Args {
public:
  explicit Args(std::vector<std::string> a) : args_(std::move(a)) {}
  // Takes the next positional argument; throws UsageError when none is left.
  std::string next(const char* what);
  bool hasNext() const;
  // Takes "--name VALUE" wherever it stands; nullopt-like empty when absent.
  bool option(const char* name, std::string& value);
  bool flag(const char* name);
  int intOption(const char* name, int dflt);
  void done() const; // throws UsageError when arguments are left over

private:
  std::vector<std::string> args_;
  size_t pos_ = 0;
};

using CommandFn = int (*)(Args&);

// Refuses (Failure with one Polish line naming the file) when the caller may not
// change `path`, before anything is written.
void RequireWriteRight(const std::string& path);

// A day as commands take it: a day number, "today", "YYYY-MM-DD" or "dd.MM.yyyy";
// UsageError naming `what` otherwise.
int DayArgument(const std::string& s, const char* what);

struct Registration {
  Registration(const char* name, const char* usage, CommandFn fn);
};

} // namespace ksctl
