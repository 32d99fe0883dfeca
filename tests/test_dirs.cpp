/*
 * Tests how the install's directories are computed from registry location values, with fallbacks
 * to the executable's directory. Also covers the process-wide directory set under a test root,
 * category names and list file names, and edition detection from uninstall keys in a fixed order.
 * Also covers macro expansion of directory placeholders and the crash reporter. The reporter runs
 * in a forked child so its crash cannot end the test process.
 */
#include "TestUtil.h"

#include "Common/uCmnUpdates.h"
#include "Common/uKsCommon.h"
#include "platform/CrashReport.h"
#include "platform/Root.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

using namespace ks;
namespace fs = std::filesystem;

namespace {
// Stores dir encoded with LocationKey() under the hidden location key in ClassesRoot, which is
// where ComputeDirectorySet reads it.
void setLocation(Registry& reg, const char* name, const std::string& dir) {
  reg.write(Hive::ClassesRoot, HiddenLocationKey(), name, EncodeValue(dir, LocationKey()));
}
} // namespace

// AppDir is the data value only when that directory holds DB/users.dat, otherwise it is the exe
// directory. WorkDir is the open value if one is set, otherwise AppDir. A missing trailing slash
// is added.
TEST(DirectorySet, FallbackRules) {
  kstest::TempDir tmp;
  const std::string exe = tmp.str() + "/exe/";
  const std::string data = tmp.str() + "/data/";
  const std::string work = tmp.str() + "/work/";
  fs::create_directories(data + "DB");
  kstest::writeFile(data + "DB/users.dat", "x");
  const std::string noDb = tmp.str() + "/nodb/";
  fs::create_directories(noDb);

  struct Case {
    const char* what;
    std::string dataValue, openValue; // empty: value absent
    std::string appDir, workDir;
  } cases[] = {
      {"nothing recorded", "", "", exe, exe},
      {"data only", data, "", data, data},
      {"data without users.dat", noDb, "", exe, exe},
      {"data without users.dat, open set", noDb, work, exe, work},
      {"data and open", data, work, data, work},
      {"value without trailing slash", data.substr(0, data.size() - 1), "", data, data},
  };
  // Each case gets a fresh registry, so no value leaks from one case to the next.
  for (const auto& c : cases) {
    kstest::TempDir regDir;
    Registry reg(regDir.path());
    if (!c.dataValue.empty()) setLocation(reg, kDataValue, c.dataValue);
    if (!c.openValue.empty()) setLocation(reg, kOpenValue, c.openValue);
    TDirectorySet d = ComputeDirectorySet(exe, reg);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d.ExeDir, exe);
    EXPECT_EQ(d.AppDir, c.appDir);
    EXPECT_EQ(d.WorkDir, c.workDir);
    EXPECT_EQ(d.LogDir, c.workDir + "Log/");
    EXPECT_EQ(d.UpdateDir, c.workDir + "Update/");
    EXPECT_EQ(d.ScrShootDir, c.workDir + "Log/ScrShoot/");
    EXPECT_EQ(d.DbDir, c.appDir + "DB/");
    EXPECT_EQ(d.TemplateDir, c.appDir + "Template/");
    EXPECT_EQ(d.VncDir, c.appDir + "Vnc/");
  }
}

// The process-wide set reads the registry under the test root. Its shell value becomes the crash
// report folder. The report lines are CRLF-terminated.
TEST(DirectorySet, ProcessSetUsesTheInstallationRootsRegistry) {
  kstest::TempDir tmp;
  fs::path root = tmp.path() / "root";
  std::string data = tmp.str() + "/inst/";
  fs::create_directories(data + "DB");
  kstest::writeFile(data + "DB/users.dat", "x");
  Registry reg(root / "var/lib/kestrin/registry");
  setLocation(reg, kDataValue, data);
  setLocation(reg, kShellValue, tmp.str() + "/reports/");
  setInstallRootForTesting(&root);
  ResetDirsForTesting();
  EXPECT_EQ(DbDir(), data + "DB/");
  EXPECT_EQ(crashReportFolder(), tmp.str() + "/reports/");
  EXPECT_EQ(CrashReportLines(Dirs()),
            "Dirs:\r\nAppDir: " + data + "\r\nDbDir: " + data + "DB/\r\nProductVer: " + ProductVersion() + "\r\n");
  // Clears the test root and the cached set so later tests compute them afresh.
  setInstallRootForTesting(nullptr);
  ResetDirsForTesting();
}

TEST(Categories, NamesAndListFileNames) {
  // Unknown codes and the empty string give an empty name, while a single space gives "nieznana".
  EXPECT_EQ(CategoryName("P"), "pornografia");
  EXPECT_EQ(CategoryName(" "), "nieznana");
  EXPECT_EQ(CategoryName("Rx"), "serwery proxy");
  EXPECT_EQ(CategoryName("Z"), "");
  EXPECT_EQ(CategoryName(""), "");
  // The flag picks the "exa" or "exd" prefix. The number wraps at 256, so 258 gives 2.
  EXPECT_EQ(ExtListFileName(2, false), "exd_2.dat");
  EXPECT_EQ(ExtListFileName(255, true), "exa_255.dat");
  EXPECT_EQ(ExtListFileName(258, true), "exa_2.dat");
}

// Each code's key is base + code + "_is1". SQ wins over QB and HM wins over QB, so QB is probed
// after both. LANNode counts only in LocalMachine and LANSeat only in CurrentUser.
TEST(Edition, ProbesUninstallKeysInOrder) {
  const std::string base = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrin";
  struct Case {
    std::vector<std::pair<std::string, Hive>> keys;
    int edition;
  } cases[] = {
      {{}, 0},
      {{{"HM", Hive::LocalMachine}}, 1},
      {{{"HM", Hive::CurrentUser}}, 1},
      {{{"SQ", Hive::CurrentUser}}, 2},
      {{{"LANHub", Hive::CurrentUser}}, 3},
      {{{"LANNode", Hive::LocalMachine}}, 3},
      {{{"LANNode", Hive::CurrentUser}}, 0}, // LANNode only counts on the machine
      {{{"LANSeat", Hive::CurrentUser}}, 3},
      {{{"LANSeat", Hive::LocalMachine}}, 0}, // LANSeat only counts for the user
      {{{"QB", Hive::LocalMachine}}, 4},
      {{{"QB", Hive::LocalMachine}, {"SQ", Hive::CurrentUser}}, 2},
      {{{"QB", Hive::CurrentUser}, {"HM", Hive::CurrentUser}}, 1},
  };
  for (const auto& c : cases) {
    kstest::TempDir tmp;
    Registry reg(tmp.path());
    for (const auto& [code, hive] : c.keys) reg.createKey(hive, base + code + "_is1");
    EXPECT_EQ(GetEdition(reg), c.edition) << (c.keys.empty() ? "none" : c.keys[0].first);
  }
}

// Only upper-case macros expand, so {app_dir} stays as it is. COMMONDATA_DIR is WorkDir and
// SYS_DIR is AppDir + "system/". PF_DIR is the registry value with a slash added, and MODULE is
// ExeDir + "kssrv".
TEST(ExpandDirMacros, EveryMacro) {
  kstest::TempDir tmp;
  Registry reg(tmp.path());
  TDirectorySet d = ComputeDirectorySet("/opt/ks/bin/", reg);
  d.AppDir = "/a/";
  d.DbDir = "/a/DB/";
  d.LogDir = "/w/Log/";
  d.TemplateDir = "/a/Template/";
  d.UpdateDir = "/w/Update/";
  d.WorkDir = "/w/";
  reg.write(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "/pf");
  std::string in = "{APP_DIR}|{DB_DIR}|{LOG_DIR}|{TEMPLATE_DIR}|{UPDATE_DIR}|{COMMONDATA_DIR}|{SYS_DIR}|{PF_DIR}|"
                   "{MODULE}|{app_dir}|{APP_DIR}x";
  EXPECT_EQ(ExpandDirMacros(in, d, reg), "/a/|/a/DB/|/w/Log/|/a/Template/|/w/Update/|/w/|/a/system/|/pf/|"
                                         "/opt/ks/bin/kssrv|{app_dir}|/a/x");
  EXPECT_EQ(ExpandDirMacros("{WIN_DIR}", d, reg), windowsDir());
  EXPECT_EQ(ExpandDirMacros("{TMP_DIR}", d, reg).back(), '/');
}

namespace {
// Runs `crash` in a child with the reporter installed; returns the report text.
std::string crashReportOf(void (*crash)()) {
  // The reporter is installed only in the child, so the crash cannot take the test process with
  // it.
  kstest::TempDir tmp;
  pid_t pid = fork();
  if (pid == 0) {
    setCrashReportFolder(tmp.str() + "/reports");
    setCrashReportExtra("Dirs:\r\nAppDir: /x/\r\n");
    installCrashReporter();
    // _exit(0) is reached only if the crash function returns.
    std::thread(crash).join(); // an exception escaping a thread reaches std::terminate
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)); // the program still dies as it would have
  std::string report;
  std::error_code ec;
  // The error_code overload makes a missing reports directory yield an empty report instead of a
  // throw.
  for (const auto& e : fs::directory_iterator(tmp.path() / "reports", ec)) report = kstest::readFile(e.path());
  return report;
}
} // namespace

TEST(CrashReport, SignalAndUncaughtExceptionWriteAReport) {
  std::string r = crashReportOf([] { std::abort(); });
  // abort raises signal 6. The report carries the extra text given before installation and a
  // backtrace. An uncaught exception is reported with its what() text.
  EXPECT_NE(r.find("Signal: 6"), std::string::npos);
  EXPECT_NE(r.find("Dirs:\r\nAppDir: /x/\r\n"), std::string::npos);
  EXPECT_NE(r.find("Backtrace:"), std::string::npos);
  r = crashReportOf([] { throw std::runtime_error("boom"); });
  EXPECT_NE(r.find("Exception: boom"), std::string::npos);
}
