// ksupdate: the updater. Interactive, a window with the run's log; with /AUTO
// (the service's start, as the system account, without a display) a core
// application that runs once when due and ends, its log in "updates.log" and
// the journal and the script's messages at the active session's tray.
#include "Common/BWShareMem.h"
#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uKsRights.h"
#include "Common/uTrayMessage.h"
#include "platform/MachineLock.h"
#include "platform/Sessions.h"
#include "ui/uMessageSink.h"
#include "ui/uSingleInstance.h"
#include "update/uKsUpdater.h"
#include "update/ufMain.h"

#include <grp.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

namespace {

using namespace ks;

constexpr const char* kComeForward = "ksupdate:show";

std::string OwnPath(const char* argv0) {
  if (auto p = ProcessImagePath(::getpid())) return *p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(argv0, ec);
  return ec ? std::string(argv0) : abs.string();
}

std::string MachineLockName(const std::string& exePath) {
  std::string name = std::filesystem::path(exePath).filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return "Global\\BW_" + name;
}

long KestrinGroup() {
  if (const group* g = ::getgrnam("kestrin")) return static_cast<long>(g->gr_gid);
  return -1;
}

void Journal(int priority, const std::string& text) {
  sd_journal_print(priority, "ksupdate: %s", text.c_str());
  std::cerr << "ksupdate: " << text << std::endl;
}

// A script's message for the person at the computer: the active console
// session's tray shows it (command 4).
void ToTray(const std::string& text) {
  auto sessions = MakeSessionProvider();
  SessionId s = sessions->ActiveConsoleSession();
  if (s == 0) {
    Journal(LOG_WARNING, "no active session for the message");
    return;
  }
  auto msg = BuildTrayMessage(tmMessage, TrayTextDataOf(kUpdCaption, text));
  TBWShareMemClient c(kTrayMessageSize, TrayChannelName(s), s);
  c.WaitTime = kTrayMessageWait;
  if (!c.Transact(msg.data(), kTrayMessageSize)) Journal(LOG_WARNING, "the session's tray did not take the message");
}

int RunAuto(int argc, char** argv, const std::string& exe) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QString::fromUtf8(kUpdCaption));
  auto lock = MachineLock::tryAcquire(MachineLockName(exe), 0660, KestrinGroup());
  if (!lock) return 0;
  TKsUpdaterEnv env;
  env.OnLog = [](const std::string&, const std::string& message) { Journal(LOG_INFO, message); };
  env.OnScriptMessage = [](bool isError, const std::string& text) {
    Journal(isError ? LOG_ERR : LOG_NOTICE, text);
    ToTray(text);
  };
  TKsUpdater updater(true, std::move(env));
  int status = 0;
  QTimer timAutoUpdate;
  timAutoUpdate.setObjectName(QStringLiteral("timAutoUpdate"));
  timAutoUpdate.setInterval(1000);
  QObject::connect(&timAutoUpdate, &QTimer::timeout, &app, [&] {
    timAutoUpdate.stop();
    if (updater.IsDue()) status = updater.Run() == TUpdRunResult::Failed ? 1 : 0;
    QCoreApplication::exit(status);
  });
  timAutoUpdate.start();
  return QCoreApplication::exec();
}

int RunInteractive(int argc, char** argv, const std::string& exe) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(kUpdCaption));
  QApplication::setApplicationDisplayName(QString::fromUtf8(kUpdCaption));
  // A window minimised to the tray keeps the program running.
  QApplication::setQuitOnLastWindowClosed(true);
  auto& sink = ksui::messageSink();

  // One copy per login session: a second start brings the first forward.
  auto sessions = MakeSessionProvider();
  auto sid = sessions->SessionOfProcess(::getpid());
  const uid_t owner = ::getuid();
  ksui::TSingleInstance instance(ksui::instanceEndpoint("ksupdate", sid.value_or(0), owner));
  switch (instance.claim(kComeForward)) {
  case ksui::TSingleInstance::Claim::Forwarded: return 0;
  case ksui::TSingleInstance::Claim::Failed: std::cerr << "ksupdate: the session's single-instance endpoint is unusable\n"; break;
  case ksui::TSingleInstance::Claim::First: break;
  }
  // One run per computer.
  auto lock = MachineLock::tryAcquire(MachineLockName(exe), 0660, KestrinGroup());
  if (!lock) return 0;

  // A run writes UpdateDir, DbDir and the settings.
  for (const auto& p : {UpdateDir(), DbDir(), DefaultSettingsFileName()}) {
    if (MayWrite(p)) continue;
    std::cerr << "ksupdate: no write access to " << p << "\n";
    ksui::TMessage m;
    m.kind = ksui::TMsgKind::Error;
    m.caption = QStringLiteral("Kestrin - Błąd");
    m.text = QString::fromStdString("Program: " + exe + " Brak uprawnień systemowych");
    sink.ask(m);
    return 1;
  }

  ks::TfrmMain frmMain(TKsUpdaterEnv{}, sink);
  QPointer<ks::TfrmMain> mainPtr(&frmMain);
  instance.serve([owner, mainPtr](const PeerCred& peer, const std::string& text) -> std::string {
    if ((peer.uid != 0 && peer.uid != owner) || text != kComeForward) return {};
    QMetaObject::invokeMethod(
        qApp,
        [mainPtr] {
          if (mainPtr) mainPtr->ComeForward();
        },
        Qt::QueuedConnection);
    return "ok";
  });
  frmMain.show();
  int status = QApplication::exec();
  instance.stop();
  return status;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ks::InitKestrinProgram();
  const std::string exe = OwnPath(argv[0]);
  if (ks::HasAutoSwitch(args)) return RunAuto(argc, argv, exe);
  // Without a display the toolkit would abort: one clear line instead.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if ((!platform || !*platform) && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::cerr << "ksupdate: no display (DISPLAY is not set); unattended runs take /AUTO\n";
    return 1;
  }
  return RunInteractive(argc, argv, exe);
}
