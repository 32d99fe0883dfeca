// What the proxy credentials dialog shows and allows, apart from its widgets:
// KsUpdate's Qt form fills itself from this and asks it whether OK may be pressed.
#pragma once

#include <string>
#include <utility>

namespace ks {

class TProxyUserFormLogic {
public:
  static constexpr const char* Caption = "Połącz z serwerem proxy";
  static constexpr const char* Text = "Łączenie z serwerem proxy";
  static constexpr const char* UserLabel = "Nazwa użytkownika:";
  static constexpr const char* PasswordLabel = "Hasło:"; // the field masks its input
  static constexpr const char* OkCaption = "OK";
  static constexpr const char* CancelCaption = "Anuluj";

  TProxyUserFormLogic(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}

  const std::string& UserName() const { return user_; }
  const std::string& Password() const { return password_; }
  void SetUserName(std::string u) { user_ = std::move(u); }
  void SetPassword(std::string p) { password_ = std::move(p); }
  // OK only while a user name is typed.
  bool OkEnabled() const { return !user_.empty(); }

  // The answer for TBWWinHttp::ProxyPrompt: true (OK) hands back what was typed.
  bool Answer(bool ok, std::string& user, std::string& password) const {
    if (!ok || !OkEnabled()) return false;
    user = user_;
    password = password_;
    return true;
  }

private:
  std::string user_, password_;
};

} // namespace ks
