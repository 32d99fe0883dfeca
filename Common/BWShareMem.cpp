#include "Common/BWShareMem.h"

#include <algorithm>
#include <cstring>

namespace ks {

namespace {
std::chrono::milliseconds waitOf(uint32_t ms) {
  return ms == INFINITE ? std::chrono::milliseconds::max() : std::chrono::milliseconds(ms);
}
} // namespace

// ---------------------------------------------------------------- TBWMMF

TBWMMF::TBWMMF(uint32_t size, const std::string& name) : FMaxSize(size), FSession(currentSessionId()) {
  TBWMMF::SetName(name);
}

TBWMMF::~TBWMMF() = default;

std::string TBWMMF::NormalizeName(const std::string& name) const { return mapName(name, FSession); }

void TBWMMF::SetName(const std::string& name) {
  FName = name;
  FMappingName = NormalizeName(name + "_BWMmf");
}

bool TBWMMF::SetMaxSize(uint32_t size) {
  if (Active()) return false;
  FMaxSize = size;
  return true;
}

bool TBWMMF::OpenMapping() {
  if (Active()) return true;
  bool existed = true;
  FBlock = CreateMapping ? SharedBlock::createOrOpen(FMappingName, FMaxSize, &existed)
                         : SharedBlock::open(FMappingName, FMaxSize);
  FAlreadyExisted = existed;
  return FBlock != nullptr;
}

void TBWMMF::CloseMapping() { FBlock.reset(); }

// ---------------------------------------------------------------- TBWShareMemObject

TBWShareMemObject::TBWShareMemObject(uint32_t size, const std::string& name) : TBWMMF(size, name) {
  TBWShareMemObject::SetName(name);
}

void TBWShareMemObject::SetName(const std::string& name) {
  TBWMMF::SetName(name);
  FMutexName = NormalizeName(name + "_BWMtx");
  FEventCName = NormalizeName(name + "_BWEvtC");
  FEventSName = NormalizeName(name + "_BWEvtS");
  FEventSrvName = NormalizeName(name + "_BWEvtSrv");
}

bool TBWShareMemObject::OpenAll() { return OpenMapping() && OpenObjects(); }

void TBWShareMemObject::CloseAll() {
  CloseMapping();
  CloseObjects();
}

// ---------------------------------------------------------------- TBWShareMemClient

TBWShareMemClient::TBWShareMemClient(uint32_t size, const std::string& name) : TBWShareMemObject(size, name) {
  // Clients use the server's block; without a server there is nothing to talk to.
  CreateMapping = false;
}

TBWShareMemClient::~TBWShareMemClient() { CloseAll(); }

bool TBWShareMemClient::OpenObjects() {
  CloseObjects();
  FMutex = NamedMutex::open(FMutexName);
  if (FMutex) FSignal = SignalClient::connect(FEventSrvName);
  FObjectsOpened = FMutex && FSignal;
  if (!FObjectsOpened) CloseObjects();
  return FObjectsOpened;
}

void TBWShareMemClient::CloseObjects() {
  FSignal.reset();
  FMutex.reset();
  FObjectsOpened = false;
}

bool TBWShareMemClient::ServerRunning() { return SignalClient::serverPresent(FEventSrvName); }

bool TBWShareMemClient::Lock() {
  if (!Active() && !OpenMapping()) return false;
  // An open connection stands for the server's presence: if the server went away
  // since, the signal cannot be sent and the channel is opened afresh.
  if (!ObjectsOpened() && !OpenObjects()) return false;
  NamedMutex::Got g = FMutex->lock(waitOf(WaitTime));
  return g == NamedMutex::Got::Locked || g == NamedMutex::Got::Abandoned;
}

void TBWShareMemClient::Unlock() {
  if (FMutex) FMutex->unlock();
}

void TBWShareMemClient::WriteRequest(const void* request, uint32_t requestLen, const std::string* stream) {
  uint8_t* mem = Memory();
  if (stream) {
    FBytesWritten = static_cast<uint32_t>(std::min<size_t>(stream->size(), FMaxSize));
    std::memcpy(mem, stream->data(), FBytesWritten);
  } else {
    FBytesWritten = std::min(requestLen, FMaxSize);
    if (request && FBytesWritten) std::memmove(mem, request, FBytesWritten);
  }
}

bool TBWShareMemClient::SendAndWait() {
  FLastResult = FSignal ? FSignal->request(waitOf(WaitTime)) : SignalClient::Result::SendFailed;
  if (FLastResult != SignalClient::Result::Answered) return false;
  FCopyAnswer = true;
  if (OnDataArrived) OnDataArrived(*this, Memory(), FMaxSize, FCopyAnswer);
  return true;
}

void TBWShareMemClient::ReadAnswer(uint32_t answerLen, void* answer, std::string* stream) {
  FBytesRead = 0;
  if (!FCopyAnswer) return;
  if (stream) {
    stream->assign(reinterpret_cast<const char*>(Memory()), FMaxSize);
    FBytesRead = FMaxSize;
  } else if (answer) {
    FBytesRead = std::min(answerLen, FMaxSize);
    std::memmove(answer, Memory(), FBytesRead);
  }
}

bool TBWShareMemClient::Transact(const void* request, uint32_t requestLen, std::string* stream, uint32_t answerLen,
                                 void* answer) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Lock()) {
      CloseAll(); // the next call looks for the server afresh
      return false;
    }
    bool answered = false;
    try {
      WriteRequest(request, requestLen, stream);
      answered = SendAndWait();
      if (answered) ReadAnswer(answerLen, answer, stream);
    } catch (...) {
      Unlock();
      throw;
    }
    Unlock();
    if (answered) return true;
    if (FLastResult == SignalClient::Result::Timeout) return false;
    // The server went away (or was replaced) since the channel was opened.
    CloseAll();
    if (FLastResult != SignalClient::Result::SendFailed) return false;
  }
  return false;
}

bool TBWShareMemClient::Transact(void* buf, uint32_t len) { return Transact(buf, len, nullptr, len, buf); }

bool TBWShareMemClient::Transact(const void* request, uint32_t requestLen, uint32_t answerLen, void* answer) {
  return Transact(request, requestLen, nullptr, answerLen, answer);
}

bool TBWShareMemClient::Transact(std::string& stream) { return Transact(nullptr, 0, &stream, FMaxSize, nullptr); }

// ---------------------------------------------------------------- TBWShareMemServer

TBWShareMemServer::TBWShareMemServer(uint32_t size, const std::string& name) : TBWShareMemObject(size, name) {}

TBWShareMemServer::~TBWShareMemServer() { TBWShareMemServer::CloseAll(); }

bool TBWShareMemServer::OpenMapping() { return TBWMMF::OpenMapping(); }

void TBWShareMemServer::CloseMapping() {
  bool owned = Active() && ObjectsOpened();
  TBWMMF::CloseMapping();
  // Only the server that holds the presence removes the name.
  if (owned) SharedBlock::unlinkName(FMappingName);
}

bool TBWShareMemServer::OpenObjects() {
  if (FObjectsOpened) return true;
  auto sig = SignalServer::listen(FEventSrvName);
  if (!sig) return false;
  FMutex = NamedMutex::createOrOpen(FMutexName);
  if (!FMutex) return false;
  {
    std::lock_guard lock(FSignalMutex);
    FSignal = std::move(sig);
    if (FStopRequested) FSignal->stop();
  }
  FObjectsOpened = true;
  return true;
}

void TBWShareMemServer::CloseObjects() {
  if (FObjectsOpened) SharedBlock::unlinkName(FMutexName);
  FMutex.reset();
  {
    std::lock_guard lock(FSignalMutex);
    FSignal.reset(); // releases the presence last
  }
  FObjectsOpened = false;
}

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

void TBWShareMemServer::DoDataArrived() {
  if (OnDataArrived) OnDataArrived(*this, Memory(), FMaxSize);
}

bool TBWShareMemServer::WaitForRequest() {
  if (FStopRequested || !Ready()) {
    FTerminated = true;
    return false;
  }
  switch (FSignal->waitRequest(FPeer)) {
  case SignalServer::Wait::Stopped:
  case SignalServer::Wait::Error:
    FTerminated = true;
    return false;
  case SignalServer::Wait::Request:
    break;
  }
  try {
    DoDataArrived();
  } catch (...) {
    // A handler's failure ends neither the request nor the server.
  }
  FSignal->answer();
  if (OnAfterDataArrived) {
    try {
      OnAfterDataArrived(*this);
    } catch (...) {
    }
  }
  FPeer = {};
  return true;
}

void TBWShareMemServer::Stop() {
  FStopRequested = true;
  std::lock_guard lock(FSignalMutex);
  if (FSignal) FSignal->stop();
}

// ---------------------------------------------------------------- TBWShareMemThread

TBWShareMemThread::TBWShareMemThread(std::unique_ptr<TBWShareMemServer> server)
    : FOwned(std::move(server)), FServer(FOwned.get()) {}

TBWShareMemThread::TBWShareMemThread(TBWShareMemServer* server) : FServer(server) {}

TBWShareMemThread::~TBWShareMemThread() {
  WaitFor();
  FOwned.reset();
}

void TBWShareMemThread::Resume() {
  if (FThread.joinable() || !FServer) return;
  FOpened = FServer->OpenAll();
  FThread = std::thread([this] {
    Execute();
    std::lock_guard lock(FDoneMutex);
    FDone = true;
    FDoneCv.notify_all();
  });
}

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
  bool done = FDoneCv.wait_for(lock, waitOf(ms) == std::chrono::milliseconds::max()
                                         ? std::chrono::hours(24 * 365)
                                         : std::chrono::milliseconds(ms),
                               [this] { return FDone; });
  lock.unlock();
  if (done) FThread.join();
  return done;
}

void TBWShareMemThread::WaitFor() {
  Terminate();
  if (FThread.joinable()) FThread.join();
}

bool TBWShareMemThread::Finished() const {
  std::lock_guard lock(FDoneMutex);
  return FDone || !FThread.joinable();
}

} // namespace ks
