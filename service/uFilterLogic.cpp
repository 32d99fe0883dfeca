/*
 * Answers the filter questions that need no service state: a process's start time from /proc,
 * whether a program name is on the scrambled communicator list, file masks, path extensions, and
 * the site lists' verdict for a request. UrlListsVerdict asks each list in turn through
 * UrlListVerdict, and every lookup goes through the caller's TUrlFind, so where the lists are
 * stored stays outside this code.
 */
#include "service/uFilterLogic.h"

#include "platform/FileMask.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ks {

uint64_t ProcessStartTime(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::string s(buf, static_cast<size_t>(n));
  // The command name in field 2 may itself hold spaces or ')', so the last ')' marks its end and
  // the state field starts two characters later.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  // Field 22 of the line; fields counted from the state (field 3).
  size_t pos = close + 2;
  // Each step skips one field: 19 steps move from field 3 to the start of field 22. Running out of
  // spaces means a short line and gives 0.
  for (int i = 3; i < 22 && pos < s.size(); ++i) {
    pos = s.find(' ', pos);
    if (pos == std::string::npos) return 0;
    ++pos;
  }
  return pos < s.size() ? std::strtoull(s.c_str() + pos, nullptr, 10) : 0;
}

namespace {

// The communicator list, each name scrambled with the list key and kept as hex.
constexpr uint8_t kCommunicatorKey[4] = {'K', 'q', '7', 'x'};
constexpr const char* kCommunicators[16] = {
    "3b18531f221f",                     "2e1c47193f194e",
    "3f145b1d2c0356156615520b20055808", "381850162a1d1a1c2e025c0c2401",
    "2f18441b240353",                   "381a4e082e17580a2718590d33",
    "2e1d52152e1f43552f1444133f1e47",   "23144f1b231043",
    "2203440b22",                       "3c14521b231043",
    "201e471d3f14",                     "201e590e2e0344193f185816",
    "3a04560b38145b",                   "2c105d1126",
    "2f185917",                         "3b025e553b1d420b",
};

} // namespace

bool IsCommunicator(const std::string& lowerFileName) {
  // The name is scrambled with the list key and compared as hex text against each entry, so the
  // list is never turned back into plain names.
  std::string scrambled = hexXorEncode(lowerFileName, kCommunicatorKey);
  for (const char* entry : kCommunicators)
    if (cpIEquals(scrambled, entry)) return true;
  return false;
}

bool MatchesFileMask(std::string_view name, std::string_view mask) { return matchesMask(name, mask); }

std::string PathExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  // The difference counts the dot too, so at most six characters may follow it: "/a/page.html" has
  // size 12 and dot 7, giving 5 and "html".
  if (dot == std::string_view::npos || path.size() - dot > 7) return {};
  return std::string(path.substr(dot + 1));
}

TUrlVerdict UrlListVerdict(const TUrlFind& find, int list, const std::string& host, const std::string& path,
                           const std::string& rest) {
  auto pathVerdict = [](const TUrlRecord& r) {
    return TUrlVerdict{(r.Attributes >> urlattr::PathVerdictShift) & urlattr::VerdictMask,
                       static_cast<char>(r.Category)};
  };
  TUrlRecord hostRec, r;
  bool hostFound = find(list, host, hostRec);
  // 1. Entries for paths of this host.
  if (hostFound && (hostRec.Attributes & urlattr::HasPaths)) {
    if (!rest.empty() && find(list, host + path + rest, r)) return pathVerdict(r);
    if (!path.empty()) {
      if (find(list, host + path, r)) return pathVerdict(r);
      std::string p = path;
      // Walks back from the end, turning backslashes into slashes, and tries the path cut at each
      // slash, longest first: for host "a.com" and path "/x/y" it tries "a.com/x" after
      // "a.com/x/y". Index 0 is never tried.
      for (size_t i = p.size() - 1; i >= 1; --i) {
        if (p[i] == '\\') p[i] = '/';
        if (p[i] == '/' && find(list, host + p.substr(0, i), r)) return pathVerdict(r);
      }
    }
  }
  // 2. The host's path verdict stands for a request without a path.
  if (hostFound && (hostRec.Attributes & urlattr::PathWithoutPath) && path.empty()) return pathVerdict(hostRec);
  // 3. Domains, the last label first.
  for (size_t i = host.size(); i-- > 0;) {
    if (host[i] != '.') continue;
    if (find(list, host.substr(i + 1), r) && (r.Attributes & urlattr::Domain))
      return {r.Attributes & urlattr::VerdictMask, static_cast<char>(r.Category)};
  }
  // 4. The host's own verdict.
  if (hostFound) return {hostRec.Attributes & urlattr::VerdictMask, static_cast<char>(hostRec.Category)};
  return {};
}

TUrlVerdict UrlListsVerdict(const TUrlFind& find, const std::string& host, const std::string& path,
                            const std::string& rest, int listCount) {
  for (int list = 0; list < listCount; ++list) {
    TUrlVerdict v = UrlListVerdict(find, list, host, path, rest);
    // The first list with any verdict wins, so a deny in list 0 is never overridden by an allow in
    // a later list.
    if (v.Verdict != 0) return v;
  }
  return {};
}

} // namespace ks
