// Shoots the tray's real windows on the display it is given (Xvfb in the
// tests): the login window with a child selected, the open menu, the
// wrong-password box and a box of tray command 4.
//   kstest_tray_screens OUTDIR
#include "WindowShot.h"
#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "tray/uScreenShot.h"
#include "tray/ufAppBlock.h"
#include "tray/ufMain.h"
#include "ui/uMessageSink.h"
#include "ui/uTrayView.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {

// Answers the tray's requests without a service: scChangeUser gets result 0 and every other
// command code gets -1. Launching reports success without starting anything, and log lines are
// dropped.
class Offline : public ks::TTrayServices {
public:
  // Returning true marks every command as delivered; whether it succeeded is carried only by the
  // result set on `msg`.
  bool SendCommand(ks::TServiceCommand& msg) override {
    msg.SetResult(msg.Code() == ks::scChangeUser ? 0 : -1);
    return true;
  }
  bool Launch(const std::string&, const std::vector<std::string>&, const std::string&) override { return true; }
  void Log(const std::string&) override {}
};

using kstest::settle;
using kstest::shoot;

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kstest_tray_screens OUTDIR\n";
    return 2;
  }
  // Every output name below is appended straight to `out`, so it is built with a trailing slash
  // once here.
  const std::string out = std::string(argv[1]) + "/";
  std::filesystem::create_directories(out);
  // mkdtemp fills in the XXXXXX of `tmpl` in place, so afterwards `tmpl` holds the path of the
  // directory it created; if that fails the run ends with 1 before the environment is touched.
  char tmpl[] = "/tmp/kstray_shots_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::setenv("KESTRIN_ROOT", root.c_str(), 1);
  const std::string inst = root + "/inst/";
  ks::makeDirs(inst + "DB");
  {
    // The braces close the secure file before the registry entry is written and the directory
    // lookup is reset.
    ks::TBWSecureFile f(1252, inst + "DB/users.dat");
    f.CreateNew(1, 1, "");
  }
  // The encoded path of `inst` under the hidden location key is what the directory lookup reads;
  // ResetDirsForTesting then drops any directories worked out earlier, so the next lookups resolve
  // to `inst`.
  ks::Registry().write(ks::Hive::ClassesRoot, ks::HiddenLocationKey(), ks::kDataValue,
                       ks::EncodeValue(inst, ks::LocationKey()));
  ks::ResetDirsForTesting();
  // Holds the id of the child "Ola", whose login window is the one shot below.
  int32_t ola = 0;
  {
    ks::TKsUserFile f(ks::UsersFileName(), true);
    // Three users: a parent with password "a", Ola with "b" and Kuba; Kuba's password string is
    // empty, so SetPassword is skipped and he keeps whatever NewDefaultChild gave him.
    for (auto [name, parent, password] : {std::tuple{"Rodzic", true, "a"}, {"Ola", false, "b"}, {"Kuba", false, ""}}) {
      auto u = ks::NewDefaultChild();
      u->SetName(name);
      u->SetParent(parent);
      if (*password) u->SetPassword(password);
      f.AddUser(std::move(u));
    }
    // The lookup runs after all three AddUser calls, and the scope then ends the user file before
    // Qt starts.
    ola = f.FindByName("Ola")->GetId();
  }

  // The QApplication has to exist before any widget below is built.
  QApplication app(argc, argv);
  Offline services;
  ksui::TSystemTrayView view;
  ks::TTrayOptions o;
  o.session = 1;
  o.noGetUserId = true;
  o.paths = {ks::UsersFileName(), inst + "Kestrin.ini", inst, inst, inst + "Update/"};
  o.edition = 2;
  o.serveChannels = false;
  // The form gets the Offline services, so every command it sends is answered by
  // Offline::SendCommand instead of a running service.
  ks::TfrmMain form(services, view, o);
  std::string error;
  if (!form.Start(&error)) {
    std::cerr << error << "\n";
    return 1;
  }
  // Each shot's result is ANDed in, so one failed shot makes the exit code 1 while the later shots
  // still run.
  bool ok = true;
  form.OpenLogin(ola);
  form.edtPassword->setText("abc");
  ok &= shoot(&form, out + "tray-login.png");
  form.hide();

  view.menu()->popup(QPoint(40, 40));
  ok &= shoot(view.menu(), out + "tray-menu.png");
  view.menu()->hide();

  // The cast to a reference throws std::bad_cast unless the installed sink is a TDialogSink;
  // openBoxes().back() is the most recently posted box, and pressDefault closes it before the next
  // one is posted.
  auto& sink = dynamic_cast<ksui::TDialogSink&>(ksui::messageSink());
  sink.post({ksui::TMsgKind::Error, "Kestrin", QString::fromUtf8("Podane hasło jest nieprawidłowe !"), ksui::TMsgButtons::Ok, false});
  ok &= shoot(sink.openBoxes().back(), out + "tray-wrong-password.png");
  sink.pressDefault();

  // The message goes through form.CarryOut, the way the tray handles command tmMessage, so its box
  // comes from the same sink and is shot the same way.
  ks::TTrayAction a;
  a.command = ks::tmMessage;
  a.caption = "Kestrin - aktualizacja";
  a.text = "Dostępne są nowe listy stron. Zostaną zainstalowane przy następnym uruchomieniu.";
  form.CarryOut(a);
  ok &= shoot(sink.openBoxes().back(), out + "tray-message.png");
  sink.pressDefault();

  // The block dialog, with a long application path.
  {
    ks::TfrmAppBlock block(1);
    block.SetParam(ks::NoticeBytes({"Kuba", "/home/kuba/.local/share/Steam/steamapps/common/Gra Przygodowa/bin/x86_64/gra-przygodowa-launcher", ks::nkOutsideTime}));
    block.PrepareShow();
    block.show();
    ok &= shoot(&block, out + "tray-block-dialog.png");
    block.hide();
  }

  // Extra time: the child's request window, and the parent's window for a request.
  {
    ks::TfrmTimeRequest ask(services);
    ask.edtMessage->setText(QString::fromUtf8("Kończę zadanie z matematyki"));
    ask.show();
    ok &= shoot(&ask, out + "tray-time-request.png");
    ask.hide();
    ks::TfrmTimeAnswer answer(services, {7, 30, "Ola", "Kończę zadanie z matematyki <b>naprawdę</b>"});
    answer.show();
    ok &= shoot(&answer, out + "tray-time-answer.png");
    answer.hide();
  }

  // One warning popup, then three stacked.
  ks::TfrmMain& f = form;
  // Three popups are shown in turn; the pointers to the first and third are kept for the grab that
  // spans them.
  ksui::TPopup* first = f.Popups().Show("Kestrin", QString::fromUtf8("Czas pozostały do wykorzystania: 20 minut"), QColor(255, 0, 0), 60000);
  ok &= shoot(first, out + "tray-popup.png");
  f.Popups().Show("Kestrin", QString::fromUtf8("Czas pozostały do wykorzystania: 5 minut"), QColor(255, 0, 0), 60000);
  ksui::TPopup* third = f.Popups().Show("Kestrin", QString::fromUtf8("Czas pozostały do wykorzystania: 3 minuty"), QColor(255, 0, 0), 60000);
  {
    settle();
    QRect r = first->frameGeometry().united(third->frameGeometry());
    // Window id 0 grabs from the screen itself, so the file holds what the display shows inside
    // the rectangle that spans the first and third popups.
    QPixmap pm = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height());
    const std::string file = out + "tray-popups-stacked.png";
    if (pm.isNull() || !pm.save(QString::fromStdString(file))) {
      std::cerr << "cannot save " << file << "\n";
      ok = false;
    } else {
      std::cout << file << "\n";
    }
  }
  // The popups are closed before the full-screen pattern below, which must cover the whole screen
  // with nothing on top of it.
  f.Popups().CloseAll();

  // A real grab of a known pattern at 50 %: left half red, right half blue.
  {
    // A frameless window covering the primary screen: the parent's background is red, and a child
    // filling the right half is blue.
    QWidget pattern(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    QScreen* scr = QGuiApplication::primaryScreen();
    pattern.setGeometry(scr->geometry());
    pattern.setAutoFillBackground(true);
    auto* right = new QWidget(&pattern);
    right->setGeometry(scr->geometry().width() / 2, 0, scr->geometry().width() / 2, scr->geometry().height());
    QPalette pl = pattern.palette();
    pl.setColor(QPalette::Window, Qt::red);
    pattern.setPalette(pl);
    pl.setColor(QPalette::Window, Qt::blue);
    right->setPalette(pl);
    right->setAutoFillBackground(true);
    pattern.show();
    settle(600);
    ks::TQtScreenGrabber grabber;
    const std::string file = out + "tray-capture-50.jpg";
    std::string err;
    // The capture is read back from disk and checked: its size must equal ShotSize at 50 %, the
    // pixel 10 px in from the top-left must be near red and the one 10 px in from the bottom-right
    // near blue.
    auto taken = ks::CapturePicture(grabber, 50, file, &err);
    QImage back(QString::fromStdString(file));
    const QSize want = ks::ShotSize(scr->geometry().size(), 50);
    // Each channel may differ by less than 40, which leaves room for JPEG compression shifting the
    // colours.
    auto near = [](QColor c, QColor w) {
      return std::abs(c.red() - w.red()) < 40 && std::abs(c.green() - w.green()) < 40 && std::abs(c.blue() - w.blue()) < 40;
    };
    if (!taken || *taken != want || back.size() != want || !near(back.pixelColor(10, 10), Qt::red) ||
        !near(back.pixelColor(want.width() - 10, want.height() - 10), Qt::blue)) {
      std::cerr << "the grab at 50 % is wrong: " << err << "\n";
      ok = false;
    } else {
      std::cout << file << " " << want.width() << "x" << want.height() << "\n";
    }
    pattern.hide();
  }

  // The X screen saver forced on is seen, and off again.
  if (Display* d = XOpenDisplay(nullptr)) {
    ks::TQtScreenGrabber grabber;
    // XSync makes the server carry out the forced change before the grabber is asked about the
    // screen saver.
    XForceScreenSaver(d, ScreenSaverActive);
    XSync(d, False);
    bool seenOn = grabber.SaverRunning();
    XForceScreenSaver(d, ScreenSaverReset);
    XSync(d, False);
    bool seenOff = !grabber.SaverRunning();
    XCloseDisplay(d);
    if (!seenOn || !seenOff) {
      std::cerr << "the screen saver was not seen (on " << seenOn << ", off " << seenOff << ")\n";
      ok = false;
    }
  }

  // The form is shut down before the temporary root is removed.
  form.Shutdown(false);
  std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}
