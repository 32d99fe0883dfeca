/*
 * Keeps the user database. Each TKsUser wraps one fixed 1252-byte record and reads or writes its
 * fields at the offsets in urec, with its day totals and grant held beside the record. TKsUserFile
 * holds the loaded users in Users and moves them to and from the secure record file. Passwords are
 * padded, enciphered with Blowfish-ECB under the key PasswordCipherKey picks, and stored cut to 32
 * bytes; checks encipher the typed text and compare rather than decipher. The time rules combine
 * the record's daily and weekly limits and half-hour grid with the day's grant and the minutes
 * already used.
 */
#include "Common/uUser.h"

#include "Common/KsError.h"
#include "Common/SecureRewrite.h"
#include "Common/uKsCommon.h"
#include "platform/Crypto.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace ks {

namespace {
// The suite's built-in cipher key; an installation may set its own under kSettingsKey.
constexpr const char* kBuiltInPasswordKey = "Kq7mVx2pLw9";
// Name written into the placeholder user built by NoUser.
constexpr const char* kNoUserName = "brak aktywnego użytkownika";
// Message of the EKsError that SaveAll throws when the file is in read-only mode.
constexpr const char* kReadOnlySave = "Wymagane otwarcie pliku w trybie zapisu (ReadOnly = False)";

std::mutex gDelayMutex;
TWrongPasswordDelay gDelay;

void WrongPasswordDelay() {
  // The delay is copied under the lock and run outside it, so a sleeping delay never holds
  // gDelayMutex and SetWrongPasswordDelay can replace it meanwhile.
  TWrongPasswordDelay d;
  {
    std::lock_guard l(gDelayMutex);
    d = gDelay;
  }
  if (d)
    d();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(999));
}

// A local wall-clock moment in the grid's terms, as DailyLimit and Slot take it.
struct LocalMoment {
  int weekday; // 1 = Monday .. 7 = Sunday
  int hour, minute;
};
LocalMoment Local(SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_wday counts Sunday as 0, so Sunday becomes 7 and Monday to Saturday keep 1 to 6.
  return {tm.tm_wday == 0 ? 7 : tm.tm_wday, tm.tm_hour, tm.tm_min};
}
// Half-hour index 0..47: 14:45 gives 14 * 2 + 1 = 29.
int SlotOf(const LocalMoment& m) { return m.hour * 2 + (m.minute >= 30 ? 1 : 0); }

TUserRecord MakeEmpty() {
  TUserRecord r{};
  // The three sets start with every byte a blank, which marks a non-member, so they are empty. The
  // Id, name, passwords and time area stay zero.
  for (size_t off : {urec::BlockedCategories, urec::BlockedDownloads, urec::AllowedDownloads})
    std::memset(r.data() + off, ' ', 256);
  // The set's last byte holds its own code, so code 255 is a member of an otherwise empty
  // allowed-downloads set.
  r[urec::AllowedDownloads + 255] = 255;
  return r;
}

// Limits are switched off, the week allows 240 minutes and each day 120. Slots 16..40 (08:00 to
// 20:30) are 2, which IsAccessAllowedNow treats as open, and the others are 1. The categories P,
// S, V, D, H and R are blocked.
TUserRecord MakeDefaultChild() {
  TUserRecord r = MakeEmpty();
  putShortStr(r.data() + urec::Name, 32, utf8ToCp1250("Dziecko"));
  r[urec::TimeLimitEnabled] = 0;
  uint32_t weekly = 240;
  std::memcpy(r.data() + urec::WeeklyLimit, &weekly, 4);
  for (int d = 0; d < 7; ++d) {
    uint8_t* day = r.data() + urec::Days + d * urec::DaySize;
    uint32_t daily = 120;
    std::memcpy(day, &daily, 4);
    for (int s = 0; s < 48; ++s) day[4 + s] = (s >= 16 && s <= 40) ? 2 : 1;
  }
  for (char c : std::string("PSVDHR")) r[urec::BlockedCategories + static_cast<uint8_t>(c)] = static_cast<uint8_t>(c);
  return r;
}
} // namespace

// ---- sets ----

void SetMember(TCharSet& set, uint8_t code, bool on) { set[code] = on ? code : 32; }
// A member holds its own code, so code 32 always tests as a non-member, even after SetMember(set,
// 32, true).
bool IsMember(const TCharSet& set, uint8_t code) { return set[code] != 32; }
void EmptySet(TCharSet& set) { set.fill(32); }
void AddMembers(TCharSet& set, const std::string& cpText) {
  for (char c : cpText) SetMember(set, static_cast<uint8_t>(c), true);
}

// ---- passwords ----

std::filesystem::path PrivateRegistryDir() { return underRoot("var/lib/kestrin/private"); }

std::optional<std::string> InstallationPasswordKey() {
  Registry priv(PrivateRegistryDir());
  std::filesystem::path hive = PrivateRegistryDir() / "HKEY_LOCAL_MACHINE.reg";
  std::error_code ec;
  bool exists = std::filesystem::exists(hive, ec);
  // An error other than not-found, such as no right to search the folder, counts as the hive being
  // there, so the access check below reports it instead of silently falling back.
  if (ec && ec != std::errc::no_such_file_or_directory) exists = true; // the folder hides it from us
  if (!exists) return std::nullopt;
  // An existing but unreadable hive throws rather than falling back to LegacyPasswordKey, whose
  // key would not match what was stored.
  if (::access(hive.c_str(), R_OK) != 0)
    throw EKsError(FormatMsg("Brak prawa odczytu pliku %s: %s", hive.string(), std::strerror(errno)));
  auto v = priv.read(Hive::LocalMachine, kSettingsKey, kPasswordKeyValue);
  // An empty value counts as no key.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string LegacyPasswordKey() { return InstallationSetting(kPasswordKeyValue, kBuiltInPasswordKey); }

// Called by every encipher and decipher, so each of them reads the private hive afresh.
std::string PasswordCipherKey() {
  if (auto k = InstallationPasswordKey()) return *k;
  return LegacyPasswordKey();
}

std::string NewPasswordKey() {
  // 32 characters of 64 possible ones: 192 bits, inside Blowfish's 4..56-byte key range.
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  uint8_t bytes[32];
  randomBytes(bytes, sizeof bytes);
  std::string key;
  // The low six bits of each random byte index the 64 characters, so every character is equally
  // likely.
  for (uint8_t b : bytes) key += kChars[b & 63];
  return key;
}

// Deciphers with the old key and enciphers the same blocks with the new one, with no padding step,
// so the length is kept: 32 bytes in, 32 out. A form that is not whole 8-byte blocks comes back
// unchanged.
std::string RekeyStoredPassword(const std::string& stored, const std::string& oldKey, const std::string& newKey) {
  // Block by block, so that even a form cut at 32 bytes moves exactly.
  if (stored.size() < 8 || stored.size() % 8 != 0) return stored;
  return blowfishEcb(newKey, blowfishEcb(oldKey, stored, false), true);
}

namespace {
std::string EncipherFull(const std::string& cpText) {
  std::string padded = cpText;
  // Adds n bytes of value n, where n is 1..8. A 5-byte text gets three bytes of 3, and an 8-byte
  // text gets a whole block of eight 8s, so the result is never empty and always whole blocks.
  size_t n = 8 - padded.size() % 8;
  padded.append(n, static_cast<char>(n));
  // The full cipher of every block. EncipherPassword cuts it for storage, while CheckPassword and
  // CheckEmergencyPassword compare this full form.
  return blowfishEcb(PasswordCipherKey(), padded, true);
}
} // namespace

// Texts of up to 31 bytes pad to at most 32 and are stored whole.
std::string EncipherPassword(const std::string& cpText) { return EncipherFull(cpText).substr(0, 32); }

std::string DecipherPassword(const std::string& stored) {
  // A form shorter than one block is returned as it is.
  if (stored.size() < 8) return stored;
  std::string plain = blowfishEcb(PasswordCipherKey(), stored, false);
  // Padding is removed only when the last byte n is 1..8 and the last n bytes all equal n;
  // otherwise the deciphered bytes come back unchanged.
  uint8_t n = static_cast<uint8_t>(plain.back());
  if (n >= 1 && n <= 8 && plain.size() >= n &&
      std::all_of(plain.end() - n, plain.end(), [n](char c) { return static_cast<uint8_t>(c) == n; }))
    plain.resize(plain.size() - n);
  return plain;
}

// Goes through SetPassword, so an empty text stays empty and UTF-8 is converted to Windows-1250
// first. Id -1 leaves the temporary's extension properties unbound.
std::string EncipherPasswordText(const std::string& text) {
  TKsUser tmp(DefaultChildRecord(), -1);
  tmp.SetPassword(text);
  return tmp.GetStoredPassword();
}

// The temporary is a child, so GetPassword deciphers instead of returning the stored form as it
// would for a parent.
std::string DecipherPasswordText(const std::string& stored) {
  TKsUser tmp(DefaultChildRecord(), -1);
  tmp.SetStoredPassword(stored);
  return tmp.GetPassword();
}

std::string NewEmergencyPassword() {
  std::string out;
  for (int g = 0; g < 3; ++g) {
    if (g) out += '-';
    // Each group is three independent digits from randomBelow(10), giving 11 characters such as
    // 123-456-789.
    for (int i = 0; i < 3; ++i) out += static_cast<char>('0' + randomBelow(10));
  }
  return out;
}

void SetWrongPasswordDelay(TWrongPasswordDelay delay) {
  std::lock_guard l(gDelayMutex);
  gDelay = std::move(delay);
}

const TUserRecord& EmptyUserRecord() {
  // Built once on first use. The record is const, so constructors and callers work on copies of
  // it.
  static const TUserRecord r = MakeEmpty();
  return r;
}
const TUserRecord& DefaultChildRecord() {
  static const TUserRecord r = MakeDefaultChild();
  return r;
}

// ---- TKsUser ----

TKsUser::TKsUser(const TUserRecord& rec) : Record(rec) {
  // The extension properties belong to the Id already stored in the record.
  ExtProperty = std::make_unique<TKsUserExtProperty>(GetId());
}

TKsUser::TKsUser(const TUserRecord& rec, int32_t extId) : Record(rec) {
  ExtProperty = std::make_unique<TKsUserExtProperty>(extId);
}

// Integers are little-endian at byte offsets into Record.
int32_t TKsUser::IntAt(size_t off) const { return static_cast<int32_t>(getLE32(Record.data() + off)); }
void TKsUser::SetIntAt(size_t off, int32_t v) { putLE32(Record.data() + off, static_cast<uint32_t>(v)); }
TCharSet TKsUser::SetAt(size_t off) const {
  TCharSet s;
  std::memcpy(s.data(), Record.data() + off, 256);
  return s;
}
void TKsUser::PutSetAt(size_t off, const TCharSet& s) { std::memcpy(Record.data() + off, s.data(), 256); }

int32_t TKsUser::GetId() const { return IntAt(urec::Id); }

void TKsUser::SetId(int32_t id) {
  SetIntAt(urec::Id, id);
  // An unchanged Id keeps the extension properties. Otherwise new ones are made for the new Id and
  // take over the old ones' contents.
  if (ExtProperty && ExtProperty->UserId == id) return;
  auto ext = std::make_unique<TKsUserExtProperty>(id);
  if (ExtProperty) ext->Assign(*ExtProperty);
  ExtProperty = std::move(ext);
}

std::string TKsUser::GetName() const { return cp1250ToUtf8(getShortStr(Record.data() + urec::Name, 32)); }
void TKsUser::SetName(const std::string& name) { putShortStr(Record.data() + urec::Name, 32, utf8ToCp1250(name)); }
// Only byte value 1 means parent; any other value is a child.
bool TKsUser::IsParent() const { return Record[urec::IsParent] == 1; }
void TKsUser::SetParent(bool on) { Record[urec::IsParent] = on ? 1 : 0; }
bool TKsUser::HasPassword() const { return Record[urec::Password] != 0; }
void TKsUser::SetPassword(const std::string& text) {
  // An empty password stays empty: its padded cipher would count as a password, and
  // the child could then neither be the password-less default child nor log in.
  putShortStr(Record.data() + urec::Password, 32, text.empty() ? std::string() : EncipherPassword(utf8ToCp1250(text)));
}
std::string TKsUser::GetPassword() const {
  // A parent's stored form comes back as it is. A child's is deciphered and converted to UTF-8.
  if (IsParent()) return GetStoredPassword();
  return cp1250ToUtf8(DecipherPassword(GetStoredPassword()));
}
std::string TKsUser::GetStoredPassword() const { return getShortStr(Record.data() + urec::Password, 32); }
void TKsUser::SetStoredPassword(const std::string& stored) {
  putShortStr(Record.data() + urec::Password, 32, stored);
}
bool TKsUser::CheckPassword(const std::string& text) const {
  // Compares the full cipher of the typed text with the stored form. On a mismatch, the caller
  // waits through WrongPasswordDelay before false comes back.
  if (EncipherFull(utf8ToCp1250(text)) == GetStoredPassword()) return true;
  WrongPasswordDelay();
  return false;
}

std::string TKsUser::GetEmergencyPassword() const {
  std::string stored = getShortStr(Record.data() + urec::EmergencyPassword, 32);
  return stored.empty() ? std::string() : cp1250ToUtf8(DecipherPassword(stored));
}
void TKsUser::SetEmergencyPassword(const std::string& text) {
  putShortStr(Record.data() + urec::EmergencyPassword, 32,
              text.empty() ? std::string() : EncipherPassword(utf8ToCp1250(text)));
}
bool TKsUser::CheckEmergencyPassword(const std::string& text) const {
  std::string stored = getShortStr(Record.data() + urec::EmergencyPassword, 32);
  // An empty text, or no one-time password set, never matches and causes no delay.
  if (text.empty() || stored.empty()) return false;
  if (EncipherFull(utf8ToCp1250(text)) == stored) return true;
  WrongPasswordDelay();
  return false;
}

int32_t TKsUser::GetImageIndex() const { return IntAt(urec::ImageIndex); }
void TKsUser::SetImageIndex(int32_t v) { SetIntAt(urec::ImageIndex, v); }
TCharSet TKsUser::GetBlockedCategories() const { return SetAt(urec::BlockedCategories); }
void TKsUser::SetBlockedCategories(const TCharSet& s) { PutSetAt(urec::BlockedCategories, s); }
TCharSet TKsUser::GetBlockedDownloads() const { return SetAt(urec::BlockedDownloads); }
void TKsUser::SetBlockedDownloads(const TCharSet& s) { PutSetAt(urec::BlockedDownloads, s); }
TCharSet TKsUser::GetAllowedDownloads() const { return SetAt(urec::AllowedDownloads); }
void TKsUser::SetAllowedDownloads(const TCharSet& s) { PutSetAt(urec::AllowedDownloads, s); }
TTimeLimits TKsUser::GetTimeLimits() const {
  TTimeLimits t;
  // Copies the 372 bytes from TimeLimitEnabled to the record's end in one piece. They hold the
  // flag, the weekly limit and seven 52-byte days, each a 4-byte daily limit plus 48 slot bytes.
  std::memcpy(t.data(), Record.data() + urec::TimeLimitEnabled, t.size());
  return t;
}
void TKsUser::SetTimeLimits(const TTimeLimits& t) {
  std::memcpy(Record.data() + urec::TimeLimitEnabled, t.data(), t.size());
}

void TKsUser::Assign(const TKsUser& other) {
  Record = other.Record;
  // The extension properties are rebuilt for the copied Id and take over other's contents.
  auto ext = std::make_unique<TKsUserExtProperty>(GetId());
  if (other.ExtProperty) ext->Assign(*other.ExtProperty);
  ExtProperty = std::move(ext);
}

bool TKsUser::TimeLimitEnabled() const { return Record[urec::TimeLimitEnabled] != 0; }
void TKsUser::SetTimeLimitEnabled(bool on) { Record[urec::TimeLimitEnabled] = on ? 1 : 0; }
int32_t TKsUser::WeeklyLimit() const { return IntAt(urec::WeeklyLimit); }
void TKsUser::SetWeeklyLimit(int32_t minutes) { SetIntAt(urec::WeeklyLimit, minutes); }
// day is 1..7, so Monday's limit starts at urec::Days (888) and Sunday's at 888 + 6 * 52 = 1200.
int32_t TKsUser::DailyLimit(int day) const { return IntAt(urec::Days + (day - 1) * urec::DaySize); }
void TKsUser::SetDailyLimit(int day, int32_t minutes) { SetIntAt(urec::Days + (day - 1) * urec::DaySize, minutes); }
// Slot bytes follow the 4-byte daily limit: Tuesday slot 10 is byte 888 + 52 + 4 + 10 = 954.
uint8_t TKsUser::Slot(int day, int slot) const { return Record[urec::Days + (day - 1) * urec::DaySize + 4 + slot]; }
void TKsUser::SetSlot(int day, int slot, uint8_t value) {
  Record[urec::Days + (day - 1) * urec::DaySize + 4 + slot] = value;
}

int32_t TKsUser::TodayMinutes() const { return DayTotals.Minutes; }

const TDayGrant* TKsUser::GrantAt(SysTime now) const {
  // There is no grant when none is loaded (Day 0) or when it adds nothing, and a grant of another
  // day is ignored.
  if (Grant.Day == 0 || (Grant.ExtraMinutes == 0 && Grant.Slots == 0 && Grant.WeekExtra == 0)) return nullptr;
  return Grant.Day == DayOf(now) ? &Grant : nullptr;
}

bool TKsUser::SlotGrantedAt(SysTime now) const {
  const TDayGrant* g = GrantAt(now);
  return g && (g->Slots >> SlotOf(Local(now))) & 1;
}

bool TKsUser::IsAccessAllowedNow(SysTime now, int32_t todayMinutes, int32_t minutesBeforeToday) const {
  if (!TimeLimitEnabled()) return true;
  LocalMoment m = Local(now);
  const TDayGrant* g = GrantAt(now);
  // A granted half-hour is open to its end, whatever the day has used.
  if (g && (g->Slots >> SlotOf(m)) & 1) return true;
  const int32_t extra = g ? g->ExtraMinutes : 0, weekExtra = g ? g->WeekExtra : 0;
  // The day limit is raised by the grant's extra minutes: with limit 120, extra 30 and 150 minutes
  // used, access is refused. The week check adds both extra and the earlier days' grants. Only
  // when both checks pass does the grid decide, and only slot value 2 opens.
  if (todayMinutes >= DailyLimit(m.weekday) + extra) return false;
  if (minutesBeforeToday + todayMinutes >= WeeklyLimit() + extra + weekExtra) return false;
  return Slot(m.weekday, SlotOf(m)) == 2;
}

int32_t TKsUser::RemainingToday(SysTime now, int32_t todayMinutes) const {
  // 1440 minutes, a whole day, when limits are off; the result is never negative.
  if (!TimeLimitEnabled()) return 1440;
  const TDayGrant* g = GrantAt(now);
  int32_t limit = DailyLimit(Local(now).weekday) + (g ? g->ExtraMinutes : 0);
  return todayMinutes >= limit ? 0 : limit - todayMinutes;
}

int32_t TKsUser::RemainingThisWeek(int32_t todayMinutes, int32_t minutesBeforeToday) const {
  // 10080 = 7 * 1440, a whole week, when limits are off. This form adds no grants.
  if (!TimeLimitEnabled()) return 10080;
  int32_t used = minutesBeforeToday + todayMinutes;
  return used >= WeeklyLimit() ? 0 : WeeklyLimit() - used;
}

int32_t TKsUser::RemainingThisWeek(SysTime now) const {
  if (!TimeLimitEnabled()) return 10080;
  const TDayGrant* g = GrantAt(now);
  // Unlike the two-argument form, the day's extra minutes and the earlier days' grants raise the
  // limit, and the used minutes come from the loaded totals.
  int32_t limit = WeeklyLimit() + (g ? g->ExtraMinutes + g->WeekExtra : 0);
  int32_t used = MinutesBeforeToday() + TodayMinutes();
  return used >= limit ? 0 : limit - used;
}

int32_t TKsUser::RemainingInAllowedHours(SysTime now) const {
  LocalMoment m = Local(now);
  int slot = SlotOf(m);
  const TDayGrant* g = GrantAt(now);
  const uint64_t granted = g ? g->Slots : 0;
  int32_t sum = 0;
  // Sums the run of open or granted half-hours from now, stopping at the first closed one or at
  // midnight. The current slot counts only its remaining minutes: at 14:40 with slots 29 and 30
  // open, 20 + 30 = 50. It ignores TimeLimitEnabled and the minute limits.
  for (int s = slot; s < 48 && (Slot(m.weekday, s) == 2 || ((granted >> s) & 1)); ++s)
    sum += s == slot ? (m.minute > 29 ? 60 - m.minute : 30 - m.minute) : 30;
  return sum;
}

TKsUser& NoUser() {
  // Built once from a copy of the default child, with Id -1 and the placeholder name written over
  // it.
  static TKsUser* user = [] {
    TUserRecord r = DefaultChildRecord();
    int32_t id = -1;
    std::memcpy(r.data() + urec::Id, &id, 4);
    putShortStr(r.data() + urec::Name, 32, utf8ToCp1250(kNoUserName));
    return new TKsUser(r); // lives for the whole process
  }();
  return *user;
}

// Its extension properties stay unbound (Id -1) until AddUser hands out the Id.
std::unique_ptr<TKsUser> NewDefaultChild() { return std::make_unique<TKsUser>(DefaultChildRecord(), -1); }

// ---- TKsUserFile ----

std::string UsersFileName() { return DbDir() + "users.dat"; }

TKsUserFile::TKsUserFile(std::string fileName, bool load) : TBWSecureFile(kUserRecSize, std::move(fileName)) {
  // With load set, the users are read at once.
  if (load) LoadAll();
}

bool TKsUserFile::Open() { return TBWSecureFile::Open(); }

bool TKsUserFile::AppendRecord(const uint8_t* data) {
  // Open first, so that the Id comes from the header as it is on disk now.
  bool wasOpen = IsOpen_;
  if (!wasOpen && !Open()) return false;
  TUserRecord rec;
  std::memcpy(rec.data(), data, rec.size());
  // The Id written into the copy is GetAppendCount() of the open file; the caller's bytes are left
  // as they are.
  int32_t id = GetAppendCount();
  std::memcpy(rec.data() + urec::Id, &id, 4);
  bool ok = TBWSecureFile::AppendRecord(rec.data());
  // A file opened here is closed again; one that was already open stays open.
  if (!wasOpen) Close();
  return ok;
}

std::unique_ptr<TKsUser> TKsUserFile::ReadUser(int32_t index) {
  TUserRecord rec;
  if (!ReadRecord(index, rec.data())) return nullptr;
  return std::make_unique<TKsUser>(rec);
}

bool TKsUserFile::LoadAll() {
  bool wasOpen = IsOpen_;
  if (!wasOpen) {
    // Loading only reads: accounts that may read the file but not write it (a
    // child's tray) load it too.
    const bool readOnly = ReadOnly_;
    // ReadOnly_ is forced on only for this Open and restored right after, so a later save keeps
    // the file's own mode.
    ReadOnly_ = true;
    const bool opened = Open();
    ReadOnly_ = readOnly;
    if (!opened) {
      Close();
      return false;
    }
  }
  // Users is rebuilt from scratch. Unreadable records are left out, so an index into Users can
  // differ from the record's index in the file.
  Users.clear();
  for (int32_t i = 0; i < GetRecCount(); ++i)
    if (auto u = ReadUser(i)) Users.push_back(std::move(u));
  if (!wasOpen) Close();
  return true;
}

bool TKsUserFile::AddUser(std::unique_ptr<TKsUser> user) {
  if (!user) return false;
  bool wasOpen = IsOpen_;
  if (!wasOpen && !Open()) {
    Close();
    return false;
  }
  // Taken before appending, while the file is open, so it is the same value AppendRecord writes
  // into the record.
  int32_t id = GetAppendCount();
  bool ok = AppendRecord(user->Record.data());
  if (!wasOpen) Close();
  if (!ok) return false;
  // The extension properties move with the Id the file handed out.
  user->SetId(id);
  Users.push_back(std::move(user));
  return true;
}

void TKsUserFile::SaveAll() {
  // Thrown before anything is written.
  if (ReadOnly_) throw EKsError(kReadOnlySave);
  bool wasOpen = IsOpen_;
  if (!Open()) {
    if (!wasOpen) Close();
    return;
  }
  std::vector<uint8_t> records;
  records.reserve(Users.size() * kUserRecSize);
  for (const auto& u : Users) records.insert(records.end(), u->Record.begin(), u->Record.end());
  // All users go out in one rewrite. Every user's extension properties are then saved, whatever
  // the rewrite's result.
  bool ok = RewriteSecureFile(*this, records.data(), Users.size());
  for (const auto& u : Users)
    if (u->ExtProperty) u->ExtProperty->Save();
  // A file that was open before is opened again only after a successful rewrite.
  if (ok && wasOpen) Open();
}

void TKsUserFile::DeleteUser(int32_t index) {
  // An out-of-range index does nothing. Otherwise the user object is destroyed and the whole file
  // rewritten.
  if (index < 0 || index >= Count()) return;
  Users.erase(Users.begin() + index);
  SaveAll();
}

void TKsUserFile::RemoveUser(const TKsUser* user) {
  // Matches by object identity, not by Id or name.
  for (int32_t i = 0; i < Count(); ++i)
    if (Users[static_cast<size_t>(i)].get() == user) {
      DeleteUser(i);
      return;
    }
}

TKsUser* TKsUserFile::GetUser(int32_t index) const {
  return index >= 0 && index < Count() ? Users[static_cast<size_t>(index)].get() : nullptr;
}

TKsUser* TKsUserFile::FindByParentFlag(bool flag) const {
  // The first user in list order whose parent flag matches.
  for (const auto& u : Users)
    if (u->IsParent() == flag) return u.get();
  return nullptr;
}

std::string TKsUserFile::GetParentName() const {
  auto* p = GetParent();
  return p ? p->GetName() : std::string();
}

std::string TKsUserFile::GetParentPassword() const {
  auto* p = GetParent();
  return p ? p->GetPassword() : std::string();
}

TKsUser* TKsUserFile::GetDefaultChild() const {
  for (const auto& u : Users)
    if (!u->IsParent() && !u->HasPassword()) return u.get();
  return nullptr;
}

TKsUser* TKsUserFile::FindByName(const std::string& name) const {
  for (const auto& u : Users)
    if (utf8IEquals(u->GetName(), name)) return u.get();
  return nullptr;
}

TKsUser* TKsUserFile::FindById(int32_t id) const {
  for (const auto& u : Users)
    if (u->GetId() == id) return u.get();
  // Never nullptr: an unknown Id gives the shared placeholder.
  return &NoUser();
}

TKsUser* TKsUserFile::FindUserForLogin(const std::string& accountName) const {
  std::string name = accountName.empty() ? currentUserName() : accountName;
  TKsUser* u = FindByName(name);
  // A parent's name does not log in here. Like an unknown name, it falls back to the default
  // child, and then to the placeholder when there is no default child.
  if (u && u->IsParent()) u = nullptr;
  if (!u) u = GetDefaultChild();
  return u ? u : &NoUser();
}

} // namespace ks
