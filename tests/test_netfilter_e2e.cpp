// The network filter loaded into curl and Python (LD_PRELOAD) with the real kssrv
// answering: an installation made by ksctl, a child at the console through the
// file-driven session table, and a small HTTP server on 127.0.0.1 whose sites are
// named through curl's --resolve and the Host header.
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "NetTestServer.h"
#include "TestUtil.h"
#include "TlsTestServer.h"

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

// Python client used by get(): it connects to the URL's address but sends the site name in the
// Host header, so the filter sees the name while the socket goes to 127.0.0.1. It writes the body
// as raw bytes. Only a refused connection becomes "refused" with exit 7, the same code curl gives
// in the refused cases; any other error is raised.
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

// Each test gets a fresh installation with one child, "Jas", whose blocked category is P, a list
// of blocked ports, and URL, word and application databases built from small text files. It also
// gets a running copy of the service. The filter preloaded into a client talks to that service
// over the shared-memory filter channel, so SetUp must finish before any get() call.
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
    // The child's Id is cut out of ksctl's output with a regex; if it is missing, the ASSERT
    // returns from SetUp before childId or id is used.
    std::smatch m;
    std::string added = ksctl({"users", "add", "--name", "Jas"});
    ASSERT_TRUE(std::regex_search(added, m, std::regex("\"Id\":(\\d+)"))) << added;
    childId = std::stoi(m[1]);
    const std::string id = m[1];
    ksctl({"users", "set", id, "BlockedCategories", "P"});
    ksctl({"users", "set", id, "TimeLimitEnabled", "0"});
    // Port 25 and the closedPort server's port are blocked for the child, so a connect to
    // closedPort tests the port rule while http stays reachable.
    ksctl({"users", "set", id, "PortsToBlock", "25," + std::to_string(closedPort.port())});
    const std::string db = (inst / "DB").string() + "/";
    // Each URL line is host, category and a number, tab separated. zakazane.test, the xn-- name
    // and [::1] all get category P, the child's blocked one, and the spelling test aims at these
    // three.
    ksctl({"urls", "build", db + "urls.dat",
           input("urls.tsv", "zakazane.test\tP\t17\nxn--za-6ja4f8n1l.pl\tP\t1\n[::1]\tP\t1\n")});
    // The word "zakazane" in category P; the /split page's second piece contains it, so that piece
    // is cut.
    ksctl({"lists", "build", "words", db + "words.dat", input("words.txt", "zakazane\tP\t0\n")});
    ksctl({"lists", "build", "app", db + "app.dat", input("app.txt", "1\t*/zablokowany-*\n2\t*/wolny-*\n")});
    ResetDirsForTesting(); // this process reads the installation's logs afterwards

    // One session at seat0 for the current uid, under the name jas, so the filtered programs this
    // test starts are treated as the child; the logs show them as "jas".
    WriteSessionTable(root / "run/kestrin/sessions", {{5, "5", "jas", ::getuid(), 0, true, false, "", "seat0"}});
    // The service's stderr goes to kssrv.err, and the ASSERTs below print it when start-up fails.
    srv = kstest::startServiceCopy(tmp.path() / "bin", root, tmp.path() / "kssrv.err");
    ASSERT_GT(srv, 0);
    // Waiting until the filter channel's server answers keeps a test from running before the
    // service can decide connections.
    TBWShareMemClient probe(kFilterChannelSize, kFilterChannelName);
    ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); })) << kstest::readFile(tmp.path() / "kssrv.err");
  }
  // The service is stopped before the rules-version shared block's name is unlinked, so the next
  // test starts without that name left over.
  void TearDown() override {
    stopService();
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    RootFixture::TearDown();
  }

  // The service writes its day records when it stops.
  void stopService() {
    // Tests call this before reading logs, and TearDown calls it again; srv = -1 makes the second
    // call return at once.
    if (srv <= 0) return;
    ::kill(srv, SIGTERM);
    int st = 0;
    ::waitpid(srv, &st, 0);
    srv = -1;
    // Only a clean exit with status 0 passes; a signal death or a non-zero status fails the test
    // and prints the service's stderr.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kstest::readFile(tmp.path() / "kssrv.err");
  }

  // ksctl runs against this test's root through KESTRIN_ROOT. A non-zero exit fails the test
  // without stopping it, reporting the subcommand and stderr, and stdout is returned for parsing.
  std::string ksctl(const std::vector<std::string>& args) {
    auto r = kstest::runProgram(kstest::binDir() + "/ksctl", args, {}, {"KESTRIN_ROOT=" + root.string()});
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  // Writes text to a file under the temporary directory and returns its path for ksctl's build
  // commands.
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
    // Both clients get the filter library through LD_PRELOAD and the same root as the service.
    std::vector<std::string> env{"KESTRIN_ROOT=" + root.string(), "LD_PRELOAD=" + kstest::binDir() + "/libkslsp.so"};
    if (program.find("curl") != std::string::npos)
      return kstest::runProgram(program, {"-sS", "--max-time", "10", "--resolve", host + ":" + port + ":127.0.0.1",
                                          "http://" + host + ":" + port + path},
                                {}, env);
    // Python gets the server's own URL plus a Host header "host:port", so the log shows the same
    // URL for both clients.
    return kstest::runProgram(program, {"-c", kPythonGet, server.url(path), host + ":" + port}, {}, env);
  }

  // A copy of a program under a name the application list blocks (or lets through).
  std::string blockedCopy(const std::string& program, const std::string& prefix = "zablokowany-") {
    // For example, /usr/bin/curl becomes tmp/zablokowany-curl. canonical() resolves symlinks, so
    // the real binary is copied rather than the link.
    fs::path copy = tmp.path() / (prefix + fs::path(program).filename().string());
    fs::copy_file(fs::canonical(program), copy);
    return copy.string();
  }

  // The child's visit log for today. Tests read it only after stopService().
  std::string visitLog() { return kstest::readFile(VisitLogFileName(childId, DayOf(std::chrono::system_clock::now()))); }
  // The search restarts one character past each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  fs::path inst;
  int32_t childId = -1;
  pid_t srv = -1;
  HttpServer http;
  // Its port is in the child's PortsToBlock, so no filtered child program may reach it.
  HttpServer closedPort; // a port the child may not use
};

// Every case in the first test runs once per client, so each expected hit and log count is two.
const char* const kClients[] = {"/usr/bin/curl", "/usr/bin/python3"};

} // namespace

TEST_F(NetFilterE2ETest, PagesAreAllowedBlockedByTheirSiteOrByTheirWordsAndLogged) {
  // Used to build the exact URLs expected in the block page and in the visit log.
  const std::string port = std::to_string(http.port());
  for (std::string client : kClients) {
    SCOPED_TRACE(client);
    // Allowed: byte for byte what the server sent.
    auto allowed = get(client, http, "dozwolone.test", "/page");
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    // The body is compared whole, so a changed or cut byte anywhere fails; only the size is
    // printed.
    EXPECT_TRUE(allowed.out == binaryBody()) << "received " << allowed.out.size() << " bytes";

    // A site of a category the child blocks: the block page naming him and the category.
    auto forbidden = get(client, http, "zakazane.test", "/zdjecia.html");
    EXPECT_EQ(forbidden.exitCode, 0) << forbidden.err;
    // The block page arrives in cp1250 and is converted to UTF-8 before the Polish texts are
    // searched for.
    std::string page = cp1250ToUtf8(forbidden.out);
    EXPECT_NE(page.find("Użytkownik <b>Jas</b>"), std::string::npos) << page;
    EXPECT_NE(page.find("Kategoria: <b>pornografia</b>"), std::string::npos) << page;
    EXPECT_NE(page.find("Adres: http://zakazane.test:" + port + "/zdjecia.html"), std::string::npos) << page;
    EXPECT_EQ(page.find("HTTP/1.0"), std::string::npos) << "the page's header was taken as the answer's";

    // A word the child's category blocks in the second piece of the answer: the first
    // piece arrives, the second is replaced by the header-less page, and the answer ends.
    auto words = get(client, http, "strona.test", "/split");
    EXPECT_EQ(words.exitCode, 0) << words.err;
    // rfind(..., 0) == 0 holds only when the output begins with the unchanged first piece.
    ASSERT_EQ(words.out.rfind(kSplitFirst, 0), 0u) << words.out;
    std::string rest = cp1250ToUtf8(words.out.substr(kSplitFirst.size()));
    EXPECT_NE(rest.find("Dalsza część tej strony została zablokowana"), std::string::npos) << rest;
    EXPECT_NE(rest.find("kategoria: <b>pornografia</b>"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("zakazane</p>"), std::string::npos) << "the blocked piece itself never arrives";
    EXPECT_EQ(rest.find("HTTP/1.0"), std::string::npos) << rest;
  }
  // Two clients each fetched /page and /split; /split reached the server because only its answer's
  // second piece was replaced.
  EXPECT_EQ(http.hits("/page"), 2);
  EXPECT_EQ(http.hits("/zdjecia.html"), 0) << "a blocked request never reaches the server";
  EXPECT_EQ(http.hits("/split"), 2);

  stopService();
  std::string log = visitLog();
  // Each log line holds the user, URL and flags, separated by tabs and ended by CRLF. The allowed,
  // site-blocked and word-blocked cases differ in the third and fourth flag digits and in the
  // trailing category letter.
  struct Line {
    std::string url, flags;
  } lines[] = {{"http://dozwolone.test:" + port + "/page", "0100 "},
               {"http://zakazane.test:" + port + "/zdjecia.html", "0110P"},
               {"http://strona.test:" + port + "/split", "0111P"}};
  for (const auto& l : lines)
    EXPECT_EQ(count(log, "\tjas\t" + l.url + "\t" + l.flags + "\r\n"), 2u) << l.url << "\n" << log;
  // Exactly six lines, two per URL, so nothing else was logged and no visit was logged twice.
  EXPECT_EQ(count(log, "\r\n"), 6u) << log;

  TDayRecord day;
  ASSERT_TRUE(ReadDayRecord(childId, DayOf(std::chrono::system_clock::now()), day));
  // Six requests, matching the six log lines above.
  EXPECT_EQ(day.Requests, 6);
  EXPECT_EQ(day.AlertState, 2);
}

TEST_F(NetFilterE2ETest, ABlockedPortAndABlockedProgramAreRefusedEveryConnect) {
  // Both copies carry the zablokowany- prefix, which the application list puts in class 1.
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
    // The servers are shared by all the cases, so each case checks hits relative to the count
    // before its own run.
    int before = c.server->hits("/page");
    auto r = get(c.program, *c.server, "dozwolone.test", "/page");
    if (c.refused) {
      // The Python script exits 7 only on ConnectionRefusedError, so any other failure shows up
      // here as a different code.
      EXPECT_EQ(r.exitCode, 7) << r.out << r.err; // curl: could not connect; python: refused only
      if (c.program.find("curl") != std::string::npos) {
        EXPECT_NE(r.err.find("Failed to connect"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.out, "refused\n") << r.err;
      }
      // An unchanged hit count shows the connect was refused before any request reached the
      // server.
      EXPECT_EQ(c.server->hits("/page"), before);
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(r.out == binaryBody());
      // This control case shows the refusals above come from the port or program rule and not from
      // the page.
      EXPECT_EQ(c.server->hits("/page"), before + 1);
    }
  }
}

// ---------------------------------------------------------------- HTTPS, spellings, pieces, HTTP/3

namespace {

// Over TLS as a browser does it: the name in the hello, certificate not checked.
const char* kPythonTls = R"(
import socket, ssl, sys
host, port = sys.argv[1], int(sys.argv[2])
ctx = ssl._create_unverified_context()
try:
    t = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10), server_hostname=host)
    t.sendall(b"GET /page HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host.encode())
    data = b""
    while True:
        c = t.recv(65536)
        if not c:
            break
        data += c
    sys.stdout.buffer.write(data.split(b"\r\n\r\n", 1)[1])
except OSError as e:
    print(type(e).__name__); sys.exit(9)
)";

// A ClientHello (with or without a name) written in three pieces on a plain socket.
const char* kPythonHelloInPieces = R"(
import socket, ssl, sys
name, port = sys.argv[1] or None, int(sys.argv[2])
ctx = ssl._create_unverified_context()
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, out, server_hostname=name)
try:
    obj.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = out.read()
s = socket.create_connection(("127.0.0.1", port), timeout=10)
try:
    third = len(hello) // 3
    for piece in (hello[:third], hello[third:2 * third], hello[2 * third:]):
        s.send(piece)
    answer = s.recv(5)
    print("answered" if answer[:1] == b"\x16" else "other")
except ConnectionResetError:
    print("reset")
)";

// One HTTP request written in the way the mode names, to the plain server.
const char* kPythonPieces = R"(
import ctypes, os, socket, sys, tempfile
mode, port, host, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
line = b"GET %s HTTP/1.1\r\n" % path.encode()
headers = b"Host: %s\r\nConnection: close\r\n" % host.encode()
if mode == "big":
    headers += b"X-Pad: " + b"a" * 10000 + b"\r\n"
req = line + headers + b"\r\n"
s = socket.create_connection(("127.0.0.1", port), timeout=10)
try:
    if mode == "byte":
        s.send(req[:1]); s.sendall(req[1:])
    elif mode == "line":
        s.sendall(line); s.sendall(headers + b"\r\n")
    elif mode == "pwritev2":
        os.pwritev(s.fileno(), [req[:3], req[3:10]], -1, os.RWF_DSYNC)
        os.pwritev(s.fileno(), [req[10:]], -1, os.RWF_DSYNC)
    elif mode == "big":
        for i in range(0, len(req), 4000):
            s.sendall(req[i:i + 4000])
    elif mode in ("sendfile", "splice"):
        f = tempfile.TemporaryFile()
        f.write(req); f.flush(); f.seek(0)
        if mode == "sendfile":
            s.sendfile(f)
        else:
            r, w = os.pipe()
            os.splice(f.fileno(), w, len(req))
            os.splice(r, s.fileno(), len(req))
    elif mode == "sendmmsg":
        class iovec(ctypes.Structure):
            _fields_ = [("base", ctypes.c_char_p), ("len", ctypes.c_size_t)]
        class msghdr(ctypes.Structure):
            _fields_ = [("name", ctypes.c_void_p), ("namelen", ctypes.c_uint32), ("iov", ctypes.POINTER(iovec)),
                        ("iovlen", ctypes.c_size_t), ("control", ctypes.c_void_p), ("controllen", ctypes.c_size_t),
                        ("flags", ctypes.c_int)]
        class mmsghdr(ctypes.Structure):
            _fields_ = [("hdr", msghdr), ("len", ctypes.c_uint)]
        parts = [req[:7], req[7:]]
        iovs = [iovec(p, len(p)) for p in parts]
        msgs = (mmsghdr * 2)()
        for i in range(2):
            msgs[i].hdr.iov = ctypes.pointer(iovs[i]); msgs[i].hdr.iovlen = 1
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.sendmmsg(s.fileno(), msgs, 2, 0) != 2:
            print("sendmmsg failed", ctypes.get_errno()); sys.exit(3)
    data = b""
    while True:
        c = s.recv(65536)
        if not c:
            break
        data += c
    sys.stdout.buffer.write(data)
except ConnectionResetError:
    print("reset")
)";

// Tries two ways of sending one datagram, first unconnected sendto and then connect and send. Each
// attempt prints "sent" or "refused", so "refused refused" means both ways were stopped.
const char* kPythonUdp = R"(
import socket, sys
port = int(sys.argv[1])
out = []
for connect in (False, True):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        if connect:
            s.connect(("127.0.0.1", port)); s.send(b"q")
        else:
            s.sendto(b"q", ("127.0.0.1", port))
        out.append("sent")
    except ConnectionRefusedError:
        out.append("refused")
print(" ".join(out))
)";

// The session's notice channel, as the tray serves it.
class NoticeServer {
public:
  // Serves the session's notice channel inside the test process and records the first 32-bit value
  // of each message. The constructor waits until the channel answers, so a notice sent right after
  // construction is not lost.
  NoticeServer() {
    auto server = std::make_unique<TBWShareMemServer>(kNoticeChannelSize, kNoticeChannelName);
    // Runs on the server thread; mx_ guards handles_, which count() reads from the test thread.
    server->OnDataArrived = [this](TBWShareMemServer&, uint8_t* m, uint32_t) {
      std::lock_guard lock(mx_);
      handles_.push_back(GetU32(m, 0));
    };
    thread_ = std::make_unique<TBWShareMemThread>(std::move(server));
    thread_->Resume();
    TBWShareMemClient probe(kNoticeChannelSize, kNoticeChannelName);
    kstest::waitUntil([&] { return probe.ServerRunning(); });
  }
  // Waits for the server thread to finish before the members go away.
  ~NoticeServer() { thread_->WaitFor(); }
  size_t count() {
    std::lock_guard lock(mx_);
    return handles_.size();
  }

private:
  std::mutex mx_;
  std::vector<uint32_t> handles_;
  std::unique_ptr<TBWShareMemThread> thread_;
};

} // namespace

// Adds helpers that run curl over TLS or any Python code under the same filtered environment that
// get() uses.
class NetFilterHttpsTest : public NetFilterE2ETest {
protected:
  std::vector<std::string> filteredEnv() const {
    return {"KESTRIN_ROOT=" + root.string(), "LD_PRELOAD=" + kstest::binDir() + "/libkslsp.so"};
  }
  kstest::RunResult curlTls(const std::string& host, uint16_t port) {
    const std::string p = std::to_string(port);
    // -k skips the certificate check; the decision rests on the server name that --resolve maps to
    // 127.0.0.1.
    return kstest::runProgram("/usr/bin/curl", {"-sS", "-k", "--max-time", "10", "--resolve",
                                                host + ":" + p + ":127.0.0.1", "https://" + host + ":" + p + "/page"},
                              {}, filteredEnv());
  }
  kstest::RunResult python(const std::string& program, const char* code, const std::vector<std::string>& args) {
    std::vector<std::string> a{"-c", code};
    a.insert(a.end(), args.begin(), args.end());
    return kstest::runProgram(program, a, {}, filteredEnv());
  }
};

// The TLS server logs each server name it receives, which lets the test check that blocked names
// never reach it.
TEST_F(NetFilterHttpsTest, HttpsIsDecidedByItsServerNameLoggedAndABlockIsNoticed) {
  // Created before any run, so notices about blocked pages have somewhere to arrive.
  NoticeServer tray;
  kstest::TlsServer tls(tmp.path() / "tls");
  ASSERT_NE(tls.port(), 0);
  const std::string port = std::to_string(tls.port());
  for (bool viaCurl : {true, false}) {
    SCOPED_TRACE(viaCurl ? "curl" : "python");
    auto run = [&](const std::string& host) {
      return viaCurl ? curlTls(host, tls.port()) : python("/usr/bin/python3", kPythonTls, {host, port});
    };
    auto allowed = run("dozwolone.test");
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "tajne-ok");
    // Nothing reaches the server: the hello is never sent, and the program sees a reset.
    size_t notices = tray.count();
    auto forbidden = run("zakazane.test");
    EXPECT_NE(forbidden.exitCode, 0);
    if (viaCurl)
      EXPECT_NE(forbidden.err.find("reset"), std::string::npos) << forbidden.err;
    else
      EXPECT_EQ(forbidden.out, "ConnectionResetError\n") << forbidden.err;
    EXPECT_TRUE(kstest::waitUntil([&] { return tray.count() > notices; })) << "the tray is told why the page failed";
  }
  // A name spelled another way is the same site.
  auto dotted = curlTls("ZAKAZANE.test.", tls.port());
  EXPECT_NE(dotted.exitCode, 0) << dotted.out;

  const std::string seen = tls.log();
  // Two allowed handshakes, one per client. No spelling of the blocked name appears, so its hello
  // never reached the server.
  EXPECT_EQ(count(seen, "sni dozwolone.test\n"), 2u) << seen;
  EXPECT_EQ(seen.find("zakazane"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("ZAKAZANE"), std::string::npos) << seen;

  stopService();
  const std::string log = visitLog();
  // HTTPS visits are logged as the scheme, the name and "/", with no port or path.
  EXPECT_EQ(count(log, "\tjas\thttps://dozwolone.test/\t0100 \r\n"), 2u) << log;
  EXPECT_EQ(count(log, "\tjas\thttps://zakazane.test/\t0110P\r\n"), 3u) << log;
}

TEST_F(NetFilterHttpsTest, AHelloInPiecesIsDecidedOnceAndAHelloWithoutANameByItsAddress) {
  kstest::TlsServer tls(tmp.path() / "tls");
  ASSERT_NE(tls.port(), 0);
  const std::string port = std::to_string(tls.port());
  struct Case {
    std::string name, result;
  } cases[] = {{"dozwolone.test", "answered\n"}, {"zakazane.test", "reset\n"}, {"", "answered\n"}};
  for (const auto& c : cases) {
    auto r = python("/usr/bin/python3", kPythonHelloInPieces, {c.name, port});
    EXPECT_EQ(r.out, c.result) << c.name << ": " << r.err;
  }
  stopService();
  const std::string log = visitLog();
  // One line per case even though each hello was written in three pieces, so the hello is judged
  // once.
  EXPECT_EQ(count(log, "\tjas\thttps://dozwolone.test/\t"), 1u) << log;
  EXPECT_EQ(count(log, "\tjas\thttps://zakazane.test/\t0110P"), 1u) << log;
  EXPECT_EQ(count(log, "\tjas\thttps://127.0.0.1/\t"), 1u) << log;
  EXPECT_EQ(count(log, "\r\n"), 3u) << log;
}

TEST_F(NetFilterHttpsTest, EverySpellingOfAForbiddenHostIsThatHost) {
  const std::string port = std::to_string(http.port());
  // Case, trailing dots, a port, a www prefix, a non-ASCII name, the xn-- form and IPv6 spellings
  // of ::1, all sent as the Host header to the plain server.
  const std::string spellings[] = {"zakazane.test",     "zakazane.test.",      "ZaKaZaNe.TEST",
                                   "zakazane.test.:80", "www.Zakazane.Test.",  "ZAŻÓŁĆ.pl",
                                   "xn--za-6ja4f8n1l.PL.", "[0:0::1]:80",     "[::1]"};
  for (const std::string& host : spellings) {
    auto r = kstest::runProgram("/usr/bin/curl",
                                {"-sS", "--max-time", "10", "-H", "Host: " + host, http.url("/zdjecia.html")}, {},
                                filteredEnv());
    EXPECT_EQ(r.exitCode, 0) << host << ": " << r.err;
    EXPECT_NE(cp1250ToUtf8(r.out).find("Kategoria: <b>pornografia</b>"), std::string::npos) << host << ": " << r.out;
  }
  // The plain name's neighbours are not caught by the spelling rules.
  auto other = kstest::runProgram("/usr/bin/curl", {"-sS", "--max-time", "10", "-H", "Host: zakazane.testy", http.url("/page")},
                                  {}, filteredEnv());
  EXPECT_TRUE(other.out == binaryBody()) << other.err;
  // None of the spellings reached the server.
  EXPECT_EQ(http.hits("/zdjecia.html"), 0);
}

TEST_F(NetFilterHttpsTest, RequestsInPiecesAndFromFilesAreInspectedOnce) {
  const std::string port = std::to_string(http.port());
  // Each mode writes the same request through another call or split; see the Python script.
  const std::string modes[] = {"byte", "line", "big", "sendfile", "splice", "sendmmsg", "pwritev2"};
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    auto allowed = python("/usr/bin/python3", kPythonPieces, {mode, port, "dozwolone.test", "/page"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    // The output includes the response headers, so the body is looked for after the blank line.
    EXPECT_NE(allowed.out.find("\r\n\r\n" + binaryBody()), std::string::npos) << allowed.out.substr(0, 200);
    auto forbidden = python("/usr/bin/python3", kPythonPieces, {mode, port, "zakazane.test", "/zdjecia.html"});
    EXPECT_EQ(forbidden.exitCode, 0) << forbidden.err;
    EXPECT_NE(cp1250ToUtf8(forbidden.out).find("Kategoria: <b>pornografia</b>"), std::string::npos) << forbidden.out;
  }
  // Seven modes, one allowed request each; 14 log lines means one per request, not one per write.
  EXPECT_EQ(http.hits("/page"), 7);
  EXPECT_EQ(http.hits("/zdjecia.html"), 0);
  stopService();
  const std::string log = visitLog();
  EXPECT_EQ(count(log, "\thttp://dozwolone.test/page\t"), 7u) << log;
  EXPECT_EQ(count(log, "\thttp://zakazane.test/zdjecia.html\t0110P"), 7u) << log;
  EXPECT_EQ(count(log, "\r\n"), 14u) << log;
}

TEST_F(NetFilterHttpsTest, Http3IsRefusedToAFilteredProgramAndOtherUdpIsLeftAlone) {
  // A copy with the wolny- prefix falls under application rule class 2.
  const std::string free = blockedCopy("/usr/bin/python3", "wolny-");
  struct Case {
    std::string program;
    int port;
    std::string result;
  } cases[] = {{"/usr/bin/python3", 443, "refused refused\n"},
               {"/usr/bin/python3", 5353, "sent sent\n"},
               {free, 443, "sent sent\n"}}; // unrestricted by an application rule
  for (const auto& c : cases) {
    auto r = python(c.program, kPythonUdp, {std::to_string(c.port)});
    EXPECT_EQ(r.out, c.result) << c.program << " " << c.port << ": " << r.err;
  }
}

TEST_F(NetFilterHttpsTest, ARingOfKernelRequestsIsRefusedToAFilteredProgram) {
  // Tries to create a ring through the raw system call and prints "refused" only for the specific
  // errno below, and "ring" otherwise.
  const char* ring = R"(
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
params = ctypes.create_string_buffer(120)
r = libc.syscall(425, 4, params)  # io_uring_setup
print("refused" if r == -1 and ctypes.get_errno() == 38 else "ring")
)";
  auto plain = kstest::runProgram("/usr/bin/python3", {"-c", ring});
  // Run without the filter first; if the kernel itself gives no ring, the filtered result would
  // prove nothing.
  if (plain.out != "ring\n") GTEST_SKIP() << "no rings on this kernel: " << plain.out << plain.err;
  EXPECT_EQ(python("/usr/bin/python3", ring, {}).out, "refused\n");
  // The wolny- copy still gets its ring, so the refusal depends on the program and its rule.
  EXPECT_EQ(python(blockedCopy("/usr/bin/python3", "wolny-"), ring, {}).out, "ring\n");
}

// The script reads the first answer's headers byte by byte and then exactly Content-Length body
// bytes, so the connection is still open for the second request.
TEST_F(NetFilterHttpsTest, TheNextRequestOnAKeptConnectionIsGatheredAndDecidedToo) {
  // An allowed page kept alive, then a forbidden request on the same connection,
  // its first byte alone.
  auto r = python("/usr/bin/python3", R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"GET /page HTTP/1.1\r\nHost: dozwolone.test\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(1)
length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
body = b""
while len(body) < length:
    body += s.recv(length - len(body))
s.send(b"G")
s.sendall(b"ET /zdjecia.html HTTP/1.1\r\nHost: zakazane.test\r\n\r\n")
rest = b""
while True:
    c = s.recv(65536)
    if not c:
        break
    rest += c
sys.stdout.buffer.write(rest)
)", {std::to_string(http.port())});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(cp1250ToUtf8(r.out).find("Kategoria: <b>pornografia</b>"), std::string::npos) << r.out;
  // The allowed page was served once, and the forbidden request on the same connection never
  // reached the server.
  EXPECT_EQ(http.hits("/page"), 1);
  EXPECT_EQ(http.hits("/zdjecia.html"), 0);
}
