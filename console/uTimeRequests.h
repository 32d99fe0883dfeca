// The parent's side of the children's requests for extra time: the open
// requests of a child from requests.dat, the answers sent to the service
// (command 16), and the number of open requests per child for the badges on
// the children's pictures.
#pragma once

#include "Common/uTimeGrants.h"
#include "console/uConsoleLogic.h"

#include <map>
#include <string>
#include <vector>

namespace ks::console {

inline const char* const kTimeRequestsCaption = "Prośby o czas";
inline const char* const kGrantCaption = "Zgoda";
inline const char* const kRefuseCaption = "Odmowa";

// Open requests per child id on `today` (an open request of an earlier day has expired).
std::map<int32_t, int> OpenRequestCounts(const std::vector<TTimeRequest>& requests, int today);

class TTimeRequestList {
public:
  explicit TTimeRequestList(TCommandSender& sender) : sender_(sender) {}

  // The child's open requests of `today`, oldest first, from the file.
  void Load(int32_t childId, int today, const std::string& file = RequestsFileName());
  const std::vector<TTimeRequest>& Rows() const { return rows_; }
  int32_t ChildId() const { return childId_; }

  // Command 16 for a request: the service's result (tcmd::TAnswerResult).
  int32_t Grant(int32_t requestId, int32_t minutes);
  int32_t Refuse(int32_t requestId);
  // A grant without a request, for the child of the list.
  int32_t GrantWithoutRequest(int32_t minutes);

private:
  int32_t Send(int32_t requestId, int32_t profileId, uint32_t action, int32_t minutes);
  TCommandSender& sender_;
  int32_t childId_ = -1;
  std::vector<TTimeRequest> rows_;
};

} // namespace ks::console
