/*
 * Serves the update channel and runs update installations in a background thread. Handle checks
 * the peer with MayUse, and Execute then runs one of seven numbered commands. These build transfer
 * files from visit logs and the parent's lists, mark the lists sent, save update settings, start
 * an installation, and report its messages and progress. StartInstall starts a thread running
 * TKsInstallFilesThread, which checks the script's signature and serial, then copies every file
 * the manifest lists into a private stage folder while checking its SHA-256. Only then does it run
 * the script line by line against those copies. Channel and thread share a TInstallState under its
 * mutex; Installing and the Ended condition let Stop wait for the thread, then join or detach it.
 */
#include "service/uUpdatesSrv.h"

#include "Common/uAppSettings.h"
#include "Common/uCmnUpdates.h"
#include "Common/uSrvCommands.h"
#include "Common/uUpdateSign.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/Text.h"
#include "service/uFileList.h"
#include "service/uSrvCommands.h"
#include "platform/Launcher.h"

#include <nettle/sha2.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace ks {

namespace fs = std::filesystem;

namespace {

// The whole-day number is the floor of the date-time value, so any time within a day gives that
// day.
int TodayOf(SysTime now) { return static_cast<int>(std::floor(toDateTime(now))); }

// A descriptor closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A moved-from Fd holds -1, so exactly one owner closes the descriptor.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
};

// write may write fewer bytes than asked, so the loop advances until all are written. EINTR is
// retried. Any other error returns false and leaves errno for the caller.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads a regular file through its name without following a link; nullopt when
// it is missing, not a regular file or larger than `limit`.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit, bool* missing = nullptr) {
  // O_NONBLOCK keeps the open from hanging on a FIFO placed under the name; the fstat test then
  // rejects it as not a regular file.
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // `missing` is set only for ENOENT, which separates an absent file from one that cannot be
  // opened.
  if (missing) *missing = f.fd < 0 && errno == ENOENT;
  if (f.fd < 0) return std::nullopt;
  struct stat st{};
  // The size is checked from fstat first and again while reading, because the file may grow after
  // fstat.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) return std::nullopt;
  }
  return data;
}

// Reads a whole file into `buf` (its room is kept from file to file); false when it cannot be read.
bool ReadInto(const std::string& path, std::string& buf) {
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size_t used = 0;
  // The buffer gets one byte more than the stat size, so a file that grew is read on: reading
  // stops only at end of file, and a full buffer doubles.
  buf.resize(static_cast<size_t>(st.st_size) + 1);
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(f.fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  // The string is cut to the bytes read, but its capacity stays for the next file.
  buf.resize(used);
  return true;
}

// Calls f for every line of the text (without its line end).
template <class F> void ForEachLine(std::string_view text, F&& f) {
  // Lines may end in "\n" or "\r\n". A last line without an end is still passed, and a final
  // newline adds no empty line: "a\r\nb\n" gives a and b.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && cpIEquals(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// Backslashes become slashes, so script paths written with backslashes name the same files.
std::string ToPath(const std::string& p) {
  std::string s = p;
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// The program of a command line: a name without a folder is looked for in the usual system folders.
std::string ResolveProgram(const std::string& name) {
  // A name containing a slash is used as given. Otherwise the first executable match in the listed
  // folders wins, and with no match the bare name is returned.
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/local/sbin/", "/usr/local/bin/", "/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// A clean environment for programs the installation runs as root.
std::vector<std::string> CleanEnvironment() {
  // The spawned program gets only these variables, never the service's own environment. The root
  // variable is added only when the installation root is not "/".
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  if (installRoot() != fs::path("/")) env.push_back("KESTRIN_ROOT=" + installRoot().string());
  return env;
}

} // namespace

// ---------------------------------------------------------------- data files

std::string ListField(std::string_view line, int n) {
  // Fields are tab-separated and counted from 1, and a missing field gives an empty string: in
  // "a\tb\tc", field 2 is b and field 4 is empty.
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return {};
    start = tab + 1;
  }
  size_t tab = line.find('\t', start);
  return std::string(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
}

// A line is added only when its flags have '1' as both their third and fourth characters after
// leading blanks. It must also have exactly four tab-separated fields, none empty. What is
// appended is the third field, a tab, the fifth flag character or a blank, and CRLF. For example,
// "x\ty\tz\t0011A" appends "z\tA\r\n".
bool UserFilesLine(std::string_view line, std::string& out) {
  // Most lines are not blocked ones: the flag text after the last TAB tells at once.
  size_t last = line.rfind('\t');
  if (last == std::string_view::npos) return false;
  std::string_view tail = line.substr(last + 1);
  while (!tail.empty() && static_cast<unsigned char>(tail.front()) <= ' ') tail.remove_prefix(1);
  if (tail.size() < 4 || tail[2] != '1' || tail[3] != '1') return false;
  // Exactly four fields, none empty: the fifth, day field of a console copy is not taken.
  size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos || t1 == 0) return false;
  size_t t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos || t2 == t1 + 1) return false;
  size_t t3 = line.find('\t', t2 + 1);
  if (t3 == std::string_view::npos || t3 == t2 + 1) return false;
  if (line.find('\t', t3 + 1) != std::string_view::npos) return false;
  std::string_view flags = line.substr(t3 + 1);
  // Trimmed as text: blanks and controls at both ends.
  while (!flags.empty() && static_cast<unsigned char>(flags.front()) <= ' ') flags.remove_prefix(1);
  while (!flags.empty() && static_cast<unsigned char>(flags.back()) <= ' ') flags.remove_suffix(1);
  if (flags.empty() || flags.size() < 4 || flags[2] != '1' || flags[3] != '1') return false;
  out.append(line.substr(t2 + 1, t3 - t2 - 1));
  out += '\t';
  out += flags.size() >= 5 ? flags[4] : ' ';
  out += "\r\n";
  return true;
}

// A name shaped as digits_digits_... takes its day from the second digit group. That group is
// limited to 9 digits so stoi cannot overflow: "12_45000_ls.cab" gives day 45000. Any other name
// falls back to the file's birth time, or to its modification time where birth is not reported.
// statx does not follow a link.
std::optional<int> VisitLogDay(const std::string& path) {
  // The service creates each visit log on its own day and names it after it.
  std::string name = fs::path(path).filename().string();
  size_t u1 = name.find('_');
  if (u1 != std::string::npos && u1 > 0) {
    size_t u2 = name.find('_', u1 + 1);
    if (u2 != std::string::npos && u2 > u1 + 1) {
      bool digits = true;
      for (size_t i = 0; i < u1 && digits; ++i) digits = name[i] >= '0' && name[i] <= '9';
      for (size_t i = u1 + 1; i < u2 && digits; ++i) digits = name[i] >= '0' && name[i] <= '9';
      if (digits && u2 - u1 - 1 <= 9) return std::stoi(name.substr(u1 + 1, u2 - u1 - 1));
    }
  }
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  auto secs = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return TodayOf(std::chrono::system_clock::from_time_t(static_cast<time_t>(secs)));
}

// A temp name beside the target is created exclusively, with up to 21 tries when a name already
// exists. It is given `group`, mode 0660, and then renamed over the target. Any failure removes
// the temp file and throws system_error carrying the failing call's errno.
void WriteDataFile(const std::string& target, std::string_view bytes, gid_t group) {
  for (int attempt = 0;; ++attempt) {
    fs::path tmp = tempNameBeside(target);
    // A new file of our own: a name planted where it is to be made stops this one, never redirects it.
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) {
      if (errno == EEXIST && attempt < 20) continue;
      throw std::system_error(errno, std::generic_category(), tmp.string());
    }
    bool ok = WriteAll(f.fd, bytes.data(), bytes.size());
    if (ok && ::fchown(f.fd, static_cast<uid_t>(-1), group) != 0) ok = false;
    if (ok && ::fchmod(f.fd, 0660) != 0) ok = false;
    // The rename replaces whatever has the name, a link included, and follows nothing.
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
      int e = errno;
      ::unlink(tmp.c_str());
      throw std::system_error(e, std::generic_category(), target);
    }
    return;
  }
}

// The files ufile0 to ufile2 are built in UpdateDir. The visit-log window is fromDay <= day <
// today. ufile1 and ufile2 come from allow.mem and deny.mem, keeping lines whose third field is
// "0". A list that cannot be read leaves its ufile absent, since the old one was unlinked first.
void PrepareUserFiles(const TDirectorySet& dirs, int fromDay, int today, gid_t group) {
  // 1. Deleting removes the names only.
  for (int i = 0; i < 3; ++i) ::unlink((dirs.UpdateDir + "ufile" + std::to_string(i)).c_str());

  // 2. Blocked visits of the logs from fromDay up to yesterday.
  std::string out, text;
  std::error_code ec;
  for (fs::directory_iterator it(dirs.LogDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // Links and anything that is not a regular file are skipped; is_symlink looks at the entry
    // itself.
    if (!it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
    std::string path = it->path().string();
    if (!EndsWithNoCase(it->path().filename().string(), "ls.cab")) continue;
    auto day = VisitLogDay(path);
    if (!day || *day < fromDay || *day >= today) continue;
    if (!ReadInto(path, text)) continue;
    ForEachLine(text, [&](std::string_view line) { UserFilesLine(line, out); });
  }
  WriteDataFile(dirs.UpdateDir + "ufile0", out, group);

  // 3. The parent's entries not yet sent, unchanged.
  const char* lists[] = {"allow.mem", "deny.mem"};
  for (int i = 0; i < 2; ++i) {
    auto text = readWholeFile(dirs.DbDir + lists[i]);
    if (!text) continue;
    std::string data;
    ForEachLine(*text, [&](std::string_view line) {
      if (ListField(line, 3) == "0") {
        data.append(line);
        data += "\r\n";
      }
    });
    WriteDataFile(dirs.UpdateDir + "ufile" + std::to_string(i + 1), data, group);
  }
}

// Each list is rewritten with only its first two fields and "1" as the third: "a\tb\t0" becomes
// "a\tb\t1". Empty lines are dropped, and a list that cannot be read is left alone.
void MarkListsSent(const TDirectorySet& dirs) {
  for (const char* name : {"allow.mem", "deny.mem"}) {
    std::string path = dirs.DbDir + name;
    auto text = readWholeFile(path);
    if (!text) continue;
    std::string data;
    ForEachLine(*text, [&](std::string_view line) {
      if (line.empty()) return;
      data += ListField(line, 1) + "\t" + ListField(line, 2) + "\t1\r\n";
    });
    // The console and the updater write these too: the file keeps its group and mode.
    atomicWriteFile(path, data);
  }
}

// ---------------------------------------------------------------- the script

TScriptLine SplitScriptLine(const std::string& line) {
  // The line is trimmed and backslashes become slashes before splitting. At most three
  // tab-separated parts are kept, and anything after a third tab is ignored: "cp\tA\\b\tC" gives
  // cp, A/b, C.
  std::string t = ToPath(trim(line));
  TScriptLine l;
  size_t t1 = t.find('\t');
  l.Command = t.substr(0, t1);
  if (t1 == std::string::npos) return l;
  size_t t2 = t.find('\t', t1 + 1);
  l.Param1 = t.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
  if (t2 == std::string::npos) return l;
  size_t t3 = t.find('\t', t2 + 1);
  l.Param2 = t.substr(t2 + 1, t3 == std::string::npos ? std::string::npos : t3 - t2 - 1);
  return l;
}

std::vector<std::string> ScriptLines(const std::string& text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

// Empty and absolute paths are rejected, as is any empty, "." or ".." component: "a//b", "a/" and
// "../x" fail, while "a/b" passes.
bool SafeRelativePath(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// A "#sha256" line needs a path that passes SafeRelativePath and exactly 64 lowercase hex digits.
// Otherwise its path becomes BadPath, if none was noted yet, and the line is skipped; Verify turns
// that into a failure. A "#serial" value counts only when the whole field is a number, and each
// valid serial line replaces the one before.
TScriptManifest ReadManifest(const std::vector<std::string>& lines) {
  TScriptManifest m;
  for (const auto& raw : lines) {
    TScriptLine l = SplitScriptLine(raw);
    if (l.Command == "#sha256") {
      bool hex = l.Param2.size() == 64;
      for (char c : l.Param2) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      if (!SafeRelativePath(l.Param1) || !hex) {
        if (!m.BadPath) m.BadPath = l.Param1;
        continue;
      }
      m.Digests.emplace_back(l.Param1, l.Param2);
    } else if (l.Command == "#serial") {
      try {
        size_t used = 0;
        unsigned long long v = std::stoull(l.Param1, &used);
        if (used == l.Param1.size()) m.Serial = v;
      } catch (...) {
      }
    }
  }
  return m;
}

// Script command lines split exactly as the console command's parameters do.
std::vector<std::string> SplitCommandLine(const std::string& text) { return TServiceCommands::SplitParams(text); }

TUpdatesEnv DefaultUpdatesEnv() {
  TUpdatesEnv env;
  // Counts as done only when the service answered and the result is 1.
  env.ReplaceServiceFiles = [] {
    TServiceCommand msg(scReplaceFiles);
    return SendServiceMessage(msg, CommandWaitTime(scReplaceFiles)) && msg.Result() == 1;
  };
  env.StageDir = underRoot("var/lib/kestrin/update-stage").string() + "/";
  env.SerialFile = underRoot("var/lib/kestrin/update-serial").string();
  return env;
}

// ---------------------------------------------------------------- the installation thread

void TKsInstallFilesThread::AddMessage(const std::string& text) {
  std::lock_guard lock(st_->M);
  st_->Messages.push_back(text);
}

void TKsInstallFilesThread::Fail(const std::string& text) {
  // Result stays false for the rest of the installation. Command 5 hands out Messages one per
  // call.
  std::lock_guard lock(st_->M);
  st_->Messages.push_back(text);
  st_->Result = false;
}

// Every entry inside the stage folder is removed, but the folder itself stays.
void TKsInstallFilesThread::EmptyStage() {
  std::error_code ec;
  for (fs::directory_iterator it(env_.StageDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    fs::remove_all(it->path(), ec2); // links are removed, never followed
  }
}

// Each path component is opened with openat relative to the last, and each folder is mirrored in
// the stage with mode 0700. The result is false for a missing part, a link, a file that is not
// regular, a staged file that already exists, any read or write error, or a digest that does not
// match.
bool TKsInstallFilesThread::StageFile(const std::string& rel, const std::string& digest) {
  // The file is reached part by part from UpdateDir without following a link, so
  // the copy is of a file inside that folder, whatever was planted there.
  Fd dir(::open(UpdateDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd stage(::open(env_.StageDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0 || stage.fd < 0) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) {
      Fd src(::openat(dir.fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (src.fd < 0) return false;
      struct stat st{};
      if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
      // The copy keeps the source's mode without set-id bits or write for others.
      mode_t mode = st.st_mode & 0775 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
      Fd dst(::openat(stage.fd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (dst.fd < 0) return false;
      sha256_ctx ctx;
      nettle_sha256_init(&ctx);
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(src.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        nettle_sha256_update(&ctx, static_cast<size_t>(n), reinterpret_cast<const uint8_t*>(buf));
        if (!WriteAll(dst.fd, buf, static_cast<size_t>(n))) return false;
      }
      uint8_t d[SHA256_DIGEST_SIZE];
      nettle_sha256_digest(&ctx, sizeof d, d);
      if (::fchmod(dst.fd, mode) != 0) return false;
      // The digest is of the bytes that were copied: a later change in UpdateDir does not reach the copy.
      return toHex(d, sizeof d) == digest;
    }
    Fd next(::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return false;
    if (::mkdirat(stage.fd, part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    Fd nextStage(::openat(stage.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (nextStage.fd < 0) return false;
    // The swaps move the child descriptors into dir and stage; the old ones close when next and
    // nextStage leave scope.
    std::swap(dir.fd, next.fd);
    std::swap(stage.fd, nextStage.fd);
    start = slash + 1;
  }
}

// The signature is checked over the raw bytes before anything is parsed. A serial must exceed the
// last installed one, and a missing or unreadable serial file counts as 0: with 41 stored, serial
// 41 is refused and 42 passes. The serial goes back to Execute, which stores it only after a
// complete run. The stage folder must be a real folder owned by the effective user with mode 0700.
// It is emptied before staging, and emptied again when a file fails.
bool TKsInstallFilesThread::Verify(std::string& text, std::optional<uint64_t>& serial) {
  bool missing = false;
  auto bytes = ReadRegularFile(script_, kScriptMaxBytes, &missing);
  auto sig = ReadRegularFile(script_ + kSignatureSuffix, 4096);
  if (!bytes || !sig || !SignatureTrusted(TrustedUpdateKeys(Registry()), *bytes, *sig)) {
    Fail(kMsgBadSignature);
    return false;
  }
  text = cp1250ToUtf8(*bytes);
  TScriptManifest m = ReadManifest(ScriptLines(text));
  if (m.BadPath) {
    Fail(kMsgBadDigest + *m.BadPath);
    return false;
  }
  if (m.Serial) {
    uint64_t last = 0;
    if (auto t = readWholeFile(env_.SerialFile)) {
      try {
        last = std::stoull(trim(*t));
      } catch (...) {
      }
    }
    if (*m.Serial <= last) {
      Fail(kMsgOlderPackage);
      return false;
    }
    serial = m.Serial;
  }
  // A folder only the service can touch, emptied before and after.
  try {
    // StageDir ends with a slash, so two parent_path steps give the folder that holds the stage
    // folder.
    makeDirs(fs::path(env_.StageDir).parent_path().parent_path());
  } catch (...) {
  }
  ::mkdir(env_.StageDir.c_str(), 0700);
  struct stat st{};
  if (::lstat(env_.StageDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::chmod(env_.StageDir.c_str(), 0700) != 0) {
    Fail(kMsgBadDigest + env_.StageDir);
    return false;
  }
  EmptyStage();
  for (const auto& [rel, digest] : m.Digests) {
    if (!StageFile(rel, digest)) {
      Fail(kMsgBadDigest + rel);
      EmptyStage();
      return false;
    }
  }
  return true;
}

// When the target is an existing folder or ends in '/', the source's file name is appended. The
// copy goes to an exclusively created temp name, with up to 21 tries, then is synced and renamed
// over the target. A replaced regular file keeps its owner, group and mode. A new file gets the
// source's mode without set-id bits or write for others.
bool TKsInstallFilesThread::CopyFile(const std::string& source, const std::string& targetIn) {
  std::string target = targetIn;
  struct stat tst{};
  bool exists = ::lstat(target.c_str(), &tst) == 0;
  if ((exists && S_ISDIR(tst.st_mode)) || (!target.empty() && target.back() == '/')) {
    // Into an existing folder the file keeps its name.
    target = withSlash(target) + fs::path(source).filename().string();
    exists = ::lstat(target.c_str(), &tst) == 0;
  }
  Fd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sst{};
  if (src.fd < 0 || ::fstat(src.fd, &sst) != 0 || !S_ISREG(sst.st_mode)) return false;
  for (int attempt = 0;; ++attempt) {
    fs::path tmp = tempNameBeside(target);
    Fd dst(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (dst.fd < 0) {
      if (errno == EEXIST && attempt < 20) continue;
      return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(src.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!WriteAll(dst.fd, buf, static_cast<size_t>(n))) {
        ok = false;
        break;
      }
    }
    if (ok && exists && S_ISREG(tst.st_mode)) {
      // A replaced file keeps its owner, group and mode (a link in its place is replaced, not followed).
      ok = (::fchown(dst.fd, tst.st_uid, tst.st_gid) == 0 || ::fchown(dst.fd, static_cast<uid_t>(-1), tst.st_gid) == 0 ||
            ::geteuid() != 0) &&
           ::fchmod(dst.fd, tst.st_mode & 07777) == 0;
    } else if (ok) {
      ok = ::fchmod(dst.fd, sst.st_mode & 0775 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) == 0;
    }
    ok = ok && ::fsync(dst.fd) == 0 && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
  }
}

// Without waiting, the plan goes to ExecutePlan with ExecUpWait. With waiting, the child gets
// /dev/null for its three standard descriptors, has every other descriptor closed, runs in "/"
// with an empty signal mask, has every catchable signal reset to default, and starts a new
// session. A failed spawn returns silently.
void TKsInstallFilesThread::Exec(const std::string& commandLine, bool wait) {
  std::vector<std::string> args = SplitCommandLine(commandLine);
  if (args.empty()) return;
  args[0] = ResolveProgram(args[0]);
  std::vector<std::string> env = CleanEnvironment();
  if (!wait) {
    // Started apart from the service (it is not our child), up when it did not end at once.
    LaunchPlan plan;
    plan.argv = args;
    plan.env = env;
    ExecutePlan(plan, nullptr, nullptr, env_.ExecUpWait);
    return;
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  // Until it ends; a service stop ends the wait (the program goes on).
  while (!st_->Stopping) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // waitpid returns 0 while the child runs. An error other than EINTR also ends the wait, and
    // the 20 ms poll lets Stopping end it too.
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Commands compare in lower case, and both parameters are expanded before the command is examined.
// Empty and '#' lines pass. exec, deletefile and the desktop commands return true whatever
// happens. cp failure and unknown commands return false, which ends the script.
bool TKsInstallFilesThread::RunLine(const TScriptLine& line, const TDirectorySet& dirs) {
  Registry reg;
  std::string cmd = utf8Lower(line.Command);
  std::string p1 = ExpandDirMacros(line.Param1, dirs, reg);
  std::string p2 = ExpandDirMacros(line.Param2, dirs, reg);
  if (cmd.empty() || cmd[0] == '#') return true;
  if (cmd == "cp") {
    if (CopyFile(p1, p2)) return true;
    Fail(kMsgCopyFailed + p1);
    return false;
  }
  if (cmd == "exec" || cmd == "execwait") {
    Exec(p1, cmd == "execwait");
    return true;
  }
  if (cmd == "needrestart") {
    std::lock_guard lock(st_->M);
    st_->Restart = true;
    return true;
  }
  if (cmd == "execindesktop" || cmd == "execindesktopasuser") {
    // Both run as the session's user: a root program on a child's desktop is not started.
    if (env_.StartInDesktop) env_.StartInDesktop(p1, SplitCommandLine(p2));
    return true;
  }
  if (cmd == "updatesvcfiles") {
    if (env_.ReplaceServiceFiles) env_.ReplaceServiceFiles();
    return true;
  }
  if (cmd == "rreplace") {
    RestartReplace(p1, p2.empty() ? std::nullopt : std::optional<std::string>(p2));
    return true;
  }
  if (cmd == "deletefile") {
    ::unlink(p1.c_str()); // the name only, never a link's target
    return true;
  }
  Fail(kMsgUnknownCommand + line.Command);
  return false;
}

// A missing script sets Result false without a message. A Verify failure has already queued its
// message through Fail.
void TKsInstallFilesThread::Execute() {
  // 1. was done when the thread was created (StartInstall).
  auto finish = [this] {
    std::lock_guard lock(st_->M);
    st_->Progress = 100;
  };
  // 2.
  struct stat st{};
  if (::lstat(script_.c_str(), &st) != 0) {
    std::lock_guard lock(st_->M);
    st_->Result = false;
    st_->Progress = 100;
    return;
  }
  std::string text;
  std::optional<uint64_t> serial;
  if (!Verify(text, serial)) {
    finish();
    return;
  }
  // 3.-4. The script's files are the verified copies.
  TDirectorySet dirs = Dirs();
  // UpdateDir is replaced by the stage folder, so script paths built from it point at the verified
  // copies.
  dirs.UpdateDir = withSlash(env_.StageDir);
  std::vector<std::string> lines = ScriptLines(text);
  bool completed = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (st_->Stopping) {
      completed = false;
      break;
    }
    bool goOn = true;
    try {
      // An exception inside a line counts as success and the script continues.
      goOn = RunLine(SplitScriptLine(lines[i]), dirs);
    } catch (...) {
      // The commands that report no failures go on.
    }
    {
      std::lock_guard lock(st_->M);
      // Progress after line i is i*100/n, so 4 lines report 0, 25, 50 and 75; only finish sets
      // 100.
      st_->Progress = static_cast<int>(std::lround(static_cast<double>(i) * 100.0 / static_cast<double>(lines.size())));
    }
    if (!goOn) {
      completed = false;
      break;
    }
  }
  // 5.
  EmptyStage();
  // The serial is stored only when every line ran, so a stopped or failed package can be installed
  // again.
  if (completed && serial) {
    try {
      atomicWriteFile(env_.SerialFile, std::to_string(*serial) + "\n", true, 0600);
    } catch (...) {
    }
  }
  finish();
}

// ---------------------------------------------------------------- the channel

TKsUpdatesSrv::TKsUpdatesSrv(TUpdatesEnv env, std::shared_ptr<TInstallState> state)
    : FEnv(std::move(env)), FState(state ? std::move(state) : std::make_shared<TInstallState>()) {}

// The destructor waits up to 5 s for a running installation before joining or detaching the
// thread.
TKsUpdatesSrv::~TKsUpdatesSrv() { Stop(std::chrono::milliseconds(5000)); }

bool TKsUpdatesSrv::Installing() const {
  std::lock_guard lock(FState->M);
  return FState->Installing;
}

// Stopping is set first, so the thread stops between lines and ends any execwait poll. The thread
// is joined if it ended within the limit and detached otherwise. A detached thread keeps its own
// shared_ptr to the state.
void TKsUpdatesSrv::Stop(std::chrono::milliseconds limit) {
  FState->Stopping = true;
  {
    std::unique_lock lock(FState->M);
    FState->Ended.wait_for(lock, limit, [this] { return !FState->Installing; });
  }
  if (!FThread.joinable()) return;
  bool ended;
  {
    std::lock_guard lock(FState->M);
    ended = !FState->Installing;
  }
  // A line still at work keeps the shared state alive by itself.
  if (ended)
    FThread.join();
  else
    FThread.detach();
}

// A MayUse function in the environment replaces the default rule. The default needs a real peer
// that is root, the service's effective user, or a member of the channel group.
bool TKsUpdatesSrv::MayUse(const PeerCred& sender) const {
  if (FEnv.MayUse) return FEnv.MayUse(sender);
  return sender.pid > 0 && (sender.uid == 0 || sender.uid == ::geteuid() || sender.inGroup(channelGroup()));
}

// The request text is read, then its field is cleared and the result zeroed before the permission
// check, so a refused sender gets empty text and result 0. The result is narrowed to one byte.
void TKsUpdatesSrv::Handle(uint8_t* data, uint32_t size, const PeerCred& sender) {
  if (!data || size < umsg::Size) return;
  std::string request = cp1250ToUtf8(getShortStr(data + umsg::Text, umsg::TextMax));
  uint8_t command = data[umsg::Command];
  putShortStr(data + umsg::Text, umsg::TextMax, "");
  data[umsg::Result] = 0;
  if (!MayUse(sender)) return;
  std::string text;
  uint32_t value = getLE32(data + umsg::Value);
  int32_t result = 0;
  try {
    result = Execute(command, request, text, value);
  } catch (...) {
    // Errors inside a command are swallowed: the answer stays result 0.
    return;
  }
  putShortStr(data + umsg::Text, umsg::TextMax, utf8ToCp1250(text));
  putLE32(data + umsg::Value, value);
  data[umsg::Result] = static_cast<uint8_t>(result);
}

int32_t TKsUpdatesSrv::Execute(uint8_t command, const std::string& request, std::string& text, uint32_t& value) {
  SysTime now = FEnv.Now();
  switch (command) {
  // A new check resets progress, and it is refused while a restart from the last installation is
  // still pending.
  case 1: {
    std::lock_guard lock(FState->M);
    FState->Progress = 0;
    if (FState->Restart) {
      text = kMsgRestartFirst;
      return 0;
    }
    return 1;
  }
  case 2: {
    TKsCustomAppSettings s({}, now);
    // The user files start from the last day they were sent, stored as a date-time in the
    // settings.
    PrepareUserFiles(Dirs(), static_cast<int>(std::floor(s.UpdateLastUserFilesDate)), TodayOf(now),
                     installationGroup().gid);
    value = 3;
    return 1;
  }
  case 3: {
    TKsCustomAppSettings s({}, now);
    s.UpdateLastUserFilesDate = TodayOf(now);
    s.SaveProperty("UpdateLastUserFilesDate");
    MarkListsSent(Dirs());
    return 1;
  }
  case 4: return StartInstall(text);
  // Messages are handed out one per call. While messages remain, a progress of 100 is reported as
  // 99, so a poller that stops at 100 first drains every message.
  case 5: {
    std::lock_guard lock(FState->M);
    bool waiting = !FState->Messages.empty();
    if (waiting) {
      text = FState->Messages.front();
      FState->Messages.pop_front();
    }
    value = static_cast<uint32_t>(waiting && FState->Progress == 100 ? 99 : FState->Progress);
    return FState->Result ? 1 : 0;
  }
  // The request's first line must read "updateperiod" in any case. A second line holding a
  // positive number within int32 saves UpdatePeriod; anything else there is ignored and the answer
  // is still 1.
  case 6: {
    std::vector<std::string> lines;
    for (auto& l : ScriptLines(request)) lines.push_back(l);
    if (lines.empty() || utf8Lower(trim(lines[0])) != "updateperiod") return 0;
    if (lines.size() > 1) {
      try {
        std::string t = trim(lines[1]);
        size_t used = 0;
        long v = std::stol(t, &used);
        if (used == t.size() && v > 0 && v <= INT32_MAX) {
          TKsCustomAppSettings s({}, now);
          s.UpdatePeriod = static_cast<int32_t>(v);
          s.SaveProperty("UpdatePeriod");
        }
      } catch (const std::invalid_argument&) {
      } catch (const std::out_of_range&) {
      }
    }
    return 1;
  }
  // Records today as the last update date and reports whether a restart is needed.
  case 7: {
    TKsCustomAppSettings s({}, now);
    s.UpdateLastDate = TodayOf(now);
    s.SaveProperty("UpdateLastDate");
    std::lock_guard lock(FState->M);
    value = FState->Restart ? 1 : 0;
    return 1;
  }
  default: return 0;
  }
}

// The check for a running installation and the state reset share one lock, so two starts cannot
// both pass.
int32_t TKsUpdatesSrv::StartInstall(std::string& text) {
  std::string script = UpdateDir() + kScriptFileName;
  {
    std::lock_guard lock(FState->M);
    if (FState->Installing) {
      text = kMsgInstalling;
      return 0;
    }
    struct stat st{};
    if (::lstat(script.c_str(), &st) != 0) {
      text = kMsgNoScript;
      return 0;
    }
    FState->Installing = true;
    // Step 1 of the installation, before the answer: a command 5 right after this
    // one must not read the end of the last installation.
    FState->Messages.clear();
    FState->Progress = 0;
    FState->Result = true;
    FState->Restart = false;
  }
  // Installing was false, so any joinable thread has finished its work, and joining waits only for
  // it to leave.
  if (FThread.joinable()) FThread.join(); // the last installation has ended
  FState->Stopping = false;
  auto st = FState;
  // The thread gets its own copies of the environment and the shared state. An exception marks the
  // installation failed. Installing is cleared and Ended notified last, under the lock, which is
  // what Stop waits for.
  FThread = std::thread([st, env = FEnv, script] {
    try {
      TKsInstallFilesThread(st, env, script).Execute();
    } catch (...) {
      std::lock_guard lock(st->M);
      st->Result = false;
      st->Progress = 100;
    }
    std::lock_guard lock(st->M);
    st->Installing = false;
    st->Ended.notify_all();
  });
  return 1;
}

} // namespace ks
