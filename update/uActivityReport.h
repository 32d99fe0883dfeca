// The weekly activity report of the home edition: "report.txt" in DbDir, built
// by the updater at the start of a run and marked as sent after a successful one.
// No widgets; "today" (a day number) is always given by the caller.
#pragma once

#include <functional>
#include <string>

namespace ks {

class TKsActivityReport {
public:
  explicit TKsActivityReport(int today) : Today(today) {}

  int Today;
  // The settings file (empty: the installation's default) and the edition
  // (negative: read from the installation).
  std::string SettingsFile;
  int Edition = -1;

  // DbDir + "report.txt".
  static std::string FileName();
  // The Monday of Today's week.
  int ThisMonday() const;

  // Deletes any old report, then, in the home edition and when a week is due,
  // writes the report of the week starting at EmailRaportLastDate (0 becomes
  // last week's Monday and is saved at once). True when a file was written.
  bool Build();
  // After a successful run: when a report exists, EmailRaportLastDate := this
  // week's Monday, saved. True when the date was moved.
  bool Mark();
  // The report's text (Windows-1250, CR LF) of the week starting at `weekDay`;
  // empty when no reported child was active that week.
  std::string Text(int weekDay) const;

  // What the last Build did, for callers that show it ("no report").
  int ReportedWeek = 0;

private:
  int EditionNow() const;
};

} // namespace ks
