/*
 * Exercises the user records of a test installation: password padding and enciphering, the default
 * child record, the set helpers, user ids, lookups, saving and damage handling in the user file,
 * and the time-limit rules. Each test works on the users.dat file in the InstallFixture's db()
 * folder through TKsUserFile objects; an object constructed with true loads at once, and users
 * added with AddUser are on disk for the next object even without an explicit SaveAll. The last
 * test forks writers and kills them mid-save to show that SaveAll replaces the file whole.
 */
#include "DataFixture.h"

#include "Common/KsError.h"
#include "Common/uUser.h"
#include "platform/Crypto.h"
#include "platform/Text.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

using namespace ks;
using kstest::LocalMoment;
using kstest::readFile;
using kstest::writeFile;

namespace {

// Empty subclass that gives these tests their own suite name on the shared install fixture.
class Users : public kstest::InstallFixture {};

// An empty password argument skips SetPassword, so the child keeps the default child's state,
// which the login tests rely on as having no password.
std::unique_ptr<TKsUser> Child(const std::string& name, const std::string& password = {}) {
  auto u = NewDefaultChild();
  u->SetName(name);
  if (!password.empty()) u->SetPassword(password);
  return u;
}

TEST_F(Users, PasswordPaddingAndLengthLimit) {
  // The stored size is the password padded to the next multiple of eight with at least one pad
  // byte, so 1 gives 8 and 8 gives 16, capped at 32; from length 32 on, CheckPassword no longer
  // accepts the text.
  struct Case {
    size_t length;
    size_t stored;
    bool checks;
  } cases[] = {{1, 8, true}, {7, 8, true}, {8, 16, true}, {15, 16, true}, {16, 24, true},
               {31, 32, true}, {32, 32, false}, {40, 32, false}};
  for (const auto& c : cases) {
    std::string pw(c.length, 'x');
    pw[0] = 'a';
    auto u = Child("A");
    u->SetPassword(pw);
    EXPECT_EQ(u->GetStoredPassword().size(), c.stored) << c.length;
    EXPECT_EQ(u->CheckPassword(pw), c.checks) << c.length;
    // For a child, GetPassword returns the original text whenever the padded form kept it whole.
    if (c.checks) {
      EXPECT_EQ(u->GetPassword(), pw);
    }
  }
  // Only the failed checks cost the wrong-password delay.
  EXPECT_EQ(delays, 2);

  // Clearing a password leaves none, so the child can be the password-less one.
  auto u = Child("B", "haslo");
  ASSERT_TRUE(u->HasPassword());
  // An empty password clears the stored form instead of padding it to eight bytes as a one-letter
  // password would be.
  u->SetPassword("");
  EXPECT_FALSE(u->HasPassword());
  EXPECT_EQ(u->GetStoredPassword(), "");
  EXPECT_EQ(EncipherPasswordText(""), "");
}

TEST_F(Users, CipherIsBigEndianBlowfishEcb) {
  // Known vector of the standard cipher: key "abcdefghijklmnopqrstuvwxyz", text "BLOWFISH".
  std::string ct = blowfishEcb("abcdefghijklmnopqrstuvwxyz", "BLOWFISH", true);
  EXPECT_EQ(hexXorEncode(ct, {}), "324ed0fef413a203");
  // Deciphering with the same key returns the plaintext, so the helper is symmetric in its last
  // argument.
  EXPECT_EQ(blowfishEcb("abcdefghijklmnopqrstuvwxyz", ct, false), "BLOWFISH");
  // Decipher leaves bad padding in place and short texts untouched.
  EXPECT_EQ(DecipherPassword("abc"), "abc");
  // A full block enciphered with no padding at all: its deciphered form carries no valid padding,
  // so all eight bytes are kept.
  std::string noPad = blowfishEcb(PasswordCipherKey(), "12345678", true);
  EXPECT_EQ(DecipherPassword(noPad), "12345678");
}

TEST_F(Users, CipherKeyComesFromTheInstallationSetting) {
  std::string builtIn = EncipherPassword("secret");
  // Changing the registry value changes the key that the next EncipherPassword call uses;
  // deciphering under the same setting still round-trips.
  Registry().write(Hive::LocalMachine, kSettingsKey, kPasswordKeyValue, "AnotherKey1");
  EXPECT_NE(EncipherPassword("secret"), builtIn);
  EXPECT_EQ(DecipherPassword(EncipherPassword("secret")), "secret");
}

TEST_F(Users, GetPasswordOfChildAndParent) {
  // Child passwords are kept reversibly, UTF-8 Polish letters included.
  auto child = Child("Ola", "zażółć");
  EXPECT_EQ(child->GetPassword(), "zażółć");
  auto parent = Child("Mama", "tajne");
  // Once marked as parent, GetPassword gives the stored form rather than the text, and only the
  // text passes CheckPassword.
  parent->SetParent(true);
  EXPECT_EQ(parent->GetPassword(), parent->GetStoredPassword());
  EXPECT_NE(parent->GetPassword(), "tajne");
  EXPECT_TRUE(parent->CheckPassword("tajne"));
  EXPECT_FALSE(parent->CheckPassword(parent->GetStoredPassword())); // the stored form is no password
  // EncipherPasswordText yields exactly a parent's stored form, and DecipherPasswordText reverses
  // a child's.
  EXPECT_EQ(EncipherPasswordText("tajne"), parent->GetStoredPassword());
  EXPECT_EQ(DecipherPasswordText(child->GetStoredPassword()), "zażółć");
}

TEST_F(Users, DefaultRecordsAndPlaceholder) {
  const auto& e = EmptyUserRecord();
  // A set member is stored as its own value and an absent one as a space: the empty record has no
  // blocked categories and allows only download 255.
  EXPECT_EQ(e[urec::BlockedCategories + 'P'], ' ');
  EXPECT_EQ(e[urec::AllowedDownloads + 255], 255);
  EXPECT_EQ(e[urec::AllowedDownloads + 1], ' ');
  auto c = NewDefaultChild();
  EXPECT_EQ(c->GetName(), "Dziecko");
  EXPECT_FALSE(c->TimeLimitEnabled());
  EXPECT_EQ(c->WeeklyLimit(), 240);
  // Days run 1 to 7 with 48 half-hour slots each; the default grid marks slots 16 to 40 with 2,
  // the value the time rules treat as allowed, and the rest with 1.
  for (int d = 1; d <= 7; ++d) {
    EXPECT_EQ(c->DailyLimit(d), 120);
    EXPECT_EQ(c->Slot(d, 15), 1);
    EXPECT_EQ(c->Slot(d, 16), 2);
    EXPECT_EQ(c->Slot(d, 40), 2);
    EXPECT_EQ(c->Slot(d, 41), 1);
  }
  auto cats = c->GetBlockedCategories();
  for (char k : std::string("PSVDHR")) EXPECT_TRUE(IsMember(cats, static_cast<uint8_t>(k)));
  EXPECT_FALSE(IsMember(cats, 'C'));
  // NoUser is one shared placeholder with id -1, so lookups are checked by comparing its address.
  EXPECT_EQ(NoUser().GetId(), -1);
  EXPECT_EQ(NoUser().GetName(), "brak aktywnego użytkownika");
  EXPECT_EQ(&NoUser(), &NoUser());
}

TEST_F(Users, NameIsCutTo32WindowsCharacters) {
  // The 32-character limit counts Windows characters: after 31 ASCII letters only the first of the
  // two Polish letters fits, though it takes two bytes in UTF-8.
  auto u = Child(std::string(40, 'a'));
  EXPECT_EQ(u->GetName(), std::string(32, 'a'));
  u->SetName(std::string(31, 'b') + "ąę");
  EXPECT_EQ(u->GetName(), std::string(31, 'b') + "ą");
}

TEST_F(Users, SetOperations) {
  // EmptySet fills every entry with a space; AddMembers stores each character at its own index,
  // and removing a member puts the space (32) back.
  TCharSet s;
  EmptySet(s);
  AddMembers(s, "PV");
  EXPECT_TRUE(IsMember(s, 'P'));
  EXPECT_EQ(s['V'], 'V');
  SetMember(s, 'P', false);
  EXPECT_EQ(s['P'], 32);
  EXPECT_FALSE(IsMember(s, 'P'));
}

TEST_F(Users, FirstIdsAndDeleteClosesTheGap) {
  {
    // Three adds give ids 0, 1 and 2; deleting the first shifts the others down the list but keeps
    // their ids.
    TKsUserFile f(db() + "users.dat", true);
    ASSERT_TRUE(f.AddUser(Child("Ala")));
    ASSERT_TRUE(f.AddUser(Child("Bartek")));
    ASSERT_TRUE(f.AddUser(Child("Celina")));
    EXPECT_EQ(f.GetUser(0)->GetId(), 0);
    EXPECT_EQ(f.GetUser(1)->GetId(), 1);
    EXPECT_EQ(f.GetUser(2)->GetId(), 2);
    f.DeleteUser(0);
  }
  TKsUserFile f(db() + "users.dat", true);
  ASSERT_EQ(f.Count(), 2);
  EXPECT_EQ(f.GetUser(0)->GetName(), "Bartek");
  EXPECT_EQ(f.GetUser(0)->GetId(), 1);
  EXPECT_EQ(f.GetUser(1)->GetId(), 2);
  // Record count and file size shrink with the delete, while the append counter stays at 3, so a
  // later user takes id 3 and id 0 is not reused.
  EXPECT_EQ(f.GetRecCount(), 2);
  // The size is a 168-byte head plus 1254 bytes per record, the layout the damage and kill tests
  // also rely on.
  EXPECT_EQ(std::filesystem::file_size(db() + "users.dat"), 168u + 2 * 1254);
  EXPECT_EQ(f.GetAppendCount(), 3);
  EXPECT_EQ(f.FindById(2)->GetName(), "Celina");
  // FindById gives the placeholder, not null, for an id that is gone.
  EXPECT_EQ(f.FindById(0), &NoUser());
}

TEST_F(Users, FindUserForLoginNeverReturnsTheParent) {
  TKsUserFile f(db() + "users.dat", true);
  auto parent = Child("Tata", "x");
  parent->SetParent(true);
  f.AddUser(std::move(parent));
  // Login lookup falls back to the child without a password, so with none yet even the parent's
  // own name gives the placeholder.
  EXPECT_EQ(f.FindUserForLogin("Tata"), &NoUser()); // no child without password yet
  f.AddUser(Child("Ola", "pw"));
  f.AddUser(Child("Kuba"));
  // Names match without regard to case; the parent's name and an unknown name both lead to the
  // password-less child.
  EXPECT_EQ(f.FindUserForLogin("tata")->GetName(), "Kuba");
  EXPECT_EQ(f.FindUserForLogin("OLA")->GetName(), "Ola");
  EXPECT_EQ(f.FindUserForLogin("nobody")->GetName(), "Kuba");
  EXPECT_EQ(f.GetParentName(), "Tata");
  EXPECT_EQ(f.GetFirstChild()->GetName(), "Ola");
  // Unlike the login lookup, FindByName returns null on no match, and ó does not match o.
  EXPECT_EQ(f.FindByName("óla"), nullptr);
}

TEST_F(Users, SaveAllOnReadOnlyObjectFails) {
  // Constructed with false, nothing is loaded; after OpenReadOnly and Close the object stays in
  // read-only mode, which SaveAll refuses.
  TKsUserFile f(db() + "users.dat", false);
  ASSERT_TRUE(f.OpenReadOnly());
  f.Close();
  // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception
  // type.
  EXPECT_THROW(
      {
        try {
          f.SaveAll();
        } catch (const EKsError& e) {
          EXPECT_STREQ(e.what(), "Wymagane otwarcie pliku w trybie zapisu (ReadOnly = False)");
          throw;
        }
      },
      EKsError);
}

TEST_F(Users, EmergencyPasswordIsEncipheredAndAcceptedOnce) {
  std::string emergency = NewEmergencyPassword();
  // Emergency passwords are eleven characters with a dash at index 3.
  ASSERT_EQ(emergency.size(), 11u);
  EXPECT_EQ(emergency[3], '-');
  {
    TKsUserFile f(db() + "users.dat", true);
    auto parent = Child("Mama", "haslo");
    parent->SetParent(true);
    parent->SetEmergencyPassword(emergency);
    f.AddUser(std::move(parent));
    f.SaveAll();
  }
  // The file never holds the text in clear (records are scrambled, so look at the plain record too).
  TKsUserFile f(db() + "users.dat", true);
  TKsUser* p = f.GetParent();
  std::string plainRecord(p->Record.begin(), p->Record.end());
  EXPECT_EQ(plainRecord.find(emergency), std::string::npos);
  EXPECT_EQ(readFile(db() + "users.dat").find(emergency), std::string::npos);
  // The stored form deciphers back to the text, though neither the record nor the file holds it in
  // clear.
  EXPECT_EQ(p->GetEmergencyPassword(), emergency);
  // An empty text and a near miss of the wrong length are both refused.
  EXPECT_FALSE(p->CheckEmergencyPassword(""));
  EXPECT_FALSE(p->CheckEmergencyPassword("000-000-000x"));
  ASSERT_TRUE(p->CheckEmergencyPassword(emergency));
  // The console clears it once used.
  p->SetEmergencyPassword("");
  f.SaveAll();
  // A fresh object reads the cleared value, so it was saved and not only changed in memory.
  TKsUserFile again(db() + "users.dat", true);
  EXPECT_FALSE(again.GetParent()->CheckEmergencyPassword(emergency));
}

TEST_F(Users, NewUserExtensionFileCarriesItsOwnId) {
  TKsUserFile f(db() + "users.dat", true);
  auto first = Child("Ala");
  // ExtProperty is kept in a separate file per user; SaveAll writes it under the id the user got
  // on AddUser, so the second user's lands in userext_1.dat.
  first->ExtProperty->PortsToBlock = "25";
  f.AddUser(std::move(first));
  auto second = Child("Bartek");
  second->ExtProperty->PortsToBlock = "110";
  f.AddUser(std::move(second));
  f.SaveAll();
  EXPECT_EQ(TKsUserExtProperty(0).PortsToBlock, "25");
  EXPECT_EQ(TKsUserExtProperty(1).PortsToBlock, "110");
  TKsStringFile ext(db() + "userext_1.dat");
  ASSERT_TRUE(ext.OpenReadOnly());
  // ActivityReportSend=1 is written though only the ports were set: it is the value a new user
  // carries.
  EXPECT_EQ(ext.ReadText(), "[userid1]\nActivityReportSend=1\nPortsToBlock=110\n");
}

TEST_F(Users, LoadAllPropagatesDamage) {
  {
    TKsUserFile f(db() + "users.dat", true);
    f.AddUser(Child("Ala"));
  }
  std::string bytes = readFile(db() + "users.dat");
  // Offset 168 + 10 lies inside the first record, just past the 168-byte head.
  bytes[168 + 10] ^= 0x55;
  writeFile(db() + "users.dat", bytes);
  // Loading at construction turns the damaged record into a thrown EKsError.
  EXPECT_THROW(TKsUserFile(db() + "users.dat", true), EKsError);
  TKsUserFile quiet(db() + "users.dat", false);
  // An OnError handler that does nothing lets LoadAll carry on and still return true.
  quiet.OnError = [](TBWSecureFile*, const std::string&) {};
  EXPECT_TRUE(quiet.LoadAll());
  EXPECT_EQ(quiet.Count(), 0); // the unreadable record is skipped
}

// 2024-01-15 is a Monday.
TEST_F(Users, SlotChoiceAndRemainingTime) {
  auto u = Child("Ola");
  u->SetTimeLimitEnabled(true);
  u->SetWeeklyLimit(600);
  u->SetDailyLimit(1, 120);
  // All 48 Monday slots start as 1, so only slots set to 2 allow access; the last two arguments of
  // IsAccessAllowedNow are today's minutes and the minutes before today.
  for (int s = 0; s < 48; ++s) u->SetSlot(1, s, 1);
  u->SetSlot(1, 20, 2); // 10:00-10:29 only
  EXPECT_TRUE(u->IsAccessAllowedNow(LocalMoment(2024, 1, 15, 10, 29), 0, 0));
  EXPECT_FALSE(u->IsAccessAllowedNow(LocalMoment(2024, 1, 15, 10, 30), 0, 0));
  u->SetSlot(1, 20, 1);
  u->SetSlot(1, 21, 2);
  u->SetSlot(1, 22, 2);
  EXPECT_FALSE(u->IsAccessAllowedNow(LocalMoment(2024, 1, 15, 10, 29), 0, 0));
  EXPECT_TRUE(u->IsAccessAllowedNow(LocalMoment(2024, 1, 15, 10, 30), 0, 0));
  // Minutes run to the end of the run of allowed slots: slots 21 and 22 cover 10:30 to 11:30, so
  // 10:30 gives 60, 10:45 gives 45, 11:10 gives 20, and 10:29, in slot 20 now set back to 1, gives
  // 0.
  EXPECT_EQ(u->RemainingInAllowedHours(LocalMoment(2024, 1, 15, 10, 30)), 60);
  EXPECT_EQ(u->RemainingInAllowedHours(LocalMoment(2024, 1, 15, 10, 45)), 45);
  EXPECT_EQ(u->RemainingInAllowedHours(LocalMoment(2024, 1, 15, 11, 10)), 20);
  EXPECT_EQ(u->RemainingInAllowedHours(LocalMoment(2024, 1, 15, 10, 29)), 0);
  // Slots run to midnight at most.
  u->SetSlot(1, 47, 2);
  // Slot 47 covers 23:30 to midnight, so 23:50 leaves 10.
  EXPECT_EQ(u->RemainingInAllowedHours(LocalMoment(2024, 1, 15, 23, 50)), 10);

  // With 120 a day and 600 a week, RemainingToday is 120 minus today and RemainingThisWeek is 600
  // minus before and today, each floored at 0; access needs both above zero, so 30 and 570 are
  // refused even with 90 left today.
  struct Case {
    int today, before;
    bool allowed;
    int remToday, remWeek;
  } cases[] = {{0, 0, true, 120, 600},   {119, 0, true, 1, 481}, {120, 0, false, 0, 480},
               {30, 569, true, 90, 1},   {30, 570, false, 90, 0}, {200, 500, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.today) + "/" + std::to_string(c.before));
    // 10:40 lies in slot 21, which is allowed, so only the totals decide.
    EXPECT_EQ(u->IsAccessAllowedNow(LocalMoment(2024, 1, 15, 10, 40), c.today, c.before), c.allowed);
    EXPECT_EQ(u->RemainingToday(LocalMoment(2024, 1, 15, 10, 40), c.today), c.remToday);
    EXPECT_EQ(u->RemainingThisWeek(c.today, c.before), c.remWeek);
  }
  // Without a limit the grid and the totals do not matter.
  u->SetTimeLimitEnabled(false);
  EXPECT_TRUE(u->IsAccessAllowedNow(LocalMoment(2024, 1, 15, 3, 0), 5000, 5000));
  // 1440 and 10080 are the minutes in a whole day and a whole week.
  EXPECT_EQ(u->RemainingToday(LocalMoment(2024, 1, 15, 3, 0), 5000), 1440);
  EXPECT_EQ(u->RemainingThisWeek(5000, 5000), 10080);
  // Sunday is day 7.
  u->SetTimeLimitEnabled(true);
  u->SetDailyLimit(7, 15);
  // Five minutes used of Sunday's 15 leave 10.
  EXPECT_EQ(u->RemainingToday(LocalMoment(2024, 1, 21, 12, 0), 5), 10);
}

TEST_F(Users, TimeRulesReadTheDayTotals) {
  // Without arguments the rules read today's minutes from DayTotals and the earlier week from
  // WeekTotals; with the default 120 a day and 240 a week, 100 used leaves 20 today and 240 - 130
  // - 100 leaves 10 for the week.
  auto u = Child("Ola");
  u->SetTimeLimitEnabled(true);
  u->DayTotals.Minutes = 100;
  u->WeekTotals.MinutesBeforeToday = 130;
  EXPECT_EQ(u->RemainingToday(LocalMoment(2024, 1, 16, 12, 0)), 20);
  EXPECT_EQ(u->RemainingThisWeek(), 10);
  // 12:00 is slot 24, inside the default allowed slots 16 to 40.
  EXPECT_TRUE(u->IsAccessAllowedNow(LocalMoment(2024, 1, 16, 12, 0)));
}

// A writer killed at any moment leaves the old or the new file, never a damaged one.
TEST_F(Users, SaveAllSurvivesSigkill) {
  std::string file = db() + "users.dat";
  {
    TKsUserFile f(file, true);
    for (int i = 0; i < 3; ++i) f.AddUser(Child("Stary" + std::to_string(i)));
  }
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child process saves in an endless loop and reaches _exit only if something throws, which
    // the parent's WIFSIGNALED check then reports.
    if (pid == 0) {
      try {
        TKsUserFile f(file, true);
        for (uint64_t n = 0;; ++n) {
          // Alternate between three and six users, so both sizes are on disk in turn.
          while (f.Count() > 3) f.Users.pop_back();
          if (n % 2)
            for (int i = 0; i < 3; ++i) f.Users.push_back(Child("Nowy" + std::to_string(i)));
          f.SaveAll();
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    // A delay of 0 to 20 ms lands the kill at varied points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own in round " << round;
    TKsUserFile check(file, false);
    ASSERT_TRUE(check.LoadAll()) << round;
    // Whichever set survived, the file size must match its count exactly, so no half-written
    // record remains.
    ASSERT_TRUE(check.Count() == 3 || check.Count() == 6) << check.Count();
    EXPECT_EQ(check.GetUser(0)->GetName(), "Stary0");
    EXPECT_EQ(std::filesystem::file_size(file), 168u + static_cast<uintmax_t>(check.Count()) * 1254);
  }
}

} // namespace
