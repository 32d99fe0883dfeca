// kssrv: the filtering service. Runs in the foreground under the service manager;
// "/install" and "/uninstall" write and remove its unit, "/stop:kssrv" stops the
// running instance.
#include "Common/uKsCommon.h"
#include "platform/Root.h"
#include "platform/ServiceHost.h"
#include "service/uKestrinService.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// ASCII lowering; each char passes through unsigned char because std::tolower on a negative value
// is undefined.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Prints the unit path to stdout on success or the error to stderr, and returns the exit code 0 or
// 1.
int install() {
  ks::UnitSpec spec;
  spec.name = ks::kServiceUnitName;
  spec.description = std::string(ks::kServiceDisplayName) + " - " + ks::kServiceDescription;
  spec.execStart = ks::exePath();
  std::string root = ks::installRoot().string();
  if (root != "/") spec.environment.push_back("KESTRIN_ROOT=" + root);
  std::string err;
  if (!ks::installUnit(spec, &err)) {
    std::fprintf(stderr, "kssrv: cannot install %s%s.service: %s\n", ks::unitDir().c_str(), spec.name.c_str(),
                 err.c_str());
    return 1;
  }
  std::printf("kssrv: installed %s%s.service\n", ks::unitDir().c_str(), spec.name.c_str());
  return 0;
}

int uninstall() {
  std::string err;
  // The packet-filter table goes with the service (it outlives a crash on purpose).
  if (ks::TBackstop::Wanted()) {
    auto table = ks::MakePacketFilter();
    // Removing the table is best effort: a failure is printed but the unit is still removed, and
    // err is cleared so this text does not join the unit's error message.
    if (table->Exists() && !table->Remove(&err))
      std::fprintf(stderr, "kssrv: cannot remove the packet-filter table: %s\n", err.c_str());
    err.clear();
  }
  if (!ks::uninstallUnit(ks::kServiceUnitName, &err)) {
    std::fprintf(stderr, "kssrv: cannot remove %s%s.service: %s\n", ks::unitDir().c_str(), ks::kServiceUnitName,
                 err.c_str());
    return 1;
  }
  std::printf("kssrv: removed %s%s.service\n", ks::unitDir().c_str(), ks::kServiceUnitName);
  return 0;
}

int stopRunning() {
  // Waits up to 20 seconds; a service that was not running also counts as success, exit code 0.
  switch (ks::stopInstance(ks::kServiceUnitName, std::chrono::seconds(20))) {
  case ks::StopResult::Stopped:
    std::printf("kssrv: stopped\n");
    return 0;
  case ks::StopResult::NotRunning:
    std::printf("kssrv: not running\n");
    return 0;
  case ks::StopResult::Failed:
    break;
  }
  std::fprintf(stderr, "kssrv: the running service did not stop\n");
  return 1;
}

int run(int argc, char** argv) {
  // Stop signals are taken through a descriptor on the main thread; every thread
  // started from here on inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // Blocking must come before the Qt application and the service start threads; an unblocked
  // thread could receive SIGTERM with its default action and end the process before signalfd
  // reports it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Non-blocking so the drain loop in the handler stops once no signal is queued.
  int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigFd < 0) {
    ks::alert("Kestrin", "kssrv: cannot watch for stop signals");
    return 1;
  }

  QCoreApplication app(argc, argv);
  ks::InitKestrinProgram();
  // acquire returns null when the lock cannot be taken, and the message names both causes.
  auto instance = ks::InstanceLock::acquire(ks::kServiceUnitName);
  if (!instance) {
    ks::alert("Kestrin", "kssrv: the service is already running (or " + ks::ipcRunDir() + " is not writable)");
    return 1;
  }

  ks::TKestrinService service;
  bool started = false;
  service.NtServiceStart(started);
  if (!started) return 1;

  QSocketNotifier notifier(sigFd, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo si;
    // Reads every queued siginfo so the notifier stops reporting the descriptor readable; SIGTERM,
    // SIGINT and SIGHUP are handled alike.
    while (::read(sigFd, &si, sizeof si) == sizeof si) {
    }
    ks::notifyStopping();
    bool stopped = false;
    service.NtServiceStop(stopped);
    // Ends app.exec() below, after which the common cleanup runs.
    QCoreApplication::exit(0);
  });

  ks::notifyReady();
  int rc = app.exec();
  // notifyStopping and StopWork run here even after the signal handler, so both are reached
  // however the event loop ended.
  ks::notifyStopping();
  service.StopWork();
  ::close(sigFd);
  return rc;
}

} // namespace

int main(int argc, char** argv) {
  // With arguments, exactly one is accepted, matched case-insensitively in slash or dash form;
  // anything else prints usage and exits with 2, while no argument runs the service.
  if (argc > 1) {
    std::string a = lower(argv[1]);
    if (argc == 2 && (a == "/install" || a == "--install")) return install();
    if (argc == 2 && (a == "/uninstall" || a == "--uninstall")) return uninstall();
    if (argc == 2 && (a == "/stop:kssrv" || a == "--stop")) return stopRunning();
    std::fprintf(stderr, "usage: kssrv [/install | /uninstall | /stop:kssrv]\n");
    return 2;
  }
  return run(argc, argv);
}
