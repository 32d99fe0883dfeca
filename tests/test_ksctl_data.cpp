/*
 * Runs the built ksctl as a child process against a fresh installation and checks its data
 * commands: installing the empty lists, managing users without echoing passwords, reading and
 * writing settings, building and looking up URL lists, and filling an installation from the
 * demo-data script. Each test gets its own temporary root and installation from the fixture, and
 * results are judged only by exit code, standard output and standard error.
 */
#include "TestUtil.h"

#include <filesystem>

using kstest::runProgram;

namespace {

class KsctlData : public ::testing::Test {
protected:
  // Every test starts from an installation made by ksctl itself; if install fails, the fixture
  // stops the test before any command runs against a half-made directory. root/etc is created
  // ahead of the first ksctl call made with that root.
  void SetUp() override {
    root = tmp.str() + "/root";
    inst = tmp.str() + "/inst";
    std::filesystem::create_directories(root + "/etc");
    ASSERT_EQ(run({"install", inst}).exitCode, 0);
  }
  // Every call passes KESTRIN_ROOT, so all ksctl calls in a test see the same temporary root;
  // input, when given, is fed to standard input.
  kstest::RunResult run(const std::vector<std::string>& args, const std::string& input = {}) {
    return runProgram(kstest::binDir() + "/ksctl", args, input, {"KESTRIN_ROOT=" + root});
  }
  kstest::TempDir tmp;
  std::string root, inst;
};

TEST_F(KsctlData, InstallCreatesTheEmptyLists) {
  for (const char* f : {"urls.dat", "urlsup.dat", "uurls.dat", "words.dat", "ip.dat", "app.dat"})
    EXPECT_TRUE(std::filesystem::exists(inst + "/DB/" + f)) << f;
  // A freshly made list prints as an empty JSON array.
  EXPECT_EQ(run({"lists", "show", inst + "/DB/words.dat"}).out, "[]\n");
}

TEST_F(KsctlData, UsersNeverShowPasswords) {
  EXPECT_EQ(run({"users", "add", "--name", "Mama", "--password", "sekretne", "--parent"}).out,
            "{\"Id\":0,\"Name\":\"Mama\"}\n");
  EXPECT_EQ(run({"users", "add", "--name", "Żaneta", "--password", "żółw"}).out, "{\"Id\":1,\"Name\":\"Żaneta\"}\n");
  EXPECT_EQ(run({"users", "check", "1", "żółw"}).exitCode, 0);
  EXPECT_EQ(run({"users", "check", "0", "sekretne"}).exitCode, 0);
  EXPECT_EQ(run({"users", "set", "1", "BlockedDownloads", "1,2"}).exitCode, 0);
  EXPECT_EQ(run({"users", "set", "1", "DailyLimit", "3:45"}).exitCode, 0);
  auto shown = run({"users", "list"});
  EXPECT_EQ(shown.exitCode, 0);
  EXPECT_EQ(shown.out.find("sekretne"), std::string::npos);
  EXPECT_EQ(shown.out.find("żółw"), std::string::npos);
  EXPECT_NE(shown.out.find("\"BlockedDownloads\":[1,2]"), std::string::npos);
  // The test only checks that some object begins with DailyLimit 45 after setting 3:45; it does
  // not pin down what the part before the colon selects.
  EXPECT_NE(shown.out.find("{\"DailyLimit\":45,"), std::string::npos);
  EXPECT_EQ(run({"users", "add", "--name", "Tata", "--parent"}).exitCode, 1); // one parent only
  // In these tests exit code 0 means success, 1 a refused or failed operation such as a missing
  // user or a damaged file, and 2 a value ksctl rejects as input, like this too-long password and
  // the non-numeric limit below.
  EXPECT_EQ(run({"users", "passwd", "1", std::string(32, 'x')}).exitCode, 2);
  EXPECT_EQ(run({"users", "set", "1", "WeeklyLimit", "lots"}).exitCode, 2);
  // Ids are not renumbered: after user 0 is deleted, user 1 still answers to 1 and 0 is gone.
  EXPECT_EQ(run({"users", "delete", "0"}).exitCode, 0);
  EXPECT_EQ(run({"users", "show", "1"}).exitCode, 0);
  EXPECT_EQ(run({"users", "show", "0"}).exitCode, 1);
  // A damaged database gives the file's own message, not a crash.
  kstest::writeFile(inst + "/DB/users.dat", "broken");
  auto r = run({"users", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("users.dat"), std::string::npos);
}

TEST_F(KsctlData, SettingsAndUrls) {
  EXPECT_EQ(run({"settings", "get", "UpdatePeriod"}).out, "10\n");
  EXPECT_EQ(run({"settings", "set", "ProxyPassword", "p@ss"}).exitCode, 0);
  // The full settings dump must not contain the stored proxy password.
  EXPECT_EQ(run({"settings", "get"}).out.find("p@ss"), std::string::npos);
  EXPECT_EQ(run({"settings", "set", "Skin", "7"}).exitCode, 2);
  EXPECT_EQ(run({"settings", "get", "Nope"}).exitCode, 1);
  // Input is tab-separated url, category and attributes, one entry per line, read from standard
  // input because the source is '-'.
  auto b = run({"urls", "build", inst + "/DB/urls.dat", "-"}, "zle.test\tP\t17\nportal.test/forum\tH\t36\n");
  ASSERT_EQ(b.exitCode, 0) << b.err;
  auto l = run({"urls", "lookup", inst + "/DB/urls.dat", "portal.test/forum"});
  EXPECT_EQ(l.exitCode, 0);
  EXPECT_NE(l.out.find("\"Category\":\"H\",\"Attributes\":36"), std::string::npos);
  EXPECT_EQ(run({"urls", "lookup", inst + "/DB/urls.dat", "nic.test"}).exitCode, 1);
  // A line without the tab-separated fields makes the whole build fail with 1.
  EXPECT_EQ(run({"urls", "build", inst + "/x.dat", "-"}, "bad line\n").exitCode, 1);
  kstest::writeFile(inst + "/DB/deny.mem", "gry.test\tH\t0\t\r\n");
  // compile reads deny.mem and writes uurls.dat.upd, which the lookup below reads; it expects
  // Attributes 17 although the line carried 0, so the value comes from compile itself.
  EXPECT_EQ(run({"urls", "compile"}).exitCode, 0);
  EXPECT_EQ(run({"urls", "lookup", inst + "/DB/uurls.dat.upd", "gry.test"}).out.find("\"Attributes\":17") != std::string::npos, true);
}

TEST_F(KsctlData, DemoDataFillsTheInstallation) {
  // The demo-data script is run straight from the source tree with the same root and with the
  // build directory in KESTRIN_BIN.
  std::string script = std::string(KS_SOURCE_DIR) + "/scripts/demo-data";
  auto r = runProgram("/bin/bash", {script, inst}, {}, {"KESTRIN_ROOT=" + root, "KESTRIN_BIN=" + kstest::binDir()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto users = run({"users", "list"});
  EXPECT_NE(users.out.find("\"IsParent\":true"), std::string::npos);
  EXPECT_NE(users.out.find("\"Name\":\"Kuba\""), std::string::npos);
  EXPECT_EQ(run({"urls", "lookup", inst + "/DB/urls.dat", "site001-s.demo.test"}).exitCode, 0);
  EXPECT_EQ(run({"urls", "lookup", inst + "/DB/uurls.dat", "szkola.test"}).exitCode, 0);
}

} // namespace
