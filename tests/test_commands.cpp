// Service commands: the message layout and encoding, the command processor
// against a fake service, and the send routine and ksctl across processes.
#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "Common/uSrvCommands.h"
#include "DataFixture.h"
#include "platform/Text.h"
#include "service/uSrvCommands.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace ks;
using namespace std::chrono;

namespace {

// The uid the fake host reports as the service account; in the stop and close-trays rows below,
// only root and this uid get 1.
constexpr uid_t kServiceUid = 990;
constexpr uid_t kUserUid = 1000;
// The group the fake host names as administrators; a sender whose gid is this value may reload, as
// the reload test shows.
constexpr gid_t kAdminGid = 991;

// The service as the processor sees it: sessions with their active profile,
// a call log, and the users of the test installation.
class FakeHost : public TServiceCommandsHost {
public:
  // Keeps a reference, not a copy, so users removed from the file during a test (as the reload
  // test does from onLoadUsers) are seen by every later call.
  explicit FakeHost(TKsUserFile& users) : users_(users) {}

  // Maps a sender pid to its session; key 0 stands for any pid not listed, and without it an
  // unlisted pid lands in session 0.
  std::map<pid_t, SessionId> pidSessions;
  // -1 marks a session that is in the table with nobody logged in; SessionKnown,
  // SessionsWithProfile and ActiveProfileId all read this map.
  std::map<SessionId, int32_t> active; // profile id per session of the table
  // The sessions FindSession reports; the console-start test fills it with one graphical and one
  // text session.
  std::map<SessionId, SessionInfo> loginSessions;
  std::map<uint32_t, TNoticeRecord> notices;
  std::map<uint32_t, SessionId> noticeSessions; // the session of a notice's process (any when absent)
  std::vector<LaunchRequest> launches;
  // Side effects in call order, as "set <session> <id>[ notify]", "clear <session>" or a fixed
  // word, compared whole against expected vectors.
  std::vector<std::string> calls;
  std::set<SessionId> precreated;
  // Runs inside LoadAllUsers, letting a test change the user file while the processor reloads.
  std::function<void()> onLoadUsers;
  bool reloading = false;
  // Turns true when any SetSessionProfile call happens while the reloading flag is on, and stays
  // true afterwards.
  bool reloadingSeenOnApply = false;
  // Atomic because SessionOfProcess runs on the channel server's thread in the cross-process tests
  // while the test thread reads it.
  std::atomic<pid_t> lastPeer{0};

  // Records the pid the processor asked about, which the send test compares with the forked
  // child's pid.
  SessionId SessionOfProcess(pid_t pid) override {
    lastPeer = pid;
    auto it = pidSessions.find(pid);
    if (it != pidSessions.end()) return it->second;
    // The fallback entry is read only after count confirms it, so this lookup never adds an entry
    // to the map.
    return pidSessions.count(0) ? pidSessions[0] : 0; // key 0: any other process
  }
  std::optional<SessionInfo> FindSession(SessionId s) override {
    auto it = loginSessions.find(s);
    return it == loginSessions.end() ? std::nullopt : std::optional(it->second);
  }
  uid_t ServiceUid() override { return kServiceUid; }
  void WithUsers(const std::function<void(const TKsUserFile&)>& f) override { f(users_); }
  // Gives -1 for a session missing from the table, the same value the table uses for an empty
  // session.
  int32_t ActiveProfileId(SessionId s) override { return active.count(s) ? active[s] : -1; }
  bool ActiveProfileIsParent(SessionId s) override {
    return active.count(s) && users_.FindById(active[s])->IsParent();
  }
  // A session is known only when it has an entry in active, even one holding -1; the tray-channel
  // test relies on this to refuse session 9.
  bool SessionKnown(SessionId s) override { return active.count(s) > 0; }
  // Lists only sessions holding a real profile, in ascending session order, which fixes the order
  // of the set calls the reload test expects.
  std::vector<SessionId> SessionsWithProfile() override {
    std::vector<SessionId> out;
    for (auto& [s, id] : active)
      if (id != -1) out.push_back(s);
    return out;
  }
  void SetSessionProfile(SessionId s, int32_t id, bool notify) override {
    // Latches the reloading flag so the test can later check that profiles were reapplied while
    // the reload was marked as running.
    reloadingSeenOnApply |= reloading;
    active[s] = id;
    calls.push_back("set " + std::to_string(s) + " " + std::to_string(id) + (notify ? " notify" : ""));
  }
  void ClearSessionProfile(SessionId s) override {
    active[s] = -1;
    calls.push_back("clear " + std::to_string(s));
  }
  void LoadAllUsers() override {
    calls.push_back("load users");
    if (onLoadUsers) onLoadUsers();
  }
  void SetReloadingUsers(bool on) override { reloading = on; }
  void CheckScreenShotsEnabled() override { calls.push_back("screenshots"); }
  void CloseAllTrays() override { calls.push_back("close trays"); }
  void StopService() override { calls.push_back("stop"); }
  gid_t AdminGroup() override { return kAdminGid; }
  // Fails for an unknown handle, or when the notice is pinned to a session other than the asker's;
  // an unpinned notice is given to any session.
  bool FillNotice(uint32_t handle, SessionId session, TNoticeRecord& n) override {
    auto it = notices.find(handle);
    if (it == notices.end()) return false;
    if (noticeSessions.count(handle) && noticeSessions[handle] != session) return false;
    n = it->second;
    return true;
  }
  void PrecreateTrayChannel(SessionId s) override { precreated.insert(s); }
  // Always reports success, so a refused start in the console-start test shows only as an empty
  // launches list.
  bool StartProgram(const LaunchRequest& r) override {
    launches.push_back(r);
    return true;
  }
  // Runs the action directly on the caller's thread; the fake takes no lock of its own.
  void Exclusive(const std::function<void()>& f) override { f(); }
  TSecUrlManager* UrlList(TUrlListKind) override { return nullptr; }
  void RebuildAddressList() override { calls.push_back("addresses"); }
  void LoadWords() override { calls.push_back("words"); }
  void LoadAppRules() override { calls.push_back("app rules"); }

private:
  TKsUserFile& users_;
};

const std::string kLongName = "Maksymilian-Aleksander-Kowalski-Nowak!!!"; // 40 characters

class Commands : public kstest::InstallFixture {
protected:
  void SetUp() override {
    InstallFixture::SetUp();
    // Opens the installation's users.dat for each test, so the users added below start from the
    // fixture's file.
    users = std::make_unique<TKsUserFile>(db() + "users.dat", true);
    // Four users: the parent "Rodzic" with a password, "Ania" with one, "Bartek" with none, and
    // the 40-character name that exercises the 32-character cut.
    auto parent = NewDefaultChild();
    parent->SetName("Rodzic");
    parent->SetParent(true);
    parent->SetPassword("tata1");
    ASSERT_TRUE(users->AddUser(std::move(parent)));
    ASSERT_TRUE(users->AddUser(Child("Ania", "kot")));
    ASSERT_TRUE(users->AddUser(Child("Bartek", "")));
    ASSERT_TRUE(users->AddUser(Child(kLongName, "dlugi")));
    parentId = users->FindByName("Rodzic")->GetId();
    ania = users->FindByName("Ania")->GetId();
    bartek = users->FindByName("Bartek")->GetId();
    // The long-named user is taken as the last added entry.
    longId = users->Users.back()->GetId();
    host = std::make_unique<FakeHost>(*users);
    // Sender 101 sits in session 1 (Ania active), 102 in session 2 (the parent active).
    host->pidSessions = {{101, 1}, {102, 2}, {103, 3}};
    host->active = {{1, ania}, {2, parentId}, {3, -1}};
    // The processor is built over the fake host, so every command it handles reaches the maps
    // above.
    commands = std::make_unique<TServiceCommands>(*host);
  }

  // Sets a password only when one is given, so an empty string leaves the child with no password
  // set at all.
  static std::unique_ptr<TKsUser> Child(const std::string& name, const std::string& password) {
    auto u = NewDefaultChild();
    u->SetName(name);
    if (!password.empty()) u->SetPassword(password);
    return u;
  }

  // Runs a message through the processor as the channel would; gives the answer.
  TServiceCommand Run(TServiceCommand msg, pid_t pid, uid_t uid = kUserUid, gid_t gid = kUserUid) {
    // 77 is neither 0 nor 1, so an answer the processor never wrote cannot pass as a refusal or a
    // success.
    msg.SetResult(77); // cleared on entry
    PeerCred peer{pid, uid, gid};
    // The message is taken by value and handled in place, so the caller's copy is untouched and
    // one message can be run several times with different senders.
    commands->Handle(msg.Bytes.data(), kCommandMessageSize, peer);
    return msg;
  }

  std::unique_ptr<TKsUserFile> users;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<TServiceCommands> commands;
  int32_t parentId = 0, ania = 0, bartek = 0, longId = 0;
};

// Builds one message and checks raw offsets: byte 4 is 3 for this change-user message, the profile
// id -1 sits as 32 bits at offset 12, the name at 16 and the parameter at 148.
TEST(CommandMessage, LayoutAndEncoding) {
  TServiceCommand m(scChangeUser);
  m.SetProfileId(-1);
  m.SetParam(0x01020304);
  m.SetName("Ab");
  // 'A' ^ 'Q' = 0x10, 'b' ^ 'z' = 0x18, as lower-case hex behind a length byte.
  EXPECT_EQ(m.Bytes[4], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m.Bytes[16]), 5), std::string("\x04" "1018", 5));
  EXPECT_EQ(GetU32(m.Bytes.data(), 12), 0xFFFFFFFFu);
  // Only the low byte 0x04 of 0x01020304 is expected at offset 148, so the parameter is stored
  // least significant byte first.
  EXPECT_EQ(m.Bytes[148], 4);
  EXPECT_EQ(m.NameBytes(), "Ab");

  // Texts travel in Windows-1250 and are cut to 32 characters.
  m.SetPassword("żółw" + std::string(40, 'x'));
  // The Polish letters count as single characters: 4 of them plus 28 of the 40 'x' make the 32
  // kept, compared as Windows-1250 bytes.
  EXPECT_EQ(m.PasswordBytes(), utf8ToCp1250("żółw" + std::string(28, 'x')));
  // A pair that is not hex counts as 32 before the exclusive-or.
  EXPECT_EQ(DecodeCommandText("zz"), std::string(1, static_cast<char>(32 ^ 'Q')));

  // Command 10: path and parameters, each zero-terminated.
  ASSERT_TRUE(m.SetProgram("/opt/kestrin/kestrin", "a b"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m.Bytes[152]), 25), std::string("/opt/kestrin/kestrin\0a b\0", 25));
  std::string path, params;
  ASSERT_TRUE(m.GetProgram(path, params));
  EXPECT_EQ(path, "/opt/kestrin/kestrin");
  EXPECT_EQ(params, "a b");
  // A path of 1100 characters does not fit the message, and SetProgram reports false.
  EXPECT_FALSE(m.SetProgram(std::string(1100, 'p'), ""));

  // Notice record: name at 0, image path at 33, kind at 289.
  m.SetNotice({"Ania", "/usr/bin/gra", nkProgramBlocked});
  // Each text of the notice starts with its length, 4 for "Ania" and 12 for "/usr/bin/gra"; the
  // kind byte 2 is nkProgramBlocked, the same number ksctl prints later.
  EXPECT_EQ(m.Bytes[152], 4);
  EXPECT_EQ(m.Bytes[152 + 33], 12);
  EXPECT_EQ(m.Bytes[152 + 289], 2);
  EXPECT_EQ(m.Notice().ImagePath, "/usr/bin/gra");
}

// Two messages built with the same name differ once the installation's key value is written, yet
// the second still decodes to the name, so encoding and decoding read the same setting.
TEST_F(Commands, EncodingKeyComesFromTheInstallationSetting) {
  TServiceCommand before;
  before.SetName("Ania");
  Registry().write(Hive::LocalMachine, kSettingsKey, kCommandKeyValue, "0123456789");
  TServiceCommand after;
  after.SetName("Ania");
  EXPECT_NE(before.Bytes, after.Bytes);
  EXPECT_EQ(after.NameBytes(), "Ania");
}

// Each case starts from a fresh table and call log: login-parent puts the parent into the sender's
// session, change-user puts the requested id there, and any refusal must leave the session's
// profile as it was.
TEST_F(Commands, CredentialsOfParentLoginAndUserChange) {
  // The password as kept in the user file, converted to UTF-8; sending it must fail, so only the
  // typed password passes.
  std::string storedParent = cp1250ToUtf8(users->GetParent()->GetStoredPassword());
  // Same first 32 characters as the real name with a different tail, so it must match because
  // names are cut to 32; longOther changes the very first character and must not.
  std::string longAlike = kLongName.substr(0, 32) + "########";
  std::string longOther = "X" + kLongName.substr(1);
  struct Case {
    const char* what;
    uint8_t code;
    pid_t sender;
    int32_t* id; // nullptr: 0
    std::string name, password;
    int32_t result;
    int32_t activeAfter; // profile of the sender's session afterwards (-2: unchanged)
  } cases[] = {
      {"parent login", scLoginParent, 101, nullptr, "Rodzic", "tata1", 1, -2},
      {"parent login with the stored form", scLoginParent, 101, nullptr, "Rodzic", storedParent, 0, -2},
      {"parent login, name in other case", scLoginParent, 101, nullptr, "rodzic", "tata1", 0, -2},
      {"parent login as a child", scLoginParent, 101, nullptr, "Ania", "kot", 0, -2},
      {"child login", scChangeUser, 103, &ania, "Ania", "kot", 1, -2},
      {"right name and password, other id", scChangeUser, 103, &bartek, "Ania", "kot", 0, -2},
      {"wrong password", scChangeUser, 103, &ania, "Ania", "pies", 0, -2},
      {"no password for a child that has one", scChangeUser, 103, &ania, "Ania", "", 0, -2},
      {"no password from a parent's session", scChangeUser, 102, &ania, "Ania", "", 1, -2},
      {"name still checked from a parent's session", scChangeUser, 102, &ania, "Anna", "", 0, -2},
      {"password-less child", scChangeUser, 103, &bartek, "Bartek", "", 1, -2},
      {"password-less child given a password", scChangeUser, 103, &bartek, "Bartek", "x", 0, -2},
      {"40-character name compared by its first 32", scChangeUser, 103, &longId, longAlike, "dlugi", 1, -2},
      {"40-character name differing early", scChangeUser, 103, &longId, longOther, "dlugi", 0, -2},
      {"parent chosen from a child's session", scChangeUser, 101, &parentId, "Rodzic", "tata1", 1, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host->active = {{1, ania}, {2, parentId}, {3, -1}};
    host->calls.clear();
    TServiceCommand m(c.code);
    m.SetProfileId(c.id ? *c.id : 0);
    m.SetName(c.name);
    m.SetPassword(c.password);
    SessionId s = host->pidSessions[c.sender];
    int32_t before = host->active[s];
    EXPECT_EQ(Run(m, c.sender).Result(), c.result);
    // The profile the session should hold afterwards: unchanged on refusal, the parent for
    // login-parent, otherwise the requested id.
    int32_t expected = c.result != 1 ? before : c.code == scLoginParent ? parentId : *c.id;
    EXPECT_EQ(host->active[s], expected);
    // A success makes exactly one call, a notifying set on the sender's session.
    if (c.result == 1) {
      EXPECT_EQ(host->calls,
                std::vector<std::string>{"set " + std::to_string(s) + " " + std::to_string(expected) + " notify"});
    }
  }
}

// A request for -1 needs neither name nor password and empties the sender's session; an id no user
// has is refused even with the placeholder user's name.
TEST_F(Commands, LogoutIsAlwaysAllowedAndUnknownIdsFail) {
  TServiceCommand out(scChangeUser);
  out.SetProfileId(-1);
  EXPECT_EQ(Run(out, 101).Result(), 1);
  EXPECT_EQ(host->active[1], -1);

  TServiceCommand unknown(scChangeUser);
  unknown.SetProfileId(99);
  unknown.SetName(NoUser().GetName());
  EXPECT_EQ(Run(unknown, 102).Result(), 0);
  EXPECT_EQ(host->active[2], parentId);
}

// The kernel-reported pid, not the pid written into the message, picks the session: Ania's session
// answers 0 to the parent query and the parent's session 1.
TEST_F(Commands, TheSessionComesFromTheVerifiedSenderNotTheMessage) {
  // The message claims the parent's session (pid 102); the kernel says pid 101.
  for (uint8_t code : {scGetProfile, scIsParent}) {
    TServiceCommand m(code);
    m.SetSenderPid(102);
    TServiceCommand a = Run(m, 101);
    EXPECT_EQ(a.Result(), code == scGetProfile ? ania : 0);
    EXPECT_EQ(Run(m, 102).Result(), code == scGetProfile ? parentId : 1);
  }
  // Nobody active in the session: the placeholder's Id.
  EXPECT_EQ(Run(TServiceCommand(scGetProfile), 103).Result(), -1);
}

// Stop, close-trays and file replacement answer 1 only for uid 0 or the service uid; stopping
// closes the trays first and then stops.
TEST_F(Commands, StopCloseTraysAndFileSwapOnlyFromRootOrTheServiceAccount) {
  struct Case {
    uint8_t code;
    uid_t uid;
    int32_t result;
    std::vector<std::string> calls;
  } cases[] = {
      {scStopService, kUserUid, 0, {}},
      {scCloseTrays, kUserUid, 0, {}},
      {scReplaceFiles, kUserUid, 0, {}},
      {scStopService, 0, 1, {"close trays", "stop"}},
      {scCloseTrays, kServiceUid, 1, {"close trays"}},
      {scReplaceFiles, 0, 1, {}},
  };
  // The root file-swap row expects no calls because no .upd files exist yet at this point; every
  // row is sent from pid 101, so only the uid decides.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " from uid " + std::to_string(c.uid));
    host->calls.clear();
    EXPECT_EQ(Run(TServiceCommand(c.code), 101, c.uid).Result(), c.result);
    EXPECT_EQ(host->calls, c.calls);
  }
  // An ordinary user's command 8 leaves the filter files alone.
  kstest::writeFile(db() + "words.dat", "old");
  // The .upd file holds the new content waiting to replace words.dat.
  kstest::writeFile(db() + "words.dat.upd", "new");
  Run(TServiceCommand(scReplaceFiles), 101, kUserUid);
  EXPECT_EQ(kstest::readFile(db() + "words.dat"), "old");
  host->calls.clear();
  // From root the swap happens and the word list is reloaded, shown by the single "words" call.
  Run(TServiceCommand(scReplaceFiles), 101, 0);
  EXPECT_EQ(kstest::readFile(db() + "words.dat"), "new");
  EXPECT_EQ(host->calls, std::vector<std::string>{"words"});
}

// The sender sits in Ania's session, so the parent's name and password alone authorise the swap;
// on success the previous content is kept as uurls.dat.bac.
TEST_F(Commands, UserUrlListSwapNeedsTheParentsPassword) {
  kstest::writeFile(db() + "uurls.dat", "old");
  kstest::writeFile(db() + "uurls.dat.upd", "new");
  TServiceCommand m(scReplaceUserUrls);
  m.SetName("Rodzic");
  m.SetPassword("zle");
  EXPECT_EQ(Run(m, 101).Result(), 0);
  EXPECT_EQ(kstest::readFile(db() + "uurls.dat"), "old");
  m.SetPassword("tata1");
  EXPECT_EQ(Run(m, 101).Result(), 1);
  EXPECT_EQ(kstest::readFile(db() + "uurls.dat"), "new");
  EXPECT_EQ(kstest::readFile(db() + "uurls.dat.bac"), "old");
}

// Bartek holds session 4 and is removed during the load, so the reapply must clear that session;
// session 3 holds no profile and gets no call.
TEST_F(Commands, ReloadReappliesProfilesAndClearsDeletedOnes) {
  host->active = {{1, ania}, {2, parentId}, {3, -1}, {4, bartek}};
  host->onLoadUsers = [&] { users->RemoveUser(users->FindById(bartek)); };
  // Not from an ordinary account: nothing is reloaded.
  EXPECT_EQ(Run(TServiceCommand(scReload), 101).Result(), 0);
  EXPECT_TRUE(host->calls.empty());
  // The same ordinary uid succeeds once the gid is the administrators' group.
  EXPECT_EQ(Run(TServiceCommand(scReload), 101, kUserUid, kAdminGid).Result(), 1);
  // Expected order: users, then app rules, then one notifying set per session in ascending order,
  // a clear for the removed user, and the screenshot check last.
  std::vector<std::string> expected{"load users",
                                    "app rules",
                                    "set 1 " + std::to_string(ania) + " notify",
                                    "set 2 " + std::to_string(parentId) + " notify",
                                    "clear 4",
                                    "screenshots"};
  EXPECT_EQ(host->calls, expected);
  // Profiles were applied while the reloading flag was on, and the flag is off again once the
  // command returns.
  EXPECT_TRUE(host->reloadingSeenOnApply);
  EXPECT_FALSE(host->reloading);
}

// A found notice is copied into the answer; a missing one answers 0 with the kind byte left at 0.
TEST_F(Commands, NoticeAndTrayChannel) {
  host->notices[42] = {"Ania", "/usr/bin/gra", nkOutsideTime};
  TServiceCommand known(scGetNotice);
  known.SetParam(42);
  TServiceCommand a = Run(known, 101);
  EXPECT_EQ(a.Result(), 1);
  EXPECT_EQ(a.Notice().ProfileName, "Ania");
  EXPECT_EQ(a.Notice().Kind, nkOutsideTime);

  TServiceCommand unknown(scGetNotice);
  unknown.SetParam(43);
  TServiceCommand b = Run(unknown, 101);
  EXPECT_EQ(b.Result(), 0);
  // Reads the kind straight from the data area to show that no notice record was written into the
  // answer.
  EXPECT_EQ(b.Bytes[cmsg::Data + nrec::Kind], 0);

  // A notice of a process in another session is not given out.
  host->notices[44] = {"Rodzic", "/usr/bin/poczta", nkAddressBlocked};
  host->noticeSessions[44] = 2;
  TServiceCommand other(scGetNotice);
  other.SetParam(44);
  TServiceCommand c = Run(other, 101);
  EXPECT_EQ(c.Result(), 0);
  EXPECT_EQ(c.Notice().ImagePath, "");
  EXPECT_EQ(Run(other, 102).Result(), 1);

  // Session channels: a process of the session itself, or root; never another
  // session's process, nor an unknown session.
  struct Prep {
    pid_t pid;
    uid_t uid;
    SessionId param;
    bool prepared;
  };
  // Rows: session 3's own process, another session's process, root for session 3, root for session
  // 9 which the table lacks, and session 1's own process.
  for (const Prep& p : {Prep{103, kUserUid, 3, true}, Prep{101, kUserUid, 3, false}, Prep{101, 0, 3, true},
                        Prep{101, 0, 9, false}, Prep{101, kUserUid, 1, true}}) {
    // Each row starts with an empty set and the answer is 0 in every row, so only the set shows
    // whether the channel was prepared.
    host->precreated.clear();
    TServiceCommand m(scPrepareTrayChannel);
    m.SetParam(p.param);
    EXPECT_EQ(Run(m, p.pid, p.uid).Result(), 0);
    EXPECT_EQ(host->precreated.count(p.param), p.prepared ? 1u : 0u) << p.pid << " " << p.uid << " " << p.param;
  }
}

// Only the program ConsoleProgram names may be started, and only in the sender's graphical session
// with a display; session 2 has none and pid 999 maps to session 0, which FindSession does not
// know.
TEST_F(Commands, ConsoleStartOnlyForTheOwnConsoleOnTheSendersDisplay) {
  SessionInfo desk;
  desk.id = 1;
  desk.graphical = true;
  desk.display = ":0";
  SessionInfo text;
  text.id = 2;
  host->loginSessions = {{1, desk}, {2, text}};
  std::string console = TServiceCommands::ConsoleProgram();
  struct Case {
    const char* what;
    pid_t sender;
    std::string program, params;
    int32_t result;
  } cases[] = {
      {"own console", 101, console, "", 1},
      {"own console with parameters", 101, console, "x \"a b\"", 1},
      {"another program", 101, "/bin/sh", "-c id", 0},
      {"same name elsewhere", 101, "/tmp/kestrin", "", 0},
      {"sender without a display", 102, console, "", 0},
      {"sender without a session", 999, console, "", 0},
      {"toolkit option", 101, console, "-platformpluginpath /tmp", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host->launches.clear();
    TServiceCommand m(scRunProgram);
    ASSERT_TRUE(m.SetProgram(c.program, c.params));
    EXPECT_EQ(Run(m, c.sender).Result(), c.result);
    // A refusal must launch nothing, a success exactly one request.
    ASSERT_EQ(host->launches.size(), c.result == 1 ? 1u : 0u);
    if (c.result == 1) {
      const LaunchRequest& r = host->launches[0];
      EXPECT_EQ(r.program, console);
      EXPECT_EQ(r.session, 1u);
      EXPECT_EQ(r.as, RunAs::ServiceAccount);
      // The launch gets "/RUNBYSVC" first, then the parameters split by the same routine the
      // processor uses, and runs as the service account in session 1.
      std::vector<std::string> args{"/RUNBYSVC"};
      for (auto& a : TServiceCommands::SplitParams(c.params)) args.push_back(a);
      EXPECT_EQ(r.args, args);
    }
  }
  // Quotes keep "a b" as one argument, and the double space before y yields no empty argument.
  EXPECT_EQ(TServiceCommands::SplitParams("x \"a b\"  y"), (std::vector<std::string>{"x", "a b", "y"}));
}

// ---------------------------------------------------------------- across processes

int waitChild(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Folds a death by signal into 128 plus the signal number, so a child that crashed never reads
  // as exit 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class CommandChannel : public Commands {
protected:
  // Runs the real processor behind the shared-memory command channel on its own thread, then polls
  // every 5 ms for up to 5 s until a client sees the server, failing the test otherwise.
  void StartServer() {
    auto s = std::make_unique<TBWShareMemServer>(kCommandChannelSize, kCommandChannelName);
    s->OnDataArrived = [this](TBWShareMemServer& srv, uint8_t* d, uint32_t n) {
      // The handler runs on the server thread; the lock serialises its use of the processor.
      std::lock_guard l(m);
      commands->CommandDataArrived(srv, d, n);
    };
    thread = std::make_unique<TBWShareMemThread>(std::move(s));
    thread->Resume();
    TBWShareMemClient probe(kCommandChannelSize, kCommandChannelName);
    auto until = steady_clock::now() + seconds(5);
    while (!probe.ServerRunning() && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(probe.ServerRunning());
  }
  // Destroying the thread object ends the channel, after which the tests expect sends to fail.
  void StopServer() { thread.reset(); }
  std::mutex m;
  std::unique_ptr<TBWShareMemThread> thread;
};

TEST_F(CommandChannel, SendRoutineAgainstARunningAndAStoppedService) {
  // Pid key 0 is needed because the forked child's pid is not known in advance.
  host->pidSessions = {{0, 1}}; // every other process sits in session 1 (Ania)
  StartServer();
  pid_t child = ::fork();
  // The child reports each failed step as one bit of its exit status and leaves with _exit, so no
  // test-framework teardown runs in the copy.
  if (child == 0) {
    int rc = 0;
    if (SendServiceCommand(scGetProfile, "", "", kTrayCommandWait) != ania) rc |= 1;
    if (SendServiceCommand(scLoginParent, "Rodzic", "tata1", kConsoleCommandWait) != 1) rc |= 2;
    if (SendServiceCommand(scIsParent, "", "", kConsoleCommandWait) != 1) rc |= 4;
    ::_exit(rc);
  }
  EXPECT_EQ(waitChild(child), 0);
  // The server saw the child's own pid, taken from the channel rather than from the message.
  EXPECT_EQ(host->lastPeer.load(), child);
  EXPECT_EQ(host->active[1], parentId);

  StopServer();
  child = ::fork();
  if (child == 0) {
    int rc = 0;
    // With no service, the profile query gives -1, the parent query 0 and the change-user 0, each
    // after waiting up to 1000 ms.
    if (SendServiceCommand(scGetProfile, "", "", 1000) != -1) rc |= 1;
    if (SendServiceCommand(scIsParent, "", "", 1000) != 0) rc |= 2;
    TServiceCommand m(scChangeUser);
    m.SetProfileId(-1);
    if (SendServiceCommand(m, 1000) != 0) rc |= 4;
    ::_exit(rc);
  }
  EXPECT_EQ(waitChild(child), 0);
}

TEST_F(CommandChannel, KsctlSendsCommandsAndPrintsTheResult) {
  host->pidSessions = {{0, 1}};
  host->notices[7] = {"Ania", "/usr/bin/gra", nkProgramBlocked};
  StartServer();
  // ksctl finds the installation through KESTRIN_ROOT and prints each command's result followed by
  // a newline.
  std::vector<std::string> env{"KESTRIN_ROOT=" + root.string()};
  std::string ksctl = kstest::binDir() + "/ksctl";
  auto r = kstest::runProgram(ksctl, {"cmd", "profile"}, "", env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(ania) + "\n");
  // The password from standard input.
  r = kstest::runProgram(ksctl, {"cmd", "login-parent", "Rodzic", "-"}, "tata1\n", env);
  EXPECT_EQ(r.out, "1\n") << r.err;
  // A password-less child logs in with only id and name; --wait gives the wait in milliseconds.
  r = kstest::runProgram(ksctl, {"cmd", "login", std::to_string(bartek), "Bartek", "--wait", "2000"}, "", env);
  EXPECT_EQ(r.out, "1\n") << r.err;
  EXPECT_EQ(host->active[1], bartek);
  // The notice is printed as JSON carrying the program path and the numeric kind.
  r = kstest::runProgram(ksctl, {"cmd", "notice", "7"}, "", env);
  EXPECT_NE(r.out.find("\"program\":\"/usr/bin/gra\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"kind\":2"), std::string::npos) << r.out;

  StopServer();
  // With the service stopped, ksctl exits with 1 and still prints -1.
  r = kstest::runProgram(ksctl, {"cmd", "profile", "--wait", "500"}, "", env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "-1\n");
}

} // namespace

// Command 4 with the kernel's word for the sender: refused to an ordinary
// account, allowed to a member of the administrators' group and to root.
TEST_F(CommandChannel, ReloadAsAnOrdinaryAccountIsRefused) {
  // Switching to another uid needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another account";
  StartServer();
  // The child sets supplementary groups, then gid, then uid, since once non-root it can change
  // none of them; exit 90 marks a failed switch, and 1 means the reload was accepted.
  auto reloadAs = [&](std::vector<gid_t> groups) {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
      ::_exit(SendServiceCommand(scReload, "", "", kConsoleCommandWait) == 1 ? 1 : 0);
    }
    return waitChild(child);
  };
  // Account 65534 without groups is refused and the host sees no call; with the administrators'
  // group it is accepted.
  EXPECT_EQ(reloadAs({}), 0);
  EXPECT_TRUE(host->calls.empty());
  EXPECT_EQ(reloadAs({kAdminGid}), 1);
  EXPECT_FALSE(host->calls.empty());
  // The test process itself, running as root, is accepted too.
  EXPECT_EQ(SendServiceCommand(scReload, "", "", kConsoleCommandWait), 1); // root
  StopServer();
}
