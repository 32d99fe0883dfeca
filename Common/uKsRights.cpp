#include "Common/uKsRights.h"

#include "Common/KsError.h"
#include "Common/SecureRewrite.h"
#include "Common/uAppSettings.h"
#include "Common/uUser.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ks {

namespace fs = std::filesystem;

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Folder: created when missing, then given its rights.
bool Folder(const fs::path& dir, gid_t gid, mode_t mode) {
  try {
    makeDirs(dir);
  } catch (...) {
    return false;
  }
  return setRights(dir, gid, mode);
}

// Every regular file directly in `dir` (or below it when `recursive`) gets `mode`
// from `pick` (0 leaves a file as it is).
template <class Pick> bool Files(const fs::path& dir, gid_t gid, bool recursive, Pick pick) {
  bool ok = true;
  std::error_code ec;
  auto one = [&](const fs::directory_entry& e) {
    std::error_code ec2;
    if (e.is_symlink(ec2) || !e.is_regular_file(ec2)) return;
    mode_t m = pick(e.path());
    if (m != 0 && !setRights(e.path(), gid, m)) ok = false;
  };
  if (recursive) {
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec)) {
        it.disable_recursion_pending();
        continue;
      }
      one(*it);
    }
  } else {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) one(*it);
  }
  return ok;
}

std::string StripSlash(const std::string& d) { return d.size() > 1 && d.back() == '/' ? d.substr(0, d.size() - 1) : d; }

void CommitStaged(const std::string& staged, const std::string& target) {
  int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EKsError(FormatMsg("File: %s Open Error: %s", staged, std::strerror(errno)));
  try {
    keepRightsAndCommit(fd, staged, target, newFileMode(fs::path(target).parent_path()));
  } catch (const std::system_error& e) {
    ::close(fd);
    throw EKsError(FormatMsg("File: %s Write Error: %s", target, e.code().message()));
  }
  ::close(fd);
}

bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// users.dat with every Password and EmergencyPassword moved from one key to the other.
std::string RekeyedUsersImage(const std::string& file, const std::string& oldKey, const std::string& newKey) {
  TBWSecureFile f(kUserRecSize, file);
  std::string error;
  f.OnError = [&error](TBWSecureFile*, const std::string& m) {
    if (error.empty()) error = m;
  };
  if (!f.OpenReadOnly()) throw EKsError(error);
  std::vector<uint8_t> records(static_cast<size_t>(f.GetRecCount()) * kUserRecSize);
  for (int32_t i = 0; i < f.GetRecCount(); ++i) {
    uint8_t* rec = records.data() + static_cast<size_t>(i) * kUserRecSize;
    // A record that cannot be read stops the move: it must not drop a user.
    if (!f.ReadRecord(i, rec)) throw EKsError(error);
    for (size_t off : {urec::Password, urec::EmergencyPassword}) {
      std::string stored = getShortStr(rec + off, 32);
      if (!stored.empty()) putShortStr(rec + off, 32, RekeyStoredPassword(stored, oldKey, newKey));
    }
  }
  std::string image = BuildSecureFileImage(f.HeaderBytes(), kUserRecSize, records.data(), records.size() / kUserRecSize);
  f.Close();
  return image;
}

// The settings file with ProxyPassword moved to the new key; nullopt when nothing changes.
// Before an installation had a key of its own, ProxyPassword was under CryptKey.
std::optional<std::string> RekeyedSettings(const std::string& file, const std::string& newKey) {
  IniFile ini(file);
  IniDoc doc = ini.load();
  auto stored = doc.get("Config", "ProxyPassword");
  if (!stored || stored->empty()) return std::nullopt;
  std::string plain = DecodeValue(*stored, AppInfoKey());
  doc.set("Config", "ProxyPassword", EncodeValue(plain, ProxyPasswordKeyFor(newKey)));
  return utf8ToCp1250(doc.serialize());
}

} // namespace

std::string StagedRekeyName(const std::string& target) { return target + ".rekey" + kTempSuffix; }

bool ApplyInstallationRights(const TDirectorySet& d, gid_t gid) {
  bool ok = true;
  // Programs may share a folder with data (a build tree): they keep their rights.
  auto data = [](const fs::path& p) -> mode_t {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & 0111) != 0) return 0;
    return p.filename() == "requests.dat" ? 0660 : 0664; // the children's messages: parents only
  };
  for (const std::string& dir : {d.AppDir, d.DbDir, d.TemplateDir, d.VncDir, d.WorkDir}) {
    ok &= Folder(StripSlash(dir), gid, 02775);
    ok &= Files(StripSlash(dir), gid, false, data);
  }
  ok &= Folder(StripSlash(d.LogDir), gid, 02775);
  ok &= Files(StripSlash(d.LogDir), gid, false, [](const fs::path& p) -> mode_t {
    std::string n = p.filename().string();
    if (EndsWith(n, "_.ls.cab")) return 0640; // visit logs: not for siblings and guests
    if (EndsWith(n, "_.lt.cab")) return 0644; // day records: the tray shows the time left
    return 0;
  });
  ok &= Folder(StripSlash(d.ScrShootDir), gid, 03773);
  std::string update = StripSlash(d.UpdateDir);
  std::string infoMsgs = d.UpdateDir + "InfoMsgs";
  ok &= Folder(update, gid, 02771);
  ok &= Files(update, gid, true, [&](const fs::path& p) -> mode_t {
    return p.string().rfind(infoMsgs + "/", 0) == 0 ? 0664 : 0660;
  });
  ok &= Folder(infoMsgs, gid, 02775);
  {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(update, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_symlink(ec2) || !it->is_directory(ec2)) continue;
      bool info = it->path().string().rfind(infoMsgs, 0) == 0;
      ok &= setRights(it->path(), gid, info ? 02775 : 02771);
    }
  }
  ok &= Folder(underRoot("run/kestrin"), gid, 02775);
  ok &= Folder(PrivateRegistryDir(), gid, 02750);
  ok &= Files(PrivateRegistryDir(), gid, false, [](const fs::path&) -> mode_t { return 0640; });
  return ok;
}

bool EnsurePasswordKey(const TDirectorySet& d, gid_t gid) {
  const std::string users = d.DbDir + "users.dat";
  const std::string settings = (GetEdition() == 3 ? d.AppDir + "KestrinNet.ini" : d.WorkDir + "Kestrin.ini");
  const fs::path hive = PrivateRegistryDir() / "HKEY_LOCAL_MACHINE.reg";
  // Its rights are best effort here (a group member may not give them); ApplyInstallationRights insists.
  Folder(PrivateRegistryDir(), gid, 02750);
  if (!fs::is_directory(PrivateRegistryDir()))
    throw EKsError(FormatMsg("File: %s Create Error: %s", PrivateRegistryDir().string(), std::strerror(errno)));
  if (!Exists(hive.string())) {
    // Created empty with its final rights before a key goes in.
    try {
      atomicWriteFile(hive, "", true, 0640);
    } catch (const std::system_error& e) {
      throw EKsError(FormatMsg("File: %s Create Error: %s", hive.string(), e.code().message()));
    }
    setRights(hive, gid, 0640);
  }
  Registry priv(PrivateRegistryDir());
  auto current = InstallationPasswordKey();
  auto previous = priv.read(Hive::LocalMachine, kSettingsKey, kPreviousPasswordKeyValue);

  if (current && previous) {
    // A move was cut short after the key was recorded: finish it.
    for (const std::string& f : {users, settings})
      if (Exists(StagedRekeyName(f))) CommitStaged(StagedRekeyName(f), f);
    priv.erase(Hive::LocalMachine, kSettingsKey, kPreviousPasswordKeyValue);
    return false;
  }
  if (current) return false;

  // A move that stopped before the new key was recorded starts again from the key
  // the files still have.
  std::string oldKey = previous && !previous->empty() ? *previous : LegacyPasswordKey();
  std::string newKey = NewPasswordKey();
  for (const std::string& f : {users, settings}) ::unlink(StagedRekeyName(f).c_str());
  try {
    if (Exists(users)) atomicWriteFile(StagedRekeyName(users), RekeyedUsersImage(users, oldKey, newKey));
    if (Exists(settings))
      if (auto text = RekeyedSettings(settings, newKey)) atomicWriteFile(StagedRekeyName(settings), *text);
  } catch (const std::system_error& e) {
    throw EKsError(FormatMsg("File: %s Write Error: %s", e.what(), e.code().message()));
  }
  // The old key first, so that a key without it always means "every file moved".
  priv.write(Hive::LocalMachine, kSettingsKey, kPreviousPasswordKeyValue, oldKey);
  priv.write(Hive::LocalMachine, kSettingsKey, kPasswordKeyValue, newKey);
  for (const std::string& f : {users, settings})
    if (Exists(StagedRekeyName(f))) CommitStaged(StagedRekeyName(f), f);
  priv.erase(Hive::LocalMachine, kSettingsKey, kPreviousPasswordKeyValue);
  return true;
}

int RemoveStaleSaveFiles(const TDirectorySet& d) {
  int n = 0;
  const auto day = std::chrono::hours(24);
  // The data folders hold no deep trees; Update/ may, so it is searched whole.
  for (const std::string& dir : {d.AppDir, d.DbDir, d.TemplateDir, d.WorkDir, d.LogDir})
    n += removeStaleTempFiles(StripSlash(dir), day, false);
  n += removeStaleTempFiles(StripSlash(d.UpdateDir), day, true);
  n += removeStaleTempFiles(underRoot("var/lib/kestrin"), day, true);
  n += removeStaleTempFiles(underRoot("run/kestrin"), day, false);
  return n;
}

bool MayWrite(const std::string& path) {
  if (Exists(path)) return ::access(path.c_str(), W_OK) == 0;
  // A new file: the nearest folder that exists decides (the save makes the others).
  fs::path dir = fs::absolute(fs::path(path)).parent_path();
  while (!dir.empty() && !Exists(dir.string()) && dir != dir.root_path()) dir = dir.parent_path();
  return ::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0;
}

std::string NoWriteRightMessage(const std::string& path) {
  return "Brak prawa zapisu pliku " + path + " (wymagane konto root lub grupa kestrin)";
}

} // namespace ks
