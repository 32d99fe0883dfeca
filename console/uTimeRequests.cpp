/*
 * Counts and loads the day's open requests, and sends the parent's answers as one service command
 * carrying the request id, the child's profile id, the action and the minutes. Grant and
 * GrantWithoutRequest check the minutes first and return tcmd::arBadMinutes without sending
 * anything.
 */
#include "console/uTimeRequests.h"

#include "Common/uFilterRecord.h"

namespace ks::console {

std::map<int32_t, int> OpenRequestCounts(const std::vector<TTimeRequest>& requests, int today) {
  std::map<int32_t, int> out;
  for (const TTimeRequest& r : requests)
    if (r.StateOn(today) == TRequestState::Open) ++out[r.ChildId];
  return out;
}

void TTimeRequestList::Load(int32_t childId, int today, const std::string& file) {
  childId_ = childId;
  rows_.clear();
  // Rows keep the file's order, and only the given child's open requests of today are kept.
  for (TTimeRequest& r : TKsRequestFile(file).LoadAll())
    if (r.ChildId == childId && r.StateOn(today) == TRequestState::Open) rows_.push_back(std::move(r));
}

int32_t TTimeRequestList::Send(int32_t requestId, int32_t profileId, uint32_t action, int32_t minutes) {
  TServiceCommand msg(scAnswerTime);
  msg.SetParam(static_cast<uint32_t>(requestId));
  msg.SetProfileId(profileId);
  // Action and minutes go at their offsets inside the data part of the command, and the request id
  // goes in the parameter.
  PutU32(msg.Bytes.data() + cmsg::Data, tcmd::Action, action);
  PutU32(msg.Bytes.data() + cmsg::Data, tcmd::Minutes, static_cast<uint32_t>(minutes));
  return sender_.Send(msg);
}

int32_t TTimeRequestList::Grant(int32_t requestId, int32_t minutes) {
  if (minutes < 1 || minutes > kGrantMinutesMax) return tcmd::arBadMinutes;
  // Answers go for the child of the last Load; before any Load childId_ is -1.
  return Send(requestId, childId_, tcmd::aaGrantMinutes, minutes);
}

int32_t TTimeRequestList::Refuse(int32_t requestId) { return Send(requestId, childId_, tcmd::aaRefuse, 0); }

int32_t TTimeRequestList::GrantWithoutRequest(int32_t minutes) {
  if (minutes < 1 || minutes > kGrantMinutesMax) return tcmd::arBadMinutes;
  // A grant without a request is sent with request id 0.
  return Send(0, childId_, tcmd::aaGrantMinutes, minutes);
}

} // namespace ks::console
