// Extra time for a child: the parent's grants (DbDir "grants.dat") and the
// child's requests (DbDir "requests.dat"), two secure record files that only the
// service writes and every program reads. A grant adds minutes to one day's
// limit (and the week's by as much) or opens half-hours of that day; a request
// asks for minutes and waits for the parent's answer until midnight.
#pragma once

#include "Common/BWSecureFile.h"
#include "Common/uUser.h"
#include "platform/DateTime.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ks {

inline constexpr int32_t kGrantMinutesMax = 240;
inline constexpr int32_t kRequestsPerDay = 3;
inline constexpr size_t kRequestMessageMax = 120; // Windows-1250 characters

// grants.dat record (integers 32-bit little-endian).
inline constexpr uint16_t kGrantRecSize = 80;
namespace grec {
inline constexpr size_t Id = 0, ChildId = 4, Day = 8, ExtraMinutes = 12, Slots = 16 /* u64, bit n = slot n */,
                        Granted = 24 /* date-time */, GrantedBy = 32 /* string[32] */, RequestId = 68;
}

// requests.dat record.
inline constexpr uint16_t kRequestRecSize = 176;
namespace qrec {
inline constexpr size_t Id = 0, ChildId = 4, Day = 8, Minutes = 12, Asked = 16 /* date-time */, State = 24 /* u8 */,
                        GrantedMinutes = 28, Answered = 32 /* date-time */, Message = 40 /* string[120] */;
}

struct TTimeGrant {
  int32_t Id = 0; // from the file's append count
  int32_t ChildId = 0;
  int32_t Day = 0; // local day number
  int32_t ExtraMinutes = 0;
  uint64_t Slots = 0;
  double Granted = 0; // local date-time
  std::string GrantedBy; // UTF-8
  int32_t RequestId = 0; // 0: granted without a request
};

enum class TRequestState : uint8_t { Open = 0, Granted = 1, Refused = 2, Expired = 3 };
// "otwarta", "przyznana", "odrzucona", "wygasła".
std::string RequestStateText(TRequestState s);

struct TTimeRequest {
  int32_t Id = 0;
  int32_t ChildId = 0;
  int32_t Day = 0;
  int32_t Minutes = 0;
  double Asked = 0;
  TRequestState State = TRequestState::Open;
  int32_t GrantedMinutes = 0;
  double Answered = 0;
  std::string Message; // UTF-8, plain text
  // An open request of an earlier day has expired, whether or not the file says so yet.
  TRequestState StateOn(int today) const {
    return State == TRequestState::Open && Day < today ? TRequestState::Expired : State;
  }
};

std::string GrantsFileName();   // DbDir + "grants.dat"
std::string RequestsFileName(); // DbDir + "requests.dat"

// The two files. Load* reads every record read-only (a missing file is empty;
// a damaged record is skipped); the writers create the file when it is missing.
class TKsGrantFile : public TBWSecureFile {
public:
  explicit TKsGrantFile(std::string fileName = GrantsFileName());
  bool Open() override;
  bool AppendRecord(const uint8_t* data) override; // the record's Id is the new append count
  std::vector<TTimeGrant> LoadAll();
  // Appends; false when the file cannot be written. g.Id is filled in.
  bool Add(TTimeGrant& g);
};

class TKsRequestFile : public TBWSecureFile {
public:
  explicit TKsRequestFile(std::string fileName = RequestsFileName());
  bool Open() override;
  bool AppendRecord(const uint8_t* data) override;
  std::vector<TTimeRequest> LoadAll();
  bool Add(TTimeRequest& r);
  // Rewrites the record with r.Id in place; false when there is none.
  bool Update(const TTimeRequest& r);
  // Marks every open request of a day before `today` expired; the number marked.
  int ExpireBefore(int today);
};

void PutGrantRecord(uint8_t* rec, const TTimeGrant& g);
TTimeGrant GetGrantRecord(const uint8_t* rec);
void PutRequestRecord(uint8_t* rec, const TTimeRequest& r);
TTimeRequest GetRequestRecord(const uint8_t* rec);

// The grant state of one child for `today`: the day's grants, plus the grants
// of the week's earlier days as far as that day's minutes went past its own
// limit (unused extra time does not carry over, not even into the week).
// `minutesOfDay` gives a day's online minutes from its record.
TDayGrant ComputeDayGrant(const std::vector<TTimeGrant>& grants, const TKsUser& user, int today,
                          const std::function<int32_t(int day)>& minutesOfDay);
// The same from grants.dat and the day records; an unreadable file grants nothing.
TDayGrant LoadDayGrant(const TKsUser& user, int today);

// Why a new request may not be sent, checked at `now`.
enum TRequestRefusal : int32_t {
  rrStored = 1,       // not a refusal: the request was stored
  rrAlreadyOpen = 2,  // one is waiting for an answer
  rrDailyMax = 3,     // three today already
  rrNoTimeLimit = 4,  // no child with a time limit is logged in
  rrBadMinutes = 5,   // outside 1..240
  rrNotStored = 6,    // the file could not be written
};
TRequestRefusal CheckNewRequest(const std::vector<TTimeRequest>& requests, int32_t childId, int32_t minutes, int today);
// The child's message for a command 15 result (0: the service did not answer).
std::string RequestResultText(int32_t result);

// The text the child sees when the answer arrives: granted minutes (0 = refused,
// -1 = the current half-hour).
std::string AnswerBalloonText(int32_t grantedMinutes);

// The data of the service's commands 15 and 16.
namespace tcmd {
// Command 15 (the child's tray): Param = minutes, data = the message, ended by a zero (Windows-1250).
// Command 16 (the parent): Param = request id (0: none), ProfileId = child id
// (when no request is named), data: u32 action, u32 minutes.
inline constexpr uint32_t Action = 0, Minutes = 4;
enum TAnswerAction : uint32_t { aaGrantMinutes = 1, aaGrantSlot = 2, aaRefuse = 3 };
// Command 16 results.
enum TAnswerResult : int32_t {
  arDone = 1,
  arNotAllowed = 0,
  arNoRequest = 2,  // no open request with that id
  arBadMinutes = 3,
  arNoChild = 4,
  arNotStored = 5,
};
} // namespace tcmd
std::string AnswerResultText(int32_t result);

// Tray messages about requests (data from byte 8 of the tray message).
// tmTimeAnswer: i32 granted minutes (0 refused, -1 the half-hour).
// tmTimeRequest (to a parent's tray): i32 request id, i32 minutes, then the
// child's name and the message, each ended by a zero (Windows-1250).
std::string TimeAnswerData(int32_t grantedMinutes);
std::string TimeRequestData(const TTimeRequest& r, const std::string& childName);
struct TTimeRequestNote {
  int32_t Id = 0, Minutes = 0;
  std::string ChildName, Message; // UTF-8
};
TTimeRequestNote ParseTimeRequestData(const uint8_t* data, uint32_t size);
// "Ola prosi o 30 minut więcej." and the message on a line of its own.
std::string TimeRequestNoteText(const TTimeRequestNote& n);

} // namespace ks
