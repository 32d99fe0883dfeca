// The information-message viewer: its parameters, the listing, marking a message
// read (itself and through the service's command 14), and its window offscreen.
#include "QtOffscreen.h"
#include "TestUtil.h"

#include "Common/BWSecureFile.h"
#include "Common/BWShareMem.h"
#include "Common/uFilterRecord.h"
#include "Common/uAppSettings.h"
#include "Common/uInfoMsgs.h"
#include "Common/uKsCommon.h"
#include "Common/uSrvCommands.h"
#include "Common/uUser.h"
#include "infomsgs/uInfoMsgsStart.h"
#include "infomsgs/ufMain.h"
#include "platform/FileUtil.h"
#include "platform/Ipc.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/Text.h"
#include "ui/uUrlOpener.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTextDocument>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <sstream>

using namespace ks;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<QApplication>("test_infomsgs");

// Writes the file after creating its folders; by default a minimal HTML page.
void put(const fs::path& p, const std::string& bytes = "<html><body>x</body></html>") {
  fs::create_directories(p.parent_path());
  kstest::writeFile(p, bytes);
}

// Cuts the base off the front of each path; every path must start with base.
std::vector<std::string> rel(const std::vector<std::string>& paths, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.substr(base.size()));
  return out;
}

class InfoMsgs : public kstest::RootFixture {
protected:
  // Ends with "/", so rel leaves names such as "U-A.HTM" with no leading slash.
  std::string dir() const { return tmp.str() + "/InfoMsgs/"; }
};

// ---------------------------------------------------------------- parameters

TEST(InfoMsgsParams, EachParameterOnItsOwn) {
  // Longer than the 255-character cap, so the cut case shows it.
  std::string v300(300, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The steps expected in order, each a kind and its value.
    std::vector<std::pair<TInfoMsgsStep::Kind, std::string>> steps;
    bool admin;
  } cases[] = {
      {"plain open", {"open=/a/u-1.htm"}, {{TInfoMsgsStep::Open, "/a/u-1.htm"}}, false},
      {"markers only at the beginning", {"xopen=/a", "xcheckdir=/b", "/x open=/c"}, {}, false},
      {"two steps in order", {"checkdir=/m", "open=/a/u-1.htm"},
       {{TInfoMsgsStep::CheckDir, "/m"}, {TInfoMsgsStep::Open, "/a/u-1.htm"}}, false},
      {"/ADMIN", {"/ADMIN", "checkdir=/m"}, {{TInfoMsgsStep::CheckDir, "/m"}}, true},
      {"-admin after the folder", {"checkdir=/m", "-admin"}, {{TInfoMsgsStep::CheckDir, "/m"}}, true},
      {"admin without its sign", {"admin", "/admins", "checkdir=/m"}, {{TInfoMsgsStep::CheckDir, "/m"}}, false},
      {"a long value is cut to 255", {"open=" + v300}, {{TInfoMsgsStep::Open, std::string(255, 'x')}}, false},
      {"Polish characters count once", {"checkdir=" + std::string(254, 'x') + "ąę"},
       {{TInfoMsgsStep::CheckDir, std::string(254, 'x') + "ą"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = ParseInfoMsgsParams(c.args);
    // ASSERT stops the case before the loop below could index past the parsed steps.
    ASSERT_EQ(p.steps.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(p.steps[i].kind, c.steps[i].first);
      EXPECT_EQ(p.steps[i].value, c.steps[i].second);
    }
    EXPECT_EQ(p.admin, c.admin);
  }
}

TEST_F(InfoMsgs, ListingTakesTheRightKindBreadthFirstInNameOrder) {
  put(dir() + "u-c.htm");
  put(dir() + "U-A.HTM");
  put(dir() + "u-ą.htm");
  put(dir() + "u-b.htm");
  put(dir() + "u-z.htm");
  put(dir() + "a-1.htm");
  put(dir() + "u-read._htm");
  put(dir() + "u-note.txt");
  put(dir() + "b/u-0.htm");
  put(dir() + "A/u-0.htm");
  put(dir() + "A/deep/u-0.htm");
  put(dir() + "b/A-2.htm");
  // Children's messages start with "u-" in any case; a read "._htm" file, another extension and
  // "a-" files are left out; within one folder names sort ignoring case and place "ą" after "a",
  // and subfolders follow breadth first, so "A/deep/u-0.htm" comes last.
  EXPECT_EQ(rel(WaitingInfoMsgs(dir(), false), dir()),
            (std::vector<std::string>{"U-A.HTM", "u-ą.htm", "u-b.htm", "u-c.htm", "u-z.htm", "A/u-0.htm",
                                      "b/u-0.htm", "A/deep/u-0.htm"}));
  // The admin listing takes only "a-" names, from any depth, with the same ordering.
  EXPECT_EQ(rel(WaitingInfoMsgs(dir(), true), dir()), (std::vector<std::string>{"a-1.htm", "b/A-2.htm"}));
  // A missing folder lists nothing, with no error.
  EXPECT_TRUE(WaitingInfoMsgs(tmp.str() + "/none/", false).empty());
}

TEST_F(InfoMsgs, StartUpChoosesTheMessageOnDisplay) {
  put(dir() + "u-1.htm");
  put(dir() + "a-1.htm");
  put(tmp.str() + "/other/x.htm");
  fs::create_directories(tmp.str() + "/empty");
  std::string other = tmp.str() + "/other/x.htm";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool enabled;
    std::string shown;
    bool complaint;
  } cases[] = {
      {"children's message", {"checkdir=" + dir()}, true, dir() + "u-1.htm", false},
      {"parents' message", {"/admin", "checkdir=" + tmp.str() + "/InfoMsgs"}, true, dir() + "a-1.htm", false},
      {"switched off: checkdir shows nothing", {"checkdir=" + dir()}, false, "", false},
      {"switched off: open still shows", {"open=" + other}, false, other, false},
      {"the last one shown stays on display", {"open=" + other, "checkdir=" + dir()}, true, dir() + "u-1.htm", false},
      {"an empty folder keeps the one before", {"open=" + other, "checkdir=" + tmp.str() + "/empty"}, true, other,
       false},
      {"an empty folder shows nothing", {"checkdir=" + tmp.str() + "/empty"}, true, "", false},
      {"an unreadable file is not shown", {"open=" + tmp.str() + "/none.htm"}, true, "", true},
      {"a folder is no message", {"open=" + tmp.str() + "/empty"}, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream err;
    // Returns the path left on display after all the steps; a complaint goes to err exactly when a
    // named file could not be shown.
    EXPECT_EQ(ChooseInfoMsg(ParseInfoMsgsParams(c.args), c.enabled, err), c.shown);
    EXPECT_EQ(!err.str().empty(), c.complaint) << err.str();
  }
}

// ---------------------------------------------------------------- marking read

TEST(InfoMsgsRead, TheNewNameChangesOnlyTheFileName) {
  // Only the extension of the last path part gains "_" and keeps its case, so a folder named
  // "stare.htm" is untouched; a name that is not ".htm" comes back unchanged.
  std::pair<std::string, std::string> cases[] = {
      {"/u/InfoMsgs/u-1.htm", "/u/InfoMsgs/u-1._htm"},
      {"/u/InfoMsgs/U-1.HTM", "/u/InfoMsgs/U-1._HTM"},
      {"/u/stare.htm/u-1.Htm", "/u/stare.htm/u-1._Htm"},
      {"u-ż.htm", "u-ż._htm"},
      {"/u/u-1.txt", "/u/u-1.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(InfoMsgReadName(in), out) << in;
}

TEST_F(InfoMsgs, MarkingRenamesReplacesAndStoresOnlyTheName) {
  std::string ini = tmp.str() + "/Kestrin.ini";
  // A comment line, an unknown key, an empty line and a second section, all with CR LF endings;
  // the file is written in Windows-1250.
  std::string before = "; ręcznie\r\n[Config]\r\nProxyServer=proxy.pl\r\nInfoMsgsLastFile=stary.htm\r\n"
                       "ScrshotEnabled=0\r\nNieznany=zostaje\r\n\r\n[Inna]\r\nKlucz=1\r\n";
  kstest::writeFile(ini, utf8ToCp1250(before));
  put(dir() + "sub.htm/U-1.HTM", "nowa");
  // An older read copy already exists, so marking must replace it.
  put(dir() + "sub.htm/U-1._HTM", "stara");
  std::string error;
  // The read copy ends up with the new message's text, "nowa", not the old one.
  ASSERT_TRUE(MarkInfoMsgRead(dir() + "sub.htm/U-1.HTM", ini, &error)) << error;
  EXPECT_FALSE(fs::exists(dir() + "sub.htm/U-1.HTM"));
  EXPECT_EQ(kstest::readFile(dir() + "sub.htm/U-1._HTM"), "nowa");
  EXPECT_TRUE(fs::is_directory(dir() + "sub.htm")); // the folder keeps its name
  std::string after = before;
  // Only the InfoMsgsLastFile line changes, and it stores the file name without its folders; every
  // other byte of the file stays.
  replaceAll(after, "InfoMsgsLastFile=stary.htm", "InfoMsgsLastFile=U-1.HTM");
  EXPECT_EQ(cp1250ToUtf8(kstest::readFile(ini)), after);
  EXPECT_EQ(TKsCustomAppSettings(ini).InfoMsgsLastFile, "U-1.HTM");
  // A message that is gone: nothing changes.
  EXPECT_FALSE(MarkInfoMsgRead(dir() + "u-none.htm", ini, &error));
  EXPECT_EQ(cp1250ToUtf8(kstest::readFile(ini)), after);
}

// ---------------------------------------------------------------- the window

TEST_F(InfoMsgs, PagesShowInTheirDeclaredCharacterSet) {
  // The same Polish text in every case; it must come out whole whichever way the bytes were
  // written.
  const std::string text = "Zażółć gęślą jaźń";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"Windows-1250 declared",
       utf8ToCp1250("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1250\">"
                    "</head><body><p>" + text + "</p></body></html>")},
      {"UTF-8 declared", "<html><head><meta charset=\"UTF-8\"></head><body><p>" + text + "</p></body></html>"},
      {"nothing declared", utf8ToCp1250("<html><body><p>" + text + "</p></body></html>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(dir() + "u-1.htm", c.bytes);
    TInfoMsgView view;
    // Each case rewrites the same file and uses a new view; the last case shows a page with no
    // declared character set is read as Windows-1250.
    ASSERT_TRUE(view.LoadMessage(QString::fromStdString(dir() + "u-1.htm")));
    EXPECT_TRUE(view.toPlainText().contains(QString::fromStdString(text))) << view.toPlainText().toStdString();
  }
}

TEST_F(InfoMsgs, PicturesComeFromTheMessagesFolderOnlyAndLinksGoToTheBrowser) {
  // A real 4x4 PNG, so loading it returns image bytes.
  QImage pic(4, 4, QImage::Format_RGB32);
  pic.fill(Qt::red);
  fs::create_directories(dir() + "obrazki");
  ASSERT_TRUE(pic.save(QString::fromStdString(dir() + "obrazki/logo.png")));
  put(tmp.str() + "/tajne.png", "x");
  // One picture inside the messages folder, one remote, one reached through "..", plus one web
  // link.
  put(dir() + "u-1.htm", "<html><body><img src=\"obrazki/logo.png\"><img src=\"http://127.0.0.1:9/zdalny.png\">"
                         "<img src=\"../tajne.png\"><a href=\"http://www.przyklad.pl/\">link</a></body></html>");
  TInfoMsgView view;
  ASSERT_TRUE(view.LoadMessage(QString::fromStdString(dir() + "u-1.htm")));
  view.resize(400, 300);
  view.grab(); // lays the page out, which loads its pictures
  // A relative picture inside the messages folder loads its bytes.
  QVariant logo = view.loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("obrazki/logo.png")));
  EXPECT_FALSE(logo.toByteArray().isEmpty());
  // The remote picture is refused and its address kept in RefusedResources.
  EXPECT_TRUE(view.RefusedResources.contains(QStringLiteral("http://127.0.0.1:9/zdalny.png")))
      << view.RefusedResources.join(' ').toStdString();
  // A picture reached through ".." outside the folder gives a null result.
  EXPECT_TRUE(view.loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("../tajne.png"))).isNull());

  ksui::TRecordingUrlOpener urls;
  // The recording opener is installed for the whole program, so it is removed again before the
  // test ends.
  ksui::setUrlOpener(&urls);
  emit view.anchorClicked(QUrl(QStringLiteral("http://www.przyklad.pl/")));
  emit view.anchorClicked(QUrl(QStringLiteral("file:///etc/passwd")));
  emit view.anchorClicked(QUrl(QStringLiteral("javascript:alert(1)")));
  ksui::setUrlOpener(nullptr);
  EXPECT_EQ(urls.opened, QStringList{QStringLiteral("http://www.przyklad.pl/")});
  // The file and javascript addresses never reached the opener at all: the view drops them before
  // asking it.
  EXPECT_TRUE(urls.refused.isEmpty());
}

TEST_F(InfoMsgs, ClosingMarksReadOnlyWhenTicked) {
  put(dir() + "u-1.htm");
  for (bool ticked : {false, true}) {
    SCOPED_TRACE(ticked);
    TfrmMain frm;
    std::vector<std::string> marked;
    // The marking step is replaced by a recorder, so no file is renamed.
    frm.MarkRead = [&](const std::string& p) {
      marked.push_back(p);
      return true;
    };
    EXPECT_EQ(frm.windowTitle(), QStringLiteral("Kestrin - Informacja"));
    // The window stays above others.
    EXPECT_TRUE(frm.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(frm.cbDisableInfo->text(), QStringLiteral("&Nie wyświetlaj ponownie tej informacji"));
    EXPECT_EQ(frm.btnClose->text(), QStringLiteral("&Zamknij"));
    EXPECT_FALSE(frm.wbMain->accessibleName().isEmpty());
    // The form stays hidden until a message is shown.
    EXPECT_FALSE(frm.isVisible());
    ASSERT_TRUE(frm.ShowMessage(dir() + "u-1.htm"));
    EXPECT_TRUE(frm.isVisible());
    frm.cbDisableInfo->setChecked(ticked);
    frm.btnClose->click();
    EXPECT_FALSE(frm.isVisible());
    frm.close(); // the frame's close after the button's: marked once
    // The path is marked only when the box was ticked, and only once.
    EXPECT_EQ(marked, ticked ? std::vector<std::string>{dir() + "u-1.htm"} : std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------- the program

TEST_F(InfoMsgs, TheProgramEndsAtOnceWhenNothingIsShown) {
  fs::create_directories(dir());
  std::vector<std::string> env{"KESTRIN_ROOT=" + root.string(), "QT_QPA_PLATFORM=offscreen"};
  std::string prog = kstest::binDir() + "/ksinfomsgs";
  // An empty folder has nothing to show, so the program ends at once with 0.
  auto r = kstest::runProgram(prog, {"checkdir=" + dir()}, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = kstest::runProgram(prog, {"open=" + tmp.str() + "/none.htm"}, {}, env);
  EXPECT_EQ(r.exitCode, 0);
  // A missing file also ends with 0, but its name is written to the error output.
  EXPECT_NE(r.err.find("none.htm"), std::string::npos) << r.err;
  // A message to show and no display: a clear line, no abort.
  put(dir() + "u-1.htm");
  std::map<std::string, std::string> saved;
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name)) saved[name] = v, ::unsetenv(name);
  r = kstest::runProgram(prog, {"checkdir=" + dir()}, {}, {"KESTRIN_ROOT=" + root.string()});
  for (const auto& [name, v] : saved) ::setenv(name.c_str(), v.c_str(), 1);
  // With a message to show and no display the program ends with 1 and names DISPLAY in its error
  // output.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("DISPLAY"), std::string::npos) << r.err;
}

TEST_F(InfoMsgs, KsctlListsInTheViewersOrderAndMarksRead) {
  std::string inst = tmp.str() + "/inst/";
  // The installation is recorded and the folder helpers reset before InfoMsgsDir gives the folder
  // the messages go into.
  RecordInstallation(inst);
  ResetDirsForTesting();
  std::string info = InfoMsgsDir();
  put(info + "u-2.htm");
  put(info + "U-1.htm");
  put(info + "sub/u-0.htm");
  put(info + "a-1.htm");
  std::vector<std::string> env{"KESTRIN_ROOT=" + root.string()};
  std::string ksctl = kstest::binDir() + "/ksctl";
  auto r = kstest::runProgram(ksctl, {"infomsgs", "list"}, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A JSON array of full paths in the viewer's order: "U-1" before "u-2" ignoring case, the
  // subfolder after; the "a-" file is left out.
  EXPECT_EQ(r.out, "[\"" + info + "U-1.htm\",\"" + info + "u-2.htm\",\"" + info + "sub/u-0.htm\"]\n");
  r = kstest::runProgram(ksctl, {"infomsgs", "list", "--admin"}, {}, env);
  EXPECT_EQ(r.out, "[\"" + info + "a-1.htm\"]\n");
  r = kstest::runProgram(ksctl, {"infomsgs", "read", info + "U-1.htm"}, {}, env);
  // "1" means marked: the file gains "._htm" and the settings hold its name without folders.
  EXPECT_EQ(r.out, "1\n") << r.err;
  EXPECT_TRUE(fs::exists(info + "U-1._htm"));
  EXPECT_EQ(TKsCustomAppSettings().InfoMsgsLastFile, "U-1.htm");
}

// ---------------------------------------------------------------- command 14

int waitChild(pid_t pid) {
  // Blocking wait; the exit status, or 128 plus the signal number if a signal ended the child.
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Numeric user ids used both in the session table and for switching identity in as().
constexpr uid_t kChildUid = 60601;
constexpr uid_t kParentUid = 60602;

class MarkThroughTheService : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as other accounts";
    work = tmp.str() + "/work/";
    // A home installation in the work folder, which InfoMsgsDir and UpdateDir below resolve into.
    kstest::makeHomeInstallation(work);
    {
      // A parent account with a password and a child account; the block ends the file object
      // before the service starts.
      TKsUserFile users(UsersFileName(), true);
      auto parent = NewDefaultChild();
      parent->SetName("Tata");
      parent->SetParent(true);
      parent->SetPassword("tajne");
      ASSERT_TRUE(users.AddUser(std::move(parent)));
      auto child = NewDefaultChild();
      child->SetName("Ala");
      child->SetPassword("kot");
      ASSERT_TRUE(users.AddUser(std::move(child)));
    }
    // The test's folders are reached by the other accounts, as on a machine.
    ::chmod(tmp.str().c_str(), 0755);
    // Session 3 belongs to kChildUid and session 4 to kParentUid, so the service can tell which
    // session a sender comes from.
    WriteSessionTable(SessionTablePath(), {{3, "3", "ala", kChildUid, 0, true, true, ":3", "seat0"},
                                           {4, "4", "tata", kParentUid, 0, false, true, ":4", "seat0"}});
    // The service copy's error output goes to kssrv.err, which the test reads at its end.
    srv = kstest::startServiceCopy(tmp.path() / "bin", root, tmp.path() / "kssrv.err");
    ASSERT_GT(srv, 0);
    TBWShareMemClient probe(kCommandChannelSize, kCommandChannelName);
    // Commands are sent only once the service answers on the command channel.
    ASSERT_TRUE(kstest::waitUntil([&] { return probe.ServerRunning(); }, std::chrono::seconds(30)));
  }
  void TearDown() override {
    if (srv > 0) {
      ::kill(srv, SIGTERM);
      // The service is reaped so no child outlives the fixture.
      waitChild(srv);
    }
    RootFixture::TearDown();
  }

  // Runs f in a process of the account (with the extra groups); its exit code.
  int as(uid_t uid, std::vector<gid_t> groups, const std::function<int()>& f) {
    // Groups and group id are dropped before the user id, because after setuid the process could
    // no longer change them; 90 marks a failed switch, apart from f's own codes.
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      ::_exit(f());
    }
    return waitChild(child);
  }
  int mark(uid_t uid, const std::string& path, std::vector<gid_t> groups = {}) {
    // 1 if the service reported the message marked, 0 if refused, 90 if the identity switch
    // failed.
    return as(uid, groups, [&] { return SendMarkInfoMsgRead(path) ? 1 : 0; });
  }
  // The last marked file as stored in the default settings; it stays empty while every request is
  // refused.
  std::string lastFile() { return TKsCustomAppSettings().InfoMsgsLastFile; }

  std::string work;
  // Stays -1 when SetUp skips or fails, so TearDown sends no signal.
  pid_t srv = -1;
};

TEST_F(MarkThroughTheService, OnlyMessagesOfTheFolderAndParentsOnesOnlyForParents) {
  std::string info = InfoMsgsDir();
  std::string update = UpdateDir();
  put(info + "u-1.htm");
  put(info + "a-1.htm");
  put(info + "sub/A-2.HTM");
  put(info + "x-1.htm");
  put(update + "u-9.htm");
  put(tmp.str() + "/elsewhere/u-5.htm");
  // A folder link and a file link inside the messages folder both lead outside it.
  fs::create_directory_symlink(tmp.str() + "/elsewhere", info + "link");
  fs::create_symlink(tmp.str() + "/elsewhere/u-5.htm", info + "u-link.htm");
  // A folder whose name matches a message name.
  fs::create_directories(info + "u-dir.htm");
  // The parent logs in in session 4.
  ASSERT_EQ(as(kParentUid, {}, [] { return SendServiceCommand(scLoginParent, "Tata", "tajne", 5000) == 1 ? 0 : 1; }), 0);

  // True only while every file is still in place and both links and the folder are unchanged, i.e.
  // nothing was renamed.
  auto untouched = [&] {
    for (const char* f : {"u-1.htm", "a-1.htm", "sub/A-2.HTM", "x-1.htm"})
      if (!fs::exists(info + f)) return false;
    return fs::exists(update + "u-9.htm") && fs::exists(tmp.str() + "/elsewhere/u-5.htm") &&
           fs::is_symlink(info + "u-link.htm") && fs::is_directory(info + "u-dir.htm");
  };
  struct Refused {
    const char* what;
    std::string path;
  } refused[] = {
      {"outside the folder", update + "u-9.htm"},
      {"through ..", info + "../u-9.htm"},
      {"through a linked folder", info + "link/u-5.htm"},
      {"a linked file", info + "u-link.htm"},
      {"a folder", info + "u-dir.htm"},
      {"a name that does not match", info + "x-1.htm"},
      {"a relative path", "u-1.htm"},
      {"a parents' message from a child's session", info + "a-1.htm"},
      {"a parents' message in a subfolder from a child's session", info + "sub/A-2.HTM"},
  };
  // Each refused path returns 0, renames nothing and leaves the last-file setting empty.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mark(kChildUid, c.path), 0);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(lastFile(), "");
  }

  // A child's own message in the folder is renamed and its name stored.
  EXPECT_EQ(mark(kChildUid, info + "u-1.htm"), 1);
  EXPECT_TRUE(fs::exists(info + "u-1._htm"));
  EXPECT_FALSE(fs::exists(info + "u-1.htm"));
  EXPECT_EQ(lastFile(), "u-1.htm");

  // The parent, logged in earlier in session 4, may mark a parents' message.
  EXPECT_EQ(mark(kParentUid, info + "a-1.htm"), 1);
  EXPECT_TRUE(fs::exists(info + "a-1._htm"));
  EXPECT_EQ(lastFile(), "a-1.htm");

  // A member of the administrators' group, from the child's session.
  EXPECT_EQ(mark(kChildUid, info + "sub/A-2.HTM", {channelGroup()}), 1);
  EXPECT_TRUE(fs::exists(info + "sub/A-2._HTM"));
  EXPECT_EQ(lastFile(), "A-2.HTM");
  // The refusals above left lines with this text in the service's error output.
  EXPECT_NE(kstest::readFile(tmp.path() / "kssrv.err").find("Nie oznaczono"), std::string::npos);
}

} // namespace
