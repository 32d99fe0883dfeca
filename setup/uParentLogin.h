// The parent login of the setup program: the parent accounts of "users.dat", the
// one to preselect, and the password check. The Qt dialog and the terminal prompt
// only show it and forward what was typed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ks {
class TKsUserFile;
}

namespace ks::setup {

inline constexpr const char* kLoginCaption = "Kestrin - Autoryzacja użytkownika";
inline constexpr const char* kWrongPassword = "Podane hasło jest nieprawidłowe !";
inline constexpr const char* kMessageCaption = "Kestrin";

// Shows an error message (caption, text); tests record it.
using TMessageSink = std::function<void(const std::string& caption, const std::string& text)>;

class TParentLogin {
public:
  // Loads dbDir/"users.dat"; throws EKsError (after the error report) when it cannot be read.
  TParentLogin(const std::string& dbDir, TMessageSink sink);
  ~TParentLogin();

  // Names of the parent accounts only.
  const std::vector<std::string>& Names() const { return Names_; }
  // The account with Id 0, else the first; -1 when there is none.
  int Preselected() const { return Preselected_; }
  // OK: true when the password (lower-cased, as the field shows it) is right;
  // otherwise the sink gets the message and the dialog stays open.
  bool Ok(int index, const std::string& password);
  bool LoggedIn() const { return LoggedIn_; }

private:
  std::unique_ptr<TKsUserFile> Users_;
  std::vector<int> Index_; // position in the file of each listed account
  std::vector<std::string> Names_;
  int Preselected_ = -1;
  bool LoggedIn_ = false;
  TMessageSink Sink_;
};

// The same login on a terminal: the accounts numbered, the password read without
// echo, the message after a wrong one; end of input cancels. True after a right
// password. `in` and `out` are the terminal's descriptors.
bool TerminalLogin(TParentLogin& login, int in, int out);

} // namespace ks::setup
