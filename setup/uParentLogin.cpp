/*
 * Loads the parent accounts from users.dat once and checks a password for a chosen one.
 * TerminalLogin drives the same object from a terminal. The file is read and closed inside the
 * constructor, so later checks use the records in memory. Indices passed to Ok are positions in
 * Names(), and Index_ maps them back to positions in the file.
 */
#include "setup/uParentLogin.h"

#include "Common/KsError.h"
#include "Common/uUser.h"
#include "platform/Root.h"
#include "platform/Text.h"
#include "setup/uSetupLogic.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace ks::setup {

// Any read error goes through the report and is then thrown out of OpenReadOnly or LoadAll, so the
// constructor fails rather than leaving an empty list.
TParentLogin::TParentLogin(const std::string& dbDir, TMessageSink sink) : Sink_(std::move(sink)) {
  if (dbDir.empty()) throw EKsError("users.dat: no database folder given");
  Users_ = std::make_unique<TKsUserFile>(withSlash(dbDir) + "users.dat", false);
  Users_->OnError = [](TBWSecureFile*, const std::string& msg) {
    ReportUserFileError(msg);
    throw EKsError(msg);
  };
  Users_->OpenReadOnly();
  Users_->LoadAll();
  Users_->Close();
  for (int i = 0; i < Users_->Count(); ++i) {
    const TKsUser* u = Users_->GetUser(i);
    if (!u->IsParent()) continue;
    // Preselected_ is a position in Names_, not a file index. For example, with parents at file
    // positions 2 and 5 and Id 0 at position 5, Preselected_ is 1.
    if (u->GetId() == 0 && Preselected_ < 0) Preselected_ = static_cast<int>(Names_.size());
    Index_.push_back(i);
    Names_.push_back(u->GetName());
  }
  if (Preselected_ < 0 && !Names_.empty()) Preselected_ = 0;
}

TParentLogin::~TParentLogin() = default;

bool TParentLogin::Ok(int index, const std::string& password) {
  // An index outside 0..size-1, including the -1 left by an empty list, finds no user and is
  // treated as a wrong password.
  const TKsUser* u = index >= 0 && index < static_cast<int>(Index_.size()) ? Users_->GetUser(Index_[index]) : nullptr;
  if (u && u->CheckPassword(utf8Lower(password))) {
    LoggedIn_ = true;
    return true;
  }
  if (Sink_) Sink_(kMessageCaption, kWrongPassword);
  return false;
}

namespace {
// Writes until every byte is out and retries on EINTR. On any other error the rest is dropped
// silently.
void Put(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// One line; false at the end of input.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (c == 4) return false; // Ctrl-D read raw
    if (c != '\r') line += c;
  }
}

// The password without echo; the terminal is restored afterwards.
bool ReadSecret(int in, int out, std::string& line) {
  termios old{};
  bool tty = ::tcgetattr(in, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Echo is turned off but ECHONL is on, so pressing Enter still moves to a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(in, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(in, line);
  if (tty) ::tcsetattr(in, TCSAFLUSH, &old);
  // At end of input no newline was echoed, so one is written to keep later output off the prompt
  // line.
  if (!ok) Put(out, "\n");
  return ok;
}
} // namespace

bool TerminalLogin(TParentLogin& login, int in, int out) {
  Put(out, std::string(kLoginCaption) + "\n");
  const auto& names = login.Names();
  for (size_t i = 0; i < names.size(); ++i) Put(out, "  " + std::to_string(i + 1) + ". " + names[i] + "\n");
  int chosen = login.Preselected();
  std::string line;
  if (names.size() > 1) {
    for (;;) {
      Put(out, "Identyfikator: [" + std::to_string(chosen + 1) + "] ");
      if (!ReadLine(in, line)) return false;
      line = trim(line);
      if (line.empty()) break;
      int n = 0;
      // Allowing at most three digits keeps stoi far from overflow. With two names, "2" selects
      // the second. Any other text is matched against the names ignoring case, and if nothing
      // matches the prompt repeats.
      bool number = line.find_first_not_of("0123456789") == std::string::npos && line.size() < 4;
      if (number) n = std::stoi(line);
      if (number && n >= 1 && n <= static_cast<int>(names.size())) {
        chosen = n - 1;
        break;
      }
      for (size_t i = 0; i < names.size(); ++i)
        if (utf8IEquals(names[i], line)) chosen = static_cast<int>(i), number = true;
      if (number && chosen >= 0) break;
    }
  } else if (names.size() == 1) {
    Put(out, "Identyfikator: " + names[0] + "\n");
  }
  for (;;) {
    Put(out, "Hasło: ");
    if (!ReadSecret(in, out, line)) return false;
    std::string cp = utf8ToCp1250(line);
    // A password longer than 31 Windows-1250 bytes is cut to its first 31 before the check. For
    // example, if 40 characters are typed, only the first 31 are checked.
    if (cp.size() > 31) line = cp1250ToUtf8(cp.substr(0, 31));
    if (login.Ok(chosen, line)) return true;
  }
}

} // namespace ks::setup
