/*
 * Tests the file-backed Registry and IniFile inside a temporary folder. Key, value, section and
 * name lookups ignore case, and a second object over the same folder or file reads what the first
 * one wrote. The Registry tests also check that hives stay apart, that erasing reports whether
 * anything was there, and that forked writers lose no value. The IniFile tests check that unknown
 * lines survive, that lines end in CRLF and that text is stored in CP1250 on disk.
 */
#include "TestUtil.h"

#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "platform/Text.h"

#include <sys/wait.h>
#include <unistd.h>

using namespace ks;

TEST(Registry, KeysAndValuesIgnoreCaseAndPersist) {
  kstest::TempDir tmp;
  Registry reg(tmp.path());
  EXPECT_FALSE(reg.keyExists(Hive::LocalMachine, "SOFTWARE\\Kestrin"));
  EXPECT_FALSE(reg.read(Hive::LocalMachine, "SOFTWARE\\Kestrin", "x"));
  reg.write(Hive::LocalMachine, "SOFTWARE\\Kestrin\\Sub", "Name", "wartość ż");
  // A new object over the same folder must see the first one's writes, so a value is on disk once
  // write returns.
  Registry again(tmp.path());
  EXPECT_TRUE(again.keyExists(Hive::LocalMachine, "software\\KESTRIN")); // parents exist too
  EXPECT_EQ(again.read(Hive::LocalMachine, "software\\kestrin\\sub", "NAME").value(), "wartość ż");
  EXPECT_FALSE(again.keyExists(Hive::ClassesRoot, "SOFTWARE\\Kestrin")); // hives are separate
  // The sub key comes back spelt as it was first written, although its parent is asked for in
  // another case.
  EXPECT_EQ(again.subKeys(Hive::LocalMachine, "Software"), std::vector<std::string>{"Kestrin"});
  again.write(Hive::LocalMachine, "SOFTWARE\\Kestrin\\Sub", "name", "nowa");
  // Writing a name that differs only in case replaces the value instead of adding a second one.
  EXPECT_EQ(again.values(Hive::LocalMachine, "SOFTWARE\\Kestrin\\Sub").size(), 1u);
  // Values with quotes, backslashes and line breaks come back unchanged.
  std::string odd = "a\"b\\c\nd\te";
  again.write(Hive::LocalMachine, "SOFTWARE\\Kestrin", "odd", odd);
  EXPECT_EQ(Registry(tmp.path()).read(Hive::LocalMachine, "SOFTWARE\\Kestrin", "odd").value(), odd);
}

TEST(Registry, EraseValueAndKey) {
  kstest::TempDir tmp;
  Registry reg(tmp.path());
  reg.write(Hive::ClassesRoot, "A\\B\\C", "v", "1");
  reg.write(Hive::ClassesRoot, "A\\B", "w", "2");
  EXPECT_TRUE(reg.erase(Hive::ClassesRoot, "a\\b", "W"));
  // erase reports whether the value was there, so a second erase of the same name returns false.
  EXPECT_FALSE(reg.erase(Hive::ClassesRoot, "a\\b", "W"));
  EXPECT_TRUE(reg.eraseKey(Hive::ClassesRoot, "A\\B"));
  // Erasing a key takes its sub keys with it but leaves its parent in place.
  EXPECT_FALSE(reg.keyExists(Hive::ClassesRoot, "A\\B\\C"));
  EXPECT_TRUE(reg.keyExists(Hive::ClassesRoot, "A"));
  EXPECT_FALSE(reg.eraseKey(Hive::ClassesRoot, "Missing"));
}

TEST(Registry, UsersHiveListsEveryUserAndCurrentUserIsOne) {
  kstest::TempDir tmp;
  Registry reg(tmp.path());
  reg.write(Hive::CurrentUser, "Software\\X", "a", "1");
  reg.write(Hive::Users, "ola\\Software\\X", "a", "2");
  auto users = reg.subKeys(Hive::Users, "");
  // The current user's key counts among the Users hive's sub keys, next to the one written under
  // Users directly.
  EXPECT_EQ(users.size(), 2u);
  EXPECT_EQ(reg.read(Hive::Users, "ola\\Software\\X", "a").value(), "2");
  EXPECT_FALSE(reg.keyExists(Hive::Users, "..\\x")); // a user name cannot leave the registry folder
}

// Four forked writers each add 25 distinct values to one key at the same time. Any lost update
// shows as fewer than 100 values.
TEST(Registry, ConcurrentWritersLoseNothing) {
  kstest::TempDir tmp;
  constexpr int kProcs = 4, kWrites = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      Registry reg(tmp.path());
      for (int i = 0; i < kWrites; ++i)
        reg.write(Hive::LocalMachine, "K", "p" + std::to_string(p) + "_" + std::to_string(i), "v");
      // _exit skips the test framework's exit handlers in the child, so only the parent reports
      // results.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  EXPECT_EQ(Registry(tmp.path()).values(Hive::LocalMachine, "K").size(), size_t(kProcs * kWrites));
}

TEST(IniFile, CaseInsensitiveNamesValuesAsWrittenCp1250OnDisk) {
  kstest::TempDir tmp;
  auto path = tmp.path() / "a.ini";
  // The file mixes CRLF and LF line ends and holds a comment, a line without an equals sign,
  // spaces around the key and trailing spaces after the value.
  kstest::writeFile(path, "; komentarz\r\n[Config]\r\nProxyHost = host.pl  \r\nOdd line\r\n\r\n[Inne]\nX=1\n");
  IniFile ini(path);
  EXPECT_EQ(ini.read("config", "PROXYHOST", "d"), "host.pl");
  EXPECT_EQ(ini.read("Config", "Missing", "d"), "d");
  ini.write("CONFIG", "proxyhost", "nowy");
  ini.write("Config", "Nazwa", "Żółw");
  // The key is split from the value at the first equals sign only, so the value reads back as v=w.
  ini.write("Nowa", "K", "v=w");
  std::string bytes = kstest::readFile(path);
  EXPECT_NE(bytes.find("; komentarz\r\n"), std::string::npos); // unknown lines survive
  EXPECT_NE(bytes.find("Odd line\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("ProxyHost=nowy\r\n"), std::string::npos); // the existing key keeps its spelling
  EXPECT_NE(bytes.find(utf8ToCp1250("Nazwa=Żółw\r\n")), std::string::npos);
  EXPECT_LT(bytes.find("Nazwa="), bytes.find("[Inne]")); // new key stays in its section
  EXPECT_EQ(IniFile(path).read("nowa", "k", ""), "v=w");
  // Three sections: the two already in the file and the new one; the comment before the first
  // header makes none.
  EXPECT_EQ(IniFile(path).load().sections().size(), 3u);
}

// In each of 20 rounds a forked child and the parent write different keys into one file at once,
// so 40 keys must survive.
TEST(IniFile, TwoProcessesWritingTwoKeysLoseNeither) {
  kstest::TempDir tmp;
  auto path = tmp.path() / "s.ini";
  for (int round = 0; round < 20; ++round) {
    pid_t a = fork();
    if (a == 0) {
      IniFile(path).write("S", "A" + std::to_string(round), "1");
      _exit(0);
    }
    IniFile(path).write("S", "B" + std::to_string(round), "2");
    waitpid(a, nullptr, 0);
  }
  auto doc = IniFile(path).load();
  EXPECT_EQ(doc.keys("S").size(), 40u);
}
