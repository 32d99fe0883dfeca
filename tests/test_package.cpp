// The Debian package built by scripts/package from this build: its control
// fields and files, and dpkg installing, removing and purging it in a scratch
// root under fakeroot, its maintainer scripts taking that root from DPKG_ROOT.
#include "InstallFixture.h"
#include "TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace kstest;

// The build folder is the parent of the folder holding the test binaries, passed through Canonical
// so failure messages show one resolved path.
std::string BuildDir() { return Canonical(kstest::binDir() + "/.."); }

// Scans only the top level of the build folder and returns the first entry named
// kestrin_<version>_*.deb. An empty string means no package, which each test turns into a fatal
// assertion. With several matches, the choice follows directory order, which is unspecified.
std::string PackagePath() {
  for (const auto& e : fs::directory_iterator(BuildDir())) {
    std::string n = e.path().filename().string();
    if (n.rfind("kestrin_" KESTRIN_VERSION "_", 0) == 0 && e.path().extension() == ".deb") return e.path().string();
  }
  return {};
}

TEST(Package, ControlFieldsAndShippedFiles) {
  std::string deb = PackagePath();
  ASSERT_FALSE(deb.empty()) << "no package in " << BuildDir() << " (the kestrin_package test builds it)";
  auto field = [&](const char* name) {
    auto r = kstest::runProgram("/usr/bin/dpkg-deb", {"--field", deb, name});
    // dpkg-deb prints the value followed by a newline, and the last character is cut off. An
    // absent field gives empty output and stays empty.
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  };
  // The architecture keeps its newline, which is why the comparison below appends one to the
  // field.
  auto arch = kstest::runProgram("/usr/bin/dpkg", {"--print-architecture"}).out;
  EXPECT_EQ(field("Package"), "kestrin");
  EXPECT_EQ(field("Version"), KESTRIN_VERSION);
  EXPECT_EQ(field("Architecture") + "\n", arch);
  EXPECT_EQ(field("Section"), "admin");
  EXPECT_FALSE(field("Description").empty());
  std::string depends = field("Depends");
  for (const char* d : {"libc6", "passwd", "xdg-utils"})
    EXPECT_TRUE(std::regex_search(depends, std::regex(std::string("(^|, )") + d + "( |,|$)"))) << depends;
  EXPECT_EQ(fs::path(deb).filename().string(), "kestrin_" KESTRIN_VERSION "_" + field("Architecture") + ".deb");

  auto contents = kstest::runProgram("/usr/bin/dpkg-deb", {"--contents", deb});
  ASSERT_EQ(contents.exitCode, 0) << contents.err;
  std::map<std::string, std::string> modes; // path -> "mode owner [-> target]"
  std::istringstream lines(contents.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string mode, owner, size, date, time, path, arrow, target;
    // Each listing line reads as mode, owner/group, size, date, time and path, and for a symbolic
    // link an arrow and its target; for other lines target stays empty.
    f >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
    modes[path] = mode + " " + owner + (target.empty() ? "" : " -> " + target);
  }
  const std::vector<std::pair<std::string, std::string>> shipped = {
      {"./usr/lib/kestrin/kssrv", "-rwxr-xr-x root/root"},
      {"./usr/lib/kestrin/libksengine.so", "-rw-r--r-- root/root"},
      {"./usr/lib/kestrin/libkslsp.so", "-rw-r--r-- root/root"},
      {"./usr/lib/kestrin/libkslsi.so", "-rw-r--r-- root/root"},
      {"./usr/lib/kestrin/libkssetup.so", "-rw-r--r-- root/root"},
      {"./usr/lib/kestrin/kssetup", "-rwxr-xr-x root/root"},
      {"./usr/lib/kestrin/kssetup-login", "-rwxr-xr-x root/root"},
      {"./usr/lib/kestrin/ksctl", "-rwxr-xr-x root/root"},
      {"./usr/bin/ksctl", "lrwxrwxrwx root/root -> ../lib/kestrin/ksctl"},
      {"./usr/bin/kssetup", "lrwxrwxrwx root/root -> ../lib/kestrin/kssetup"},
      {"./usr/share/kestrin/Template/block.html", "-rw-r--r-- root/root"},
      {"./usr/share/kestrin/Template/kestrin.gif", "-rw-r--r-- root/root"},
      {"./usr/share/icons/hicolor/scalable/apps/kestrin.svg", "-rw-r--r-- root/root"},
      {"./usr/lib/kestrin/", "drwxr-xr-x root/root"},
  };
  // A path missing from the listing reads as an empty string, so it fails here with the path in
  // the message.
  for (const auto& [path, mode] : shipped) EXPECT_EQ(modes[path], mode) << path;
  for (const auto& [path, mode] : modes) {
    std::string name = fs::path(path).filename().string();
    // Names starting with test_, bench_ or kstest, or containing ksfilter or kstestengine, are
    // refused in any folder of the package.
    EXPECT_TRUE(name.rfind("test_", 0) != 0 && name.rfind("bench_", 0) != 0 && name.rfind("kstest", 0) != 0 &&
                name.find("ksfilter") == std::string::npos && name.find("kstestengine") == std::string::npos)
        << "not for the package: " << path;
    EXPECT_EQ(path.find("var/lib/kestrin"), std::string::npos) << "the data folder is made by setup: " << path;
    if (mode[0] != 'l') {
      // In a mode such as -rwxr-xr-x, index 8 is the write bit for others. Symbolic links are
      // skipped because their listed mode is lrwxrwxrwx.
      EXPECT_NE(mode[8], 'w') << "writable by others: " << path << " " << mode;
    }
  }
  auto scripts = kstest::runProgram("/usr/bin/dpkg-deb", {"--info", deb});
  for (const char* s : {"postinst", "prerm", "postrm"}) EXPECT_NE(scripts.out.find(s), std::string::npos) << scripts.out;
}

TEST(Package, InstallsRemovesAndPurgesInAScratchRoot) {
  std::string deb = PackagePath();
  ASSERT_FALSE(deb.empty()) << "no package in " << BuildDir() << " (the kestrin_package test builds it)";
  kstest::TempDir tmp;
  fs::path root = tmp.path() / "root";
  ScratchRoot scratch(root);
  // A fresh administrative folder needs these folders and empty status and available files before
  // dpkg can record anything in it.
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
    fs::create_directories(root / d);
  kstest::writeFile(root / "var/lib/dpkg/status", "");
  kstest::writeFile(root / "var/lib/dpkg/available", "");
  auto dpkg = [&](std::vector<std::string> args) {
    // dpkg works on the scratch root and on its own database inside it. The scripts run without a
    // chroot, the run is allowed without root, dependencies are not checked against the empty
    // root, and the log is discarded.
    std::vector<std::string> argv{"dpkg",
                                  "--root=" + root.string(),
                                  "--admindir=" + (root / "var/lib/dpkg").string(),
                                  "--force-script-chrootless",
                                  "--force-not-root",
                                  "--force-depends",
                                  "--log=/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    // dpkg gives the scripts DPKG_ROOT; the administrator ran sudo.
    return scratch.run(argv, {"SUDO_USER=anna", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, false);
  };
  // The canonical install folder of the service with a trailing slash, the form ExpectPhase is
  // given at each step.
  std::string exeDir = Canonical((root / "usr/lib/kestrin").string()) + "/";

  Step s = dpkg({"-i", deb});
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  // A first install tells the administrator to run sudo kssetup accounts.
  EXPECT_NE(s.out.find("sudo kssetup accounts"), std::string::npos) << s.out;
  ExpectPhase(root, s, Installed, exeDir);
  EXPECT_TRUE(s.has("usr/lib/kestrin/kssrv"));

  // The same package again is an upgrade: prerm stops the service, postinst finds
  // everything in place.
  Step again = dpkg({"-i", deb});
  ASSERT_EQ(again.rc, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("kssetup install: nothing to do"), std::string::npos) << again.out;
  ExpectPhase(root, again, Installed, exeDir);

  s = dpkg({"-r", "kestrin"});
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  ExpectPhase(root, s, Removed, exeDir);
  // Removal takes the shipped server binary away; purging afterwards must still succeed and reach
  // the purged phase.
  EXPECT_FALSE(s.has("usr/lib/kestrin/kssrv"));

  s = dpkg({"-P", "kestrin"});
  ASSERT_EQ(s.rc, 0) << s.out << s.err;
  ExpectPhase(root, s, Purged, exeDir);
}

} // namespace
