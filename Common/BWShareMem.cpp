/*
 * Implements a request/answer channel over ChannelClient and ChannelServer, with TBWMMF as the one
 * class that maps a named SharedBlock. TBWShareMemObject derives the channel names and gives each
 * end a private zero-filled block. A client's Transact connects (Lock), records where the request
 * is (WriteRequest), receives the answer into its block (SendAndWait) and copies it out
 * (ReadAnswer), retrying once on a fresh connection when sending fails. The server opens its
 * listener before viewing the channel's buffer, and each WaitForRequest runs the handler on that
 * buffer and answers. TBWShareMemThread opens the server on the caller's thread and loops on
 * WaitForRequest on its own thread until Stop ends it.
 */
#include "Common/BWShareMem.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ks {

namespace {
// INFINITE maps to the largest duration; any other value is taken as milliseconds.
std::chrono::milliseconds waitOf(uint32_t ms) {
  return ms == INFINITE ? std::chrono::milliseconds::max() : std::chrono::milliseconds(ms);
}
} // namespace

// ---------------------------------------------------------------- TBWMMF

TBWMMF::TBWMMF(uint32_t size, const std::string& name) : TBWMMF(size, name, currentSessionId()) {}

// The qualified call runs TBWMMF's SetName; the derived constructors call their own SetName
// afterwards to add the channel names.
TBWMMF::TBWMMF(uint32_t size, const std::string& name, SessionId session) : FMaxSize(size), FSession(session) {
  TBWMMF::SetName(name);
}

TBWMMF::~TBWMMF() = default;

std::string TBWMMF::NormalizeName(const std::string& name) const { return mapName(name, FSession); }

void TBWMMF::SetName(const std::string& name) {
  FName = name;
  // Renaming does not reopen anything; the new name takes effect at the next OpenMapping.
  FMappingName = NormalizeName(name + "_BWMmf");
}

// Refused while a view is open, because the size was used to map or allocate it.
bool TBWMMF::SetMaxSize(uint32_t size) {
  if (Active()) return false;
  FMaxSize = size;
  return true;
}

// In open-only mode existed stays true, so AlreadyExisted reports true for any block that was
// opened.
bool TBWMMF::OpenMapping() {
  if (Active()) return true;
  bool existed = true;
  FBlock = CreateMapping ? SharedBlock::createOrOpen(FMappingName, FMaxSize, &existed)
                         : SharedBlock::open(FMappingName, FMaxSize);
  FAlreadyExisted = existed;
  // A failed open leaves FView null, so Active stays false.
  FView = FBlock ? FBlock->data() : nullptr;
  return FBlock != nullptr;
}

// The view is cleared before the block is released, so Memory never returns a pointer into freed
// memory.
void TBWMMF::CloseMapping() {
  FView = nullptr;
  FBlock.reset();
}

// ---------------------------------------------------------------- TBWShareMemObject

TBWShareMemObject::TBWShareMemObject(uint32_t size, const std::string& name) : TBWMMF(size, name) {
  TBWShareMemObject::SetName(name);
}

TBWShareMemObject::TBWShareMemObject(uint32_t size, const std::string& name, SessionId session)
    : TBWMMF(size, name, session) {
  TBWShareMemObject::SetName(name);
}

// The client and server here connect through FEventSrvName.
void TBWShareMemObject::SetName(const std::string& name) {
  TBWMMF::SetName(name);
  FMutexName = NormalizeName(name + "_BWMtx");
  FEventCName = NormalizeName(name + "_BWEvtC");
  FEventSName = NormalizeName(name + "_BWEvtS");
  FEventSrvName = NormalizeName(name + "_BWEvtSrv");
}

// The block is a zero-filled private array; size 0 or a failed allocation (nothrow yields null)
// leaves the object inactive.
bool TBWShareMemObject::OpenMapping() {
  if (Active()) return true;
  if (FMaxSize == 0) return false;
  FPrivate.reset(new (std::nothrow) uint8_t[FMaxSize]());
  FView = FPrivate.get();
  FAlreadyExisted = false;
  return FView != nullptr;
}

void TBWShareMemObject::CloseMapping() {
  FView = nullptr;
  FPrivate.reset();
}

// Objects are opened only after the block succeeded.
bool TBWShareMemObject::OpenAll() { return OpenMapping() && OpenObjects(); }

void TBWShareMemObject::CloseAll() {
  CloseMapping();
  CloseObjects();
}

// ---------------------------------------------------------------- TBWShareMemClient

TBWShareMemClient::TBWShareMemClient(uint32_t size, const std::string& name) : TBWShareMemObject(size, name) {}

TBWShareMemClient::TBWShareMemClient(uint32_t size, const std::string& name, SessionId session)
    : TBWShareMemObject(size, name, session) {}

TBWShareMemClient::~TBWShareMemClient() { CloseAll(); }

// Drops any earlier connection first, so a reconnect replaces it.
bool TBWShareMemClient::OpenObjects() {
  CloseObjects();
  FChannel = ChannelClient::connect(FEventSrvName);
  FObjectsOpened = FChannel != nullptr;
  return FObjectsOpened;
}

void TBWShareMemClient::CloseObjects() {
  FChannel.reset();
  FObjectsOpened = false;
}

// Asks about the server's presence without opening a connection.
bool TBWShareMemClient::ServerRunning() { return ChannelClient::serverPresent(FEventSrvName); }

bool TBWShareMemClient::Lock() {
  if (!Active() && !OpenMapping()) return false;
  // An open connection stands for the server's presence: if the server went away
  // since, the request cannot be sent and the channel is opened afresh.
  return ObjectsOpened() || OpenObjects();
}

// Nothing to release: each client has its own exchange.
void TBWShareMemClient::Unlock() {}

// Only a pointer and a length are kept, not a copy, so the request or stream must stay alive until
// SendAndWait. A 50000-byte stream on a 40960-byte channel sends 40960 bytes.
void TBWShareMemClient::WriteRequest(const void* request, uint32_t requestLen, const std::string* stream) {
  // Sent from where it is: the block receives only the answer.
  if (stream) {
    FBytesWritten = static_cast<uint32_t>(std::min<size_t>(stream->size(), FMaxSize));
    FRequest = stream->data();
  } else {
    FBytesWritten = request ? std::min(requestLen, FMaxSize) : 0;
    FRequest = request;
  }
}

// With no connection the result is SendFailed, which Transact treats as a reason to reconnect
// once.
bool TBWShareMemClient::SendAndWait() {
  if (!FChannel) {
    FLastResult = ChannelClient::Result::SendFailed;
    return false;
  }
  uint8_t* block = Memory();
  FLastResult = FChannel->request(FRequest, FBytesWritten, block, FWant, &FGot, waitOf(WaitTime));
  if (FLastResult != ChannelClient::Result::Answered) return false;
  // The block is the answer as the server left it: the bytes sent, then zeros.
  if (FFilled > FGot) std::memset(block + FGot, 0, FFilled - FGot);
  FFilled = FGot;
  FCopyAnswer = true;
  if (OnDataArrived) {
    OnDataArrived(*this, block, FMaxSize, FCopyAnswer);
    FFilled = FMaxSize; // the handler may have written anywhere
  }
  return true;
}

// A handler that cleared FCopyAnswer leaves the caller's buffers untouched and BytesRead at 0.
void TBWShareMemClient::ReadAnswer(uint32_t answerLen, void* answer, std::string* stream) {
  FBytesRead = 0;
  if (!FCopyAnswer) return;
  if (stream) {
    stream->assign(reinterpret_cast<const char*>(Memory()), FMaxSize);
    FBytesRead = FMaxSize;
  } else if (answer) {
    // With answerLen 64 and 40 bytes filled, 40 are copied and 24 zeroed.
    FBytesRead = std::min(answerLen, FMaxSize);
    // A handler may have changed the block: copy what may be non-zero, zero the rest.
    uint32_t copied = std::min(FBytesRead, FFilled);
    std::memmove(answer, Memory(), copied);
    if (FBytesRead > copied) std::memset(static_cast<uint8_t*>(answer) + copied, 0, FBytesRead - copied);
  }
}

// A plain answer asks for only answerLen bytes, capped at the channel size, and no answer asks for
// 0.
bool TBWShareMemClient::Transact(const void* request, uint32_t requestLen, std::string* stream, uint32_t answerLen,
                                 void* answer) {
  // The whole block when a client handler or the stream looks at it.
  FWant = (stream || OnDataArrived) ? FMaxSize : (answer ? std::min(answerLen, FMaxSize) : 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Lock()) {
      CloseAll(); // the next call looks for the server afresh
      return false;
    }
    WriteRequest(request, requestLen, stream);
    bool answered = SendAndWait();
    if (answered) ReadAnswer(answerLen, answer, stream);
    Unlock();
    if (answered) return true;
    // A timeout is not retried, since the server may still be working on the request.
    if (FLastResult == ChannelClient::Result::Timeout) return false;
    // The server went away (or was replaced) since the channel was opened.
    CloseObjects();
    // Only a failed send gets a second attempt, over a fresh connection from Lock; other failures
    // end with the objects closed.
    if (FLastResult != ChannelClient::Result::SendFailed) return false;
  }
  return false;
}

// buf carries len bytes out and receives len bytes back.
bool TBWShareMemClient::Transact(void* buf, uint32_t len) { return Transact(buf, len, nullptr, len, buf); }

bool TBWShareMemClient::Transact(const void* request, uint32_t requestLen, uint32_t answerLen, void* answer) {
  return Transact(request, requestLen, nullptr, answerLen, answer);
}

bool TBWShareMemClient::Transact(std::string& stream) { return Transact(nullptr, 0, &stream, FMaxSize, nullptr); }

// ---------------------------------------------------------------- TBWShareMemServer

TBWShareMemServer::TBWShareMemServer(uint32_t size, const std::string& name) : TBWShareMemObject(size, name) {}

TBWShareMemServer::TBWShareMemServer(uint32_t size, const std::string& name, SessionId session)
    : TBWShareMemObject(size, name, session) {}

TBWShareMemServer::~TBWShareMemServer() { TBWShareMemServer::CloseAll(); }

// The flag check runs under the same mutex Stop takes, so a Stop that came before the channel
// existed still stops it.
bool TBWShareMemServer::OpenObjects() {
  if (FObjectsOpened) return true;
  auto ch = ChannelServer::listen(FEventSrvName, FMaxSize, Access);
  if (!ch) return false;
  {
    std::lock_guard lock(FSignalMutex);
    FChannel = std::move(ch);
    if (FStopRequested) FChannel->stop();
  }
  FObjectsOpened = true;
  return true;
}

void TBWShareMemServer::CloseObjects() {
  // The view points into the channel's buffer, so it is dropped before the channel.
  FView = nullptr;
  {
    std::lock_guard lock(FSignalMutex);
    FChannel.reset(); // releases the presence last
  }
  FObjectsOpened = false;
}

// Fails while no channel is open, which is why OpenAll opens the objects first.
bool TBWShareMemServer::OpenMapping() {
  // The block is the channel's own copy of the request being handled.
  std::lock_guard lock(FSignalMutex);
  FView = FChannel ? FChannel->buffer() : nullptr;
  return FView != nullptr;
}

void TBWShareMemServer::CloseMapping() { FView = nullptr; }

// A failed mapping closes the listener again, so nothing is left half open.
bool TBWShareMemServer::OpenAll() {
  if (!OpenObjects()) return false;
  if (!OpenMapping()) {
    CloseObjects();
    return false;
  }
  return true;
}

void TBWShareMemServer::CloseAll() {
  CloseMapping();
  CloseObjects();
}

// The handler sees the whole buffer, FMaxSize bytes, not just the request's length.
void TBWShareMemServer::DoDataArrived() {
  if (OnDataArrived) OnDataArrived(*this, Memory(), FMaxSize);
}

// Returns false for good once stopped or not ready, and marks the server terminated.
bool TBWShareMemServer::WaitForRequest() {
  if (FStopRequested || !Ready()) {
    FTerminated = true;
    return false;
  }
  switch (FChannel->waitRequest(FPeer)) {
  case ChannelServer::Wait::Stopped:
  case ChannelServer::Wait::Error:
    FTerminated = true;
    return false;
  case ChannelServer::Wait::Request:
    break;
  }
  try {
    DoDataArrived();
  } catch (...) {
    // A handler's failure ends neither the request nor the server.
  }
  // The answer goes out even when the handler threw, so the waiting client is not left without
  // one.
  FChannel->answer();
  if (OnAfterDataArrived) {
    try {
      OnAfterDataArrived(*this);
    } catch (...) {
    }
  }
  // The sender is cleared so Peer no longer names a client once its request is done.
  FPeer = {};
  return true;
}

void TBWShareMemServer::Stop() {
  // The flag is set before locking, so a WaitForRequest that has not reached the channel yet sees
  // it.
  FStopRequested = true;
  std::lock_guard lock(FSignalMutex);
  if (FChannel) FChannel->stop();
}

// ---------------------------------------------------------------- TBWShareMemThread

TBWShareMemThread::TBWShareMemThread(std::unique_ptr<TBWShareMemServer> server)
    : FOwned(std::move(server)), FServer(FOwned.get()) {}

TBWShareMemThread::TBWShareMemThread(TBWShareMemServer* server) : FServer(server) {}

// The thread is stopped and joined before an owned server is freed, since the thread uses it.
TBWShareMemThread::~TBWShareMemThread() {
  WaitFor();
  FOwned.reset();
}

void TBWShareMemThread::Resume() {
  if (FThread.joinable() || !FServer) return;
  // Opened on the caller's thread; even when opening fails the thread starts, and Execute then
  // just closes.
  FOpened = FServer->OpenAll();
  FThread = std::thread([this] {
    Execute();
    std::lock_guard lock(FDoneMutex);
    FDone = true;
    FDoneCv.notify_all();
  });
}

// CloseAll always runs on the serving thread when the loop ends.
void TBWShareMemThread::Execute() {
  if (FOpened) {
    while (FServer->WaitForRequest()) {
    }
  }
  FServer->CloseAll();
}

void TBWShareMemThread::Terminate() {
  if (FServer) FServer->Stop();
}

bool TBWShareMemThread::StopAndWait(uint32_t ms) {
  Terminate();
  if (!FThread.joinable()) return true;
  std::unique_lock lock(FDoneMutex);
  // INFINITE becomes a year-long wait, as wait_for adds its duration to the current time and the
  // largest duration would not fit.
  bool done = FDoneCv.wait_for(lock, waitOf(ms) == std::chrono::milliseconds::max()
                                         ? std::chrono::hours(24 * 365)
                                         : std::chrono::milliseconds(ms),
                               [this] { return FDone; });
  lock.unlock();
  // The thread is joined only when it ended in time; otherwise the destructor's WaitFor joins it.
  if (done) FThread.join();
  return done;
}

void TBWShareMemThread::WaitFor() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

bool TBWShareMemThread::Finished() const {
  std::lock_guard lock(FDoneMutex);
  // A thread that was never started counts as finished.
  return FDone || !FThread.joinable();
}

} // namespace ks
