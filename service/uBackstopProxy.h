// The backstop's transparent proxy: the packet filter sends a filtered account's
// new connections to ports 80 and 443 here. Each is taken apart from the kernel's
// facts (original destination, owning account and socket), its first bytes are
// gathered and handed to the decision, and then it is either joined to its real
// destination (relayed in the kernel with splice) or answered and closed.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ks {

struct TProxiedConnection {
  sockaddr_storage Destination{}; // where the program wanted to go
  uint16_t DestinationPort = 0;
  std::string DestinationText;    // "10.0.0.1" or "2001:db8::1"
  uid_t Uid = static_cast<uid_t>(-1);
  ino_t Inode = 0;                // the program's socket
};

struct TProxyVerdict {
  enum Kind { Allow, Answer, Reset } What = Allow;
  std::string Response; // Answer: sent before the connection closes
};

// Decides a connection from its facts and its first bytes (an HTTP request head
// or a TLS ClientHello, or whatever came within the wait). Called on the
// connection's own thread.
using TProxyDecision = std::function<TProxyVerdict(const TProxiedConnection&, std::string_view firstBytes)>;
// Says when the first bytes are enough to decide (nullopt: wait for more).
using TProxyGatherDone = std::function<bool(std::string_view bytes)>;

class TBackstopProxy {
public:
  TBackstopProxy(TProxyDecision decide, TProxyGatherDone enough);
  ~TBackstopProxy();
  // Listens on 127.0.0.1 and ::1 at one port the kernel picks; false with the reason.
  bool Start(std::string* error);
  void Stop();
  uint16_t Port() const { return port_; }
  // Connections at work now (for tests and the status).
  int Active() const { return active_; }

  // The most bytes gathered before deciding, and how long the program may take to send them.
  size_t GatherMax = 16384;
  int GatherWaitMs = 5000;
  // The most connections one account may hold through the proxy at once.
  int PerAccountLimit = 512;

private:
  void AcceptLoop();
  void Serve(int client);
  bool Facts(int client, TProxiedConnection& c);

  TProxyDecision decide_;
  TProxyGatherDone enough_;
  int listen4_ = -1, listen6_ = -1, wake_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::mutex m_;
  std::map<uid_t, int> perAccount_;
  // The sockets of connections at work, shut down at Stop so that no relay outlives the proxy.
  std::set<int> live_;
  void Track(int fd, bool on);
};

// The owner (uid and socket inode) of the TCP connection from `local` to
// `remote`, asked of the kernel (sock_diag). False when no such socket exists.
bool TcpSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& uid, ino_t& inode);

// A process of `uid` that holds the socket `inode` (looked up in /proc; the
// processes in `hint` first); 0 when none does.
pid_t SocketProcess(uid_t uid, ino_t inode, const std::vector<pid_t>& hint = {});

} // namespace ks
