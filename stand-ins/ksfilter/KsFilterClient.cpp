/*
 * Talks to a filter service over two shared-memory channels and one mapped block. Send writes a
 * FilterRequest into one zeroed, reused record at the frec offsets, sends only the header and
 * data, and decodes the reply written back into the same record. SendNotice sends a single handle
 * on the notice channel. ReadRulesVersion only opens an existing mapping and reads three words
 * from it. CarryConnection copies the per-connection fields of an answer into the next request of
 * the same connection.
 */
#include "KsFilterClient.h"

#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "platform/Text.h"

#include <algorithm>
#include <vector>

namespace ksfilter {

using namespace ks;

uint32_t RulesVersionBlock::ServicePid() const { return ServiceWord ^ kRulesVersionPidXor; }

struct TKsFilterClient::Impl {
  TBWShareMemClient filter{kFilterChannelSize, kFilterChannelName};
  TBWShareMemClient notice{kNoticeChannelSize, kNoticeChannelName};
  std::vector<uint8_t> rec = std::vector<uint8_t>(kFilterChannelSize);
};

// Both channels wait the same time for their transactions.
TKsFilterClient::TKsFilterClient(uint32_t waitMs) : d(new Impl) {
  d->filter.WaitTime = waitMs;
  d->notice.WaitTime = waitMs;
}

TKsFilterClient::~TKsFilterClient() { delete d; }

bool TKsFilterClient::Send(const FilterRequest& req, FilterAnswer& ans) {
  ans = {};
  uint8_t* r = d->rec.data();
  // Zeroing the record means no bytes from an earlier, longer request reach this one.
  std::fill(d->rec.begin(), d->rec.end(), 0);
  std::string data;
  if (req.Type == frProcess) {
    // For process requests the image path is sent in code page 1250 with a terminating zero that
    // is counted in the length; the other types send their data unchanged.
    data = utf8ToCp1250(req.Image);
    data.push_back('\0');
  } else {
    data = req.Data;
  }
  // Truncating to DataMax can also cut off that terminating zero.
  if (data.size() > frec::DataMax) data.resize(frec::DataMax);
  PutU32(r, frec::DataLen, static_cast<uint32_t>(data.size()));
  PutU32(r, frec::Type, req.Type);
  PutU32(r, frec::Status, req.Status);
  PutU32(r, frec::Pid, req.Pid);
  PutU32(r, frec::Address, req.Address);
  PutU32(r, frec::Port, req.Port);
  PutU32(r, frec::LocalPort, req.LocalPort);
  PutU32(r, frec::State, req.State);
  r[frec::Kind] = req.Kind;
  PutU32(r, frec::LogStart, req.LogStart);
  PutU32(r, frec::LogEnd, req.LogEnd);
  r[frec::Classifier] = req.Classifier;
  std::copy(data.begin(), data.end(), r + frec::Data);

  // On failure ans stays zeroed, with Answered false; the reply may fill the whole channel size in
  // r.
  if (!d->filter.Transact(r, static_cast<uint32_t>(frec::Data + data.size()), kFilterChannelSize, r)) return false;
  ans.Answered = true;
  // The length is capped at DataMax, so the assign below never reads past the data area.
  ans.DataLen = std::min(GetU32(r, frec::DataLen), frec::DataMax);
  ans.Type = GetU32(r, frec::Type);
  ans.Status = GetU32(r, frec::Status);
  ans.RulesVersion = GetU32(r, frec::RulesVersion);
  ans.Notice = GetU32(r, frec::Notice);
  ans.Pid = GetU32(r, frec::Pid);
  ans.Verdict = GetU32(r, frec::Verdict);
  ans.State = GetU32(r, frec::State);
  ans.Kind = r[frec::Kind];
  ans.LogStart = GetU32(r, frec::LogStart);
  ans.LogEnd = GetU32(r, frec::LogEnd);
  ans.Classifier = r[frec::Classifier];
  // For status 1, the first four data bytes are also read as the process class.
  if (ans.Status == 1) ans.ProcessClass = GetU32(r, frec::Data);
  ans.Data.assign(reinterpret_cast<const char*>(r + frec::Data), ans.DataLen);
  return true;
}

std::optional<RulesVersionBlock> TKsFilterClient::ReadRulesVersion() {
  TBWMMF block(kRulesVersionSize, kRulesVersionName);
  block.CreateMapping = false;
  // With CreateMapping false the block is only opened, so nullopt means the service has not
  // created it.
  if (!block.OpenMapping()) return std::nullopt;
  RulesVersionBlock v;
  v.Version = GetU32(block.Memory(), 0);
  v.ServiceWord = GetU32(block.Memory(), 4);
  v.Reserved = GetU32(block.Memory(), 8);
  return v;
}

bool TKsFilterClient::SendNotice(uint32_t handle) {
  // The message fills the whole channel size, with the handle in its first four bytes and zeros
  // after it.
  uint8_t msg[kNoticeChannelSize] = {};
  PutU32(msg, 0, handle);
  return d->notice.Transact(msg, sizeof msg);
}

void TKsFilterClient::CarryConnection(const FilterAnswer& ans, FilterRequest& next) {
  next.State = ans.State;
  next.Kind = ans.Kind;
  next.LogStart = ans.LogStart;
  next.LogEnd = ans.LogEnd;
  next.Classifier = ans.Classifier;
}

} // namespace ksfilter
