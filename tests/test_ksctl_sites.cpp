// ksctl's writers of visit logs and day records: the review mark as the console
// sets it, visit lines in the log's code page, and day record fields.
#include "TestUtil.h"

#include "Common/uKsLogs.h"

#include <chrono>
#include <filesystem>

using kstest::runProgram;

namespace {

class KsctlSites : public ::testing::Test {
protected:
  void SetUp() override {
    root = tmp.str() + "/root";
    inst = tmp.str() + "/inst";
    std::filesystem::create_directories(root + "/etc");
    ASSERT_EQ(run({"install", inst}).exitCode, 0);
    ASSERT_EQ(run({"users", "add", "--name", "Ola"}).out, "{\"Id\":0,\"Name\":\"Ola\"}\n");
    today = ks::DayOf(std::chrono::system_clock::now());
  }
  kstest::RunResult run(const std::vector<std::string>& args, const std::string& input = {}) {
    return runProgram(kstest::binDir() + "/ksctl", args, input, {"KESTRIN_ROOT=" + root});
  }
  // Returns the raw text of one field from dayrecord show: the value starts after the quoted name
  // and its colon, hence name.size() + 3, and ends at the next comma or closing brace, so numbers
  // and booleans come back bare while strings would keep their quotes; a missing field gives ?.
  std::string Field(const std::string& day, const std::string& name) {
    const std::string out = run({"dayrecord", "show", "0", day}).out;
    const size_t at = out.find("\"" + name + "\":");
    if (at == std::string::npos) return "?";
    const size_t from = at + name.size() + 3;
    return out.substr(from, out.find_first_of(",}", from) - from);
  }
  // Day numbers go to ksctl as decimal text relative to today, so Day(-1) is yesterday's number.
  std::string Day(int offset) { return std::to_string(today + offset); }
  kstest::TempDir tmp;
  std::string root, inst;
  int today = 0;
};

} // namespace

TEST_F(KsctlSites, AppendedLinesAreStoredInTheLogsCodePage) {
  // Two lines, the second already ending in CRLF, followed by an empty line.
  auto r = run({"log", "append", "0", Day(-1)},
               "10:00:00\tola\thttp://żółw.test/ą\t0110P\n10:00:05\tola\thttp://szkola.test/\t0100 \r\n\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string dirs = run({"dirs"}).out;
  const size_t at = dirs.find("LogDir=");
  // The value after LogDir= runs to the end of its line; 7 is the length of LogDir=, and the
  // directory ends with its separator because file names are appended to it directly.
  const std::string logDir = dirs.substr(at + 7, dirs.find('\n', at) - at - 7);
  const std::string bytes = kstest::readFile(logDir + "0_" + Day(-1) + "_.ls.cab");
  // Each stored line ends in a single CRLF, the \r already present is not doubled, and the empty
  // line is dropped.
  EXPECT_EQ(bytes, "10:00:00\tola\thttp://\xbf\xf3\xb3w.test/\xb9\t0110P\r\n10:00:05\tola\thttp://szkola.test/\t0100 \r\n");
  auto shown = run({"log", "show", "0", Day(-1)});
  EXPECT_NE(shown.out.find("\"Url\":\"http://żółw.test/ą\""), std::string::npos) << shown.out;
  // A control byte in the input rejects the whole append, and the next check shows that nothing of
  // it reached the file.
  EXPECT_EQ(run({"log", "append", "0", Day(-1)}, "a\x01 b\n").exitCode, 1);
  EXPECT_EQ(kstest::readFile(logDir + "0_" + Day(-1) + "_.ls.cab"), bytes);
}

TEST_F(KsctlSites, DayRecordFieldsAndSlotsRecountMinutes) {
  EXPECT_EQ(run({"dayrecord", "set", "0", Day(0), "Slots", "96-107,200"}).exitCode, 0);
  // 96-107 is 12 slots and 200 one more: 13 slots of five minutes give 65 minutes.
  EXPECT_EQ(Field(Day(0), "Minutes"), "65");
  EXPECT_EQ(Field(Day(0), "Exists"), "true");
  // Setting Minutes afterwards overrides the recount.
  EXPECT_EQ(run({"dayrecord", "set", "0", Day(0), "Minutes", "7"}).exitCode, 0);
  EXPECT_EQ(run({"dayrecord", "set", "0", Day(0), "Pages", "12"}).exitCode, 0);
  EXPECT_EQ(Field(Day(0), "Minutes"), "7");
  EXPECT_EQ(Field(Day(0), "Pages"), "12");
  EXPECT_EQ(run({"dayrecord", "set", "0", Day(0), "AlertState", "3"}).exitCode, 2);
  EXPECT_EQ(run({"dayrecord", "set", "0", Day(0), "Colour", "1"}).exitCode, 2);
  // A day has slots 0 to 287, so a range up to 290 runs past the end and is refused.
  EXPECT_EQ(run({"dayrecord", "set", "0", Day(0), "Slots", "280-290"}).exitCode, 2);
}

TEST_F(KsctlSites, ReviewMarksOneDayOrSweepsTheLast51DaysWithoutMakingRecords) {
  for (int offset : {0, -20, -50, -51}) ASSERT_EQ(run({"dayrecord", "set", "0", Day(offset), "AlertState", "2"}).exitCode, 0);
  // Review with a day changes only that day's AlertState, from 2 to 1.
  ASSERT_EQ(run({"log", "review", "0", Day(-20)}).exitCode, 0);
  EXPECT_EQ(Field(Day(-20), "AlertState"), "1");
  EXPECT_EQ(Field(Day(0), "AlertState"), "2");
  // Without a day the sweep covers today and the 50 days before it, so -50 is changed and -51 is
  // not.
  auto swept = run({"log", "review", "0"});
  ASSERT_EQ(swept.exitCode, 0) << swept.err;
  for (int offset : {0, -20, -50}) EXPECT_EQ(Field(Day(offset), "AlertState"), "1") << offset;
  EXPECT_EQ(Field(Day(-51), "AlertState"), "2");
  // Day -1 never had a record and still has none after the sweep.
  EXPECT_EQ(Field(Day(-1), "Exists"), "false");
  ASSERT_EQ(run({"log", "review", "0", "--undo"}).exitCode, 0);
  EXPECT_EQ(Field(Day(-50), "AlertState"), "2");
  // A non-numeric user id is an input error.
  EXPECT_EQ(run({"log", "review", "x"}).exitCode, 2);
}
