/*
 * Tests the property-storing base class through two subclasses: Options, which appends an ordinal,
 * a bool, a float and two string properties to the base list, and WithChar, whose only property is
 * a Char ordinal. The cases save and reload through an INI file and through the registry. They
 * check that section and property names match without regard to case, that encoded properties are
 * stored transformed and read back plain, and how loading treats bad, missing and default values
 * and a missing path or key.
 */
#include "TestUtil.h"

#include "Common/KsError.h"
#include "Common/libAppInfo.h"
#include "Common/uKsCommon.h"
#include "platform/IniFile.h"
#include "platform/Registry.h"
#include "platform/Text.h"

using namespace ks;

namespace {
class Options : public TBWAppInfo {
public:
  int32_t Port = 8080;
  bool Enabled = true;
  double Ratio = 0.5;
  std::string Host = "localhost";
  std::string Secret;
  const PropList& Properties() const override {
    // Built once as a function-level static; the base class's properties come first. Each entry
    // binds a key to a member pointer.
    static const PropList p = ExtendProps(
        TBWAppInfo::Properties(), {OrdinalProp("Port", &Options::Port), BoolProp("Enabled", &Options::Enabled),
                                   FloatProp("Ratio", &Options::Ratio), StrProp("Host", &Options::Host),
                                   StrProp("Secret", &Options::Secret)});
    return p;
  }
};
class WithChar : public TBWAppInfo {
public:
  char Letter = 'a';
  const PropList& Properties() const override {
    // Replaces the base list rather than extending it, so Letter is this class's only property.
    static const PropList p = {OrdinalProp("Letter", &WithChar::Letter, PropKind::Char)};
    return p;
  }
};
} // namespace

class AppInfo : public kstest::RootFixture {};

TEST_F(AppInfo, IniSaveAndLoadWithEncodedProperties) {
  std::string path = tmp.str() + "/app.ini";
  Options o;
  o.Path = path;
  o.Section = "Config";
  // Secret is the one encoded property. The check below recomputes its stored form: the hex XOR
  // encoding of its CP1250 bytes with AppInfoKey.
  o.EncodedProperties = {"Secret"};
  o.Port = 3128;
  o.Enabled = false;
  o.Ratio = 2.25;
  o.Host = "proxy.pl";
  o.Secret = "hasło";
  ASSERT_TRUE(o.Save());
  IniDoc doc = IniFile(path).load();
  EXPECT_EQ(doc.read("Config", "Port", ""), "3128");
  // A bool is written as 0 or 1.
  EXPECT_EQ(doc.read("Config", "Enabled", ""), "0");
  EXPECT_EQ(doc.read("Config", "Ratio", ""), "2.25");
  EXPECT_EQ(doc.read("Config", "Secret", ""), hexXorEncode(utf8ToCp1250("hasło"), AppInfoKey()));

  Options l;
  l.Path = path;
  // The lower-case section and encoded-property names still find and decode what was written under
  // Config and Secret.
  l.Section = "config";
  l.EncodedProperties = {"secret"};
  ASSERT_TRUE(l.Load());
  EXPECT_EQ(l.Port, 3128);
  EXPECT_FALSE(l.Enabled);
  EXPECT_EQ(l.Ratio, 2.25);
  EXPECT_EQ(l.Host, "proxy.pl");
  EXPECT_EQ(l.Secret, "hasło");
}

TEST_F(AppInfo, LoadRules) {
  std::string path = tmp.str() + "/app.ini";
  // Ratio is written with a comma, and Host is left empty.
  kstest::writeFile(path, "[Config]\r\nRatio=1,75\r\nHost=\r\n");
  Options o;
  o.Path = path;
  o.Section = "Config";
  ASSERT_TRUE(o.Load());
  EXPECT_EQ(o.Ratio, 1.75);       // either decimal separator
  EXPECT_EQ(o.Host, "localhost"); // a value equal to DefaultValue keeps the current one
  EXPECT_EQ(o.Port, 8080);        // missing keys too

  kstest::writeFile(path, "[Config]\r\nPort=abc\r\n");
  // A non-numeric ordinal makes Load throw rather than return false.
  EXPECT_THROW(o.Load(), EKsError);

  // With no Path set, Load throws this exact message.
  Options none;
  try {
    none.Load();
    FAIL();
  } catch (const EKsError& e) {
    EXPECT_STREQ(e.what(), "No path specified");
  }
  // The value 98 is refused for a Char property, and the error names the property.
  kstest::writeFile(path, "[Config]\r\nLetter=98\r\n");
  WithChar c;
  c.Path = path;
  c.Section = "Config";
  try {
    c.Load();
    FAIL();
  } catch (const EKsError& e) {
    EXPECT_STREQ(e.what(), "Invalid property: Letter");
  }
}

TEST_F(AppInfo, SavePropertyWritesOnlyThatOne) {
  std::string path = tmp.str() + "/app.ini";
  Options o;
  o.Path = path;
  o.Section = "Config";
  o.Port = 1;
  // The property name matches in lower case. Only Port reaches the file, with none of the other
  // properties of Options or of the base class.
  ASSERT_TRUE(o.SaveProperty("port"));
  IniDoc doc = IniFile(path).load();
  EXPECT_EQ(doc.keys("Config"), std::vector<std::string>{"Port"});
}

TEST_F(AppInfo, RegistryVariant) {
  Options o;
  o.StoreInRegistry = true;
  o.RootKey = Hive::LocalMachine;
  o.Path = "SOFTWARE\\Kestrin";
  o.Section = "Opcje";
  // Loading from a missing key returns false and does not create the key.
  EXPECT_FALSE(o.Load()); // the key does not exist: nothing created
  EXPECT_FALSE(Registry().keyExists(Hive::LocalMachine, "SOFTWARE\\Kestrin"));
  o.Port = 99;
  // Host is encoded, so the stored value differs from the plain text while loading decodes it
  // back.
  o.EncodedProperties = {"Host"};
  ASSERT_TRUE(o.Save());
  EXPECT_EQ(Registry().read(Hive::LocalMachine, "SOFTWARE\\Kestrin\\Opcje", "Port").value(), "99");
  Options l;
  // l takes its storage place from o through Assign, and EncodedProperties is set again before
  // loading.
  l.Assign(o);
  l.EncodedProperties = {"Host"};
  ASSERT_TRUE(l.Load());
  EXPECT_EQ(l.Port, 99);
  EXPECT_EQ(l.Host, "localhost");
  EXPECT_NE(Registry().read(Hive::LocalMachine, "SOFTWARE\\Kestrin\\Opcje", "Host").value(), "localhost");
}
