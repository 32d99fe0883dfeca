// The service's side of the backstop: its packet-filter table and the proxy
// that the table sends a filtered account's web connections to, decided by the
// same steps as the filter channel's records.
#include "service/uKestrinService.h"

#include "Common/NetSniff.h"
#include "Common/uFilterRecord.h"
#include "platform/FileUtil.h"
#include "platform/Ipc.h"
#include "platform/Root.h"
#include "platform/ServiceHost.h"

#include <algorithm>
#include <cstring>

namespace ks {

void TKestrinService::StartBackstop() {
  // For the journal only: the service's message boxes also reach the children's trays.
  FBackstop.Start([](const std::string& text) { alert("Kestrin", text); });
  if (FBackstop.On()) {
    auto proxy = std::make_unique<TBackstopProxy>(
        [this](const TProxiedConnection& c, std::string_view first) { return DecideProxied(c, first); },
        [](std::string_view bytes) {
          auto sn = kslsp::SniffOutgoing(bytes);
          return sn.proto == kslsp::Proto::Other || sn.complete;
        });
    std::string err;
    if (proxy->Start(&err)) {
      std::lock_guard lock(FLock);
      FBackstopProxy = std::move(proxy);
    } else {
      // The table still refuses QUIC and blocked ports; web traffic stays with the in-process filter.
      alert("Kestrin", "Kestrin: the backstop's proxy did not start: " + err);
    }
  }
  WriteBackstopStatus();
}

void TKestrinService::StopBackstop() {
  // The table first, so that nothing is sent to a proxy that is going away.
  FBackstop.Stop();
  std::unique_ptr<TBackstopProxy> proxy;
  {
    std::lock_guard lock(FLock);
    proxy.swap(FBackstopProxy);
  }
  if (proxy) proxy->Stop();
  WriteBackstopStatus();
}

void TKestrinService::LetDecidedConnectionPass(const uint8_t* Rec) {
  const uint32_t local = GetU32(Rec, frec::LocalPort), port = GetU32(Rec, frec::Port);
  if (local == 0 || local > 65535 || port > 65535 || GetU32(Rec, frec::Verdict) == 1 || !FBackstop.On()) return;
  // An IPv6 destination comes as 16 bytes of data, an IPv4 one in the address field.
  std::string address;
  if (GetU32(Rec, frec::DataLen) == 16) address.assign(reinterpret_cast<const char*>(Rec + frec::Data), 16);
  else address.assign(reinterpret_cast<const char*>(Rec + frec::Address), 4);
  FBackstop.MarkDecided(static_cast<uint16_t>(local), address, static_cast<uint16_t>(port));
}

uint16_t TKestrinService::BackstopProxyPort() const { return FBackstopProxy ? FBackstopProxy->Port() : 0; }

TProxyVerdict TKestrinService::DecideProxied(const TProxiedConnection& C, std::string_view First) {
  const TProxyVerdict allow{TProxyVerdict::Allow, {}}, reset{TProxyVerdict::Reset, {}};
  std::vector<pid_t> hint;
  {
    std::lock_guard lock(FProxyHintLock);
    hint = FProxyPidHint;
  }
  const pid_t pid = SocketProcess(C.Uid, C.Inode, hint);
  if (pid <= 0) return reset; // its program is gone
  {
    // A browser makes many connections: its pid is looked at first next time.
    std::lock_guard lock(FProxyHintLock);
    FProxyPidHint.erase(std::remove(FProxyPidHint.begin(), FProxyPidHint.end(), pid), FProxyPidHint.end());
    FProxyPidHint.insert(FProxyPidHint.begin(), pid);
    if (FProxyPidHint.size() > 8) FProxyPidHint.pop_back();
  }
  // The records the in-process filter would have sent, answered by the same steps.
  const PeerCred peer(pid, C.Uid, static_cast<gid_t>(-1));
  std::vector<uint8_t> rec(kFilterChannelSize);
  auto ask = [&](uint32_t type, std::string_view data) {
    std::fill(rec.begin(), rec.end(), 0);
    PutU32(rec.data(), frec::Type, type);
    PutU32(rec.data(), frec::Pid, static_cast<uint32_t>(pid));
    const size_t n = std::min<size_t>(data.size(), frec::DataMax - 1);
    std::memcpy(rec.data() + frec::Data, data.data(), n);
    PutU32(rec.data(), frec::DataLen, static_cast<uint32_t>(n));
    if (C.Destination.ss_family == AF_INET)
      PutU32(rec.data(), frec::Address, reinterpret_cast<const sockaddr_in&>(C.Destination).sin_addr.s_addr);
    PutU32(rec.data(), frec::Port, C.DestinationPort);
    AnswerFilterRecord(peer, rec.data());
    return GetU32(rec.data(), frec::Verdict);
  };
  const uint32_t cls = ask(frProcess, {});
  if (cls == 1) return reset;
  if (cls == 2) return allow; // a program the parent let through unfiltered
  if (C.Destination.ss_family == AF_INET) {
    const uint32_t v = ask(frConnect, {});
    if (v == 1) return reset;
    if (v == 2 || v == 4) return allow;
  }
  const kslsp::Sniff sn = kslsp::SniffOutgoing(First);
  if (sn.proto == kslsp::Proto::Http) {
    ask(frHttpRequest, First);
    if (GetU32(rec.data(), frec::Status) == 2) {
      const uint32_t len = std::min(GetU32(rec.data(), frec::DataLen), frec::DataMax);
      return {TProxyVerdict::Answer, std::string(reinterpret_cast<const char*>(rec.data() + frec::Data), len)};
    }
    return GetU32(rec.data(), frec::Verdict) == 1 ? reset : allow;
  }
  if (sn.proto == kslsp::Proto::Tls) {
    std::string host = !sn.serverName.empty() && !sn.ech ? sn.serverName
                       : C.Destination.ss_family == AF_INET6 ? "[" + C.DestinationText + "]"
                                                             : C.DestinationText;
    return ask(frHttpRequest, kslsp::HttpsRequestFor(host)) == 1 ? reset : allow;
  }
  // Neither HTTP nor TLS: the connection check above decided it, as in the in-process filter.
  return allow;
}

} // namespace ks
