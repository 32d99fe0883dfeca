// File housekeeping: file masks, the screenshot clean-up, swapping in updated
// filter files, and replacing a file that a running program holds open.
#include "Common/uSecUrlManager.h"
#include "DataFixture.h"
#include "platform/Crypto.h"
#include "platform/FileMask.h"
#include "service/uFileList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

using namespace ks;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

class FileList : public kstest::InstallFixture {
protected:
  // A file of `size` bytes last written `age` minutes before a fixed moment.
  void Put(const std::string& rel, int age, size_t size) {
    fs::path p = tmp.path() / "shots" / rel;
    fs::create_directories(p.parent_path());
    kstest::writeFile(p, std::string(size, 'j'));
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = 1700000000 - age * 60;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  std::string Shots() const { return tmp.str() + "/shots/"; }
  std::set<std::string> Remaining() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(Shots()))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), Shots()).string());
    return out;
  }
};

TEST(FileMask, CaseSetsAndWildcards) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"10_30.jpg", "*.jpg", true},   {"10_30.JPG", "*.jpg", true},  {"10_30.jpeg", "*.jpg", false},
      {"jpg", "*.jpg", false},        {"a.b.jpg", "*.jpg", true},    {"x1.jpg", "x?.jpg", true},
      {"x12.jpg", "x?.jpg", false},   {"ŻÓŁW.jpg", "żółw.*", true}, {"żx.jpg", "?x.jpg", true},
      {"b7.jpg", "[a-c]*", true},     {"d7.jpg", "[a-c]*", false},   {"d7.jpg", "[!a-c]*", true},
      {"[x].jpg", "[x].jpg", false},  {"a\\b", "a\\b", true},        {"anything", "*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

TEST_F(FileList, CollectIsBreadthFirstAndKeepsToTheMask) {
  Put("a/b/deep.jpg", 1, 1);
  Put("a/mid.JPG", 1, 1);
  Put("top.jpg", 1, 1);
  Put("a/note.txt", 1, 1);
  TFileList all;
  all.Collect(tmp.str() + "/shots", true, "*.jpg");
  std::vector<std::string> got;
  for (auto& i : all.Items) got.push_back(i.Path);
  EXPECT_EQ(got, (std::vector<std::string>{Shots() + "top.jpg", Shots() + "a/mid.JPG", Shots() + "a/b/deep.jpg"}));
  TFileList top;
  top.Collect(Shots(), false, "*.jpg");
  ASSERT_EQ(top.Items.size(), 1u);
  EXPECT_EQ(top.Items[0].Size, 1u);
  EXPECT_LT(top.Items[0].Date, toDateTime(system_clock::now()));
}

TEST_F(FileList, DeleteUntilTakesTheOldestFirstAndKeepsTheNewestUnlessAlone) {
  struct File {
    std::string name;
    int age;
    size_t size;
  };
  std::vector<File> four{{"d1/old.jpg", 40, 100}, {"d1/older.jpg", 50, 100}, {"d2/mid.jpg", 20, 100},
                         {"new.jpg", 10, 100}};
  struct Case {
    const char* what;
    std::vector<File> files;
    uint64_t limit;
    std::set<std::string> undeletable;
    bool fits;
    std::set<std::string> remaining;
  } cases[] = {
      {"already below the limit", four, 400, {}, true, {"d1/old.jpg", "d1/older.jpg", "d2/mid.jpg", "new.jpg"}},
      {"oldest go first until it fits", four, 200, {}, true, {"d2/mid.jpg", "new.jpg"}},
      {"one byte over deletes one", four, 399, {}, true, {"d1/old.jpg", "d2/mid.jpg", "new.jpg"}},
      {"limit 0: the newest goes last, when alone", four, 0, {}, true, {}},
      {"an undeletable file is stepped over", four, 200, {"d1/older.jpg"}, true, {"d1/older.jpg", "new.jpg"}},
      {"the newest stays while an older one cannot go", four, 0, {"d1/older.jpg"}, false,
       {"d1/older.jpg", "new.jpg"}},
      {"a single file over the limit goes", {{"only.jpg", 5, 500}}, 100, {}, true, {}},
      {"an undeletable single file", {{"only.jpg", 5, 500}}, 100, {"only.jpg"}, false, {"only.jpg"}},
      {"empty folder", {}, 0, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Shots());
    fs::create_directories(Shots());
    for (const auto& f : c.files) Put(f.name, f.age, f.size);
    Put("d1/keep.txt", 99, 1000); // not a screenshot: never counted, never deleted
    TDeleteFileList list;
    list.DeleteFile = [&](const std::string& p) {
      if (c.undeletable.count(fs::relative(p, Shots()).string())) return false;
      return ::unlink(p.c_str()) == 0;
    };
    list.Collect(Shots(), true, "*.jpg");
    EXPECT_EQ(list.DeleteUntil(c.limit), c.fits);
    auto expected = c.remaining;
    expected.insert("d1/keep.txt");
    EXPECT_EQ(Remaining(), expected);
  }
}

TEST_F(FileList, CleanupThreadTrimsTheFolderOnItsOwn) {
  Put("1_39448/10_00.jpg", 30, 600 * 1024);
  Put("1_39448/10_05.jpg", 25, 600 * 1024);
  Put("2_39448/10_10.jpg", 20, 600 * 1024);
  StartScreenShotCleanup(Shots(), 1); // 1 MB
  auto until = steady_clock::now() + seconds(10);
  while (TDeleteFileListThread::Running() > 0 && steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(TDeleteFileListThread::Running(), 0);
  EXPECT_EQ(Remaining(), std::set<std::string>{"2_39448/10_10.jpg"});
}

TEST_F(FileList, ReplaceUpdatedFile) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> before; // suffix -> content
    bool result;
    std::map<std::string, std::string> after;
  } cases[] = {
      {"no update copy", {{"", "old"}, {".bac", "older"}}, false, {{"", "old"}, {".bac", "older"}}},
      {"no file", {{".upd", "new"}}, false, {{".upd", "new"}}},
      {"swap, old backup overwritten", {{"", "old"}, {".upd", "new"}, {".bac", "older"}}, true,
       {{"", "new"}, {".bac", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string f = db() + "words.dat";
    for (const char* s : {"", ".upd", ".bac"}) fs::remove(f + s);
    for (auto& [suffix, content] : c.before) kstest::writeFile(f + suffix, content);
    EXPECT_EQ(ReplaceUpdatedFile(f), c.result);
    std::map<std::string, std::string> after;
    for (const char* s : {"", ".upd", ".bac"})
      if (fs::exists(f + s)) after[s] = kstest::readFile(f + s);
    EXPECT_EQ(after, c.after);
  }
}

// The swap as the service does it: its list objects and an exclusion that
// records whether the lists were only ever closed inside it.
class SwapHost : public TUpdatedFilesHost {
public:
  std::map<TUrlListKind, TSecUrlManager*> lists;
  std::vector<std::string> calls;
  bool inside = false;
  bool closedOutside = false;
  void Exclusive(const std::function<void()>& f) override {
    inside = true;
    f();
    for (auto& [k, l] : lists) closedOutside |= !l->IsOpen();
    inside = false;
  }
  TSecUrlManager* UrlList(TUrlListKind k) override {
    if (!inside) closedOutside = true;
    auto it = lists.find(k);
    return it == lists.end() ? nullptr : it->second;
  }
  void RebuildAddressList() override { calls.push_back("addresses"); }
  void LoadWords() override { calls.push_back("words"); }
  void LoadAppRules() override { calls.push_back("app rules"); }
};

TEST_F(FileList, UpdatedFilterFilesAreSwappedAndTheListsReopened) {
  auto rec = [](const std::string& text) {
    TUrlRecord r;
    auto k = sha1(text);
    std::copy(k.begin(), k.end(), r.Key.begin());
    r.Category = 'P';
    return r;
  };
  WriteUrlList(db() + "urls.dat", {rec("stara.pl")});
  WriteUrlList(db() + "urls.dat.upd", {rec("nowa.pl")});
  WriteUrlList(db() + "urlsup.dat", {rec("stara.pl")});
  kstest::writeFile(db() + "app.dat", "old");
  kstest::writeFile(db() + "app.dat.upd", "new");
  kstest::writeFile(db() + ExtListFileName(7, true), "old");
  kstest::writeFile(db() + ExtListFileName(7, true) + ".upd", "new");
  TSecUrlManager urls(db() + "urls.dat"), urlsup(db() + "urlsup.dat");
  ASSERT_TRUE(urls.Open());
  ASSERT_TRUE(urlsup.Open());
  TUrlRecord r;
  ASSERT_TRUE(urls.Lookup(sha1("stara.pl").data(), r));

  SwapHost host;
  host.lists = {{TUrlListKind::Urls, &urls}, {TUrlListKind::UrlsUp, &urlsup}};
  ReplaceUpdatedFiles(host);
  EXPECT_FALSE(host.closedOutside);
  EXPECT_TRUE(urls.IsOpen());
  EXPECT_TRUE(urls.Lookup(sha1("nowa.pl").data(), r));
  EXPECT_FALSE(urls.Lookup(sha1("stara.pl").data(), r));
  EXPECT_TRUE(urlsup.Lookup(sha1("stara.pl").data(), r)); // no update: unchanged
  EXPECT_EQ(host.calls, std::vector<std::string>{"app rules"});
  EXPECT_EQ(kstest::readFile(db() + ExtListFileName(7, true)), "new");
}

// A child that opens `file`, reports, waits for the go and then reports what it reads.
struct Reader {
  pid_t pid = -1;
  int toChild[2], fromChild[2];
  explicit Reader(const std::string& file) {
    EXPECT_EQ(::pipe(toChild), 0);
    EXPECT_EQ(::pipe(fromChild), 0);
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(file.c_str(), O_RDONLY);
      char c = fd >= 0 ? 'o' : 'x';
      (void)!::write(fromChild[1], &c, 1);
      (void)!::read(toChild[0], &c, 1);
      char buf[256];
      ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : 0;
      (void)!::write(fromChild[1], buf, n > 0 ? static_cast<size_t>(n) : 0);
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toChild[0] = fromChild[1] = -1;
    char c = 0;
    EXPECT_EQ(::read(fromChild[0], &c, 1), 1);
    EXPECT_EQ(c, 'o');
  }
  std::string ReadNow() {
    char c = 'g';
    EXPECT_EQ(::write(toChild[1], &c, 1), 1);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fromChild[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int st;
    ::waitpid(pid, &st, 0);
    return out;
  }
  ~Reader() {
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
      if (fd >= 0) ::close(fd);
  }
};

TEST_F(FileList, RestartReplaceOntoAFileARunningProgramHoldsOpen) {
  std::string dest = tmp.str() + "/prog/kstray";
  fs::create_directories(tmp.path() / "prog");
  kstest::writeFile(dest, "old program");
  Reader running(dest);
  std::string update = tmp.str() + "/kstray.new";
  kstest::writeFile(update, "new program");
  RestartReplace(update, dest);
  EXPECT_EQ(running.ReadNow(), "old program");
  EXPECT_EQ(kstest::readFile(dest), "new program");
  EXPECT_FALSE(fs::exists(update));
}

TEST_F(FileList, RestartReplaceErrorsAndDeletion) {
  std::string update = tmp.str() + "/file.new";
  kstest::writeFile(update, "x");
  // A destination that is a folder with content cannot be replaced.
  fs::create_directories(tmp.path() / "busy" / "inner");
  try {
    RestartReplace(update, tmp.str() + "/busy");
    ADD_FAILURE() << "no error";
  } catch (const EWin32Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Błąd Win32. Funkcja: RestartReplace.MoveFileEx Kod: " +
                                              std::to_string(e.Code) + ".\n",
                                          0),
              0u)
        << e.what();
    EXPECT_NE(e.Code, 0);
  }
  EXPECT_TRUE(fs::exists(update)); // nothing lost
  EXPECT_EQ(std::string(EWin32Error("f", 0).what()), "A Win32 API function failed");
  // Without a destination the file goes.
  RestartReplace(update, std::nullopt);
  EXPECT_FALSE(fs::exists(update));
}

TEST_F(FileList, RestartReplaceAcrossFileSystemsCopiesBesideTheDestination) {
  struct stat a {}, b {};
  if (::stat("/dev/shm", &a) != 0 || ::stat(tmp.str().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  std::string update = "/dev/shm/kstest_rr_" + std::to_string(::getpid());
  kstest::writeFile(update, "across");
  std::string dest = tmp.str() + "/new/folder/file.dat";
  RestartReplace(update, dest);
  EXPECT_EQ(kstest::readFile(dest), "across");
  EXPECT_FALSE(fs::exists(update));
  int entries = 0;
  for (auto& e : fs::directory_iterator(tmp.path() / "new" / "folder")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1); // no "tmp..." copy left behind
}

} // namespace
