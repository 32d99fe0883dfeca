// Named channels between processes: a private connection per client over a
// Unix-domain socket that carries the request and answer bytes and tells the
// server the kernel-verified sender; and read-only published memory blocks.
//
// Windows-style names map onto this machine as follows:
//   "Global\X" -> "<prefix>g.X"        (machine-wide)
//   "Local\X"  -> "<prefix>s<sid>.X"   (per login session)
// The prefix depends on the installation root, so that installations (and tests,
// each with its own root) never see each other's channels.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <optional>
#include <unordered_map>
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

// A POSIX shared-memory block that one process publishes and others read: the
// creator alone may write it (0644); every other party maps it read-only.
class SharedBlock {
public:
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  // Creates the block, or takes over the existing one when it is this process's
  // account's own and writable by nobody else (grown to `size` when smaller);
  // anything else under the name is replaced. Mapped read/write.
  // nullptr when it cannot be created or mapped.
  static std::unique_ptr<SharedBlock> createOrOpen(std::string_view mappedName, size_t size, bool* existed = nullptr);
  // Opens an existing block read-only; nullptr when it is missing or smaller than `size`.
  static std::unique_ptr<SharedBlock> open(std::string_view mappedName, size_t size);
  // Removes the name (mapped views stay valid).
  static void unlinkName(std::string_view mappedName);
  static bool exists(std::string_view mappedName);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool writable() const { return writable_; }

private:
  SharedBlock() = default;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
};

// Kernel-verified identity of the process that sent a request.
struct PeerCred {
  PeerCred() = default;
  PeerCred(pid_t p, uid_t u, gid_t g) : pid(p), uid(u), gid(g) {}
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // Supplementary groups of the connecting process, when it is the sender's
  // account that connected (empty otherwise).
  std::shared_ptr<const std::vector<gid_t>> groups;
  // The sender's group or one of its supplementary groups is g.
  bool inGroup(gid_t g) const;
};

// The group of the suite's administrators ("kestrin"), when the machine has it.
std::optional<gid_t> kestrinGroup();
// The group that restricted channels admit: "kestrin", else this process's own.
gid_t channelGroup();

// Who may connect to a channel: every account, or root, the server's own
// account and the members of channelGroup() (the socket is then 0660).
enum class ChannelAccess { Everyone, Group };

// The server end of a channel. Each client has a connection of its own, and
// its request and answer travel only over it (SOCK_SEQPACKET): no other
// account can see or change them. Listening is the server's presence, held as a
// lock the kernel drops the moment the server dies.
//
// Wire form: request = {u32 sequence, u32 answer bytes wanted} + request bytes;
// answer = {u32 sequence, u32 length} + the answer bytes up to the last non-zero
// byte (the receiver fills the rest with zeros).
class ChannelServer {
public:
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  // nullptr when another live server holds the name or the socket cannot be made.
  static std::unique_ptr<ChannelServer> listen(std::string_view mappedName, uint32_t maxSize,
                                               ChannelAccess access = ChannelAccess::Everyone);

  enum class Wait { Request, Stopped, Error };
  // Waits for the next request of any client (connections are accepted on the
  // way, each ready client is served in turn) or for stop(). On Request,
  // buffer() holds the request followed by zeros, and `peer` the sender's
  // verified identity.
  Wait waitRequest(PeerCred& peer);
  // The server's own copy of the request being handled (maxSize bytes); the
  // handler writes the answer over it.
  uint8_t* buffer() const { return buf_; }
  // Sends the buffer back as the answer to the request last returned by
  // waitRequest. A client that does not take its answers is disconnected.
  void answer();
  // Ends the current or next waitRequest; callable from any thread.
  void stop();
  size_t connections() const { return conns_.size(); }

  // Connections one account may keep open; beyond it, its least recently used
  // one is closed.
  static void setMaxConnectionsPerUidForTesting(size_t n);

private:
  ChannelServer() = default;
  struct Conn {
    PeerCred cred;
    uint64_t lastUse = 0;
  };
  void accept();
  bool admit(int fd, Conn& c);
  void drop(int fd);
  bool dropLeastRecent(uid_t uid, bool anyUid);
  // Zeroes the buffer past `len` and finds how much of it the answer uses.
  void prepare(size_t len);
  size_t measure(bool& touched);
  void release(bool touched);
  void clean();
  int listenFd_ = -1, epollFd_ = -1, stopFd_ = -1, presenceFd_ = -1, spareFd_ = -1;
  uint32_t maxSize_ = 0;
  ChannelAccess access_ = ChannelAccess::Everyone;
  std::string path_;
  std::unordered_map<int, Conn> conns_;
  std::unordered_map<uid_t, size_t> perUid_;
  std::deque<int> ready_;
  uint64_t clock_ = 0;
  int currentFd_ = -1;
  uint32_t currentSeq_ = 0, currentWant_ = 0;
  uint8_t* buf_ = nullptr;
  size_t mapped_ = 0;   // bytes mapped for buf_ (whole pages)
  size_t head_ = 0;     // the first bytes, zeroed by hand; past them pages are given back
  size_t dirty_ = 0;    // bytes of the head that may be non-zero
  bool unclean_ = false; // pages past the head may hold something
};

// The client end: a private connection to the server.
class ChannelClient {
public:
  ~ChannelClient();
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;

  // nullptr when no server is listening.
  static std::unique_ptr<ChannelClient> connect(std::string_view mappedName);
  // True when a server is listening right now.
  static bool serverPresent(std::string_view mappedName);

  // SendFailed: the request could not be sent (the server went away before it);
  // Broken: the server went away while the client waited.
  enum class Result { Answered, Timeout, Broken, SendFailed };
  // Sends len bytes and waits for the answer to this very request (answers to
  // requests given up earlier are skipped). The answer's bytes land in
  // answer[0, *got) with *got <= want; max() waits without limit.
  Result request(const void* data, uint32_t len, uint8_t* answer, uint32_t want, uint32_t* got,
                 std::chrono::milliseconds timeout);

private:
  ChannelClient() = default;
  bool setTimeout(std::chrono::milliseconds t);
  int fd_ = -1;
  uint32_t seq_ = 0;
  long long timeoutSet_ = -2;
};

// Where the sockets of the channels of one login session live, when the service
// prepared them: <run dir>/s<session>/, owned by the session's account.
std::string sessionChannelDir(SessionId sid);
// Makes the session's channel folder, owned by uid:gid and writable by that
// account alone (0755), replacing whatever else was there. False on failure.
bool prepareSessionChannels(SessionId sid, uid_t uid, gid_t gid);
// Removes the session's channel folder (at logoff).
void removeSessionChannels(SessionId sid);

// Path of the socket of a mapped name (in the session's folder for session names).
// A "mapped name" starting with "/" is taken as a path: its socket is that path + ".sock".
std::string signalSocketPath(std::string_view mappedName);

} // namespace ks
