// A program that uses no network but every call the network filter wraps,
// from several threads at once, plus fork: loaded with the filter it must
// print the same line and end the same way as without it.
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::atomic<unsigned long> gSum{0};
std::atomic<int> gErrors{0};

void work(int id) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) {
    ++gErrors;
    return;
  }
  int p[2];
  if (::pipe(p) != 0) {
    ++gErrors;
    return;
  }
  for (int i = 0; i < 500; ++i) {
    char msg[64];
    int n = std::snprintf(msg, sizeof msg, "GET /%d/%d HTTP/1.1\r\n\r\n", id, i); // looks like HTTP on purpose
    char buf[64] = {};
    iovec a[2] = {{msg, 4}, {msg + 4, static_cast<size_t>(n - 4)}};
    if (i % 3 == 0) {
      if (::send(sp[0], msg, n, 0) != n || ::recv(sp[1], buf, sizeof buf, 0) != n) ++gErrors;
    } else if (i % 3 == 1) {
      if (::writev(sp[0], a, 2) != n || ::read(sp[1], buf, sizeof buf) != n) ++gErrors;
    } else {
      iovec b{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &b;
      m.msg_iovlen = 1;
      if (::write(p[1], msg, n) != n || ::recvmsg(sp[1], &m, MSG_DONTWAIT) != -1) ++gErrors;
      if (::readv(p[0], &b, 1) != n) ++gErrors;
    }
    if (std::memcmp(buf, msg, n) != 0) ++gErrors;
    for (int k = 0; k < n; ++k) gSum += static_cast<unsigned char>(buf[k]);
    int d = ::dup(sp[0]);
    int d2 = ::dup2(d, d + 50);
    if (d < 0 || d2 < 0) ++gErrors;
    ::close(d2);
    ::close(d);
  }
  ::close(sp[0]);
  ::close(sp[1]);
  ::close(p[0]);
  ::close(p[1]);
}

} // namespace

int main() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(work, i);
  // A fork while the threads run: the child works and ends on its own.
  pid_t child = ::fork();
  if (child == 0) {
    work(99);
    _exit(gErrors.load() == 0 ? 0 : 3);
  }
  for (auto& t : threads) t.join();
  int st = 0;
  if (child < 0 || ::waitpid(child, &st, 0) != child || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ++gErrors;
  std::printf("sum %lu errors %d\n", gSum.load(), gErrors.load());
  return gErrors.load() == 0 ? 0 : 1;
}
