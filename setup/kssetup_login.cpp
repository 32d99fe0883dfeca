// kssetup-login [--screenshot FILE] DBDIR: the parent login dialog for the setup
// library, which has no Qt of its own. Exit status 0 after a right password,
// 1 when cancelled, 2 when the user file cannot be read. --screenshot saves a
// picture of the dialog and ends as cancelled (2 when it cannot be saved).
#include "Common/uKsCommon.h"
#include "setup/ufParentLogin.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = app.arguments();
  args.removeFirst();
  QString shot;
  if (args.size() >= 2 && args[0] == "--screenshot") {
    shot = args[1];
    args = args.mid(2);
  }
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: kssetup-login [--screenshot FILE] DBDIR\n");
    return 2;
  }
  try {
    ks::setup::TParentLogin login(args[0].toStdString(), [](const std::string& caption, const std::string& text) {
      QMessageBox box(QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text),
                      QMessageBox::Ok);
      box.setWindowFlag(Qt::WindowStaysOnTopHint);
      box.exec();
    });
    ks::setup::TfrmParentLogin form(login, ks::GetEdition());
    form.CenterOnScreen();
    if (!shot.isEmpty()) {
      form.show();
      bool saved = false;
      QTimer::singleShot(0, &form, [&] {
        saved = form.grab().save(shot, "PNG");
        form.reject();
        if (!saved) std::fprintf(stderr, "kssetup-login: cannot save %s\n", shot.toLocal8Bit().constData());
      });
      form.exec();
      return saved ? 1 : 2;
    }
    return form.exec() == QDialog::Accepted && login.LoggedIn() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kssetup-login: %s\n", e.what());
    return 2;
  }
}
