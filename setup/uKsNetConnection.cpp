/*
 * Runs the client side of the typed-packet TCP connection on the caller's thread. Connect or
 * Attach opens a nonblocking socket, and ConnectionMade resets all per-connection state.
 * ProcessMessages polls, reads into FRecv, parses at most one frame per turn and hands it to
 * Dispatch, which answers requests itself or passes file packets to the transfer methods. An
 * outgoing file waits in FOutFiles, moves to FOfferedFiles while its offer is unanswered, then
 * returns to the front of FOutFiles while its parts go out one per acknowledgement; incoming files
 * live in FInFiles. FPending counts unanswered requests and transfers, and the idle check uses it
 * to decide whether a quiet connection is closed.
 */
#include "setup/uKsNetConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace ks::net {

namespace {

// Clamps the remaining time to 0..INT_MAX so it can serve as a poll timeout; a deadline already
// passed gives 0, and poll then returns at once.
int MsUntil(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(std::min<long long>(d, INT_MAX));
}

// A linear search by file id; returns end() when no record in the list has that id.
std::list<TKsNetFileInfoRec>::iterator FindFile(std::list<TKsNetFileInfoRec>& list, uint16_t id) {
  return std::find_if(list.begin(), list.end(), [id](const TKsNetFileInfoRec& r) { return r.Pkt.FileId == id; });
}

// Strips spaces, tabs, CR and LF at both ends, e.g. "  a b \n" gives "a b"; an all-blank string
// gives an empty one.
std::string Trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// "key : value" of the first processor in /proc/cpuinfo.
std::string CpuField(const std::string& cpuinfo, const std::string& key) {
  // The first line whose trimmed text before the colon equals `key` wins, so later processors'
  // blocks are never read; empty when no line matches.
  std::istringstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos && Trim(line.substr(0, colon)) == key) return Trim(line.substr(colon + 1));
  }
  return {};
}

// The first snprintf only measures the length n; the second writes into a string of n characters,
// and the size + 1 lets snprintf put its terminator at out[n], which std::string provides. A
// negative n gives an empty string.
std::string Format(const char* fmt, auto... args) {
  int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

} // namespace

// Gives a "System" line only when uname succeeds and a "Procesor" line only when cpuinfo names a
// vendor or model, so the text can hold two lines, one, or nothing.
TPktGetCompInfoAns LocalCompInfo() {
  TPktGetCompInfoAns ans;
  std::vector<std::string> lines;
  struct utsname u {};
  if (::uname(&u) == 0) {
    unsigned major = 0, minor = 0, patch = 0;
    // A release such as "6.8.0-45-generic" gives 6, 8 and 0; any field sscanf cannot read stays 0.
    std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch);
    ans.Win32MajorVersion = major;
    ans.Win32MinorVersion = minor;
    ans.Win32BuildNumber = patch;
    std::string name = u.sysname;
    std::ifstream os("/etc/os-release");
    for (std::string line; std::getline(os, line);) {
      // The last PRETTY_NAME line wins. When the value starts with a quote, its first and last
      // characters are dropped. Without os-release the kernel's sysname stays the name.
      if (line.rfind("PRETTY_NAME=", 0) == 0) {
        name = line.substr(12);
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) name = name.substr(1, name.size() - 2);
      }
    }
    lines.push_back(Format("System: %s %s Wersja: %d.%d, Build: %x, ServicePack: %s %s", name.c_str(), u.release,
                           static_cast<int>(major), static_cast<int>(minor), patch, "", ""));
  }
  std::ifstream cpu("/proc/cpuinfo");
  std::string cpuinfo((std::istreambuf_iterator<char>(cpu)), std::istreambuf_iterator<char>());
  std::string vendor = CpuField(cpuinfo, "vendor_id"), model = CpuField(cpuinfo, "model name");
  if (!vendor.empty() || !model.empty()) {
    // atof of an empty field gives 0, so a missing "cpu MHz" reports 0 MHz.
    int mhz = static_cast<int>(std::atof(CpuField(cpuinfo, "cpu MHz").c_str()));
    // The surrounding spaces make " mmx " match a whole flag even at either end of the list, and
    // never a flag that only starts with those letters.
    std::string flags = " " + CpuField(cpuinfo, "flags") + " ";
    bool mmx = flags.find(" mmx ") != std::string::npos, sse = flags.find(" sse ") != std::string::npos;
    // Both flags give "MMX, SSE", only SSE gives "SSE", neither gives nothing.
    lines.push_back(Format("Procesor: %s, %s, %d MHz %s%s", vendor.c_str(), model.c_str(), mhz, mmx ? "MMX" : "",
                           sse ? (mmx ? ", SSE" : "SSE") : ""));
  }
  // Lines are joined with CRLF, with no separator before the first.
  for (size_t i = 0; i < lines.size(); ++i) ans.CompInfo += (i ? "\r\n" : "") + lines[i];
  return ans;
}

TKsNetConnection::TKsNetConnection() = default;

// FDestroying is set before Close, so the Close triggers no owner callbacks: Log, Notify and
// OnDisconnected all check it.
TKsNetConnection::~TKsNetConnection() {
  FDestroying = true;
  Close();
}

void TKsNetConnection::Log(const std::string& text) {
  if (OnLog && !FDestroying) OnLog(text);
}

// Every socket error also closes, so files in flight fail and OnDisconnected fires.
void TKsNetConnection::SocketError(const std::string& what, int err) {
  Log("WinsockError: " + what + ": " + std::strerror(err));
  Close();
}

// Each send and each received chunk moves the idle deadline one time-out ahead.
void TKsNetConnection::RestartIdleTimer() { FIdleDue = Clock::now() + std::chrono::milliseconds(FTimeOut); }

bool TKsNetConnection::Connect() {
  if (Connected()) return true;
  int port = 0;
  try {
    size_t used = 0;
    // The `used` check rejects trailing characters, e.g. "80x" stops after 2 of 3 characters and
    // is refused, as is any value outside 1..65535.
    port = std::stoi(Port, &used);
    if (used != Port.size() || port <= 0 || port > 65535) throw std::invalid_argument(Port);
  } catch (const std::exception&) {
    Log("WinsockError: invalid port '" + Port + "'");
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, Addr.c_str(), &sa.sin_addr) != 1) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Addr is tried as a dotted IPv4 address first; only otherwise is it resolved, IPv4 only.
    // Names longer than 253 characters are refused before the resolver is asked.
    if (Addr.empty() || Addr.size() > 253 || ::getaddrinfo(Addr.c_str(), nullptr, &hints, &res) != 0 || !res) {
      Log("WinsockError: host '" + Addr + "' not found");
      return false;
    }
    // Only the first resolved address is tried.
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log(std::string("WinsockError: socket: ") + std::strerror(errno));
    return false;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno != EINPROGRESS) {
    Log(std::string("WinsockError: connect: ") + std::strerror(errno));
    ::close(fd);
    return false;
  }
  // With EINPROGRESS the connect finishes in the background. Poll waits for writability up to the
  // time-out, restarting on EINTR with the time left, and SO_ERROR then holds the outcome; a poll
  // timeout is reported as ETIMEDOUT.
  if (rc != 0) {
    auto due = Clock::now() + std::chrono::milliseconds(FTimeOut);
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, MsUntil(due))) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (n <= 0) {
      err = n == 0 ? ETIMEDOUT : errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      Log(std::string("WinsockError: connect: ") + std::strerror(err));
      ::close(fd);
      return false;
    }
  }
  // The descriptor is stored only after success, so Connected() stays false on every failure path
  // and the socket is closed there.
  FSocket = fd;
  ConnectionMade();
  return true;
}

// Any current socket is closed first, so its files fail. The new descriptor is made nonblocking
// because the loop expects EAGAIN rather than blocking. Close will close it later.
void TKsNetConnection::Attach(int fd) {
  Close();
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  FSocket = fd;
  ConnectionMade();
}

// Clears everything a previous socket may have left. The file-id sequence restarts, so the next
// file sent gets id 1. The peer address stays empty when getpeername fails.
void TKsNetConnection::ConnectionMade() {
  FPending = 0;
  FNextFileId = 0;
  FReceivedAny = false;
  FAnswerArrived = false;
  FRecv.clear();
  FOutFiles.clear();
  FInFiles.clear();
  FOfferedFiles.clear();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char text[INET_ADDRSTRLEN] = "";
  if (::getpeername(FSocket, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  FPeerAddr = text;
  int sndbuf = kSocketSendBuffer;
  ::setsockopt(FSocket, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // Every send is a whole frame, written out at once.
  int one = 1;
  ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The idle timer starts here, so a peer that never sends is closed after one time-out
  // (FReceivedAny stays false).
  RestartIdleTimer();
  if (OnConnected) OnConnected();
}

// Does nothing when already closed, so calling it twice has no further effect. Each list is
// swapped into a local before its owners are notified, so their callbacks see it already empty.
// Finished files keep Done and all others become Failed.
void TKsNetConnection::Close() {
  if (FSocket < 0) return;
  ::close(FSocket);
  FSocket = -1;
  FRecv.clear();
  // Every file in flight fails, and its owner hears of it.
  for (auto* list : {&FOutFiles, &FOfferedFiles, &FInFiles}) {
    std::list<TKsNetFileInfoRec> files;
    files.swap(*list);
    for (auto& rec : files) {
      if (rec.State != TKsFileState::Done) rec.State = TKsFileState::Failed;
      Notify(rec);
    }
  }
  FPending = 0;
  if (OnDisconnected && !FDestroying) OnDisconnected();
}

// SHUT_WR tells the peer nothing more will come. Incoming bytes are read and discarded until the
// peer closes, an error occurs or `ms` pass, and then the socket is closed.
void TKsNetConnection::CloseGracefully(int ms) {
  if (FSocket < 0) return;
  ::shutdown(FSocket, SHUT_WR);
  auto due = Clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (FSocket >= 0) {
    pollfd p{FSocket, POLLIN, 0};
    int n = ::poll(&p, 1, MsUntil(due));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t r = ::recv(FSocket, buf, sizeof buf, 0);
    if (r <= 0 && !(r < 0 && errno == EINTR)) break; // the peer has closed (or failed)
  }
  Close();
}

// The body is the serialized object (empty without one) plus `extra`. The length check comes
// before anything is written, so an overlong packet is refused while the connection stays open.
bool TKsNetConnection::SendPacket(uint16_t type, const TKsPacketObj* obj, std::string_view extra) {
  if (FSocket < 0) return false;
  std::string object = obj ? SerializePacket(*obj) : std::string();
  if (object.size() + extra.size() > kMaxPktBody) {
    Log("Packet " + std::to_string(type) + " too long to send");
    return false;
  }
  // Header, object and extra bytes in one buffer, written out at once.
  std::string frame = EncodeFrame(type, {});
  uint32_t len = static_cast<uint32_t>(object.size() + extra.size());
  // EncodeFrame with an empty body gives only the header, and bytes 4..7 are then overwritten with
  // the real body length, lowest byte first; e.g. 300 gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  frame.reserve(kPktHeaderSize + len);
  frame += object;
  frame.append(extra);
  RestartIdleTimer();
  size_t sent = 0;
  // One deadline covers the whole frame. Partial writes resume from `sent`, and EAGAIN waits for
  // writability. When poll reports nothing ready, the send fails as ETIMEDOUT and the connection
  // closes. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
  auto due = Clock::now() + std::chrono::milliseconds(FTimeOut);
  while (sent < frame.size()) {
    ssize_t n = ::send(FSocket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{FSocket, POLLOUT, 0};
      if (::poll(&p, 1, MsUntil(due)) > 0) continue;
      SocketError("send", ETIMEDOUT);
      return false;
    }
    SocketError("send", errno);
    return false;
  }
  return true;
}

bool TKsNetConnection::ReadAvailable() {
  // Never more than one whole frame waiting: one frame is handled per turn.
  size_t room = kPktHeaderSize + kMaxPktBody - std::min(FRecv.size(), kPktHeaderSize + kMaxPktBody);
  if (room == 0) return true;
  char buf[kPktHeaderSize + kMaxPktBody];
  ssize_t n = ::recv(FSocket, buf, room, 0);
  // recv returning 0 means the peer closed its side; EAGAIN, EWOULDBLOCK and EINTR count as
  // nothing read yet.
  if (n == 0) {
    Log("Connection closed by the peer");
    Close();
    return false;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    SocketError("recv", errno);
    return false;
  }
  RestartIdleTimer();
  FReceivedAny = true;
  FRecv.append(buf, static_cast<size_t>(n));
  return true;
}

void TKsNetConnection::ProtocolError(const std::string& text) {
  Log(text);
  Close();
}

// When no whole frame is buffered, waits until data arrives or the earlier of `waitMs` and the
// idle deadline, reads once and parses again. A negative `waitMs` counts as 0.
bool TKsNetConnection::ProcessMessages(int waitMs) {
  if (FSocket < 0) return false;
  TKsFrame frame;
  size_t used = 0;
  auto status = ParseFrame(FRecv, frame, used);
  if (status == FrameStatus::NeedMore) {
    auto due = std::min(Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0)), FIdleDue);
    pollfd p{FSocket, POLLIN, 0};
    int n = ::poll(&p, 1, MsUntil(due));
    if (n < 0 && errno != EINTR) {
      SocketError("poll", errno);
      return false;
    }
    if (n > 0) {
      if (!ReadAvailable()) return false;
      status = ParseFrame(FRecv, frame, used);
    }
  }
  switch (status) {
  case FrameStatus::BadMagic: ProtocolError("Bad packet magic"); return false;
  case FrameStatus::TooLong: ProtocolError("Packet body longer than 32768 bytes"); return false;
  case FrameStatus::Complete:
    // The frame is removed from the buffer before dispatch, so handlers that send, close or call
    // back into the loop never see it again.
    FRecv.erase(0, used);
    Dispatch(frame);
    break;
  case FrameStatus::NeedMore: break;
  }
  // At the idle deadline the connection closes when a frame is only partly in, a request is
  // pending or the peer never sent anything; otherwise the quiet connection gets a fresh timer.
  if (FSocket >= 0 && Clock::now() >= FIdleDue) {
    if (!FRecv.empty() || FPending > 0 || !FReceivedAny) {
      Log("Connection idle time-out");
      Close();
    } else {
      RestartIdleTimer();
    }
  }
  return FSocket >= 0;
}

// Turns in slices of at most 50 ms so `done` is checked often; e.g. ms = 120 waits 50, 50 and then
// 20. On close or deadline it returns whatever `done` gives then.
bool TKsNetConnection::WaitFor(const std::function<bool()>& done, int ms) {
  auto due = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (FSocket < 0) return done();
    if (Clock::now() >= due) return done();
    ProcessMessages(std::min(MsUntil(due), 50));
  }
  return true;
}

// Connects on demand. The expected answer is set before sending, so Dispatch can flag a Pong even
// one arriving during the send. FPending rises here and the Pong lowers it.
int TKsNetConnection::Ping() {
  if (!Connected() && !Connect()) return 0;
  FExpectedAnswer = ptPong;
  FAnswerArrived = false;
  ++FPending;
  if (!SendPacket(ptPing, nullptr)) return 0;
  WaitFor([this] { return FAnswerArrived; }, FTimeOut);
  return FAnswerArrived ? 1 : 0;
}

void TKsNetConnection::DropPending() {
  // Stops at zero, so an unasked Pong does not push the count negative.
  if (FPending > 0) --FPending;
}

// A body that does not deserialize is a protocol error and closes the connection rather than being
// skipped.
template <class T> bool TKsNetConnection::Parse(const TKsFrame& frame, T& pkt) {
  if (DeserializePacket(pkt, frame.body)) return true;
  ProtocolError("Packet " + std::to_string(frame.type) + " does not parse");
  return false;
}

void TKsNetConnection::Dispatch(const TKsFrame& frame) {
  // A claimed packet skips both the built-in handling and the answer flag.
  if (OnPacketReceived && OnPacketReceived(frame.type, frame.body)) return;
  if (frame.type == FExpectedAnswer) FAnswerArrived = true;
  switch (frame.type) {
  case ptPing: SendPacket(ptPong, nullptr); break;
  case ptPong:
    DropPending();
    if (OnPong) OnPong();
    break;
  case ptFileBegin: {
    TPktFileBegin pkt;
    if (Parse(frame, pkt)) FileOffered(pkt);
    break;
  }
  case ptFileBeginAns: {
    TPktFileBeginAns pkt;
    if (Parse(frame, pkt)) FileOfferAnswered(pkt);
    break;
  }
  case ptFilePart: {
    TPktFilePart pkt;
    if (!Parse(frame, pkt)) break;
    // Parse has already succeeded, so deserializing again yields the object's size; the bytes
    // after the object are the part's data.
    size_t objSize = *DeserializePacket(pkt, frame.body);
    FilePartReceived(pkt, std::string_view(frame.body).substr(objSize));
    break;
  }
  case ptFilePartAns: {
    TPktFilePartAns pkt;
    if (Parse(frame, pkt)) FilePartAnswered(pkt);
    break;
  }
  case ptFileAbortBySender:
  case ptFileAbortByReceiver: {
    TPktFileAbort pkt;
    if (!Parse(frame, pkt)) break;
    // A sender abort fails our incoming file. A receiver abort fails our outgoing file, whether
    // still offered or running, and lets the next waiting file be offered.
    if (frame.type == ptFileAbortBySender) {
      FileAborted(FInFiles, pkt.FileId);
    } else {
      FileAborted(FOfferedFiles, pkt.FileId);
      FileAborted(FOutFiles, pkt.FileId);
      OfferNextFile();
    }
    break;
  }
  case ptFileExec: {
    TPktFileExec pkt;
    if (!Parse(frame, pkt)) break;
    TPktFileExecAns ans;
    if (OnExecRequest) OnExecRequest(pkt, ans);
    ans.ExecResult = false; // nothing a peer names is ever run here
    SendPacket(ptFileExecAns, &ans);
    break;
  }
  case ptGetCompInfo: {
    // Answered from this machine's data without asking the owner.
    TPktGetCompInfoAns ans = LocalCompInfo();
    SendPacket(ptGetCompInfoAns, &ans);
    break;
  }
  case ptGetFileInfo: {
    TPktGetFileInfo pkt;
    if (!Parse(frame, pkt)) break;
    TPktGetFileInfoAns ans;
    if (OnFileInfoRequest) ans.FileInfo = OnFileInfoRequest(pkt.FileName);
    SendPacket(ptGetFileInfoAns, &ans);
    break;
  }
  // Answers to requests need nothing beyond the answer flag set above.
  case ptFileExecAns:
  case ptGetFileInfoAns: break;
  default: Log("Packet type " + std::to_string(frame.type) + " not handled"); break;
  }
}

// The file's own callback runs before the connection-wide one.
void TKsNetConnection::Notify(const TKsNetFileInfoRec& rec) {
  if (FDestroying) return;
  if (rec.OnProgress) rec.OnProgress(rec);
  if (OnFileProgress) OnFileProgress(rec);
}

void TKsNetConnection::FinishFile(std::list<TKsNetFileInfoRec>& list, std::list<TKsNetFileInfoRec>::iterator it,
                                  TKsFileState state) {
  // Waiting outgoing files were never counted as pending requests.
  bool counted = it->State == TKsFileState::Running || &list == &FOfferedFiles;
  it->State = state;
  if (counted) DropPending();
  // The record is moved out and erased before Notify, so callbacks see the list without it. An
  // owned stream is deleted when `rec` leaves scope after Notify.
  TKsNetFileInfoRec rec = std::move(*it);
  list.erase(it);
  if (rec.Stream) rec.Stream->flush();
  Notify(rec);
}

void TKsNetConnection::FileOffered(const TPktFileBegin& pkt) {
  TPktFileBeginAns ans;
  ans.FileId = pkt.FileId;
  std::iostream* stream = nullptr;
  // An offer of a size the fields cannot describe, or a second offer of a running
  // file's id, is refused without disturbing anything.
  if (pkt.FileSize >= 0 && FindFile(FInFiles, pkt.FileId) == FInFiles.end() && OnFileOffer) stream = OnFileOffer(pkt);
  if (!stream) {
    ans.Accepted = false;
    TKsNetFileInfoRec rec;
    rec.Pkt = pkt;
    rec.State = TKsFileState::Failed;
    SendPacket(ptFileBeginAns, &ans);
    Notify(rec);
    return;
  }
  TKsNetFileInfoRec& rec = FInFiles.emplace_back();
  rec.Stream = stream;
  rec.Pkt = pkt;
  rec.State = TKsFileState::Running;
  ++FPending;
  ans.Accepted = true;
  SendPacket(ptFileBeginAns, &ans);
}

void TKsNetConnection::FilePartReceived(const TPktFilePart& part, std::string_view bytes) {
  TPktFilePartAns ans;
  ans.FileId = part.FileId;
  auto it = FindFile(FInFiles, part.FileId);
  if (it == FInFiles.end()) {
    ans.Accepted = false;
    SendPacket(ptFilePartAns, &ans);
    return;
  }
  TKsNetFileInfoRec& rec = *it;
  int64_t begin = part.RangeBegin, end = part.RangeEnd;
  // A part is accepted only when it starts exactly at Transferred, its range matches its byte
  // count and ends within the file. E.g. for a 10000-byte file with 4096 received, 4096..8192 with
  // 4096 bytes passes, while 4000..8192 fails the file.
  bool ok = begin == rec.Transferred && end >= begin && end - begin == static_cast<int64_t>(bytes.size()) &&
            end <= rec.Pkt.FileSize;
  if (ok) {
    rec.Stream->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ok = static_cast<bool>(*rec.Stream);
  }
  if (ok) rec.Transferred = end;
  bool complete = ok && rec.Transferred == rec.Pkt.FileSize;
  // A last part that leaves the file short fails it; the answer says so.
  if (ok && part.IsLastPart && !complete) ok = false;
  ans.Accepted = ok;
  SendPacket(ptFilePartAns, &ans);
  // The answer's send may have closed the connection, which already failed and removed every file,
  // so `it` must not be used.
  if (FSocket < 0) return;
  if (!ok)
    FinishFile(FInFiles, it, TKsFileState::Failed);
  else if (complete)
    FinishFile(FInFiles, it, TKsFileState::Done);
  else
    Notify(rec);
}

bool TKsNetConnection::SendFile(std::iostream* stream, bool ownsStream, const std::string& name,
                                TKsFileProgress onProgress) {
  // Ownership is taken at once, so an owned stream is deleted on every early return as well.
  std::unique_ptr<std::iostream> owned(ownsStream ? stream : nullptr);
  if (!stream || !Connected()) return false;
  stream->clear();
  stream->seekg(0, std::ios::end);
  // The size is found by seeking to the end, then the stream is rewound so parts start at 0.
  std::streamoff size = stream->tellg();
  stream->seekg(0, std::ios::beg);
  if (size < 0 || size > INT32_MAX || !*stream) {
    Log("File " + name + " cannot be sent: its size cannot be described");
    return false;
  }
  TKsNetFileInfoRec& rec = FOutFiles.emplace_back();
  rec.Stream = stream;
  rec.OwnedStream = std::move(owned);
  rec.OwnsStream = ownsStream;
  rec.Pkt.FileId = ++FNextFileId;
  rec.Pkt.FileName = name;
  rec.Pkt.FileSize = static_cast<int32_t>(size);
  rec.OnProgress = std::move(onProgress);
  OfferNextFile();
  return true;
}

// Only one outgoing file moves at a time: nothing is offered while an offer awaits its answer or a
// file runs. When no file waits, OnFileListEmpty fires.
void TKsNetConnection::OfferNextFile() {
  if (FSocket < 0 || !FOfferedFiles.empty()) return;
  for (auto& r : FOutFiles)
    if (r.State == TKsFileState::Running) return;
  auto it = std::find_if(FOutFiles.begin(), FOutFiles.end(),
                         [](const TKsNetFileInfoRec& r) { return r.State == TKsFileState::Waiting; });
  if (it == FOutFiles.end()) {
    if (OnFileListEmpty) OnFileListEmpty();
    return;
  }
  // splice moves the node itself, so the record and its owned stream keep their identity.
  FOfferedFiles.splice(FOfferedFiles.end(), FOutFiles, it);
  ++FPending;
  SendPacket(ptFileBegin, &FOfferedFiles.back().Pkt);
}

void TKsNetConnection::FileOfferAnswered(const TPktFileBeginAns& ans) {
  auto it = FindFile(FOfferedFiles, ans.FileId);
  // Answers for unknown ids are ignored.
  if (it == FOfferedFiles.end()) return;
  if (!ans.Accepted) {
    FinishFile(FOfferedFiles, it, TKsFileState::Failed);
    OfferNextFile();
    return;
  }
  it->State = TKsFileState::Running;
  // The accepted file goes to the front as Running and its first part goes at once; each later
  // part waits for the previous one's answer.
  FOutFiles.splice(FOutFiles.begin(), FOfferedFiles, it);
  SendFilePart(FOutFiles.front());
}

void TKsNetConnection::SendFilePart(TKsNetFileInfoRec& rec) {
  std::string bytes(kFilePartSize, '\0');
  std::istream& in = *rec.Stream;
  in.clear();
  // The part's range is the read position before and after reading. The clear after a short read
  // resets the eof and fail flags, because tellg returns -1 while they are set.
  std::streamoff before = in.tellg();
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  auto got = static_cast<size_t>(in.gcount());
  in.clear();
  std::streamoff after = in.tellg();
  bytes.resize(got);
  TPktFilePart part;
  part.FileId = rec.Pkt.FileId;
  part.RangeBegin = static_cast<int32_t>(std::max<std::streamoff>(before, 0));
  part.RangeEnd = static_cast<int32_t>(std::max<std::streamoff>(after, 0));
  // The part is the last when it reaches the file size or the read came up short.
  part.IsLastPart = part.RangeEnd == rec.Pkt.FileSize || got < kFilePartSize;
  SendPacket(ptFilePart, &part, bytes);
}

void TKsNetConnection::FilePartAnswered(const TPktFilePartAns& ans) {
  auto it = FindFile(FOutFiles, ans.FileId);
  // Answers for unknown or non-running files are ignored.
  if (it == FOutFiles.end() || it->State != TKsFileState::Running) return;
  if (!ans.Accepted) {
    FinishFile(FOutFiles, it, TKsFileState::Failed);
  } else {
    std::istream& in = *it->Stream;
    in.clear();
    std::streamoff pos = in.tellg();
    it->Transferred = pos;
    // The file goes on while the position is inside the file and a byte remains; the early return
    // skips offering, since this file still runs. Otherwise it is Done.
    if (pos >= 0 && pos < it->Pkt.FileSize && in.peek() != std::char_traits<char>::eof()) {
      in.clear();
      Notify(*it);
      if (FSocket >= 0) SendFilePart(*it);
      return;
    }
    in.clear();
    FinishFile(FOutFiles, it, TKsFileState::Done);
  }
  OfferNextFile();
}

void TKsNetConnection::FileAborted(std::list<TKsNetFileInfoRec>& list, uint16_t fileId) {
  // An unknown id changes nothing.
  auto it = FindFile(list, fileId);
  if (it != list.end()) FinishFile(list, it, TKsFileState::Failed);
}

} // namespace ks::net
