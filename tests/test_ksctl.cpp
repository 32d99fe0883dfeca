/*
 * Runs the built ksctl tool against a private root (KESTRIN_ROOT inside a temporary folder) and
 * checks its exit codes, JSON on stdout and messages on stderr. The commands covered set up an
 * installation folder, inspect secure and string files, encode and decode values, edit the
 * registry, and show browsing logs and day records. Exit code 0 means success, 1 a damaged,
 * missing or absent file, key or value, and 2 a usage error, as the cases below show. Each test
 * gets a fresh temporary folder, so no state passes between tests.
 */
#include "TestUtil.h"

#include "Common/BWSecureFile.h"

#include <fstream>

namespace {

class Ksctl : public ::testing::Test {
protected:
  kstest::TempDir tmp;
  // tmp is declared before root, so it is already built when root is initialised from it.
  std::string root = tmp.str() + "/root";
  // input is fed to the program's standard input; the root variable is added for every run.
  kstest::RunResult run(const std::vector<std::string>& args, const std::string& input = {}) {
    return kstest::runProgram(kstest::binDir() + "/ksctl", args, input, {"KESTRIN_ROOT=" + root});
  }
};

} // namespace

TEST_F(Ksctl, InstallThenDirsAndUsersDatHeader) {
  std::string inst = tmp.str() + "/inst";
  auto r = run({"install", inst});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = run({"dirs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The installation folder is both AppDir and WorkDir, each reported with a trailing slash.
  EXPECT_NE(r.out.find("AppDir=" + inst + "/\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WorkDir=" + inst + "/\n"), std::string::npos);
  EXPECT_NE(r.out.find("ScrShootDir=" + inst + "/Log/ScrShoot/\n"), std::string::npos);
  for (const char* d : {"DB", "Log/ScrShoot", "Update", "Template", "Vnc"})
    EXPECT_TRUE(std::filesystem::is_directory(inst + "/" + d)) << d;
  r = run({"secfile", "info", inst + "/DB/users.dat"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A fresh users.dat has a valid header, version 1.1 and records of 1252 bytes.
  EXPECT_NE(r.out.find("\"recSize\":1252"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"verMajor\":1,\"verMinor\":1"), std::string::npos);
  EXPECT_NE(r.out.find("\"headerOk\":true"), std::string::npos);
  // Installing again keeps the database that is there.
  ks::TBWSecureFile f(1252, inst + "/DB/users.dat");
  // One zeroed record is appended; a record count of 1 after the second install shows the existing
  // database was kept.
  f.AppendRecord(std::vector<uint8_t>(1252).data());
  ASSERT_EQ(run({"install", inst}).exitCode, 0);
  EXPECT_NE(run({"secfile", "info", inst + "/DB/users.dat"}).out.find("\"recCount\":1"), std::string::npos);
}

TEST_F(Ksctl, DamagedAndMissingFilesReportTheSystemsMessage) {
  std::string file = tmp.str() + "/f.dat";
  {
    ks::TBWSecureFile f(4, file);
    f.CreateNew(2, 3, "d");
    f.AppendRecord(reinterpret_cast<const uint8_t*>("abcd"));
    f.AppendRecord(reinterpret_cast<const uint8_t*>("efgh"));
  }
  auto r = run({"secfile", "records", file, "--rec-size", "4"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Records are listed as hex of their bytes, "abcd" showing as 61626364.
  EXPECT_EQ(r.out, "[\"61626364\",\"65666768\"]\n");
  std::string good = kstest::readFile(file);

  std::string bad = good;
  bad[168 + 6 + 1] ^= 1; // second record
  kstest::writeFile(file, bad);
  r = run({"secfile", "records", file, "--rec-size", "4"});
  EXPECT_EQ(r.exitCode, 1);
  // Only the damaged record turns into null; the intact one is still listed, and the exit code is
  // 1 with the parity message on stderr.
  EXPECT_EQ(r.out, "[\"61626364\",null]\n");
  EXPECT_EQ(r.err, "File: " + file + " - parity error!\n");

  bad = good;
  // A flipped header byte makes info report headerOk false and exit 1.
  bad[30] ^= 1;
  kstest::writeFile(file, bad);
  r = run({"secfile", "info", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("\"headerOk\":false"), std::string::npos);
  EXPECT_EQ(r.err, "File: " + file + " - Header error!\n");

  // A file cut to 100 bytes cannot be read as a whole and gives a read error.
  kstest::writeFile(file, good.substr(0, 100));
  r = run({"secfile", "info", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Read Error"), std::string::npos);

  r = run({"stringfile", "read", tmp.str() + "/missing.dat"});
  EXPECT_EQ(r.exitCode, 1);
  // The message ends with the system's own text for the failed open.
  EXPECT_EQ(r.err, "File: " + tmp.str() + "/missing.dat Open Error: No such file or directory\n");

  // Usage errors all exit 2: records without --rec-size, a non-numeric size, an unknown command,
  // encode without --key, and an unknown hive.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"secfile", "records", file}, {"secfile", "records", file, "--rec-size", "x"}, {"nosuch"}, {"encode", "a"},
           {"registry", "get", "HKEY_NOWHERE", "k", "n"}}) {
    EXPECT_EQ(run(args).exitCode, 2) << args[0];
  }
}

TEST_F(Ksctl, StringFilesEncodingsAndRegistry) {
  std::string file = tmp.str() + "/s.dat";
  std::string text = "[userid3]\nPortsToBlock=25\nOpis=zażółć\n";
  auto r = run({"stringfile", "write", file, "--major", "0", "--minor", "2", "--description", "ąę"}, text);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(kstest::readFile(file).find('\xB9'), std::string::npos); // stored in Windows-1250
  r = run({"stringfile", "read", file});
  // Reading decodes back to the exact UTF-8 text that was written.
  EXPECT_EQ(r.out, text);
  EXPECT_NE(run({"secfile", "info", file}).out.find("\"description\":\"ąę\""), std::string::npos);

  r = run({"encode", "--key", "location", "/opt/kestrin/"});
  ASSERT_EQ(r.exitCode, 0);
  // The trailing newline is cut off before the encoded value is passed back to decode.
  std::string enc = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(run({"decode", "--key", "location", enc}).out, "/opt/kestrin/\n");
  // The same value encodes differently under another key.
  EXPECT_NE(run({"encode", "--key", "appinfo", "/opt/kestrin/"}).out, r.out);

  ASSERT_EQ(run({"registry", "set", "HKLM", "SOFTWARE\\Kestrin", "Serwer", "aktualizacje.pl"}).exitCode, 0);
  // HKLM works as the short form of the hive, and key and value names match regardless of case.
  EXPECT_EQ(run({"registry", "get", "HKEY_LOCAL_MACHINE", "software\\kestrin", "serwer"}).out, "aktualizacje.pl\n");
  EXPECT_EQ(run({"registry", "list", "HKEY_LOCAL_MACHINE", "SOFTWARE"}).out,
            "{\"keys\":[\"Kestrin\"],\"values\":{}}\n");
  EXPECT_EQ(run({"registry", "delete", "HKEY_LOCAL_MACHINE", "SOFTWARE\\Kestrin", "Serwer"}).exitCode, 0);
  r = run({"registry", "get", "HKEY_LOCAL_MACHINE", "SOFTWARE\\Kestrin", "Serwer"});
  // Once the value is deleted, get fails with exit code 1 and says why on stderr.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(run({"registry", "delete", "HKEY_LOCAL_MACHINE", "SOFTWARE\\Kestrin"}).exitCode, 0);
  // Deleting a key that no longer exists fails with exit code 1.
  EXPECT_EQ(run({"registry", "delete", "HKEY_LOCAL_MACHINE", "SOFTWARE\\Kestrin"}).exitCode, 1);
}

TEST_F(Ksctl, LogAndDayRecordCommands) {
  std::string inst = tmp.str() + "/inst";
  ASSERT_EQ(run({"install", inst}).exitCode, 0);
  const int day = 39449; // Wednesday 2008-01-02
  kstest::writeFile(inst + "/Log/3_39449_.ls.cab",
                    "10:00:00\tola\thttp://www.a.pl/x\t0100 \r\n10:05:00\tola\thttp://z\xb3y.pl/\t0110P\r\n");
  // The fields at offsets 0, 4, 8 and 12 are set to 2, 1, 2 and 10, which come back below as
  // Requests, Pages, AlertState and Minutes.
  std::string rec(304, '\0');
  rec[0] = 2;
  rec[4] = 1;
  rec[8] = 2;
  rec[12] = 10;
  std::string slots(288, '0');
  slots[120] = slots[121] = '1';
  rec.replace(16, 288, slots);
  kstest::writeFile(inst + "/Log/3_39449_.lt.cab", rec);

  auto r = run({"log", "show", "3", std::to_string(day)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"Time\":\"10:05:00\",\"Account\":\"ola\",\"Url\":\"http://zły.pl/\",\"Site\":\"zły.pl\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"Site\":\"a.pl\""), std::string::npos);
  // The same day given as an ISO date or as day.month.year gives identical output.
  EXPECT_EQ(run({"log", "show", "3", "2008-01-02"}).out, r.out);
  EXPECT_EQ(run({"log", "show", "3", "02.01.2008"}).out, r.out);

  r = run({"dayrecord", "show", "3", std::to_string(day)});
  EXPECT_NE(r.out.find("\"Exists\":true,\"Requests\":2,\"Pages\":1,\"AlertState\":2,\"Minutes\":10"), std::string::npos)
      << r.out;
  // The next day has no record file and reports Exists false.
  EXPECT_NE(run({"dayrecord", "show", "3", "39450"}).out.find("\"Exists\":false"), std::string::npos);

  r = run({"log", "week", "3", std::to_string(day)});
  // The week from 39447 to 39453 contains the day, so its totals equal that one day's.
  EXPECT_NE(r.out.find("\"WeekStart\":39447,\"WeekEnd\":39453,\"WeekRequests\":2,\"WeekPages\":1,\"WeekMinutes\":10"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(run({"log", "attempts", "3"}).out, "[]\n"); // older than 50 days
  // A day that cannot be parsed is a usage error.
  EXPECT_EQ(run({"log", "show", "3", "someday"}).exitCode, 2);
}
