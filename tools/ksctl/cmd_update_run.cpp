// ksctl update run [--auto]: an update run of the updater in a terminal, with
// its settings and its log, through the running service.
#include "Command.h"

#include "update/uKsUpdater.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace ksctl {
namespace {

std::string ReadLine(bool hidden) {
  termios old{};
  bool tty = hidden && ::isatty(0) && ::tcgetattr(0, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(0, TCSANOW, &old);
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int UpdateRun(Args& a) {
  const bool autoMode = a.flag("--auto");
  a.done();
  ks::TKsUpdaterEnv env;
  env.OnLog = [](const std::string& line, const std::string&) { std::cout << line << std::endl; };
  env.OnScriptMessage = [](bool isError, const std::string& text) {
    std::cerr << (isError ? "Błąd: " : "Komunikat: ") << text << std::endl;
  };
  // The proxy asks for credentials only where someone can type them.
  if (::isatty(0) && ::isatty(2)) {
    env.ProxyPrompt = [](std::string& user, std::string& password) {
      std::cerr << "Połącz z serwerem proxy\nNazwa użytkownika: " << std::flush;
      std::string u = ReadLine(false);
      if (u.empty()) return false;
      std::cerr << "Hasło: " << std::flush;
      password = ReadLine(true);
      user = u;
      return true;
    };
  }
  ks::TKsUpdater updater(autoMode, std::move(env));
  if (autoMode && !updater.IsDue()) {
    std::cout << "Aktualizacja nie jest jeszcze potrzebna" << std::endl;
    return 0;
  }
  return updater.Run() == ks::TUpdRunResult::Failed ? 1 : 0;
}

Registration regRun("update run", "update run [--auto]", UpdateRun);

} // namespace
} // namespace ksctl
