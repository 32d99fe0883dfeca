// Named channels between processes: shared memory blocks, a robust process-shared
// mutex, and a Unix-domain socket that carries the request and answer signals.
//
// Windows-style names map onto this machine as follows:
//   "Global\X" -> "<prefix>g.X"        (machine-wide)
//   "Local\X"  -> "<prefix>s<sid>.X"   (per login session)
// The prefix depends on the installation root, so that installations (and tests,
// each with its own root) never see each other's channels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

using SessionId = uint32_t;

// The login session of this process (logind: "N" -> N, "cN" -> 0x40000000+N;
// else the owner's display session; else 0).
SessionId currentSessionId();
void setSessionIdForTesting(const SessionId* sid); // nullptr restores the real one

// Prefix of every object name of this installation ("ks." for the root "/",
// "ks<hash of the root>." otherwise), unless a test overrode it.
std::string ipcPrefix();
void setIpcPrefixForTesting(const std::string* prefix);

// Where the channel sockets live: <root>/run/kestrin/ (with a trailing "/").
std::string ipcRunDir();

// The mapped name of a Windows-style object name (no leading "/").
std::string mapName(std::string_view winName, SessionId sid);
std::string mapName(std::string_view winName);

// A POSIX shared-memory block, created or opened, mapped read/write in place.
class SharedBlock {
public:
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  // Creates the block or opens the existing one (grown to `size` when smaller).
  // nullptr when it cannot be created, opened or mapped.
  static std::unique_ptr<SharedBlock> createOrOpen(std::string_view mappedName, size_t size, bool* existed = nullptr);
  // Opens an existing block only.
  static std::unique_ptr<SharedBlock> open(std::string_view mappedName, size_t size);
  // Removes the name (mapped views stay valid).
  static void unlinkName(std::string_view mappedName);
  static bool exists(std::string_view mappedName);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

private:
  SharedBlock() = default;
  static std::unique_ptr<SharedBlock> openImpl(std::string_view name, size_t size, bool create, bool* existed);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// A robust process-shared mutex kept in a small shared block of its own. A lock
// left by a process that died is handed to the next taker as Abandoned, and the
// mutex is usable again.
class NamedMutex {
public:
  enum class Got { Locked, Abandoned, Timeout, Error };
  static std::unique_ptr<NamedMutex> createOrOpen(std::string_view mappedName);
  static std::unique_ptr<NamedMutex> open(std::string_view mappedName);
  ~NamedMutex();
  // max() waits without limit.
  Got lock(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
  void unlock();

private:
  struct Shared;
  explicit NamedMutex(std::unique_ptr<SharedBlock> b);
  static std::unique_ptr<NamedMutex> make(std::unique_ptr<SharedBlock> b);
  std::unique_ptr<SharedBlock> block_;
  Shared* shared_ = nullptr;
};

// Kernel-verified identity of the process that sent a request.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// The server end of a channel's signal socket. Listening on it is the server's
// presence: the kernel stops accepting connections the moment the server dies.
class SignalServer {
public:
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  // nullptr when another live server holds the name or the socket cannot be made.
  static std::unique_ptr<SignalServer> listen(std::string_view mappedName);

  enum class Wait { Request, Stopped, Error };
  // Waits for the next request signal (connections are accepted on the way) or
  // for stop(). On Request, `peer` holds the sender's verified identity.
  Wait waitRequest(PeerCred& peer);
  // Answers the request last returned by waitRequest (wakes that client only).
  void answer();
  // Ends the current or next waitRequest; callable from any thread.
  void stop();

private:
  SignalServer() = default;
  struct Conn {
    int fd;
    PeerCred cred;
  };
  void accept();
  void drop(int fd);
  int listenFd_ = -1, epollFd_ = -1, stopFd_ = -1, presenceFd_ = -1;
  std::string path_;
  std::vector<Conn> conns_;
  int currentFd_ = -1;
  uint8_t currentSeq_ = 0;
};

// The client end: a connection to the server's signal socket.
class SignalClient {
public:
  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // nullptr when no server is listening.
  static std::unique_ptr<SignalClient> connect(std::string_view mappedName);
  // True when a server is listening right now.
  static bool serverPresent(std::string_view mappedName);

  // SendFailed: the signal could not be sent (the server went away before it);
  // Broken: the server went away while the client waited.
  enum class Result { Answered, Timeout, Broken, SendFailed };
  // Signals a request and waits for its answer; max() waits without limit.
  Result request(std::chrono::milliseconds timeout);

private:
  SignalClient() = default;
  bool setTimeout(std::chrono::milliseconds t);
  int fd_ = -1;
  uint8_t seq_ = 0;
  long long timeoutSet_ = -2;
};

// Path of the signal socket of a mapped name.
std::string signalSocketPath(std::string_view mappedName);

} // namespace ks
