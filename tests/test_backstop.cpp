// The service's packet-filter table, in a network namespace of the test's own:
// what a filtered account's connections meet, and that nothing else changes.
#include "TestUtil.h"

#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "platform/DateTime.h"
#include "platform/PacketFilter.h"
#include "platform/Sessions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>
#include <string>

namespace fs = std::filesystem;

using namespace ks;

namespace {

// Uids for the runAs helper: kChild is the filtered account, and it is the uid of Jas's session in
// the service tests; kOther is an account no rule names.
constexpr uid_t kChild = 65534, kOther = 65533;
// An address of the namespace that is not loopback: the redirect leaves 127/8 alone.
constexpr const char* kSiteAddr = "10.77.0.1";
// The IPv6 site address, put on loopback as a /128.
constexpr const char* kSiteAddr6 = "fd00:77::1";

// A listening TCP socket on addr:port (port 0: any); its port in *port.
int Listen(const char* addr, uint16_t* port) {
  // SO_REUSEADDR lets the fixed ports be bound again right after an earlier case closes them.
  // Returns -1 if bind or listen fails; otherwise writes back the port actually bound, so port 0
  // yields the port the kernel chose.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Whether a connection is waiting on the listening socket (taken and closed). A
// connect returns after the handshake, so a connection that came is queued by then.
bool Arrived(int listenFd) {
  // With a zero timeout only a connection that is already queued counts, so the caller's connect
  // must have returned first.
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  int c = ::accept(listenFd, nullptr, nullptr);
  if (c >= 0) ::close(c);
  return c >= 0;
}

// A TCP connect to addr:port from `localPort` (0: any): 0 or the errno.
int Connect(const char* addr, uint16_t port, uint16_t localPort = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A fixed local port lets the connection match a mark that MarkDecided set for that source port.
  // If binding it fails, its errno is returned without connecting.
  if (localPort) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(localPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      int e = errno;
      ::close(fd);
      return e;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // errno is read before close, so close cannot overwrite it.
  int e = rc == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// A UDP datagram to addr:port and a wait for the refusal: 0 when nothing refused it.
int SendUdp(const char* addr, uint16_t port) {
  // On a connected UDP socket a refusal comes back as an error on a later recv. The wait lasts at
  // most 300 ms, and only a recv error counts, so silence or a reply both give 0.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  int e = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::send(fd, "q", 1, 0) != 1) e = errno;
  if (!e) {
    pollfd p{fd, POLLIN | POLLERR, 0};
    char b;
    if (::poll(&p, 1, 300) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) < 0) e = errno;
  }
  ::close(fd);
  return e;
}

// Moves this test's process into a network namespace of its own with loopback
// up and kSiteAddr on it; false with the reason where that cannot be done.
bool EnterOwnNetwork(std::string& why) {
  // unshare gives the test process a fresh network namespace, so the rules it applies cannot touch
  // the host's.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    why = std::string("needs a network namespace of its own (root): ") + std::strerror(errno);
    return false;
  }
  // A fresh namespace starts with loopback down and no addresses. The site addresses go on lo, so
  // connections to them stay inside the namespace without being 127/8, which the redirect leaves
  // alone.
  auto up = kstest::runProgram("/usr/sbin/ip", {"link", "set", "lo", "up"});
  auto addr = kstest::runProgram("/usr/sbin/ip", {"addr", "add", std::string(kSiteAddr) + "/32", "dev", "lo"});
  auto addr6 = kstest::runProgram("/usr/sbin/ip", {"addr", "add", std::string(kSiteAddr6) + "/128", "dev", "lo"});
  if (up.exitCode != 0 || addr.exitCode != 0 || addr6.exitCode != 0) {
    why = "no ip program here: " + up.err + addr.err;
    return false;
  }
  // Available explains in why when the kernel cannot take the table.
  if (!MakePacketFilter("kestrin")->Available(&why)) {
    why = "no nftables in this kernel: " + why;
    return false;
  }
  return true;
}

class Backstop : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    // Skipped rather than failed where the namespace or nftables cannot be had.
    if (!EnterOwnNetwork(why)) GTEST_SKIP() << why;
    filter = MakePacketFilter("kestrin");
  }
  std::unique_ptr<PacketFilter> filter;
};

// An installation with the child Jas (blocked port 8080) logged in as kChild,
// the backstop turned on for it, and the real service.
class BackstopService : public kstest::RootFixture {
protected:
  // The ksctl steps run in order: install, add Jas as user 0, block port 8080 and category P for
  // him, build the URL database listing zakazane.test under P, and turn Backstop on.
  void SetUp() override {
    RootFixture::SetUp();
    std::string why;
    if (!EnterOwnNetwork(why)) GTEST_SKIP() << why;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"install", (tmp.path() / "inst").string()},
             {"users", "add", "--name", "Jas"},
             {"users", "set", "0", "PortsToBlock", "8080"},
             {"users", "set", "0", "BlockedCategories", "P"},
             {"urls", "build", (tmp.path() / "inst/DB/urls.dat").string(), UrlList()},
             {"registry", "set", "HKEY_LOCAL_MACHINE", kSettingsKey, "Backstop", "1"}}) {
      auto r = ksctl(args);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // An empty session table before the service starts, so nobody is logged on.
    WriteSessionTable(Sessions(), {});
    // The listener takes Jas's blocked port 8080 on kSiteAddr; Refused probes it.
    uint16_t port = 8080;
    listener = Listen(kSiteAddr, &port);
    ASSERT_GE(listener, 0);
  }
  void TearDown() override {
    // SIGKILL stops a service a test left running at once; Stop does nothing when none runs.
    Stop(SIGKILL);
    if (listener >= 0) ::close(listener);
    // Unlinks the shared block named after kRulesVersionName, so the next test does not start with
    // it.
    SharedBlock::unlinkName(mapName(std::string(kRulesVersionName) + "_BWMmf", 0));
    RootFixture::TearDown();
  }
  kstest::RunResult ksctl(const std::vector<std::string>& args) {
    // KESTRIN_ROOT points ksctl at the fixture's root.
    return kstest::runProgram(kstest::binDir() + "/ksctl", args, {}, {"KESTRIN_ROOT=" + root.string()});
  }
  fs::path Sessions() const { return root / "run/kestrin/sessions"; }
  std::string UrlList() {
    kstest::writeFile(tmp.path() / "urls.tsv", "zakazane.test\tP\t17\n");
    return (tmp.path() / "urls.tsv").string();
  }
  // Starts kssrv; once it serves, Jas logs on in a session of kChild.
  bool Start() {
    WriteSessionTable(Sessions(), {});
    srv = kstest::startServiceCopy(tmp.path() / "bin", root, tmp.path() / "kssrv.err");
    // The probe watches the filter channel. Start waits up to 30 s for the server to answer there
    // before logging Jas on.
    TBWShareMemClient probe(kFilterChannelSize, kFilterChannelName);
    if (srv <= 0 || !kstest::waitUntil([&] { return probe.ServerRunning(); }, std::chrono::seconds(30))) return false;
    // Only then does a session appear: id 5, user jas, uid kChild, on seat0.
    WriteSessionTable(Sessions(), {{5, "5", "jas", kChild, 0, true, false, "", "seat0"}});
    return true;
  }
  void Stop(int sig) {
    // Reaps the process, so no zombie is left, and marks the service as stopped with -1.
    if (srv <= 0) return;
    ::kill(srv, sig);
    int st = 0;
    ::waitpid(srv, &st, 0);
    srv = -1;
  }
  // Whether `uid`'s connection to the listener on kSiteAddr:8080 is refused (one
  // that gets through is taken off the listener's queue).
  bool Refused(uid_t uid = kChild) {
    // Connects as uid. A successful connect whose connection never reached the listener returns
    // "lost", which counts as not refused.
    auto out = kstest::runAs(uid, [&] {
      int e = Connect(kSiteAddr, 8080);
      if (e == 0 && !Arrived(listener)) return std::string("lost");
      return std::to_string(e);
    });
    // A failed runAs also counts as not refused.
    return out && *out == std::to_string(ECONNREFUSED);
  }
  std::string ServiceErrors() { return kstest::readFile(tmp.path() / "kssrv.err"); }
  pid_t srv = -1;
  int listener = -1;
};

} // namespace

// Root is in Filtered and has port 25, yet the exact texts checked below show it in neither set.
// Uid 1002 is not filtered, so its port 22 is left out, and port 0 of uid 1001 is dropped as well.
TEST(BackstopScript, RootIsNeverFilteredAndEmptySetsStayValid) {
  BackstopRules r;
  r.Filtered = {0, 1001};
  r.BlockedPorts = {{0, {25}}, {1001, {6667, 0}}, {1002, {22}}};
  r.ProxyPort = 4000;
  std::string s = BackstopScript(r);
  EXPECT_NE(s.find("elements = { 1001 }"), std::string::npos) << s;
  EXPECT_NE(s.find("elements = { 1001 . 6667 }"), std::string::npos) << "only filtered accounts' ports:\n" << s;
  EXPECT_NE(s.find("redirect to :4000"), std::string::npos);
  // Empty rules give a script with no element lists and no redirect.
  std::string empty = BackstopScript(BackstopRules{});
  EXPECT_EQ(empty.find("elements"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("redirect"), std::string::npos) << "no proxy, nothing diverted";
}

TEST_F(Backstop, AFilteredAccountMeetsTheProxyAndItsRefusalsAndNobodyElseDoes) {
  // The site listens on 80, the proxy on a free loopback port, and the blocked port's server on
  // 8080. loop takes loopback port 80 to show that loopback traffic is left alone.
  uint16_t sitePort = 80, proxyPort = 0, blockedPort = 8080;
  int site = Listen(kSiteAddr, &sitePort);
  int proxy = Listen("127.0.0.1", &proxyPort);
  int blocked = Listen(kSiteAddr, &blockedPort);
  ASSERT_GE(site, 0);
  ASSERT_GE(proxy, 0);
  ASSERT_GE(blocked, 0);
  uint16_t local = 0;
  // Sets local to 80 and passes its address in one expression.
  int loop = Listen("127.0.0.1", &(local = 80)); // loopback is never diverted
  ASSERT_GE(loop, 0);

  BackstopRules rules;
  rules.Filtered = {kChild};
  rules.ProxyPort = proxyPort;
  rules.BlockedPorts = {{kChild, {8080}}};
  std::string err;
  ASSERT_TRUE(filter->Apply(rules, &err)) << err;

  // arriveAt indexes fds below. A negative port means the same port number on 127.0.0.1.
  struct Case {
    uid_t uid;
    const char* what;
    int port;
    int expect;    // the connect's errno
    int arriveAt;  // 0: site, 1: proxy, 2: blocked port's server, 3: loopback, -1: nowhere
  } cases[] = {
      {kChild, "web port goes to the proxy", 80, 0, 1},
      {kChild, "blocked port is refused", 8080, ECONNREFUSED, -1},
      {kChild, "loopback is left alone", -80, 0, 3},
      {kOther, "another account reaches the site", 80, 0, 0},
      {kOther, "another account reaches the port", 8080, 0, 2},
      {0, "root reaches the site", 80, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const char* to = c.port < 0 ? "127.0.0.1" : kSiteAddr;
    uint16_t port = static_cast<uint16_t>(c.port < 0 ? -c.port : c.port);
    auto out = kstest::runAs(c.uid, [&] { return std::to_string(Connect(to, port)); });
    // For root the connect is made here, in this process, and its result replaces the one from
    // runAs.
    if (c.uid == 0) out = std::to_string(Connect(to, port));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::to_string(c.expect));
    int fds[] = {site, proxy, blocked, loop};
    // Exactly one listener, or none for -1, must hold a queued connection. Arrived also empties
    // the queue for the next case.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Arrived(fds[i]) ? 1 : 0, i == c.arriveAt ? 1 : 0) << "listener " << i;
  }

  auto udp = kstest::runAs(kChild, [] { return std::to_string(SendUdp(kSiteAddr, 443)); });
  ASSERT_TRUE(udp);
  EXPECT_NE(*udp, "0") << "QUIC of a filtered account is refused";
  auto udpOther = kstest::runAs(kOther, [] { return std::to_string(SendUdp(kSiteAddr, 443)); });
  ASSERT_TRUE(udpOther);
  // Nobody listens there, so the kernel itself refuses: what counts is that it was sent.
  EXPECT_TRUE(*udpOther == "0" || *udpOther == std::to_string(ECONNREFUSED)) << *udpOther;

  // A connection the in-process filter decided goes straight to the site.
  in_addr siteAddr{};
  ::inet_pton(AF_INET, kSiteAddr, &siteAddr);
  // Marks source port 40999 towards the site's IPv4 address, passed as its 4 raw bytes, on port
  // 80. The next call gives a 16-byte address, the IPv6 form.
  ASSERT_TRUE(filter->MarkDecided(40999, std::string(reinterpret_cast<const char*>(&siteAddr), 4), 80, 30, &err)) << err;
  ASSERT_TRUE(filter->MarkDecided(40999, std::string(16, '\x20'), 443, 30, &err)) << "IPv6: " << err;
  // Connecting from source port 40999 matches the mark, so the connection reaches the site
  // listener and not the proxy.
  auto decided = kstest::runAs(kChild, [] { return std::to_string(Connect(kSiteAddr, 80, 40999)); });
  ASSERT_TRUE(decided);
  EXPECT_EQ(*decided, "0");
  EXPECT_TRUE(Arrived(site));
  EXPECT_FALSE(Arrived(proxy));
  for (int fd : {site, proxy, blocked, loop}) ::close(fd);
}

TEST_F(Backstop, OnlyItsOwnTableIsMadeChangedAndRemoved) {
  // A second table under another name stands for rules that are not the service's own.
  auto other = MakePacketFilter("someone_else");
  std::string err;
  BackstopRules theirs;
  theirs.Filtered = {4242};
  ASSERT_TRUE(other->Apply(theirs, &err)) << err;

  BackstopRules rules;
  rules.Filtered = {kChild};
  rules.ProxyPort = 4000;
  EXPECT_FALSE(filter->Exists());
  ASSERT_TRUE(filter->Apply(rules, &err)) << err;
  rules.Filtered = {kChild, kOther}; // a second login replaces the content
  ASSERT_TRUE(filter->Apply(rules, &err)) << err;
  EXPECT_TRUE(filter->Exists());
  EXPECT_TRUE(other->Exists());
  ASSERT_TRUE(filter->Remove(&err)) << err;
  EXPECT_FALSE(filter->Exists());
  EXPECT_TRUE(filter->Remove(&err)) << "removing a missing table is no error: " << err;
  EXPECT_TRUE(other->Exists()) << "another table survives every step";
}

// In turn: the table appears once Jas logs on, is made again after being removed, follows logoff
// and logon, survives SIGKILL and goes with SIGTERM.
TEST_F(BackstopService, TheTableFollowsTheChildSurvivesACrashAndGoesWithACleanStop) {
  const auto wait = std::chrono::seconds(30);
  ASSERT_TRUE(Start()) << ServiceErrors();
  // The wait is needed because the table comes only after the service sees the session.
  ASSERT_TRUE(kstest::waitUntil([&] { return Refused(); }, wait)) << "the child's blocked port\n" << ServiceErrors();
  EXPECT_FALSE(Refused(kOther)) << "another account reaches the port";
  auto status = ksctl({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_NE(status.out.find("\"Running\":true"), std::string::npos) << status.out;
  // The status output is JSON; the filtered uid appears as a string.
  EXPECT_NE(status.out.find("\"FilteredUids\":\"65534\""), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"Backstop\":\"on\""), std::string::npos) << status.out;

  // Somebody flushes the machine's rules: the next logon's installation check makes the table again.
  ASSERT_TRUE(MakePacketFilter("kestrin")->Remove(nullptr));
  WriteSessionTable(Sessions(), {{5, "5", "jas", kChild, 0, true, false, "", "seat0"},
                                 {6, "6", "ola", kOther, 0, false, false, "", "seat0"}});
  EXPECT_TRUE(kstest::waitUntil([&] { return Refused(); }, wait)) << ServiceErrors();
  EXPECT_NE(ServiceErrors().find("made again"), std::string::npos) << ServiceErrors();

  // The child logs off: the port opens.
  WriteSessionTable(Sessions(), {});
  // With no sessions left, the port is reachable again.
  EXPECT_TRUE(kstest::waitUntil([&] { return !Refused(); }, wait));
  WriteSessionTable(Sessions(), {{5, "5", "jas", kChild, 0, true, false, "", "seat0"}});
  ASSERT_TRUE(kstest::waitUntil([&] { return Refused(); }, wait));

  // Killed: the child stays filtered.
  Stop(SIGKILL);
  // After SIGKILL the table stays and the child is still refused, while status reports the service
  // as not running.
  EXPECT_TRUE(MakePacketFilter("kestrin")->Exists());
  EXPECT_TRUE(Refused());
  EXPECT_NE(ksctl({"status"}).out.find("\"Running\":false"), std::string::npos);

  // Started again and stopped cleanly: the table is gone and the port open.
  ASSERT_TRUE(Start()) << ServiceErrors();
  ASSERT_TRUE(kstest::waitUntil([&] { return Refused(); }, wait));
  // SIGTERM lets the service remove its table on the way out.
  Stop(SIGTERM);
  EXPECT_FALSE(MakePacketFilter("kestrin")->Exists());
  EXPECT_FALSE(Refused());
}

TEST_F(BackstopService, AnInstallationWithoutItRunsAsBeforeAndSaysWhy) {
  // Backstop is turned off before the start. Waiting until FilteredUids lists Jas shows the
  // service has taken his session, so the reason and the missing table are checked at a settled
  // point.
  ASSERT_EQ(ksctl({"registry", "set", "HKEY_LOCAL_MACHINE", kSettingsKey, "Backstop", "0"}).exitCode, 0);
  ASSERT_TRUE(Start()) << ServiceErrors();
  std::string out;
  ASSERT_TRUE(kstest::waitUntil([&] {
    out = ksctl({"status"}).out;
    return out.find("\"FilteredUids\":\"65534\"") != std::string::npos;
  }, std::chrono::seconds(30))) << out << ServiceErrors();
  EXPECT_NE(out.find("\"Backstop\":\"off: turned off for this installation\""), std::string::npos) << out;
  EXPECT_FALSE(MakePacketFilter("kestrin")->Exists());
  EXPECT_FALSE(Refused());
}

namespace {

// The sites of the namespace: ports 80 and 443 of kSiteAddr answer every
// connection with a short page once they have its first bytes.
class Sites {
public:
  // Binds 80 and 443 on kSiteAddr and 80 on kSiteAddr6, keeping only the sockets that worked, then
  // starts the thread that serves them. Up holds only when all three were bound.
  Sites() {
    for (uint16_t p : {80, 443}) {
      uint16_t port = p;
      int fd = Listen(kSiteAddr, &port);
      if (fd >= 0) fds_.push_back(fd);
    }
    // The IPv6 site, port 80.
    int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(80);
    ::inet_pton(AF_INET6, kSiteAddr6, &sa.sin6_addr);
    if (::bind(fd6, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd6, 16) == 0) fds_.push_back(fd6);
    else ::close(fd6);
    // Started after fds_ is complete, because Run reads fds_ without a lock.
    thread_ = std::thread([this] { Run(); });
  }
  ~Sites() {
    // Run polls with a 50 ms timeout, so it sees stop_ within about that long and join returns.
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  bool Up() const { return fds_.size() == 3; }
  int Hits() const { return hits_; }

private:
  void Run() {
    while (!stop_) {
      pollfd p[3];
      // A missing socket gets -1, which poll skips.
      for (size_t i = 0; i < 3; ++i) p[i] = {i < fds_.size() ? fds_[i] : -1, POLLIN, 0};
      if (::poll(p, 3, 50) <= 0) continue;
      for (auto& q : p) {
        if (!(q.revents & POLLIN)) continue;
        int c = ::accept(q.fd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        pollfd r{c, POLLIN, 0};
        // A connection counts as a hit only if it sends bytes within 2 s. One that sends nothing,
        // or closes, is closed without counting.
        if (::poll(&r, 1, 2000) == 1 && ::recv(c, buf, sizeof buf, 0) > 0) {
          ++hits_;
          const char reply[] = "HTTP/1.0 200 OK\r\n\r\nstrona";
          ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
        ::close(c);
      }
    }
  }
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
};

} // namespace

// Programs the in-process filter never sees: statically linked, raw system calls.
TEST_F(BackstopService, AStaticProgramIsDecidedLoggedAndBlockedLikeAnyOther) {
  Sites sites;
  ASSERT_TRUE(sites.Up());
  ResetDirsForTesting(); // this process reads the child's visit log
  ASSERT_TRUE(Start()) << ServiceErrors();
  // Refused shows the table is in place before the static program runs.
  ASSERT_TRUE(kstest::waitUntil([&] { return Refused(); }, std::chrono::seconds(30))) << ServiceErrors();
  const std::string fetch = kstest::binDir() + "/kstest_static_fetch";
  // exit is the program's status: 0 when something came back, 56 when nothing did. reached says
  // whether a site counted a hit. shown must appear in the output, and the empty string always
  // matches. Blocked HTTP gets a reply carrying the URL without reaching the site; blocked TLS
  // gets nothing; the other account reaches the forbidden site.
  struct Case {
    uid_t uid;
    const char *proto, *host;
    int exit;
    bool reached;
    const char* shown; // a piece of what the program got back
  } cases[] = {
      {kChild, "http", "dozwolone.test", 0, true, "strona"},
      {kChild, "http", "zakazane.test", 0, false, "http://zakazane.test/"},
      {kChild, "tls", "zakazane.test", 56, false, ""},
      {kChild, "tls", "dozwolone.test", 0, true, "strona"},
      {kOther, "http", "zakazane.test", 0, true, "strona"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proto) + " " + c.host + " as " + std::to_string(c.uid));
    const int before = sites.Hits();
    auto out = kstest::runAs(c.uid, [&] {
      // Port 80 for http and 443 for tls. The exit code comes first, on its own line, before the
      // output.
      auto r = kstest::runProgram(fetch, {c.proto, kSiteAddr, std::string(c.proto) == "http" ? "80" : "443", c.host});
      return std::to_string(r.exitCode) + "\n" + r.out;
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->substr(0, out->find('\n')), std::to_string(c.exit)) << *out;
    EXPECT_NE(out->find(c.shown), std::string::npos) << *out;
    // Comparing the hit count before and after tells whether this case reached a site.
    EXPECT_EQ(sites.Hits() - before, c.reached ? 1 : 0);
  }
  // The child's lines, each once; the other account's visit is nobody's business.
  const std::string logFile = VisitLogFileName(0, DayOf(std::chrono::system_clock::now()));
  std::string log;
  // The wait's result is not checked; if the line never comes, the counts below fail instead.
  kstest::waitUntil([&] {
    log = kstest::readFile(logFile);
    return log.find("https://zakazane.test/") != std::string::npos;
  });
  // Counts matches, including overlapping ones, by restarting one character past each.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // Each of the child's three visits is logged once. The tabs around each URL keep the http and
  // https lines apart.
  EXPECT_EQ(count("\thttp://dozwolone.test/\t"), 1u) << log;
  EXPECT_EQ(count("\thttp://zakazane.test/\t"), 1u) << log;
  EXPECT_EQ(count("\thttps://zakazane.test/\t"), 1u) << log;

  // A program with the in-process filter is decided there, and only there.
  for (const std::string site : {"filtrowane.test", "filtrowane6.test"}) {
    SCOPED_TRACE(site);
    const bool v6 = site == "filtrowane6.test";
    // The IPv6 URL puts the address in brackets; curl's -g stops it treating them as a glob.
    const std::string url = v6 ? std::string("http://[") + kSiteAddr6 + "]/" : std::string("http://") + kSiteAddr + "/";
    auto curl = kstest::runAs(kChild, [&] {
      // LD_PRELOAD loads the in-process filter into curl. The Host header names the site because
      // the URL holds only the address.
      auto r = kstest::runProgram("/usr/bin/curl", {"-sS", "-g", "--max-time", "10", "-H", "Host: " + site, url}, {},
                                  {"KESTRIN_ROOT=" + root.string(), "LD_PRELOAD=" + kstest::binDir() + "/libkslsp.so"});
      return std::to_string(r.exitCode) + "\n" + r.out + r.err;
    });
    ASSERT_TRUE(curl);
    EXPECT_EQ(curl->substr(0, curl->find('\n')), "0") << *curl;
    std::string after;
    const std::string line = "\thttp://" + site + "/\t";
    kstest::waitUntil([&] {
      after = kstest::readFile(logFile);
      return after.find(line) != std::string::npos;
    });
    size_t lines = 0;
    for (size_t at = after.find(line); at != std::string::npos; at = after.find(line, at + 1)) ++lines;
    // Exactly one line: the visit the in-process filter decided must not be logged again.
    EXPECT_EQ(lines, 1u) << after;
  }
}
