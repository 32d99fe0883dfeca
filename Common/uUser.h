// The user database "users.dat": the parent account and the child profiles, with
// enciphered passwords, restrictions and the weekly time grid.
#pragma once

#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "Common/uUser2.h"
#include "platform/DateTime.h"

#include <array>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks {

inline constexpr uint16_t kUserRecSize = 1252;
using TUserRecord = std::array<uint8_t, kUserRecSize>;
using TCharSet = std::array<uint8_t, 256>;
// Bytes 880..1251: TimeLimitEnabled, WeeklyLimit and the seven days.
inline constexpr size_t kTimeLimitsSize = 372;
using TTimeLimits = std::array<uint8_t, kTimeLimitsSize>;

namespace urec {
inline constexpr size_t Id = 0, Name = 4, Password = 37, EmergencyPassword = 70, ImageIndex = 104, IsParent = 108,
                        BlockedCategories = 110, BlockedDownloads = 366, AllowedDownloads = 622,
                        TimeLimitEnabled = 880, WeeklyLimit = 884, Days = 888, DaySize = 52;
}


// Set operations on 256-byte sets (a member holds its own code, a non-member a blank).
void SetMember(TCharSet& set, uint8_t code, bool on);
bool IsMember(const TCharSet& set, uint8_t code);
void EmptySet(TCharSet& set);
// Every byte of `cpText` (Windows-1250) becomes a member.
void AddMembers(TCharSet& set, const std::string& cpText);

// The password cipher key. An installation keeps its own, random one in a hive of
// its own that only root and group "kestrin" can read (PrivateRegistryDir(), key
// "SOFTWARE\Kestrin", value "PasswordKey"); without one, the public setting of the
// same name, then the suite's built-in value, which old installations were written
// with. Throws EKsError when the installation's key exists but cannot be read: a
// program without that right never deciphers, it sends the typed password to the service.
std::string PasswordCipherKey();
inline constexpr const char* kPasswordKeyValue = "PasswordKey";
// While files are being moved from one key to another: the key they were written with.
inline constexpr const char* kPreviousPasswordKeyValue = "PasswordKeyPrevious";
// <root>/var/lib/kestrin/private/: the hive that holds the installation's key.
std::filesystem::path PrivateRegistryDir();
// The installation's own key; nullopt when there is none yet. Throws EKsError when
// it exists but cannot be read.
std::optional<std::string> InstallationPasswordKey();
// The key used before an installation had a key of its own (public setting or built-in).
std::string LegacyPasswordKey();
// A fresh key: printable, from the system's random source, within the cipher's limits.
std::string NewPasswordKey();
// Moves one stored form (a whole number of cipher blocks) from one key to another.
std::string RekeyStoredPassword(const std::string& stored, const std::string& oldKey, const std::string& newKey);

// Stored (enciphered) form of a password: padded, Blowfish-ECB, cut to 32 bytes.
// Text in and out is the Windows-1250 form; the stored form is opaque bytes.
std::string EncipherPassword(const std::string& cpText);
std::string DecipherPassword(const std::string& stored);
// The same for UTF-8 text (through a temporary child record).
std::string EncipherPasswordText(const std::string& text);
std::string DecipherPasswordText(const std::string& stored);

// A fresh one-time password: three groups of three random digits joined by "-".
std::string NewEmergencyPassword();

// Wait after a wrong password; tests replace it so that they need not sleep.
using TWrongPasswordDelay = std::function<void()>;
void SetWrongPasswordDelay(TWrongPasswordDelay delay); // empty restores the 999 ms sleep

// Extra time a parent granted for one day (grants.dat), as the time rules apply it.
struct TDayGrant {
  int Day = 0;              // the local day it holds for; any other day sees no grant
  int32_t ExtraMinutes = 0; // added to that day's limit and to the week's
  uint64_t Slots = 0;       // half-hours of that day open whatever the limits (bit n = slot n)
  int32_t WeekExtra = 0;    // the earlier days' grants of the week, as far as they were used
};

const TUserRecord& EmptyUserRecord();
const TUserRecord& DefaultChildRecord();

class TKsUser {
public:
  explicit TKsUser(const TUserRecord& rec);
  // A user whose extension properties belong to `extId` (used when the Id is known apart from the record).
  TKsUser(const TUserRecord& rec, int32_t extId);

  TUserRecord Record{};
  TDayRecord DayTotals; // today's day record
  TWeekTotals WeekTotals;
  uint32_t LastFlushTick = 0;
  bool TimeBlocked = false;
  TDayGrant Grant; // today's grants (loaded with the day totals)
  std::unique_ptr<TKsUserExtProperty> ExtProperty;

  int32_t GetId() const;
  void SetId(int32_t id); // also moves the extension properties to the new Id
  std::string GetName() const; // UTF-8
  void SetName(const std::string& name);
  bool IsParent() const;
  void SetParent(bool on);
  bool HasPassword() const;
  void SetPassword(const std::string& text);
  std::string GetPassword() const; // child: plain UTF-8; parent: the stored form
  std::string GetStoredPassword() const;
  void SetStoredPassword(const std::string& stored);
  bool CheckPassword(const std::string& text) const;
  // The one-time password, kept enciphered like the password.
  std::string GetEmergencyPassword() const;
  void SetEmergencyPassword(const std::string& text);
  bool CheckEmergencyPassword(const std::string& text) const;
  int32_t GetImageIndex() const;
  void SetImageIndex(int32_t v);
  TCharSet GetBlockedCategories() const;
  void SetBlockedCategories(const TCharSet& s);
  TCharSet GetBlockedDownloads() const;
  void SetBlockedDownloads(const TCharSet& s);
  TCharSet GetAllowedDownloads() const;
  void SetAllowedDownloads(const TCharSet& s);
  TTimeLimits GetTimeLimits() const;
  void SetTimeLimits(const TTimeLimits& t);
  void Assign(const TKsUser& other);

  // Time grid accessors (day 1 = Monday .. 7 = Sunday, slot 0..47).
  bool TimeLimitEnabled() const;
  void SetTimeLimitEnabled(bool on);
  int32_t WeeklyLimit() const;
  void SetWeeklyLimit(int32_t minutes);
  int32_t DailyLimit(int day) const;
  void SetDailyLimit(int day, int32_t minutes);
  uint8_t Slot(int day, int slot) const;
  void SetSlot(int day, int slot, uint8_t value);

  // Today's online minutes (from DayTotals) and those of the earlier days of the week.
  int32_t TodayMinutes() const;
  int32_t MinutesBeforeToday() const { return WeekTotals.MinutesBeforeToday; }

  bool IsAccessAllowedNow(SysTime now, int32_t todayMinutes, int32_t minutesBeforeToday) const;
  bool IsAccessAllowedNow(SysTime now) const { return IsAccessAllowedNow(now, TodayMinutes(), MinutesBeforeToday()); }
  int32_t RemainingToday(SysTime now, int32_t todayMinutes) const;
  int32_t RemainingToday(SysTime now) const { return RemainingToday(now, TodayMinutes()); }
  int32_t RemainingThisWeek(int32_t todayMinutes, int32_t minutesBeforeToday) const;
  int32_t RemainingThisWeek() const { return RemainingThisWeek(TodayMinutes(), MinutesBeforeToday()); }
  int32_t RemainingInAllowedHours(SysTime now) const;
  // The week's remaining minutes with the grants that hold at `now`.
  int32_t RemainingThisWeek(SysTime now) const;
  // The grant that holds at `now` (nullptr when none), and whether `now`'s
  // half-hour was granted whatever the limits.
  const TDayGrant* GrantAt(SysTime now) const;
  bool SlotGrantedAt(SysTime now) const;

private:
  int32_t IntAt(size_t off) const;
  void SetIntAt(size_t off, int32_t v);
  TCharSet SetAt(size_t off) const;
  void PutSetAt(size_t off, const TCharSet& s);
};

// The shared placeholder user "brak aktywnego użytkownika" (Id -1).
TKsUser& NoUser();
std::unique_ptr<TKsUser> NewDefaultChild();

class TKsUserFile : public TBWSecureFile {
public:
  TKsUserFile(std::string fileName, bool load);

  std::vector<std::unique_ptr<TKsUser>> Users;

  bool Open() override;
  bool AppendRecord(const uint8_t* data) override;

  // A new user object; nullptr (the placeholder stands in) when the record cannot be read.
  std::unique_ptr<TKsUser> ReadUser(int32_t index);
  bool LoadAll();
  bool AddUser(std::unique_ptr<TKsUser> user);
  void SaveAll();
  void DeleteUser(int32_t index);
  void RemoveUser(const TKsUser* user);
  TKsUser* GetUser(int32_t index) const;
  int32_t Count() const { return static_cast<int32_t>(Users.size()); }
  TKsUser* FindByParentFlag(bool flag) const;
  TKsUser* GetParent() const { return FindByParentFlag(true); }
  std::string GetParentName() const;
  std::string GetParentPassword() const;
  TKsUser* GetFirstChild() const { return FindByParentFlag(false); }
  TKsUser* GetDefaultChild() const;
  TKsUser* FindByName(const std::string& name) const;
  // The user with that Id, or the placeholder user.
  TKsUser* FindById(int32_t id) const;
  // The child for an account name (empty: the calling process's account).
  TKsUser* FindUserForLogin(const std::string& accountName) const;
};

// DbDir + "users.dat".
std::string UsersFileName();

} // namespace ks
