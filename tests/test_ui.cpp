// The shared widget library: one copy per session, and the message sink.
#include "QtOffscreen.h"
#include "TestUtil.h"

#include "ui/uMessageSink.h"
#include "ui/uSingleInstance.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <atomic>
#include <cstdlib>

using namespace ksui;

namespace {

// Built during static initialisation so that a QApplication already exists before any test makes a
// widget or runs a timer; the pointer itself is never read.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<QApplication>("test_ui");

class SingleInstanceTest : public kstest::RootFixture {
protected:
  void SetUp() override {
    // Runs after the base setup, so each test starts with XDG_RUNTIME_DIR unset and endpoints fall
    // back to ks::ipcRunDir(), which the first test checks.
    RootFixture::SetUp();
    ::unsetenv("XDG_RUNTIME_DIR");
    ::chmod(tmp.str().c_str(), 0755); // other accounts reach the run folder as on a machine
  }
};

} // namespace

TEST_F(SingleInstanceTest, SecondCopyForwardsItsTextAndGetsTheAnswer) {
  std::string ep = instanceEndpoint("kstest", 7, ::geteuid());
  EXPECT_EQ(ep.rfind(ks::ipcRunDir(), 0), 0u) << ep; // no private folder under this root
  TSingleInstance first(ep);
  // Nobody serves the endpoint yet, so this copy becomes the one that answers.
  ASSERT_EQ(first.claim("first"), TSingleInstance::Claim::First);
  std::atomic<int> calls{0};
  // The handler gets the sender's credentials and its text, and whatever it returns is sent back
  // as the answer.
  first.serve([&](const ks::PeerCred& peer, const std::string& text) {
    ++calls;
    return "got " + text + " from " + std::to_string(peer.uid);
  });

  TSingleInstance second(ep);
  std::string answer;
  // The endpoint is already served, so this claim passes its text on and fills answer with the
  // reply instead of returning First.
  EXPECT_EQ(second.claim("/show now", &answer), TSingleInstance::Claim::Forwarded);
  EXPECT_EQ(answer, "got /show now from " + std::to_string(::geteuid()));
  // Lookup returns the endpoint only while some copy serves it; session 8 has no server, so it
  // gives the empty string.
  EXPECT_EQ(findInstanceEndpoint("kstest", 7, ::geteuid()), ep);
  EXPECT_EQ(findInstanceEndpoint("kstest", 8, ::geteuid()), "");
  // Empty text is still delivered: the answer is "got " plus nothing plus " from " plus the uid,
  // with two spaces. value_or("?") turns a missing answer into a visible mismatch.
  EXPECT_EQ(sendToInstance(ep, "").value_or("?"), "got  from " + std::to_string(::geteuid()));
  EXPECT_EQ(calls.load(), 2);

  // Another session or program is another endpoint; after the first copy ends
  // the name is free again.
  EXPECT_NE(instanceEndpoint("kstest", 8, ::geteuid()), ep);
  EXPECT_NE(instanceEndpoint("other", 7, ::geteuid()), ep);
  // Once stopped, sending gives no answer at all, and a fresh claim on the same name becomes
  // First.
  first.stop();
  EXPECT_FALSE(sendToInstance(ep, "x").has_value());
  TSingleInstance third(ep);
  EXPECT_EQ(third.claim("x"), TSingleInstance::Claim::First);
}

TEST_F(SingleInstanceTest, PrivateRuntimeFolderIsUsedOnlyWhenClosedToOthers) {
  std::filesystem::path xdg = tmp.path() / "xdg";
  std::filesystem::create_directories(xdg);
  ::chmod(xdg.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
  // A folder open only to its owner (0700) is accepted as the private runtime folder.
  EXPECT_EQ(privateRuntimeDir(::geteuid()), xdg.string());
  EXPECT_EQ(instanceEndpoint("kstest", 1, ::geteuid()).rfind(xdg.string() + "/", 0), 0u);
  ::chmod(xdg.c_str(), 0755);
  // After it is opened to group and others (0755) it is rejected, and endpoints fall back to the
  // shared run folder.
  EXPECT_EQ(privateRuntimeDir(::geteuid()), "");
  EXPECT_EQ(instanceEndpoint("kstest", 1, ::geteuid()).rfind(ks::ipcRunDir(), 0), 0u);
  ::unsetenv("XDG_RUNTIME_DIR");
  // The account's folder under the root serves when the variable is absent.
  std::filesystem::path own = root / "run/user" / std::to_string(::geteuid());
  std::filesystem::create_directories(own);
  ::chmod(own.c_str(), 0700);
  EXPECT_EQ(privateRuntimeDir(::geteuid()), own.string());
}

TEST_F(SingleInstanceTest, AnotherAccountIsRefused) {
  // Switching to another uid in the child requires root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  std::string ep = instanceEndpoint("kstest", 3, ::geteuid());
  TSingleInstance first(ep);
  ASSERT_EQ(first.claim(""), TSingleInstance::Claim::First);
  std::atomic<int> calls{0};
  first.serve([&](const ks::PeerCred&, const std::string&) {
    ++calls;
    return std::string("secret");
  });
  pid_t pid = ::fork();
  if (pid == 0) {
    gid_t none[1] = {};
    // The child clears its groups and drops to uid and gid 65534; exit code 90 marks a failed
    // switch. Codes 2, 0 and 1 mean no answer, an empty answer and a non-empty answer.
    if (::setgroups(0, none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    auto a = sendToInstance(ep, "quit");
    ::_exit(!a ? 2 : a->empty() ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0); // answered, with nothing
  // The refused peer never reached the handler, but the server counted it.
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(first.refused(), 1u);
}

// ---------------------------------------------------------------- message sink

TEST(MessageSink, DialogBoxesCarryCaptionIconButtonsAndNames) {
  struct Case {
    TMsgKind kind;
    TMsgButtons buttons;
    QMessageBox::Icon icon;
    QStringList captions;
  };
  const Case cases[] = {
      {TMsgKind::Error, TMsgButtons::Ok, QMessageBox::Critical, {"OK"}},
      {TMsgKind::Warning, TMsgButtons::Ok, QMessageBox::Warning, {"OK"}},
      {TMsgKind::Information, TMsgButtons::OkCancel, QMessageBox::Information, {"OK", "Anuluj"}},
      {TMsgKind::Confirmation, TMsgButtons::YesNoCancel, QMessageBox::Question, {"Tak", "Nie", "Anuluj"}},
  };
  for (const Case& c : cases) {
    TMessage m{c.kind, "", QString::fromUtf8("Podane hasło jest nieprawidłowe !"), c.buttons, true};
    std::unique_ptr<QMessageBox> box(TDialogSink::makeBox(m));
    EXPECT_EQ(box->windowTitle(), "Kestrin");
    EXPECT_EQ(box->accessibleName(), "Kestrin");
    EXPECT_EQ(box->accessibleDescription(), m.text);
    EXPECT_EQ(box->icon(), c.icon);
    EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
    QStringList names;
    for (QAbstractButton* b : box->buttons()) {
      EXPECT_EQ(b->accessibleName(), b->text());
      names << b->text();
    }
    // Sorted because the order of buttons() is not the order of the captions.
    names.sort();
    QStringList want = c.captions;
    want.sort();
    EXPECT_EQ(names, want);
    // The first caption listed for each case is the one set as default.
    EXPECT_EQ(box->defaultButton()->text(), c.captions.front());
  }
}

TEST(MessageSink, ModalAnswerAndNonModalBoxesThroughTheDialogSink) {
  TDialogSink sink;
  // A modal box answered by its default button while it waits.
  QTimer::singleShot(0, [&] { EXPECT_TRUE(sink.pressDefault()); });
  EXPECT_EQ(sink.confirm("Na pewno?"), TMsgAnswer::Yes);
  EXPECT_TRUE(sink.openBoxes().empty());
  EXPECT_EQ(sink.lastMessage().text, "Na pewno?");

  // Non-modal boxes return at once and stay until answered, the foremost first.
  sink.post({TMsgKind::Information, "Serwis", "pierwszy", TMsgButtons::Ok, false});
  sink.post({TMsgKind::Information, "Serwis", "drugi", TMsgButtons::Ok, false});
  ASSERT_EQ(sink.openBoxes().size(), 2u);
  // back() is the foremost, most recently posted box, and pressDefault answers it first.
  EXPECT_EQ(sink.openBoxes().back()->text(), "drugi");
  EXPECT_FALSE(sink.openBoxes().back()->isModal());
  EXPECT_EQ(sink.lastMessage().caption, "Serwis");
  EXPECT_TRUE(sink.pressDefault());
  ASSERT_EQ(sink.openBoxes().size(), 1u);
  EXPECT_EQ(sink.openBoxes().back()->text(), "pierwszy");
  EXPECT_TRUE(sink.pressDefault());
  // Nothing is left open, so there is nothing to press.
  EXPECT_FALSE(sink.pressDefault());

  // A quit while a modal box waits ends the wait, unanswered.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  // Quitting the event loop ends the modal wait, and the call reports no answer.
  EXPECT_EQ(sink.error("x"), TMsgAnswer::None);
}

TEST(MessageSink, ScriptedSinkRecordsAndAnswersFromItsScript) {
  TScriptedSink s;
  // Until it is reset, messageSink() returns this scripted sink.
  setMessageSink(&s);
  s.answers = {TMsgAnswer::No};
  EXPECT_EQ(messageSink().confirm("a"), TMsgAnswer::No);
  // The script held one answer, so this call falls back to the first button, Yes.
  EXPECT_EQ(messageSink().confirm("b", TMsgButtons::YesNo), TMsgAnswer::Yes); // script used up: first button
  EXPECT_EQ(messageSink().error("c", "Inny"), TMsgAnswer::Ok);
  messageSink().post({TMsgKind::Information, "Kestrin", "d", TMsgButtons::Ok, true});
  setMessageSink(nullptr);
  ASSERT_EQ(s.shown.size(), 4u);
  EXPECT_EQ(s.shown[0].caption, "Kestrin");
  EXPECT_EQ(s.shown[0].kind, TMsgKind::Confirmation);
  EXPECT_EQ(s.shown[2].caption, "Inny");
  EXPECT_EQ(s.shown[2].kind, TMsgKind::Error);
  EXPECT_FALSE(s.shown[3].modal);
  // Passing nullptr installs a sink other than the scripted one.
  EXPECT_NE(&messageSink(), static_cast<TMessageSink*>(&s));
}
