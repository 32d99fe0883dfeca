// kshelper: opens the suite's help at a topic, or a web address in the default
// browser, for the other programs; one copy per session keeps the help window.
//   kshelper "/showhelp:FILE::/TOPIC" | "/showurl:ADDRESS" | /quit
#include "helper/uKsHelperText.h"
#include "helper/ufKsHelperMain.h"
#include "platform/Ipc.h"
#include "ui/uSingleInstance.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr const char* kAppId = "{F08D4CB2-A448-4CCE-83E6-5C3D82F497EC}";

int gSignalFds[2] = {-1, -1};

void onTerm(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(gSignalFds[0], &c, 1);
}

} // namespace

int main(int argc, char** argv) {
  std::string text = ks::HelperCommandText(std::vector<std::string>(argv, argv + argc));

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gSignalFds) == 0) {
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  }

  ksui::TSingleInstance instance(ksui::instanceEndpoint(kAppId, ks::currentSessionId(), ::geteuid()));
  switch (instance.claim(text)) {
  case ksui::TSingleInstance::Claim::Forwarded: return 0; // the first copy handles it
  case ksui::TSingleInstance::Claim::Failed:
    std::fprintf(stderr, "kshelper: the running copy does not answer; handling the request here\n");
    break;
  case ksui::TSingleInstance::Claim::First: break;
  }

  // Without a display the toolkit would abort: say so instead.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "kshelper: brak ekranu (DISPLAY nie jest ustawione)\n");
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kshelper"));
  QApplication::setQuitOnLastWindowClosed(false); // closing the help window does not end the program

  // The end of the session (SIGTERM) ends the program through the event loop;
  // a signal that comes before the loop runs waits in the pipe.
  if (gSignalFds[1] >= 0) {
    auto* notifier = new QSocketNotifier(gSignalFds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
  }

  ks::TfrmKsHelperMain frmMain;
  QObject::connect(&frmMain, &ks::TfrmKsHelperMain::QuitRequested, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  instance.serve([&frmMain](const ks::PeerCred&, const std::string& forwarded) {
    QMetaObject::invokeMethod(&frmMain, [&frmMain, forwarded] { frmMain.HandleText(forwarded); },
                              Qt::QueuedConnection);
    return std::string("1");
  });
  QMetaObject::invokeMethod(&frmMain, [&frmMain, text] { frmMain.HandleText(text); }, Qt::QueuedConnection);
  int rc = app.exec();
  instance.stop();
  return rc;
}
