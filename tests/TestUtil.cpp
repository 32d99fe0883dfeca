/*
 * Gives tests their surroundings: a throw-away folder, an installation root pointed into it, and
 * ways to run the suite's programs as child processes. runProgram spawns a program with its three
 * standard streams on pipes and collects its output and exit code. startServiceCopy forks the
 * service from a private copy of its binary. runAs forks a child that drops to another uid and
 * sends back its result through a pipe. RootFixture's SetUp and TearDown must pair up, since the
 * process holds a pointer into the fixture between them.
 */
#include "TestUtil.h"

#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Root.h"

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace kstest {

// The pid and a random number keep apart the folders of parallel test processes and of repeated
// runs.
TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("kstest_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void RootFixture::SetUp() {
  root = tmp.path() / "root";
  std::filesystem::create_directories(root);
  // The process keeps a pointer to the member `root`, so TearDown must clear it before the fixture
  // goes. ResetDirsForTesting makes the cached folders follow each change of root.
  ks::setInstallRootForTesting(&root);
  ks::ResetDirsForTesting();
}

void RootFixture::TearDown() {
  ks::setInstallRootForTesting(nullptr);
  ks::ResetDirsForTesting();
}

std::string binDir() {
  // KESTRIN_BIN, when set, wins over the test binary's own folder.
  if (const char* b = std::getenv("KESTRIN_BIN")) return b;
  return ks::exeDir();
}

namespace {
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}
} // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                     const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 actions give the child
  // plain copies on 0, 1 and 2.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  // Extra variables are appended after the inherited environment rather than replacing entries in
  // it.
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent then drops its copies of the child's ends. Then drain sees end of file when the
  // child exits, and the child sees end of input when writer closes in[1].
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  // On a failed spawn the result keeps exitCode -1 and empty output.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  // Input is written, and standard error read, on their own threads while this thread reads
  // standard output, so a child blocked on one full pipe cannot stall the others.
  std::thread writer([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  std::thread errReader([&] { r.err = drain(err[0]); });
  r.out = drain(out[0]);
  errReader.join();
  writer.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its status, and a signal gives 128 plus its number, e.g. SIGKILL (9) gives
  // 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o << bytes;
}

bool waitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts. A
  // zero limit makes it a single call.
  return f();
}

pid_t startServiceCopy(const std::filesystem::path& dir, const std::filesystem::path& root,
                       const std::filesystem::path& errFile) {
  std::filesystem::create_directories(dir);
  std::error_code ec;
  // A failed copy returns -1 before any fork. The engine link is made only when none exists yet,
  // and its failure is ignored.
  std::filesystem::copy_file(binDir() + "/kssrv", dir / "kssrv", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return -1;
  if (!std::filesystem::exists(dir / "libksengine.so"))
    std::filesystem::create_symlink(binDir() + "/libksengine.so", dir / "libksengine.so", ec);
  // Every string the child uses is built before fork.
  std::string prog = (dir / "kssrv").string();
  std::string rootEnv = "KESTRIN_ROOT=" + root.string();
  std::string err = errFile.empty() ? std::string("/dev/null") : errFile.string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::putenv(rootEnv.data());
    ::unsetenv("NOTIFY_SOCKET"); // never tell the test's own service manager anything
    int out = ::open("/dev/null", O_WRONLY);
    int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(errFd, 2);
    ::execl(prog.c_str(), "kssrv", nullptr);
    ::_exit(127);
  }
  // Also -1 when fork fails. A failed exec shows only as the child's exit code 127.
  return pid;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream i(p, std::ios::binary);
  std::ostringstream ss;
  ss << i.rdbuf();
  return ss.str();
}

void makeHomeInstallation(const std::string& work) {
  ks::Registry reg;
  // Paths are formed by appending to `work`, so it must end with "/". The final
  // ResetDirsForTesting makes the process's folders follow the new installation.
  ks::RecordInstallation(work, reg);
  reg.createKey(ks::Hive::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrinHM_is1");
  ks::makeDirs(work + "DB");
  {
    // The inner scope ends the file object before the folders are reset.
    ks::TBWSecureFile f(1252, work + "DB/users.dat");
    f.CreateNew(1, 1, "");
  }
  ks::ResetDirsForTesting();
}

std::optional<std::string> runAs(uid_t uid, const std::function<std::string()>& body) {
  // Only a process with effective uid 0 can switch users.
  if (::geteuid() != 0) return std::nullopt;
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Supplementary groups and the gid are dropped before setuid, because after setuid the child
    // could no longer change them. The single byte "\x01" marks a failed switch.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
      out = "\x01";
    else
      try {
        out = body();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      }
    // _exit keeps the forked copy from running the parent's atexit handlers and static
    // destructors.
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads until end of file, which comes once the child exits, since the parent has closed its own
  // write end.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A body that itself returns exactly "\x01" is also reported as nullopt.
  if (out == "\x01") return std::nullopt;
  return out;
}

} // namespace kstest
