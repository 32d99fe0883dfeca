/*
 * These tests cover the sorted URL list file with its lookup cache, the conversion of list entries
 * into hashed records, the tab-separated lists of allowed and denied addresses, and the other
 * record lists and the application list. Records are keyed by a 20-byte SHA-1 of a text. Rec
 * builds a record and Key builds the key a lookup uses. Each test writes its files into db() and
 * reads them back through the same library that the service uses.
 */
#include "DataFixture.h"

#include "Common/KsError.h"
#include "Common/uDBFiles.h"
#include "Common/uSecUrlManager.h"
#include "platform/Crypto.h"
#include "platform/Text.h"

#include <cstring>

using namespace ks;

namespace {

class UrlLists : public kstest::InstallFixture {};

// Its signature matches the hash callback CompileMemEntry takes, so the tests can pass it
// directly.
void Sha1Key(const char* text, uint8_t* key) {
  auto d = sha1(text);
  std::memcpy(key, d.data(), 20);
}

TUrlRecord Rec(const std::string& text, char cat, uint8_t attr) {
  TUrlRecord r;
  Sha1Key(text.c_str(), r.Key.data());
  r.Category = static_cast<uint8_t>(cat);
  r.Attributes = attr;
  return r;
}

std::array<uint8_t, 20> Key(const std::string& text) { return sha1(text); }

// The first differing byte decides, and bytes compare as unsigned: 0x80 in the first byte
// outweighs a 1 in the last.
TEST_F(UrlLists, CompareKeysIsUnsignedByteOrder) {
  uint8_t a[20] = {}, b[20] = {};
  b[0] = 0x80;
  EXPECT_EQ(TSecUrlManager::CompareKeys(a, b), -1);
  EXPECT_EQ(TSecUrlManager::CompareKeys(b, a), 1);
  EXPECT_EQ(TSecUrlManager::CompareKeys(a, a), 0);
  a[19] = 1;
  EXPECT_EQ(TSecUrlManager::CompareKeys(a, b), -1);
}

TEST_F(UrlLists, SortedFileLookupAndRingCache) {
  std::vector<TUrlRecord> recs;
  for (int i = 0; i < 1000; ++i) recs.push_back(Rec("host" + std::to_string(i) + ".pl", 'P', 17));
  WriteUrlList(db() + "urls.dat", recs);
  TSecUrlManager m(db() + "urls.dat");
  ASSERT_TRUE(m.Open());
  EXPECT_EQ(m.GetVersionText(), "1.1");
  // WriteUrlList must leave the records in ascending key order, which binary lookup in the file
  // relies on.
  for (int i = 1; i < m.GetRecCount(); ++i) {
    TUrlRecord a, b;
    ASSERT_TRUE(m.ReadItem(i - 1, a));
    ASSERT_TRUE(m.ReadItem(i, b));
    EXPECT_LT(TSecUrlManager::CompareKeys(a.Key.data(), b.Key.data()), 0);
  }
  TUrlRecord r;
  for (int i = 0; i < 1000; i += 37) {
    ASSERT_TRUE(m.Lookup(Key("host" + std::to_string(i) + ".pl").data(), r)) << i;
    EXPECT_EQ(r.Category, 'P');
    EXPECT_EQ(r.Attributes, 17);
  }
  // A missing key looked up twice reads the file once.
  m.ResetCache();
  uint64_t before = m.FileSearches;
  EXPECT_FALSE(m.Lookup(Key("missing.pl").data(), r));
  EXPECT_FALSE(m.Lookup(Key("missing.pl").data(), r));
  EXPECT_EQ(m.FileSearches, before + 1);
  bool found = true;
  EXPECT_TRUE(m.FindInCache(Key("missing.pl").data(), r, found));
  EXPECT_FALSE(found);
  // 201 further keys push the first one out of the ring.
  for (int i = 0; i < 200; ++i) m.Lookup(Key("other" + std::to_string(i)).data(), r);
  before = m.FileSearches;
  m.Lookup(Key("missing.pl").data(), r);
  // By these steps the ring holds at least 201 entries: one miss plus 200 keys keep the miss,
  // while one plus 201 push it out.
  EXPECT_EQ(m.FileSearches, before); // 201 entries: still there
  m.ResetCache();
  m.Lookup(Key("missing.pl").data(), r);
  for (int i = 0; i < 201; ++i) m.Lookup(Key("again" + std::to_string(i)).data(), r);
  before = m.FileSearches;
  m.Lookup(Key("missing.pl").data(), r);
  EXPECT_EQ(m.FileSearches, before + 1);
  // Reopening empties the cache.
  ASSERT_TRUE(m.Open());
  // After Open the key is not cached at all (false), unlike a cached miss, which returns true with
  // found false.
  EXPECT_FALSE(m.FindInCache(Key("missing.pl").data(), r, found));
}

TEST_F(UrlLists, FileLessManagerIsACache) {
  // A manager without a file only caches. Lookup of an unknown key fails and stores it as a miss,
  // which FindInCache then reports with found false.
  TSecUrlManager cache;
  TUrlRecord r = Rec("a.pl", 'V', 18), out;
  bool found = false;
  EXPECT_FALSE(cache.FindInCache(r.Key.data(), out, found));
  cache.AddToCache(r, true);
  ASSERT_TRUE(cache.FindInCache(r.Key.data(), out, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(out.Category, 'V');
  EXPECT_FALSE(cache.Lookup(Key("b.pl").data(), out));
  ASSERT_TRUE(cache.FindInCache(Key("b.pl").data(), out, found));
  EXPECT_FALSE(found);
}

TEST_F(UrlLists, SortInPlaceAndDamagedRecord) {
  TSecUrlManager m(db() + "x.dat");
  // Records are appended in any key order. Sort orders the file and leaves it open, after which
  // every key is found.
  ASSERT_TRUE(m.CreateNew(1, 1, ""));
  for (int i = 0; i < 50; ++i) {
    TUrlRecord r = Rec("s" + std::to_string(i), 'A', 2);
    m.AppendRecord(reinterpret_cast<const uint8_t*>(&r));
  }
  ASSERT_TRUE(m.Sort());
  ASSERT_TRUE(m.IsOpen());
  TUrlRecord r;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(m.Lookup(Key("s" + std::to_string(i)).data(), r)) << i;
  int32_t idx = m.FindInFile(Key("s7").data());
  m.Close();
  std::string bytes = kstest::readFile(db() + "x.dat");
  bytes[168 + idx * 24 + 21] ^= 1; // the attribute byte of that record
  kstest::writeFile(db() + "x.dat", bytes);
  ASSERT_TRUE(m.Open());
  // Changing one stored byte of a record makes the lookup that reads it throw EKsError rather than
  // return the record.
  EXPECT_THROW(m.Lookup(Key("s7").data(), r), EKsError);
}

TEST_F(UrlLists, CompilationOfParentEntries) {
  struct Case {
    const char* url;
    int verdict;
    char cat;
    std::vector<std::pair<std::string, uint8_t>> expected; // key text, attributes
  } cases[] = {
      {"example.com", 2, ' ', {{"example.com", 18}}},
      {"http://www.example.com/", 2, ' ', {{"example.com", 18}}},
      {"www.Example.com", 1, 'P', {{"example.com", 17}}},
      {"bad.pl/dir/", 1, 'P', {{"bad.pl", 64}, {"bad.pl/dir", 36}}},
      {"bad.pl\\dir\\page.html?a=1", 1, 'V', {{"bad.pl", 64}, {"bad.pl/dir/page.html?a=1", 36}}},
      {"good.pl/x/y", 2, ' ', {{"good.pl", 64}, {"good.pl/x/y", 40}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TMemEntry e{c.url, c.cat == ' ' ? "" : std::string(1, c.cat), "0"};
    auto recs = CompileMemEntry(e, c.verdict, Sha1Key);
    ASSERT_EQ(recs.size(), c.expected.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].Key, Key(c.expected[i].first)) << c.expected[i].first;
      EXPECT_EQ(recs[i].Attributes, c.expected[i].second);
      EXPECT_EQ(recs[i].Category, i == 0 && recs.size() == 2 ? ' ' : static_cast<uint8_t>(c.cat));
    }
  }
}

// Without the engine library the call fails with a load error, but allow.mem is still written and
// no compiled file appears. With the library, the file holds three records: the denied path gives
// two and the allowed host one.
TEST_F(UrlLists, CompileThroughTheEngineAndWithoutIt) {
  std::vector<TMemEntry> allowed = {{"szkola.pl", "", "0"}}, denied = {{"zle.pl/strona", "P", "1"}};
  std::string msg;
  EXPECT_FALSE(SaveAndCompileUserLists(allowed, denied, tmp.str() + "/nothing.so", msg));
  EXPECT_EQ(msg, "Błąd ładowania pliku: KsSrv.dll !");
  EXPECT_TRUE(std::filesystem::exists(db() + "allow.mem"));
  EXPECT_FALSE(std::filesystem::exists(db() + "uurls.dat.upd"));
  ASSERT_TRUE(SaveAndCompileUserLists(allowed, denied, kstest::binDir() + "/libksengine.so", msg)) << msg;
  TSecUrlManager m(db() + "uurls.dat.upd");
  ASSERT_TRUE(m.Open());
  EXPECT_EQ(m.GetRecCount(), 3);
  EXPECT_EQ(m.GetVersionText(), "1.1");
  TUrlRecord r;
  ASSERT_TRUE(m.Lookup(Key("zle.pl/strona").data(), r));
  EXPECT_EQ(r.Attributes, 36);
  EXPECT_EQ(r.Category, 'P');
  ASSERT_TRUE(m.Lookup(Key("szkola.pl").data(), r));
  EXPECT_EQ(r.Attributes, 18);
}

// Fields are split on tabs with empty fields skipped, so the columns shift: in the second case 1
// lands in Category. A leading tab is ignored, and blank lines give no entries.
TEST_F(UrlLists, MemListTabRules) {
  struct Case {
    std::string line;
    std::string url, cat, isSend;
  } cases[] = {
      {"a.pl\tP\t0\t", "a.pl", "P", "0"},
      {"a.pl\t\t1\t", "a.pl", "1", ""}, // the empty field is skipped
      {"a.pl\tV\t1", "a.pl", "V", "1"},
      {"a.pl", "a.pl", "", ""},
      {"\ta.pl\tC", "a.pl", "C", ""},
      {"źle.pl\tP\t0\t", "źle.pl", "P", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto list = ParseMemList(utf8ToCp1250(c.line) + "\r\n", kAllowUrlMax);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Url, c.url);
    EXPECT_EQ(list[0].Category, c.cat);
    EXPECT_EQ(list[0].IsSend, c.isSend);
  }
  EXPECT_TRUE(ParseMemList("\r\n\t\t\n", kAllowUrlMax).empty());
  // Written as URL TAB Category TAB IsSend TAB CRLF in Windows-1250, URL cut to the file's limit.
  std::vector<TMemEntry> entries = {{"źle.pl", "P", "1"}, {std::string(300, 'u'), "", "0"}};
  // Lines are written in Windows-1250 with the URL cut to the limit passed in, which the
  // 300-character URL shows to be 256.
  WriteMemList(db() + "deny.mem", entries, kDenyUrlMax);
  std::string text = kstest::readFile(db() + "deny.mem");
  EXPECT_EQ(text.substr(0, 13), utf8ToCp1250("źle.pl") + "\tP\t1\t\r\n");
  auto back = ReadMemList(db() + "deny.mem", kDenyUrlMax);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].Url.size(), 256u);
  // An empty category is written as a blank, so the line reads back into its columns.
  EXPECT_EQ(back[1].Category, " ");
  EXPECT_EQ(back[1].IsSend, "0");
  EXPECT_TRUE(ReadMemList(db() + "absent.mem", kDenyUrlMax).empty());
}

TEST_F(UrlLists, RecordListsAndApplicationList) {
  // A word text is cut to 64 characters, and a file extension text to 6.
  std::vector<TWordRecord> words(2);
  words[0].SetText("narkotyki");
  words[0].B65 = 'D';
  words[1].SetText(std::string(70, 'w'));
  WriteRecordList(db() + "words.dat", 67, words.data(), words.size());
  TKsWordsFile wf(db() + "words.dat");
  auto wr = ReadAllItems<TKsWordsFile, TWordRecord>(wf);
  ASSERT_EQ(wr.size(), 2u);
  EXPECT_EQ(wr[0].Text(), "narkotyki");
  EXPECT_EQ(wr[0].B65, 'D');
  EXPECT_EQ(wr[1].Text().size(), 64u);

  TInAddrRecord a;
  a.Address = {10, 1, 2, 3};
  a.Category = 'C';
  WriteRecordList(db() + "ip.dat", 8, &a, 1);
  std::string raw = kstest::readFile(db() + "ip.dat");
  ASSERT_EQ(raw.size(), 168u + 10);
  TKsInAddrFile af(db() + "ip.dat");
  auto ar = ReadAllItems<TKsInAddrFile, TInAddrRecord>(af);
  ASSERT_EQ(ar.size(), 1u);
  EXPECT_EQ(ar[0].Address[0], 10);
  EXPECT_EQ(ar[0].Category & 0xFF, static_cast<uint32_t>('C'));

  TFileExtRecord x;
  x.SetText("mpeg123");
  EXPECT_EQ(x.Text(), "mpeg12");

  // The application list is written as a two-digit class followed by the pattern on each line. On
  // reading, a line without a valid class gets -1, and a missing file gives an empty list.
  std::vector<TAppRule> rules = {{acBlock, "{APP_DIR}gra.exe"}, {acFilter, "/usr/bin/firefox*"}, {acAllow, "/opt/ok"}};
  WriteAppList(db() + "app.dat", rules, kstest::LocalMoment(2024, 1, 15, 9, 0));
  TKsStringFile sf(db() + "app.dat");
  ASSERT_TRUE(sf.OpenReadOnly());
  EXPECT_EQ(sf.GetVersionText(), "1.0");
  EXPECT_EQ(sf.ReadText(), "01{APP_DIR}gra.exe\n00/usr/bin/firefox*\n02/opt/ok\n");
  EXPECT_GT(sf.GetModified(), 0);
  auto back = ReadAppList(db() + "app.dat");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Class, acBlock);
  EXPECT_EQ(back[1].Class, acFilter);
  EXPECT_EQ(AppClassName(back[0].Class), "blokuj zawsze");
  EXPECT_EQ(AppClassName(7), "unknown state");
  EXPECT_EQ(ParseAppList("zz/x\n0\n")[0].Class, -1);
  EXPECT_TRUE(ReadAppList(db() + "none.dat").empty());
}

} // namespace
