// ksctl users remaining: how many minutes of online time a child has left now
// (or at a given local moment): today's limit, the week's limit and the allowed
// half-hours, counted from the child's day records. ksctl time query: asks a time
// server by hand (the clock is never set). ksctl time requests|grant|refuse: the
// children's requests for extra time and the parent's answers, which the service
// alone stores (command 16: the installation's administrators, or the parent's
// password read from standard input with --password -).
#include "Command.h"
#include "Json.h"

#include "Common/ntptime.h"
#include "Common/uKsCommon.h"
#include "Common/uLogList.h"
#include "Common/uFilterRecord.h"
#include "Common/uSrvCommands.h"
#include "Common/uTimeGrants.h"
#include "Common/uTimeLeft.h"
#include "Common/uUser.h"
#include "platform/DateTime.h"
#include "platform/FileUtil.h"
#include "platform/SystemTime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>

#include <sys/stat.h>

namespace ksctl {
namespace {

// Needs exactly five fields. A trailing character makes sscanf return 6, so the text is rejected.
// Days are only checked against 1..31, not the month's length. The minute is placed half a minute
// in: 14:30 gives (870 + 0.5) / 1440 ≈ 0.6045 of the day.
ks::SysTime ParseMoment(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d%c", &y, &mo, &d, &h, &mi, &end) != 5 || mo < 1 || mo > 12 || d < 1 ||
      d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59)
    throw UsageError{"--at takes a local moment as \"YYYY-MM-DD HH:MM\", not '" + text + "'"};
  return ks::fromDateTime(ks::dayNumber(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) +
                          (h * 60 + mi + 0.5) / 1440.0);
}

// --at replaces the current clock for every calculation below. The user's day counters are
// refreshed for that moment's day before any remaining time is read.
int Remaining(Args& a) {
  std::string at;
  ks::SysTime now = a.option("--at", at) ? ParseMoment(at) : std::chrono::system_clock::now();
  std::string idText = a.next("ID");
  a.done();
  std::string file = ks::UsersFileName();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) throw Failure{"No user database at " + file};
  ks::TKsUserFile users(file, true);
  int32_t id = 0;
  try {
    size_t used = 0;
    id = std::stoi(idText, &used);
    // Throwing here reaches the catch below, so trailing text such as "7x" gets the same usage
    // error as a non-number.
    if (used != idText.size()) throw 0;
  } catch (...) {
    throw UsageError{"ID takes a whole number, not '" + idText + "'"};
  }
  ks::TKsUser* u = users.FindById(id);
  // FindById may return the NoUser sentinel instead of null, and both are rejected.
  if (!u || u == &ks::NoUser()) throw Failure{"No user with Id " + idText};
  ks::RefreshUserStats(*u, ks::DayOf(now));
  bool allowed = u->IsParent() || u->IsAccessAllowedNow(now);
  int32_t today = u->RemainingToday(now), week = u->RemainingThisWeek(now);
  // When the time limit is off, allowed hours count as a whole day, 1440 minutes.
  int32_t hours = u->TimeLimitEnabled() ? u->RemainingInAllowedHours(now) : 1440;
  ks::TTimeLeft shown = ks::ComputeTimeLeft(*u, now);
  // Not allowed now gives 0. If ComputeTimeLeft reports a limit, its Left is used. Otherwise the
  // smallest of the three counts is used: today 45, week 120, hours 30 gives 30.
  int32_t left = !allowed ? 0 : shown.Limited ? shown.Left : std::min({today, week, hours});
  std::cout << JsonObject()
                   .num("Id", static_cast<int64_t>(id))
                   .str("Name", u->GetName())
                   .str("Hint", shown.Hint)
                   .boolean("TimeLimitEnabled", u->TimeLimitEnabled())
                   .boolean("AllowedNow", allowed)
                   .num("UsedToday", static_cast<int64_t>(u->TodayMinutes()))
                   .num("LeftToday", static_cast<int64_t>(today))
                   .num("LeftThisWeek", static_cast<int64_t>(week))
                   .num("LeftInAllowedHours", static_cast<int64_t>(hours))
                   .num("Remaining", static_cast<int64_t>(left))
                   .done()
            << "\n";
  return 0;
}
Registration regRemaining("users remaining", "users remaining ID [--at \"YYYY-MM-DD HH:MM\"]", Remaining);

// The timeout defaults to 10000 ms. The server is the argument or the configured one. The exit
// code is 1 whenever the query status is non-zero, and then delayMs is 0 and time is empty.
int TimeQuery(Args& a) {
  int timeout = a.intOption("--timeout", 10000);
  if (timeout < 1) throw UsageError{"--timeout takes milliseconds above 0, not " + std::to_string(timeout)};
  std::string server = a.hasNext() ? a.next("HOST[:PORT]") : ks::ConfiguredTimeServer();
  a.done();
  auto target = ks::ParseTimeServer(server);
  if (!target) throw UsageError{"the time server is \"HOST\" or \"HOST:PORT\" (port 1 to 65535), not '" + server + "'"};
  ks::TSntpResult r = ks::SntpQuery(target->Host, target->Port, std::chrono::milliseconds(timeout),
                                    [] { return std::chrono::system_clock::now(); });
  std::cout << JsonObject()
                   .num("status", static_cast<int64_t>(r.Status))
                   .num("delayMs", static_cast<int64_t>(r.Status == 0 ? r.Delay.count() : 0))
                   .str("time", r.Status == 0 ? ks::IsoUtcMs(r.Time) : "")
                   .done()
            << "\n";
  return r.Status == 0 ? 0 : 1;
}
Registration regTimeQuery("time query", "time query [HOST[:PORT]] [--timeout MS]", TimeQuery);

// Accepts only text fully consumed by stol and within 0..INT32_MAX. For example, "12x" stops after
// two characters and is rejected, as is "-5".
int32_t WholeNumber(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (used == text.size() && v >= 0 && v <= INT32_MAX) return static_cast<int32_t>(v);
  } catch (...) {
  }
  throw UsageError{std::string(what) + " takes a whole number, not '" + text + "'"};
}

// Empty text is not all digits. TimeGrant uses this to tell an id from a child's name, so a name
// made only of digits is taken as an id.
bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The group check runs only when the requests file exists. Each request is printed as its own JSON
// line, not an array. Without --all, only requests whose state today is Open are listed.
int TimeRequests(Args& a) {
  bool all = a.flag("--all");
  a.done();
  std::string file = ks::RequestsFileName();
  struct stat st{};
  // The children's messages are for the parents: root and the installation's group.
  if (::stat(file.c_str(), &st) == 0 && !ks::callerInGroup(st.st_gid))
    throw Failure{"Brak uprawnień: prośby o czas może odczytać tylko konto root lub członek grupy kestrin (" + file + ")"};
  // Ids map to names only when the user database exists; otherwise Child is printed empty.
  std::map<int32_t, std::string> names;
  std::error_code ec;
  if (std::filesystem::exists(ks::UsersFileName(), ec)) {
    ks::TKsUserFile users(ks::UsersFileName(), true);
    for (const auto& u : users.Users) names[u->GetId()] = u->GetName();
  }
  const int today = ks::DayOf(std::chrono::system_clock::now());
  for (const ks::TTimeRequest& r : ks::TKsRequestFile(file).LoadAll()) {
    ks::TRequestState state = r.StateOn(today);
    if (!all && state != ks::TRequestState::Open) continue;
    std::cout << JsonObject()
                     .num("Id", static_cast<int64_t>(r.Id))
                     .num("ChildId", static_cast<int64_t>(r.ChildId))
                     .str("Child", names.count(r.ChildId) ? names[r.ChildId] : "")
                     .num("Minutes", static_cast<int64_t>(r.Minutes))
                     .str("Asked", ks::TimeText(r.Asked - static_cast<int64_t>(r.Asked)))
                     .num("Day", static_cast<int64_t>(r.Day))
                     .str("State", ks::RequestStateText(state))
                     .num("GrantedMinutes", static_cast<int64_t>(r.GrantedMinutes))
                     .str("Message", r.Message)
                     .done()
              << "\n";
  }
  return 0;
}
Registration regTimeRequests("time requests", "time requests [--all]", TimeRequests);

// Sends command 16 and reports its result.
int Answer(Args& a, ks::TServiceCommand& msg) {
  // Without --password, the command is sent with no name or password set. The exit code is 0 only
  // when the service answers arDone. A failed send reports AnswerResultText(-1).
  std::string password;
  bool typed = a.option("--password", password);
  a.done();
  if (typed) {
    // Only from standard input: a password on the command line is in the process list.
    if (password != "-") throw UsageError{"--password takes \"-\" and reads the parent's password from standard input"};
    // Reads one line; a trailing CR from CR LF input is removed so it is not part of the password.
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    ks::TKsUserFile users(ks::UsersFileName(), true);
    // The parent account's name is paired with the typed password; a database with no parent fails
    // before anything is sent.
    const ks::TKsUser* parent = users.GetParent();
    if (!parent) throw Failure{"Brak konta rodzica w pliku " + ks::UsersFileName()};
    msg.SetName(parent->GetName());
    msg.SetPassword(password);
  }
  if (!ks::SendServiceMessage(msg, ks::CommandWaitTime(msg.Code()))) throw Failure{ks::AnswerResultText(-1)};
  std::cout << ks::AnswerResultText(msg.Result()) << "\n";
  return msg.Result() == ks::tcmd::arDone ? 0 : 1;
}

// "slot" sends aaGrantSlot with no minute count. Otherwise MINUTES must be 1..kGrantMinutesMax. A
// target of digits only is sent as the command's parameter; any other text is looked up as a
// child's name and sent as a profile id.
int TimeGrant(Args& a) {
  std::string target = a.next("ID|CHILD"), amount = a.next("MINUTES");
  ks::TServiceCommand msg(ks::scAnswerTime);
  uint8_t* data = msg.Bytes.data() + ks::cmsg::Data;
  if (amount == "slot") {
    ks::PutU32(data, ks::tcmd::Action, ks::tcmd::aaGrantSlot);
  } else {
    int32_t minutes = WholeNumber(amount, "MINUTES");
    if (minutes < 1 || minutes > ks::kGrantMinutesMax) throw UsageError{"MINUTES is 1 to 240, or \"slot\""};
    ks::PutU32(data, ks::tcmd::Action, ks::tcmd::aaGrantMinutes);
    ks::PutU32(data, ks::tcmd::Minutes, static_cast<uint32_t>(minutes));
  }
  if (AllDigits(target)) {
    msg.SetParam(static_cast<uint32_t>(WholeNumber(target, "ID")));
  } else {
    ks::TKsUserFile users(ks::UsersFileName(), true);
    const ks::TKsUser* child = users.FindByName(target);
    // A name that matches the parent account is refused the same way as an unknown name.
    if (!child || child->IsParent()) throw Failure{"Nie ma dziecka o imieniu " + target};
    msg.SetProfileId(child->GetId());
  }
  return Answer(a, msg);
}
Registration regTimeGrant("time grant", "time grant ID|CHILD MINUTES|slot [--password -]", TimeGrant);

// Only the request id and the refuse action are set. The password option and the sending are
// handled by Answer, as for grant.
int TimeRefuse(Args& a) {
  int32_t id = WholeNumber(a.next("ID"), "ID");
  ks::TServiceCommand msg(ks::scAnswerTime);
  ks::PutU32(msg.Bytes.data() + ks::cmsg::Data, ks::tcmd::Action, ks::tcmd::aaRefuse);
  msg.SetParam(static_cast<uint32_t>(id));
  return Answer(a, msg);
}
Registration regTimeRefuse("time refuse", "time refuse ID [--password -]", TimeRefuse);

} // namespace
} // namespace ksctl
