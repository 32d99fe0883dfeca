// Deleting old visit logs and day records. The days to delete form a range that
// grows by a day each day the console closes, so the files are found by listing
// LogDir once instead of trying every day's name: the cost follows the files present.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ks {

class TKsUserFile;

// The account and day of a visit log or day record name ("<id>_<day>_.ls.cab",
// "<id>_<day>_.lt.cab"); nullopt for every other name, and for names that the
// day-by-day walk would never make (leading zeros, a plus sign).
struct TLogFileKey {
  int32_t Id = 0;
  int Day = 0;
};
std::optional<TLogFileKey> ParseLogFileName(const std::string& fileName);

// The visit logs and day records of each account of `ids` whose day lies in
// first..last inclusive, one list of full paths per account, in the order of `ids`.
// One listing of LogDir; a missing LogDir gives empty lists.
std::vector<std::vector<std::string>> FindLogFiles(const std::vector<int32_t>& ids, int first, int last);

// Removes the files; one that cannot be removed is skipped. The number removed.
size_t RemoveLogFiles(const std::vector<std::string>& paths);

// Both steps for one account: the files removed (or, with dryRun, those that would be).
std::vector<std::string> DeleteAccountLogs(int32_t id, int first, int last, bool dryRun = false);

inline constexpr int kLogKeepDays = 45;

// The days to delete at close: LogDeletionDate .. today-45, or nullopt when nothing is due.
std::optional<std::pair<int, int>> CleanupRange(int32_t logDeletionDate, int today);

// The ids of the accounts that are not the parent, from the last to the first.
std::vector<int32_t> ChildIdsLastFirst(const TKsUserFile& users);

// Deletes the logs of every child from first to last with one listing;
// `progress(i, n)` after each account. The files deleted.
size_t DeleteChildrenLogs(const std::vector<int32_t>& ids, int first, int last,
                          const std::function<void(int, int)>& progress);

} // namespace ks
