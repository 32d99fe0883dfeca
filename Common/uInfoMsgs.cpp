#include "Common/uInfoMsgs.h"

#include "Common/uAppSettings.h"
#include "Common/uFileList.h"
#include "Common/uKsCommon.h"
#include "Common/uKsRights.h"
#include "Common/uSrvCommands.h"
#include "platform/FileMask.h"
#include "platform/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ks {

namespace fs = std::filesystem;

std::string InfoMsgsDir() { return UpdateDir() + "InfoMsgs/"; }

std::string InfoMsgMask(bool admin) { return admin ? "a-*.htm" : "u-*.htm"; }

std::vector<std::string> WaitingInfoMsgs(const std::string& folder, bool admin) {
  TFileList list;
  list.Collect(folder, true, InfoMsgMask(admin));
  std::vector<std::string> out;
  out.reserve(list.Items.size());
  for (auto& i : list.Items) out.push_back(std::move(i.Path));
  return out;
}

std::string InfoMsgReadName(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(start);
  // An ASCII needle: the bytes of other characters never fold into it.
  std::string out;
  size_t from = 0;
  for (size_t at; (at = cpIFind(name, ".htm", from)) != std::string::npos; from = at + 4) {
    out.append(name, from, at + 1 - from);
    out += '_';
    out.append(name, at + 1, 3);
  }
  out.append(name, from);
  return path.substr(0, start) + out;
}

namespace {

std::string SettingsPath(const std::string& settingsFile) {
  if (!settingsFile.empty()) return settingsFile;
  TKsCustomAppSettings s;
  return s.Path;
}

bool StoreLastFile(const std::string& name, const std::string& settingsFile, std::string* error) {
  try {
    TKsCustomAppSettings s(settingsFile);
    s.InfoMsgsLastFile = name;
    if (s.SaveProperty("InfoMsgsLastFile")) return true;
    if (error) *error = "cannot write " + s.Path;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return false;
}

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

private:
  int fd_;
};

} // namespace

bool MarkInfoMsgRead(const std::string& path, const std::string& settingsFile, std::string* error) {
  std::string target = InfoMsgReadName(path);
  if (target == path) return Fail(error, "not a message file: " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(error, ErrnoText(path));
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) return Fail(error, ErrnoText(target));
  if (::rename(path.c_str(), target.c_str()) != 0) return Fail(error, ErrnoText(path));
  return StoreLastFile(fs::path(path).filename().string(), settingsFile, error);
}

bool MayMarkInfoMsgRead(const std::string& path, const std::string& settingsFile) {
  std::string dir = fs::path(path).parent_path().string();
  return MayWrite(SettingsPath(settingsFile)) && ::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0;
}

bool MarkInfoMsgReadChecked(const std::string& path, const std::string& infoDir, bool parentsAllowed,
                            const std::string& settingsFile, std::string* error) {
  // The path as given, lexically inside the folder (as given or resolved).
  fs::path p(path);
  if (!p.is_absolute()) return Fail(error, "not an absolute path: " + path);
  for (const auto& part : p)
    if (part == ".." || part == ".") return Fail(error, "a dot folder in " + path);
  std::string base = infoDir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::error_code ec;
  std::string real = fs::canonical(base, ec).string();
  if (ec) return Fail(error, "no message folder " + base);
  std::string norm = p.lexically_normal().string();
  std::string rest;
  for (const std::string& b : {base, real})
    if (norm.size() > b.size() + 1 && norm.compare(0, b.size(), b) == 0 && norm[b.size()] == '/') {
      rest = norm.substr(b.size() + 1);
      break;
    }
  if (rest.empty()) return Fail(error, "outside the message folder: " + path);

  // Walk down from the resolved folder without following any link.
  Fd dir(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(error, ErrnoText(real));
  std::vector<std::string> parts;
  for (const auto& part : fs::path(rest))
    if (!part.empty()) parts.push_back(part.string());
  if (parts.empty()) return Fail(error, "outside the message folder: " + path);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail(error, "a link or no folder on the way: " + path);
    dir.reset(next);
  }
  const std::string& name = parts.back();
  bool parents = matchesMask(name, InfoMsgMask(true));
  if (!parents && !matchesMask(name, InfoMsgMask(false))) return Fail(error, "not a message name: " + path);
  if (parents && !parentsAllowed) return Fail(error, "a parents' message from another account: " + path);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(error, ErrnoText(path));
  if (!S_ISREG(st.st_mode)) return Fail(error, "not a regular file: " + path);
  std::string target = InfoMsgReadName(name);
  if (target == name) return Fail(error, "not a message name: " + path);
  if (::unlinkat(dir.get(), target.c_str(), 0) != 0 && errno != ENOENT) return Fail(error, ErrnoText(target));
  if (::renameat(dir.get(), name.c_str(), dir.get(), target.c_str()) != 0) return Fail(error, ErrnoText(path));
  return StoreLastFile(name, settingsFile, error);
}

bool SendMarkInfoMsgRead(const std::string& path) {
  TServiceCommand msg(scMarkInfoMsgRead);
  if (!msg.SetProgram(path, "")) return false;
  return SendServiceCommand(msg, kTrayCommandWait) == 1;
}

bool MarkInfoMsgReadSomehow(const std::string& path, std::string* error) {
  if (MayMarkInfoMsgRead(path)) return MarkInfoMsgRead(path, {}, error);
  if (SendMarkInfoMsgRead(path)) return true;
  return Fail(error, "the service did not mark " + path);
}

} // namespace ks
