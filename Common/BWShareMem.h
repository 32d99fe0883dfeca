// Named channels: one server process waits for requests, any number of client
// processes ask. A client writes its request into its block, sends it and waits;
// the server's handler reads the request and overwrites it with the answer.
//
// Each client's block is its own: the request and the answer travel over the
// client's private connection to the server's socket N+"_BWEvtSrv", which also
// tells the server the kernel-verified process, user and groups of the sender.
// The server copies a request into a buffer of its own, runs the handler on that
// copy and sends the answer back with the request's sequence number, so no other
// process can read or change an exchange, a late answer never lands in a later
// request, and clients are served side by side without a lock handed between
// them. There is no shared block and no mutex any more; the listener's presence
// lock says whether a server is up. TBWMMF alone remains a named shared block:
// one that its creator publishes and everybody else maps read-only.
#pragma once

#include "platform/Ipc.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ks {

class TBWShareMemServer;
class TBWShareMemClient;

inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// Server request handler: reads the request at ADataPtr and writes the answer
// there. The memory is the server's own copy, AMaxSize bytes: the request, then zeros.
using TBWOnDataArrivedServerEvent =
    std::function<void(TBWShareMemServer& Sender, uint8_t* ADataPtr, uint32_t AMaxSize)>;
using TBWOnAfterDataArrivedServerEvent = std::function<void(TBWShareMemServer& Sender)>;
// Client: the answer arrived; clearing CopyToAnswerFromServer suppresses the copy.
using TBWOnDataArrivedClientEvent = std::function<void(TBWShareMemClient& Sender, uint8_t* ADataPtr,
                                                       uint32_t AMaxSize, bool& CopyToAnswerFromServer)>;

// A named memory block: read/write for the process that creates it (others may
// only read it), read-only when opened with CreateMapping false.
class TBWMMF {
public:
  static constexpr uint32_t kDefaultSize = 40960;
  TBWMMF() : TBWMMF(kDefaultSize, "BWShareMem") {}
  TBWMMF(uint32_t size, const std::string& name);
  // Session names ("Local\") of the given login session instead of this process's.
  TBWMMF(uint32_t size, const std::string& name, SessionId session);
  virtual ~TBWMMF();
  TBWMMF(const TBWMMF&) = delete;
  TBWMMF& operator=(const TBWMMF&) = delete;

  // The platform name of an object of this channel (Windows name + suffix).
  virtual std::string NormalizeName(const std::string& name) const;
  virtual void SetName(const std::string& name);
  virtual bool OpenMapping();
  virtual void CloseMapping();
  virtual bool Active() const { return FView != nullptr; }

  uint32_t MaxSize() const { return FMaxSize; }
  // Refused (false) while the block is open.
  bool SetMaxSize(uint32_t size);
  const std::string& Name() const { return FName; }
  const std::string& MappingName() const { return FMappingName; }
  uint8_t* Memory() const { return FView; }
  bool AlreadyExisted() const { return FAlreadyExisted; }
  // When false, OpenMapping only opens a block that exists (readers of a block
  // another process owns).
  bool CreateMapping = true;

protected:
  uint32_t FMaxSize;
  std::string FName;        // as given (Windows form)
  std::string FMappingName; // platform name of the block
  SessionId FSession;
  std::unique_ptr<SharedBlock> FBlock;
  uint8_t* FView = nullptr;
  bool FAlreadyExisted = false;
};

// A channel end: its block is private memory of this process.
class TBWShareMemObject : public TBWMMF {
public:
  TBWShareMemObject(uint32_t size, const std::string& name);
  TBWShareMemObject(uint32_t size, const std::string& name, SessionId session);
  void SetName(const std::string& name) override;
  bool OpenMapping() override;
  void CloseMapping() override;
  virtual bool OpenObjects() = 0;
  virtual void CloseObjects() = 0;
  virtual bool ObjectsOpened() const { return FObjectsOpened; }
  virtual bool Ready() const { return Active() && ObjectsOpened(); }
  virtual bool OpenAll();
  virtual void CloseAll();

protected:
  bool FObjectsOpened = false;
  std::string FMutexName, FEventCName, FEventSName, FEventSrvName;
  std::unique_ptr<uint8_t[]> FPrivate;
};

class TBWShareMemClient : public TBWShareMemObject {
public:
  TBWShareMemClient() : TBWShareMemClient(kDefaultSize, "BWShareMem") {}
  TBWShareMemClient(uint32_t size, const std::string& name);
  // A channel of another login session (the service talking to a session's tray).
  TBWShareMemClient(uint32_t size, const std::string& name, SessionId session);
  ~TBWShareMemClient() override;

  bool OpenObjects() override;
  void CloseObjects() override;
  // Connects to the server (nothing is locked: every client has its own exchange).
  virtual bool Lock();
  virtual void Unlock();
  virtual bool SendAndWait();
  virtual void ReadAnswer(uint32_t answerLen, void* answer, std::string* stream);
  virtual void WriteRequest(const void* request, uint32_t requestLen, const std::string* stream);
  // General form. With a stream, the stream fills the block and receives the whole
  // block back. True when an answer was received.
  virtual bool Transact(const void* request, uint32_t requestLen, std::string* stream, uint32_t answerLen,
                        void* answer);
  // True when a server is up on this channel (exact, even after the server was killed).
  virtual bool ServerRunning();
  // Sends len bytes from buf and reads len bytes of answer back into buf.
  virtual bool Transact(void* buf, uint32_t len);
  virtual bool Transact(const void* request, uint32_t requestLen, uint32_t answerLen, void* answer);
  // The stream in both directions, the full channel size.
  virtual bool Transact(std::string& stream);

  uint32_t BytesWritten() const { return FBytesWritten; }
  uint32_t BytesRead() const { return FBytesRead; }
  uint32_t WaitTime = INFINITE; // milliseconds
  TBWOnDataArrivedClientEvent OnDataArrived;

private:
  std::unique_ptr<ChannelClient> FChannel;
  ChannelClient::Result FLastResult = ChannelClient::Result::Timeout;
  uint32_t FBytesWritten = 0, FBytesRead = 0;
  bool FCopyAnswer = true;
  const void* FRequest = nullptr; // what WriteRequest chose to send
  uint32_t FWant = 0;             // answer bytes asked for
  uint32_t FGot = 0;              // answer bytes received
  uint32_t FFilled = 0;           // bytes of the block that may be non-zero
};

class TBWShareMemServer : public TBWShareMemObject {
public:
  TBWShareMemServer() : TBWShareMemServer(kDefaultSize, "BWShareMem") {}
  TBWShareMemServer(uint32_t size, const std::string& name);
  // A session's channel: its socket lives in the session's folder (see
  // prepareSessionChannels), where only the session's account can serve it.
  TBWShareMemServer(uint32_t size, const std::string& name, SessionId session);
  ~TBWShareMemServer() override;

  bool OpenMapping() override;
  void CloseMapping() override;
  bool OpenObjects() override;
  void CloseObjects() override;
  // The presence is taken first.
  bool OpenAll() override;
  void CloseAll() override;
  virtual void DoDataArrived();
  // One pass of the server loop; false when the loop must end.
  virtual bool WaitForRequest();
  // Sets the stop event (from any thread, also before the objects are open).
  void Stop();
  bool Terminated() const { return FTerminated; }
  // Kernel-verified sender of the request being handled.
  const PeerCred& Peer() const { return FPeer; }
  // Open connections (for tests and diagnostics; on the server's thread).
  size_t Connections() const { return FChannel ? FChannel->connections() : 0; }

  TBWOnDataArrivedServerEvent OnDataArrived;
  TBWOnAfterDataArrivedServerEvent OnAfterDataArrived;
  // Who may connect; set before the objects are opened.
  ChannelAccess Access = ChannelAccess::Everyone;

private:
  std::mutex FSignalMutex;
  std::unique_ptr<ChannelServer> FChannel;
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FTerminated{false};
  PeerCred FPeer;
};

// The server's worker thread: created suspended; Resume starts it.
class TBWShareMemThread {
public:
  // Owns the server (frees it with the thread).
  explicit TBWShareMemThread(std::unique_ptr<TBWShareMemServer> server);
  // Uses a server that someone else frees (after the thread).
  explicit TBWShareMemThread(TBWShareMemServer* server);
  virtual ~TBWShareMemThread();
  TBWShareMemThread(const TBWShareMemThread&) = delete;
  TBWShareMemThread& operator=(const TBWShareMemThread&) = delete;

  // Opens the channel's objects, so that a client asking right after this call
  // finds the channel, and starts serving on the thread.
  void Resume();
  // The terminate request: sets the server's stop event.
  virtual void Terminate();
  // Terminate and wait up to `ms` for the thread to end. Threads are never killed:
  // when it has not ended in time this returns false, and the thread is joined
  // when this object is destroyed.
  bool StopAndWait(uint32_t ms);
  // Terminate and wait for the end without limit.
  void WaitFor();
  bool Finished() const;
  TBWShareMemServer* Server() const { return FServer; }

protected:
  virtual void Execute();

private:
  std::unique_ptr<TBWShareMemServer> FOwned;
  TBWShareMemServer* FServer;
  bool FOpened = false;
  std::thread FThread;
  mutable std::mutex FDoneMutex;
  std::condition_variable FDoneCv;
  bool FDone = false;
};

} // namespace ks
