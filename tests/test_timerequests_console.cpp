// The console's "Prośby o czas" list and the badge on a child's picture (offscreen).
#include "DataFixture.h"
#include "TestFamily.h"
#include "QtOffscreen.h"

#include "Common/uFilterRecord.h"
#include "console/udMain.h"
#include "console/ufraTimeRequests.h"
#include "console/umChildInfoTabs.h"

#include <fstream>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>

using namespace ks;
using namespace ks::console;

namespace {

// One offscreen Qt application serves every widget test in this file.
[[maybe_unused]] auto* const qtEnv = kstest::UseQtOffscreen<TKestrinApplication>("test_timerequests_console");

// Records each command instead of reaching a service and answers with `result`, so a test can
// inspect the bytes sent and choose the service's reply.
class FakeSender : public TCommandSender {
public:
  int32_t Send(TServiceCommand& msg) override {
    sent.push_back(msg);
    return result;
  }
  std::vector<TServiceCommand> sent;
  int32_t result = tcmd::arDone;
};

// A fixed day, so the tests do not depend on the date they run.
const int kToday = dayNumber(2026, 12, 14);

class ConsoleTimeRequests : public kstest::InstallFixture {
protected:
  TTimeRequest add(int32_t child, int day, int minutes, const std::string& message,
                   TRequestState state = TRequestState::Open) {
    TTimeRequest r;
    r.ChildId = child;
    r.Day = day;
    r.Minutes = minutes;
    r.Message = message;
    r.State = state;
    // Asked is a day number plus a fraction of a day, so 0.5 is noon and the list shows "12:00".
    r.Asked = day + 0.5;
    EXPECT_TRUE(TKsRequestFile().Add(r));
    return r;
  }
  FakeSender sender;
};

TEST_F(ConsoleTimeRequests, ListShowsTheChildsOpenRequestsAndAnswersThem) {
  add(5, kToday - 1, 15, "wczoraj");                     // expired at midnight
  add(5, kToday, 30, "<b>Proszę</b>");                   // open
  add(6, kToday, 60, "brat");                            // another child
  add(5, kToday, 15, "", TRequestState::Refused);        // answered
  TTimeRequest second = add(5, kToday, 60, "i jeszcze"); // open
  // Yesterday's open request has expired and the refused one is answered, so child 5 counts 2 open
  // requests and child 6 counts 1.
  EXPECT_EQ(OpenRequestCounts(TKsRequestFile().LoadAll(), kToday), (std::map<int32_t, int>{{5, 2}, {6, 1}}));

  TfraTimeRequests fra(sender);
  int answered = 0;
  fra.OnAnswered = [&] { ++answered; };
  fra.SetChild(5, kToday);
  ASSERT_EQ(fra.lvRequests->rowCount(), 2);
  EXPECT_EQ(fra.lvRequests->item(0, 0)->text(), "12:00");
  EXPECT_EQ(fra.lvRequests->item(0, 2)->text(), "<b>Proszę</b>"); // plain text
  EXPECT_EQ(fra.lblCaption->text(), "Prośby o czas");
  // The spin box takes the minutes of the selected request, the first row's 30.
  EXPECT_EQ(fra.edtMinutes->value(), 30);
  EXPECT_TRUE(fra.btnGrant->isEnabled());

  // Minutes changed before "Zgoda".
  fra.edtMinutes->setValue(45);
  fra.btnGrant->click();
  ASSERT_EQ(sender.sent.size(), 1u);
  const TServiceCommand& g = sender.sent[0];
  EXPECT_EQ(g.Code(), scAnswerTime);
  // The parameter is the request id: "<b>Proszę</b>" was the second request stored, so its id is
  // 2.
  EXPECT_EQ(g.Param(), 2u);
  EXPECT_EQ(GetU32(g.Bytes.data() + cmsg::Data, tcmd::Action), tcmd::aaGrantMinutes);
  EXPECT_EQ(GetU32(g.Bytes.data() + cmsg::Data, tcmd::Minutes), 45u);
  EXPECT_EQ(fra.lblResult->text(), "Zapisano.");
  EXPECT_EQ(answered, 1);

  // "Odmowa" on the second one; the service's refusal is shown and nothing is counted.
  fra.lvRequests->selectRow(1);
  // Selecting another row loads its minutes, 60.
  EXPECT_EQ(fra.edtMinutes->value(), 60);
  sender.result = tcmd::arNotAllowed;
  fra.btnRefuse->click();
  ASSERT_EQ(sender.sent.size(), 2u);
  EXPECT_EQ(sender.sent[1].Param(), static_cast<uint32_t>(second.Id));
  EXPECT_EQ(GetU32(sender.sent[1].Bytes.data() + cmsg::Data, tcmd::Action), tcmd::aaRefuse);
  EXPECT_EQ(fra.lblResult->text(), "Brak uprawnień: dodatkowy czas może przyznać tylko rodzic.");
  // A refusal from the service does not call OnAnswered, so the count stays at 1.
  EXPECT_EQ(answered, 1);

  // A child without requests: nothing to answer.
  fra.SetChild(7, kToday);
  EXPECT_EQ(fra.lvRequests->rowCount(), 0);
  EXPECT_FALSE(fra.btnGrant->isEnabled());
  EXPECT_FALSE(fra.btnRefuse->isEnabled());
}

TEST_F(ConsoleTimeRequests, GrantWithoutRequestAndMinutesOutOfRange) {
  TTimeRequestList list(sender);
  list.Load(5, kToday);
  // Minutes out of range are rejected in the list itself, so nothing reaches the sender.
  EXPECT_EQ(list.GrantWithoutRequest(0), tcmd::arBadMinutes);
  EXPECT_EQ(list.Grant(1, 241), tcmd::arBadMinutes);
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_EQ(list.GrantWithoutRequest(20), tcmd::arDone);
  ASSERT_EQ(sender.sent.size(), 1u);
  // A grant with no request goes out with parameter 0, and the child is named by the profile id
  // instead.
  EXPECT_EQ(sender.sent[0].Param(), 0u);
  EXPECT_EQ(sender.sent[0].ProfileId(), 5);
}

// Starts no program and reports success.
struct NoStarter : TProgramStarter {
  bool Start(const std::string&, const std::vector<std::string>&) override { return true; }
};

TEST_F(ConsoleTimeRequests, TheChildTabsGetThePageAndTheBadges) {
  const std::vector<int32_t> ids = kstest::MakeTestFamily(db() + "users.dat", {{"Ola", ""}, {"Kuba", ""}});
  const std::string ini = tmp.str() + "/Kestrin.ini";
  std::ofstream(ini) << "[Settings]\n";
  makeDirs(LogDir());
  makeDirs(ScrShootDir());
  add(ids[1], kToday, 30, "Kuba prosi");
  TKsUserFile users(db() + "users.dat", true);
  NoStarter starter;
  TdmMain dm(users, starter, sender, "/k/", ini);
  TfraChildInfoTabs tabs(dm);
  // The tabs count open requests for a fixed day, so Kuba's request of kToday is still open.
  tabs.Today = [] { return kToday; };
  TfraTimeRequests* fra = AttachTimeRequests(tabs, dm);
  tabs.resize(900, 600);
  tabs.Rebuild();
  int page = -1;
  for (int i = 0; i < tabs.pcDay->count(); ++i)
    if (tabs.pcDay->tabText(i) == "Prośby o czas") page = i;
  ASSERT_GE(page, 0);
  EXPECT_EQ(tabs.pcDay->widget(page), fra);
  // At least three child tabs are expected here.
  ASSERT_GE(tabs.tcChildren->count(), 3);
  // Ola's tab first: her list is empty; Kuba's tab carries the badge and shows his request.
  EXPECT_EQ(fra->lvRequests->rowCount(), 0);
  // Inside the badge's disc, right of its number.
  auto topRight = [&](int tab) {
    QIcon icon = tabs.tcChildren->tabIcon(tab);
    if (icon.availableSizes().isEmpty()) return QColor();
    QImage img = icon.pixmap(icon.availableSizes().first()).toImage();
    const int d = std::max(14, std::min(img.width(), img.height()) / 3);
    const QRect r(img.width() - d - 1, 1, d, d);
    return img.pixelColor(r.center().x() + d / 4, r.center().y());
  };
  tabs.tcChildren->setCurrentIndex(1);
  ASSERT_EQ(fra->lvRequests->rowCount(), 1);
  EXPECT_EQ(fra->lvRequests->item(0, 2)->text(), "Kuba prosi");
  const QColor badged = topRight(1), plain = topRight(0);
  EXPECT_GT(badged.red(), 150);
  EXPECT_LT(badged.green(), 100);
  EXPECT_NE(badged, plain);
}

TEST(ConsoleBadge, DrawnOnlyWhileRequestsWait) {
  QPixmap pic(48, 48);
  pic.fill(Qt::white);
  // With no waiting requests the picture comes back pixel for pixel.
  EXPECT_EQ(WithRequestBadge(pic, 0).toImage(), pic.toImage());
  QImage badged = WithRequestBadge(pic, 2).toImage();
  ASSERT_EQ(badged.size(), pic.size());
  // On a 48-pixel picture this samples x = 48-8-1-5 = 34, y = 8.
  const QColor corner = badged.pixelColor(48 - 16 / 2 - 1 - 5, 5 + 3); // inside the red disc, off its number
  EXPECT_GT(corner.red(), 150);
  EXPECT_LT(corner.green(), 100);
  EXPECT_EQ(badged.pixelColor(5, 40), QColor(Qt::white)); // the picture itself unchanged
}

} // namespace
