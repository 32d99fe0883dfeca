// The shared-memory channel across processes: serialised clients, timeouts,
// dead clients and servers, and the verified sender.
#include "Common/BWShareMem.h"
#include "TestUtil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
