// The settings wizard: the checks of names and passwords, the page flow of the
// real form offscreen, the step buttons, the finish against a test installation
// and a writer killed in the middle of it.
#include "QtOffscreen.h"
#include "ScriptedSink.h"
#include "ConsoleFixture.h"

#include "Common/BWSecureFile.h"
#include "Common/uUser2.h"
#include "console/_ufStdWizardForm.h"
#include "console/uEntryPoints.h"
#include "console/udMain.h"
#include "console/uSettingsWizardLogic.h"
#include "console/ufSettingsWizard.h"
#include "console/ufraContentRestrictions.h"
#include "console/umAccessTime.h"
#include "platform/FileUtil.h"

#include <QTest>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

using namespace ks;
using namespace ks::console;

using kstest::ScriptedSinkScope;

namespace {

// Sets up the offscreen Qt application for this binary during static initialisation; the variable
// exists only for that effect.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_wizard");

// Converts UTF-8 literals so Polish letters compare correctly with the form's QString texts.
QString U(const char* s) { return QString::fromUtf8(s); }

// An unreadable file reads as an empty string, so before-and-after comparisons need no error
// handling.
std::string slurp(const std::string& path) { return readWholeFile(path).value_or(""); }

class Wizard : public ConsoleInstall {
protected:
  // The finish tests compare this ini text before and after, so only the keys the wizard writes
  // may differ.
  void SetUp() override {
    ConsoleInstall::SetUp();
    ini = inst + "Kestrin.ini";
    std::ofstream(ini) << "[Config]\nFirstRun=0\nSimpleInterface=0\nUpdateEnabled=0\nSkin=1\n";
  }

  // The parent "Tata" and children with the given names (passwords "<name>pw", the first without).
  void Family(const std::vector<std::string>& children) {
    {
      // A new secure file of kUserRecSize records replaces any earlier users.dat, which lets a
      // test call Family twice.
      TBWSecureFile fresh(kUserRecSize, db() + "users.dat");
      fresh.CreateNew(1, 1, "");
      fresh.Close();
    }
    TKsUserFile f(db() + "users.dat", true);
    auto p = NewDefaultChild();
    p->SetName("Tata");
    p->SetParent(true);
    p->SetPassword("tajne");
    f.AddUser(std::move(p));
    bool first = true;
    for (const auto& n : children) {
      auto c = NewDefaultChild();
      c->SetName(n);
      if (!first) c->SetPassword(n + "pw");
      first = false;
      f.AddUser(std::move(c));
    }
    f.SaveAll();
  }

  // A fresh object, so the names are those on disk rather than those in the wizard's copy.
  std::vector<std::string> ChildNames() {
    TKsUserFile f(db() + "users.dat", true);
    std::vector<std::string> out;
    for (const auto& u : f.Users)
      if (!u->IsParent()) out.push_back(u->GetName());
    return out;
  }

  // A wizard on the database, opened (PrepareShow) with the sink's answers.
  std::unique_ptr<TfrmSettingsWizard> Open(const std::string& word = "abcde") {
    // The user file and settings live in the fixture so they outlive the wizard that works on
    // them, and so tests can inspect users after the finish.
    users = std::make_unique<TKsUserFile>(db() + "users.dat", true);
    settings = std::make_unique<TKsHmSettings>(ini);
    auto w = std::make_unique<TfrmSettingsWizard>(*users, *settings, sender, nullptr, word);
    // PrepareShow runs before show; the five-children question is asked here and answered from the
    // scripted sink.
    w->PrepareShow();
    w->show();
    return w;
  }

  // Presses "Następna" until the last page, recording the pages shown.
  static std::vector<int> WalkForward(TfrmSettingsWizard& w) {
    std::vector<int> pages{w.CurrentPage()};
    // The cap of 40 pages ends the walk if Next ever stops moving, instead of hanging the test.
    while (w.CurrentPage() != wpEnd && pages.size() < 40) {
      QTest::mouseClick(w.btnNext, Qt::LeftButton);
      pages.push_back(w.CurrentPage());
    }
    return pages;
  }

  std::string ini;
  ScriptedSinkScope msgs;
  kstest::FakeSender sender;
  std::unique_ptr<TKsUserFile> users;
  std::unique_ptr<TKsHmSettings> settings;
};

// ---------------------------------------------------------------- checks

TEST(WizardRows, EachCheckInItsOrder) {
  // Only the first failing check gives its message; the cases fix the order: missing names before
  // repeated names, a password with a blank before the one-without-password rule, and that before
  // repeated passwords, with names and passwords trimmed and compared without regard to case.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> rows;
    const char* message; // nullptr: accepted
  } cases[] = {
      {"all fine", {{"Ola", "kot"}, {"Jan", "pies"}}, nullptr},
      {"one without password", {{"Ola", ""}, {"Jan", "pies"}}, nullptr},
      {"a name of blanks", {{"Ola", "kot"}, {"  ", "pies"}}, kWizardNamesMissing},
      {"missing name before a repeated one", {{"Ola", ""}, {"", ""}, {"Ola", ""}}, kWizardNamesMissing},
      {"letter case", {{"Ola", "kot"}, {"OLA", "pies"}}, kWizardNamesRepeat},
      {"Polish letters", {{"Łucja", "kot"}, {"łucja", "pies"}}, kWizardNamesRepeat},
      {"trimmed names", {{"Jan ", "kot"}, {" jan", "pies"}}, kWizardNamesRepeat},
      {"two words", {{"Ola", "ma kota"}, {"Jan", "pies"}}, kWizardPasswordBlank},
      {"blank before empty passwords", {{"Ola", "a b"}, {"Jan", ""}, {"Ewa", ""}}, kWizardPasswordBlank},
      {"two empty", {{"Ola", ""}, {"Jan", " "}}, kWizardOneWithoutPassword},
      {"same passwords", {{"Ola", "Kot"}, {"Jan", "kOT"}}, kWizardPasswordsRepeat},
      {"Polish passwords", {{"Ola", "żółw"}, {"Jan", "ŻÓŁW"}}, kWizardPasswordsRepeat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TWizardRows rows;
    // Rows are filled from index 0, and the count passed to CheckWizardRows limits how many are
    // checked.
    for (size_t i = 0; i < c.rows.size(); ++i) rows[i] = {U(c.rows[i].first), U(c.rows[i].second)};
    auto msg = CheckWizardRows(rows, static_cast<int>(c.rows.size()));
    if (!c.message) {
      EXPECT_FALSE(msg) << msg->toStdString();
    } else {
      ASSERT_TRUE(msg);
      EXPECT_EQ(*msg, U(c.message));
    }
  }
  // Rows beyond the number of children are not checked.
  TWizardRows rows{{{U("Ola"), U("")}, {U(""), U("")}, {U("Ola"), U("")}, {U(""), U("")}}};
  EXPECT_FALSE(CheckWizardRows(rows, 1));
}

TEST(WizardWords, TwoRunsGiveDifferentDefaultWords) {
  std::set<std::string> words;
  // Five draws of five lowercase letters each; more than one distinct value shows the word is not
  // fixed.
  for (int i = 0; i < 5; ++i) {
    std::string w = NewDefaultPasswordWord();
    ASSERT_EQ(w.size(), 5u);
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    words.insert(w);
  }
  EXPECT_GT(words.size(), 1u);
}

// ---------------------------------------------------------------- the base form

TEST(WizardBase, AFormWithoutPagesIsAnInternalError) {
  // A bare base form has no pages, so StartWizard throws EInternalError carrying its Id and
  // message.
  T_frmStdWizardForm f;
  try {
    f.StartWizard();
    FAIL() << "no error";
  } catch (const EInternalError& e) {
    EXPECT_EQ(e.Id, "KJN37");
    EXPECT_NE(std::string(e.what()).find("Na formularzu nie ma obiektu typu TNotebook!"), std::string::npos);
  }
}

TEST(WizardBase, StepButtonsShowTheTenOfTheCurrentStep) {
  QWidget host;
  // The first button sets the layout: the others are created below it with the same size, 25
  // pixels apart.
  auto* first = new QPushButton(QStringLiteral("1"), &host);
  first->setGeometry(4, 8, 30, 20);
  std::vector<int> clicked;
  // The callback receives the step number of the clicked button.
  TProgresButtons steps(first, [&](int n) { clicked.push_back(n); });
  EXPECT_EQ(steps.Button(3)->geometry(), QRect(4, 8 + 3 * 25, 30, 20));

  // Total steps are 4 plus 3 per child: 7, 10, 13 and 16 for one to four children.
  steps.SetTotal(13); // three children
  steps.SetCurrent(4);
  using S = TProgresButtons::TState;
  // Ten buttons show a window of ten steps; at step 4, buttons 0 to 2 are Done and raised, button
  // 3 is Current and checked, the rest Later and flat.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps.Button(i)->text().toInt(), i + 1);
    EXPECT_EQ(steps.Button(i)->accessibleName(), QString::number(i + 1));
    EXPECT_EQ(steps.State(i), i < 3 ? S::Done : i == 3 ? S::Current : S::Later);
  }
  EXPECT_TRUE(steps.Button(3)->isChecked());
  EXPECT_TRUE(steps.Button(9)->isFlat());
  EXPECT_FALSE(steps.Button(0)->isFlat());
  // Step 11 moves the window to 11..20: button 0 shows 11, and buttons for steps past the total
  // are hidden.
  steps.SetCurrent(11);
  EXPECT_EQ(steps.Button(0)->text(), QStringLiteral("11"));
  EXPECT_EQ(steps.State(0), S::Current);
  EXPECT_EQ(steps.State(2), S::Later);
  EXPECT_EQ(steps.State(3), S::Hidden); // 14 > 13
  EXPECT_TRUE(steps.Button(3)->isHidden());
  // The current step is clamped to the total.
  steps.SetCurrent(99);
  EXPECT_EQ(steps.Current(), 13);
  steps.SetTotal(16); // four children
  // With 16 steps, step 16 is button 5 of the window starting at 11, and button 6 (step 17) is
  // hidden.
  steps.SetCurrent(16);
  EXPECT_EQ(steps.State(5), S::Current);
  EXPECT_EQ(steps.State(6), S::Hidden);
  // Button 2 of that window is step 13, the number passed to the callback.
  QTest::mouseClick(steps.Button(2), Qt::LeftButton);
  EXPECT_EQ(clicked, std::vector<int>{13});
}

// ---------------------------------------------------------------- page flow

TEST_F(Wizard, OneChildGoesOverPageOneAndEndsWithoutPassword) {
  // With one child the wizard uses page 1 for the single name and skips page 2, so the walk is 0,
  // 1, 3, 4, 5, 6, 7 over 7 steps.
  Family({"Ala"});
  auto w = Open();
  EXPECT_EQ(w->Children(), 1);
  EXPECT_EQ(w->edtChildCount->text(), QStringLiteral("1"));
  EXPECT_EQ(w->Steps()->Total(), 7);
  EXPECT_EQ(w->edtChildName->text(), QStringLiteral("Ala"));
  w->edtChildName->setText(QStringLiteral("Alicja"));
  EXPECT_EQ(WalkForward(*w), (std::vector<int>{0, 1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(w->Steps()->Current(), 7);
  // On the last page the start button, labelled Ok, takes the place of close.
  EXPECT_TRUE(w->btnStart->isVisibleTo(w.get()));
  EXPECT_FALSE(w->btnClose->isVisibleTo(w.get()));
  EXPECT_EQ(w->btnStart->text(), QStringLiteral("Ok"));
  QTest::mouseClick(w->btnStart, Qt::LeftButton);
  EXPECT_EQ(w->result(), QDialog::Accepted);
  TKsUserFile f(db() + "users.dat", true);
  // The file holds the parent and the renamed child, who had no password from Family and still has
  // none.
  ASSERT_EQ(f.Count(), 2);
  EXPECT_EQ(f.GetUser(1)->GetName(), "Alicja");
  EXPECT_FALSE(f.GetUser(1)->HasPassword());
  EXPECT_TRUE(msgs.sink.shown.empty());
}

TEST_F(Wizard, TwoChildrenGoOverTheirPagesInTurn) {
  Family({"Ala", "Bartek"});
  auto w = Open();
  EXPECT_EQ(w->Children(), 2);
  EXPECT_EQ(w->Steps()->Total(), 10);
  std::vector<int> pages{0};
  std::vector<QString> names;
  // Pages 3, 4 and 5 repeat for each child, and lblChildName3 names the child whose pages are
  // showing.
  while (w->CurrentPage() != wpEnd) {
    QTest::mouseClick(w->btnNext, Qt::LeftButton);
    pages.push_back(w->CurrentPage());
    if (w->CurrentPage() == wpContent) names.push_back(w->lblChildName3->text());
  }
  EXPECT_EQ(pages, (std::vector<int>{0, 2, 3, 4, 5, 3, 4, 5, 6, 7}));
  EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("Ala"), QStringLiteral("Bartek")}));
  EXPECT_EQ(w->Steps()->Current(), 10);

  // Back from page 3 of child 2 shows page 5 of child 1.
  for (int i = 0; i < 4; ++i) QTest::mouseClick(w->btnPrev, Qt::LeftButton);
  // Four steps back from the last page pass updates, time and downloads of child 2 to reach its
  // content page.
  ASSERT_EQ(w->CurrentPage(), wpContent);
  ASSERT_EQ(w->CurrentChild(), 2);
  // Back from a child's first page goes to the last page of the child before, step 5.
  QTest::mouseClick(w->btnPrev, Qt::LeftButton);
  EXPECT_EQ(w->CurrentPage(), wpTime);
  EXPECT_EQ(w->CurrentChild(), 1);
  EXPECT_EQ(w->lblChildName5->text(), QStringLiteral("Ala"));
  EXPECT_EQ(w->Steps()->Current(), 5);
}

TEST_F(Wizard, ARaisedStepButtonGoesBackStepByStep) {
  Family({"Ala", "Bartek"});
  auto w = Open();
  // Five presses go to page 2, then content, downloads and time of child 1, then content of child
  // 2, step 6.
  for (int i = 0; i < 5; ++i) QTest::mouseClick(w->btnNext, Qt::LeftButton);
  ASSERT_EQ(w->CurrentPage(), wpContent); // child 2
  ASSERT_EQ(w->CurrentChild(), 2);
  ASSERT_EQ(w->Steps()->Current(), 6);
  // Button 8 is step 9, after the current one; only earlier steps navigate.
  QTest::mouseClick(w->Steps()->Button(8), Qt::LeftButton); // a later step does nothing
  EXPECT_EQ(w->Steps()->Current(), 6);
  // Button 3 is step 4, the downloads page of child 1.
  QTest::mouseClick(w->Steps()->Button(3), Qt::LeftButton); // step 4: page 4 of child 1
  EXPECT_EQ(w->Steps()->Current(), 4);
  EXPECT_EQ(w->CurrentPage(), wpDownloads);
  EXPECT_EQ(w->CurrentChild(), 1);
}

TEST_F(Wizard, FourChildrenAskNothingAFifthAsks) {
  Family({"A1", "A2", "A3", "A4"});
  {
    auto w = Open();
    EXPECT_TRUE(msgs.sink.shown.empty());
    EXPECT_EQ(w->Children(), 4);
    EXPECT_EQ(w->Steps()->Total(), 16);
    // Eleven presses reach step 12, in the window starting at 11; button 5 (step 16) is the last
    // visible one.
    for (int i = 0; i < 11; ++i) QTest::mouseClick(w->btnNext, Qt::LeftButton);
    EXPECT_EQ(w->Steps()->Button(0)->text(), QStringLiteral("11"));
    EXPECT_TRUE(w->Steps()->Button(5)->isVisibleTo(w.get()));  // 16
    EXPECT_FALSE(w->Steps()->Button(6)->isVisibleTo(w.get())); // 17
  }
  Family({"A1", "A2", "A3", "A4", "A5"});
  // Yes to the warning keeps the first four children.
  msgs.sink.answers = {ksui::TMsgAnswer::Yes};
  {
    auto w = Open();
    ASSERT_EQ(msgs.sink.shown.size(), 1u);
    EXPECT_EQ(msgs.sink.shown[0].text, U(kWizardTooManyChildren));
    EXPECT_EQ(msgs.sink.shown[0].kind, ksui::TMsgKind::Warning);
    EXPECT_EQ(msgs.sink.shown[0].buttons, ksui::TMsgButtons::YesNo);
    EXPECT_EQ(w->Children(), 4);
    EXPECT_EQ(w->edtName[3]->text(), QStringLiteral("A4"));
  }
}

TEST_F(Wizard, NoToTheFifthChildClosesWithCancelAndChangesNothing) {
  Family({"A1", "A2", "A3", "A4", "A5"});
  const std::string before = slurp(db() + "users.dat");
  msgs.sink.answers = {ksui::TMsgAnswer::No};
  const auto start = std::chrono::steady_clock::now();
  auto w = Open();
  // exec runs the dialog's event loop; after No the dialog closes as Rejected and users.dat stays
  // byte for byte the same.
  EXPECT_EQ(w->exec(), QDialog::Rejected);
  // It waits its 100 ms before it closes (no upper limit: the machine may be loaded).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(slurp(db() + "users.dat"), before);
}

TEST_F(Wizard, CloseChangesNoFile) {
  Family({"Ala", "Bartek"});
  const std::string before = slurp(db() + "users.dat");
  const std::string iniBefore = slurp(ini);
  auto w = Open();
  // Three presses leave the wizard part way through; Close then drops whatever the pages held.
  for (int i = 0; i < 3; ++i) QTest::mouseClick(w->btnNext, Qt::LeftButton);
  QTest::mouseClick(w->btnClose, Qt::LeftButton);
  EXPECT_EQ(w->result(), QDialog::Rejected);
  EXPECT_EQ(slurp(db() + "users.dat"), before);
  EXPECT_EQ(slurp(ini), iniBefore);
  EXPECT_TRUE(sender.sent.empty());
}

TEST_F(Wizard, TheChildCountFollowsUpDownAndTheField) {
  Family({"Ala"});
  auto w = Open();
  // Each up press adds a child and 3 steps and shows one more name row.
  QTest::mouseClick(w->btnChildCountUp, Qt::LeftButton);
  EXPECT_EQ(w->Children(), 2);
  EXPECT_EQ(w->Steps()->Total(), 10);
  EXPECT_FALSE(w->edtName[1]->isHidden());
  EXPECT_TRUE(w->edtName[2]->isHidden());
  // The count stops at 4; the press that would make five shows the hint instead.
  for (int i = 0; i < 3; ++i) QTest::mouseClick(w->btnChildCountUp, Qt::LeftButton);
  EXPECT_EQ(w->Children(), 4);
  EXPECT_EQ(w->edtChildCount->text(), QStringLiteral("4"));
  EXPECT_FALSE(w->lblChildCountHint->isHidden()); // five asked for
  EXPECT_EQ(w->lblChildCountHint->text(), U(kWizardCountHint));
  // Five down presses from 4 stop at 1.
  for (int i = 0; i < 5; ++i) QTest::mouseClick(w->btnChildCountDown, Qt::LeftButton);
  EXPECT_EQ(w->Children(), 1); // below 1 changes nothing
  EXPECT_EQ(w->Steps()->Total(), 7);

  // Typed digits count when the page is left; letters never reach the field.
  w->edtChildCount->clear();
  // The field refuses letters, so only the digit of x3 reaches it.
  QTest::keyClicks(w->edtChildCount, QStringLiteral("x3"));
  EXPECT_EQ(w->edtChildCount->text(), QStringLiteral("3"));
  // An empty field blocks leaving page 0 with the count-missing warning, and the step stays at 1.
  w->edtChildCount->clear();
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  EXPECT_EQ(w->CurrentPage(), wpChildCount);
  ASSERT_EQ(msgs.texts(), std::vector<std::string>{kWizardCountMissing});
  EXPECT_EQ(w->Steps()->Current(), 1);
  // A typed 3 is read as page 0 is left, giving page 2 and 13 steps.
  QTest::keyClicks(w->edtChildCount, QStringLiteral("3"));
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  EXPECT_EQ(w->CurrentPage(), wpChildNames);
  EXPECT_EQ(w->Children(), 3);
  EXPECT_EQ(w->Steps()->Total(), 13);
}

TEST_F(Wizard, AnEmptyNameOnPageOneStays) {
  Family({"Ala"});
  auto w = Open();
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  // A name of blanks counts as empty, so the single-name page refuses to move on.
  w->edtChildName->setText(QStringLiteral("   "));
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  EXPECT_EQ(w->CurrentPage(), wpChildName);
  EXPECT_EQ(msgs.texts(), std::vector<std::string>{kWizardNameMissing});
}

TEST_F(Wizard, RowsAreStoredEvenWhenTheCheckFails) {
  Family({"Ala", "Bartek"});
  auto w = Open();
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  ASSERT_EQ(w->CurrentPage(), wpChildNames);
  // The default child "Ala" has no password: her mark shows, Bartek's not.
  EXPECT_FALSE(w->lblDefault[0]->isHidden());
  EXPECT_TRUE(w->lblDefault[1]->isHidden());
  EXPECT_TRUE(w->lblDefault[2]->isHidden()); // rows not shown have no mark
  // The mark follows the password field as it is edited: clearing Bartek's shows his.
  w->edtPassword[1]->clear();
  EXPECT_FALSE(w->lblDefault[1]->isHidden());

  // Each step makes one check fail: the page stays, one warning is shown, and slot 2 still holds
  // the rows as typed.
  struct Step {
    const char* name2;
    const char* password1;
    const char* password2;
    const char* message;
  } steps[] = {
      {"", "", "x", kWizardNamesMissing},
      {"ALA", "", "x", kWizardNamesRepeat},
      {"Bartek", "a b", "x", kWizardPasswordBlank},
      {"Bartek", "", "", kWizardOneWithoutPassword},
      {"Bartek", "kot", "KOT", kWizardPasswordsRepeat},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.message);
    msgs.sink.shown.clear();
    w->edtName[1]->setText(U(s.name2));
    w->edtPassword[0]->setText(U(s.password1));
    w->edtPassword[1]->setText(U(s.password2));
    QTest::mouseClick(w->btnNext, Qt::LeftButton);
    EXPECT_EQ(w->CurrentPage(), wpChildNames);
    ASSERT_EQ(msgs.texts(), std::vector<std::string>{s.message});
    EXPECT_EQ(msgs.sink.shown[0].kind, ksui::TMsgKind::Warning);
    // Slots().Row counts children from 1, so 2 is the second row.
    const TWizardRow stored = w->Slots().Row(2);
    EXPECT_EQ(stored.Name, U(s.name2));
    EXPECT_EQ(stored.Password, U(s.password2));
  }
  msgs.sink.shown.clear();
  // Two different passwords pass every check and move on to child 1's content page.
  w->edtPassword[0]->setText(QStringLiteral("kot"));
  w->edtPassword[1]->setText(QStringLiteral("pies"));
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  EXPECT_EQ(w->CurrentPage(), wpContent);
  EXPECT_TRUE(msgs.sink.shown.empty());
}

TEST_F(Wizard, NewSlotsGetTheRunsDefaultWord) {
  Family({"Ala"});
  // Open's word is the run's default: new slots get a numbered default name and the word followed
  // by their number, while the existing password-less child keeps an empty field.
  auto w = Open("qwert");
  QTest::mouseClick(w->btnChildCountUp, Qt::LeftButton);
  QTest::mouseClick(w->btnChildCountUp, Qt::LeftButton);
  EXPECT_EQ(w->edtName[1]->text(), QStringLiteral("Dziecko 2"));
  EXPECT_EQ(w->edtPassword[1]->text(), QStringLiteral("qwert2"));
  EXPECT_EQ(w->edtPassword[2]->text(), QStringLiteral("qwert3"));
  EXPECT_EQ(w->edtPassword[0]->text(), QString()); // Ala's own: none
}

TEST_F(Wizard, TheTimePageKeepsEachChildsLimitsRounded) {
  Family({"Ala", "Bartek"});
  {
    // Bartek's own Wednesday (day 3) limit is saved first, to show it survives the change of child
    // on the time page.
    TKsUserFile f(db() + "users.dat", true);
    f.FindByName("Bartek")->SetDailyLimit(3, 45);
    f.SaveAll();
  }
  auto w = Open();
  // Four presses reach the time page of child 1.
  for (int i = 0; i < 4; ++i) QTest::mouseClick(w->btnNext, Qt::LeftButton);
  ASSERT_EQ(w->CurrentPage(), wpTime);
  TfraAccessTime* fra = w->fraAccessTime;
  fra->rbLimit->click();
  fra->spnDayTime[0]->setText(QStringLiteral("01:07")); // Monday: rounded here too
  fra->spnDayTime[6]->setText(QStringLiteral("02:34"));
  // Leaving the page stores Ala's limits lowered to a multiple of five: 01:07 is 67 minutes and
  // becomes 65, 02:34 is 154 and becomes 150; then Bartek's page loads, whose Monday shows the
  // default 02:00.
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  ASSERT_EQ(w->CurrentPage(), wpContent);
  ASSERT_EQ(w->CurrentChild(), 2);
  EXPECT_EQ(fra->ReadDailyField(3), 45); // Bartek's own Wednesday
  EXPECT_EQ(fra->spnDayTime[0]->text(), QStringLiteral("02:00"));
  const TKsUser ala = w->Slots().User(1);
  EXPECT_TRUE(ala.TimeLimitEnabled());
  EXPECT_EQ(ala.DailyLimit(1), 65);
  EXPECT_EQ(ala.DailyLimit(7), 150);
  // Back on Ala's page the fields show what was stored.
  QTest::mouseClick(w->btnPrev, Qt::LeftButton);
  // Ala's stored 65 minutes now shows as 01:05.
  EXPECT_EQ(fra->spnDayTime[0]->text(), QStringLiteral("01:05"));
}

// ---------------------------------------------------------------- finish

TEST_F(Wizard, FinishReplacesTheChildrenWithNewIds) {
  Family({"Ala", "Bartek"});
  {
    // Bartek's ports and report switch move with him.
    TKsUserFile f(db() + "users.dat", true);
    auto* b = f.FindByName("Bartek");
    // The extension values are saved before the wizard runs, so the finish must carry them to the
    // re-added Bartek.
    b->ExtProperty->PortsToBlock = "21,6667";
    b->ExtProperty->ActivityReportSend = false;
    b->ExtProperty->Save();
  }
  int32_t counter;
  {
    // The append counter is read between Open and Close, as in the checks after the finish.
    TKsUserFile f(db() + "users.dat", true);
    f.Open();
    counter = f.GetAppendCount();
    f.Close();
  }
  const std::string iniBefore = slurp(ini);
  auto w = Open();
  QTest::mouseClick(w->btnChildCountUp, Qt::LeftButton); // three: Ala, Bartek, Dziecko 3
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  w->edtName[2]->setText(QStringLiteral("Celina"));
  w->edtPassword[2]->setText(QStringLiteral("lato"));
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  ASSERT_EQ(w->CurrentPage(), wpContent);
  // Unchecking chats leaves category H out of Ala's blocked set, checked after the finish.
  w->fraContentRestrictions->chbRestrChats->setChecked(false); // Ala may chat
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  // Clicking the exe box adds 2 to Ala's blocked downloads.
  w->chbBlockExe->click(); // Ala: exe now blocked
  while (w->CurrentPage() != wpUpdates) QTest::mouseClick(w->btnNext, Qt::LeftButton);
  w->rbUpdateYes->setChecked(true);
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  QTest::mouseClick(w->btnStart, Qt::LeftButton);
  ASSERT_EQ(w->result(), QDialog::Accepted);

  // The caller's object holds the new set already.
  ASSERT_EQ(users->Count(), 4);
  // The wizard's object holds 4 users already, and a fresh load from disk must agree.
  TKsUserFile f(db() + "users.dat", true);
  ASSERT_EQ(f.Count(), 4);
  EXPECT_EQ(f.GetUser(0)->GetName(), "Tata");
  EXPECT_TRUE(f.GetUser(0)->IsParent());
  EXPECT_TRUE(f.GetUser(0)->CheckPassword("tajne"));
  const char* names[] = {"Ala", "Bartek", "Celina"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    TKsUser* u = f.GetUser(i + 1);
    EXPECT_EQ(u->GetName(), names[i]);
    // Children are added anew, so each takes the next counter value: counter, counter + 1, counter
    // + 2, and the counter ends 3 higher.
    EXPECT_EQ(u->GetId(), counter + i);
    EXPECT_FALSE(u->IsParent());
  }
  f.Open();
  EXPECT_EQ(f.GetAppendCount(), counter + 3);
  f.Close();
  TKsUser* ala = f.GetUser(1);
  EXPECT_FALSE(IsMember(ala->GetBlockedCategories(), 'H'));
  EXPECT_TRUE(IsMember(ala->GetBlockedCategories(), 'P'));
  EXPECT_TRUE(IsMember(ala->GetBlockedDownloads(), 2));
  // Passwords and extension values follow the re-added children, while the new child gets the
  // defaults.
  EXPECT_TRUE(f.GetUser(2)->CheckPassword("Bartekpw"));
  EXPECT_TRUE(f.GetUser(3)->CheckPassword("lato"));
  EXPECT_EQ(f.GetUser(2)->ExtProperty->PortsToBlock, "21,6667");
  EXPECT_FALSE(f.GetUser(2)->ExtProperty->ActivityReportSend);
  EXPECT_EQ(f.GetUser(3)->ExtProperty->PortsToBlock, "");
  EXPECT_TRUE(f.GetUser(3)->ExtProperty->ActivityReportSend);

  // UpdateEnabled alone was written; command 4 went out.
  auto lines = [](std::string t) {
    // Line ends are compared without carriage returns, which the written ini may contain.
    std::erase(t, '\r');
    return t;
  };
  std::string expected = iniBefore;
  // 15 is the length of UpdateEnabled=0.
  expected.replace(expected.find("UpdateEnabled=0"), 15, "UpdateEnabled=1");
  EXPECT_EQ(lines(slurp(ini)), expected);
  // Exactly one message went to the sender, with code 4.
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].Code(), 4);
}

TEST_F(Wizard, TheMainWindowsEntryPointRunsTheWizard) {
  Family({"Ala"});
  users = std::make_unique<TKsUserFile>(db() + "users.dat", true);
  kstest::RecordingStarter starter;
  // dm shares the same user file, so its view can be checked after the run.
  TdmMain dm(*users, starter, sender, inst, ini);
  // Walk the modal wizard once it shows: a new name, then every page, then "Ok".
  bool walked = false;
  // singleShot(0) fires once an event loop runs, here the one the modal wizard starts; the lambda
  // finds the visible wizard among the top-level widgets and drives it.
  QTimer::singleShot(0, [&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* w = dynamic_cast<TfrmSettingsWizard*>(top); w && w->isVisible()) {
        // GoNext takes the same step as the Next button; the first one reaches the single-name
        // page.
        w->GoNext();
        w->edtChildName->setText(QStringLiteral("Ola"));
        while (w->CurrentPage() != wpEnd) w->GoNext();
        w->btnStart->click();
        walked = true;
      }
  });
  EXPECT_TRUE(MainEntryPoints().RunWizard(nullptr));
  EXPECT_TRUE(walked);
  // Both the file on disk and dm's user file hold the renamed child.
  EXPECT_EQ(ChildNames(), std::vector<std::string>{"Ola"});
  ASSERT_NE(dm.Users().GetFirstChild(), nullptr);
  EXPECT_EQ(dm.Users().GetFirstChild()->GetName(), "Ola");
  ASSERT_FALSE(sender.sent.empty());
  EXPECT_EQ(sender.sent.back().Code(), 4);
}

TEST_F(Wizard, NoToUpdatesIsStored) {
  // Updates start on, so that No shows up as a change in the file.
  std::ofstream(ini) << "[Config]\nUpdateEnabled=1\n";
  Family({"Ala"});
  auto w = Open();
  while (w->CurrentPage() != wpUpdates) QTest::mouseClick(w->btnNext, Qt::LeftButton);
  w->rbUpdateNo->setChecked(true);
  QTest::mouseClick(w->btnNext, Qt::LeftButton);
  QTest::mouseClick(w->btnStart, Qt::LeftButton);
  ASSERT_EQ(w->result(), QDialog::Accepted);
  EXPECT_NE(slurp(ini).find("UpdateEnabled=0"), std::string::npos);
  // A fresh settings object reads the stored value back.
  EXPECT_FALSE(TKsHmSettings(ini).UpdateEnabled);
}

TEST_F(Wizard, AWriterKilledDuringTheFinishLeavesOneWholeSet) {
  Family({"Stary1", "Stary2", "Stary3"});
  const std::string file = db() + "users.dat";
  std::mt19937 rng(2024);
  for (int round = 0; round < 30; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        // Alternate between two and four new children, so both are on disk in turn.
        for (uint64_t n = 0;; ++n) {
          TKsUserFile f(file, true);
          // Slots get the default word zzzzz, and each row is a new name with no password.
          TWizardSlots kids("zzzzz");
          const int count = n % 2 ? 4 : 2;
          for (int s = 1; s <= count; ++s) kids.StoreRow(s, {QStringLiteral("Nowy%1").arg(s), QString()});
          // ReplaceChildren writes the first count rows as the file's children, over whatever set
          // is on disk.
          ReplaceChildren(f, kids, count);
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    // One finish takes some milliseconds (each file is flushed): kill within several.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 80000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own in round " << round;
    TKsUserFile check(file, false);
    ASSERT_TRUE(check.LoadAll()) << round;
    // The parent must come first whichever set survived.
    ASSERT_GE(check.Count(), 1);
    EXPECT_EQ(check.GetUser(0)->GetName(), "Tata");
    std::vector<std::string> kids;
    for (int i = 1; i < check.Count(); ++i) kids.push_back(check.GetUser(i)->GetName());
    const bool old = kids == std::vector<std::string>{"Stary1", "Stary2", "Stary3"};
    const bool two = kids == std::vector<std::string>{"Nowy1", "Nowy2"};
    const bool four = kids == std::vector<std::string>{"Nowy1", "Nowy2", "Nowy3", "Nowy4"};
    EXPECT_TRUE(old || two || four) << "round " << round << ": " << kids.size() << " children";
    // Ids stay unique and below the counter.
    check.Open();
    // Every surviving id must be below the append counter, and none may repeat.
    std::set<int32_t> ids;
    for (const auto& u : check.Users) {
      EXPECT_LT(u->GetId(), check.GetAppendCount());
      ids.insert(u->GetId());
    }
    check.Close();
    EXPECT_EQ(ids.size(), check.Users.size());
  }
}

} // namespace
