// The help and URL launcher: its command texts, the address rule, one copy per
// session, and the help window on the built help file (offscreen).
#include "QtOffscreen.h"
#include "TestUtil.h"

#include "helper/uKsHelperText.h"
#include "helper/ufHelp.h"
#include "helper/ufKsHelperMain.h"
#include "platform/Ipc.h"
#include "ui/uMessageSink.h"
#include "ui/uSingleInstance.h"
#include "ui/uUrlOpener.h"

#include <QApplication>
#include <QHelpEngine>
#include <QHelpSearchEngine>
#include <QHelpSearchResult>
#include <QTextBrowser>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

using namespace ks;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<QApplication>("test_helper");

// Path of the built help file beside the test programs; tests both check that it exists and pass
// it as the help argument.
std::string qch() { return kstest::binDir() + "/Kestrin.qch"; }

// Records help requests instead of opening the window.
class RecordingHelp : public THelpShower {
public:
  // Appends the file and topic in call order instead of opening a window, so a test can count the
  // requests and see when each arrived.
  void ShowHelp(const QString& file, const QString& topic) override { shown.push_back({file, topic}); }
  // One pair per ShowHelp call; its size is read inside the quit handler to show how many requests
  // came before the quit.
  std::vector<std::pair<QString, QString>> shown;
};

// Runs the Qt event loop in 20 ms slices until the predicate holds or the limit passes, and
// returns whether it held; queued calls and search signals only arrive while events are processed.
bool pump(const std::function<bool()>& until, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return kstest::waitUntil(
      [&] {
        // Events are handled before the check, so work queued just before the call is seen on the
        // first pass.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return until();
      },
      limit);
}

// ---------------------------------------------------------------- texts

TEST(HelperText, TheThreeMarkersAnywhereInTheText) {
  // Longer than the 512-character cap, so the address case shows the cut.
  std::string long600(600, 'y');
  // Each case gives the argv joined into the command text and every field the parser is expected
  // to fill from it.
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool quit, help, invalid;
    std::string file, topic;
    bool url;
    std::string address;
  } cases[] = {
      {"the tray's argument", {"/opt/k/kshelper", "/showhelp:/opt/k/Kestrin.qch::/AutoryzacjaUzytkownika"}, false, true,
       false, "/opt/k/Kestrin.qch", "AutoryzacjaUzytkownika", false, ""},
      {"an empty topic", {"kshelper", "/showhelp:/opt/k/Kestrin.qch::/"}, false, true, false, "/opt/k/Kestrin.qch", "",
       false, ""},
      {"the closing quote is not part of the topic", {"kshelper", "\"/showhelp:/k/Kestrin.qch::/Temat\""}, false, true,
       false, "/k/Kestrin.qch", "Temat", false, ""},
      {"cut at the first CR LF", {"kshelper", "/showhelp:/k/K.qch::/Temat", "/showurl:www.x.pl"}, false, true, false,
       "/k/K.qch", "Temat", true, "www.x.pl"},
      {"512 characters at most", {"kshelper", "/showurl:" + long600}, false, false, false, "", "", true,
       std::string(512, 'y')},
      {"help without ::/ is no request", {"kshelper", "/showhelp:/k/Kestrin.qch"}, false, false, true, "", "", false,
       ""},
      {"/quit with /showhelp:", {"kshelper", "/showhelp:/k/K.qch::/A", "/quit"}, true, true, false, "/k/K.qch", "A",
       false, ""},
      {"/quit alone", {"kshelper", "/quit"}, true, false, false, "", "", false, ""},
      {"nothing", {"kshelper"}, false, false, false, "", "", false, ""},
  };
  // Each argv goes through HelperCommandText and back through ParseHelperText, so the joining and
  // the parsing are tested together; e.g. "/showhelp:/opt/k/Kestrin.qch::/AutoryzacjaUzytkownika"
  // splits at "::/" into the file and the topic.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ParseHelperText(HelperCommandText(c.argv));
    EXPECT_EQ(r.Quit, c.quit);
    EXPECT_EQ(r.Help, c.help);
    EXPECT_EQ(r.HelpInvalid, c.invalid);
    EXPECT_EQ(r.HelpFile, c.file);
    EXPECT_EQ(r.HelpTopic, c.topic);
    EXPECT_EQ(r.Url, c.url);
    EXPECT_EQ(r.Address, c.address);
  }
  // Every argument, the last one too, is followed by CR LF, and a space inside an argument stays
  // in it.
  EXPECT_EQ(HelperCommandText({"a", "b c"}), "a\r\nb c\r\n");
  // Characters, not bytes: 512 Polish letters stay whole.
  std::string pl;
  // 520 two-byte UTF-8 letters: cut at 512 characters the address is 1024 bytes, which proves the
  // cap counts characters and never splits a letter.
  for (int i = 0; i < 520; ++i) pl += "ż";
  EXPECT_EQ(ParseHelperText("/showurl:" + pl).Address.size(), 512u * 2);
}

TEST(UrlOpener, OnlyWebAddressesGoToTheBrowser) {
  struct Case {
    const char* in;
    // An empty out means browserAddress refused the input.
    const char* out; // empty: refused
  } cases[] = {
      {"http://www.przyklad.pl/a?b=1", "http://www.przyklad.pl/a?b=1"},
      {"HTTPS://Przyklad.PL", "HTTPS://Przyklad.PL"},
      {"www.x.pl", "http://www.x.pl"},
      {"przyklad.pl/strona.html", "http://przyklad.pl/strona.html"},
      {"localhost.pl:8080/x", "http://localhost.pl:8080/x"},
      {"file:///etc/passwd", ""},
      {"/etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"x.desktop", ""},
      {"/usr/share/applications/x.desktop", ""},
      {"mailto:a@b.pl", ""},
      {"ftp://x.pl", ""},
      {"-x.pl", ""},
      {"http://", ""},
      {"www.x.pl /etc/passwd", ""},
      {"", ""},
      {"kshelper", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ksui::browserAddress(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
}

// tmp and root come from RootFixture; each test gets its own temporary folder and program root.
class HelperTest : public kstest::RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    ::unsetenv("XDG_RUNTIME_DIR");
    ::chmod(tmp.str().c_str(), 0755);
    // The help collection and its search index are expected here; later tests check both files
    // appear under this folder.
    cache = tmp.str() + "/cache";
  }
  // Environment for the started programs: the test's root, the offscreen platform and the test's
  // cache folder.
  std::vector<std::string> env() const {
    return {"KESTRIN_ROOT=" + root.string(), "QT_QPA_PLATFORM=offscreen", "XDG_CACHE_HOME=" + cache};
  }
  std::string cache;
};

TEST_F(HelperTest, XdgOpenFromThePathGetsTheAddressAsItsOnlyArgument) {
  std::string bin = tmp.str() + "/bin";
  fs::create_directories(bin);
  std::string log = tmp.str() + "/opened";
  // The fake xdg-open appends one line per call: the argument count, "|", then the first argument,
  // so "1|..." proves the address came as the only argument.
  kstest::writeFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + log + "'\n");
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  // getenv can return null, so an unset PATH is saved as empty.
  std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  // The opener finds xdg-open through PATH at each open, as the later change to a nonexistent
  // folder shows by making open return false.
  ksui::TXdgUrlOpener opener;
  EXPECT_TRUE(opener.open(QStringLiteral("www.przyklad.pl")));
  EXPECT_FALSE(opener.open(QStringLiteral("file:///etc/passwd")));
  EXPECT_TRUE(opener.open(QStringLiteral("https://a.pl/?q=1 ")));
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(opener.open(QStringLiteral("www.przyklad.pl")));
  ::setenv("PATH", oldPath.c_str(), 1);
  // The script may write after open returns, so the test waits for two lines; only the two
  // accepted addresses ever reach it.
  EXPECT_TRUE(kstest::waitUntil([&] {
    auto t = kstest::readFile(log);
    return std::count(t.begin(), t.end(), '\n') >= 2;
  }));
  auto text = kstest::readFile(log);
  EXPECT_NE(text.find("1|http://www.przyklad.pl\n"), std::string::npos) << text;
  EXPECT_NE(text.find("1|https://a.pl/?q=1\n"), std::string::npos) << text;
  // The refused file address never reached the script.
  EXPECT_EQ(text.find("passwd"), std::string::npos) << text;
}

// ---------------------------------------------------------------- handling

TEST_F(HelperTest, QuitComesAfterTheRestOfTheText) {
  RecordingHelp help;
  ksui::TRecordingUrlOpener urls;
  TfrmKsHelperMain frm(&help, &urls);
  std::vector<std::string> order;
  // Records how many help and URL requests had been handled when QuitRequested fired; "quit after
  // 1/1" shows /quit, though first in the text, is acted on after the rest.
  QObject::connect(&frm, &TfrmKsHelperMain::QuitRequested, [&] {
    order.push_back("quit after " + std::to_string(help.shown.size()) + "/" + std::to_string(urls.opened.size()));
  });
  frm.HandleText(HelperCommandText({"kshelper", "/quit", "/showhelp:/k/Kestrin.qch::/Temat", "/showurl:www.x.pl"}));
  ASSERT_EQ(help.shown.size(), 1u);
  EXPECT_EQ(help.shown[0].first, QStringLiteral("/k/Kestrin.qch"));
  EXPECT_EQ(help.shown[0].second, QStringLiteral("Temat"));
  EXPECT_EQ(urls.opened, QStringList{QStringLiteral("http://www.x.pl")});
  EXPECT_EQ(order, std::vector<std::string>{"quit after 1/1"});
  // Help without "::/" is no request, so no new help entry, and a plain path goes to the opener's
  // refused list instead of opened.
  frm.HandleText(HelperCommandText({"kshelper", "/showhelp:/k/Kestrin.qch", "/showurl:/etc/passwd"}));
  EXPECT_EQ(help.shown.size(), 1u);
  EXPECT_EQ(urls.refused, QStringList{QStringLiteral("/etc/passwd")});
  // Handling text never shows the main form itself.
  EXPECT_FALSE(frm.isVisible());
}

// A second start forwards its text to the first copy and ends; the first handles it.
TEST_F(HelperTest, ASecondStartForwardsAndEnds) {
  RecordingHelp help;
  ksui::TRecordingUrlOpener urls;
  TfrmKsHelperMain frm(&help, &urls);
  // The endpoint is keyed by this string, the session id and the effective user id; the started
  // kshelper must reach this same endpoint to forward instead of becoming the first copy.
  ksui::TSingleInstance first(
      ksui::instanceEndpoint("{F08D4CB2-A448-4CCE-83E6-5C3D82F497EC}", currentSessionId(), ::geteuid()));
  // This test copy must own the endpoint so the program started below is the second one.
  ASSERT_EQ(first.claim("first"), ksui::TSingleInstance::Claim::First);
  first.serve([&](const PeerCred&, const std::string& text) {
    // The text is queued to the form, so HandleText runs inside the event loop that pump drives;
    // "1" is the reply sent back to the forwarding copy.
    QMetaObject::invokeMethod(&frm, [&frm, text] { frm.HandleText(text); }, Qt::QueuedConnection);
    return std::string("1");
  });
  // The real program with the test's environment; exit code 0 means it forwarded its text and
  // ended.
  auto r = kstest::runProgram(kstest::binDir() + "/kshelper",
                              {"/showhelp:" + qch() + "::/AutoryzacjaUzytkownika", "/showurl:www.przyklad.pl"}, {},
                              env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  pump([&] { return !help.shown.empty() && !urls.opened.isEmpty(); });
  ASSERT_EQ(help.shown.size(), 1u);
  EXPECT_EQ(help.shown[0].second, QStringLiteral("AutoryzacjaUzytkownika"));
  EXPECT_EQ(urls.opened, QStringList{QStringLiteral("http://www.przyklad.pl")});
  // Stops serving so no callback can queue work onto the form after the test.
  first.stop();
}

TEST_F(HelperTest, TheProgramRunsUntilQuitOrTheEndOfTheSession) {
  std::string prog = kstest::binDir() + "/kshelper";
  // "/quit" alone: the program ends at once.
  auto r = kstest::runProgram(prog, {"/quit"}, {}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // Starts the program without waiting for it, with env() added to the inherited environment; if
  // execv fails the child ends with 127.
  auto start = [&](const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // putenv keeps the pointer it is given, so each string is copied with strdup; this runs only
      // in the forked child.
      for (const auto& e : env()) ::putenv(::strdup(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(prog.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(prog.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  };
  // Non-blocking: false while the process still runs; otherwise code is its exit status, or 128
  // plus the signal number if a signal ended it.
  auto exited = [](pid_t pid, int& code) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  };
  // True once some copy serves the endpoint for this session and user.
  auto listening = [] {
    return !ksui::findInstanceEndpoint("{F08D4CB2-A448-4CCE-83E6-5C3D82F497EC}", currentSessionId(), ::geteuid())
                .empty();
  };
  std::vector<pid_t> started;
  // On leaving the test, even through a failed ASSERT, any started copy still running is killed
  // and reaped so none outlives the test.
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (pid_t p : pids)
        if (::waitpid(p, nullptr, WNOHANG) == 0) {
          ::kill(p, SIGKILL);
          ::waitpid(p, nullptr, 0);
        }
    }
  } reaper{started};

  // The first copy shows help and stays; a second one with "/quit" ends it.
  pid_t first = start({"/showhelp:" + qch() + "::/AutoryzacjaUzytkownika"});
  started.push_back(first);
  // Waits until the first copy serves, so the "/quit" copy below forwards to it instead of
  // claiming the endpoint.
  ASSERT_TRUE(kstest::waitUntil(listening, std::chrono::seconds(30)));
  int code = -1;
  // Showing help does not end the first copy.
  EXPECT_FALSE(exited(first, code));
  r = kstest::runProgram(prog, {"/quit"}, {}, env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The forwarded "/quit" ends the first copy, which must exit with status 0.
  EXPECT_TRUE(kstest::waitUntil([&] { return exited(first, code); }, std::chrono::seconds(30)));
  EXPECT_EQ(code, 0);

  // The end of the session.
  pid_t second = start({"/showhelp:" + qch() + "::/"});
  started.push_back(second);
  // A fresh copy can claim the endpoint, since the first one released it when it ended.
  ASSERT_TRUE(kstest::waitUntil(listening, std::chrono::seconds(30)));
  ::kill(second, SIGTERM);
  EXPECT_TRUE(kstest::waitUntil([&] { return exited(second, code); }, std::chrono::seconds(30)));
  // SIGTERM stands for the end of the session; status 0 rather than 128 + 15 shows the program
  // handles the signal and exits normally.
  EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------- the help window

TEST_F(HelperTest, TheHelpFileHoldsEveryTopicAndUnknownOnesOpenTheStartPage) {
  // Both the help file and the collection must have been built beside the test programs.
  ASSERT_TRUE(fs::exists(qch()));
  ASSERT_TRUE(fs::exists(kstest::binDir() + "/Kestrin.qhc"));
  ksui::TScriptedSink sink;
  // Messages go to the scripted sink so a failure would be recorded, not shown; it is reset to
  // nullptr at the end.
  ksui::setMessageSink(&sink);
  // The help window is given the test's cache folder, where its collection is expected to be
  // written.
  TfrmHelp help(QString::fromStdString(cache));
  struct Case {
    const char* topic;
    const char* page;
  } cases[] = {
      {"AutoryzacjaUzytkownika", "AutoryzacjaUzytkownika.html"}, // the tray's login window
      {"", "index.html"},                                         // the tray's menu
      {"MenuZasobnika", "MenuZasobnika.html"},
      {"OknoBlokady", "OknoBlokady.html"},
      {"PozostalyCzas", "PozostalyCzas.html"},
      {"ZrzutyEkranu", "ZrzutyEkranu.html"},
      {"Informacje", "Informacje.html"},
      {"NieMaTakiegoTematu", "index.html"},
      {"../../etc/passwd", "index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // An empty topic, an unknown one and one with ".." all fall back to index.html; known topics
    // open their own page.
    help.ShowHelp(QString::fromStdString(qch()), QString::fromUtf8(c.topic));
    EXPECT_TRUE(help.isVisible());
    EXPECT_EQ(help.CurrentPage().fileName().toStdString(), c.page);
    // The page the window reports is really stored in the help file.
    EXPECT_FALSE(help.Engine()->fileData(help.CurrentPage()).isEmpty());
  }
  help.ShowHelp(QString::fromStdString(qch()), QStringLiteral("AutoryzacjaUzytkownika"));
  // The page view is found by its object name "wbPage".
  auto* page = help.findChild<QTextBrowser*>(QStringLiteral("wbPage"));
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->toPlainText().contains(QStringLiteral("Autoryzacja użytkownika")));
  EXPECT_EQ(help.windowTitle(), QStringLiteral("Kestrin - Pomoc"));
  // Nothing was reported as an error on any valid topic.
  EXPECT_TRUE(sink.shown.empty());
  // The collection lies in the cache folder, not beside the programs.
  EXPECT_TRUE(fs::exists(cache + "/Kestrin.qhc"));
  ksui::setMessageSink(nullptr);
}

TEST_F(HelperTest, SearchFindsTheTopicsOfAWord) {
  TfrmHelp help(QString::fromStdString(cache));
  help.ShowHelp(QString::fromStdString(qch()), {});
  QHelpSearchEngine* search = help.Engine()->searchEngine();
  int found = 0;
  bool searching = false;
  // searchingFinished carries the hit count; clearing searching lets the predicate below start
  // another search.
  QObject::connect(search, &QHelpSearchEngine::searchingFinished, [&](int n) {
    found = n;
    searching = false;
  });
  // The index is built in the background: ask again until it answers.
  EXPECT_TRUE(pump(
      [&] {
        // A new search starts only when none is pending and nothing was found; until the
        // background index is ready searches find nothing, so the question is asked again.
        if (!searching && found == 0) {
          searching = true;
          search->search(QStringLiteral("hasło"));
        }
        return found > 0;
      },
      std::chrono::seconds(90)));
  QStringList pages;
  // Takes every result from 0 to the reported count and keeps only page file names.
  for (const auto& r : search->searchResults(0, found)) pages << r.url().fileName();
  EXPECT_TRUE(pages.contains(QStringLiteral("AutoryzacjaUzytkownika.html"))) << pages.join(' ').toStdString();
  EXPECT_TRUE(fs::exists(cache + "/.Kestrin")); // the index lies in the cache folder
}

TEST_F(HelperTest, AMissingOrDamagedHelpFileGetsTheMessageAndNoCrash) {
  ksui::TScriptedSink sink;
  ksui::setMessageSink(&sink);
  // A file with plain text in it, not a help file.
  kstest::writeFile(tmp.str() + "/zly.qch", "to nie jest plik pomocy");
  TfrmHelp help(QString::fromStdString(cache));
  for (std::string file : {tmp.str() + "/brak.qch", tmp.str() + "/zly.qch"}) {
    SCOPED_TRACE(file);
    // Cleared each pass so the count below covers only this file.
    sink.shown.clear();
    help.ShowHelp(QString::fromStdString(file), QStringLiteral("AutoryzacjaUzytkownika"));
    ASSERT_EQ(sink.shown.size(), 1u);
    EXPECT_EQ(sink.shown[0].caption, QStringLiteral("Kestrin"));
    // The message names the exact path that failed.
    EXPECT_EQ(sink.shown[0].text.toStdString(), "Nie można otworzyć pliku pomocy: " + file);
    EXPECT_EQ(sink.shown[0].kind, ksui::TMsgKind::Error);
    // A failed open leaves the window hidden.
    EXPECT_FALSE(help.isVisible());
  }
  // The right file still opens afterwards.
  help.ShowHelp(QString::fromStdString(qch()), {});
  EXPECT_EQ(help.CurrentPage().fileName(), QStringLiteral("index.html"));
  ksui::setMessageSink(nullptr);
}

// Real windows under Xvfb, kept as pictures in build/artifacts/screenshots/.
TEST_F(HelperTest, ScreenshotsUnderXvfb) {
  // xvfb-run needs xauth too; without either the test is skipped, not failed.
  if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no xvfb-run";
  std::string out = kstest::binDir() + "/../artifacts/screenshots";
  std::error_code ec;
  fs::create_directories(out, ec);
  const char* files[] = {"ksinfomsgs-message.png", "kshelper-help-login.png", "kshelper-missing-file.png"};
  // Old pictures are removed first, so a picture left by an earlier run cannot pass the checks
  // below.
  for (const char* f : files) fs::remove(out + "/" + f, ec);
  // Runs the picture program under a virtual X server at 1024x768, with the test's cache folder,
  // writing all its output to shots.log.
  std::string cmd = "XDG_CACHE_HOME='" + cache + "' QT_QPA_PLATFORM=xcb xvfb-run -a -s '-screen 0 1024x768x24' '" +
                    kstest::binDir() + "/kstest_info_shots' '" + out + "' '" + qch() + "' >'" + tmp.str() +
                    "/shots.log' 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kstest::readFile(tmp.str() + "/shots.log");
  for (const char* f : files) {
    QImage img(QString::fromStdString(out + "/" + f));
    EXPECT_FALSE(img.isNull()) << f;
    // A width over 100 pixels rejects a picture that loaded but holds no real window.
    EXPECT_GT(img.width(), 100) << f;
  }
}

} // namespace
