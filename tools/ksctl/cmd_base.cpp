// ksctl commands of the installation base: directory set, record and string
// files, value encodings, the emulated registry and creating an installation.
#include "Command.h"
#include "Json.h"

#include "Common/BWSecureFile.h"
#include "Common/KsError.h"
#include "Common/uKsCommon.h"
#include "Common/uKsInstall.h"
#include "Common/uKsLogs.h"
#include "Common/uKsRights.h"
#include "Common/uUser.h"
#include "Common/uDBFiles.h"
#include "Common/uSecUrlManager.h"
#include "Common/uUser2.h"
#include "platform/DateTime.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/Text.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <iterator>

namespace ksctl {

void RequireWriteRight(const std::string& path) {
  // Throws before the caller writes anything, so a refused command leaves the file as it was.
  if (!ks::MayWrite(path)) throw Failure{ks::NoWriteRightMessage(path)};
}

// A string that matches a date form is judged only as a date: a month outside 1..12, a day outside
// 1..31 or a year of 1899 or earlier throws and never falls back to a day number. The %c after the
// third number catches trailing text, because then sscanf returns 4, not 3. Example: "45000" makes
// both scans stop after the first number, so stoi takes all five characters and returns 45000;
// "-5" parses, but it fails v > 0 and throws.
int DayArgument(const std::string& s, const char* what) {
  if (s == "today") return ks::DayOf(std::chrono::system_clock::now());
  int y, m, d;
  char tail;
  if (std::sscanf(s.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) == 3 ||
      std::sscanf(s.c_str(), "%d.%d.%d%c", &d, &m, &y, &tail) == 3) {
    if (m >= 1 && m <= 12 && d >= 1 && d <= 31 && y > 1899)
      return ks::dayNumber(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  } else {
    try {
      size_t used = 0;
      int v = std::stoi(s, &used);
      if (used == s.size() && v > 0) return v;
    } catch (...) {
    }
  }
  throw UsageError{std::string(what) + " must be a day number, today, YYYY-MM-DD or dd.MM.yyyy, not '" + s + "'"};
}

namespace {

int Dirs(Args& a) {
  // Surplus arguments are refused before anything is printed; each directory then goes out as one
  // NAME=value line.
  a.done();
  const auto& d = ks::Dirs();
  const std::pair<const char*, const std::string*> rows[] = {
      {"ExeDir", &d.ExeDir},   {"AppDir", &d.AppDir},           {"WorkDir", &d.WorkDir},
      {"LogDir", &d.LogDir},   {"UpdateDir", &d.UpdateDir},     {"ScrShootDir", &d.ScrShootDir},
      {"DbDir", &d.DbDir},     {"TemplateDir", &d.TemplateDir}, {"VncDir", &d.VncDir},
  };
  for (const auto& [n, v] : rows) std::cout << n << "=" << *v << "\n";
  return 0;
}
// Built during static initialisation, so the command is in ksctl's table before main looks
// anything up.
Registration regDirs("dirs", "dirs", Dirs);

// Collects the file object's reports instead of letting them throw.
struct ErrorLog {
  std::vector<std::string> messages;
  // Replaces the file's OnError handler, so every error the file reports is collected here instead
  // of being thrown.
  void attach(ks::TBWSecureFile& f) {
    f.OnError = [this](ks::TBWSecureFile*, const std::string& m) { messages.push_back(m); };
  }
  // Prints every collected message and turns them into an exit code: 0 when there are none, 1
  // otherwise.
  int report() const {
    for (const auto& m : messages) std::cerr << m << "\n";
    return messages.empty() ? 0 : 1;
  }
};

// If exists itself fails, the file counts as missing too, so the command stops with a Failure
// before a file object is built.
void requireFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw Failure{ks::FormatMsg("File: %s Open Error: %s", path, "No such file or directory")};
}

int SecfileInfo(Args& a) {
  std::string file = a.next("FILE");
  a.done();
  requireFile(file);
  // The record size is 0 because only the header is read.
  ks::TBWSecureFile f(0, file);
  ErrorLog log;
  log.attach(f);
  bool opened = f.OpenReadOnly();
  // OpenReadOnly can return false and still leave the file open after a header complaint; then the
  // header is printed anyway, with headerOk false. Only a file that did not open at all ends with
  // just the messages.
  if (!f.IsOpen()) return log.report();
  bool headerOk = opened && log.messages.empty();
  const uint8_t* h = f.HeaderBytes();
  JsonObject o;
  o.str("magic", ks::cp1250ToUtf8(ks::getShortStr(h + ks::hdr::Magic, 8)))
      .num("recSize", static_cast<int64_t>(f.GetHeaderRecSize()))
      .num("recCount", static_cast<int64_t>(f.GetRecCount()))
      .num("verMajor", static_cast<int64_t>(f.GetVerMajor()))
      .num("verMinor", static_cast<int64_t>(f.GetVerMinor()))
      .str("ownerKey", ks::cp1250ToUtf8(f.GetOwnerKey()))
      .num("appendCount", static_cast<int64_t>(f.GetAppendCount()))
      .str("description", f.GetDescription())
      .num("modified", f.GetModified())
      .boolean("headerOk", headerOk);
  std::cout << o.done() << "\n";
  return log.report();
}
Registration regSecInfo("secfile info", "secfile info FILE", SecfileInfo);

int SecfileRecords(Args& a) {
  // Options are taken before the positional FILE because Args finds them wherever they stand; -1
  // marks a missing --rec-size.
  int recSize = a.intOption("--rec-size", -1);
  std::string file = a.next("FILE");
  a.done();
  if (recSize < 0 || recSize > 0xFFFF) throw UsageError{"--rec-size N (0..65535) is required"};
  requireFile(file);
  ks::TBWSecureFile f(static_cast<uint16_t>(recSize), file);
  ErrorLog log;
  log.attach(f);
  if (!f.OpenReadOnly()) return log.report();
  // A damaged count must not send us reading far beyond the file.
  auto size = std::filesystem::file_size(file);
  // Limits reading to what the file can actually hold. Example: header plus 250 bytes with a
  // stored record size of 100 gives fit 2, so a header claiming 5 records yields two entries and a
  // Read Error message, which makes the exit code 1. A file shorter than the header gives 0.
  int64_t fit = size < ks::kSecureHeaderSize ? 0 : static_cast<int64_t>((size - ks::kSecureHeaderSize) / f.StoredRecSize());
  int64_t count = std::min<int64_t>(f.GetRecCount(), fit);
  if (f.GetRecCount() > fit)
    log.messages.push_back(ks::FormatMsg("File: %s Read Error: %s", file, "ReadError"));
  JsonArray arr;
  std::vector<uint8_t> rec(static_cast<size_t>(recSize));
  // A record that cannot be read becomes JSON null, so the array index always matches the record
  // number.
  for (int32_t i = 0; i < count; ++i) {
    if (f.ReadRecord(i, rec.data()))
      arr.str(ks::hexXorEncode(std::string(rec.begin(), rec.end()), {}));
    else
      arr.add("null");
  }
  std::cout << arr.done() << "\n";
  return log.report();
}
Registration regSecRecords("secfile records", "secfile records FILE --rec-size N", SecfileRecords);

int StringfileWrite(Args& a) {
  int major = a.intOption("--major", -1), minor = a.intOption("--minor", -1);
  std::string description;
  a.option("--description", description);
  std::string file = a.next("FILE");
  a.done();
  if (major < 0 || minor < 0) throw UsageError{"--major N and --minor N are required"};
  // The write right is checked before standard input is read, so a refused write never waits for
  // input.
  RequireWriteRight(file);
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  ks::TKsStringFile f(file);
  ErrorLog log;
  log.attach(f);
  bool ok = f.WriteText(major, minor, description, ks::utf8ToCp1250(text));
  f.Close();
  // A failed write gives at least 1 even when no message was collected; a successful write with
  // collected messages also gives 1.
  return ok ? log.report() : std::max(1, log.report());
}
Registration regStrWrite("stringfile write", "stringfile write FILE --major N --minor N [--description TEXT]",
                         StringfileWrite);

int StringfileRead(Args& a) {
  std::string file = a.next("FILE");
  a.done();
  requireFile(file);
  ks::TKsStringFile f(file);
  ErrorLog log;
  log.attach(f);
  if (!f.OpenReadOnly()) return std::max(1, log.report());
  std::string text = f.ReadText();
  // If reading reported errors, nothing is printed and the exit code is 1; otherwise the text is
  // converted to UTF-8 and printed as it is, with no newline added.
  if (!log.messages.empty()) return log.report();
  std::cout << ks::cp1250ToUtf8(text);
  return 0;
}
Registration regStrRead("stringfile read", "stringfile read FILE", StringfileRead);

std::span<const uint8_t> keyByName(const std::string& name) {
  if (name == "appinfo") return ks::AppInfoKey();
  if (name == "location") return ks::LocationKey();
  // Any name other than the two accepted ones is treated as wrong arguments, so the usage text is
  // printed and the exit code is 2.
  throw UsageError{"--key takes appinfo or location"};
}

int Encode(Args& a) {
  std::string key;
  // --key is required and is checked before TEXT is taken, so its absence is reported first.
  if (!a.option("--key", key)) throw UsageError{"--key appinfo|location is required"};
  auto k = keyByName(key);
  std::string text = a.next("TEXT");
  a.done();
  std::cout << ks::EncodeValue(text, k) << "\n";
  return 0;
}
Registration regEncode("encode", "encode --key appinfo|location TEXT", Encode);

int Decode(Args& a) {
  std::string key;
  if (!a.option("--key", key)) throw UsageError{"--key appinfo|location is required"};
  auto k = keyByName(key);
  std::string text = a.next("TEXT");
  a.done();
  std::cout << ks::DecodeValue(text, k) << "\n";
  return 0;
}
Registration regDecode("decode", "decode --key appinfo|location TEXT", Decode);

ks::Hive hiveArg(Args& a) {
  std::string name = a.next("HIVE");
  auto h = ks::hiveFromName(name);
  // hiveFromName returns an empty optional for an unknown name, which is reported as a usage
  // error.
  if (!h) throw UsageError{"unknown hive '" + name + "'"};
  return *h;
}

int RegistryGet(Args& a) {
  ks::Hive h = hiveArg(a);
  std::string key = a.next("KEY"), name = a.next("NAME");
  a.done();
  auto v = ks::Registry().read(h, key, name);
  // A missing value is a Failure (exit code 1), and the message names the hive, the key and the
  // value.
  if (!v) throw Failure{"Registry value not found: " + ks::hiveName(h) + "\\" + key + " \"" + name + "\""};
  std::cout << *v << "\n";
  return 0;
}
Registration regRegGet("registry get", "registry get HIVE KEY NAME", RegistryGet);

void RequireHiveWrite(ks::Hive h) {
  // Only LocalMachine and ClassesRoot are checked, against their own .reg file in the registry
  // directory; other hives are written without this check.
  if (h == ks::Hive::LocalMachine || h == ks::Hive::ClassesRoot)
    RequireWriteRight((ks::Registry().dir() / (ks::hiveName(h) + ".reg")).string());
}

int RegistrySet(Args& a) {
  ks::Hive h = hiveArg(a);
  std::string key = a.next("KEY"), name = a.next("NAME"), value = a.next("VALUE");
  a.done();
  RequireHiveWrite(h);
  ks::Registry().write(h, key, name, value);
  return 0;
}
Registration regRegSet("registry set", "registry set HIVE KEY NAME VALUE", RegistrySet);

int RegistryDelete(Args& a) {
  ks::Hive h = hiveArg(a);
  std::string key = a.next("KEY");
  // With a NAME only that value is erased; without one the whole key is erased.
  bool value = a.hasNext();
  std::string name = value ? a.next("NAME") : std::string();
  a.done();
  RequireHiveWrite(h);
  ks::Registry reg;
  bool ok = value ? reg.erase(h, key, name) : reg.eraseKey(h, key);
  if (!ok) throw Failure{std::string("Registry ") + (value ? "value" : "key") + " not found: " + ks::hiveName(h) + "\\" + key +
                         (value ? " \"" + name + "\"" : std::string())};
  return 0;
}
Registration regRegDel("registry delete", "registry delete HIVE KEY [NAME]", RegistryDelete);

int RegistryList(Args& a) {
  ks::Hive h = hiveArg(a);
  // Without KEY an empty key name is passed, and it must still pass keyExists.
  std::string key = a.hasNext() ? a.next("KEY") : std::string();
  a.done();
  ks::Registry reg;
  if (!reg.keyExists(h, key)) throw Failure{"Registry key not found: " + ks::hiveName(h) + "\\" + key};
  JsonArray keys;
  for (const auto& k : reg.subKeys(h, key)) keys.str(k);
  JsonObject values;
  for (const auto& [n, v] : reg.values(h, key)) values.str(n, v);
  // The output is one object: "keys" holds the subkey names and "values" maps each value name to
  // its data.
  std::cout << JsonObject().add("keys", keys.done()).add("values", values.done()).done() << "\n";
  return 0;
}
Registration regRegList("registry list", "registry list HIVE [KEY]", RegistryList);

// Runs a program with arguments (no shell) and waits; true when it exits with 0.
bool RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // fork then execvp, with no shell, so the arguments reach the program exactly as given and
  // execvp searches PATH for it.
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // If exec fails, the child leaves with _exit(127), so it never returns into ksctl's own code.
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // waitpid is retried while it is interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal, or one exiting with a nonzero status, counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// On the machine itself (root "/", run by root): the system group and account
// "kestrin", and the administrator in that group. Other roots only use what exists.
void CreateSystemAccounts(const std::string& admin) {
  // Does nothing unless the install root resolves to "/" and the effective user is root. An
  // existing group or account is left alone, and usermod runs only when an administrator was
  // named.
  if (std::filesystem::weakly_canonical(ks::installRoot()) != "/" || ::geteuid() != 0) return;
  if (!::getgrnam("kestrin") && !RunProgram({"groupadd", "--system", "kestrin"}))
    throw Failure{"cannot create the group kestrin (groupadd)"};
  if (!::getpwnam("kestrin") &&
      !RunProgram({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "-g", "kestrin", "kestrin"}))
    throw Failure{"cannot create the account kestrin (useradd)"};
  if (!admin.empty() && !RunProgram({"usermod", "-a", "-G", "kestrin", admin}))
    throw Failure{"cannot add " + admin + " to the group kestrin (usermod)"};
}

int Install(Args& a) {
  std::string admin;
  a.option("--admin", admin);
  std::string dirArg = a.next("DIR");
  a.done();
  // The directory is made absolute, normalised and given a trailing slash; run from /srv,
  // "data/../inst" becomes "/srv/inst/".
  std::string dir = ks::withSlash(std::filesystem::absolute(dirArg).lexically_normal().string());
  // Accounts are created before installationGroup looks for the group kestrin, so a fresh machine
  // gets the named group.
  CreateSystemAccounts(admin);
  ks::InstallationGroup group = ks::installationGroup();
  if (!group.named) {
    // When no group kestrin exists, the installing account's group is used; it is printed by name,
    // or by number if it has no entry.
    struct group* g = ::getgrgid(group.gid);
    std::cout << "ksctl: no group kestrin here; the installing account's group "
              << (g ? std::string(g->gr_name) : std::to_string(group.gid)) << " takes its place\n";
  }
#ifdef KESTRIN_DATA_DIR
  // When KESTRIN_DATA_DIR is defined at build time, its Template folder is passed as a further
  // place to look for templates.
  std::string templates = ks::DefaultTemplateDir(ks::exeDir(), std::string(KESTRIN_DATA_DIR) + "/Template/");
#else
  std::string templates = ks::DefaultTemplateDir(ks::exeDir());
#endif
  ks::TDataFolderResult r = ks::CreateDataFolder(dir, group.gid, templates);
  // An existing user database is kept, and missing templates leave the template folder as it is;
  // both only produce a note on standard error, and the install goes on.
  if (r.UsersKept) std::cerr << "ksctl: keeping the existing user database " << r.Dirs.DbDir << "users.dat\n";
  if (!r.TemplatesFound) std::cerr << "ksctl: no default block pages found; " << r.Dirs.TemplateDir << " stays as it is\n";
  // The installation is recorded only after its data folder has been created.
  ks::RecordInstallation(dir);
  if (r.KeyCreated) std::cout << "Created the installation's password key\n";
  std::cout << "Installed Kestrin data in " << dir << "\n";
  return 0;
}
Registration regInstall("install", "install DIR [--admin USER]", Install);

} // namespace
} // namespace ksctl
