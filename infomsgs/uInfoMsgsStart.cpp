/*
 * Parses the viewer's parameters into ordered steps and picks the message to show. ChooseInfoMsg
 * walks every step, so a later readable candidate replaces an earlier one as the result.
 */
#include "infomsgs/uInfoMsgsStart.h"

#include "Common/uInfoMsgs.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

// The first n characters of a UTF-8 text.
std::string CutChars(const std::string& s, size_t n) {
  // Counts only lead bytes, skipping 10xxxxxx continuation bytes, and cuts where the (n+1)-th
  // character begins. For example, "zażółć" with n=3 has lead bytes at 0, 1, 2 and 4, so the cut
  // at byte 4 gives "zaż". A shorter text comes back whole.
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
  return s;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool Readable(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and fstat then refuses anything that is not
  // a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return ok;
}

} // namespace

TInfoMsgsParams ParseInfoMsgsParams(const std::vector<std::string>& args) {
  TInfoMsgsParams out;
  for (const auto& a : args) {
    if (StartsWith(a, "open="))
      out.steps.push_back({TInfoMsgsStep::Open, CutChars(a.substr(5), 255)});
    else if (StartsWith(a, "checkdir="))
      out.steps.push_back({TInfoMsgsStep::CheckDir, CutChars(a.substr(9), 255)});
    else if (a.size() == 6 && (a[0] == '/' || a[0] == '-')) {
      std::string w = a.substr(1);
      for (auto& c : w) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (w == "admin") out.admin = true;
    }
  }
  return out;
}

std::string ChooseInfoMsg(const TInfoMsgsParams& params, bool enabled, std::ostream& err) {
  std::string shown;
  for (const auto& step : params.steps) {
    std::string path;
    if (step.kind == TInfoMsgsStep::Open) {
      path = step.value;
    } else {
      // A folder step gives at most one candidate, the first waiting message.
      if (!enabled || step.value.empty()) continue;
      auto found = WaitingInfoMsgs(withSlash(step.value), params.admin);
      if (found.empty()) continue;
      path = found.front();
    }
    if (!Readable(path)) {
      err << "ksinfomsgs: nie można odczytać pliku " << path << "\n";
      continue;
    }
    shown = path;
  }
  return shown;
}

} // namespace ks
