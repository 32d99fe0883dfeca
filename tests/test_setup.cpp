// The installer support library's work, reached without loading the library.
#include "Common/KsError.h"
#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "TestUtil.h"
#include "platform/FileUtil.h"
#include "platform/IniFile.h"
#include "platform/MachineLock.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/Text.h"
#include "setup/uParentLogin.h"
#include "setup/uSetupLogic.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace ks;
using namespace ks::setup;
namespace fs = std::filesystem;

// The fixture replaces the wrong-password delay with a counter, so failed checks do not wait and
// can be counted. TearDown puts back the default by passing an empty function.
class SetupTest : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    db = tmp.str() + "/db/";
    fs::create_directories(db);
    SetWrongPasswordDelay([this] { ++wrongDelays; });
  }
  void TearDown() override {
    SetWrongPasswordDelay({});
    RootFixture::TearDown();
  }
  // A version 1.0 file: passwords stored plainly.
  void WriteOldFile(const std::string& parentPw, const std::string& childPw) {
    // CreateNew(1, 0, ...) makes a version 1.0 file. SetStoredPassword places the cp1250 text as
    // is, and the third user is a default child without a password.
    TKsUserFile f(db + "users.dat", false);
    ASSERT_TRUE(f.CreateNew(1, 0, ""));
    auto parent = std::make_unique<TKsUser>(EmptyUserRecord(), -1);
    parent->SetName("Tata");
    parent->SetParent(true);
    parent->SetStoredPassword(utf8ToCp1250(parentPw));
    auto child = NewDefaultChild();
    child->SetName("Ala");
    child->SetStoredPassword(utf8ToCp1250(childPw));
    ASSERT_TRUE(f.AddUser(std::move(parent)));
    ASSERT_TRUE(f.AddUser(std::move(child)));
    ASSERT_TRUE(f.AddUser(NewDefaultChild()));
  }
  // A current file holding exactly these users.
  void WriteUsers(std::vector<std::unique_ptr<TKsUser>> users) {
    // The old file is removed first so CreateNew(1, 1, ...) starts a fresh version 1.1 file.
    fs::remove(db + "users.dat");
    TKsUserFile f(db + "users.dat", false);
    ASSERT_TRUE(f.CreateNew(1, 1, ""));
    for (auto& u : users) ASSERT_TRUE(f.AddUser(std::move(u)));
  }
  static std::unique_ptr<TKsUser> User(const std::string& name, const std::string& password, bool parent) {
    // Parents start from an empty record and children from the default child's record. An empty
    // password leaves the password unset.
    auto u = parent ? std::make_unique<TKsUser>(EmptyUserRecord(), -1) : NewDefaultChild();
    u->SetName(name);
    u->SetParent(parent);
    if (!password.empty()) u->SetPassword(password);
    return u;
  }
  static std::vector<std::unique_ptr<TKsUser>> Users(std::unique_ptr<TKsUser> a, std::unique_ptr<TKsUser> b = {}) {
    std::vector<std::unique_ptr<TKsUser>> v;
    v.push_back(std::move(a));
    // A null second user is skipped, so the result holds one or two users.
    if (b) v.push_back(std::move(b));
    return v;
  }
  // db ends in a slash, because file names are appended to it directly.
  std::string db;
  int wrongDelays = 0;
};

TEST_F(SetupTest, MachineLockIsSeenWithoutBeingTaken) {
  const char* name = "{A24AC793-41EA-4643-B86E-6B59D2C6993D}";
  EXPECT_FALSE(MachineLock::isHeld(name));
  auto lock = MachineLock::tryAcquire(name);
  ASSERT_TRUE(lock);
  // The lock is a file named after the lock, with ".lock" added, under root/run/kestrin.
  EXPECT_EQ(MachineLock::lockPath(name), root / "run/kestrin" / (std::string(name) + ".lock"));
  EXPECT_TRUE(MachineLock::isHeld(name));
  // While held, even the same process cannot take the lock again.
  EXPECT_FALSE(MachineLock::tryAcquire(name));
  // Another process sees it too, and testing never takes it.
  pid_t pid = ::fork();
  // The child exits 0 only if both checks see the lock. The second check would fail if the first
  // had taken or disturbed it.
  if (pid == 0) ::_exit(MachineLock::isHeld(name) && MachineLock::isHeld(name) ? 0 : 1);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // Destroying the holder releases the lock, and it can be taken again.
  lock.reset();
  EXPECT_FALSE(MachineLock::isHeld(name));
  EXPECT_TRUE(MachineLock::tryAcquire(name));
  // Separators in a name never leave the run folder.
  EXPECT_EQ(MachineLock::lockPath("Global\\a/../b").parent_path(), root / "run/kestrin");
}

TEST_F(SetupTest, LocationValuesRoundTripEncodedAndDelete) {
  Registry reg;
  // All three location values are stored and read the same way.
  for (const char* name : {kDataValue, kOpenValue, kShellValue}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadLocation(reg, name), "");
    StoreLocation(reg, name, "/opt/Łódź");
    // The stored location gains a trailing slash.
    EXPECT_EQ(ReadLocation(reg, name), "/opt/Łódź/");
    // The registry holds the encoded form only, the same that every program decodes.
    auto stored = reg.read(Hive::ClassesRoot, HiddenLocationKey(), name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, EncodeValue("/opt/Łódź/", LocationKey()));
    // The encoded text must not contain the plain folder name.
    EXPECT_EQ(stored->find("opt"), std::string::npos);
    StoreLocation(reg, name, "/srv/kestrin/");
    EXPECT_EQ(ReadLocation(reg, name), "/srv/kestrin/");
    DeleteLocation(reg, name);
    EXPECT_EQ(ReadLocation(reg, name), "");
  }
  // What the setup stores is where the programs find their data.
  StoreLocation(reg, kDataValue, tmp.str() + "/app");
  fs::create_directories(tmp.path() / "app/DB");
  kstest::writeFile(tmp.path() / "app/DB/users.dat", "x");
  // With the data location stored and DB/users.dat present there, DbDir moves under it instead of
  // the given installation folder.
  EXPECT_EQ(ComputeDirectorySet("/usr/lib/kestrin/", reg).DbDir, tmp.str() + "/app/DB/");
}

TEST_F(SetupTest, CreateUserFileTrimsLowerCasesAndEnciphers) {
  // The arguments are folder, parent name, parent password, child name and child password. Names
  // are trimmed of spaces and tabs. Passwords are also lower-cased, so "  ŻÓŁW " is stored as
  // "żółw", enciphered from its cp1250 form.
  CreateUserFile(db, "  Tata \t", "  ŻÓŁW ", " Ala ", "KOT");
  EXPECT_EQ(GetDatFileVersion(db + "users.dat"), "1.1");
  TKsUserFile f(db + "users.dat", true);
  ASSERT_EQ(f.Count(), 2);
  const TKsUser* parent = f.GetUser(0);
  const TKsUser* child = f.GetUser(1);
  EXPECT_EQ(parent->GetId(), 0);
  EXPECT_TRUE(parent->IsParent());
  // The parent flag is a byte in the raw record at urec::IsParent.
  EXPECT_EQ(parent->Record[urec::IsParent], 1);
  EXPECT_EQ(parent->GetName(), "Tata");
  EXPECT_EQ(parent->GetStoredPassword(), EncipherPassword(utf8ToCp1250("żółw")));
  EXPECT_EQ(child->GetId(), 1);
  EXPECT_FALSE(child->IsParent());
  EXPECT_EQ(child->GetName(), "Ala");
  EXPECT_EQ(child->GetPassword(), "kot");
  // Everything else of the child is the default child's.
  TUserRecord expected = DefaultChildRecord();
  TUserRecord got = child->Record;
  for (size_t off : {urec::Id, urec::Name, urec::Password})
    for (size_t i = off; i < off + (off == urec::Id ? 4 : 33); ++i) expected[i] = got[i] = 0;
  EXPECT_TRUE(expected == got);
  // Two appends, one for each user written.
  EXPECT_EQ(f.GetAppendCount(), 2);
  EXPECT_TRUE(CheckParentCredentials(db, "Tata", "żółw"));
}

TEST_F(SetupTest, CreateUserFileFailsWithTheMessageAndReplacesAWholeFile) {
  try {
    // The error message must name the missing folder, and nothing may be created there.
    CreateUserFile(tmp.str() + "/missing/", "Tata", "a", "Ala", "");
    FAIL() << "no error for a missing folder";
  } catch (const EKsError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  // Over an existing file: the new one replaces it whole, nothing is left beside it.
  WriteOldFile("stare", "");
  // After replacing the file, db holds exactly one entry, so no temporary or backup file remains.
  CreateUserFile(db, "Mama", "nowe", "Ola", "");
  TKsUserFile f(db + "users.dat", true);
  ASSERT_EQ(f.Count(), 2);
  EXPECT_EQ(f.GetParentName(), "Mama");
  // An empty child password leaves the child without a password.
  EXPECT_FALSE(f.GetUser(1)->HasPassword());
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(db)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(SetupTest, ParentNameWithAndWithoutParent) {
  CreateUserFile(db, "Tata", "a", "Ala", "");
  EXPECT_EQ(ParentName(db), "Tata");
  WriteUsers(Users(User("Ala", "", false)));
  EXPECT_EQ(ParentName(db), "");
  // A missing folder throws, while a file with no parent gives an empty name.
  EXPECT_THROW(ParentName(tmp.str() + "/nowhere"), EKsError);
}

TEST_F(SetupTest, ParentCredentialsTable) {
  // The stored parent password is "tajne", lower-cased by CreateUserFile. The check lower-cases
  // and trims the typed text but compares names exactly. The delay counts only for a wrong
  // password of an existing parent. A child's name or a missing file fails without it.
  CreateUserFile(db, "Tata", "Tajne", "Ala", "kot");
  struct Case {
    const char* why;
    std::string dir, name, password;
    bool ok;
    int delays;
  } cases[] = {
      {"right", db, "Tata", "tajne", true, 0},
      {"mixed case, as the setup program stored it", db, "Tata", "TaJNe", true, 0},
      {"spaces around, as stored", db, "Tata", " tajne ", true, 0},
      {"wrong password costs the delay", db, "Tata", "zle", false, 1},
      {"the child's name", db, "Ala", "kot", false, 0},
      {"name differs in case", db, "tata", "tajne", false, 0},
      {"missing file", tmp.str() + "/none", "Tata", "tajne", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    wrongDelays = 0;
    EXPECT_EQ(CheckParentCredentials(c.dir, c.name, c.password), c.ok);
    EXPECT_EQ(wrongDelays, c.delays);
  }
  // A user with the parent's name who is not a parent is refused.
  WriteUsers(Users(User("Tata", "tajne", false)));
  EXPECT_FALSE(CheckParentCredentials(db, "Tata", "tajne"));
}

TEST_F(SetupTest, OldFilesComparePlainlyAndConvertOnce) {
  WriteOldFile("Stare", "kot");
  // Old files compare the plain stored text case-sensitively, so the lower-cased form fails.
  EXPECT_TRUE(CheckParentCredentials(db, "Tata", "Stare"));
  EXPECT_FALSE(CheckParentCredentials(db, "Tata", "stare"));
  ConvertUserFile(db);
  EXPECT_EQ(GetDatFileVersion(db + "users.dat"), "1.1");
  TKsUserFile f(db + "users.dat", true);
  ASSERT_EQ(f.Count(), 3);
  // Conversion enciphers the stored text as it was, without lower-casing, and keeps every user in
  // order.
  EXPECT_EQ(f.GetUser(0)->GetStoredPassword(), EncipherPassword("Stare"));
  EXPECT_EQ(f.GetUser(1)->GetPassword(), "kot");
  EXPECT_FALSE(f.GetUser(2)->HasPassword()); // no password stays no password
  EXPECT_EQ(f.GetUser(1)->GetName(), "Ala");
  // A current file is left as it is.
  std::string before = kstest::readFile(db + "users.dat");
  // A file already at 1.1 stays byte for byte the same.
  ConvertUserFile(db);
  EXPECT_EQ(kstest::readFile(db + "users.dat"), before);
  EXPECT_THROW(ConvertUserFile(tmp.str() + "/none"), EKsError);
}

TEST_F(SetupTest, ProxyValuesAreRememberedAndWrittenOnlyWhenGiven) {
  std::string ini = tmp.str() + "/Kestrin.ini";
  kstest::writeFile(ini, "[Config]\r\nUpdatePeriod=3\r\nProxyServer=old\r\n");
  TProxyMemory m;
  // With nothing remembered, WriteTo returns false and leaves the file untouched. An empty folder
  // is refused as well.
  EXPECT_FALSE(m.WriteTo(tmp.str()));
  EXPECT_EQ(kstest::readFile(ini), "[Config]\r\nUpdatePeriod=3\r\nProxyServer=old\r\n");
  // Remember takes server, port, user name and password. The port text "abc" reads as -1 through
  // ParsePort. Keys the memory does not write, such as UpdatePeriod, survive.
  m.Remember("proxy.local", "abc", nullptr, "");
  EXPECT_FALSE(m.WriteTo(""));
  ASSERT_TRUE(m.WriteTo(tmp.str()));
  TKsCustomAppSettings s(ini, std::chrono::system_clock::now());
  EXPECT_EQ(s.ProxyServer, "proxy.local");
  EXPECT_EQ(s.ProxyPort, -1);
  EXPECT_TRUE(s.ProxyEnabled);
  EXPECT_EQ(s.UpdatePeriod, 3);
  // A second call with only a password keeps the server.
  m.Remember(nullptr, "8080", "", "Sekret");
  m.Remember("", nullptr, "jan", nullptr);
  ASSERT_TRUE(m.WriteTo(tmp.str()));
  TKsCustomAppSettings t(ini, std::chrono::system_clock::now());
  EXPECT_EQ(t.ProxyServer, "proxy.local");
  EXPECT_EQ(t.ProxyPort, 8080);
  EXPECT_EQ(t.ProxyUserName, "jan");
  EXPECT_EQ(t.ProxyPassword, "Sekret");
  std::string text = kstest::readFile(ini);
  EXPECT_EQ(text.find("Sekret"), std::string::npos) << text;
  EXPECT_NE(text.find("UpdatePeriod=3"), std::string::npos);
  // A user name alone is enough to write, and the proxy is then off.
  TProxyMemory userOnly;
  // With no server remembered, ProxyEnabled is written as off.
  userOnly.Remember(nullptr, nullptr, "ewa", nullptr);
  std::string other = tmp.str() + "/other";
  fs::create_directories(other);
  ASSERT_TRUE(userOnly.WriteTo(other));
  TKsCustomAppSettings u(other + "/Kestrin.ini", std::chrono::system_clock::now());
  EXPECT_FALSE(u.ProxyEnabled);
  EXPECT_EQ(u.ProxyUserName, "ewa");
}

TEST_F(SetupTest, PortTexts) {
  EXPECT_EQ(ParsePort("8080"), 8080);
  EXPECT_EQ(ParsePort("-5"), -5);
  // Only an optional minus and decimal digits that fit are accepted. An empty text, letters, a
  // lone minus, overflow or a leading space give -1, the same value "-1" itself would give.
  for (const char* bad : {"", "abc", "80a", "-", "99999999999", " 80"}) EXPECT_EQ(ParsePort(bad), -1) << bad;
}

TEST_F(SetupTest, SealedTextsRoundTripAndRefuseChanges) {
  Registry reg;
  auto key = SetupCryptKey(reg);
  for (std::string text : {std::string(), utf8ToCp1250("Zażółć gęślą jaźń"), std::string(300, 'x')}) {
    std::string sealed = SealText(text, key);
    EXPECT_EQ(sealed.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The hex text covers a 12-byte nonce, the text and a 16-byte tag. For example "abc" gives 2 ×
    // (12 + 3 + 16) = 62 digits.
    EXPECT_EQ(sealed.size(), 2 * (12 + text.size() + 16));
    EXPECT_NE(SealText(text, key), sealed); // a fresh nonce every time
    auto back = OpenText(sealed, key);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);
    // One changed digit anywhere is refused.
    for (size_t at : {size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
      std::string bad = sealed;
      // Flipping one digit at the start, the middle or the end must make OpenText refuse.
      bad[at] = bad[at] == '0' ? '1' : '0';
      EXPECT_FALSE(OpenText(bad, key)) << at;
    }
  }
  // Empty, non-hex and too-short inputs are all refused.
  for (const char* junk : {"", "xyz", "00", "0123"}) EXPECT_FALSE(OpenText(junk, key)) << junk;
  // Another installation's key opens nothing of this one.
  std::string sealed = SealText("abc", key);
  // A 64-character registry value yields a different key that cannot open earlier texts. A value
  // that is too short throws.
  reg.write(Hive::LocalMachine, kSettingsKey, "SetupCryptKey", std::string(64, 'a'));
  auto other = SetupCryptKey(reg);
  EXPECT_NE(other, key);
  EXPECT_FALSE(OpenText(sealed, other));
  reg.write(Hive::LocalMachine, kSettingsKey, "SetupCryptKey", "short");
  EXPECT_THROW(SetupCryptKey(reg), EKsError);
}

// Reads a little-endian 32-bit value at byte offset at.
uint32_t LE32(const std::string& b, size_t at) { return getLE32(reinterpret_cast<const uint8_t*>(b.data()) + at); }

TEST_F(SetupTest, SentryConfigBytes) {
  const std::string cfg = "/etc/kestrin/Sentry.cfg";
  const uint32_t tick = 0x12345678; // key 0x78
  auto c = BuildSentryConfig(cfg, "/opt/kestrin", "/var/lib/kestrin", tick);
  EXPECT_TRUE(c.firstWritten);
  const std::string& b = c.bytes;
  // A 20-byte header and three records of 262 bytes each (260 for the path, 2 for the flags) make
  // 806 bytes.
  ASSERT_EQ(b.size(), 20u + 3 * 262);
  // Header layout: magic at 0, a 16-bit 256 at 4, CRC-32 at 6, tick at 10, two zero bytes at 14,
  // record count at 16.
  EXPECT_EQ(b.substr(0, 4), std::string("SCF\0", 4));
  EXPECT_EQ(static_cast<uint8_t>(b[4]) | static_cast<uint8_t>(b[5]) << 8, 256);
  EXPECT_EQ(LE32(b, 10), tick);
  EXPECT_EQ(b[14], 0);
  EXPECT_EQ(b[15], 0);
  EXPECT_EQ(LE32(b, 16), 3u);
  // crc32(0, nullptr, 0) is zlib's starting value, and the sum covers every byte after the header.
  uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(b.data() + 20), static_cast<uInt>(b.size() - 20)));
  EXPECT_EQ(LE32(b, 6), crc);
  // Records: path zero-padded to 260 bytes, then the flags, all XOR the key.
  auto record = [&](int i) {
    std::string r = b.substr(20 + 262 * static_cast<size_t>(i), 262);
    for (char& ch : r) ch = static_cast<char>(ch ^ 0x78);
    return r;
  };
  struct {
    std::string path;
    uint16_t flags;
  } want[] = {{cfg, 7}, {"/opt/kestrin", 0x8010}, {"/var/lib/kestrin", 0x8010}};
  for (int i = 0; i < 3; ++i) {
    std::string r = record(i);
    EXPECT_EQ(r.substr(0, r.find('\0')), want[i].path);
    // After the path, only zeros fill the record up to offset 260.
    EXPECT_EQ(r.find_first_not_of('\0', want[i].path.size()), 260u);
    EXPECT_EQ(static_cast<uint8_t>(r[260]) | static_cast<uint8_t>(r[261]) << 8, want[i].flags);
  }
  // A first path that does not fit is left out; the second is written in any case.
  auto longFirst = BuildSentryConfig(cfg, std::string(260, 'a'), "/b", 0x100);
  EXPECT_FALSE(longFirst.firstWritten);
  EXPECT_EQ(LE32(longFirst.bytes, 16), 2u);
  EXPECT_EQ(longFirst.bytes.substr(20 + 262, 2), "/b"); // key 0: plain
  // 259 characters fit, and an empty second path is still written, giving two records.
  auto fits = BuildSentryConfig(cfg, std::string(259, 'a'), "", 5);
  EXPECT_TRUE(fits.firstWritten);
  EXPECT_EQ(LE32(fits.bytes, 16), 2u);
  EXPECT_NE(SentryTick(), 0u);
}

TEST_F(SetupTest, DiskProtectionTable) {
  fs::path pf = tmp.path() / "pf", sys = tmp.path() / "system";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    kstest::writeFile(p, "");
  };
  // With nothing present the result is 0. The driver file gives 1, the client program 2, the
  // SteadyState notifier 4, and the toolkit script then gives 3 even with the others present.
  EXPECT_EQ(DetectDiskProtection(pf.string(), sys.string()), 0);
  touch(sys / "drivers/diskpwr.sys");
  EXPECT_EQ(DetectDiskProtection(pf.string(), sys.string()), 1);
  touch(pf / "intel/IntelPATClient3/core/SYSTRAY.EXE");
  EXPECT_EQ(DetectDiskProtection(pf.string(), sys.string()), 2);
  touch(pf / "Windows SteadyState/SCTUINotify.exe");
  // SteadyState wins over the HDDGuarder driver.
  EXPECT_EQ(DetectDiskProtection(pf.string(), sys.string()), 4);
  touch(pf / "Microsoft Shared Computer Toolkit/Scripts/DiskProtect.wsf");
  EXPECT_EQ(DetectDiskProtection(pf.string(), sys.string()), 3);
  // Without "ProgramFilesDir" only the driver counts.
  Registry reg;
  // Without the registry value only the system folder's driver is seen.
  EXPECT_EQ(DetectDiskProtection(reg, sys.string()), 1);
  reg.write(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", pf.string());
  EXPECT_EQ(DetectDiskProtection(reg, sys.string()), 3);
  // A path climbing back with ".." is not matched even though its target exists.
  EXPECT_FALSE(FindIgnoringCase(pf.string(), "Windows SteadyState/../Windows SteadyState/x"));
}

TEST_F(SetupTest, DiskProtectionNames) {
  struct {
    int32_t index;
    const char* name;
  } cases[] = {{0, "brak, lub nierozpoznany typ ochrony"}, {1, "karta przywracania HDDGuarder"}, {2, "Intel iPAT"},
               {3, "Microsoft Disc Protection"},          {4, "Windows Steady State"},         {5, ""},
               {260, "Windows Steady State"},             {-252, "Windows Steady State"},      {-1, ""}};
  // Only the low byte of the index counts: 260 is 256 + 4 and -252 is -256 + 4, so both name 4. -1
  // becomes 255, which has no name, as 5 has none.
  for (const auto& c : cases) EXPECT_EQ(DiskProtectionName(c.index), c.name) << c.index;
}

TEST_F(SetupTest, ARunningProgramIsFoundIgnoringCase) {
  fs::path prog = tmp.path() / "KsProbeŁoś";
  // A copy of sleep under a name with upper- and lower-case non-ASCII letters tests case folding
  // beyond ASCII.
  fs::copy_file("/bin/sleep", prog);
  fs::permissions(prog, fs::perms::owner_all);
  EXPECT_FALSE(IsProgramRunning("ksprobełoś"));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(prog.c_str(), "KsProbeŁoś", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // The wait covers the moment before exec gives the child its new name.
  EXPECT_TRUE(kstest::waitUntil([] { return IsProgramRunning("ksprobełoś"); }));
  EXPECT_TRUE(IsProgramRunning("KSPROBEŁOŚ"));
  // Matching takes the whole name, so a prefix does not match and an empty name never does.
  EXPECT_FALSE(IsProgramRunning("ksprobe"));
  EXPECT_FALSE(IsProgramRunning(""));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // After the child is reaped, it is no longer found.
  EXPECT_FALSE(IsProgramRunning("ksprobełoś"));
}

TEST_F(SetupTest, MailOpensTheComposerWithAnArgumentVector) {
  std::vector<LaunchRequest> runs;
  int status = 0;
  // The stub stands in for the launcher and returns status as the composer's exit code.
  auto record = [&](const LaunchRequest& r) -> std::optional<int> {
    runs.push_back(r);
    return status;
  };
  std::string attachment = tmp.str() + "/raport.txt";
  kstest::writeFile(attachment, "x");
  // Subject and body carry shell metacharacters. They must reach the composer as single untouched
  // arguments.
  TMail m{"jan@example.org", "Jan Kowalski", "Raport; rm -rf /", "Treść\n$(id)", attachment};
  EXPECT_TRUE(SendMail(m, record, "/usr/bin/xdg-email"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "/usr/bin/xdg-email");
  EXPECT_EQ(runs[0].as, RunAs::SessionUser);
  // The arguments come in the order --utf8, subject, body, --attach with the file, then the
  // recipient as "name <address>".
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"--utf8", "--subject", "Raport; rm -rf /", "--body", "Treść\n$(id)",
                                                   "--attach", attachment, "Jan Kowalski <jan@example.org>"}));
  // No attachment when the file does not exist; the composer's failure is false.
  m.Attachment = tmp.str() + "/none.txt";
  // A missing attachment drops --attach, and a nonzero exit status makes SendMail return false.
  status = 3;
  EXPECT_FALSE(SendMail(m, record, "/usr/bin/xdg-email"));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{"--utf8", "--subject", "Raport; rm -rf /", "--body", "Treść\n$(id)",
                                                   "Jan Kowalski <jan@example.org>"}));
  // Addresses that are not one plain address start nothing.
  for (const char* bad : {"", "jan", "a@b,c@d", "jan kowalski@x.pl", "a@b?cc=c@d", "a@b&x", "<a@b>", "-a@b", "a@@b",
                          "a@b\nc"}) {
    // A rejected address never reaches the launcher, so runs stays at 2.
    m.Address = bad;
    EXPECT_FALSE(SendMail(m, record, "/usr/bin/xdg-email")) << bad;
  }
  EXPECT_EQ(runs.size(), 2u);
  // A name cannot add a recipient.
  m.Address = "jan@example.org";
  m.Name = "Eve <eve@evil.org>, x";
  status = 0;
  EXPECT_TRUE(SendMail(m, record, "/usr/bin/xdg-email"));
  // The brackets and the comma are removed from the name, so it stays plain text in front of the
  // single real recipient.
  EXPECT_EQ(runs.back().args.back(), "Eve eve@evil.org x <jan@example.org>");
}

TEST_F(SetupTest, MailWithNobodyLoggedInStartsNothing) {
  // With an empty session table RunInActiveSession fails with this message, and SendMail through
  // it returns false.
  WriteSessionTable(SessionTablePath(), {});
  std::string error;
  LaunchRequest r;
  r.program = "/bin/true";
  EXPECT_FALSE(RunInActiveSession(r, &error));
  EXPECT_EQ(error, "nobody is logged in");
  EXPECT_FALSE(SendMail({"jan@example.org", "Jan", "s", "b", ""},
                        [](const LaunchRequest& req) { return RunInActiveSession(req, nullptr); }, "/bin/true"));
}

TEST_F(SetupTest, RunPlanAndWaitGivesTheExitStatus) {
  LaunchPlan p;
  p.argv = {"/bin/sh", "-c", "exit 7"};
  // The result is the exit status as an optional. A program that cannot start gives an empty
  // result with the path in the error.
  EXPECT_EQ(RunPlanAndWait(p, nullptr), 7);
  p.argv = {tmp.str() + "/none"};
  std::string error;
  EXPECT_FALSE(RunPlanAndWait(p, &error));
  EXPECT_NE(error.find("none"), std::string::npos);
  // A host that ignores SIGCHLD cannot learn the status: never taken for success.
  struct sigaction ign{}, old{};
  // With SIGCHLD ignored, the system reaps children itself and waitpid cannot report a status. The
  // result must then be empty, and the old action is restored afterwards.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ign, &old);
  p.argv = {"/bin/true"};
  EXPECT_FALSE(RunPlanAndWait(p, &error));
  ::sigaction(SIGCHLD, &old, nullptr);
}

// ---- the parent login's logic ----

class LoginTest : public SetupTest {
protected:
  void SetUp() override {
    SetupTest::SetUp();
    // Every login test starts with one parent, password "tajne", and one child.
    CreateUserFile(db, "Tata", "tajne", "Ala", "kot");
  }
  TMessageSink sink() {
    // The sink records each message as "caption: text".
    return [this](const std::string& caption, const std::string& text) { shown.push_back(caption + ": " + text); };
  }
  std::vector<std::string> shown;
};

TEST_F(LoginTest, OnlyParentsAreListedAndIdZeroIsPreselected) {
  {
    std::vector<std::unique_ptr<TKsUser>> v;
    v.push_back(User("Ala", "kot", false)); // Id 0 is a child here
    v.push_back(User("Tata", "tajne", true));
    v.push_back(User("Mama", "inne", true));
    WriteUsers(std::move(v));
  }
  TParentLogin firstParent(db, sink());
  // Only parents are listed, in file order. With the child at Id 0, index 0, the first parent, is
  // preselected.
  EXPECT_EQ(firstParent.Names(), (std::vector<std::string>{"Tata", "Mama"}));
  EXPECT_EQ(firstParent.Preselected(), 0);
  // The parent with Id 0 is preselected wherever it stands.
  {
    fs::remove(db + "users.dat");
    // Appending raw records keeps the Id each record was given. The parent with Id 0 stands third
    // in the file and is second in Names.
    TBWSecureFile f(kUserRecSize, db + "users.dat");
    ASSERT_TRUE(f.CreateNew(1, 1, ""));
    struct {
      int32_t id;
      const char* name;
      bool parent;
    } rows[] = {{5, "Tata", true}, {1, "Ala", false}, {0, "Mama", true}};
    for (const auto& r : rows) {
      auto u = User(r.name, "x", r.parent);
      u->SetId(r.id);
      ASSERT_TRUE(f.AppendRecord(u->Record.data()));
    }
  }
  TParentLogin byId(db, sink());
  ASSERT_EQ(byId.Names().size(), 2u);
  EXPECT_EQ(byId.Names()[byId.Preselected()], "Mama");
}

TEST_F(LoginTest, WrongPasswordShowsTheMessageRightOneLogsIn) {
  TParentLogin login(db, sink());
  struct {
    const char* password;
    bool ok;
  } steps[] = {{"zle", false}, {"", false}, {"TAJNE", true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.password);
    shown.clear();
    // Ok lower-cases the password, so "TAJNE" logs in. A wrong or empty password shows the message
    // once and costs one delay, two in all.
    EXPECT_EQ(login.Ok(login.Preselected(), s.password), s.ok);
    EXPECT_EQ(login.LoggedIn(), s.ok);
    EXPECT_EQ(shown, s.ok ? std::vector<std::string>{}
                          : std::vector<std::string>{"Kestrin: Podane hasło jest nieprawidłowe !"});
  }
  EXPECT_EQ(wrongDelays, 2);
}

TEST_F(LoginTest, AFileWithoutParentsListsNothingAndNeverLogsIn) {
  WriteUsers(Users(User("Ala", "kot", false)));
  TParentLogin login(db, sink());
  EXPECT_TRUE(login.Names().empty());
  // With no parents nothing is preselected. Ok fails for any index, showing the message on each
  // try.
  EXPECT_EQ(login.Preselected(), -1);
  EXPECT_FALSE(login.Ok(-1, "tajne"));
  EXPECT_FALSE(login.Ok(0, "kot"));
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_THROW(TParentLogin(tmp.str() + "/none", sink()), EKsError);
}

// The terminal prompt over a pipe pair: end of input cancels.
TEST_F(LoginTest, TerminalPromptAnswersAndCancels) {
  struct {
    const char* input;
    bool ok;
  } cases[] = {{"zle\ntajne\n", true}, {"zle\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // All input is written and the write end closed first, so the prompt sees end of input right
    // after it.
    ASSERT_EQ(::write(in[1], c.input, std::strlen(c.input)), static_cast<ssize_t>(std::strlen(c.input)));
    ::close(in[1]);
    // Messages go to the same output descriptor the prompt writes to, so one read collects both.
    TParentLogin login(db, [&](const std::string& caption, const std::string& text) {
      std::string l = caption + ": " + text + "\n";
      ASSERT_EQ(::write(out[1], l.data(), l.size()), static_cast<ssize_t>(l.size()));
    });
    EXPECT_EQ(TerminalLogin(login, in[0], out[1]), c.ok);
    ::close(out[1]);
    std::string shownText;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) shownText.append(buf, static_cast<size_t>(n));
    ::close(in[0]);
    ::close(out[0]);
    EXPECT_NE(shownText.find("Identyfikator: Tata"), std::string::npos) << shownText;
    // The prompt names the preselected parent, and the typed password never appears in the output.
    EXPECT_EQ(shownText.find("tajne"), std::string::npos) << shownText;
    if (std::strncmp(c.input, "zle", 3) == 0) {
      EXPECT_NE(shownText.find("Kestrin: Podane hasło jest nieprawidłowe !"), std::string::npos) << shownText;
    }
  }
}

} // namespace
