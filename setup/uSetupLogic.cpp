/*
 * Supports the setup program: hidden registry values for install folders, creating, checking and
 * upgrading users.dat, saving proxy settings, and sealing text with AES-256-GCM. It also builds
 * the restore-driver configuration image, detects disk-protection software by the files it leaves,
 * and finds a running program under /proc. The user-file functions share RouteErrors, which turns
 * the file's error callback into a report followed by an EKsError. Mail flows from MailArguments
 * to SendMail and then to a supplied runner. RunInActiveSession builds a launch plan for the
 * logged-in user, which RunPlanAndWait forks, executes and waits for.
 */
#include "setup/uSetupLogic.h"

#include "Common/KsError.h"
#include "Common/SecureRewrite.h"
#include "Common/uAppSettings.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "platform/Crypto.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"
#include "platform/ServiceHost.h"
#include "platform/Sessions.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <grp.h>
#include <nettle/gcm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace ks::setup {

namespace fs = std::filesystem;

// ---- hidden location values ----

std::string ReadLocation(const Registry& reg, const char* valueName) {
  // A missing value yields an empty string rather than an error.
  auto v = reg.read(Hive::ClassesRoot, HiddenLocationKey(), valueName);
  return v ? DecodeValue(*v, LocationKey()) : std::string();
}

void StoreLocation(Registry& reg, const char* valueName, const std::string& folder) {
  // The folder gets a trailing slash from withSlash and is then encoded with LocationKey().
  reg.write(Hive::ClassesRoot, HiddenLocationKey(), valueName, EncodeValue(withSlash(folder), LocationKey()));
}

void DeleteLocation(Registry& reg, const char* valueName) { reg.erase(Hive::ClassesRoot, HiddenLocationKey(), valueName); }

// ---- user file ----

namespace {
constexpr const char* kFatalCaption = "Błąd krytyczny";

// An empty folder would mean the current one, which no setup program means.
std::string UsersPath(const std::string& dbDir) {
  if (dbDir.empty()) throw EKsError("users.dat: no database folder given");
  return withSlash(dbDir) + "users.dat";
}

// The file's errors are reported, then thrown, so that the export fails with the text.
void RouteErrors(TBWSecureFile& f) {
  // Throwing from the callback aborts the file operation in progress, so callers receive the
  // message as the exception text.
  f.OnError = [](TBWSecureFile*, const std::string& msg) {
    ReportUserFileError(msg);
    throw EKsError(msg);
  };
}

// Passwords are kept trimmed and lower-cased, so " Abc " and "abc" are the same password.
std::string NormalPassword(const std::string& text) { return utf8Lower(trim(text)); }
} // namespace

void ReportUserFileError(const std::string& message) { alert(kFatalCaption, message); }

void CreateUserFile(const std::string& dbDir, const std::string& parentName, const std::string& parentPassword,
                    const std::string& childName, const std::string& childPassword) {
  // The new file is written under a temporary name beside the target and committed only at the
  // end. Any exception on the way removes the temporary file and is rethrown.
  const std::string target = UsersPath(dbDir);
  const std::string tmp = TempNameBeside(target);
  try {
    TKsUserFile f(tmp, false);
    RouteErrors(f);
    if (!f.CreateNew(1, 1, "")) throw EKsError("users.dat");
    f.StampMachineKey();
    auto parent = std::make_unique<TKsUser>(EmptyUserRecord(), -1);
    parent->SetName(trim(parentName));
    parent->SetParent(true);
    parent->SetPassword(NormalPassword(parentPassword));
    auto child = NewDefaultChild();
    child->SetName(trim(childName));
    std::string childPw = NormalPassword(childPassword);
    if (childPw.empty())
      child->SetStoredPassword({}); // a child without a password is the default one
    else
      child->SetPassword(childPw);
    if (!f.AddUser(std::move(parent)) || !f.AddUser(std::move(child))) throw EKsError("users.dat");
    f.Close();
    try {
      CommitFileBeside(tmp, target);
    } catch (const std::system_error& e) {
      std::string msg = FormatMsg("File: %s Write Error: %s", target, e.code().message());
      ReportUserFileError(msg);
      throw EKsError(msg);
    }
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

std::string ParentName(const std::string& dbDir) {
  TKsUserFile f(UsersPath(dbDir), false);
  RouteErrors(f);
  f.OpenReadOnly();
  f.LoadAll();
  return f.GetParentName();
}

bool CheckParentCredentials(const std::string& dbDir, const std::string& name, const std::string& password) {
  try {
    TKsUserFile f(UsersPath(dbDir), false);
    RouteErrors(f);
    if (!f.OpenReadOnly() || !f.LoadAll()) return false;
    const TKsUser* parent = f.GetParent();
    if (!parent || parent->GetName() != name) return false;
    // A version 1.0 file holds the password as Windows-1250 text, which is compared exactly,
    // without trimming or lower-casing. Newer files use CheckPassword on the normalised text. Any
    // exception, including a reported read error, becomes false.
    if (f.GetVerMajor() == 1 && f.GetVerMinor() == 0) return parent->GetStoredPassword() == utf8ToCp1250(password);
    return parent->CheckPassword(NormalPassword(password));
  } catch (...) {
    return false;
  }
}

// Only a version 1.0 file is changed. Each record's 32-byte password field is replaced by
// EncipherPassword of its plain text, and an empty one stays empty. The header's minor version is
// set to 1, and the image is rebuilt and written with atomicWriteFile. A second call finds version
// 1.1 and returns.
void ConvertUserFile(const std::string& dbDir) {
  const std::string target = UsersPath(dbDir);
  TKsUserFile f(target, false);
  RouteErrors(f);
  f.Open();
  f.LoadAll();
  bool old = f.GetVerMajor() == 1 && f.GetVerMinor() == 0;
  if (!old) return;
  std::vector<uint8_t> records;
  for (const auto& u : f.Users) {
    TUserRecord r = u->Record;
    std::string plain = getShortStr(r.data() + urec::Password, 32);
    putShortStr(r.data() + urec::Password, 32, plain.empty() ? std::string() : EncipherPassword(plain));
    records.insert(records.end(), r.begin(), r.end());
  }
  // The header is copied from the loaded file, so only the minor version changes.
  std::string header(reinterpret_cast<const char*>(f.HeaderBytes()), kSecureHeaderSize);
  putLE32(reinterpret_cast<uint8_t*>(header.data()) + hdr::VerMinor, 1);
  std::string image = BuildSecureFileImage(reinterpret_cast<const uint8_t*>(header.data()), kUserRecSize,
                                           records.data(), f.Users.size());
  f.Close();
  try {
    atomicWriteFile(target, image);
  } catch (const std::system_error& e) {
    std::string msg = FormatMsg("File: %s Write Error: %s", target, e.code().message());
    ReportUserFileError(msg);
    throw EKsError(msg);
  }
}

// ---- proxy settings ----

void TProxyMemory::Remember(const char* server, const char* port, const char* userName, const char* password) {
  // Only non-null, non-empty values replace what is kept, so a later call with blanks keeps
  // earlier entries.
  auto keep = [](std::string& into, const char* v) {
    if (v && *v) into = v;
  };
  keep(Server, server);
  keep(Port, port);
  keep(UserName, userName);
  keep(Password, password);
}

// Accepts an optional sign followed by decimal digits. Anything else, an empty text, a lone sign
// or a value above INT32_MAX gives -1. Examples: "+8080" gives 8080, "-5" gives -5 and "80a" gives
// -1.
int32_t ParsePort(const std::string& text) {
  if (text.empty()) return -1;
  size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return -1;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(text[0] == '-' ? -v : v);
}

bool TProxyMemory::WriteTo(const std::string& folder) const {
  // Returns false without writing when there is no folder or when only a port is set. The proxy is
  // enabled only when a server is set, and a port that does not parse is stored as -1.
  if (folder.empty() || (Server.empty() && UserName.empty() && Password.empty())) return false;
  TKsCustomAppSettings s(withSlash(folder) + "Kestrin.ini", std::chrono::system_clock::now());
  s.ProxyServer = Server;
  s.ProxyPort = ParsePort(Port);
  s.ProxyUserName = UserName;
  s.ProxyPassword = Password;
  s.ProxyEnabled = !Server.empty();
  if (!s.SaveProxySettings()) throw EKsError("Kestrin.ini: " + withSlash(folder) + "Kestrin.ini");
  return true;
}

// ---- text cipher ----

namespace {
// Used when an installation sets no key of its own.
constexpr const char* kBuiltInSetupKey = "5b0c3e7a9d214f86b2e1c4075a98d3f61e2b7c40d95a8e13f7c26b0d4a91e5c8";
constexpr const char* kSetupKeyValue = "SetupCryptKey";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::optional<std::string> FromHex(const std::string& hex) {
  // An odd length or any non-hex character rejects the whole text.
  if (hex.size() % 2) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = Hex(hex[2 * i]), lo = Hex(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}
std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}
constexpr size_t kNonce = 12, kTag = 16;
} // namespace

std::array<uint8_t, 32> SetupCryptKey(const Registry& reg) {
  // Uses the installation's own key if one is set, otherwise the built-in one. Either must be
  // exactly 64 hex digits, giving 32 bytes, or this throws.
  std::string text = InstallationSetting(reg, kSetupKeyValue, kBuiltInSetupKey);
  auto bytes = FromHex(text);
  if (!bytes || bytes->size() != 32)
    throw EKsError("SetupCryptKey: 64 hexadecimal digits expected in HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrin");
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), 32);
  return key;
}

// The output is the hex of nonce (12 random bytes), then ciphertext (same length as the input),
// then a 16-byte tag. So 5 input bytes give 33 bytes, which is 66 hex digits. The nonce is fresh
// on every call, so sealing the same text twice gives different output.
std::string SealText(const std::string& bytes, const std::array<uint8_t, 32>& key) {
  std::string out(kNonce + bytes.size() + kTag, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  randomBytes(p, kNonce);
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, key.data());
  gcm_aes256_set_iv(&ctx, kNonce, p);
  gcm_aes256_encrypt(&ctx, bytes.size(), p + kNonce, reinterpret_cast<const uint8_t*>(bytes.data()));
  gcm_aes256_digest(&ctx, kTag, p + kNonce + bytes.size());
  return ToHex(p, out.size());
}

std::optional<std::string> OpenText(const std::string& hex, const std::array<uint8_t, 32>& key) {
  auto raw = FromHex(hex);
  // Anything shorter than nonce plus tag (28 bytes, 56 hex digits) cannot be a sealed text.
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(raw->data());
  size_t n = raw->size() - kNonce - kTag;
  std::string plain(n, '\0');
  gcm_aes256_ctx ctx;
  gcm_aes256_set_key(&ctx, key.data());
  gcm_aes256_set_iv(&ctx, kNonce, p);
  gcm_aes256_decrypt(&ctx, n, reinterpret_cast<uint8_t*>(plain.data()), p + kNonce);
  uint8_t tag[kTag];
  gcm_aes256_digest(&ctx, kTag, tag);
  uint8_t diff = 0;
  // All 16 tag bytes are compared without stopping early. Any mismatch, whether from a wrong key
  // or altered text, gives nullopt, and the decrypted bytes are discarded.
  for (size_t i = 0; i < kTag; ++i) diff |= tag[i] ^ p[kNonce + n + i];
  if (diff) return std::nullopt;
  return plain;
}

// ---- restore-driver configuration ----

namespace {
constexpr size_t kSentryHeader = 20, kSentryPath = 260, kSentryRecord = 262;
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
} // namespace

// The image is a 20-byte header followed by one 262-byte record per accepted path. Each record is
// the path zero-padded to 260 bytes plus 2 bytes of little-endian flags, and every record byte is
// XORed with the low byte of tick. Empty paths and paths of 260 bytes or more are skipped and not
// counted, and firstWritten says whether `first` made it in. With all three paths accepted the
// image is 20 + 3 × 262 = 806 bytes.
TSentryConfig BuildSentryConfig(const std::string& cfgPath, const std::string& first, const std::string& second,
                                uint32_t tick) {
  TSentryConfig out;
  std::string& b = out.bytes;
  b.assign(kSentryHeader, '\0');
  const uint8_t key = static_cast<uint8_t>(tick);
  uint32_t count = 0;
  auto append = [&](const std::string& path, uint16_t flags) {
    if (path.empty() || path.size() >= kSentryPath) return false;
    uint8_t rec[kSentryRecord] = {};
    std::memcpy(rec, path.data(), path.size());
    PutLE16(rec + kSentryPath, flags);
    for (uint8_t& c : rec) c ^= key;
    b.append(reinterpret_cast<const char*>(rec), sizeof rec);
    ++count;
    return true;
  };
  append(cfgPath, 7);
  out.firstWritten = append(first, 0x8010);
  append(second, 0x8010);
  auto* h = reinterpret_cast<uint8_t*>(b.data());
  // The header holds the 4-byte tag including its terminating NUL, a 16-bit value at offset 4, and
  // the CRC-32 of the records (after XOR) at 6. It continues with tick at 10, zero at 14 and the
  // record count at 16, all little-endian.
  std::memcpy(h, "SCF", 4);
  PutLE16(h + 4, 256);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, h + kSentryHeader, static_cast<uInt>(b.size() - kSentryHeader));
  putLE32(h + 6, static_cast<uint32_t>(crc));
  putLE32(h + 10, tick);
  PutLE16(h + 14, 0);
  putLE32(h + 16, count);
  return out;
}

// Takes milliseconds of the monotonic clock truncated to 32 bits, and replaces 0 with 1. Only the
// low byte serves as the record key, and that byte can still be 0.
uint32_t SentryTick() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  uint32_t t = static_cast<uint32_t>(ms.count());
  return t ? t : 1;
}

// ---- disk protection ----

std::optional<std::string> FindIgnoringCase(const std::string& base, const std::string& rel) {
  // Walks rel one component at a time and picks, in each directory, the first entry whose name
  // matches ignoring case. Empty and "/" components are skipped. A missing component or an
  // unreadable directory gives nullopt.
  if (base.empty()) return std::nullopt;
  fs::path at = base;
  std::error_code ec;
  for (const auto& part : fs::path(rel)) {
    std::string want = part.string();
    if (want.empty() || want == "/") continue;
    std::optional<fs::path> found;
    for (const auto& e : fs::directory_iterator(at, ec)) {
      if (utf8IEquals(e.path().filename().string(), want)) {
        found = e.path();
        break;
      }
    }
    if (ec || !found) return std::nullopt;
    at = *found;
  }
  return fs::exists(at, ec) ? std::optional<std::string>(at.string()) : std::nullopt;
}

// Returns the first kind found, in a fixed order. The three program-folder paths give 3, 4 and 2.
// Then either driver file under sysDir gives 1, and otherwise the result is 0. These numbers index
// DiskProtectionName.
int DetectDiskProtection(const std::string& programFiles, const std::string& sysDir) {
  if (!programFiles.empty()) {
    if (FindIgnoringCase(programFiles, "Microsoft Shared Computer Toolkit/scripts/DiskProtect.wsf")) return 3;
    if (FindIgnoringCase(programFiles, "Windows SteadyState/SCTUINotify.exe")) return 4;
    if (FindIgnoringCase(programFiles, "Intel/IntelPATClient3/Core/SysTray.exe")) return 2;
  }
  if (FindIgnoringCase(sysDir, "Drivers/DiskPws.SYS") || FindIgnoringCase(sysDir, "Drivers/DiskPwR.SYS")) return 1;
  return 0;
}

int DetectDiskProtection(const Registry& reg, const std::string& sysDir) {
  // Without the registry value only the driver files are checked.
  auto pf = reg.read(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir");
  return DetectDiskProtection(pf ? *pf : std::string(), sysDir);
}

std::string DiskProtectionName(int32_t index) {
  static const char* names[] = {"brak, lub nierozpoznany typ ochrony", "karta przywracania HDDGuarder", "Intel iPAT",
                                "Microsoft Disc Protection", "Windows Steady State"};
  // The index goes through uint8_t, so -1 becomes 255 and yields an empty string.
  uint8_t i = static_cast<uint8_t>(index);
  return i < 5 ? names[i] : std::string();
}

// ---- processes ----

bool IsProgramRunning(const std::string& name, const std::string& procDir) {
  // Scans the numeric entries of procDir. The executable's name comes from the exe link with any "
  // (deleted)" suffix removed. When the link cannot be read, the first cmdline argument is used
  // instead. Names compare ignoring case, and a process that vanishes mid-scan fails both reads
  // and is skipped.
  if (name.empty()) return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(procDir, ec)) {
    std::string pid = e.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string base;
    std::error_code lec;
    fs::path exe = fs::read_symlink(e.path() / "exe", lec);
    if (!lec) {
      base = exe.filename().string();
      const std::string deleted = " (deleted)";
      if (base.size() > deleted.size() && base.compare(base.size() - deleted.size(), deleted.size(), deleted) == 0)
        base.resize(base.size() - deleted.size());
    } else if (auto cmd = readWholeFile(e.path() / "cmdline"); cmd && !cmd->empty()) {
      std::string arg0 = cmd->substr(0, cmd->find('\0'));
      base = fs::path(arg0).filename().string();
    }
    if (!base.empty() && utf8IEquals(base, name)) return true;
  }
  return false;
}

// ---- mail ----

bool IsPlainAddress(const std::string& a) {
  // Requires exactly one '@' with text on both sides, at most 254 bytes, no spaces, control
  // characters or listed separators, and no leading '-'.
  if (a.empty() || a.size() > 254) return false;
  for (unsigned char c : a)
    if (c <= ' ' || c == ',' || c == '?' || c == '&' || c == '<' || c == '>' || c == ';' || c == '"' || c == 127)
      return false;
  size_t at = a.find('@');
  return at != std::string::npos && at > 0 && at + 1 < a.size() && a.find('@', at + 1) == std::string::npos &&
         a[0] != '-';
}

std::optional<std::vector<std::string>> MailArguments(const TMail& m) {
  if (!IsPlainAddress(m.Address)) return std::nullopt;
  std::vector<std::string> args{"--utf8", "--subject", m.Subject, "--body", m.Body};
  std::error_code ec;
  if (!m.Attachment.empty() && fs::is_regular_file(m.Attachment, ec)) {
    args.push_back("--attach");
    args.push_back(m.Attachment);
  }
  // A name with angle brackets or quotes could change the recipient.
  std::string name;
  for (char c : m.Name)
    if (c != '<' && c != '>' && c != '"' && c != ',' && static_cast<unsigned char>(c) >= ' ') name += c;
  name = trim(name);
  args.push_back(name.empty() ? m.Address : name + " <" + m.Address + ">");
  return args;
}

// Returns false when MailArguments rejects the address, when the runner returns no status, or on a
// nonzero exit status. The program runs as the session user.
bool SendMail(const TMail& mail, const TRunAndWait& run, const std::string& program) {
  auto args = MailArguments(mail);
  if (!args) return false;
  LaunchRequest req;
  req.program = program;
  req.args = *args;
  req.as = RunAs::SessionUser;
  auto status = run(req);
  return status && *status == 0;
}

std::optional<int> RunPlanAndWait(const LaunchPlan& plan, std::string* error) {
  std::vector<char*> argv, envp;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Supplementary groups are looked up before fork. If the account is empty or the lookup fails,
  // for example with more than 256 groups, only the primary gid is used.
  std::vector<gid_t> groups(256);
  int ngroups = static_cast<int>(groups.size());
  if (plan.dropPrivileges &&
      (plan.account.empty() || getgrouplist(plan.account.c_str(), plan.gid, groups.data(), &ngroups) < 0)) {
    groups[0] = plan.gid;
    ngroups = 1;
  }
  int fds[2];
  // The pipe is close-on-exec, so a successful execve closes the child's write end and the parent
  // reads end of file. Only a failure writes an errno into the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    if (error) *error = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    int err = 0;
    if (plan.dropPrivileges) {
      // EPERM from setgroups is tolerated and the child goes on to setgid and setuid. The final
      // setuid(0) test fails the child if root can still be regained after the switch.
      if (::setgroups(static_cast<size_t>(ngroups), groups.data()) != 0 && errno != EPERM) err = errno;
      if (!err && ::setgid(plan.gid) != 0) err = errno;
      if (!err && ::setuid(plan.uid) != 0) err = errno;
      if (!err && plan.uid != 0 && ::setuid(0) == 0) err = EPERM;
    }
    // Falls back to "/" when cwd cannot be entered. Before exec, stdin is replaced by /dev/null.
    if (!err && ::chdir(plan.cwd.c_str()) != 0 && ::chdir("/") != 0) err = errno;
    if (!err) {
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::execve(plan.argv[0].c_str(), argv.data(), envp.data());
      err = errno;
    }
    // Sends the errno to the parent, then exits with 127 without running atexit handlers.
    [[maybe_unused]] auto w = ::write(fds[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(fds[1]);
  int err = 0;
  // A full int read means the child failed during setup or at execve.
  bool execFailed = ::read(fds[0], &err, sizeof err) == sizeof err;
  ::close(fds[0]);
  int status = 0;
  pid_t got;
  // Waits only for this child and retries on EINTR.
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A host that ignores SIGCHLD loses the status: that is no success.
  if (got != pid && !execFailed) {
    if (error) *error = plan.argv[0] + ": its exit status is lost (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  if (execFailed) {
    if (error) *error = plan.argv[0] + ": " + std::strerror(err);
    return std::nullopt;
  }
  // A normal exit returns its code. Death by a signal returns 128 plus the signal number, for
  // example 137 for signal 9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::optional<int> RunInActiveSession(const LaunchRequest& req, std::string* error) {
  // Requires an active console session whose info can be found. The session leader's environment
  // seeds the child's, and the request is pinned to that session.
  auto sessions = MakeSessionProvider();
  SessionId sid = sessions->ActiveConsoleSession();
  auto info = sid ? sessions->Find(sid) : std::nullopt;
  if (!info) {
    if (error) *error = "nobody is logged in";
    return std::nullopt;
  }
  LaunchRequest r = req;
  r.session = sid;
  LaunchPlan plan = PlanLaunch(r, info, info->leader > 0 ? ReadProcessEnvironment(info->leader) : std::vector<std::string>{});
  // The composer is the user's program: never started with root's rights.
  if (!plan.dropPrivileges || plan.uid == 0) {
    if (error) *error = "the session's user is root";
    return std::nullopt;
  }
  return RunPlanAndWait(plan, error);
}

} // namespace ks::setup
