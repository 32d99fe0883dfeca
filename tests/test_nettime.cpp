// Network time: timestamp conversions, the SNTP query against a scripted
// responder, the clock check's decisions with a fake clock and a fake system
// time, the zone and clock records of a test root, ksctl time query, and the
// running service keeping a test root's clock and zone right.
#include "Common/ntptime.h"
#include "Common/timeconv.h"
#include "Common/uAppSettings.h"
#include "Common/uFilterEngine.h"
#include "Common/uFilterRecord.h"
#include "Common/BWShareMem.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "SntpResponder.h"
#include "TestUtil.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/SystemTime.h"
#include "service/uKestrinService.h"
#include "service/uNetTime.h"

#include <QCoreApplication>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

using namespace ks;
using namespace std::chrono;
namespace fs = std::filesystem;
using Answer = kstest::SntpResponder::Answer;

namespace {

// QCoreApplication keeps references to argc and argv for its whole life, so both live in globals
// beside it. It is built at static initialisation, before any test runs. That lets the tests below
// call processEvents and lets the service create its timers.
int gArgc = 1;
char gArg0[] = "test_nettime";
char* gArgv[] = {gArg0, nullptr};
QCoreApplication gApp(gArgc, gArgv);

// Builds a UTC time point from calendar fields by way of sys_days. The milliseconds default to
// zero. For example, Utc(2024, 1, 1, 0, 0, 0, 1) is one millisecond past midnight.
SysTime Utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return SysTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms));
}

// kZoneInfoDir is joined to the zone name with no separator added, so it must end in one. Tests
// that need real compiled zone files skip when Warsaw's file is absent.
bool HaveZoneInfo() { return fs::exists(std::string(kZoneInfoDir) + "Europe/Warsaw"); }

// ---------------------------------------------------------------- conversions

TEST(TimeConv, TimestampsAndTimePoints) {
  // 2^31 seconds after 1900 and the last second of the first era.
  const SysTime y1968 = Utc(1968, 1, 20, 3, 14, 8);
  // The NTP seconds counter is 32 bits wide. This instant, 2^32 seconds after the start of 1900,
  // is where it wraps to zero and the second era begins.
  const SysTime wrap = Utc(2036, 2, 7, 6, 28, 16);
  // Each case is checked in both directions: timestamp to time point, and back again where that
  // can round-trip.
  struct Case {
    const char* what;
    TNtpTimestamp ts;
    SysTime time;
  } cases[] = {
      {"1900 epoch: 9435484800 s after 1601", {0x80000000u, 0}, y1968},
      {"1970 epoch: 11644473600 s after 1601", {static_cast<uint32_t>(kSecondsFrom1601To1970 - kSecondsFrom1601To1900), 0},
       Utc(1970, 1, 1, 0, 0, 0)},
      {"fraction 0", {3913056000u, 0}, Utc(2024, 1, 1, 0, 0, 0)},
      {"fraction 4294967 is one millisecond", {3913056000u, 4294967u}, Utc(2024, 1, 1, 0, 0, 0, 1)},
      {"fraction 0xFFFFFFFF carries into the next second", {3913056000u, 0xFFFFFFFFu}, Utc(2024, 1, 1, 0, 0, 1)},
      {"last second before the wrap", {0xFFFFFFFFu, 0}, wrap - seconds(1)},
      {"seconds 0 are 2036, not 1900", {0, 0}, wrap},
      {"the second era goes on", {86400, 500u * 4294967u}, wrap + days(1) + milliseconds(500)},
  };
  // These are the figures quoted in the case descriptions. The 1970 case's seconds are their
  // difference, 11644473600 - 9435484800 = 2208988800.
  static_assert(kSecondsFrom1601To1900 == 9435484800LL && kSecondsFrom1601To1970 == 11644473600LL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NtpToTime(c.ts), c.time);
    // An all-ones fraction becomes the next whole second. Converting back gives {seconds + 1, 0},
    // not the original timestamp, so the reverse check is skipped for it.
    if (c.ts.Fraction != 0xFFFFFFFFu) {
      EXPECT_EQ(TimeToNtp(c.time), c.ts);
    }
  }
  // Both sides of the wrap, from time points.
  EXPECT_EQ(TimeToNtp(wrap - milliseconds(1)), (TNtpTimestamp{0xFFFFFFFFu, 999u * 4294967u}));
  // Exactly at the wrap the result is {0, 0}. The era is not carried in the timestamp, so
  // NtpToTime must treat small seconds values as the second era.
  EXPECT_EQ(TimeToNtp(wrap), (TNtpTimestamp{0, 0}));
  // One millisecond is taken as 4294967 fraction units, roughly 2^32 / 1000. These values survive
  // the trip from milliseconds to fraction and back.
  for (uint32_t ms : {0u, 1u, 499u, 500u, 999u}) EXPECT_EQ(NtpFractionToMs(MsToNtpFraction(ms)), ms) << ms;
  // 0xFFFFFFFF is 999.9999998 ms, and the result is 1000, not 999. The conversion therefore rounds
  // rather than truncates, which is why NtpToTime carries into the next second.
  EXPECT_EQ(NtpFractionToMs(0xFFFFFFFFu), 1000u);

  // On the wire a timestamp is big-endian: four bytes of seconds, then four of fraction, most
  // significant byte first.
  uint8_t bytes[8];
  WriteNtpTimestamp(bytes, {0x01020304u, 0xA0B0C0D0u});
  const uint8_t expected[8] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 8));
  EXPECT_EQ(ReadNtpTimestamp(bytes), (TNtpTimestamp{0x01020304u, 0xA0B0C0D0u}));
  // Always three millisecond digits and a trailing Z.
  EXPECT_EQ(IsoUtcMs(Utc(2024, 1, 15, 10, 0, 0, 123)), "2024-01-15T10:00:00.123Z");
}

// Accepted: a host alone, which takes port 123, or host:port where the port is only decimal digits
// in 1..65535. An empty host, an empty port, a sign or a trailing letter is refused.
TEST(TimeConv, TimeServerSetting) {
  struct Case {
    const char* text;
    const char* host; // nullptr: refused
    uint16_t port;
  } cases[] = {
      {"pool.ntp.org", "pool.ntp.org", 123}, {"127.0.0.1:40123", "127.0.0.1", 40123}, {"ntp:1", "ntp", 1},
      {"ntp:65535", "ntp", 65535},           {"ntp:0", nullptr, 0},                   {"ntp:65536", nullptr, 0},
      {"ntp:", nullptr, 0},                  {":123", nullptr, 0},                    {"", nullptr, 0},
      {"ntp:12x", nullptr, 0},               {"ntp:-1", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseTimeServer(c.text);
    // An ASSERT inside the loop ends the whole test at the first case whose acceptance is wrong,
    // so the fields of a wrong result are never compared.
    ASSERT_EQ(s.has_value(), c.host != nullptr);
    if (!s) continue;
    EXPECT_EQ(s->Host, c.host);
    EXPECT_EQ(s->Port, c.port);
  }
}

// The POSIX sign is inverted into minutes east of UTC. "CET-1" gives +60, "EST5" gives -300,
// "<+0530>-5:30" gives 330. Refused: a rule with no offset ("CET"), a one-letter name ("X-1"), an
// unclosed angle-bracket name and an empty string.
TEST(TimeConv, StandardOffsetOfAZone) {
  struct Case {
    const char* rule;
    std::optional<int> minutes;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 60}, {"EST5EDT,M3.2.0,M11.1.0", -300}, {"UTC0", 0},
      {"<+0530>-5:30", 330},              {"<-03>3", -180},                 {"IST-5:30", 330},
      {"", std::nullopt},                 {"CET", std::nullopt},            {"X-1", std::nullopt},
      {"<+01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PosixTzStandardOffset(c.rule), c.minutes) << c.rule;

  // The skip comes after the string cases, so they run even without a zone database.
  if (!HaveZoneInfo()) GTEST_SKIP() << "no time-zone database in " << kZoneInfoDir;
  // Warsaw and Berlin share a standard offset of 60. The zone tests below rely on that: a zone
  // with the same standard offset is left in place.
  EXPECT_EQ(ZoneFileStandardOffset(std::string(kZoneInfoDir) + "Europe/Warsaw"), 60);
  EXPECT_EQ(ZoneFileStandardOffset(std::string(kZoneInfoDir) + "Europe/Berlin"), 60);
  EXPECT_EQ(ZoneFileStandardOffset(std::string(kZoneInfoDir) + "America/New_York"), -300);
  kstest::TempDir t;
  kstest::writeFile(t.path() / "garbage", "TZif2 but not really\n");
  // A file that only starts like a zone file, and a file that does not exist, both give no offset
  // rather than an error.
  EXPECT_EQ(ZoneFileStandardOffset(t.path() / "garbage"), std::nullopt);
  EXPECT_EQ(ZoneFileStandardOffset(t.path() / "missing"), std::nullopt);
}

// ---------------------------------------------------------------- the query

TEST(SntpQuery, AnswersThatCountAndAnswersThatDoNot) {
  // A loopback responder. Each script call sets the kind of answer, the time it reports and how
  // long it waits before replying.
  kstest::SntpResponder server;
  const SysTime serverTime = Utc(2030, 5, 1, 12, 0, 0, 250);
  const SysTime ours = Utc(2030, 5, 1, 11, 0, 0, 0);
  // The same instant is returned at send and at receive, so the measured round trip, and with it
  // the delay, is exactly zero.
  auto frozen = [&] { return ours; };

  // A good answer, with our clock standing still: no delay, exactly the server's time.
  server.script(Answer::Good, serverTime);
  // Status 0 is success. Every failure below is status 1.
  TSntpResult r = SntpQuery("127.0.0.1", server.port(), milliseconds(5000), frozen);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Delay, milliseconds(0));
  EXPECT_EQ(r.Time, serverTime);
  // The request: LI 0, version 3, client; transmit time = our now (to the millisecond).
  EXPECT_EQ(server.lastFirstByte(), 0x1B);
  // ours has zero milliseconds, so the transmit fraction the server saw converts back to 0 ms.
  EXPECT_EQ(NtpFractionToMs(server.lastTransmit().Fraction), 0u);
  EXPECT_EQ(server.lastTransmit().Seconds, TimeToNtp(ours).Seconds);

  // With the real clock and a server that takes its time: half the round trip is added.
  server.script(Answer::Good, serverTime, milliseconds(200));
  auto real = [] { return system_clock::now(); };
  r = SntpQuery("127.0.0.1", server.port(), milliseconds(5000), real);
  EXPECT_EQ(r.Status, 0);
  EXPECT_GE(r.Delay, milliseconds(200));
  EXPECT_LT(r.Delay, milliseconds(5000));
  // The result is the server's time plus half the delay, compared at millisecond resolution. A 204
  // ms delay, for example, puts Time 102 ms past serverTime.
  EXPECT_EQ(duration_cast<milliseconds>(r.Time - serverTime).count(), r.Delay.count() / 2);

  // A name looked up rather than a dotted address.
  server.script(Answer::Good, serverTime);
  EXPECT_EQ(SntpQuery("localhost", server.port(), milliseconds(5000), frozen).Status, 0);

  struct Case {
    const char* what;
    Answer answer;
    milliseconds wait;
  } failures[] = {
      {"zero transmit seconds", Answer::ZeroTransmit, {}},
      {"47 bytes", Answer::Short, {}},
      {"49 bytes", Answer::Long, {}},
      {"not the originate time we sent", Answer::WrongOrigin, {}},
      {"mode 3, a client's packet", Answer::WrongMode, {}},
      {"stratum 0, a refusal", Answer::Stratum0, {}},
      {"leap indicator 3, not synchronised", Answer::Leap3, {}},
      {"the right answer from another port", Answer::OtherPort, {}},
      {"no answer", Answer::None, {}},
      {"an answer after the time-out", Answer::Good, milliseconds(1500)},
  };
  // A 300 ms time-out turns a reply at 1500 ms into a failure. In every case exactly one request
  // reaches the responder, so a failed query is never retried within one call.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    server.script(c.answer, serverTime, c.wait);
    int before = server.requests();
    EXPECT_EQ(SntpQuery("127.0.0.1", server.port(), milliseconds(300), frozen).Status, 1);
    EXPECT_EQ(server.requests(), before + 1);
  }
  // Nobody at the port: refused at once.
  uint16_t closed;
  {
    // The responder is destroyed at the end of this block. Its port is then closed, and a datagram
    // sent there is answered with a refusal.
    kstest::SntpResponder gone;
    closed = gone.port();
  }
  EXPECT_EQ(SntpQuery("127.0.0.1", closed, milliseconds(300), frozen).Status, 1);
}

// ---------------------------------------------------------------- the tick's work

struct FakeSystemTime : SystemTime {
  // mx guards the recorded sets, the zones and the offset. The service calls setUtc from its query
  // thread while the test reads them.
  std::mutex mx;
  std::vector<SysTime> sets;
  std::vector<std::string> zones;
  // 60 matches Warsaw's standard offset, so by default the zone counts as right and is not
  // changed.
  std::optional<int> offset = 60;
  bool synced = false;
  // Lets a fixture move its fake "now" to whatever time was set, as a real clock would.
  std::function<void(SysTime)> onSet;

  bool setUtc(SysTime t) override {
    {
      std::lock_guard lock(mx);
      sets.push_back(t);
    }
    // Called after the lock is released, so the callback may take other locks, such as nowLock,
    // without holding mx.
    if (onSet) onSet(t);
    return true;
  }
  std::optional<int> standardOffsetMinutes() override {
    std::lock_guard lock(mx);
    return offset;
  }
  bool setTimeZone(std::string_view name) override {
    std::lock_guard lock(mx);
    zones.emplace_back(name);
    // After any zone change the reported standard offset becomes 60, so a later check finds the
    // zone right.
    offset = 60;
    return true;
  }
  bool ntpSynced() override { return synced; }
  // Returns a copy taken under the lock, safe to inspect while the service thread may still
  // append.
  std::vector<SysTime> setsSoFar() {
    std::lock_guard lock(mx);
    return sets;
  }
};

class NetTimeRoot : public kstest::RootFixture {
protected:
  fs::path localtime() const { return root / "etc/localtime"; }
  // A missing clock record reads as an empty string.
  std::string clockLines() {
    auto t = readWholeFile(ClockRecordPath(root));
    return t ? *t : std::string();
  }
  // SyncNetTime updates this record in place. The first test checks its name and bias after the
  // syncs.
  TTimeZoneRecord zone = DefaultTimeZone(Registry());
  kstest::SntpResponder server;
  const SysTime serverTime = Utc(2030, 5, 1, 12, 0, 0, 250);
  // An hour behind serverTime and constant, so every query in these tests measures zero delay.
  std::function<SysTime()> frozen = [] { return Utc(2030, 5, 1, 11, 0, 0); };
};

TEST_F(NetTimeRoot, ATestRootsZoneIsPutRightAndItsClockRecorded) {
  if (!HaveZoneInfo()) GTEST_SKIP() << "no time-zone database in " << kZoneInfoDir;
  server.script(Answer::Good, serverTime);
  const fs::path warsaw = std::string(kZoneInfoDir) + "Europe/Warsaw";
  struct Case {
    const char* what;
    const char* zone; // linked before; nullptr: garbage in its place, "": none
    fs::path after;
  } cases[] = {
      {"another standard offset", "America/New_York", warsaw},
      {"the same standard offset is left alone", "Europe/Berlin", std::string(kZoneInfoDir) + "Europe/Berlin"},
      {"an unreadable zone", nullptr, warsaw},
      {"no zone at all", "", warsaw},
  };
  // A SystemTime that acts on the test root's files rather than on the machine.
  auto machine = MakeSystemTime(root);
  ASSERT_FALSE(machine->ntpSynced()); // a test root never counts as synchronised
  int lines = 0;
  // Each case first replaces etc/localtime with a link to another zone, a garbage file, or
  // nothing. After a successful sync it must be a link: to Warsaw, or still to Berlin, whose
  // standard offset already matches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(localtime());
    fs::create_directories(localtime().parent_path());
    if (!c.zone)
      kstest::writeFile(localtime(), "not a zone");
    else if (*c.zone)
      fs::create_symlink(std::string(kZoneInfoDir) + c.zone, localtime());
    EXPECT_TRUE(SyncNetTime(*machine, zone, server.server(), milliseconds(5000), frozen));
    ASSERT_TRUE(fs::is_symlink(localtime()));
    EXPECT_EQ(fs::read_symlink(localtime()), c.after);
    ++lines;
    std::string expected;
    // Every successful sync appends one JSON line holding the set time. With zero delay each line
    // is exactly serverTime, so after n cases there are n identical lines.
    for (int i = 0; i < lines; ++i) expected += "{\"utc\":\"2030-05-01T12:00:00.250Z\"}\n";
    EXPECT_EQ(clockLines(), expected);
  }
  EXPECT_EQ(zone.ZoneName, "Europe/Warsaw");
  // The bias is in minutes with the sign opposite to the offset: +60 east of UTC is stored as -60.
  EXPECT_EQ(zone.Bias, -60);
}

TEST_F(NetTimeRoot, TheZoneNamesComeFromTheLastKeyThatExists) {
  Registry reg;
  EXPECT_EQ(DefaultTimeZone(reg).StandardName, "");
  reg.write(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Time Zones\\Warsaw", "Std", "Warszawa");
  reg.write(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Time Zones\\Warsaw", "Dlt", "Warszawa lato");
  EXPECT_EQ(DefaultTimeZone(reg).StandardName, "Warszawa");
  // This key is read after the one written above. Where it exists it replaces both names, and its
  // missing Dlt value leaves the daylight name empty.
  reg.write(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Time Zones\\Central European Standard Time",
            "Std", "Central European Standard Time");
  TTimeZoneRecord z = DefaultTimeZone(reg);
  EXPECT_EQ(z.StandardName, "Central European Standard Time");
  EXPECT_EQ(z.DaylightName, ""); // the later key overwrites both names
  EXPECT_EQ(z.DaylightBias, -60);
}

TEST_F(NetTimeRoot, AClockKeptByATimeDaemonIsNeverSetAndAFailedQueryNeither) {
  FakeSystemTime fake;
  fake.synced = true;
  server.script(Answer::Good, serverTime);
  // With a time daemon keeping the clock, the call reports success without sending a single
  // request.
  EXPECT_TRUE(SyncNetTime(fake, zone, server.server(), milliseconds(300), frozen));
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(fake.setsSoFar().empty());

  fake.synced = false;
  server.script(Answer::ZeroTransmit, serverTime);
  EXPECT_FALSE(SyncNetTime(fake, zone, server.server(), milliseconds(300), frozen));
  // Port 0 is refused when the setting is parsed. The call fails and nothing is set.
  EXPECT_FALSE(SyncNetTime(fake, zone, "127.0.0.1:0", milliseconds(300), frozen)); // a malformed setting
  EXPECT_TRUE(fake.setsSoFar().empty());
}

// ---------------------------------------------------------------- the service's timer

class NetTimeService : public NetTimeRoot {
protected:
  // Records an installation in a private work directory and points the time-server setting at this
  // test's responder. It then creates an empty user database and links the engine binary, and adds
  // a child "Ala" with time limits enabled.
  void SetUp() override {
    NetTimeRoot::SetUp();
    std::string work = tmp.str() + "/work/";
    Registry reg;
    RecordInstallation(work, reg);
    reg.createKey(Hive::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrinHM_is1");
    reg.write(Hive::LocalMachine, kSettingsKey, kTimeServerValue, server.server());
    makeDirs(work + "DB");
    {
      TBWSecureFile f(1252, work + "DB/users.dat");
      f.CreateNew(1, 1, "");
    }
    // The reset comes after the installation is recorded and before UsersFileName and
    // SessionTablePath are used below.
    ResetDirsForTesting();
    engineDir = tmp.path() / "engine";
    fs::create_directories(engineDir);
    fs::create_symlink(kstest::binDir() + "/" + kEngineFileName, engineDir / kEngineFileName);
    WriteSessionTable(SessionTablePath(), {});
    TKsUserFile f(UsersFileName(), true);
    auto u = NewDefaultChild();
    u->SetName("Ala");
    u->SetTimeLimitEnabled(true);
    ASSERT_TRUE(f.AddUser(std::move(u)));
    ala = f.FindByName("Ala")->GetId();
    // A set clock moves the fixture's "now", so the pace checks after a sync are measured from the
    // time just set.
    fake->onSet = [this](SysTime t) { setNow(t); };
  }
  void TearDown() override {
    // The service is destroyed before its shared rules block is unlinked, so nothing is still
    // using the block.
    svc.reset();
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    NetTimeRoot::TearDown();
  }

  // Dialogs and termination become no-ops, and the service reads time from the fixture. The clock
  // it sets is the fake, and a 300 ms time-out keeps failing queries short. NtServiceStart reports
  // through started.
  void start() {
    svc = std::make_unique<TKestrinService>(engineDir.string());
    svc->MessageBox = [](const std::string&, const std::string&) {};
    svc->TerminateApplication = [](int) {};
    svc->Now = [this] { return getNow(); };
    svc->SystemClock = fake;
    svc->NetTimeTimeout = milliseconds(300);
    svc->TrayProgram = "/bin/true";
    bool started = false;
    svc->NtServiceStart(started);
    ASSERT_TRUE(started);
  }
  void loginAla() {
    TKsUserFile f(UsersFileName(), true);
    // A logon in session 3 applies Ala's profile. After it the tests find the network-time timer
    // running, unless the timing is switched off.
    svc->SetSessionUser(3, f.FindById(ala), false, "ala", "");
  }
  // One tick, with the main thread's events handled until it has ended.
  void tick() {
    // The query runs off the main thread. Its end is delivered to the main thread as an event, so
    // events must be processed until TimeCheckBusy clears.
    svc->timNetTimeTimer();
    ASSERT_TRUE(kstest::waitUntil([&] {
      QCoreApplication::processEvents();
      return !svc->TimeCheckBusy();
    }));
  }
  void advance(milliseconds d) { setNow(getNow() + d); }
  // now is read by the service, possibly from its query thread, and written by onSet from that
  // thread, hence the lock.
  SysTime getNow() {
    std::lock_guard lock(nowLock);
    return now;
  }
  void setNow(SysTime t) {
    std::lock_guard lock(nowLock);
    now = t;
  }

  fs::path engineDir;
  int32_t ala = 0;
  std::unique_ptr<TKestrinService> svc;
  std::shared_ptr<FakeSystemTime> fake = std::make_shared<FakeSystemTime>();
  std::mutex nowLock;
  SysTime now = Utc(2030, 5, 1, 11, 0, 0);
};

// The timer fires every 10 s. A tick is trusted, with no query, when "now" moved between 8.5 and
// 11.5 s inclusive since the previous tick. Any other step, including a backward one, queries the
// server and sets the clock.
TEST_F(NetTimeService, OnlyATickOffThePaceAsksTheServer) {
  server.script(Answer::Good, serverTime);
  start();
  loginAla();
  EXPECT_TRUE(svc->timNetTime->isActive());
  EXPECT_EQ(svc->timNetTime->interval(), 10000);

  // The first tick always asks, and the clock goes to T3 + delay / 2 (no delay here).
  tick();
  EXPECT_EQ(server.requests(), 1);
  ASSERT_EQ(fake->setsSoFar().size(), 1u);
  EXPECT_EQ(fake->setsSoFar().back(), serverTime);
  EXPECT_TRUE(svc->timNetTime->isActive());

  struct Step {
    const char* what;
    milliseconds after;
    bool asks;
  } steps[] = {
      {"9 s", milliseconds(9000), false},
      {"11 s", milliseconds(11000), false},
      {"8.5 s is still trusted", milliseconds(8500), false},
      {"11.5 s is still trusted", milliseconds(11500), false},
      {"a moment under 8.5 s", milliseconds(8499), true},
      {"a moment over 11.5 s", milliseconds(11501), true},
      {"the clock moved an hour forward", hours(1) + seconds(10), true},
      {"the clock moved an hour back", -hours(1) + seconds(10), true},
  };
  // Steps are measured from the previous tick, not from the last sync, so 9 s and then 11 s both
  // pass. After an asking tick "now" is reset to serverTime, and the next step starts from there.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    int before = server.requests();
    size_t setsBefore = fake->setsSoFar().size();
    advance(s.after);
    tick();
    EXPECT_EQ(server.requests(), before + (s.asks ? 1 : 0));
    EXPECT_EQ(fake->setsSoFar().size(), setsBefore + (s.asks ? 1 : 0));
    EXPECT_TRUE(svc->timNetTime->isActive());
  }
  // The fake reports 60, Warsaw's standard offset, so no zone was ever set.
  EXPECT_TRUE(fake->zones.empty()); // the zone had the right standard time all along
}

TEST_F(NetTimeService, AFailedQueryAsksAgainTenSecondsLater) {
  // A standard offset of -300 differs from Warsaw's 60, so the first tick corrects the zone even
  // though its query fails.
  fake->offset = -300; // New York
  server.script(Answer::None, serverTime);
  start();
  loginAla();
  tick();
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(fake->setsSoFar().empty());
  EXPECT_EQ(fake->zones, std::vector<std::string>{"Europe/Warsaw"}); // put right while asking

  // After a failure, the next regular 10 s tick is not trusted and asks again.
  advance(seconds(10));
  tick();
  EXPECT_EQ(server.requests(), 2);

  server.script(Answer::Good, serverTime);
  advance(seconds(10));
  tick();
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(fake->setsSoFar(), std::vector<SysTime>{serverTime});
  // Once a query succeeds, a 10 s tick is trusted again and sends nothing.
  advance(seconds(10));
  tick();
  EXPECT_EQ(server.requests(), 3);
}

TEST_F(NetTimeService, ATickWhileTheQueryRunsDoesNothingAndTheMainThreadGoesOn) {
  server.script(Answer::Good, serverTime, milliseconds(1000));
  start();
  // Long enough that the 1 s reply, not the time-out, ends this query.
  svc->NetTimeTimeout = milliseconds(20000);
  loginAla();
  svc->timNetTimeTimer();
  EXPECT_TRUE(svc->TimeCheckBusy());
  // The timer is stopped for as long as a query runs. It starts again only once the query has
  // ended.
  EXPECT_FALSE(svc->timNetTime->isActive());
  ASSERT_TRUE(kstest::waitUntil([&] { return server.requests() == 1; }));
  // Another tick, and a refresh of the session, while the server thinks.
  svc->timNetTimeTimer();
  // Neither this second tick nor a refreshed logon starts a second query or restarts the timer
  // while one is in flight.
  loginAla();
  QCoreApplication::processEvents();
  EXPECT_FALSE(svc->timNetTime->isActive());
  EXPECT_TRUE(svc->TimeCheckBusy());
  EXPECT_TRUE(fake->setsSoFar().empty());

  ASSERT_TRUE(kstest::waitUntil([&] {
    QCoreApplication::processEvents();
    return !svc->TimeCheckBusy();
  }));
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(fake->setsSoFar(), std::vector<SysTime>{serverTime});
  EXPECT_TRUE(svc->timNetTime->isActive());
}

TEST_F(NetTimeService, WithoutAutoTimeControlTheClockIsNotWatched) {
  {
    // The setting is saved before the service starts, so the logon that follows never starts the
    // timer.
    TKsHmSettings s({}, Utc(2030, 5, 1, 11, 0, 0));
    s.AutoTimeControl = false;
    s.Save();
  }
  start();
  loginAla();
  EXPECT_FALSE(svc->timNetTime->isActive());
}

TEST_F(NetTimeService, StoppingDoesNotWaitForTheServer) {
  server.script(Answer::None, serverTime);
  start();
  // With an hour's time-out, the test only finishes if the query notices StopWork and ends on its
  // own.
  svc->NetTimeTimeout = hours(1);
  loginAla();
  svc->timNetTimeTimer();
  ASSERT_TRUE(kstest::waitUntil([&] { return server.requests() == 1; }));
  // The query sees the stop and ends instead of waiting out its hour.
  svc->StopWork();
  QCoreApplication::processEvents();
  EXPECT_FALSE(svc->timNetTime->isActive());
}

// ---------------------------------------------------------------- ksctl and the running service

TEST_F(NetTimeRoot, KsctlTimeQuery) {
  auto ksctl = [&](const std::vector<std::string>& args) {
    // KESTRIN_ROOT makes ksctl read and write the test root instead of the machine.
    return kstest::runProgram(kstest::binDir() + "/ksctl", args, "", {"KESTRIN_ROOT=" + root.string()});
  };
  server.script(Answer::Good, Utc(2030, 5, 1, 12, 0, 0));
  auto r = ksctl({"time", "query", server.server()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The time is compared only to the tens of seconds, because the delay adds an unknown number of
  // milliseconds.
  EXPECT_EQ(r.out.rfind("{\"status\":0,\"delayMs\":", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"time\":\"2030-05-01T12:00:0"), std::string::npos) << r.out;

  // The configured server, when none is named.
  Registry().write(Hive::LocalMachine, kSettingsKey, kTimeServerValue, server.server());
  EXPECT_EQ(ksctl({"time", "query"}).exitCode, 0);

  server.script(Answer::None, Utc(2030, 5, 1, 12, 0, 0));
  r = ksctl({"time", "query", server.server(), "--timeout", "200"});
  // A failed query exits 1, with delay 0 and an empty time. A bad port or a zero time-out is
  // refused with exit code 2.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"status\":1,\"delayMs\":0,\"time\":\"\"}\n");
  EXPECT_EQ(ksctl({"time", "query", "127.0.0.1:99999"}).exitCode, 2);
  EXPECT_EQ(ksctl({"time", "query", "--timeout", "0"}).exitCode, 2);
  // It never sets anything.
  EXPECT_FALSE(fs::exists(ClockRecordPath(root)));
}

TEST_F(NetTimeService, TheRunningServiceKeepsTheRootsClockAndZone) {
  if (!HaveZoneInfo()) GTEST_SKIP() << "no time-zone database in " << kZoneInfoDir;
  server.script(Answer::Good, serverTime);
  fs::create_directories(localtime().parent_path());
  fs::create_symlink(std::string(kZoneInfoDir) + "America/New_York", localtime());
  pid_t srv = kstest::startServiceCopy(tmp.path() / "bin", root, tmp.path() / "kssrv.err");
  ASSERT_GT(srv, 0);
  // A logon is a change of the session table the running service sees.
  TBWShareMemClient probe(kCommandChannelSize, kCommandChannelName);
  // The session table is written only once the service answers on its command channel, so it sees
  // the new row as a change.
  ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); }));
  WriteSessionTable(SessionTablePath(), {{3, "3", "ala", ::getuid(), 0, true, true, ":0", "seat0"}});
  // The first tick comes 10 s after the child's profile is applied.
  bool recorded = kstest::waitUntil([&] { return !clockLines().empty(); }, seconds(40));
  ::kill(srv, SIGTERM);
  int st = 0;
  ::waitpid(srv, &st, 0);
  ASSERT_TRUE(recorded) << kstest::readFile(tmp.path() / "kssrv.err");
  std::string first = clockLines().substr(0, clockLines().find('\n'));
  // The server's time plus half a loopback round trip.
  EXPECT_EQ(first.rfind("{\"utc\":\"2030-05-01T12:00:0", 0), 0u) << first;
  // The running service replaced the New York link, which has a different standard offset, with
  // Warsaw.
  EXPECT_EQ(fs::read_symlink(localtime()), fs::path(std::string(kZoneInfoDir) + "Europe/Warsaw"));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

} // namespace
