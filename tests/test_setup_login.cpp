// The parent login dialog, offscreen: the real form driven by its named widgets
// with a recording message sink, and kssetup-login as a process.
#include "Common/uUser.h"
#include "TestUtil.h"
#include "platform/FileUtil.h"
#include "setup/ufParentLogin.h"
#include "setup/uSetupLogic.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace ks;
using namespace ks::setup;
namespace fs = std::filesystem;

// Runs the login form against a temporary db under one offscreen QApplication, and records each
// message the form shows as "caption: text".
class LoginFormTest : public kstest::RootFixture {
protected:
  static void SetUpTestSuite() {
    // Only one QApplication may exist per process, and the offscreen platform must be set before
    // it is built. argc and argv are static because QApplication keeps references to them.
    if (!qApp) {
      qputenv("QT_QPA_PLATFORM", "offscreen");
      static int argc = 1;
      static char name[] = "test_setup_login";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  void SetUp() override {
    RootFixture::SetUp();
    db = tmp.str() + "/db";
    fs::create_directories(db);
    // An empty delay action keeps wrong passwords from slowing the test. TearDown passes an empty
    // function to restore the default.
    SetWrongPasswordDelay([] {});
    // Writes the user file the login reads. The combo box below must then list only "Tata".
    CreateUserFile(db, "Tata", "tajne", "Ala", "kot");
  }
  void TearDown() override {
    SetWrongPasswordDelay({});
    RootFixture::TearDown();
  }
  std::string db;
  std::vector<std::string> shown;
};

TEST_F(LoginFormTest, TheFormAsksUntilTheRightPasswordOrCancel) {
  TParentLogin login(db, [this](const std::string& c, const std::string& t) { shown.push_back(c + ": " + t); });
  TfrmParentLogin form(login, 0);
  EXPECT_EQ(form.windowTitle(), QString::fromUtf8("Kestrin - Autoryzacja użytkownika"));
  EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
  auto* cb = form.findChild<QComboBox*>("cbUser");
  auto* ed = form.findChild<QLineEdit*>("edPassword");
  auto* ok = form.findChild<QPushButton*>("btnOk");
  auto* cancel = form.findChild<QPushButton*>("btnCancel");
  ASSERT_TRUE(cb && ed && ok && cancel);
  EXPECT_EQ(cb->count(), 1);
  EXPECT_EQ(cb->currentText(), "Tata");
  EXPECT_EQ(ed->echoMode(), QLineEdit::Password);
  EXPECT_EQ(ed->maxLength(), 31);
  EXPECT_TRUE(ed->font().bold());
  EXPECT_EQ(cancel->text(), "Anuluj");
  form.show();
  // The text "ZLE" is typed in upper case but held as "zle".
  QTest::keyClicks(ed, "ZLE");
  EXPECT_EQ(ed->text(), "zle"); // the field holds lower case
  // A wrong password shows exactly one message, clears the field and leaves the form open and not
  // accepted.
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(shown, std::vector<std::string>{"Kestrin: Podane hasło jest nieprawidłowe !"});
  EXPECT_TRUE(ed->text().isEmpty());
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.result(), QDialog::Rejected);
  // "TaJnE" is lowered by the field to "tajne", so it is accepted, and no second message appears.
  QTest::keyClicks(ed, "TaJnE");
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_TRUE(login.LoggedIn());
  EXPECT_EQ(shown.size(), 1u);

  TParentLogin again(db, [](const std::string&, const std::string&) {});
  TfrmParentLogin second(again, 2);
  second.show();
  QTest::mouseClick(second.findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
  EXPECT_EQ(second.result(), QDialog::Rejected);
  EXPECT_FALSE(again.LoggedIn());
}

TEST_F(LoginFormTest, LogoByEdition) {
  // Editions 0 and 1 map to logo 0, and editions 2 and 3 map to logo 1. The two pictures must
  // differ.
  EXPECT_EQ(LogoIndexForEdition(0), 0);
  EXPECT_EQ(LogoIndexForEdition(1), 0);
  EXPECT_EQ(LogoIndexForEdition(2), 1);
  EXPECT_EQ(LogoIndexForEdition(3), 1);
  EXPECT_NE(LogoPicture(0).toImage(), LogoPicture(1).toImage());
}

// kssetup-login as a process: its picture, and its refusal of a missing file.
TEST_F(LoginFormTest, TheDialogProgramOffscreen) {
  std::string shot = tmp.str() + "/login.png";
  std::vector<std::string> env{"KESTRIN_ROOT=" + root.string(), "QT_QPA_PLATFORM=offscreen"};
  // With --screenshot the program writes the picture and exits 1, since nobody logs in.
  auto r = kstest::runProgram(kstest::binDir() + "/kssetup-login", {"--screenshot", shot, db}, {}, env);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  QImage img(QString::fromStdString(shot));
  EXPECT_FALSE(img.isNull());
  EXPECT_GT(img.width(), 200);
  // A missing db folder gives exit code 2 and the fatal error message.
  r = kstest::runProgram(kstest::binDir() + "/kssetup-login", {tmp.str() + "/none"}, {}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Błąd krytyczny"), std::string::npos) << r.err;
  // Under Xvfb, a picture a person can look at is kept beside the build.
  std::string artifact = kstest::binDir() + "/../test-artifacts/kssetup-login.png";
  std::error_code ec;
  fs::create_directories(fs::path(artifact).parent_path(), ec);
  // Runs only where xvfb-run and xauth exist and the artifact folder is writable. The old picture
  // is removed first, so its presence afterwards proves a new one was written.
  if (std::system("command -v xvfb-run >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1") == 0 &&
      ::access(fs::path(artifact).parent_path().c_str(), W_OK) == 0) {
    fs::remove(artifact, ec);
    std::string cmd = "KESTRIN_ROOT='" + root.string() + "' QT_QPA_PLATFORM=xcb xvfb-run -a '" + kstest::binDir() +
                      "/kssetup-login' --screenshot '" + artifact + "' '" + db + "' >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_TRUE(fs::exists(artifact));
  }
}

} // namespace
