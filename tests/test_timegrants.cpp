// Extra time: the grant and request files, and the time rules with grants at
// chosen local moments.
#include "DataFixture.h"

#include "Common/TimeUtilities.h"
#include "Common/uKsLogs.h"
#include "Common/uLogList.h"
#include "Common/uTimeGrants.h"
#include "Common/uTimeLeft.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

using namespace ks;
using kstest::LocalMoment;

namespace {

// Day numbers count days from 1899-12-30, so kMon is 2024-01-15, the Monday the cases below are
// set in, and kTue is the day after it.
const int kMon = dayNumber(2024, 1, 15), kTue = kMon + 1;

class TimeGrants : public kstest::InstallFixture {
protected:
  // The child of every case: id 5, time limits on, 60 minutes a day and 300 a week, with the same
  // allowed half-hours on all seven days.
  std::unique_ptr<TKsUser> Child() {
    auto u = NewDefaultChild();
    u->SetId(5);
    u->SetName("Ola");
    u->SetTimeLimitEnabled(true);
    u->SetWeeklyLimit(300);
    for (int d = 1; d <= 7; ++d) {
      u->SetDailyLimit(d, 60);
      // Slot s is the half-hour starting at s*30 minutes, and 2 marks it allowed. Slots 16 to 39
      // run from 08:00 to 19:59, so slot 40 (20:00-20:29) is outside and only a slot grant opens
      // it.
      for (int s = 0; s < 48; ++s) u->SetSlot(d, s, s >= 16 && s < 40 ? 2 : 1); // 08:00-19:59
    }
    return u;
  }
  // An extra-minutes grant for child 5 on one day.
  static TTimeGrant Minutes(int day, int minutes) {
    TTimeGrant g;
    g.ChildId = 5;
    g.Day = day;
    g.ExtraMinutes = minutes;
    return g;
  }
  // A grant of one half-hour, set as bit `slot` of the 64-bit mask; the 48 slots of a day fit in
  // it.
  static TTimeGrant Slot(int day, int slot) {
    TTimeGrant g;
    g.ChildId = 5;
    g.Day = day;
    g.Slots = uint64_t{1} << slot;
    return g;
  }
};

TEST_F(TimeGrants, RulesWithGrants) {
  struct Case {
    const char* what;
    std::vector<TTimeGrant> grants;
    SysTime now;
    int today;                      // day the grants are computed for
    int32_t usedToday, usedBefore;  // minutes
    std::map<int, int32_t> earlier; // minutes of the week's earlier days
    bool allowed;
    int32_t leftToday, leftWeek;
  };
  TTimeGrant other = Minutes(kMon, 100);
  other.ChildId = 6;
  // Worked through: with a 30-minute grant and 40 used, today has 60+30-40=50 left and the week
  // 300+30-40=290. On an earlier day only the grant minutes actually used raise the week: Monday's
  // 65 used of 60 adds 5, so Tuesday's week is 305-65-60=180. With 50 used it adds nothing
  // (300-50-30=220). A grant dated before kMon adds nothing either, so that case leaves
  // 300-60=240.
  const Case cases[] = {
      {"no grant, limit used", {}, LocalMoment(2024, 1, 15, 15, 0), kMon, 60, 0, {}, false, 0, 240},
      {"grant before the limit is used", {Minutes(kMon, 30)}, LocalMoment(2024, 1, 15, 15, 0), kMon, 40, 0, {}, true, 50,
       290},
      {"grant after the limit is used", {Minutes(kMon, 30)}, LocalMoment(2024, 1, 15, 15, 0), kMon, 60, 0, {}, true, 30,
       270},
      {"grant used up", {Minutes(kMon, 30)}, LocalMoment(2024, 1, 15, 15, 0), kMon, 90, 0, {}, false, 0, 240},
      {"two grants add up", {Minutes(kMon, 15), Minutes(kMon, 15)}, LocalMoment(2024, 1, 15, 15, 0), kMon, 60, 0, {},
       true, 30, 270},
      {"another child's grant", {other}, LocalMoment(2024, 1, 15, 15, 0), kMon, 60, 0, {}, false, 0, 240},
      {"slot granted at 20:29", {Slot(kMon, 40)}, LocalMoment(2024, 1, 15, 20, 29), kMon, 60, 0, {}, true, 0, 240},
      {"slot grant ends at 20:30", {Slot(kMon, 40)}, LocalMoment(2024, 1, 15, 20, 30), kMon, 60, 0, {}, false, 0, 240},
      {"grants on two days: today's counts", {Minutes(kMon, 30), Minutes(kTue, 20)}, LocalMoment(2024, 1, 16, 12, 0),
       kTue, 60, 70, {{kMon, 70}}, true, 20, 200},
      {"grant at 23:50 is not carried over", {Minutes(kMon, 30)}, LocalMoment(2024, 1, 16, 12, 0), kTue, 60, 65,
       {{kMon, 65}}, false, 0, 180},
      {"an unused grant does not grow the week", {Minutes(kMon, 30)}, LocalMoment(2024, 1, 16, 12, 0), kTue, 30, 50,
       {{kMon, 50}}, true, 30, 220},
      {"weekly limit reached", {}, LocalMoment(2024, 1, 19, 12, 0), kMon + 4, 30, 270, {}, false, 30, 0},
      {"weekly limit grows with the grant", {Minutes(kMon + 4, 30)}, LocalMoment(2024, 1, 19, 12, 0), kMon + 4, 30,
       270, {}, true, 60, 30},
      {"a grant of last week", {Minutes(kMon - 1, 30)}, LocalMoment(2024, 1, 15, 15, 0), kMon, 60, 0, {{kMon - 1, 90}},
       false, 0, 240},
  };
  // Each case gets a fresh child, so totals and the computed grant never carry over from the case
  // before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto u = Child();
    u->DayTotals.Minutes = c.usedToday;
    u->WeekTotals.MinutesBeforeToday = c.usedBefore;
    // The callback gives the minutes used on an earlier day of the week, and 0 for any day the
    // case does not list.
    u->Grant = ComputeDayGrant(c.grants, *u, c.today, [&](int day) {
      auto it = c.earlier.find(day);
      return it == c.earlier.end() ? 0 : it->second;
    });
    EXPECT_EQ(u->IsAccessAllowedNow(c.now), c.allowed);
    EXPECT_EQ(u->RemainingToday(c.now), c.leftToday);
    EXPECT_EQ(u->RemainingThisWeek(c.now), c.leftWeek);
  }
}

TEST_F(TimeGrants, GrantOfYesterdayIsIgnoredAfterMidnight) {
  // The service keeps the grant it loaded; the next day must not see it.
  auto u = Child();
  u->DayTotals.Minutes = 60;
  // Slot 47 is 23:30-23:59. With the daily 60 used up, the grant opens Monday night, but the next
  // morning the same Grant and the unchanged 60 minutes leave nothing.
  u->Grant = ComputeDayGrant({Minutes(kMon, 30), Slot(kMon, 47)}, *u, kMon, [](int) { return 0; });
  EXPECT_TRUE(u->IsAccessAllowedNow(LocalMoment(2024, 1, 15, 23, 50)));
  EXPECT_FALSE(u->IsAccessAllowedNow(LocalMoment(2024, 1, 16, 10, 0)));
  EXPECT_EQ(u->RemainingToday(LocalMoment(2024, 1, 16, 10, 0)), 0);
}

TEST_F(TimeGrants, TimeLeftReadsTheFiles) {
  auto u = Child();
  const SysTime now = LocalMoment(2024, 1, 15, 15, 0);
  TDayRecord rec;
  // Twelve five-minute marks make the 60 minutes asserted below, all of the day's limit.
  for (int s = 0; s < 12; ++s) rec.MarkSlot(10, s * 5);
  ASSERT_TRUE(WriteDayRecord(5, kMon, rec));
  const int32_t used = rec.Minutes;
  ASSERT_EQ(used, 60);
  EXPECT_EQ(ComputeTimeLeft(*u, now).Left, 0);

  TKsGrantFile grants;
  TTimeGrant g = Minutes(kMon, 30);
  g.GrantedBy = "Mama Żaneta";
  ASSERT_TRUE(grants.Add(g));
  // Add fills in the grant's Id, and the file numbers grants from 1.
  EXPECT_EQ(g.Id, 1);
  TTimeLeft left = ComputeTimeLeft(*u, now);
  EXPECT_EQ(left.Left, 90 - used);
  EXPECT_TRUE(u->IsAccessAllowedNow(now));

  // The slot grant: the rest of the half-hour, whatever the day has used.
  TTimeGrant s = Slot(kMon, 41);
  ASSERT_TRUE(grants.Add(s));
  // Slot 41 is 20:30-20:59, so at 20:40 twenty minutes of it remain, though the day's minutes are
  // used up.
  EXPECT_EQ(ComputeTimeLeft(*u, LocalMoment(2024, 1, 15, 20, 40)).Left, 20);

  auto all = TKsGrantFile().LoadAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].GrantedBy, "Mama Żaneta");
  EXPECT_EQ(all[1].Id, 2);
  EXPECT_EQ(all[1].Slots, uint64_t{1} << 41);
}

TEST_F(TimeGrants, RequestFileAndRules) {
  TKsRequestFile f;
  EXPECT_TRUE(f.LoadAll().empty()); // no file yet
  auto ask = [&](int child, int day, int minutes, std::string msg) {
    TTimeRequest r;
    r.ChildId = child;
    r.Day = day;
    r.Minutes = minutes;
    r.Message = std::move(msg);
    EXPECT_TRUE(f.Add(r));
    return r;
  };
  // This request is for the day before kMon, so ExpireBefore(kMon) below expires it and counts 1.
  TTimeRequest first = ask(5, kMon - 1, 30, "<b>jeszcze</b> chwilkę");
  struct stat st{};
  ASSERT_EQ(::stat(RequestsFileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u); // siblings do not read the messages
  EXPECT_EQ(f.ExpireBefore(kMon), 1);
  auto all = f.LoadAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].State, TRequestState::Expired);
  EXPECT_EQ(all[0].Message, "<b>jeszcze</b> chwilkę"); // plain text, kept as typed

  EXPECT_EQ(CheckNewRequest(f.LoadAll(), 5, 30, kMon), rrStored);
  TTimeRequest r1 = ask(5, kMon, 30, "");
  EXPECT_EQ(CheckNewRequest(f.LoadAll(), 5, 15, kMon), rrAlreadyOpen);
  EXPECT_EQ(CheckNewRequest(f.LoadAll(), 6, 15, kMon), rrStored); // a sibling asks on its own
  r1.State = TRequestState::Refused;
  ASSERT_TRUE(f.Update(r1));
  ask(5, kMon, 15, "");
  all = f.LoadAll();
  all.back().State = TRequestState::Granted;
  ASSERT_TRUE(f.Update(all.back()));
  ask(5, kMon, 60, "");
  all = f.LoadAll();
  all.back().State = TRequestState::Refused;
  ASSERT_TRUE(f.Update(all.back()));
  // Child 5 now has three answered requests for kMon (refused, granted, refused), and a further
  // one that day is refused. The next day, or another child, starts afresh.
  EXPECT_EQ(CheckNewRequest(f.LoadAll(), 5, 30, kMon), rrDailyMax);
  EXPECT_EQ(CheckNewRequest(f.LoadAll(), 5, 30, kTue), rrStored);
  // 0 and 241 minutes are both rejected before any request exists.
  EXPECT_EQ(CheckNewRequest({}, 5, 0, kMon), rrBadMinutes);
  EXPECT_EQ(CheckNewRequest({}, 5, 241, kMon), rrBadMinutes);

  // A message longer than 120 characters is cut; an open request of yesterday reads as expired.
  TTimeRequest longOne = ask(7, kMon, 30, std::string(130, 'x'));
  EXPECT_EQ(f.LoadAll().back().Message.size(), kRequestMessageMax);
  EXPECT_EQ(f.LoadAll().back().StateOn(kTue), TRequestState::Expired);
  TTimeRequest missing;
  missing.Id = 99;
  EXPECT_FALSE(f.Update(missing));
  EXPECT_EQ(first.Id, 1);
  // Ids follow the order of Add across the file: first 1, r1 2, the granted one 3, the refused one
  // 4, longOne 5.
  EXPECT_EQ(longOne.Id, 5);
}

// The request as packed for the tray must parse back with the child's name, and its Polish texts
// must stay intact.
TEST_F(TimeGrants, TrayDataRoundTrip) {
  TTimeRequest r;
  r.Id = 12;
  r.Minutes = 30;
  r.Message = "Proszę, kończę zadanie";
  std::string d = TimeRequestData(r, "Łucja");
  TTimeRequestNote n = ParseTimeRequestData(reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint32_t>(d.size()));
  EXPECT_EQ(n.Id, 12);
  EXPECT_EQ(n.Minutes, 30);
  EXPECT_EQ(n.ChildName, "Łucja");
  EXPECT_EQ(n.Message, "Proszę, kończę zadanie");
  EXPECT_EQ(TimeRequestNoteText(n), "Łucja prosi o 30 minut więcej.\nProszę, kończę zadanie");
  EXPECT_EQ(AnswerBalloonText(30), "Rodzic dodał 30 minut");
  EXPECT_EQ(AnswerBalloonText(0), "Rodzic nie zgodził się na więcej czasu");
}

} // namespace
