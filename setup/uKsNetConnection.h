// The client side of the typed-packet TCP connection to the network server:
// ping, files in parts both ways, computer and file information, refused remote
// execution. Single-threaded: the connection runs a small poll loop on the
// caller's thread, inside ProcessMessages and the waits that call it.
#pragma once

#include "setup/uKsNetTypes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>

namespace ks::net {

enum class TKsFileState { Waiting = 0, Running = 1, Done = 2, Failed = 3 };

struct TKsNetFileInfoRec;
using TKsFileProgress = std::function<void(const TKsNetFileInfoRec&)>;

// One file transfer: its stream, whether the stream is owned, the offer, the
// bytes transferred so far and the state.
struct TKsNetFileInfoRec {
  std::iostream* Stream = nullptr;
  std::unique_ptr<std::iostream> OwnedStream;
  bool OwnsStream = false;
  TPktFileBegin Pkt;
  int64_t Transferred = 0;
  TKsFileState State = TKsFileState::Waiting;
  TKsFileProgress OnProgress;
};

class TKsNetConnection {
public:
  using Clock = std::chrono::steady_clock;

  TKsNetConnection();
  ~TKsNetConnection();
  TKsNetConnection(const TKsNetConnection&) = delete;
  TKsNetConnection& operator=(const TKsNetConnection&) = delete;

  std::string Addr;
  std::string Port = "8383";
  // Milliseconds; also the idle timer's interval. 0 means 3000.
  void SetTimeOut(int ms) { FTimeOut = ms == 0 ? 3000 : ms; }
  int TimeOut() const { return FTimeOut; }

  // Events. OnPacketReceived may claim a packet (return true) before the built-in handling.
  std::function<void(const std::string&)> OnLog;
  std::function<bool(uint16_t type, const std::string& body)> OnPacketReceived;
  std::function<void()> OnPong, OnConnected, OnDisconnected, OnFileListEmpty;
  TKsFileProgress OnFileProgress;
  // A file offered by the peer: a stream to write it to, or null to refuse. The
  // peer's FileName is only a description: the owner chooses where the bytes go.
  std::function<std::iostream*(const TPktFileBegin&)> OnFileOffer;
  // May fill in the error code and message; the program is never run.
  std::function<void(const TPktFileExec&, TPktFileExecAns&)> OnExecRequest;
  // The text about a file; without a handler the answer is empty.
  std::function<std::string(const std::string& fileName)> OnFileInfoRequest;

  // Connects to Addr:Port, waiting up to the time-out; true when connected.
  bool Connect();
  bool Connected() const { return FSocket >= 0; }
  const std::string& PeerAddr() const { return FPeerAddr; }
  // Takes an already connected socket (the server side of a listener).
  void Attach(int fd);
  // 1 when the peer answered a ping within the time-out, else 0.
  int Ping();
  // Header, object, extra bytes; false (and closed) when the send failed.
  bool SendPacket(uint16_t type, const TKsPacketObj* obj, std::string_view extra = {});
  // Queues a file to send, offered when no other outgoing file runs. The size is
  // the stream's; false when it cannot be described (2 GiB or more) or not read.
  bool SendFile(std::iostream* stream, bool ownsStream, const std::string& name, TKsFileProgress onProgress = {});

  // One turn of the loop: waits up to `waitMs` for data or the idle timer and
  // handles at most one frame. False when the connection is closed.
  bool ProcessMessages(int waitMs);
  // Turns the loop until `done` holds, the connection closes, or `ms` pass.
  bool WaitFor(const std::function<bool()>& done, int ms);
  // Closes at once (files in flight fail).
  void Close();
  // Says goodbye and waits up to `ms` for the peer to close its side, then closes.
  void CloseGracefully(int ms);

  int PendingRequests() const { return FPending; }
  const std::list<TKsNetFileInfoRec>& OutFiles() const { return FOutFiles; }
  const std::list<TKsNetFileInfoRec>& InFiles() const { return FInFiles; }

private:
  void ConnectionMade();
  void Log(const std::string& text);
  void SocketError(const std::string& what, int err);
  void RestartIdleTimer();
  bool ReadAvailable();
  void Dispatch(const TKsFrame& frame);
  void ProtocolError(const std::string& text);
  template <class T> bool Parse(const TKsFrame& frame, T& pkt);

  void FileOffered(const TPktFileBegin& pkt);
  void FileOfferAnswered(const TPktFileBeginAns& ans);
  void FilePartReceived(const TPktFilePart& part, std::string_view bytes);
  void FilePartAnswered(const TPktFilePartAns& ans);
  void FileAborted(std::list<TKsNetFileInfoRec>& list, uint16_t fileId);
  void SendFilePart(TKsNetFileInfoRec& rec);
  void FinishFile(std::list<TKsNetFileInfoRec>& list, std::list<TKsNetFileInfoRec>::iterator it, TKsFileState state);
  void OfferNextFile();
  void Notify(const TKsNetFileInfoRec& rec);
  void DropPending();

  int FSocket = -1;
  int FTimeOut = 15000;
  std::string FPeerAddr;
  std::string FRecv; // the partially received frames
  bool FReceivedAny = false;
  int FPending = 0;
  uint16_t FExpectedAnswer = 0;
  bool FAnswerArrived = false;
  Clock::time_point FIdleDue;
  uint16_t FNextFileId = 0;
  bool FDestroying = false;
  std::list<TKsNetFileInfoRec> FOutFiles, FInFiles, FOfferedFiles;
};

// The answer to a computer-information request, from this machine.
TPktGetCompInfoAns LocalCompInfo();

} // namespace ks::net
