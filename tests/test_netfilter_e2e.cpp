// The network filter loaded into curl and Python (LD_PRELOAD) with the real kssrv
// answering: an installation made by ksctl, a child at the console through the
// file-driven session table, and a small HTTP server on 127.0.0.1 whose sites are
// named through curl's --resolve and the Host header.
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "NetTestServer.h"
#include "TestUtil.h"

#include "Common/BWShareMem.h"
#include "platform/Ipc.h"
#include "platform/Sessions.h"
#include "platform/Text.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

using namespace ks;
namespace fs = std::filesystem;

namespace {

using kstest::binaryBody;
using kstest::HttpServer;
using kstest::kSplitFirst;

const char* kPythonGet = R"(
import sys, urllib.error, urllib.request
url, host = sys.argv[1], sys.argv[2]
try:
    req = urllib.request.Request(url, headers={"Host": host})
    with urllib.request.urlopen(req, timeout=10) as r:
        sys.stdout.buffer.write(r.read())
except urllib.error.URLError as e:
    if isinstance(e.reason, ConnectionRefusedError):
        print("refused"); sys.exit(7)
    raise
)";

class NetFilterE2ETest : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    inst = tmp.path() / "inst";
    ksctl({"install", inst.string()});
    // The home edition, whose application rules the service applies.
    ksctl({"registry", "set", "HKEY_LOCAL_MACHINE", "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrinHM_is1",
           "DisplayName", "Kestrin"});
    ksctl({"settings", "set", "AppInternetControl", "1"});
    std::smatch m;
    std::string added = ksctl({"users", "add", "--name", "Jas"});
    ASSERT_TRUE(std::regex_search(added, m, std::regex("\"Id\":(\\d+)"))) << added;
    childId = std::stoi(m[1]);
    const std::string id = m[1];
    ksctl({"users", "set", id, "BlockedCategories", "P"});
    ksctl({"users", "set", id, "TimeLimitEnabled", "0"});
    ksctl({"users", "set", id, "PortsToBlock", "25," + std::to_string(closedPort.port())});
    const std::string db = (inst / "DB").string() + "/";
    ksctl({"urls", "build", db + "urls.dat", input("urls.tsv", "zakazane.test\tP\t17\n")});
    ksctl({"lists", "build", "words", db + "words.dat", input("words.txt", "zakazane\tP\t0\n")});
    ksctl({"lists", "build", "app", db + "app.dat", input("app.txt", "1\t*/zablokowany-*\n")});
    ResetDirsForTesting(); // this process reads the installation's logs afterwards

    WriteSessionTable(root / "run/kestrin/sessions", {{5, "5", "jas", ::getuid(), 0, true, false, "", "seat0"}});
    srv = kstest::startServiceCopy(tmp.path() / "bin", root, tmp.path() / "kssrv.err");
    ASSERT_GT(srv, 0);
    TBWShareMemClient probe(kFilterChannelSize, kFilterChannelName);
    ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); })) << kstest::readFile(tmp.path() / "kssrv.err");
  }
  void TearDown() override {
    stopService();
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    RootFixture::TearDown();
  }

  // The service writes its day records when it stops.
  void stopService() {
    if (srv <= 0) return;
    ::kill(srv, SIGTERM);
    int st = 0;
    ::waitpid(srv, &st, 0);
    srv = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kstest::readFile(tmp.path() / "kssrv.err");
  }

  std::string ksctl(const std::vector<std::string>& args) {
    auto r = kstest::runProgram(kstest::binDir() + "/ksctl", args, {}, {"KESTRIN_ROOT=" + root.string()});
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  std::string input(const std::string& name, const std::string& text) {
    fs::path p = tmp.path() / name;
    kstest::writeFile(p, text);
    return p.string();
  }

  // `program` is curl or python3 (or a copy under another name), filtered, as the child;
  // the site `host` is served by `server`.
  kstest::RunResult get(const std::string& program, const HttpServer& server, const std::string& host,
                        const std::string& path) {
    const std::string port = std::to_string(server.port());
    std::vector<std::string> env{"KESTRIN_ROOT=" + root.string(), "LD_PRELOAD=" + kstest::binDir() + "/libkslsp.so"};
    if (program.find("curl") != std::string::npos)
      return kstest::runProgram(program, {"-sS", "--max-time", "10", "--resolve", host + ":" + port + ":127.0.0.1",
                                          "http://" + host + ":" + port + path},
                                {}, env);
    return kstest::runProgram(program, {"-c", kPythonGet, server.url(path), host + ":" + port}, {}, env);
  }

  // A copy of a program under a name the application list blocks.
  std::string blockedCopy(const std::string& program) {
    fs::path copy = tmp.path() / ("zablokowany-" + fs::path(program).filename().string());
    fs::copy_file(fs::canonical(program), copy);
    return copy.string();
  }

  std::string visitLog() { return kstest::readFile(VisitLogFileName(childId, DayOf(std::chrono::system_clock::now()))); }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  fs::path inst;
  int32_t childId = -1;
  pid_t srv = -1;
  HttpServer http;
  HttpServer closedPort; // a port the child may not use
};

const char* const kClients[] = {"/usr/bin/curl", "/usr/bin/python3"};

} // namespace

TEST_F(NetFilterE2ETest, PagesAreAllowedBlockedByTheirSiteOrByTheirWordsAndLogged) {
  const std::string port = std::to_string(http.port());
  for (std::string client : kClients) {
    SCOPED_TRACE(client);
    // Allowed: byte for byte what the server sent.
    auto allowed = get(client, http, "dozwolone.test", "/page");
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_TRUE(allowed.out == binaryBody()) << "received " << allowed.out.size() << " bytes";

    // A site of a category the child blocks: the block page naming him and the category.
    auto forbidden = get(client, http, "zakazane.test", "/zdjecia.html");
    EXPECT_EQ(forbidden.exitCode, 0) << forbidden.err;
    std::string page = cp1250ToUtf8(forbidden.out);
    EXPECT_NE(page.find("Użytkownik <b>Jas</b>"), std::string::npos) << page;
    EXPECT_NE(page.find("Kategoria: <b>pornografia</b>"), std::string::npos) << page;
    EXPECT_NE(page.find("Adres: http://zakazane.test:" + port + "/zdjecia.html"), std::string::npos) << page;
    EXPECT_EQ(page.find("HTTP/1.0"), std::string::npos) << "the page's header was taken as the answer's";

    // A word the child's category blocks in the second piece of the answer: the first
    // piece arrives, the second is replaced by the header-less page, and the answer ends.
    auto words = get(client, http, "strona.test", "/split");
    EXPECT_EQ(words.exitCode, 0) << words.err;
    ASSERT_EQ(words.out.rfind(kSplitFirst, 0), 0u) << words.out;
    std::string rest = cp1250ToUtf8(words.out.substr(kSplitFirst.size()));
    EXPECT_NE(rest.find("Dalsza część tej strony została zablokowana"), std::string::npos) << rest;
    EXPECT_NE(rest.find("kategoria: <b>pornografia</b>"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("zakazane</p>"), std::string::npos) << "the blocked piece itself never arrives";
    EXPECT_EQ(rest.find("HTTP/1.0"), std::string::npos) << rest;
  }
  EXPECT_EQ(http.hits("/page"), 2);
  EXPECT_EQ(http.hits("/zdjecia.html"), 0) << "a blocked request never reaches the server";
  EXPECT_EQ(http.hits("/split"), 2);

  stopService();
  std::string log = visitLog();
  struct Line {
    std::string url, flags;
  } lines[] = {{"http://dozwolone.test:" + port + "/page", "0100 "},
               {"http://zakazane.test:" + port + "/zdjecia.html", "0110P"},
               {"http://strona.test:" + port + "/split", "0111P"}};
  for (const auto& l : lines)
    EXPECT_EQ(count(log, "\tjas\t" + l.url + "\t" + l.flags + "\r\n"), 2u) << l.url << "\n" << log;
  EXPECT_EQ(count(log, "\r\n"), 6u) << log;

  TDayRecord day;
  ASSERT_TRUE(ReadDayRecord(childId, DayOf(std::chrono::system_clock::now()), day));
  EXPECT_EQ(day.Requests, 6);
  EXPECT_EQ(day.AlertState, 2);
}

TEST_F(NetFilterE2ETest, ABlockedPortAndABlockedProgramAreRefusedEveryConnect) {
  const std::string curlCopy = blockedCopy("/usr/bin/curl"), pythonCopy = blockedCopy("/usr/bin/python3");
  struct Case {
    std::string program;
    HttpServer* server;
    bool refused;
  } cases[] = {
      {"/usr/bin/curl", &closedPort, true},    // the child's blocked port
      {"/usr/bin/python3", &closedPort, true},
      {curlCopy, &http, true},                 // application rule class 1: every port
      {curlCopy, &closedPort, true},
      {pythonCopy, &http, true},
      {"/usr/bin/curl", &http, false},         // the same page for a program without a rule
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " to port " + std::to_string(c.server->port()));
    int before = c.server->hits("/page");
    auto r = get(c.program, *c.server, "dozwolone.test", "/page");
    if (c.refused) {
      EXPECT_EQ(r.exitCode, 7) << r.out << r.err; // curl: could not connect; python: refused only
      if (c.program.find("curl") != std::string::npos) {
        EXPECT_NE(r.err.find("Failed to connect"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.out, "refused\n") << r.err;
      }
      EXPECT_EQ(c.server->hits("/page"), before);
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(r.out == binaryBody());
      EXPECT_EQ(c.server->hits("/page"), before + 1);
    }
  }
}
