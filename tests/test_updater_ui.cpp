// KsUpdate's window offscreen: its parts and names, a run against the stand-in
// update server with the service's answers given here, the script's messages
// through the message sink, and closing refused while the service installs.
#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "QtOffscreen.h"
#include "TestUtil.h"
#include "UpdateServer.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "ui/uMessageSink.h"
#include "update/ufMain.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ks;
namespace fs = std::filesystem;

namespace {

// Creates the offscreen QApplication at static initialization, before any test, so the windows can
// be built without a display.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<QApplication>("test_updater_ui");

class UpdaterWindowTest : public kstest::RootFixture {
protected:
  // The installation with an empty users.dat is recorded first. ResetDirsForTesting runs after
  // that and before UpdateDir() is used.
  void SetUp() override {
    RootFixture::SetUp();
    const std::string work = tmp.str() + "/work/";
    Registry reg;
    RecordInstallation(work, reg);
    makeDirs(work + "DB");
    TBWSecureFile f(1252, work + "DB/users.dat");
    f.CreateNew(1, 1, "");
    ResetDirsForTesting();
    makeDirs(UpdateDir());
  }
  void startServer(const std::string& script) {
    std::string esc;
    // Each newline becomes the two characters \n; no other character is changed. Unlike the
    // service tests, no UpdateUrl is written to the registry, because the URL travels in env().
    for (char c : script) esc += c == '\n' ? std::string("\\n") : std::string(1, c);
    kstest::writeFile(tmp.path() / "scenario.json", "{\"update\": {\"/u\": {\"script\": \"" + esc + "\"}}}");
    server = std::make_unique<kstest::UpdateServer>(
        std::vector<std::string>{"--scenario", (tmp.path() / "scenario.json").string(), "--files", tmp.str()});
    ASSERT_GT(server->port(), 0);
  }
  // The service's part: allowed, three data files, `installValue` as the progress of command 5.
  TKsUpdaterEnv env() {
    TKsUpdaterEnv e;
    e.UpdateUrl = server->base() + "u";
    // Each command is recorded and answered with Result 1 and success; the service is never
    // reached. Value is 3 for command 2, 100 for command 5 and 0 for the rest. onInstall runs
    // before command 5 is answered, so it sees the window in its install step.
    e.Send = [this](uint8_t command, const std::string&, TUpdAnswer& a) {
      sent.push_back(command);
      if (command == 5 && onInstall) onInstall();
      a.Result = 1;
      a.Value = command == 2 ? 3 : command == 5 ? 100 : 0;
      return true;
    };
    return e;
  }
  std::unique_ptr<kstest::UpdateServer> server;
  std::vector<int> sent;
  std::function<void()> onInstall;
  ksui::TScriptedSink sink;
};

TEST_F(UpdaterWindowTest, TheWindowShowsTheRunAndTheScriptsMessagesGoThroughTheSink) {
  startServer("BWHTTPSCR\nmsg Nowa wersja listy stron\n");
  TfrmMain w(env(), sink);
  EXPECT_EQ(w.windowTitle(), QString::fromStdString("Kestrin - Aktualizator (" + ProductVersion() + ")"));
  EXPECT_EQ(w.minimumSize(), QSize(500, 300));
  EXPECT_EQ(w.lblInfo->text(), QStringLiteral("Kliknij przycisk Aktualizuj aby rozpocząć "));
  EXPECT_TRUE(w.lblInfo->font().bold());
  EXPECT_TRUE(w.memLog->isReadOnly());
  EXPECT_EQ(w.btnGo->text(), QStringLiteral("&Aktualizuj"));
  EXPECT_EQ(w.btnAbort->text(), QStringLiteral("&Zamknij"));
  for (QWidget* c : {static_cast<QWidget*>(w.lblInfo), static_cast<QWidget*>(w.ctlProgress),
                     static_cast<QWidget*>(w.memLog), static_cast<QWidget*>(w.btnGo), static_cast<QWidget*>(w.btnAbort)})
    EXPECT_FALSE(c->accessibleName().isEmpty()) << c->objectName().toStdString();

  QString labelDuringMessage;
  // Captures the button's text while the message is on screen, showing the Go button acts as abort
  // during the run.
  sink.onShow = [&](const ksui::TMessage&) { labelDuringMessage = w.btnGo->text(); };
  w.btnGoClick();
  ASSERT_EQ(sink.shown.size(), 1u);
  EXPECT_EQ(sink.shown[0].kind, ksui::TMsgKind::Information);
  EXPECT_EQ(sink.shown[0].caption, QStringLiteral("Kestrin-Aktualizator"));
  EXPECT_EQ(sink.shown[0].text, QStringLiteral("Nowa wersja listy stron"));
  EXPECT_EQ(labelDuringMessage, QStringLiteral("Przerwij"));
  EXPECT_EQ(w.btnGo->text(), QStringLiteral("&Aktualizuj")) << "restored after the run";
  EXPECT_EQ(w.lblInfo->text(), QString::fromUtf8(kUpdSuccess));
  QStringList lines = w.memLog->toPlainText().split('\n');
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines.last().endsWith(QString::fromUtf8(kUpdSuccess)));
  // The first log line must start with a time written as dd.mm.yyyy hh:mm:ss and a space.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d ")).match(lines.first()).hasMatch())
      << lines.first().toStdString();
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 7}));
}

TEST_F(UpdaterWindowTest, ClosingIsRefusedWhileTheServiceInstalls) {
  kstest::writeFile(tmp.path() / "a.txt", "x");
  // A downloaded file makes the run go through commands 4 and 5 before 7.
  startServer("BWHTTPSCR\nfile {BASE}a.txt\n");
  TfrmMain w(env(), sink);
  w.show();
  bool closedDuringInstall = true, abortEnabled = true;
  onInstall = [&] {
    abortEnabled = w.btnAbort->isEnabled();
    // Returns false when the window refuses to close.
    closedDuringInstall = w.close();
  };
  w.RunUpdate();
  EXPECT_FALSE(abortEnabled);
  EXPECT_FALSE(closedDuringInstall);
  EXPECT_TRUE(w.btnAbort->isEnabled());
  // The progress bar shows the 100 returned as the Value of command 5.
  EXPECT_EQ(w.ctlProgress->value(), 100);
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 4, 5, 7}));
  // After the run, closing is allowed again.
  EXPECT_TRUE(w.close());
}

} // namespace
