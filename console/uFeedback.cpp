/*
 * Gathers feedback helpers. It builds the clipboard text, finds a mail program in a
 * colon-separated path, builds that program's arguments and runs it through a program starter with
 * a time limit. It also keeps a process-wide, mutex-guarded list of files to delete later, and
 * builds the about box's details text.
 */
#include "console/uFeedback.h"

#include "Common/TimeUtilities.h"
#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace ks::console {

namespace {

// Trailing CRs are dropped so CRLF text ends up with LF endings. Every line, including a last one
// without an ending, gets "\n", and empty text adds nothing.
void AppendLines(std::string& out, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += line + "\n";
  }
}

std::mutex& NotedMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& Noted() {
  static std::vector<std::string> v;
  return v;
}

} // namespace

std::string FeedbackClipboardText(const std::string& subject, const std::string& body,
                                  const std::optional<std::string>& sysInfo) {
  std::string out = subject + "\n";
  AppendLines(out, body);
  if (sysInfo) AppendLines(out, *sysInfo);
  return out;
}

// Entries are checked in order and the first executable match wins. For "/usr/bin:/bin",
// "/usr/bin/x" is tried before "/bin/x". Empty and relative entries are skipped. The <= test also
// lets the entry after the last colon be checked.
std::optional<std::string> FindOnPath(const std::string& name, const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string full = dir + (dir.back() == '/' ? "" : "/") + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> MailArguments(const std::string& to, const std::string& subject, const std::string& body,
                                       const std::optional<std::string>& attachment) {
  // The recipient is pushed last, after every option and its value.
  std::vector<std::string> a{"--utf8", "--subject", subject, "--body", body};
  if (attachment) {
    a.push_back("--attach");
    a.push_back(*attachment);
  }
  // A recipient is never taken for an option.
  a.push_back(to.rfind("mailto:", 0) == 0 ? to : "mailto:" + to);
  return a;
}

bool SendFeedbackMail(TProgramStarter& starter, const std::optional<std::string>& xdgEmail, const std::string& to,
                      const std::string& subject, const std::string& body,
                      const std::optional<std::string>& attachment) {
  // Without a mail program, nothing is started.
  if (!xdgEmail) return false;
  auto status = starter.StartAndWait(*xdgEmail, MailArguments(to, subject, body, attachment), kMailWait);
  // Success needs the program to start, end within kMailWait and exit with 0.
  return status && *status == 0;
}

void RemoveAtExit(const std::string& path) {
  std::lock_guard l(NotedMutex());
  Noted().push_back(path);
}

void RemoveNotedFiles() {
  std::lock_guard l(NotedMutex());
  // Results of unlink are ignored, so a file that is already gone does not stop the rest. The list
  // is cleared either way.
  for (const auto& p : Noted()) ::unlink(p.c_str());
  Noted().clear();
}

} // namespace ks::console

namespace ks::console {

std::string AboutDetailsText(const std::string& version, double updateLastDate) {
  // A date of 0 shows "brak". Otherwise the whole-day part is passed to DayText.
  const std::string date = updateLastDate != 0 ? DayText(static_cast<int>(std::floor(updateLastDate))) : "brak";
  return "Wersja: " + version + " \r\nOstatnia aktualizacja: " + date + "\r\n\r\n";
}

} // namespace ks::console
