// Named channels across processes: private exchanges, timeouts, dead clients
// and servers, the verified sender, and what other accounts cannot do to them.
#include "Common/BWShareMem.h"
#include "TestUtil.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace ks;
using namespace std::chrono;

namespace {

const char* kName = "Global\\KsTest-Channel";

class ChannelTest : public kstest::RootFixture {};

bool waitUntil(const std::function<bool()>& f, milliseconds limit = milliseconds(5000)) {
  auto until = steady_clock::now() + limit;
  while (steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return f();
}

// A server on its own thread; the handler is given by the test.
struct RunningServer {
  TBWShareMemServer* server;
  std::unique_ptr<TBWShareMemThread> thread;
  RunningServer(uint32_t size, TBWOnDataArrivedServerEvent h, const char* name = kName) {
    auto s = std::make_unique<TBWShareMemServer>(size, name);
    s->OnDataArrived = std::move(h);
    server = s.get();
    thread = std::make_unique<TBWShareMemThread>(std::move(s));
    thread->Resume();
    TBWShareMemClient probe(size, name);
    EXPECT_TRUE(waitUntil([&] { return probe.ServerRunning(); }));
  }
};

// Runs f in a child process; the child's exit code is f's result.
pid_t forkChild(const std::function<int()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = f();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

int waitChild(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void wr32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void echoUpper(TBWShareMemServer&, uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n && p[i]; ++i) p[i] = static_cast<uint8_t>(std::toupper(p[i]));
}

} // namespace

TEST_F(ChannelTest, ClientsInTwoProcessesEachSeeOnlyTheirOwnAnswer) {
  std::atomic<int> inHandler{0}, overlaps{0};
  RunningServer srv(256, [&](TBWShareMemServer&, uint8_t* p, uint32_t n) {
    if (inHandler.fetch_add(1) != 0) overlaps++;
    std::this_thread::sleep_for(milliseconds(1));
    // answer = "re:" + request
    char req[200];
    std::memcpy(req, p, sizeof req);
    req[sizeof req - 1] = 0;
    std::snprintf(reinterpret_cast<char*>(p), n, "re:%s", req);
    inHandler--;
  });
  auto client = [](int who) {
    return [who] {
      TBWShareMemClient c(256, kName);
      c.WaitTime = 5000;
      for (int i = 0; i < 60; ++i) {
        char buf[256] = {};
        std::snprintf(buf, sizeof buf, "client %d request %d pid %d", who, i, static_cast<int>(::getpid()));
        std::string expect = std::string("re:") + buf;
        if (!c.Transact(buf, sizeof buf)) return 2;
        if (expect != buf) return 3;
      }
      return 0;
    };
  };
  pid_t a = forkChild(client(1)), b = forkChild(client(2));
  EXPECT_EQ(waitChild(a), 0);
  EXPECT_EQ(waitChild(b), 0);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(ChannelTest, WaitTimeEndsAWaitForAServerThatNeverAnswers) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  RunningServer srv(64, [&](TBWShareMemServer&, uint8_t*, uint32_t) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
  });
  TBWShareMemClient c(64, kName);
  c.WaitTime = 3000;
  char buf[64] = "x";
  auto t0 = steady_clock::now();
  EXPECT_FALSE(c.Transact(buf, sizeof buf));
  auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  EXPECT_GE(took, 2900);
  EXPECT_LT(took, 6000);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
}

TEST_F(ChannelTest, NoServerFailsAtOnce) {
  TBWShareMemClient c(64, kName);
  EXPECT_FALSE(c.ServerRunning());
  char buf[64] = "x";
  auto t0 = steady_clock::now();
  EXPECT_FALSE(c.Transact(buf, sizeof buf));
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 2500); // at once, not after a wait

  // After a server came and went, likewise.
  {
    RunningServer srv(64, echoUpper);
    EXPECT_TRUE(c.Transact(buf, sizeof buf));
    EXPECT_STREQ(buf, "X");
    srv.thread->WaitFor();
  }
  EXPECT_FALSE(c.ServerRunning());
  t0 = steady_clock::now();
  EXPECT_FALSE(c.Transact(buf, sizeof buf));
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 2500);
}

TEST_F(ChannelTest, AClientKilledWhileHoldingTheMutexDoesNotBlockTheNext) {
  RunningServer srv(64, echoUpper);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t holder = forkChild([&] {
    TBWShareMemClient c(64, kName);
    if (!c.Lock()) return 1;
    char one = 1;
    if (::write(pipefd[1], &one, 1) != 1) return 1;
    ::pause();
    return 0;
  });
  char got = 0;
  ASSERT_EQ(::read(pipefd[0], &got, 1), 1);
  ::kill(holder, SIGKILL);
  waitChild(holder);
  TBWShareMemClient c(64, kName);
  c.WaitTime = 2000;
  char buf[64] = "after";
  EXPECT_TRUE(c.Transact(buf, sizeof buf));
  EXPECT_STREQ(buf, "AFTER");
  EXPECT_TRUE(c.Transact(buf, sizeof buf)); // the mutex is usable again
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST_F(ChannelTest, AServerKilledWithSigkillIsSeenAsAbsent) {
  pid_t server = forkChild([] {
    TBWShareMemServer s(64, kName);
    s.OnDataArrived = echoUpper;
    if (!s.OpenAll()) return 1;
    while (s.WaitForRequest()) {
    }
    return 0;
  });
  TBWShareMemClient c(64, kName);
  c.WaitTime = 3000;
  ASSERT_TRUE(waitUntil([&] { return c.ServerRunning(); }));
  char buf[64] = "alive";
  EXPECT_TRUE(c.Transact(buf, sizeof buf));
  ::kill(server, SIGKILL);
  waitChild(server);
  EXPECT_FALSE(c.ServerRunning());
  TBWShareMemClient fresh(64, kName);
  EXPECT_FALSE(fresh.ServerRunning());
  auto t0 = steady_clock::now();
  EXPECT_FALSE(c.Transact(buf, sizeof buf));     // had a connection
  EXPECT_FALSE(fresh.Transact(buf, sizeof buf)); // had none
  // Not the 3 s wait of either client: the dead server is seen at once.
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 2500);

  // A new server takes the name over; the old client finds it.
  RunningServer srv(64, echoUpper);
  std::strcpy(buf, "again");
  EXPECT_TRUE(c.Transact(buf, sizeof buf));
  EXPECT_STREQ(buf, "AGAIN");
}

TEST_F(ChannelTest, TheServerSeesTheVerifiedSenderNotTheClaimedOne) {
  std::atomic<pid_t> seenPid{0};
  std::atomic<uid_t> seenUid{0};
  std::atomic<uint32_t> claimed{0};
  RunningServer srv(64, [&](TBWShareMemServer& s, uint8_t* p, uint32_t) {
    seenPid = s.Peer().pid;
    seenUid = s.Peer().uid;
    uint32_t v;
    std::memcpy(&v, p, 4);
    claimed = v;
  });
  pid_t child = forkChild([] {
    TBWShareMemClient c(64, kName);
    uint8_t buf[64] = {};
    uint32_t fake = 1; // claims to be init
    std::memcpy(buf, &fake, 4);
    return c.Transact(buf, sizeof buf) ? 0 : 1;
  });
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(claimed.load(), 1u);
  EXPECT_EQ(seenPid.load(), child);
  EXPECT_EQ(seenUid.load(), ::getuid());
}

TEST_F(ChannelTest, RequestsAndAnswersAreCutToTheChannelSize) {
  std::atomic<uint32_t> sizeSeen{0};
  RunningServer srv(16, [&](TBWShareMemServer&, uint8_t* p, uint32_t n) {
    sizeSeen = n;
    std::memset(p, 'a', n);
  });
  TBWShareMemClient c(16, kName);
  std::string big(100, 'z');
  std::vector<char> answer(100, '-');
  ASSERT_TRUE(c.Transact(big.data(), 100, 100, answer.data()));
  EXPECT_EQ(c.BytesWritten(), 16u);
  EXPECT_EQ(c.BytesRead(), 16u);
  EXPECT_EQ(sizeSeen.load(), 16u);
  EXPECT_EQ(std::string(answer.data(), 17), std::string(16, 'a') + "-");

  std::string stream = "a stream longer than sixteen bytes";
  ASSERT_TRUE(c.Transact(stream));
  EXPECT_EQ(stream, std::string(16, 'a'));

  // A client handler may refuse the copy.
  c.OnDataArrived = [](TBWShareMemClient&, uint8_t*, uint32_t, bool& copy) { copy = false; };
  char small[4] = "abc";
  ASSERT_TRUE(c.Transact(small, sizeof small));
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(c.BytesRead(), 0u);
}

TEST_F(ChannelTest, ThreadStopsOnRequestAndASecondServerIsRefused) {
  RunningServer srv(64, echoUpper);
  TBWShareMemServer second(64, kName);
  EXPECT_FALSE(second.OpenAll()); // one server per channel
  EXPECT_TRUE(srv.thread->StopAndWait(2000));
  EXPECT_TRUE(srv.thread->Finished());
  EXPECT_TRUE(srv.server->Terminated());
  TBWShareMemClient c(64, kName);
  EXPECT_FALSE(c.ServerRunning());

  // A thread asked to stop before it ran ends at once.
  auto s = std::make_unique<TBWShareMemServer>(64, kName);
  TBWShareMemThread t(std::move(s));
  t.Terminate();
  t.Resume();
  EXPECT_TRUE(t.StopAndWait(2000));
}

TEST_F(ChannelTest, GlobalAndLocalNamesMapApart) {
  EXPECT_EQ(mapName("Global\\X", 3).substr(ipcPrefix().size()), "g.X");
  EXPECT_EQ(mapName("Local\\X", 3).substr(ipcPrefix().size()), "s3.X");
  EXPECT_EQ(mapName("X", 4).substr(ipcPrefix().size()), "s4.X");
  // Another installation root gives other names.
  std::string mine = ipcPrefix();
  std::filesystem::path other = root / "other";
  ks::setInstallRootForTesting(&other);
  EXPECT_NE(ipcPrefix(), mine);
  ks::setInstallRootForTesting(&root);
}

// ---------------------------------------------------------------- another account

namespace {

constexpr uid_t kNobody = 65534;

// Runs f in a child process as another account (uid and gid 65534, with the
// given supplementary groups). -1 when this process cannot change its uid.
pid_t forkAs(uid_t uid, const std::vector<gid_t>& groups, const std::function<int()>& f) {
  if (::geteuid() != 0) return -1;
  return forkChild([&] {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 90;
    return f();
  });
}

std::string socketOf(const char* name) { return signalSocketPath(mapName(std::string(name) + "_BWEvtSrv")); }

int rawConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A legitimate client in its own process: true when its requests are answered right.
bool othersServed() {
  pid_t p = forkChild([] {
    TBWShareMemClient c(256, kName);
    c.WaitTime = 5000;
    for (int i = 0; i < 20; ++i) {
      char buf[256] = {};
      std::snprintf(buf, sizeof buf, "fine %d", i);
      if (!c.Transact(buf, sizeof buf)) return 1;
      char expect[256] = {};
      std::snprintf(expect, sizeof expect, "FINE %d", i);
      if (std::strcmp(buf, expect) != 0) return 2;
    }
    return 0;
  });
  return waitChild(p) == 0;
}

} // namespace

// What an account can do to other accounts' exchanges: there is no shared block
// to map, read or write, and nothing a client does keeps the server from others.
TEST_F(ChannelTest, AttacksOfAnotherAccountOnTheExchangesOfOthersFail) {
  RunningServer srv(256, echoUpper);
  ASSERT_TRUE(othersServed());
  // Nothing of an exchange is a named object: no block and no mutex to open.
  for (const char* suffix : {"_BWMmf", "_BWMtx"}) EXPECT_FALSE(SharedBlock::exists(mapName(std::string(kName) + suffix)));
  for (auto& e : std::filesystem::directory_iterator("/dev/shm"))
    EXPECT_NE(e.path().filename().string().rfind(ipcPrefix(), 0), 0u) << e.path();

  int ready[2], quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  const std::string path = socketOf(kName);
  auto attacker = [&] {
    ::close(ready[0]);
    ::close(quit[1]);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    int failures = 0;
    auto report = [&](char what) {
      if (::write(ready[1], &what, 1) != 1) ++failures;
      char q;
      if (::read(quit[0], &q, 1) != 1) ++failures;
    };
    // Connect and close at once; and close in the middle of a request.
    for (int i = 0; i < 50; ++i) ::close(rawConnect(path));
    {
      int fd = rawConnect(path);
      uint8_t req[8 + 16] = {1, 0, 0, 0, 16, 0, 0, 0, 'a'};
      (void)!::send(fd, req, sizeof req, MSG_NOSIGNAL);
      ::close(fd);
    }
    report('c');
    // A message shorter than a request: the sender alone is cut off.
    {
      int fd = rawConnect(path);
      (void)!::send(fd, "xyz", 3, MSG_NOSIGNAL);
      char b[16];
      if (::recv(fd, b, sizeof b, 0) != 0) ++failures; // closed by the server: this client gets nothing
      ::close(fd);
    }
    report('g');
    // A request far larger than the channel, with descriptors attached.
    {
      int fd = rawConnect(path);
      std::vector<uint8_t> big(100000, 'q');
      std::memcpy(big.data(), "\x05\0\0\0\0\1\0\0", 8);
      int fds[3] = {0, 1, 2};
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof fds)] = {};
      iovec iov{big.data(), big.size()};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof fds);
      std::memcpy(CMSG_DATA(c), fds, sizeof fds);
      if (::sendmsg(fd, &m, MSG_NOSIGNAL) > 0) {
        uint8_t ans[8 + 300] = {};
        ssize_t n = ::recv(fd, ans, sizeof ans, 0);
        // Answered with the channel's size at most: the request was cut.
        if (n != 8 + 256 || ans[0] != 5 || ans[8] != 'Q') ++failures;
      }
      ::close(fd);
    }
    report('b');
    // Requests by the thousand without reading an answer, and 1,000 idle connections.
    std::vector<int> idle;
    {
      int fd = rawConnect(path);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      uint8_t req[8 + 256];
      std::memset(req, 'f', sizeof req);
      for (int i = 0; i < 5000; ++i) {
        wr32le(req, static_cast<uint32_t>(i));
        if (::send(fd, req, sizeof req, MSG_NOSIGNAL) < 0 && errno != EAGAIN) break;
      }
      idle.push_back(fd);
    }
    for (int i = 0; i < 1000; ++i) {
      int fd = rawConnect(path);
      if (fd < 0) break;
      idle.push_back(fd);
    }
    if (idle.size() < 1001) ++failures;
    report('i');
    for (int fd : idle) ::close(fd);
    return failures;
  };
  pid_t child = forkAs(kNobody, {}, attacker);
  if (child < 0) {
    // Without root the same attacks come from this account: what they must not
    // break does not depend on who sends them.
    std::printf("not root: the attacks run as this account, not as uid %u\n", kNobody);
    child = forkChild(attacker);
  }
  ::close(ready[1]);
  ::close(quit[0]);
  for (char stage : {'c', 'g', 'b', 'i'}) {
    SCOPED_TRACE(std::string("after attack ") + stage);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    EXPECT_EQ(got, stage);
    EXPECT_TRUE(othersServed());
    ASSERT_EQ(::write(quit[1], "q", 1), 1);
  }
  EXPECT_EQ(waitChild(child), 0);
  ::close(ready[0]);
  ::close(quit[1]);
  EXPECT_TRUE(othersServed());
}

TEST_F(ChannelTest, AnAnswerGivenUpNeverLandsInTheNextRequest) {
  RunningServer srv(64, [](TBWShareMemServer&, uint8_t* p, uint32_t n) {
    if (std::strcmp(reinterpret_cast<char*>(p), "slow") == 0) std::this_thread::sleep_for(milliseconds(600));
    std::string a = std::string("re:") + reinterpret_cast<char*>(p);
    std::memset(p, 0, n);
    std::memcpy(p, a.data(), a.size());
  });
  TBWShareMemClient c(64, kName);
  c.WaitTime = 200;
  char buf[64] = "slow";
  EXPECT_FALSE(c.Transact(buf, sizeof buf));
  EXPECT_STREQ(buf, "slow"); // a failed exchange leaves the caller's memory alone
  c.WaitTime = 5000;
  std::strcpy(buf, "second");
  ASSERT_TRUE(c.Transact(buf, sizeof buf)); // the late "re:slow" arrives first and is skipped
  EXPECT_STREQ(buf, "re:second");
  std::strcpy(buf, "third");
  ASSERT_TRUE(c.Transact(buf, sizeof buf));
  EXPECT_STREQ(buf, "re:third");
}

TEST_F(ChannelTest, OneClientsAnswerLeavesNothingForTheNext) {
  // The server's copy is zeroed past each request: a short request never sees,
  // nor gets back, the end of a longer answer given to someone else.
  RunningServer srv(8192, [](TBWShareMemServer&, uint8_t* p, uint32_t n) {
    if (p[0] == 'L') std::memset(p, 'L', n);
    else p[1] = static_cast<uint8_t>(std::count(p, p + n, 0) == n - 1 ? 'z' : 'n');
  });
  TBWShareMemClient a(8192, kName), b(8192, kName);
  std::vector<char> big(8192, 'L');
  ASSERT_TRUE(a.Transact(big.data(), 8192));
  std::string s = "s";
  ASSERT_TRUE(b.Transact(s));
  EXPECT_EQ(s.substr(0, 2), "sz");
  EXPECT_EQ(s, "sz" + std::string(8190, '\0'));
}

TEST_F(ChannelTest, TheServerSeesTheSendersGroupsAndGroupChannelsAdmitOnlyThem) {
  std::atomic<bool> member{false};
  auto s = std::make_unique<TBWShareMemServer>(64, kName);
  s->Access = ChannelAccess::Group;
  s->OnDataArrived = [&](TBWShareMemServer& srv, uint8_t* p, uint32_t) {
    member = srv.Peer().inGroup(channelGroup());
    p[0] = 'y';
  };
  TBWShareMemThread t(std::move(s));
  t.Resume();
  struct stat st{};
  ASSERT_EQ(::stat(socketOf(kName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, channelGroup());
  // The server's own account is admitted.
  TBWShareMemClient own(64, kName);
  char buf[64] = "x";
  EXPECT_TRUE(own.Transact(buf, sizeof buf));

  auto ask = [] {
    TBWShareMemClient c(64, kName);
    c.WaitTime = 3000;
    char b[64] = "x";
    return c.Transact(b, sizeof b) && b[0] == 'y' ? 0 : 1;
  };
  pid_t outsider = forkAs(kNobody, {}, ask);
  if (outsider < 0) GTEST_SKIP() << "needs root to ask as another account";
  EXPECT_EQ(waitChild(outsider), 1);
  EXPECT_EQ(waitChild(forkAs(kNobody, {channelGroup()}, ask)), 0);
  EXPECT_TRUE(member.load());
}

TEST_F(ChannelTest, ASessionsChannelsAreServedOnlyByItsAccount) {
  const SessionId sid = 7;
  const char* name = "Local\\KsTest-Tray";
  uid_t owner = ::geteuid() == 0 ? kNobody : ::geteuid();
  ASSERT_TRUE(prepareSessionChannels(sid, owner, ::geteuid() == 0 ? kNobody : ::getegid()));
  struct stat st{};
  ASSERT_EQ(::stat(sessionChannelDir(sid).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The session's names live in its folder.
  EXPECT_EQ(signalSocketPath(mapName(name, sid)).rfind(sessionChannelDir(sid), 0), 0u);

  auto serve = [&] {
    TBWShareMemServer s(16, name, sid);
    s.OnDataArrived = echoUpper;
    if (!s.OpenAll()) return 1;
    return s.WaitForRequest() ? 0 : 2;
  };
  TBWShareMemClient c(16, name, sid);
  c.WaitTime = 3000;
  if (::geteuid() == 0) {
    // Another account cannot serve the session's names.
    EXPECT_EQ(waitChild(forkAs(kNobody - 1, {}, serve)), 1);
    pid_t tray = forkAs(kNobody, {}, serve);
    ASSERT_TRUE(waitUntil([&] { return c.ServerRunning(); }));
    char buf[16] = "tray";
    EXPECT_TRUE(c.Transact(buf, sizeof buf));
    EXPECT_STREQ(buf, "TRAY");
    EXPECT_EQ(waitChild(tray), 0);
  } else {
    pid_t tray = forkChild(serve);
    ASSERT_TRUE(waitUntil([&] { return c.ServerRunning(); }));
    char buf[16] = "tray";
    EXPECT_TRUE(c.Transact(buf, sizeof buf));
    EXPECT_EQ(waitChild(tray), 0);
  }
  // Another account's folder under the name is replaced, not used.
  ASSERT_TRUE(prepareSessionChannels(sid, ::geteuid(), ::getegid()));
  ASSERT_EQ(::stat(sessionChannelDir(sid).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  removeSessionChannels(sid);
  EXPECT_FALSE(std::filesystem::exists(sessionChannelDir(sid)));
}

TEST_F(ChannelTest, PublishedBlocksAreReadOnlyForReaders) {
  TBWMMF owner(12, "Global\\KsTest-Published");
  ASSERT_TRUE(owner.OpenMapping());
  owner.Memory()[0] = 42;
  std::string shm = "/dev/shm/" + mapName("Global\\KsTest-Published_BWMmf");
  struct stat st{};
  ASSERT_EQ(::stat(shm.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  TBWMMF reader(12, "Global\\KsTest-Published");
  reader.CreateMapping = false;
  ASSERT_TRUE(reader.OpenMapping());
  EXPECT_EQ(reader.Memory()[0], 42);
  // A reader asking for more than there is gets nothing rather than a fault.
  TBWMMF greedy(4096 * 4, "Global\\KsTest-Published");
  greedy.CreateMapping = false;
  EXPECT_FALSE(greedy.OpenMapping());
  if (::geteuid() == 0) {
    // Another account can neither write nor shrink it.
    pid_t p = forkAs(kNobody, {}, [&] { return ::open(shm.c_str(), O_RDWR) < 0 && errno == EACCES ? 0 : 1; });
    EXPECT_EQ(waitChild(p), 0);
  }
  SharedBlock::unlinkName(owner.MappingName());
}

TEST_F(ChannelTest, AnAccountsFloodOfConnectionsCostsItsOwnOldestOnes) {
  ChannelServer::setMaxConnectionsPerUidForTesting(8);
  RunningServer srv(256, echoUpper);
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(rawConnect(socketOf(kName)));
  // The first ones are closed by the server; the newest stay.
  auto closedByServer = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
  };
  EXPECT_TRUE(waitUntil([&] { return closedByServer(fds[0]) && closedByServer(fds[10]); }));
  EXPECT_FALSE(closedByServer(fds[19]));
  // A client of the same account that comes back is served afresh.
  TBWShareMemClient c(256, kName);
  char buf[256] = "again";
  EXPECT_TRUE(c.Transact(buf, sizeof buf));
  EXPECT_STREQ(buf, "AGAIN");
  for (int fd : fds) ::close(fd);
  ChannelServer::setMaxConnectionsPerUidForTesting(0);
}
