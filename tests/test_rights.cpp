// Rights at rest: what an ordinary account can read and change in an installation
// made by its administrator, the installation's password key, moving old files
// over to it, and whole-file saves that a kill cannot tear.
#include "DataFixture.h"
#include "TestUtil.h"

#include "Common/KsError.h"
#include "Common/uAppSettings.h"
#include "Common/uKsLogs.h"
#include "Common/uKsRights.h"
#include "Common/uUser.h"
#include "Common/uUser2.h"
#include "platform/Crypto.h"
#include "platform/FileUtil.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/Text.h"
#include "service/uVisitLogging.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

using namespace ks;
namespace fs = std::filesystem;

namespace {

// User id that every AsNobody body runs under; the tests that use it skip when this process cannot
// switch to it.
constexpr uid_t kNobody = 65534;

// Gives the permission bits including setuid, setgid and sticky (mask 07777), read with lstat so a
// symlink reports itself and not its target. It returns 0 when the path is missing, which none of
// the expected modes below equals.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
// Gives the owning group of the path itself, or (gid_t)-1 when lstat fails, so a missing file
// never matches the installation group.
gid_t GroupOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// Runs body under kNobody through kstest::runAs. An empty optional means the switch was not
// possible, and the callers turn that into a skip; otherwise the returned text lists what went
// wrong, and empty text means a pass.
std::optional<std::string> AsNobody(const std::function<std::string()>& body) { return kstest::runAs(kNobody, body); }

// An installation made by this account under a root of its own that every account may enter.
class Rights : public kstest::RootFixture {
protected:
  // Installation folder with a trailing slash, so paths are built by plain concatenation such as
  // inst + "DB/users.dat".
  std::string inst;
  void SetUp() override {
    RootFixture::SetUp();
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    inst = (tmp.path() / "inst").string() + "/";
    // Swaps the wrong-password delay for a callable that does nothing. TearDown passes an empty
    // one back before the base fixture is torn down.
    SetWrongPasswordDelay([] {});
  }
  void TearDown() override {
    SetWrongPasswordDelay({});
    RootFixture::TearDown();
  }
  kstest::RunResult ksctl(const std::vector<std::string>& args, const std::string& input = {}) {
    // Runs the built ksctl with KESTRIN_ROOT set to this fixture's root, so the child process
    // works on the same tree the test inspects.
    return kstest::runProgram(kstest::binDir() + "/ksctl", args, input, {"KESTRIN_ROOT=" + root.string()});
  }
  void Install() {
    auto r = ksctl({"install", inst});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Called only after ksctl has created the installation and exited 0, before any in-process
    // call below uses Dirs().
    ResetDirsForTesting();
  }
  // A parent and a child with passwords, a one-time password and a proxy password.
  void AddPeople() {
    // ASSERT inside a void helper returns only from AddPeople, so the calling test is marked
    // failed but its body goes on running.
    ASSERT_EQ(ksctl({"users", "add", "--name", "Rodzic", "--password", "tajne123", "--parent"}).exitCode, 0);
    ASSERT_EQ(ksctl({"users", "add", "--name", "Ola", "--password", "ola-haslo"}).exitCode, 0);
    ASSERT_EQ(ksctl({"settings", "set", "ProxyPassword", "proxy!pass"}).exitCode, 0);
  }
  std::string Users() { return inst + "DB/users.dat"; }
  std::string Settings() { return inst + "Kestrin.ini"; }
};

// Every password of users.dat and the proxy password check and decode.
void ExpectPasswordsHold(const std::string& users, const std::string& settings, const std::string& emergency) {
  // Passes only if the parent exists and every password matches what AddPeople set. The emergency
  // password is compared with the text ksctl printed, without its newline.
  TKsUserFile f(users, true);
  ASSERT_NE(f.GetParent(), nullptr);
  EXPECT_TRUE(f.GetParent()->CheckPassword("tajne123"));
  EXPECT_TRUE(f.GetParent()->CheckEmergencyPassword(emergency));
  ASSERT_NE(f.FindByName("Ola"), nullptr);
  EXPECT_TRUE(f.FindByName("Ola")->CheckPassword("ola-haslo"));
  // Reading the password back as plain text proves that the stored form decodes under the current
  // key, not merely that a check matches.
  EXPECT_EQ(f.FindByName("Ola")->GetPassword(), "ola-haslo");
  TKsHmSettings s(settings);
  EXPECT_EQ(s.ProxyPassword, "proxy!pass");
}

} // namespace

TEST_F(Rights, InstallGivesEveryFolderAndFileItsRights) {
  Install();
  // Every folder and file in the table must belong to this group, besides having its exact mode.
  gid_t g = installationGroup().gid;
  struct Case {
    std::string path;
    mode_t mode;
  } cases[] = {
      {inst + "DB", 02775},           {inst + "DB/users.dat", 0664},   {inst + "DB/urls.dat", 0664},
      {inst + "Template", 02775},     {inst + "Log", 02775},           {inst + "Log/ScrShoot", 03773},
      {inst + "Update", 02771},       {inst + "Update/InfoMsgs", 02775},
      {(root / "run/kestrin").string(), 02775},
      {PrivateRegistryDir().string(), 02750},
      {(PrivateRegistryDir() / "HKEY_LOCAL_MACHINE.reg").string(), 0640},
  };
  // For example, 02775 is setgid plus rwxrwxr-x, so files made inside take the folder's group.
  // 03773 on ScrShoot adds sticky and leaves others only write and search, so any account can add
  // a picture but cannot list the folder.
  for (const auto& c : cases) {
    EXPECT_EQ(ModeOf(c.path), c.mode) << c.path;
    EXPECT_EQ(GroupOf(c.path), g) << c.path;
  }
  auto key = InstallationPasswordKey();
  ASSERT_TRUE(key);
  // The key length must lie between 16 and 56 bytes inclusive, and the key must differ from the
  // legacy one, or a reader of the code could decipher stored passwords.
  EXPECT_GE(key->size(), 16u);
  EXPECT_LE(key->size(), 56u);
  EXPECT_NE(*key, LegacyPasswordKey());
}

TEST_F(Rights, SavesKeepTheRightsOfTheFileTheyReplaceAndNewFilesTakeTheFolders) {
  Install();
  AddPeople();
  ::chmod(Users().c_str(), 0660);
  ::chmod(Settings().c_str(), 0640);
  {
    // Saves users.dat after its mode was narrowed to 0660 and the settings file to 0640, so both
    // whole-file saves must carry the narrowed modes over to the files that replace them.
    TKsUserFile f(Users(), true);
    f.GetParent()->SetPassword("nowe-haslo");
    f.SaveAll();
  }
  ASSERT_EQ(ksctl({"settings", "set", "ProxyServer", "proxy.example"}).exitCode, 0);
  EXPECT_EQ(ModeOf(Users()), 0660u);
  EXPECT_EQ(ModeOf(Settings()), 0640u);
  EXPECT_EQ(GroupOf(Users()), installationGroup().gid);

  // New files: data 0664, Update/ 0660, day records 0644; a string file keeps a narrower mode.
  atomicWriteFile(inst + "DB/nowy.dat", "x");
  atomicWriteFile(inst + "Update/plik.bin", "x");
  // A new day record takes 0644 so that every account can read it, unlike visit logs.
  ASSERT_TRUE(WriteDayRecord(0, 45000, TDayRecord{}));
  EXPECT_EQ(ModeOf(inst + "DB/nowy.dat"), 0664u);
  EXPECT_EQ(ModeOf(inst + "Update/plik.bin"), 0660u);
  EXPECT_EQ(ModeOf(DayRecordFileName(0, 45000)), 0644u);
  // The mode is set to 0600 before the write, and the write must keep it rather than widen the
  // file to the folder's 0664.
  TKsStringFile s(inst + "DB/app.dat");
  ::chmod(s.FileName().c_str(), 0600);
  ASSERT_TRUE(s.WriteText(1, 0, "", "00/usr/bin/x\n"));
  EXPECT_EQ(ModeOf(s.FileName()), 0600u);

  // Folders and logs that drifted are corrected by the next start (the same rights pass).
  int fd = ::open(VisitLogFileName(0, 45000).c_str(), O_WRONLY | O_CREAT, 0666);
  ::close(fd);
  ::chmod(VisitLogFileName(0, 45000).c_str(), 0666);
  ::chmod((inst + "Update").c_str(), 0777);
  // The file is created with the data default of 0664, and the rights pass below must narrow it to
  // 0660 by name.
  atomicWriteFile(inst + "DB/requests.dat", "x"); // the children's messages: parents only
  // The same pass a start runs. It must put the visit log at 0640, reset Update from 0777 to
  // 02771, and leave the day record readable.
  EXPECT_TRUE(ApplyInstallationRights(Dirs(), installationGroup().gid));
  EXPECT_EQ(ModeOf(inst + "DB/requests.dat"), 0660u);
  EXPECT_EQ(ModeOf(VisitLogFileName(0, 45000)), 0640u);
  EXPECT_EQ(ModeOf(DayRecordFileName(0, 45000)), 0644u);
  EXPECT_EQ(ModeOf(inst + "Update"), 02771u);
}

TEST_F(Rights, VisitLogsOfEveryDayAreForTheGroupAndDayRecordsForEverybody) {
  Install();
  gid_t g = installationGroup().gid;
  TVisitLogger log;
  SysTime day1 = kstest::LocalMoment(2026, 3, 4, 10, 5);
  for (SysTime t : {day1, day1 + std::chrono::hours(24)}) { // the next day starts a new file
    uint32_t start = 0, end = 0;
    // start and end are output arguments of LogURL. Only success matters here.
    ASSERT_TRUE(log.LogURL(1, t, "ola", "http://a.test/", "", false, ' ', {}, start, end));
    // Flushing is needed before the day record file is checked, since it is looked at right after.
    log.FlushDayRecords();
    EXPECT_EQ(ModeOf(VisitLogFileName(1, DayOf(t))), 0640u);
    EXPECT_EQ(GroupOf(VisitLogFileName(1, DayOf(t))), g);
    EXPECT_EQ(ModeOf(DayRecordFileName(1, DayOf(t))), 0644u);
  }
}

TEST_F(Rights, AnOrdinaryAccountRecoversNoPasswordAndReadsNoVisits) {
  Install();
  AddPeople();
  std::string visits = VisitLogFileName(1, 45000);
  int fd = ::open(visits.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
  ASSERT_GE(fd, 0);
  // Exactly 47 bytes, a full line ending in CR LF, containing text that must stay hidden from
  // other accounts.
  ASSERT_EQ(::write(fd, "12:00:00\tola\thttp://pamietnik/?q=sekret\t0000 \r\n", 47), 47);
  ::close(fd);
  ASSERT_TRUE(WriteDayRecord(1, 45000, TDayRecord{}));
  ASSERT_EQ(ksctl({"install", inst}).exitCode, 0); // a second pass keeps everything as it is
  std::string emergency = ksctl({"users", "emergency-password"}).out;
  ASSERT_EQ(emergency.size(), 12u) << emergency; // "123-456-789\n"

  auto out = AsNobody([&]() -> std::string {
    std::string bad;
    auto complain = [&](const std::string& what) { bad += what + "\n"; };
    // Whatever is readable, tried as a key on every stored form.
    std::vector<std::string> keys = {LegacyPasswordKey(), "Kq7mVx2pLw9"};
    Registry reg;
    for (const auto& [n, v] : reg.values(Hive::LocalMachine, kSettingsKey)) keys.push_back(v);
    for (const auto& [n, v] : reg.values(Hive::ClassesRoot, HiddenLocationKey())) keys.push_back(v);
    auto bytes = readWholeFile(inst + "DB/users.dat");
    // users.dat itself must remain readable to ordinary accounts; only the passwords inside must
    // stay undecipherable.
    if (!bytes) complain("users.dat not readable (the tray needs it)");
    TKsUserFile users(inst + "DB/users.dat", false);
    users.OnError = [&](TBWSecureFile*, const std::string& e) { complain("users.dat: " + e); };
    if (!users.LoadAll() || !users.FindByName("Ola")) complain("users.dat does not load read-only");
    // Opens the raw records as well, so ciphers are tried on the stored bytes directly, bypassing
    // the user-file decoding.
    TBWSecureFile f(kUserRecSize, inst + "DB/users.dat");
    f.OnError = [](TBWSecureFile*, const std::string&) {};
    if (f.OpenReadOnly())
      for (int32_t i = 0; i < f.GetRecCount(); ++i) {
        TUserRecord rec;
        if (!f.ReadRecord(i, rec.data())) continue;
        for (size_t off : {urec::Password, urec::EmergencyPassword}) {
          std::string stored = getShortStr(rec.data() + off, 32);
          for (const auto& k : keys) {
            std::string plain = blowfishEcb(k, stored, false);
            // rfind(secret, 0) == 0 is a prefix test, so padding after the deciphered text still
            // counts as recovered. The emergency password is cut to 11 characters to drop the
            // newline.
            for (const char* secret : {"tajne123", "ola-haslo", emergency.substr(0, 11).c_str()})
              if (plain.rfind(secret, 0) == 0) complain(std::string("deciphered ") + secret);
          }
        }
      }
    // Reaching the complain call means the key was read; only an EKsError counts as refused.
    try {
      InstallationPasswordKey();
      complain("the installation's key was readable");
    } catch (const EKsError&) {
    }
    if (readWholeFile(PrivateRegistryDir() / "HKEY_LOCAL_MACHINE.reg")) complain("private hive readable");
    TKsHmSettings s(inst + "Kestrin.ini");
    // Loaded as this account, the settings must leave the proxy password empty, because the
    // installation key is out of reach.
    if (!s.ProxyPassword.empty()) complain("proxy password decoded: " + s.ProxyPassword);
    if (auto raw = IniFile(inst + "Kestrin.ini").load().get("Config", "ProxyPassword"))
      if (DecodeValue(*raw, AppInfoKey()) == "proxy!pass") complain("proxy password under CryptKey");
    if (readWholeFile(visits)) complain("visit log readable");
    if (!readWholeFile(DayRecordFileName(1, 45000))) complain("day record not readable");
    // Opening for writing must fail on each existing file.
    for (const std::string& p : {inst + "DB/users.dat", inst + "Kestrin.ini", inst + "DB/words.dat"}) {
      int w = ::open(p.c_str(), O_WRONLY);
      if (w >= 0) complain("writable: " + p), ::close(w);
    }
    // Creating a file must fail in both Update and DB.
    for (const std::string& p : {inst + "Update/nowy", inst + "DB/nowy.dat"}) {
      int w = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      if (w >= 0) complain("created: " + p), ::close(w);
    }
    // O_EXCL makes this a real create. It must succeed, because of the write and search bits for
    // others on ScrShoot.
    int pic = ::open((inst + "Log/ScrShoot/1_45000.jpg").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    if (pic < 0) complain("cannot add a picture");
    else ::close(pic);
    // Listing must fail, since others lack read on the folder.
    if (DIR* d = ::opendir((inst + "Log/ScrShoot").c_str())) complain("pictures listable"), ::closedir(d);
    return bad;
  });
  if (!out) GTEST_SKIP() << "cannot change to uid 65534 here (not root)";
  EXPECT_EQ(*out, "");
}

TEST_F(Rights, KsctlRefusesAnOrdinaryAccountWithOneLine) {
  Install();
  AddPeople();
  std::string before = kstest::readFile(Users());
  std::string bin = kstest::binDir() + "/ksctl";
  std::string rootEnv = root.string();
  auto out = AsNobody([&]() -> std::string {
    std::string bad;
    struct Case {
      std::vector<std::string> args;
      const char* says;
    } cases[] = {
        {{"users", "passwd", "0", "zmienione"}, "Brak prawa zapisu pliku"},
        {{"users", "add", "--name", "Obcy"}, "Brak prawa zapisu pliku"},
        {{"settings", "set", "ProxyServer", "zly.example"}, "Brak prawa zapisu pliku"},
        {{"users", "emergency-password"}, "Brak uprawnień"},
        {{"users", "check", "0", "tajne123"}, "Brak prawa odczytu"},
    };
    for (const auto& c : cases) {
      auto r = kstest::runProgram(bin, c.args, {}, {"KESTRIN_ROOT=" + rootEnv});
      // Exactly one newline on stderr means a single-line refusal, with no further output.
      if (r.exitCode != 1 || r.err.find(c.says) == std::string::npos ||
          std::count(r.err.begin(), r.err.end(), '\n') != 1)
        bad += c.args[0] + " " + c.args[1] + ": " + std::to_string(r.exitCode) + " " + r.err + "\n";
    }
    return bad;
  });
  if (!out) GTEST_SKIP() << "cannot change to uid 65534 here (not root)";
  EXPECT_EQ(*out, "");
  // The refused commands must leave users.dat unchanged byte for byte.
  EXPECT_EQ(kstest::readFile(Users()), before);
}

TEST_F(Rights, OldInstallationsMoveToTheirOwnKeyAndAKillLeavesAMovableState) {
  Install();
  // Back to how older versions wrote it: no key of its own, everything under the built-in key.
  fs::remove_all(PrivateRegistryDir());
  AddPeople();
  // substr(0, 11) drops the trailing newline from ksctl's output.
  std::string emergency = ksctl({"users", "emergency-password"}).out.substr(0, 11);
  const std::string oldUsers = kstest::readFile(Users()), oldSettings = kstest::readFile(Settings());
  ASSERT_NE(IniFile(Settings()).load().get("Config", "ProxyPassword"), std::nullopt);
  // Baseline: with no key of the installation's own, everything still decodes before any move.
  ExpectPasswordsHold(Users(), Settings(), emergency);

  gid_t g = installationGroup().gid;
  // A fixed seed makes the kill timings repeat from run to run.
  std::mt19937 rng(12345);
  int killedMidway = 0;
  // Each round restores the old files and removes the private key, forks a child to start the
  // move, and kills it after 0 to 20 ms. The parent then repeats the move, and all passwords must
  // still decode.
  for (int round = 0; round < 100; ++round) {
    fs::remove_all(PrivateRegistryDir());
    kstest::writeFile(Users(), oldUsers);
    kstest::writeFile(Settings(), oldSettings);
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        // The child exits with _exit, so the forked copy runs none of the test process's exit
        // handlers. An exception gives exit code 1.
        EnsurePasswordKey(Dirs(), g);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 20000)(rng));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only rounds where the child was still running count. A child that finished before the kill
    // exits normally.
    if (WIFSIGNALED(status)) ++killedMidway;
    // The next start finishes what was cut short.
    EnsurePasswordKey(Dirs(), g);
    ExpectPasswordsHold(Users(), Settings(), emergency);
    // Stops at the first bad round and names it, instead of repeating the same failure 100 times.
    if (HasFailure()) FAIL() << "round " << round;
  }
  // At least one kill must have landed mid-move, or the loop proved nothing about interrupted
  // moves.
  EXPECT_GT(killedMidway, 0);
  // After a completed move, no previous-key value may remain in the private registry.
  EXPECT_FALSE(Registry(PrivateRegistryDir()).read(Hive::LocalMachine, kSettingsKey, kPreviousPasswordKeyValue));
  EXPECT_NE(kstest::readFile(Users()), oldUsers); // the stored forms changed
  EXPECT_NE(IniFile(Settings()).load().get("Config", "ProxyPassword"),
            IniDoc::parse(cp1250ToUtf8(oldSettings)).get("Config", "ProxyPassword"));
}

TEST_F(Rights, AStringFileKilledMidSaveIsOldOrNewAndLeftoversGoAfterADay) {
  fs::create_directories(root / "data");
  std::string file = (root / "data/s.dat").string();
  // Texts of 3005 and 5004 bytes, so a torn save would show up as some other length or mix of the
  // two.
  const std::string texts[2] = {std::string(3000, 'a') + "stary", std::string(5000, 'b') + "nowy"};
  {
    TKsStringFile f(file);
    ASSERT_TRUE(f.WriteText(0, 2, "", texts[0]));
  }
  std::mt19937 rng(777);
  for (int round = 0; round < 200; ++round) {
    // Round 0 writes texts[1], round 1 writes texts[0], and so on, because at the start of round r
    // the file holds texts[r % 2].
    const std::string& next = texts[(round + 1) % 2];
    pid_t pid = ::fork();
    if (pid == 0) {
      TKsStringFile f(file);
      // Errors are silenced in the child, which is killed at an arbitrary point anyway.
      f.OnError = [](TBWSecureFile*, const std::string&) {};
      f.WriteText(0, 2, "", next);
      ::_exit(0);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    TKsStringFile g(file);
    std::string err;
    g.OnError = [&err](TBWSecureFile*, const std::string& m) { err = m; };
    // After every kill the file must still open. err carries the last error reported, for the
    // message.
    ASSERT_TRUE(g.OpenReadOnly()) << "round " << round << ": " << err;
    std::string text = g.ReadText();
    ASSERT_TRUE(text == texts[0] || text == texts[1]) << "round " << round << ": " << text.size() << " bytes " << err;
    g.Close();
    // For example, if in round 0 the child finished, the text is already texts[1] and the round
    // ends. Otherwise the parent writes texts[1] itself, keeping the alternation.
    if (text != texts[round % 2]) continue;
    // Not replaced: write the next state ourselves so that rounds alternate.
    TKsStringFile h(file);
    ASSERT_TRUE(h.WriteText(0, 2, "", next));
  }

  // What killed saves left: removed once older than a day, fresh ones stay.
  std::vector<fs::path> left;
  // Collects the temporary files that killed saves left behind.
  for (const auto& e : fs::directory_iterator(root / "data"))
    if (e.path().string().ends_with(kTempSuffix)) left.push_back(e.path());
  fs::path fresh = root / ("data/x.dat.1_1" + std::string(kTempSuffix));
  kstest::writeFile(fresh, "x");
  fs::path old = root / ("data/y.dat.1_2" + std::string(kTempSuffix));
  kstest::writeFile(old, "x");
  // Backdated by 25 hours, past the 24-hour limit passed below.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(25));
  for (const auto& p : left) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(25));
  // Every leftover plus the old file must be removed, 1 more than the leftovers. The fresh file
  // stays, and the saved file itself is never counted.
  EXPECT_EQ(removeStaleTempFiles(root / "data", std::chrono::hours(24), false), static_cast<int>(left.size()) + 1);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(file));
}
