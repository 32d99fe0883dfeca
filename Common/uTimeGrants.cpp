/*
 * Stores a parent's time grants and a child's time requests as fixed-size little-endian records in
 * two secure files, converts records to and from structs, and derives a child's grant state for
 * one day. Each writer (Add, Update, ExpireBefore) opens the file, does its work and closes it
 * within the call. Loading goes through a separate read-only object. ComputeDayGrant counts
 * today's grants in full, but counts the week's earlier grants only as far as they were actually
 * used. CheckNewRequest allows one open request and a daily cap. The rest builds and parses the
 * tray data and the user-facing texts.
 */
#include "Common/uTimeGrants.h"

#include "Common/TimeUtilities.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "platform/Text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace ks {

namespace {

// Integer fields are read and written as explicit little-endian 32-bit words; the casts keep
// negative values such as -1.
int32_t I32(const uint8_t* rec, size_t off) { return static_cast<int32_t>(getLE32(rec + off)); }
void PutI32(uint8_t* rec, size_t off, int32_t v) { putLE32(rec + off, static_cast<uint32_t>(v)); }
uint64_t U64(const uint8_t* rec, size_t off) {
  // The low word comes first, so a 64-bit field is two little-endian words, low then high.
  return static_cast<uint64_t>(getLE32(rec + off)) | static_cast<uint64_t>(getLE32(rec + off + 4)) << 32;
}
void PutU64(uint8_t* rec, size_t off, uint64_t v) {
  putLE32(rec + off, static_cast<uint32_t>(v));
  putLE32(rec + off + 4, static_cast<uint32_t>(v >> 32));
}
// Doubles are copied as their raw 8 bytes in host order; memcpy avoids unaligned access into the
// byte buffer.
double F64(const uint8_t* rec, size_t off) {
  double d;
  std::memcpy(&d, rec + off, 8);
  return d;
}
void PutF64(uint8_t* rec, size_t off, double v) { std::memcpy(rec + off, &v, 8); }

// Opens `f` (creating it with a fresh header when it is missing); false when neither works.
bool OpenOrCreate(TBWSecureFile& f, const char* description) {
  std::error_code ec;
  if (std::filesystem::exists(f.FileName(), ec)) return f.Open();
  return f.CreateNew(1, 0, description);
}

// Reads every record through `get`, read-only; a missing file is empty. A read-only
// object of its own: read-only stays with an object, and the owner may write later.
template <class T, class Get> std::vector<T> LoadRecords(const std::string& fileName, uint16_t recSize, Get get) {
  std::vector<T> out;
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) return out;
  TBWSecureFile f(recSize, fileName);
  // A no-op handler keeps read errors on a damaged file from reaching the normal error handler.
  // Those records are simply dropped.
  f.OnError = [](TBWSecureFile*, const std::string&) {};
  // Close runs even after a failed open, so the object is always left closed.
  if (!f.OpenReadOnly()) {
    f.Close();
    return out;
  }
  std::vector<uint8_t> rec(recSize);
  // A record that fails to read is skipped, so the result may hold fewer entries than GetRecCount.
  for (int32_t i = 0; i < f.GetRecCount(); ++i)
    if (f.ReadRecord(i, rec.data())) out.push_back(get(rec.data()));
  f.Close();
  return out;
}

// Gives the record the Id the header's append count hands out, then appends it.
bool AppendWithId(TBWSecureFile& f, const uint8_t* data, uint32_t recSize,
                  const std::function<bool(const uint8_t*)>& base) {
  // Opens the file only when the caller has not already done so, and closes only what it opened.
  // The file that Add has open therefore stays open.
  bool wasOpen = f.IsOpen();
  if (!wasOpen && !f.Open()) return false;
  std::vector<uint8_t> rec(data, data + recSize);
  // The Id at offset 0 (grec::Id and qrec::Id are both 0) is overwritten with append count + 1; an
  // append count of 7 gives Id 8.
  putLE32(rec.data(), static_cast<uint32_t>(f.GetAppendCount() + 1));
  // `base` is the TBWSecureFile append. Calling the overridden AppendRecord here would recurse.
  bool ok = base(rec.data());
  if (!wasOpen) f.Close();
  return ok;
}

} // namespace

std::string RequestStateText(TRequestState s) {
  switch (s) {
  case TRequestState::Open: return "otwarta";
  case TRequestState::Granted: return "przyznana";
  case TRequestState::Refused: return "odrzucona";
  case TRequestState::Expired: return "wygasła";
  }
  // A byte value outside the enum reaches here and gives "?".
  return "?";
}

std::string GrantsFileName() { return DbDir() + "grants.dat"; }
std::string RequestsFileName() { return DbDir() + "requests.dat"; }

// ---- records ----

void PutGrantRecord(uint8_t* rec, const TTimeGrant& g) {
  // Zeroing first leaves bytes no field covers predictable, for example 72..79 after RequestId and
  // 25..27 after State.
  std::memset(rec, 0, kGrantRecSize);
  PutI32(rec, grec::Id, g.Id);
  PutI32(rec, grec::ChildId, g.ChildId);
  PutI32(rec, grec::Day, g.Day);
  PutI32(rec, grec::ExtraMinutes, g.ExtraMinutes);
  PutU64(rec, grec::Slots, g.Slots);
  PutF64(rec, grec::Granted, g.Granted);
  // The name is converted to Windows-1250 and stored as a short string in the 32 bytes at
  // GrantedBy.
  putShortStr(rec + grec::GrantedBy, 32, utf8ToCp1250(g.GrantedBy));
  PutI32(rec, grec::RequestId, g.RequestId);
}

TTimeGrant GetGrantRecord(const uint8_t* rec) {
  TTimeGrant g;
  g.Id = I32(rec, grec::Id);
  g.ChildId = I32(rec, grec::ChildId);
  g.Day = I32(rec, grec::Day);
  g.ExtraMinutes = I32(rec, grec::ExtraMinutes);
  g.Slots = U64(rec, grec::Slots);
  g.Granted = F64(rec, grec::Granted);
  g.GrantedBy = cp1250ToUtf8(getShortStr(rec + grec::GrantedBy, 32));
  g.RequestId = I32(rec, grec::RequestId);
  return g;
}

void PutRequestRecord(uint8_t* rec, const TTimeRequest& r) {
  std::memset(rec, 0, kRequestRecSize);
  PutI32(rec, qrec::Id, r.Id);
  PutI32(rec, qrec::ChildId, r.ChildId);
  PutI32(rec, qrec::Day, r.Day);
  PutI32(rec, qrec::Minutes, r.Minutes);
  PutF64(rec, qrec::Asked, r.Asked);
  rec[qrec::State] = static_cast<uint8_t>(r.State);
  PutI32(rec, qrec::GrantedMinutes, r.GrantedMinutes);
  PutF64(rec, qrec::Answered, r.Answered);
  // The cut to 120 is made after conversion, so the limit counts Windows-1250 characters, not
  // UTF-8 bytes.
  putShortStr(rec + qrec::Message, kRequestMessageMax, utf8ToCp1250(r.Message).substr(0, kRequestMessageMax));
}

TTimeRequest GetRequestRecord(const uint8_t* rec) {
  TTimeRequest r;
  r.Id = I32(rec, qrec::Id);
  r.ChildId = I32(rec, qrec::ChildId);
  r.Day = I32(rec, qrec::Day);
  r.Minutes = I32(rec, qrec::Minutes);
  r.Asked = F64(rec, qrec::Asked);
  // A state byte above 3 is read as Expired rather than cast to a value outside the enum.
  r.State = rec[qrec::State] <= 3 ? static_cast<TRequestState>(rec[qrec::State]) : TRequestState::Expired;
  r.GrantedMinutes = I32(rec, qrec::GrantedMinutes);
  r.Answered = F64(rec, qrec::Answered);
  r.Message = cp1250ToUtf8(getShortStr(rec + qrec::Message, kRequestMessageMax));
  return r;
}

// ---- files ----

TKsGrantFile::TKsGrantFile(std::string fileName) : TBWSecureFile(kGrantRecSize, std::move(fileName)) {}
bool TKsGrantFile::Open() { return TBWSecureFile::Open(); }
bool TKsGrantFile::AppendRecord(const uint8_t* data) {
  // The lambda calls the base AppendRecord explicitly, so AppendWithId does not call back into
  // this override.
  return AppendWithId(*this, data, kGrantRecSize, [this](const uint8_t* r) { return TBWSecureFile::AppendRecord(r); });
}

std::vector<TTimeGrant> TKsGrantFile::LoadAll() {
  return LoadRecords<TTimeGrant>(FileName(), kGrantRecSize, GetGrantRecord);
}

bool TKsGrantFile::Add(TTimeGrant& g) {
  // Close also runs when the open or create fails, leaving the object closed.
  if (!OpenOrCreate(*this, "Kestrin: dodatkowy czas")) {
    Close();
    return false;
  }
  // This is the same value AppendWithId writes into the record, so the caller's g.Id matches the
  // stored one.
  g.Id = GetAppendCount() + 1;
  uint8_t rec[kGrantRecSize];
  PutGrantRecord(rec, g);
  bool ok = AppendRecord(rec);
  Close();
  return ok;
}

TKsRequestFile::TKsRequestFile(std::string fileName) : TBWSecureFile(kRequestRecSize, std::move(fileName)) {}
bool TKsRequestFile::Open() { return TBWSecureFile::Open(); }
bool TKsRequestFile::AppendRecord(const uint8_t* data) {
  return AppendWithId(*this, data, kRequestRecSize, [this](const uint8_t* r) { return TBWSecureFile::AppendRecord(r); });
}

std::vector<TTimeRequest> TKsRequestFile::LoadAll() {
  return LoadRecords<TTimeRequest>(FileName(), kRequestRecSize, GetRequestRecord);
}

bool TKsRequestFile::Add(TTimeRequest& r) {
  if (!OpenOrCreate(*this, "Kestrin: prośby o czas")) {
    Close();
    return false;
  }
  // The children's messages are for the parents (group kestrin), not for siblings.
  ::chmod(FileName().c_str(), 0660);
  // Assigned before PutRequestRecord; AppendWithId then writes the same append count + 1 over it.
  r.Id = GetAppendCount() + 1;
  uint8_t rec[kRequestRecSize];
  PutRequestRecord(rec, r);
  bool ok = AppendRecord(rec);
  Close();
  return ok;
}

bool TKsRequestFile::Update(const TTimeRequest& r) {
  if (!Open()) {
    Close();
    return false;
  }
  uint8_t rec[kRequestRecSize];
  bool ok = false;
  // The loop stops at the first successful write. When a write fails, ok stays false and the
  // search continues with the later records.
  for (int32_t i = 0; i < GetRecCount() && !ok; ++i) {
    if (!ReadRecord(i, rec) || I32(rec, qrec::Id) != r.Id) continue;
    PutRequestRecord(rec, r);
    ok = WriteRecord(i, rec);
  }
  Close();
  return ok;
}

int TKsRequestFile::ExpireBefore(int today) {
  std::error_code ec;
  // A missing file gives 0 without creating it, because Open is used here, not OpenOrCreate.
  if (!std::filesystem::exists(FileName(), ec)) return 0;
  if (!Open()) {
    Close();
    return 0;
  }
  uint8_t rec[kRequestRecSize];
  int n = 0;
  for (int32_t i = 0; i < GetRecCount(); ++i) {
    if (!ReadRecord(i, rec)) continue;
    // Only the state byte changes; the rest of the record is written back exactly as it was read.
    if (rec[qrec::State] == static_cast<uint8_t>(TRequestState::Open) && I32(rec, qrec::Day) < today) {
      rec[qrec::State] = static_cast<uint8_t>(TRequestState::Expired);
      // Only successful writes are counted.
      if (WriteRecord(i, rec)) ++n;
    }
  }
  Close();
  return n;
}

// ---- accounting ----

TDayGrant ComputeDayGrant(const std::vector<TTimeGrant>& grants, const TKsUser& user, int today,
                          const std::function<int32_t(int day)>& minutesOfDay) {
  TDayGrant out;
  out.Day = today;
  // The week starts on the day whose Weekday is 1; when Weekday(today) is 3, weekStart is today -
  // 2.
  const int weekStart = today - (Weekday(today) - 1);
  std::map<int, int32_t> earlier; // day -> extra minutes granted that day
  for (const TTimeGrant& g : grants) {
    if (g.ChildId != user.GetId()) continue;
    if (g.Day == today) {
      // Negative extra minutes on today's grants add nothing, and the Slots of all today's grants
      // are OR'd together.
      out.ExtraMinutes += std::max(0, g.ExtraMinutes);
      out.Slots |= g.Slots;
    } else if (g.Day >= weekStart && g.Day < today && g.ExtraMinutes > 0) {
      // Only positive grants of earlier days this week are collected, summed per day.
      earlier[g.Day] += g.ExtraMinutes;
    }
  }
  for (auto [day, extra] : earlier) {
    // Only what that day used beyond its own limit keeps the week's total even.
    int32_t over = minutesOfDay(day) - user.DailyLimit(Weekday(day));
    // With a limit of 60, 45 extra minutes and 90 used, over is 30 and adds 30. With 50 used, over
    // is -10 and adds 0. With 200 used, over is 140 and is capped at 45.
    out.WeekExtra += std::clamp(over, 0, extra);
  }
  return out;
}

TDayGrant LoadDayGrant(const TKsUser& user, int today) {
  try {
    TKsGrantFile f;
    std::vector<TTimeGrant> grants = f.LoadAll();
    // The callback reads each earlier day's record read-only, once per day that had a grant.
    return ComputeDayGrant(grants, user, today, [&](int day) {
      TDayRecord r;
      ReadDayRecordReadOnly(user.GetId(), day, r);
      return r.Minutes;
    });
  } catch (...) {
    TDayGrant none;
    none.Day = today;
    return none;
  }
}

TRequestRefusal CheckNewRequest(const std::vector<TTimeRequest>& requests, int32_t childId, int32_t minutes,
                                int today) {
  // Minutes are checked before the stored requests, so an out-of-range amount is reported even
  // when a request is already open.
  if (minutes < 1 || minutes > kGrantMinutesMax) return rrBadMinutes;
  int sentToday = 0;
  for (const TTimeRequest& r : requests) {
    if (r.ChildId != childId) continue;
    // StateOn treats open requests of earlier days as expired, so only a request still open today
    // blocks a new one.
    if (r.StateOn(today) == TRequestState::Open) return rrAlreadyOpen;
    // Every request of today counts toward the cap, whatever its state; three answered requests
    // today give rrDailyMax.
    if (r.Day == today) ++sentToday;
  }
  return sentToday >= kRequestsPerDay ? rrDailyMax : rrStored;
}

// Codes not listed, including 0, fall to the text saying the service did not answer.
std::string RequestResultText(int32_t result) {
  switch (result) {
  case rrStored: return "Prośba została wysłana do rodzica.";
  case rrAlreadyOpen: return "Poprzednia prośba o czas czeka jeszcze na odpowiedź rodzica.";
  case rrDailyMax: return "Dziś wysłano już trzy prośby o czas. Następną można wysłać jutro.";
  case rrNoTimeLimit: return "Prośbę o czas może wysłać tylko dziecko z ograniczeniem czasu.";
  case rrBadMinutes: return "Można poprosić o 1 do 240 minut.";
  case rrNotStored: return "Nie udało się zapisać prośby o czas.";
  default: return "Nie udało się wysłać prośby: usługa Kestrin nie odpowiada.";
  }
}

std::string AnswerBalloonText(int32_t grantedMinutes) {
  // 0 means refused and a negative value means the current half-hour; only a positive value is a
  // number of minutes.
  if (grantedMinutes == 0) return "Rodzic nie zgodził się na więcej czasu";
  if (grantedMinutes < 0) return "Rodzic pozwolił korzystać z internetu do końca tego półgodzinnego okresu";
  return "Rodzic dodał " + std::to_string(grantedMinutes) + " minut";
}

std::string AnswerResultText(int32_t result) {
  switch (result) {
  case tcmd::arDone: return "Zapisano.";
  case tcmd::arNotAllowed: return "Brak uprawnień: dodatkowy czas może przyznać tylko rodzic.";
  case tcmd::arNoRequest: return "Nie ma otwartej prośby o tym numerze.";
  case tcmd::arBadMinutes: return "Dodatkowy czas to od 1 do 240 minut.";
  case tcmd::arNoChild: return "Nie ma takiego dziecka.";
  case tcmd::arNotStored: return "Nie udało się zapisać dodatkowego czasu.";
  default: return "Usługa Kestrin nie odpowiada.";
  }
}

std::string TimeAnswerData(int32_t grantedMinutes) {
  // Four bytes little-endian, so -1 is sent as FF FF FF FF.
  std::string d(4, '\0');
  putLE32(reinterpret_cast<uint8_t*>(d.data()), static_cast<uint32_t>(grantedMinutes));
  return d;
}

std::string TimeRequestData(const TTimeRequest& r, const std::string& childName) {
  // Request id and minutes fill bytes 0-7; the name and the message follow, each ended by a zero.
  std::string d(8, '\0');
  putLE32(reinterpret_cast<uint8_t*>(d.data()), static_cast<uint32_t>(r.Id));
  putLE32(reinterpret_cast<uint8_t*>(d.data()) + 4, static_cast<uint32_t>(r.Minutes));
  d += utf8ToCp1250(childName) + std::string(1, '\0');
  d += utf8ToCp1250(r.Message) + std::string(1, '\0');
  return d;
}

TTimeRequestNote ParseTimeRequestData(const uint8_t* data, uint32_t size) {
  TTimeRequestNote n;
  // Data shorter than the 8-byte header gives a note with zero Id and minutes and empty strings.
  if (size < 8) return n;
  n.Id = static_cast<int32_t>(getLE32(data));
  n.Minutes = static_cast<int32_t>(getLE32(data + 4));
  const char* p = reinterpret_cast<const char*>(data + 8);
  const char* end = reinterpret_cast<const char*>(data + size);
  // Takes text up to the next zero. Without a zero it takes the rest of the buffer and leaves p at
  // the end, so the next take is empty.
  auto take = [&] {
    const char* z = std::find(p, end, '\0');
    std::string s(p, z);
    p = z < end ? z + 1 : end;
    return cp1250ToUtf8(s);
  };
  n.ChildName = take();
  n.Message = take();
  return n;
}

std::string TimeRequestNoteText(const TTimeRequestNote& n) {
  std::string s = n.ChildName + " prosi o " + std::to_string(n.Minutes) + " minut więcej.";
  // The message goes on its own line only when there is one.
  if (!n.Message.empty()) s += "\n" + n.Message;
  return s;
}

} // namespace ks
