// Roots of their own for the setup program and the package: copies of the
// account files, programs run under fakeroot, and what exists after install,
// remove and purge.
#pragma once

#include "Common/uKsCommon.h"
#include "Common/uKsInstall.h"
#include "TestUtil.h"
#include "platform/Registry.h"
#include "setup/uInstaller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#ifndef KESTRIN_VERSION
// Used when the build defines no version; the home edition row of ExpectPhase compares the
// registry's DisplayVersion with this text.
#define KESTRIN_VERSION "0.1.0"
#endif

#include <unistd.h>

#include <cstdlib>

// Every test here runs under fakeroot, one session for the whole test program, so
// that owners given by one program are seen by the next: a program started without
// it starts itself again under it, before anything else runs.
__attribute__((constructor)) static void kstestUnderFakeroot(int argc, char** argv, char**) {
  // Nothing is done when FAKEROOTKEY shows a fakeroot session is already running, or when fakeroot
  // is not installed. The first check also stops the program that was started again under fakeroot
  // from restarting itself once more.
  if (std::getenv("FAKEROOTKEY") || ::access("/usr/bin/fakeroot", X_OK) != 0) return;
  // readlink writes no terminator, so one byte is kept back for the zero set below.
  static char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // When the path can't be read, the tests go on without fakeroot.
  if (n <= 0) return;
  self[n] = 0;
  // Builds the new command line: fakeroot, "--" to end its options, then this executable and the
  // original arguments from argv[1] on, because self takes the place of argv[0].
  std::vector<char*> args{const_cast<char*>("/usr/bin/fakeroot"), const_cast<char*>("--"), self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // execv needs the list to end with a null pointer.
  args.push_back(nullptr);
  ::execv(args[0], args.data());
}

namespace kstest {

namespace fs = std::filesystem;

// Another program's preload entry, written into each scratch root; ExpectPhase requires it to be
// listed exactly once after install, remove and purge.
inline constexpr const char* kOtherPreload = "/usr/lib/other/libother.so";

// One file or folder as the faked root sees it.
struct Entry {
  // Type letter as find's %y prints it (f, d, l); '?' until it is parsed.
  char type = '?';
  std::string mode; // octal, as find prints it (2775)
  unsigned uid = 0, gid = 0;
  long long size = 0;
  std::string mtime, link;
  // Compares everything except mtime, so two listings of an untouched file still match.
  bool SameButTime(const Entry& o) const {
    return type == o.type && mode == o.mode && uid == o.uid && gid == o.gid && size == o.size && link == o.link;
  }
};
using Tree = std::map<std::string, Entry>; // path under the root

// Outcome of one ScratchRoot::run: the program's exit code and output, the root's listing, and the
// contents of its small files.
struct Step {
  int rc = -1;
  std::string out, err;
  Tree tree;
  // Keyed by the same path under the root as tree; regular files of 1 MiB or more are left out.
  std::map<std::string, std::string> files; // contents of the small regular files
  bool has(const std::string& p) const { return tree.count(p) > 0; }
  // Returns empty text for a path that was not read, so a missing file and an empty file look the
  // same here.
  std::string file(const std::string& p) const {
    auto it = files.find(p);
    return it == files.end() ? std::string() : it->second;
  }
};

// A root with its own account files; programs run in it under the test's fakeroot.
class ScratchRoot {
public:
  // Minimal account files with root and one user with uid and gid 1000, which the installer's
  // group and account are added to, plus a preload list holding only kOtherPreload.
  explicit ScratchRoot(const fs::path& root) : root_(root) {
    fs::create_directories(root_ / "etc");
    kstest::writeFile(root_ / "etc/passwd",
                      "root:x:0:0:root:/root:/bin/bash\nanna:x:1000:1000:Anna:/home/anna:/bin/bash\n");
    kstest::writeFile(root_ / "etc/group", "root:x:0:\nanna:x:1000:\n");
    kstest::writeFile(root_ / "etc/shadow", "root:*:19000:0:99999:7:::\nanna:*:19000:0:99999:7:::\n");
    kstest::writeFile(root_ / "etc/gshadow", "root:*::\nanna:!::\n");
    kstest::writeFile(root_ / "etc/machine-id", "4b657374726e4d61636869e6e6564656\n");
    kstest::writeFile(root_ / "etc/ld.so.preload", std::string(kOtherPreload) + "\n");
  }
  const fs::path& root() const { return root_; }

  // Runs argv with KESTRIN_ROOT (and `env`), then lists the root as fakeroot shows it.
  // Without `withRoot` the programs get no KESTRIN_ROOT (dpkg's scripts take the root from DPKG_ROOT).
  Step run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool withRoot = true) const {
    // The side files sit next to the root folder, not inside it, so they never show up in the
    // root's listing.
    fs::path out = root_.string() + ".out", err = root_.string() + ".err", rc = root_.string() + ".rc",
             list = root_.string() + ".list";
    // env -u clears variables that the calling environment may carry, so each run starts from the
    // same state. The side files' paths are passed as variables to the shell below.
    std::vector<std::string> args{"-u", "SUDO_USER", "-u", "PKEXEC_UID", "-u", "DPKG_ROOT", "-u", "DISPLAY", "-u",
                                  "WAYLAND_DISPLAY", "-u", "KESTRIN_ROOT", "OUT=" + out.string(),
                                  "ERR=" + err.string(), "RC=" + rc.string(), "LIST=" + list.string(),
                                  "TREE=" + root_.string()};
    // Set after the -u option, so KESTRIN_ROOT comes back only when it is wanted.
    if (withRoot) args.push_back("KESTRIN_ROOT=" + root_.string());
    // Extra assignments come last, so they override the ones given earlier.
    args.insert(args.end(), env.begin(), env.end());
    // The shell runs the program as "$@", stores its exit code, then lists the root inside the
    // same fakeroot session, so the listing shows the owners and modes faked during the run. "sh"
    // becomes $0, so the program's argv starts at $1.
    args.insert(args.end(), {"/bin/sh", "-c",
                             "\"$@\" >\"$OUT\" 2>\"$ERR\"; echo $? >\"$RC\"; "
                             "find \"$TREE\" -printf '%P\\t%y\\t%m\\t%U\\t%G\\t%s\\t%T@\\t%l\\n' >\"$LIST\"",
                             "sh"});
    args.insert(args.end(), argv.begin(), argv.end());
    auto r = kstest::runProgram("/usr/bin/env", args);
    Step s;
    // This is the status of the shell, whose last command is find; the program's own exit code is
    // read from the rc file.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    s.out = kstest::readFile(out);
    s.err = kstest::readFile(err);
    s.rc = std::atoi(kstest::readFile(rc).c_str());
    std::istringstream lines(kstest::readFile(list));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string x;
      while (std::getline(fields, x, '\t')) f.push_back(x);
      // find's first line is the root itself, with an empty %P, so it is skipped. %l is empty for
      // anything but a link, and getline gives no field after a trailing tab, so a line has seven
      // fields and only links have eight.
      if (f.size() < 7 || f[0].empty()) continue;
      Entry e{f[1][0], f[2], static_cast<unsigned>(std::stoul(f[3])), static_cast<unsigned>(std::stoul(f[4])),
              std::stoll(f[5]), f[6], f.size() > 7 ? f[7] : std::string()};
      // Regular files under 1 MiB are read back through the host path, so file() can check their
      // contents.
      if (e.type == 'f' && e.size < (1 << 20)) s.files[f[0]] = kstest::readFile(root_ / f[0]);
      s.tree[f[0]] = e;
    }
    return s;
  }

private:
  fs::path root_;
};

inline std::string Canonical(const std::string& p) { return fs::weakly_canonical(p).string(); }

// Counts matches that don't overlap, because the search resumes after the end of each match; for
// example, "aa" occurs 2 times in "aaaa".
inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// `pattern` is a regular expression that must fill a whole line, bounded by the text's ends or by
// newlines. For example, "Icon=kestrin" matches in "x\nIcon=kestrin\n" but not in "Icon=kestrin2".
inline bool HasLine(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex("(^|\n)" + pattern + "(\n|$)"));
}

// Gid of the kestrin group, taken from the step's etc/group; 0 when that line is missing, which
// rights() counts as a failure.
inline unsigned GroupId(const Step& s) {
  std::smatch m;
  std::string g = s.file("etc/group");
  return std::regex_search(g, m, std::regex("(^|\n)kestrin:x:(\\d+):")) ? static_cast<unsigned>(std::stoul(m[2])) : 0u;
}

// Reads a hidden location value from the registry file under the root and decodes it with the
// location key; returns empty when the value is absent.
inline std::string Location(const fs::path& root, const char* value) {
  ks::Registry reg(root / "var/lib/kestrin/registry");
  auto v = reg.read(ks::Hive::ClassesRoot, ks::HiddenLocationKey(), value);
  return v ? ks::DecodeValue(*v, ks::LocationKey()) : std::string();
}

enum Phase { Installed, Removed, Purged };
inline const char* PhaseName(Phase p) { return p == Installed ? "install" : p == Removed ? "remove" : "purge"; }

// What exists after install, remove and purge, for programs in `exeDir`.
inline void ExpectPhase(const fs::path& root, const Step& s, Phase phase, const std::string& exeDir) {
  std::string data = "var/lib/kestrin/data";
  // Canonical path of the filter library, the form in which CountPreloadEntry looks for it.
  std::string filter = Canonical(exeDir + "libkslsp.so");
  // True only when p exists with this type letter and octal mode, is owned by uid 0, and has the
  // kestrin group, which must exist (gid not 0).
  auto rights = [&](const std::string& p, char type, const char* mode) {
    auto it = s.tree.find(p);
    return it != s.tree.end() && it->second.type == type && it->second.mode == mode && it->second.uid == 0 &&
           it->second.gid == GroupId(s) && GroupId(s) != 0;
  };
  // One expectation: the text for the failure message, its check, and whether it should hold after
  // each phase.
  struct Row {
    const char* what;
    std::function<bool()> holds;
    bool installed, removed, purged;
  };
  // For example, the group row says true, true, false: the group stays after remove and goes only
  // with purge.
  const std::vector<Row> table = {
      {"group kestrin holding the administrator", [&] { return HasLine(s.file("etc/group"), "kestrin:x:\\d+:anna"); },
       true, true, false},
      {"account kestrin in its group, no login shell, home not made",
       [&] {
         // The account's gid must be the group's, its home /var/lib/kestrin with no .bashrc made
         // there, and its shell nologin.
         return HasLine(s.file("etc/passwd"), "kestrin:x:\\d+:" + std::to_string(GroupId(s)) +
                                                  "::/var/lib/kestrin:/usr/sbin/nologin") &&
                !s.has("var/lib/kestrin/.bashrc");
       },
       true, true, false},
      {"data root 2775, users.dat 0664", [&] { return rights(data, 'd', "2775") && rights(data + "/DB/users.dat", 'f', "664"); },
       true, true, false},
      {"Update/ 2771, Update/InfoMsgs/ 2775, Log/ScrShoot/ 3773",
       [&] {
         return rights(data + "/Update", 'd', "2771") && rights(data + "/Update/InfoMsgs", 'd', "2775") &&
                rights(data + "/Log/ScrShoot", 'd', "3773");
       },
       true, true, false},
      {"block pages from the share folder, 0664", [&] { return rights(data + "/Template/block.html", 'f', "664"); }, true,
       true, false},
      {"the password key's folder 2750", [&] { return rights("var/lib/kestrin/private", 'd', "2750"); }, true, true, false},
      {"hidden location values name the data folder",
       [&] {
         // The three location values are compared with the data folder ending in "/".
         std::string d = (root / data).string() + "/";
         return Location(root, ks::kDataValue) == d && Location(root, ks::kOpenValue) == d &&
                Location(root, ks::kShellValue) == d;
       },
       true, false, false},
      {"home edition key with the version",
       [&] {
         ks::Registry reg(root / "var/lib/kestrin/registry");
         return reg.read(ks::Hive::LocalMachine, ks::kHomeEditionKey, "DisplayName") == "Kestrin" &&
                reg.read(ks::Hive::LocalMachine, ks::kHomeEditionKey, "DisplayVersion") == KESTRIN_VERSION;
       },
       true, false, false},
      {"unit file starting this kssrv",
       [&] {
         // The unit must start the kssrv found in exeDir, with the path quoted.
         return s.file("etc/systemd/system/kssrv.service").find("ExecStart=\"" + exeDir + "kssrv\"") != std::string::npos;
       },
       true, false, false},
      {"unit enabled for multi-user.target",
       [&] {
         // Enabling shows as a symbolic link in the wants folder that points at the unit file's
         // absolute path.
         auto it = s.tree.find("etc/systemd/system/multi-user.target.wants/kssrv.service");
         return it != s.tree.end() && it->second.type == 'l' && it->second.link == "/etc/systemd/system/kssrv.service";
       },
       true, false, false},
      {"the filter listed exactly once", [&] { return ks::setup::CountPreloadEntry(s.file("etc/ld.so.preload"), filter) == 1; },
       true, false, false},
      {"another program's preload entry kept",
       [&] { return ks::setup::CountPreloadEntry(s.file("etc/ld.so.preload"), kOtherPreload) == 1; }, true, true, true},
      {"no filter in the preload list at all", [&] { return s.file("etc/ld.so.preload").find("libkslsp") == std::string::npos; },
       false, true, true},
      {"the tray at every login",
       [&] { return s.file(ks::kTrayAutostartFile).find("\nExec=" + exeDir + "kstray\n") != std::string::npos; }, true,
       false, false},
      {"the console in the menu",
       [&] {
         std::string t = s.file(ks::kConsoleMenuFile);
         return HasLine(t, "Name=Kestrin") && HasLine(t, "GenericName=Kontrola rodzicielska") &&
                HasLine(t, "Categories=Settings;") && HasLine(t, "Exec=" + exeDir + "kestrin") && HasLine(t, "Icon=kestrin");
       },
       true, false, false},
      {"/var/lib/kestrin (registry, update staging)", [&] { return s.has("var/lib/kestrin/registry"); }, true, true, false},
  };
  for (const auto& row : table) {
    // Picks the column for the given phase.
    bool expected = phase == Installed ? row.installed : phase == Removed ? row.removed : row.purged;
    // Rows expected false are checked too, so anything left behind after remove or purge fails,
    // named by its row and phase.
    EXPECT_EQ(row.holds(), expected) << row.what << " after " << PhaseName(phase);
  }
}

} // namespace kstest
