// ksctl users: the parent account and the child profiles of users.dat.
// Passwords are never printed; only whether one is set.
#include "Command.h"
#include "Json.h"

#include "Common/KsError.h"
#include "Common/uKsCommon.h"
#include "Common/uKsRights.h"
#include "Common/uAppSettings.h"
#include "Common/uKsLogs.h"
#include "Common/uLogCleanup.h"
#include "Common/uUser.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace ksctl {
namespace {

std::unique_ptr<ks::TKsUserFile> OpenUsers();

// users.dat for a change: refused before anything is read when the caller may not write it.
std::unique_ptr<ks::TKsUserFile> OpenUsersToChange() {
  RequireWriteRight(ks::UsersFileName());
  return OpenUsers();
}

std::unique_ptr<ks::TKsUserFile> OpenUsers() {
  std::string file = ks::UsersFileName();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    throw Failure{ks::FormatMsg("File: %s Open Error: %s", file, "No such file or directory")};
  auto f = std::make_unique<ks::TKsUserFile>(file, false);
  // Readers without the right to change it (the group's members may) open it read-only.
  if (!ks::MayWrite(file) && !f->OpenReadOnly()) return f;
  f->LoadAll(); // damage raises the file's own message
  return f;
}

int ParseInt(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used == text.size()) return v;
  } catch (...) {
  }
  throw UsageError{std::string(what) + " takes a whole number, not '" + text + "'"};
}

ks::TKsUser* UserById(ks::TKsUserFile& f, const std::string& idText) {
  int id = ParseInt(idText, "ID");
  for (const auto& u : f.Users)
    if (u->GetId() == id) return u.get();
  throw Failure{"No user with Id " + idText};
}

std::string SetCodes(const ks::TCharSet& s) {
  std::string codes;
  for (int c = 33; c < 256; ++c)
    if (ks::IsMember(s, static_cast<uint8_t>(c))) codes += static_cast<char>(c);
  return ks::cp1250ToUtf8(codes);
}

std::string SetNumbers(const ks::TCharSet& s) {
  JsonArray a;
  for (int c = 0; c < 256; ++c)
    if (c != 32 && ks::IsMember(s, static_cast<uint8_t>(c))) a.add(std::to_string(c));
  return a.done();
}

ks::TCharSet ParseNumbers(const std::string& text) {
  ks::TCharSet s;
  ks::EmptySet(s);
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = ks::trim(item);
    if (item.empty()) continue;
    int n = ParseInt(item, "a download list");
    if (n < 0 || n > 255 || n == 32) throw UsageError{"download list numbers are 0..255 (32 is not a list)"};
    ks::SetMember(s, static_cast<uint8_t>(n), true);
  }
  return s;
}

std::string UserJson(const ks::TKsUser& u) {
  JsonArray days;
  for (int d = 1; d <= 7; ++d) {
    std::string slots;
    for (int s = 0; s < 48; ++s) slots += static_cast<char>('0' + u.Slot(d, s));
    days.add(JsonObject().num("DailyLimit", static_cast<int64_t>(u.DailyLimit(d))).str("Slots", slots).done());
  }
  JsonObject o;
  o.num("Id", static_cast<int64_t>(u.GetId()))
      .str("Name", u.GetName())
      .boolean("IsParent", u.IsParent())
      .boolean("HasPassword", u.HasPassword())
      .boolean("HasEmergencyPassword", !u.GetEmergencyPassword().empty())
      .num("ImageIndex", static_cast<int64_t>(u.GetImageIndex()))
      .str("BlockedCategories", SetCodes(u.GetBlockedCategories()))
      .add("BlockedDownloads", SetNumbers(u.GetBlockedDownloads()))
      .add("AllowedDownloads", SetNumbers(u.GetAllowedDownloads()))
      .boolean("TimeLimitEnabled", u.TimeLimitEnabled())
      .num("WeeklyLimit", static_cast<int64_t>(u.WeeklyLimit()))
      .add("Days", days.done());
  if (u.ExtProperty)
    o.boolean("ActivityReportSend", u.ExtProperty->ActivityReportSend).str("PortsToBlock", u.ExtProperty->PortsToBlock);
  return o.done();
}

void CheckPasswordLength(const std::string& text) {
  if (ks::utf8ToCp1250(text).size() > 31) throw UsageError{"a password has at most 31 characters"};
}

int List(Args& a) {
  a.done();
  auto f = OpenUsers();
  JsonArray arr;
  for (const auto& u : f->Users) arr.add(UserJson(*u));
  std::cout << arr.done() << "\n";
  return 0;
}
Registration regList("users list", "users list", List);

int Show(Args& a) {
  std::string id = a.next("ID");
  a.done();
  auto f = OpenUsers();
  std::cout << UserJson(*UserById(*f, id)) << "\n";
  return 0;
}
Registration regShow("users show", "users show ID", Show);

int Add(Args& a) {
  std::string name, password;
  if (!a.option("--name", name) || ks::trim(name).empty()) throw UsageError{"--name NAME is required"};
  bool hasPassword = a.option("--password", password);
  bool parent = a.flag("--parent");
  a.done();
  if (hasPassword) CheckPasswordLength(password);
  auto f = OpenUsersToChange();
  if (parent && f->GetParent()) throw Failure{"The parent account already exists: " + f->GetParentName()};
  if (f->FindByName(name)) throw Failure{"A user named " + name + " already exists"};
  auto u = ks::NewDefaultChild();
  u->SetName(name);
  u->SetParent(parent);
  if (hasPassword && !password.empty()) u->SetPassword(password);
  if (parent) u->SetEmergencyPassword(ks::NewEmergencyPassword());
  ks::TKsUser* added = u.get();
  if (!f->AddUser(std::move(u))) throw Failure{"Cannot add the user to " + f->FileName()};
  f->SaveAll();
  std::cout << JsonObject().num("Id", static_cast<int64_t>(added->GetId())).str("Name", added->GetName()).done() << "\n";
  return 0;
}
Registration regAdd("users add", "users add --name NAME [--password TEXT] [--parent]", Add);

int Passwd(Args& a) {
  std::string id = a.next("ID"), text = a.next("TEXT");
  a.done();
  CheckPasswordLength(text);
  auto f = OpenUsersToChange();
  UserById(*f, id)->SetPassword(text);
  f->SaveAll();
  return 0;
}
Registration regPasswd("users passwd", "users passwd ID TEXT", Passwd);

int Delete(Args& a) {
  const bool withLogs = a.flag("--with-logs");
  std::string id = a.next("ID");
  a.done();
  auto f = OpenUsersToChange();
  ks::TKsUser* u = UserById(*f, id);
  if (withLogs) {
    // As the console does: the visit logs and day records from LogDeletionDate to today.
    const auto now = std::chrono::system_clock::now();
    const ks::TKsHmSettings settings({}, now);
    const int first = settings.LogDeletionDate > 0 ? settings.LogDeletionDate : 0;
    ks::DeleteAccountLogs(u->GetId(), first, ks::DayOf(now));
  }
  f->RemoveUser(u);
  return 0;
}
Registration regDelete("users delete", "users delete [--with-logs] ID", Delete);

int Check(Args& a) {
  std::string id = a.next("ID"), text = a.next("TEXT");
  a.done();
  ks::PasswordCipherKey(); // refuses those who may not read the key, before anything else
  auto f = OpenUsers();
  bool ok = UserById(*f, id)->CheckPassword(text);
  std::cout << (ok ? "ok" : "wrong") << "\n";
  return ok ? 0 : 1;
}
Registration regCheck("users check", "users check ID TEXT", Check);

// The parent's one-time password, made when there is none. Only for those who may
// read the password key: root and the installation's group.
int EmergencyPassword(Args& a) {
  a.done();
  std::string file = ks::UsersFileName();
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0 && !ks::callerInGroup(st.st_gid))
    throw Failure{"Brak uprawnień: hasło jednorazowe może odczytać tylko konto root lub członek grupy kestrin (" + file + ")"};
  auto f = OpenUsers();
  ks::TKsUser* parent = f->GetParent();
  if (!parent) throw Failure{"Brak konta rodzica w pliku " + file};
  std::string text = parent->GetEmergencyPassword();
  if (text.empty()) {
    RequireWriteRight(file);
    text = ks::NewEmergencyPassword();
    parent->SetEmergencyPassword(text);
    f->SaveAll();
  }
  std::cout << text << "\n";
  return 0;
}
Registration regEmergency("users emergency-password", "users emergency-password", EmergencyPassword);

// "N" for every day, or "D:N" for day D (1 = Monday .. 7 = Sunday).
std::pair<int, std::string> DayPart(const std::string& value) {
  size_t colon = value.find(':');
  if (colon == std::string::npos) return {0, value};
  int d = ParseInt(value.substr(0, colon), "the day");
  if (d < 1 || d > 7) throw UsageError{"days are 1 (Monday) .. 7 (Sunday)"};
  return {d, value.substr(colon + 1)};
}

bool ParseBool(const std::string& v) {
  if (v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  throw UsageError{"expected 0 or 1, not '" + v + "'"};
}

int Set(Args& a) {
  std::string id = a.next("ID"), field = a.next("FIELD"), value = a.next("VALUE");
  a.done();
  auto f = OpenUsersToChange();
  ks::TKsUser* u = UserById(*f, id);
  if (field == "Name") {
    if (ks::trim(value).empty()) throw UsageError{"a name cannot be empty"};
    u->SetName(value);
  } else if (field == "ImageIndex") {
    u->SetImageIndex(ParseInt(value, "ImageIndex"));
  } else if (field == "BlockedCategories") {
    ks::TCharSet s;
    ks::EmptySet(s);
    ks::AddMembers(s, ks::utf8ToCp1250(value));
    ks::SetMember(s, ' ', false);
    u->SetBlockedCategories(s);
  } else if (field == "BlockedDownloads") {
    u->SetBlockedDownloads(ParseNumbers(value));
  } else if (field == "AllowedDownloads") {
    u->SetAllowedDownloads(ParseNumbers(value));
  } else if (field == "TimeLimitEnabled") {
    u->SetTimeLimitEnabled(ParseBool(value));
  } else if (field == "WeeklyLimit") {
    int v = ParseInt(value, "WeeklyLimit");
    if (v < 0 || v > 10080) throw UsageError{"WeeklyLimit is 0..10080 minutes"};
    u->SetWeeklyLimit(v);
  } else if (field == "DailyLimit") {
    auto [day, text] = DayPart(value);
    int v = ParseInt(text, "DailyLimit");
    if (v < 0 || v > 1440) throw UsageError{"DailyLimit is 0..1440 minutes"};
    for (int d = 1; d <= 7; ++d)
      if (day == 0 || day == d) u->SetDailyLimit(d, v);
  } else if (field == "Slots") {
    auto [day, text] = DayPart(value);
    if (text.size() != 48 || text.find_first_not_of("12") != std::string::npos)
      throw UsageError{"Slots takes 48 characters of 1 (denied) and 2 (allowed), from 00:00 on"};
    for (int d = 1; d <= 7; ++d)
      if (day == 0 || day == d)
        for (int s = 0; s < 48; ++s) u->SetSlot(d, s, static_cast<uint8_t>(text[static_cast<size_t>(s)] - '0'));
  } else if (field == "AllowedHours") {
    // "FROM-TO" in whole hours: the half-hours from FROM:00 up to TO:00 are allowed, the others denied.
    auto [day, text] = DayPart(value);
    size_t dash = text.find('-');
    if (dash == std::string::npos) throw UsageError{"AllowedHours takes FROM-TO, e.g. 8-20"};
    int from = ParseInt(text.substr(0, dash), "FROM"), to = ParseInt(text.substr(dash + 1), "TO");
    if (from < 0 || to > 24 || from > to) throw UsageError{"hours are 0..24 and FROM <= TO"};
    for (int d = 1; d <= 7; ++d)
      if (day == 0 || day == d)
        for (int s = 0; s < 48; ++s) u->SetSlot(d, s, s >= from * 2 && s < to * 2 ? 2 : 1);
  } else if (field == "ActivityReportSend") {
    u->ExtProperty->ActivityReportSend = ParseBool(value);
  } else if (field == "PortsToBlock") {
    if (value.find_first_not_of("0123456789, ") != std::string::npos)
      throw UsageError{"PortsToBlock takes port numbers separated by commas"};
    u->ExtProperty->PortsToBlock = value;
  } else {
    throw UsageError{"unknown field '" + field +
                     "' (Name, ImageIndex, BlockedCategories, BlockedDownloads, AllowedDownloads, TimeLimitEnabled, "
                     "WeeklyLimit, DailyLimit, Slots, AllowedHours, ActivityReportSend, PortsToBlock)"};
  }
  f->SaveAll();
  return 0;
}
Registration regSet("users set", "users set ID FIELD VALUE", Set);

} // namespace
} // namespace ksctl
