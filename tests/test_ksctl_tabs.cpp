// ksctl for the child tabs: a day's screenshots listed as the console's viewer
// reads them, and deleting a child with its logs.
#include "TestUtil.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

using kstest::runProgram;
namespace fs = std::filesystem;

namespace {

class KsctlTabs : public ::testing::Test {
protected:
  void SetUp() override {
    root = tmp.str() + "/root";
    inst = tmp.str() + "/inst";
    fs::create_directories(root + "/etc");
    ASSERT_EQ(run({"install", inst}).exitCode, 0);
  }
  kstest::RunResult run(const std::vector<std::string>& args, const std::string& input = {}) {
    return runProgram(kstest::binDir() + "/ksctl", args, input, {"KESTRIN_ROOT=" + root});
  }
  // Returns the value of key= from the ksctl dirs output, up to the end of its line, or an empty
  // string when the key is missing.
  std::string dir(const char* key) {
    const std::string out = run({"dirs"}).out;
    const std::string k = std::string(key) + "=";
    const auto at = out.find(k);
    return at == std::string::npos ? "" : out.substr(at + k.size(), out.find('\n', at) - at - k.size());
  }
  kstest::TempDir tmp;
  std::string root, inst;
};

// Today's local date as the day count ksctl uses for file and folder names.
int Today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Days since 1899-12-30 of the local date.
  std::tm base{};
  base.tm_year = 70;
  base.tm_mday = 1;
  // The local date is set to noon and converted with timegm as if it were UTC; subtracting the
  // epoch's midnight leaves whole days plus half a day, which the integer division drops, so no
  // time zone or daylight-saving offset can move the result to another day.
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  const auto days = static_cast<int>((timegm(&tm) - timegm(&base)) / 86400);
  // days counts from the Unix epoch set in base; adding 25569 moves it to the count described in
  // the comment above.
  return days + 25569;
}

} // namespace

TEST_F(KsctlTabs, ScreenshotsListInTimeOrderSkippingWhatTheViewerSkips) {
  // Makes two 64x48 images for user 3 on day 46000, stored as HH_MM.jpg; they are given out of
  // time order so the listing order is really checked.
  ASSERT_EQ(run({"screenshots", "make", "--size", "64x48", "3", "46000", "14:05", "10:00"}).exitCode, 0);
  const std::string folder = dir("ScrShootDir") + "3_46000/";
  ASSERT_TRUE(fs::exists(folder + "14_05.jpg"));
  // A FIFO and an empty file with image names are added; the listing must leave both out.
  ASSERT_EQ(::mkfifo((folder + "10_30.jpg").c_str(), 0600), 0);
  std::ofstream(folder + "11_00.jpg").close();
  auto r = run({"screenshots", "3", "46000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto first = r.out.find("\"Name\":\"10_00.jpg\"");
  const auto second = r.out.find("\"Name\":\"14_05.jpg\"");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_NE(r.out.find("\"Time\":\"10:00\""), std::string::npos);
  EXPECT_NE(r.out.find("\"Width\":64,\"Height\":48"), std::string::npos);
  EXPECT_EQ(r.out.find("10_30"), std::string::npos);
  EXPECT_EQ(r.out.find("11_00"), std::string::npos);
  // A day without a folder lists as an empty array.
  EXPECT_EQ(run({"screenshots", "3", "46001"}).out, "[]\n");
  // An hour of 25 is rejected as input.
  EXPECT_EQ(run({"screenshots", "make", "3", "46000", "25:00"}).exitCode, 2);
}

TEST_F(KsctlTabs, DeletingWithLogsTakesTheDaysFromTheDeletionDateToToday) {
  // The users get ids 0, 1 and 2 in the order they are added.
  ASSERT_EQ(run({"users", "add", "--name", "Mama", "--password", "sekretne", "--parent"}).exitCode, 0);
  ASSERT_EQ(run({"users", "add", "--name", "Ala"}).exitCode, 0);
  ASSERT_EQ(run({"users", "add", "--name", "Ola", "--password", "x"}).exitCode, 0);
  const int today = Today();
  // The deletion date is five days back; only logs dated from that day to today go with the user.
  ASSERT_EQ(run({"settings", "set", "LogDeletionDate", std::to_string(today - 5)}).exitCode, 0);
  const std::string log = dir("LogDir");
  fs::create_directories(log);
  auto name = [&](int id, int day, const char* ext) {
    return log + std::to_string(id) + "_" + std::to_string(day) + "_." + ext + ".cab";
  };
  // User 2 gets visit logs and day records ten days back, three days back and today; user 1 has a
  // log today that must survive.
  for (int d : {today - 10, today - 3, today})
    for (const char* ext : {"ls", "lt"}) std::ofstream(name(2, d, ext)) << "x";
  std::ofstream(name(1, today, "ls")) << "x";
  // today-10 lies before the deletion date and stays; today-3 and today are removed.
  ASSERT_EQ(run({"users", "delete", "--with-logs", "2"}).exitCode, 0);
  EXPECT_TRUE(fs::exists(name(2, today - 10, "ls")));
  EXPECT_TRUE(fs::exists(name(2, today - 10, "lt")));
  EXPECT_FALSE(fs::exists(name(2, today - 3, "ls")));
  EXPECT_FALSE(fs::exists(name(2, today, "lt")));
  EXPECT_TRUE(fs::exists(name(1, today, "ls")));
  EXPECT_EQ(run({"users", "show", "2"}).exitCode, 1);
  // Without the switch the logs stay.
  ASSERT_EQ(run({"users", "delete", "1"}).exitCode, 0);
  EXPECT_TRUE(fs::exists(name(1, today, "ls")));
}
