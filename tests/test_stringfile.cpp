/*
 * Tests a file format that stores one text record behind a fixed header, in two variants chosen by
 * the minor version, and reports damage through its OnError callback instead of returning bad
 * text. It also tests an object that saves its listed properties as an INI section and loads them
 * back over its defaults. The section helpers that replace and read section bodies are tested
 * next. Last come per-user extension properties, which combine both: they are saved as a string
 * file named after the user id in the installation's DB folder.
 */
#include "TestUtil.h"

#include "Common/uKsCommon.h"
#include "Common/uUser2.h"
#include "platform/FileUtil.h"
#include "platform/Text.h"

using namespace ks;

namespace {
// Collects every message passed to a file's OnError, so tests can count the reports.
struct Reports {
  std::vector<std::string> msgs;
  void attach(TBWSecureFile& f) {
    f.OnError = [this](TBWSecureFile*, const std::string& m) { msgs.push_back(m); };
  }
};
} // namespace

TEST(StringFile, BothVariantsRoundTrip) {
  kstest::TempDir tmp;
  // Each size is the 168-byte header, then the record bytes, then two more bytes. For example,
  // minor 2 with "abc" gives 168 + 4 + 3 + 2 = 177.
  struct Case {
    int minor;
    std::string text;
    size_t fileSize;
  } cases[] = {
      {0, "", 168},                                  // empty text: no record at all
      {1, "HH/usr/bin/firefox\n", 168 + 19 + 2},    // length from the header's RecSize
      {2, "abc", 168 + 4 + 3 + 2},                  // 32-bit length before the record
      {2, std::string(70000, 'x') + "\xB9", 168 + 4 + 70001 + 2}, // longer than 16 bits allow
  };
  for (const auto& c : cases) {
    std::string path = tmp.str() + "/s" + std::to_string(c.minor) + ".dat";
    {
      TKsStringFile f(path);
      ASSERT_TRUE(f.WriteText(1, c.minor, "opis", c.text));
      EXPECT_TRUE(f.IsOpen());
    }
    EXPECT_EQ(std::filesystem::file_size(path), c.fileSize) << c.minor;
    TKsStringFile g(path);
    ASSERT_TRUE(g.OpenReadOnly());
    EXPECT_EQ(g.GetRecCount(), c.text.empty() ? 0 : 1);
    EXPECT_EQ(g.LengthPrefixed, c.minor >= 2);
    EXPECT_EQ(g.ReadText(), c.text);
  }
}

TEST(StringFile, TooLongForTheShortVariantIsAnErrorNotATruncation) {
  kstest::TempDir tmp;
  TKsStringFile f(tmp.str() + "/s.dat");
  Reports r;
  r.attach(f);
  // 65536 bytes exceed the 16-bit length of minor 1. The write must fail with one "Write Error"
  // report rather than store a cut-down text.
  EXPECT_FALSE(f.WriteText(1, 1, "", std::string(65536, 'x')));
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_NE(r.msgs[0].find("Write Error"), std::string::npos);
}

TEST(StringFile, DamagedLengthOrTextIsReportedNotTrusted) {
  kstest::TempDir tmp;
  std::string path = tmp.str() + "/s.dat";
  {
    TKsStringFile f(path);
    // Minor 2 with "hello" puts the 4-byte length at offsets 168 to 171 and the text from 172. So
    // offset 171 damages the length and offset 173 damages a text byte.
    f.WriteText(0, 2, "", "hello");
  }
  std::string good = kstest::readFile(path);
  struct Case {
    size_t offset;
    char value;
    const char* message;
  } cases[] = {
      {171, '\x7F', "Read Error: ReadError"}, // a length far beyond the file
      {173, 'Z', "parity error!"},            // a text byte
  };
  for (const auto& c : cases) {
    std::string bad = good;
    bad[c.offset] = c.value;
    kstest::writeFile(path, bad);
    TKsStringFile f(path);
    Reports r;
    r.attach(f);
    // Either kind of damage must give an empty text and exactly one report.
    EXPECT_EQ(f.ReadText(), "");
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_NE(r.msgs[0].find(c.message), std::string::npos) << r.msgs[0];
  }
}

namespace {
// Lists three stored properties plus a double, which the saved text shows is never written.
class Sample : public TObjectStoredInIni {
public:
  explicit Sample(const std::string& section, const std::string* text = nullptr) : TObjectStoredInIni(section) {
    Init(text);
  }
  int32_t Count = 0;
  bool Flag = true;
  std::string Name;
  double Ignored = 1.5; // not an ordinal or string: never written
  // The saved text shows Count=5, so construction applies these defaults over the member
  // initialisers.
  void SetDefaults() override {
    Count = 5;
    Flag = true;
    Name = "domyślna";
  }
  // A function-local static builds the list once and shares it with every instance.
  const PropList& Properties() const override {
    static const PropList p = {OrdinalProp("Count", &Sample::Count), BoolProp("Flag", &Sample::Flag),
                               StrProp("Name", &Sample::Name), FloatProp("Ignored", &Sample::Ignored)};
    return p;
  }
};
} // namespace

TEST(ObjectStoredInIni, PropertyLinesAndSections) {
  Sample s("sec");
  EXPECT_EQ(s.SaveToText(), "[sec]\nCount=5\nFlag=1\nName=domyślna\n");
  EXPECT_EQ(s.SaveToSectionText("inna"), "[inna]\nCount=5\nFlag=1\nName=domyślna\n");

  // CRLF lines and a section name in capitals still load. An empty value keeps the default, a
  // value that is not a number gives 0, and unknown names are skipped.
  struct Case {
    const char* what;
    std::string text;
    int count;
    bool flag;
    std::string name;
  } cases[] = {
      {"section found ignoring case", "[x]\nCount=1\n[SEC]\r\nCount=7\r\nFlag=0\r\nName=Ala\r\n[y]\nCount=9\n", 7, false,
       "Ala"},
      {"missing section gives defaults", "[x]\nCount=1\n", 5, true, "domyślna"},
      {"empty value keeps the default", "[sec]\nFlag=\nCount=\n", 5, true, "domyślna"},
      {"not a number gives 0", "[sec]\nCount=abc\n", 0, true, "domyślna"},
      {"any order, unknown names skipped", "[sec]\nName=B\nOther=1\nCount=2\n", 2, true, "B"},
  };
  for (const auto& c : cases) {
    Sample t("sec", &c.text);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(t.Count, c.count);
    EXPECT_EQ(t.Flag, c.flag);
    EXPECT_EQ(t.Name, c.name);
  }
  Sample a("a"), b("b");
  b.Count = 42;
  b.Name = "kopiuj";
  a.Count = 1;
  // Assign copies the stored properties from b, so a's Count and Name become 42 and "kopiuj".
  a.Assign(b);
  EXPECT_EQ(a.Count, 42);
  EXPECT_EQ(a.Name, "kopiuj");
}

TEST(ObjectStoredInIni, SectionReplacement) {
  // A matching section keeps its own header case, "[B]", while only its body is replaced. A
  // section that is not found is appended at the end.
  EXPECT_EQ(IniReplaceSection("[a]\nx=1\n[B]\ny=2\n[c]\n", "b", "y=3\n"), "[a]\nx=1\n[B]\ny=3\n[c]\n");
  EXPECT_EQ(IniReplaceSection("[a]\nx=1\n", "b", "y=3\n"), "[a]\nx=1\n[b]\ny=3\n");
  EXPECT_EQ(IniSectionBody("[a]\n", "a"), "");
}

class UserExt : public kstest::RootFixture {};

TEST_F(UserExt, DefaultsSaveAndLoadAsTheFileFormatSays) {
  // No installation recorded: DbDir hangs off the program folder, so point the
  // registry at an installation of the test's own.
  std::string inst = tmp.str() + "/inst/";
  makeDirs(inst + "DB");
  kstest::writeFile(inst + "DB/users.dat", "");
  // Recording the installation and resetting the cached dirs make DbDir resolve to inst + "DB/".
  RecordInstallation(inst);
  ResetDirsForTesting();

  // No file exists yet for user 7, so the defaults apply: reports sent and no ports.
  TKsUserExtProperty missing(7);
  EXPECT_TRUE(missing.ActivityReportSend);
  EXPECT_EQ(missing.PortsToBlock, "");
  EXPECT_EQ(missing.FileName(), inst + "DB/userext_7.dat");

  missing.ActivityReportSend = false;
  missing.PortsToBlock = "110,25,21";
  // The file must come back with version "0.2", the given modified value and a "[userid7]"
  // section.
  missing.Save(fromDateTime(39448.5));
  TKsStringFile f(inst + "DB/userext_7.dat");
  ASSERT_TRUE(f.OpenReadOnly());
  EXPECT_EQ(f.GetVersionText(), "0.2");
  EXPECT_EQ(f.GetModified(), 39448.5);
  EXPECT_EQ(f.ReadText(), "[userid7]\nActivityReportSend=0\nPortsToBlock=110,25,21\n");

  TKsUserExtProperty loaded(7);
  EXPECT_FALSE(loaded.ActivityReportSend);
  EXPECT_EQ(loaded.PortsToBlock, "110,25,21");

  // A section line in capitals is found; a line with no value keeps the default.
  TKsStringFile w(inst + "DB/userext_8.dat");
  w.WriteText(0, 2, "", "[USERID8]\nActivityReportSend=\nPortsToBlock=80\n");
  w.Close();
  TKsUserExtProperty eight(8);
  EXPECT_TRUE(eight.ActivityReportSend);
  EXPECT_EQ(eight.PortsToBlock, "80");

  // A damaged file gives the defaults.
  kstest::writeFile(inst + "DB/userext_9.dat", "garbage");
  EXPECT_TRUE(TKsUserExtProperty(9).ActivityReportSend);

  // A negative user id saves no file.
  TKsUserExtProperty nobody(-1);
  nobody.Save();
  EXPECT_FALSE(std::filesystem::exists(inst + "DB/userext_-1.dat"));
}
