/*
 * Finds and deletes old visit logs and day records by listing LogDir once and matching each name
 * against a set of account ids and a day range. ParseLogFileName turns a name back into its id and
 * day, FindLogFiles groups the matching paths per account, and RemoveLogFiles unlinks them.
 * CleanupRange and ChildIdsLastFirst supply the range and ids that DeleteChildrenLogs uses.
 */
#include "Common/uLogCleanup.h"

#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uUser.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

namespace ks {

namespace {

// A decimal as std::to_string writes it: an optional minus, no leading zeros.
bool ParseCanonicalInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  std::string_view digits = s[0] == '-' ? s.substr(1) : s;
  // Rejects "", "-", "007" and "-0"; from_chars refuses a leading '+', and the end check below
  // refuses trailing text.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || (s[0] == '-' && digits == "0")) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

} // namespace

std::optional<TLogFileKey> ParseLogFileName(const std::string& fileName) {
  std::string_view n(fileName);
  static constexpr std::string_view kLog = "_.ls.cab", kDay = "_.lt.cab";
  if (n.size() <= kLog.size()) return std::nullopt;
  std::string_view tail = n.substr(n.size() - kLog.size());
  if (tail != kLog && tail != kDay) return std::nullopt;
  // Example: "7_45000_.ls.cab" loses its 8-character tail, leaving "7_45000", which is split at
  // the first underscore into 7 and 45000; "7_1_2" fails because "1_2" is not a number.
  n.remove_suffix(kLog.size());
  auto sep = n.find('_');
  if (sep == std::string_view::npos) return std::nullopt;
  long long id = 0, day = 0;
  if (!ParseCanonicalInt(n.substr(0, sep), id) || !ParseCanonicalInt(n.substr(sep + 1), day)) return std::nullopt;
  if (id < INT32_MIN || id > INT32_MAX || day < INT32_MIN || day > INT32_MAX) return std::nullopt;
  return TLogFileKey{static_cast<int32_t>(id), static_cast<int>(day)};
}

std::vector<std::vector<std::string>> FindLogFiles(const std::vector<int32_t>& ids, int first, int last) {
  std::vector<std::vector<std::string>> out(ids.size());
  std::unordered_map<int32_t, size_t> slot;
  // emplace keeps the first index of a repeated id, so the list for a later copy stays empty.
  for (size_t i = 0; i < ids.size(); ++i) slot.emplace(ids[i], i);
  const std::string dir = LogDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    auto key = ParseLogFileName(e->d_name);
    // ".", ".." and unrelated files fail to parse and are skipped.
    if (!key || key->Day < first || key->Day > last) continue;
    auto it = slot.find(key->Id);
    if (it == slot.end()) continue;
    out[it->second].push_back(dir + e->d_name);
  }
  ::closedir(d);
  // A stable order, whatever the directory gives.
  for (auto& files : out) std::sort(files.begin(), files.end());
  return out;
}

size_t RemoveLogFiles(const std::vector<std::string>& paths) {
  size_t n = 0;
  for (const auto& p : paths)
    if (::unlink(p.c_str()) == 0) ++n;
  return n;
}

std::vector<std::string> DeleteAccountLogs(int32_t id, int first, int last, bool dryRun) {
  auto files = std::move(FindLogFiles({id}, first, last)[0]);
  if (!dryRun) RemoveLogFiles(files);
  return files;
}

std::optional<std::pair<int, int>> CleanupRange(int32_t logDeletionDate, int today) {
  const int limit = today - kLogKeepDays;
  // Example with kLogKeepDays 45: today 1000 gives a limit of 955; a deletion date of 900 yields
  // 900..955, and one of 955 or later yields nullopt.
  if (logDeletionDate >= limit) return std::nullopt;
  return std::make_pair(static_cast<int>(logDeletionDate), limit);
}

std::vector<int32_t> ChildIdsLastFirst(const TKsUserFile& users) {
  std::vector<int32_t> ids;
  for (int32_t i = users.Count() - 1; i >= 0; --i) {
    TKsUser* u = users.GetUser(i);
    if (u && !u->IsParent()) ids.push_back(u->GetId());
  }
  return ids;
}

size_t DeleteChildrenLogs(const std::vector<int32_t>& ids, int first, int last,
                          const std::function<void(int, int)>& progress) {
  auto files = FindLogFiles(ids, first, last);
  size_t n = 0;
  const int count = static_cast<int>(ids.size());
  for (int i = 0; i < count; ++i) {
    n += RemoveLogFiles(files[static_cast<size_t>(i)]);
    // Called for every account, even one with no files, so progress always reaches count.
    if (progress) progress(i + 1, count);
  }
  return n;
}

} // namespace ks
