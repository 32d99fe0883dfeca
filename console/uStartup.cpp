/*
 * Runs the console's start in a fixed order and then the event loop. Rights are settled first,
 * then one copy per login session through the single-instance endpoint, then one copy per computer
 * through a named machine lock, and only then come the splash, the user database, the data module,
 * the main window and the login. Each early step can end the run with its own exit status before
 * any window shows. After the loop the endpoint stops serving, and the main window, the data
 * module and the user database are freed in that order.
 */
#include "console/uStartup.h"

#include "Common/uKsCommon.h"
#include "console/uFeedback.h"
#include "console/udMain.h"
#include "console/ufLoginDlg.h"
#include "console/ufMain.h"
#include "platform/MachineLock.h"
#include "ui/uMessageSink.h"
#include "ui/uSingleInstance.h"

#include <QPointer>
#include <QSplashScreen>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace ks::console {

// Example: "/opt/k/kestrin" gives "Global\BW_KESTRIN"; only the file name counts, so copies
// started from different folders share one lock.
std::string MachineLockName(const std::string& exePath) {
  std::string name = std::filesystem::path(exePath).filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return "Global\\BW_" + name;
}

// A request from any other account gets no answer.
bool InstanceRequestAllowed(uid_t peer, uid_t owner) { return peer == 0 || peer == owner; }

void InstallFatalHandler(TKsUserFile& users, std::function<void(int)> terminate) {
  // The callback can fire whenever the file reports damage; the message goes to standard error and
  // to the message sink before terminate runs.
  users.OnError = [terminate](TBWSecureFile*, const std::string& msg) {
    std::cerr << "kestrin: " << kFatalPrefix << msg << std::endl;
    ksui::messageSink().warning(QString::fromUtf8(kFatalPrefix) + QString::fromStdString(msg));
    terminate(1);
  };
}

namespace {

void LogLine(const std::string& line) { std::cerr << line << std::endl; }

std::string OwnPath(const char* argv0) {
  // Prefers the running image's path as the system reports it; otherwise argv[0] made absolute, or
  // argv[0] as given when that fails.
  if (auto p = ProcessImagePath(::getpid())) return *p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(argv0, ec);
  return ec ? std::string(argv0) : abs.string();
}

long KestrinGroup() {
  // -1 when no group of that name exists.
  if (const group* g = ::getgrnam("kestrin")) return static_cast<long>(g->gr_gid);
  return -1;
}

} // namespace

int RunConsole(int& argc, char** argv) {
  TKestrinApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrin"));
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string exe = OwnPath(argv[0]);
  const bool root = ::geteuid() == 0;
  auto& sink = ksui::messageSink();

  // 1. Rights: the console writes the suite's data itself, or asks the service to
  // start a copy that can.
  TServiceCommandSender channel;
  TBusyCommandSender sender(channel);
  const TRightsPaths paths = InstallationRightsPaths();
  const bool hasRights = HasConsoleRights(paths);
  const bool runBySvc = HasRunBySvcSwitch(args);
  // Without rights, each of the three paths that cannot be written is logged.
  if (!hasRights)
    for (const auto& p : {paths.UsersFile, paths.SettingsFile, paths.LogDir})
      if (!CanWritePath(p)) LogLine("kestrin: no write access to " + p);
  if (!hasRights && runBySvc) LogLine("kestrin: " + NoRightsText(exe));
  TRightsOutcome rights = DecideRights(hasRights, runBySvc, exe, sender, sink);
  // When the rights step does not let this copy go on, its exit status becomes the program's.
  if (!rights.Proceed) return rights.ExitCode;

  // 2. One copy per login session: a second one brings the first forward.
  auto sessions = MakeSessionProvider();
  auto getEnv = [](const char* n) -> const char* { return std::getenv(n); };
  auto sid = ConsoleSession(*sessions, root, getEnv);
  // A root console's endpoint belongs to the session's user when the session is known, so that
  // user's second copy reaches it; otherwise the real uid owns it.
  uid_t owner = ::getuid();
  if (root && sid)
    if (auto info = sessions->Find(*sid)) owner = info->uid;
  ksui::TSingleInstance instance(ksui::instanceEndpoint("kestrin", sid.value_or(0), owner));
  // Forwarded means a first copy took the request, so this one quits with 0; Failed only logs and
  // the start goes on.
  switch (instance.claim(kComeForwardRequest)) {
  case ksui::TSingleInstance::Claim::Forwarded: return 0;
  case ksui::TSingleInstance::Claim::Failed: LogLine("kestrin: the session's single-instance endpoint is unusable"); break;
  case ksui::TSingleInstance::Claim::First: break;
  }

  // 3. One copy per computer.
  const std::string lockName = MachineLockName(exe);
  auto machineLock = MachineLock::tryAcquire(lockName, 0660, KestrinGroup());
  // Without the lock, a lock held by another process warns the user and ends the program, while a
  // lock file that cannot be opened is only logged.
  if (!machineLock) {
    if (MachineLock::isHeld(lockName)) {
      LogLine(std::string("kestrin: ") + kOtherUserText);
      sink.warning(QString::fromUtf8(kOtherUserText));
      return 0;
    }
    LogLine("kestrin: cannot open the lock file " + MachineLock::lockPath(lockName).string());
  }

  // 4. Splash.
  InitResources();
  QSplashScreen splash(QPixmap(QStringLiteral(":/console/splash.png")));
  splash.setObjectName(QStringLiteral("frmSplash"));
  splash.setAccessibleName(QStringLiteral("Kestrin"));
  splash.show();
  // Repaint and processEvents make the splash visible before the slow steps that follow.
  splash.repaint();
  QApplication::processEvents();

  // 5. The user database; a damaged file ends the program at any moment.
  auto users = std::make_unique<TKsUserFile>(DbDir() + "users.dat", false);
  // _exit skips destructors and atexit handlers, so standard error is flushed by hand first.
  InstallFatalHandler(*users, [](int code) {
    std::cerr.flush();
    ::_exit(code);
  });
  // A failed load ends with status 1 before any window is made.
  if (!users->LoadAll()) return 1;

  // 6. Data module and main window.
  auto launcher = MakeLauncher(*sessions);
  TSessionStarter starter(*sessions, *launcher, root, getEnv);
  starter.Log = LogLine;
  const std::string exeDir = std::filesystem::path(exe).parent_path().string() + "/";
  auto dm = std::make_unique<TdmMain>(*users, starter, channel, exeDir);
  auto frmMain = std::make_unique<TfrmMain>(*dm);
  // QPointer becomes null once the main window is destroyed, so a late request does nothing.
  QPointer<TfrmMain> mainPtr(frmMain.get());
  // Only an allowed peer sending the exact request is served; ComeForward is queued onto the
  // application's event loop, and an empty answer refuses.
  instance.serve([owner, mainPtr](const PeerCred& peer, const std::string& text) -> std::string {
    if (!InstanceRequestAllowed(peer.uid, owner) || text != kComeForwardRequest) return {};
    QMetaObject::invokeMethod(
        qApp,
        [mainPtr] {
          if (mainPtr) mainPtr->ComeForward();
        },
        Qt::QueuedConnection);
    return "ok";
  });

  // 7. Login.
  bool loggedIn = false;
  // An exception from the login dialog is shown and counts as not logged in.
  try {
    loggedIn = ksui::ShowFormModal<TfrmLoginDlg>(*users, dm->Credentials());
  } catch (...) {
    TKestrinApplication::ShowException();
  }
  if (!loggedIn) {
    instance.stop();
    return 0;
  }

  // 8. Run.
  splash.finish(frmMain.get());
  frmMain->show();
  int status = QApplication::exec();
  instance.stop();
  RemoveNotedFiles();
  // Freed in reverse order of creation: the window uses the data module, which uses the user
  // database.
  frmMain.reset();
  dm.reset();
  users.reset();
  return status;
}

} // namespace ks::console
