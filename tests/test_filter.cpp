// Filter decisions through the running service: a service object on a test
// installation serves the real channel, and ksfilter (a process of its own, so
// the kernel names it as the sender) asks the questions of the network filter.
#include "Common/BWShareMem.h"
#include "Common/uDBFiles.h"
#include "Common/uFilterEngine.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uUser.h"
#include "DataFixture.h"
#include "TestUtil.h"
#include "platform/DynLib.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/Text.h"
#include "service/uFilterLogic.h"
#include "service/uKestrinService.h"

#include <algorithm>
#include <QCoreApplication>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

using namespace ks;
namespace fs = std::filesystem;

namespace {

int gArgc = 1;
char gArg0[] = "test_filter";
char* gArgv[] = {gArg0, nullptr};
QCoreApplication gApp(gArgc, gArgv);

constexpr SessionId kSession = 3;

// One answer of ksfilter as its fields.
struct Answer {
  std::string line;
  long field(const std::string& name) const {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"" + name + "\":(\\d+)"))) return -1;
    return std::stol(m[1]);
  }
  long verdict() const { return field("verdict"); }
  long status() const { return field("status"); }
  bool has(const std::string& text) const { return line.find(text) != std::string::npos; }
};

std::unique_ptr<TKsUser> Child(const std::string& name, const std::string& password, const std::string& blocked) {
  auto u = NewDefaultChild();
  u->SetName(name);
  if (!password.empty()) u->SetPassword(password);
  TCharSet set;
  EmptySet(set);
  AddMembers(set, blocked);
  u->SetBlockedCategories(set);
  u->SetTimeLimitEnabled(false);
  return u;
}

class FilterTest : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    work = tmp.str() + "/work/";
    kstest::makeHomeInstallation(work);
    makeDirs(work + "Template");
    for (auto& e : fs::directory_iterator(std::string(KESTRIN_DATA_DIR) + "/Template"))
      fs::copy_file(e.path(), work + "Template/" + e.path().filename().string());
    engineDir = tmp.path() / "engine";
    fs::create_directories(engineDir);
    fs::create_symlink(kstest::binDir() + "/" + kEngineFileName, engineDir / kEngineFileName);
    ASSERT_TRUE(engineLib.Open((engineDir / kEngineFileName).string()));
    key = BindEngineKey(engineLib);
    ASSERT_NE(key, nullptr);
    WriteSessionTable(SessionTablePath(), {{kSession, "3", "ala", ::getuid(), 0, true, true, ":0", "seat0"}});
  }
  void TearDown() override {
    svc.reset();
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    RootFixture::TearDown();
  }

  // Ala (password, blocks P, C and F), Ola (no password, blocks nothing) and the parent.
  void addUsers(bool withPasswordless = false, const std::string& alaPorts = {}) {
    TKsUserFile f(UsersFileName(), true);
    auto parent = Child("tata", "tajne", "");
    parent->SetParent(true);
    ASSERT_TRUE(f.AddUser(std::move(parent)));
    auto ala = Child("ala", "x", "PCF");
    ASSERT_TRUE(f.AddUser(std::move(ala)));
    if (withPasswordless) {
      ASSERT_TRUE(f.AddUser(Child("ola", "", "")));
    }
    if (!alaPorts.empty()) {
      TKsUserExtProperty ext(f.FindByName("ala")->GetId());
      ext.PortsToBlock = alaPorts;
      ext.Save();
    }
  }
  int32_t alaId() {
    TKsUserFile f(UsersFileName(), true);
    return f.FindByName("ala")->GetId();
  }

  TUrlRecord rec(const std::string& text, char cat, uint8_t attr) {
    TUrlRecord r;
    key(text.c_str(), r.Key.data());
    r.Category = static_cast<uint8_t>(cat);
    r.Attributes = attr;
    return r;
  }

  void start() {
    svc = std::make_unique<TKestrinService>(engineDir.string());
    svc->MessageBox = [this](const std::string& c, const std::string& t) { messages.push_back(c + "|" + t); };
    svc->TerminateApplication = [](int) {};
    svc->Now = [this] { return now; };
    svc->TickMs = [this] { return tick; };
    bool started = false;
    svc->NtServiceStart(started);
    ASSERT_TRUE(started);
  }

  // Runs one ksfilter process with a sequence of requests (key=value lines).
  std::vector<Answer> seq(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    auto r = kstest::runProgram(kstest::binDir() + "/ksfilter", {"--sequence"}, input,
                                {"KESTRIN_ROOT=" + root.string()});
    std::vector<Answer> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back({l});
    EXPECT_EQ(out.size(), lines.size()) << r.exitCode << r.out << r.err;
    out.resize(lines.size());
    return out;
  }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = tmp.str() + "/" + name;
    kstest::writeFile(p, bytes);
    return p;
  }
  std::string get(const std::string& url) {
    // "http://host/path" -> a request with a Host header.
    std::string rest = url.substr(7);
    size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash), target = slash == std::string::npos ? "/" : rest.substr(slash);
    static int n = 0;
    return "type=5 data=" + file("req" + std::to_string(++n), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }
  std::string chunk(const std::string& text) {
    static int n = 0;
    return "type=6 data=" + file("resp" + std::to_string(++n), text);
  }
  std::string visitLog() {
    if (svc) svc->FlushDayRecords(); // the lines are written after the answers
    return kstest::readFile(VisitLogFileName(alaId(), DayOf(now)));
  }

  std::string work;
  fs::path engineDir;
  DynLib engineLib;
  TEngineKey key = nullptr;
  std::unique_ptr<TKestrinService> svc;
  std::vector<std::string> messages;
  SysTime now = std::chrono::system_clock::now();
  uint32_t tick = 1000000;
};

TEST_F(FilterTest, ProcessesAndConnections) {
  addUsers(false, "25,110");
  WriteRecordList(work + "DB/ip.dat", 8, nullptr, 0);
  std::vector<TInAddrRecord> ips(2);
  ::inet_pton(AF_INET, "10.1.1.1", ips[0].Address.data());
  ips[0].Category = 'P';
  ::inet_pton(AF_INET, "10.2.2.2", ips[1].Address.data());
  ips[1].Category = 'V';
  WriteRecordList(work + "DB/ip.dat", 8, ips.data(), ips.size());
  // A messenger server named in the registry counts as category C.
  Registry().write(Hive::LocalMachine, "Software\\Gadu-Gadu\\Gadu-Gadu\\Messenger", "ServerHost", "10.3.3.3");
  start();

  // Not announced: blocked; a record naming another process than its sender: blocked, no rules version.
  auto unknown = seq({"type=4 addr=10.9.9.9 port=80", "type=2 pid=1 image=/usr/bin/x"});
  EXPECT_EQ(unknown[0].verdict(), 1);
  EXPECT_EQ(unknown[1].verdict(), 1);
  EXPECT_EQ(unknown[1].field("rules_version"), 0);

  auto a = seq({"type=2 image=/usr/bin/anything", "type=4 addr=10.9.9.9 port=110", "type=4 addr=10.9.9.9 port=1100",
                "type=4 addr=10.9.9.9 port=25", "type=4 addr=10.1.1.1 port=80", "type=4 addr=10.2.2.2 port=80",
                "type=4 addr=10.3.3.3 port=80"});
  struct Row {
    size_t i;
    long verdict;
    bool notice;
  } rows[] = {{0, 3, false}, {1, 1, true}, {2, 3, false}, {3, 1, false}, {4, 1, true}, {5, 0, false}, {6, 1, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(a[r.i].line);
    EXPECT_EQ(a[r.i].verdict(), r.verdict); // a listed address of an unblocked category keeps the filter's value (0)
    EXPECT_EQ(a[r.i].field("notice") > 0, r.notice); // a notice of each kind once per process
    EXPECT_EQ(a[r.i].field("rules_version"), svc->RulesVersion());
  }
  EXPECT_EQ(a[0].field("process_class"), 0);
  EXPECT_EQ(a[0].status(), 1);
  {
    std::lock_guard lock(svc->ServiceLock());
    ASSERT_EQ(svc->SessionTable().count(kSession), 1u);
    EXPECT_EQ(svc->SessionTable().at(kSession).ActiveProfile().GetName(), "ala");
    EXPECT_EQ(svc->SessionTable().at(kSession).AccountName, "ala");
  }
}

TEST_F(FilterTest, NobodyLoggedInGetsOneLoginNoticeAndTheParentIsUnrestricted) {
  addUsers(false);
  WriteSessionTable(SessionTablePath(), {{kSession, "3", "gosc", ::getuid(), 0, true, true, ":0", "seat0"}});
  start();
  auto a = seq({"type=2 image=/usr/bin/x", "type=2 image=/usr/bin/x", "type=4 addr=10.9.9.9 port=80"});
  EXPECT_EQ(a[0].verdict(), 1);
  EXPECT_EQ(a[0].status(), 5);
  EXPECT_GT(a[0].field("notice"), 0);
  EXPECT_EQ(a[1].verdict(), 1);
  EXPECT_EQ(a[1].status(), 0); // already told for this process
  EXPECT_EQ(a[2].verdict(), 1);

  // The parent logged in the session: unrestricted.
  {
    TKsUserFile f(UsersFileName(), true);
    svc->SetSessionUser(kSession, f.GetParent(), false, "gosc", "");
  }
  auto p = seq({"type=2 image=/usr/bin/x", "type=4 addr=10.9.9.9 port=25"});
  EXPECT_EQ(p[0].field("process_class"), 2);
  EXPECT_EQ(p[0].verdict(), 2);
  EXPECT_EQ(p[1].verdict(), 2);
}

TEST_F(FilterTest, ApplicationRulesAndCommunicators) {
  addUsers(false);
  std::string ksfilter = fs::canonical(kstest::binDir() + "/ksfilter").string();
  // A communicator is a copy of ksfilter under a messenger's name.
  fs::path messenger = tmp.path() / "pidgin";
  fs::copy_file(ksfilter, messenger);
  struct Case {
    std::string rules;
    long cls;
  } cases[] = {
      {"", 0},
      {"01" + utf8Lower(ksfilter) + "\n", 1},
      {"01*ksf?lter\n", 1},
      {"02*\n01*ksfilter\n", 2}, // scanning stops at the first matching class 2
      {"01*\n00" + utf8Lower(ksfilter) + "\n", 0},  // the exact entry wins over masks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    WriteAppList(work + "DB/app.dat", ParseAppList(c.rules), now);
    start();
    auto a = seq({"type=2 image=/usr/bin/x", "type=4 addr=10.9.9.9 port=80"});
    EXPECT_EQ(a[0].field("process_class"), c.cls) << a[0].line << " / " << a[1].line;
    EXPECT_EQ(a[1].verdict(), c.cls == 1 ? 1 : c.cls == 2 ? 2 : 3);
    if (c.cls == 1) {
      EXPECT_GT(a[0].field("notice"), 0);
    }
    svc.reset();
  }
  // Ala blocks messengers (C): a communicator is blocked from the network.
  WriteAppList(work + "DB/app.dat", {}, now);
  start();
  auto r = kstest::runProgram(messenger.string(), {"--sequence"}, "type=2 image=/x\n", {"KESTRIN_ROOT=" + root.string()});
  EXPECT_NE(r.out.find("\"process_class\":1"), std::string::npos) << r.out << r.err;
}

TEST_F(FilterTest, SiteListsInTheirOrder) {
  addUsers(false);
  // The parent's list (uurls), the shipped update (urlsup) and the shipped list (urls).
  WriteUrlList(work + "DB/uurls.dat", {rec("dozwolona.test", ' ', 0x40), rec("dozwolona.test/ok", ' ', 2 * 4 + 32),
                                        rec("zla.test", 'P', 16 + 2)});
  WriteUrlList(work + "DB/urlsup.dat", {rec("example", 'P', 16 + 1), rec("b.example", ' ', 16 + 2)});
  WriteUrlList(work + "DB/urls.dat",
               {rec("dozwolona.test", 'P', 1), rec("sciezki.test", ' ', 0x40), rec("sciezki.test/a/b", 'P', 1 * 4 + 32),
                rec("przemoc.test", 'V', 16 + 1), rec("zla.test", 'P', 1)});
  start();
  struct Case {
    std::string url;
    long verdict;
    bool page;
  } cases[] = {
      // The last label's suffix entry decides before that of the last two labels.
      {"http://www.b.example/", 1, true},
      {"http://b.example/", 1, true},
      // Allow entries of the parent win over the shipped lists.
      {"http://zla.test/", 2, false},
      {"http://dozwolona.test/ok", 2, false},
      // ... and only there: the shipped deny of the host still holds for its other pages.
      {"http://dozwolona.test/inne", 1, true},
      // Path shortening: /a/b/c/d.html is found as /a/b.
      {"http://sciezki.test/a/b/c/d.html", 1, true},
      {"http://sciezki.test/a/x.html", 3, false},
      // A deny of a category Ala does not block is allowed and logged as a page.
      {"http://przemoc.test/", 3, false},
      // An image nobody lists is allowed by its type.
      {"http://obrazki.test/kot.jpg", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = seq({"type=2 image=/x", get(c.url)});
    EXPECT_EQ(a[1].verdict(), c.verdict) << a[1].line;
    EXPECT_EQ(a[1].status() == 2, c.page) << a[1].line;
    EXPECT_GT(a[1].field("log_end"), a[1].field("log_start"));
  }
  std::string log = visitLog();
  EXPECT_NE(log.find("\tala\thttp://www.b.example/\t0110P\r\n"), std::string::npos) << log;
  // Allowed by the parent: an allowed page, whatever category the entry names.
  EXPECT_NE(log.find("\thttp://zla.test/\t0100P\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\thttp://przemoc.test/\t0100 \r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\thttp://obrazki.test/kot.jpg\t0000 \r\n"), std::string::npos) << log;
}

TEST_F(FilterTest, BlockedPagesVisitLinesAndDayRecords) {
  addUsers(false);
  WriteUrlList(work + "DB/urls.dat", {rec("porno.test", 'P', 1)});
  std::vector<TWordRecord> words(2);
  words[0].SetText("brzydkie");
  words[0].B65 = 'P';
  words[1].SetText("nudne");
  words[1].B65 = 'V'; // Ala does not block V
  WriteRecordList(work + "DB/words.dat", 67, words.data(), words.size());
  start();
  svc->UpdaterAccount = "kestrin-missing";
  int32_t id = alaId();

  // A denied site: block page 0 with its header, filled with Ala's name, the category and the address.
  auto a = seq({"type=2 image=/x", get("http://porno.test/")});
  EXPECT_EQ(a[1].verdict(), 1);
  EXPECT_EQ(a[1].status(), 2);
  EXPECT_TRUE(a[1].has("HTTP/1.0 200 OK\\r\\nContent-Type: text/html")) << a[1].line;
  EXPECT_TRUE(a[1].has("Użytkownik <b>ala</b>")) << a[1].line;
  EXPECT_TRUE(a[1].has("Kategoria: <b>pornografia</b>"));
  EXPECT_TRUE(a[1].has("Adres: http://porno.test/"));
  EXPECT_FALSE(a[1].has("{KSMSG}"));
  auto readDay = [&] {
    svc->FlushDayRecords();
    TDayRecord d;
    EXPECT_TRUE(ReadDayRecord(id, DayOf(now), d));
    return d;
  };
  TDayRecord day = readDay();
  EXPECT_EQ(day.Requests, 1);
  EXPECT_EQ(day.Pages, 1);
  EXPECT_EQ(day.AlertState, 2);

  // The page's picture comes from the product's own host.
  auto pic = seq({"type=2 image=/x", get("http://kestrin.localhost/localfiles/?kestrin.gif")});
  EXPECT_EQ(pic[1].status(), 2);
  EXPECT_TRUE(pic[1].has("Content-Type: image/gif")) << pic[1].line;

  // An allowed image: "0000", one more request, no more pages.
  auto img = seq({"type=2 image=/x", get("http://obrazki.test/kot.jpg")});
  EXPECT_EQ(img[1].verdict(), 2);
  day = readDay();
  EXPECT_EQ(day.Requests, 2);
  EXPECT_EQ(day.Pages, 1);

  // Words in the request's own text.
  auto q = seq({"type=2 image=/x", get("http://szukaj.test/?q=brzydkie+slowa"), get("http://szukaj.test/?q=nudne")});
  EXPECT_EQ(q[1].verdict(), 1);
  EXPECT_EQ(q[1].status(), 2);
  EXPECT_EQ(q[2].verdict(), 3);

  // Words in the response: the first chunk passes, the second is replaced by the
  // header-less page 1, and the line ends in 0111 and the category.
  auto r = seq({"type=2 image=/x", get("http://strona.test/index.html"), chunk("<html>zwykla tresc "),
                chunk("i cos brzydkie</html>")});
  EXPECT_EQ(r[1].verdict(), 3);
  EXPECT_NE(r[2].verdict(), 1);
  EXPECT_EQ(r[2].status(), 0);
  EXPECT_EQ(r[2].field("state"), 2);
  EXPECT_EQ(r[3].verdict(), 1);
  EXPECT_EQ(r[3].status(), 2);
  EXPECT_FALSE(r[3].has("HTTP/1.0")) << r[3].line;
  EXPECT_TRUE(r[3].has("Dalsza część tej strony została zablokowana")) << r[3].line;
  EXPECT_TRUE(r[3].has("http://strona.test/index.html"));
  std::string log = visitLog();
  EXPECT_NE(log.find("\thttp://strona.test/index.html\t0111P\r\n"), std::string::npos) << log;

  // The first response data of the service's run starts the updater as the
  // system account; with no such account nothing starts, as nobody else.
  QCoreApplication::processEvents();
  std::string launches = kstest::readFile(LaunchLogPath());
  EXPECT_EQ(launches.find("ksupdate"), std::string::npos) << launches;
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "KsSrv|Nie można uruchomić programu " + ExeDir() + "ksupdate jako kestrin-missing"),
            1);

  // Response data of a connection whose request was not HTTP is not classified.
  auto n = seq({"type=2 image=/x", "type=6 kind=0 text=brzydkie"});
  EXPECT_EQ(n[1].status(), 0);
  EXPECT_EQ(n[1].field("state"), 2);
}

// A child's program that gives back the log positions of a line the service
// wrote for another request (of another process) marks nothing and raises no alert.
TEST_F(FilterTest, ResponseDataMarksOnlyTheLineWrittenForItsOwnRequest) {
  addUsers(false);
  std::vector<TWordRecord> words(1);
  words[0].SetText("brzydkie");
  words[0].B65 = 'P';
  WriteRecordList(work + "DB/words.dat", 67, words.data(), words.size());
  start();
  auto first = seq({"type=2 image=/x", get("http://dobra.test/strona.html")});
  const long s = first[1].field("log_start"), e = first[1].field("log_end");
  ASSERT_GE(s, 0);
  ASSERT_GT(e, s);
  const std::string line = "\thttp://dobra.test/strona.html\t0100 \r\n";
  ASSERT_NE(visitLog().find(line), std::string::npos) << visitLog();

  // Another process: its own request, then response data carrying the first line's positions.
  auto other = seq({"type=2 image=/x", get("http://inna.test/"),
                    chunk("tresc brzydkie") + " kind=1 log-start=" + std::to_string(s) + " log-end=" + std::to_string(e)});
  EXPECT_EQ(other[2].verdict(), 1) << "the content is still blocked";
  std::string log = visitLog();
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("0111"), std::string::npos) << log;
  svc->FlushDayRecords();
  TDayRecord day;
  ASSERT_TRUE(ReadDayRecord(alaId(), DayOf(now), day));
  EXPECT_EQ(day.AlertState, 0);

  // The same process, with the positions of its own request's line: marked.
  auto own = seq({"type=2 image=/x", get("http://trzecia.test/a.html"), chunk("tresc brzydkie")});
  EXPECT_EQ(own[2].verdict(), 1);
  EXPECT_NE(visitLog().find("\thttp://trzecia.test/a.html\t0111P\r\n"), std::string::npos) << visitLog();
}

TEST_F(FilterTest, TimeRulesBlockAndTheEndOfABlockBumpsTheRulesVersion) {
  addUsers(false);
  {
    TKsUserFile f(UsersFileName(), true);
    TKsUser* ala = f.FindByName("ala");
    ala->SetTimeLimitEnabled(true);
    for (int d = 1; d <= 7; ++d) {
      ala->SetDailyLimit(d, 1440);
      for (int s = 0; s < 48; ++s) ala->SetSlot(d, s, s == 20 ? 1 : 2); // 10:00-10:30 forbidden
    }
    ala->SetWeeklyLimit(10080);
    f.SaveAll();
  }
  now = kstest::LocalMoment(2026, 3, 4, 10, 5);
  start();
  auto blocked = seq({"type=2 image=/x", "type=4 addr=10.9.9.9 port=80"});
  EXPECT_EQ(blocked[0].verdict(), 1);
  EXPECT_EQ(blocked[1].verdict(), 1);
  EXPECT_GT(blocked[0].field("notice"), 0);
  uint32_t before = svc->RulesVersion();
  EXPECT_EQ(blocked[1].field("rules_version"), before);

  now = kstest::LocalMoment(2026, 3, 4, 10, 35);
  auto allowed = seq({"type=2 image=/x", "type=4 addr=10.9.9.9 port=80", "type=4 addr=10.9.9.9 port=80"});
  EXPECT_EQ(allowed[1].verdict(), 3);
  EXPECT_EQ(allowed[0].field("rules_version"), before + 1); // bumped once, when the block ended
  EXPECT_EQ(allowed[2].field("rules_version"), before + 1);

  // Online time: one slot mark for requests within 150 s, another after that.
  int32_t id = alaId();
  auto slotCount = [&] {
    svc->FlushDayRecords();
    TDayRecord d;
    ReadDayRecord(id, DayOf(now), d);
    return std::count(d.Slots.begin(), d.Slots.end(), '1');
  };
  EXPECT_EQ(slotCount(), 1);
  now += std::chrono::minutes(10);
  tick += 100000;
  seq({"type=2 image=/x"});
  EXPECT_EQ(slotCount(), 1);
  tick += 60000;
  seq({"type=2 image=/x"});
  EXPECT_EQ(slotCount(), 2);
}

// Random records straight into the channel from this process: every answer is a
// verdict the filter knows, and the service stays up.
TEST_F(FilterTest, RandomRecordsNeverCrashTheHandler) {
  addUsers(false);
  WriteSessionTable(SessionTablePath(), {{kSession, "3", "ala", ::getuid(), 0, true, true, ":0", "seat0"}});
  start();
  TBWShareMemClient c(kFilterChannelSize, kFilterChannelName);
  c.WaitTime = 5000;
  ASSERT_TRUE(kstest::waitUntil([&] { return c.ServerRunning(); }, std::chrono::seconds(30)));
  std::mt19937 rng(12345);
  std::vector<uint8_t> r(kFilterChannelSize);
  const uint32_t me = static_cast<uint32_t>(::getpid());
  for (int i = 0; i < 400; ++i) {
    for (size_t k = 0; k < 200; ++k) r[k] = static_cast<uint8_t>(rng());
    for (size_t k = 200; k < r.size(); k += 97) r[k] = static_cast<uint8_t>(rng());
    if (i % 2) PutU32(r.data(), frec::Pid, me);
    if (i % 3) PutU32(r.data(), frec::Type, 2 + rng() % 5);
    if (i % 4 == 0) PutU32(r.data(), frec::DataLen, rng() % (frec::DataMax + 100));
    if (i % 5 == 0) r[frec::Kind] = 1;
    PutU32(r.data(), frec::Verdict, 0); // the filter's own preset, kept for types the service does not know
    ASSERT_TRUE(c.Transact(r.data(), static_cast<uint32_t>(r.size()))) << i;
    uint32_t v = GetU32(r.data(), frec::Verdict);
    if (GetU32(r.data(), frec::DataLen) > frec::DataMax) {
      EXPECT_EQ(v, 1u) << i;
    }
    EXPECT_LE(v, 4u) << i;
  }
  // A path without its end, and a data length past the data area: refused, rules version not written.
  for (uint32_t len : {10u, frec::DataMax + 1}) {
    std::fill(r.begin(), r.end(), 'A');
    PutU32(r.data(), frec::Type, 2);
    PutU32(r.data(), frec::Pid, me);
    PutU32(r.data(), frec::DataLen, len);
    PutU32(r.data(), frec::RulesVersion, 0);
    ASSERT_TRUE(c.Transact(r.data(), static_cast<uint32_t>(r.size())));
    EXPECT_EQ(GetU32(r.data(), frec::Verdict), 1u);
    EXPECT_EQ(GetU32(r.data(), frec::RulesVersion), 0u);
  }
  // An untouched well-formed sequence still works afterwards.
  auto a = seq({"type=2 image=/x", "type=4 addr=10.9.9.9 port=80"});
  EXPECT_EQ(a[1].verdict(), 3);
  EXPECT_TRUE(svc->Running());
}

TEST(FilterLogic, MasksExtensionsAndCommunicators) {
  struct MaskCase {
    const char* name;
    const char* mask;
    bool match;
  } masks[] = {{"/usr/bin/firefox", "*fire*", true},   {"/usr/bin/firefox", "*/firefo?", true},
               {"/usr/bin/firefox", "*/[a-f]irefox", true}, {"/usr/bin/firefox", "*/[!f]irefox", false},
               {"/usr/bin/firefox", "/usr/*/chrome", false}, {"a\\b", "a\\b", true},
               {"abc", "a*c*", true},                      {"abc", "a*d", false}};
  for (const auto& m : masks) EXPECT_EQ(MatchesFileMask(m.name, m.mask), m.match) << m.name << " " << m.mask;
  struct ExtCase {
    const char* path;
    const char* ext;
  } exts[] = {{"/a/b.html", "html"}, {"/a/b.phtml", "phtml"}, {"/a/b.abcdef", "abcdef"}, {"/a/b.abcdefg", ""},
              {"/", ""}, {"", ""}};
  for (const auto& e : exts) EXPECT_EQ(PathExtension(e.path), e.ext) << e.path;
  EXPECT_TRUE(IsCommunicator("pidgin"));
  EXPECT_TRUE(IsCommunicator("telegram-desktop"));
  EXPECT_FALSE(IsCommunicator("firefox"));
}

} // namespace

namespace {

// The same through the kssrv program itself.
TEST_F(FilterTest, TheServiceProgramAnswersWithTheBlockPageAndLogsTheVisit) {
  addUsers(false);
  WriteUrlList(work + "DB/urls.dat", {rec("porno.test", 'P', 1)});
  pid_t srv = kstest::startServiceCopy(tmp.path() / "bin", root);
  ASSERT_GT(srv, 0);
  TBWShareMemClient probe(kFilterChannelSize, kFilterChannelName);
  ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); }, std::chrono::seconds(30)));
  auto a = seq({"type=2 image=/x", get("http://porno.test/zdjecia.html")});
  ::kill(srv, SIGTERM);
  int st = 0;
  ::waitpid(srv, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(a[0].field("process_class"), 0);
  EXPECT_EQ(a[1].verdict(), 1);
  EXPECT_EQ(a[1].status(), 2);
  EXPECT_TRUE(a[1].has("Adres: http://porno.test/zdjecia.html")) << a[1].line;
  now = std::chrono::system_clock::now();
  EXPECT_NE(visitLog().find("\tala\thttp://porno.test/zdjecia.html\t0110P\r\n"), std::string::npos) << visitLog();
  TDayRecord day; // written when the service stopped
  ASSERT_TRUE(ReadDayRecord(alaId(), DayOf(now), day));
  EXPECT_EQ(day.Requests, 1);
  EXPECT_EQ(day.AlertState, 2);
}

} // namespace
