/*
 * Tests the settings classes that read and write the Config section of an INI file. The file's
 * location follows the installation folder, a work folder taken from an encoded registry value, or
 * the network edition's file name. The tests also cover the defaults a missing file yields, proxy
 * values stored encoded, and saves that keep keys they do not write. InstallFixture provides inst
 * and tmp. work() must run before the settings are built, because it calls ResetDirsForTesting so
 * that later lookups see the new location.
 */
#include "DataFixture.h"

#include "Common/KsError.h"
#include "Common/uAppSettings.h"
#include "platform/IniFile.h"

using namespace ks;

namespace {

class Settings : public kstest::InstallFixture {
protected:
  // The folder is stored encoded with LocationKey under kOpenValue in ClassesRoot, and the
  // returned path keeps its trailing slash.
  std::string work() {
    std::string w = tmp.str() + "/work/";
    makeDirs(w);
    Registry().write(Hive::ClassesRoot, HiddenLocationKey(), kOpenValue, EncodeValue(w, LocationKey()));
    ResetDirsForTesting();
    return w;
  }
};

TEST_F(Settings, FreshInstallationHasAllDefaults) {
  // A fixed moment makes LogDeletionDate, which defaults to that day's number, checkable.
  SysTime now = kstest::LocalMoment(2024, 3, 5, 12, 0);
  // An empty path selects the default file in the installation folder.
  TKsHmSettings s({}, now);
  EXPECT_EQ(s.Path, inst + "Kestrin.ini");
  EXPECT_EQ(s.Section, "Config");
  EXPECT_FALSE(s.ProxyEnabled);
  EXPECT_EQ(s.ProxyPort, 0);
  EXPECT_TRUE(s.UpdateEnabled);
  EXPECT_TRUE(s.UpdateExeFiles);
  EXPECT_EQ(s.UpdatePeriod, 10);
  EXPECT_EQ(s.UpdateLastDate, 0);
  EXPECT_TRUE(s.InfoMsgsEnabled);
  EXPECT_TRUE(s.AutoTimeControl);
  EXPECT_EQ(s.LogDeletionDate, dayNumber(2024, 3, 5));
  EXPECT_EQ(s.Skin, skXPSteel);
  EXPECT_TRUE(s.FirstRun);
  EXPECT_FALSE(s.SimpleInterface);
  EXPECT_TRUE(s.ScrshotEnabled);
  EXPECT_EQ(s.ScrshotFrequency, 5);
  EXPECT_EQ(s.ScrshotHDSize, 100);
  EXPECT_EQ(s.ScrshotPicSize, 100);
  EXPECT_EQ(s.ScrshotThumbSize, 120);
  EXPECT_EQ(s.ScrshotSlideSpeed, 2000);
  EXPECT_EQ(s.ScrshotPreviewTop, 100);
  EXPECT_EQ(s.ScrshotPreviewLeft, 200);
  EXPECT_EQ(s.ScrshotPreviewWidth, 500);
  EXPECT_EQ(s.ScrshotPreviewHeight, 400);
  EXPECT_EQ(s.EmailRaportLastDate, 0);
  EXPECT_EQ(s.EmailRaportPeriod, 7);
  EXPECT_TRUE(s.AppInternetControl);
  EXPECT_FALSE(std::filesystem::exists(s.Path)); // reading never creates the file
}

TEST_F(Settings, FileLocationFollowsTheEdition) {
  std::string w = work();
  // With the work location stored, the file lies in the work folder.
  EXPECT_EQ(TKsCustomAppSettings().Path, w + "Kestrin.ini");
  Registry().createKey(Hive::LocalMachine, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KestrinLANHub_is1");
  // Once the network edition's uninstall key exists, the file becomes KestrinNet.ini in the
  // installation folder, ahead of the work folder. An explicit path wins over both.
  EXPECT_EQ(TKsCustomAppSettings().Path, inst + "KestrinNet.ini");
  EXPECT_EQ(TKsHmSettings().Path, inst + "KestrinNet.ini");
  EXPECT_EQ(TKsHmSettings(tmp.str() + "/given.ini").Path, tmp.str() + "/given.ini");
}

TEST_F(Settings, ProxyValuesAreEncodedAndReadBack) {
  {
    TKsHmSettings s;
    s.ProxyEnabled = true;
    s.ProxyServer = "proxy.local";
    s.ProxyPort = 8080;
    s.ProxyUserName = "jan";
    s.ProxyPassword = "hasło!";
    s.SaveProxySettings();
  }
  std::string text = kstest::readFile(inst + "Kestrin.ini");
  // The user name and password are written encoded with AppInfoKey, while the server stays plain
  // text.
  EXPECT_EQ(text.find("hasło"), std::string::npos);
  EXPECT_EQ(text.find("jan"), std::string::npos);
  EXPECT_NE(text.find("ProxyServer=proxy.local"), std::string::npos);
  EXPECT_NE(text.find("ProxyPassword=" + EncodeValue("hasło!", AppInfoKey())), std::string::npos);
  EXPECT_EQ(text.find("ScrshotFrequency"), std::string::npos); // only the proxy keys were written
  // A second class reading the same file decodes both values back.
  TKsCustomAppSettings other;
  EXPECT_TRUE(other.ProxyEnabled);
  EXPECT_EQ(other.ProxyPort, 8080);
  EXPECT_EQ(other.ProxyUserName, "jan");
  EXPECT_EQ(other.ProxyPassword, "hasło!");
}

TEST_F(Settings, SavePropertyAndNarrowSaveKeepOtherKeys) {
  TKsHmSettings hm;
  hm.Skin = skExOs;
  hm.ScrshotHDSize = 5000;
  hm.UpdateLastDate = 45000.5;
  hm.Save();
  IniFile(inst + "Kestrin.ini").write("Config", "Foreign", "kept");
  // custom is built after hm.Save, so it loads hm's values before changing UpdatePeriod. Its Save
  // must still keep the foreign key.
  TKsCustomAppSettings custom;
  custom.UpdatePeriod = 3;
  custom.Save();
  TKsHmSettings single;
  single.EmailRaportLastDate = 45100;
  // SaveProperty writes the one named key and leaves the rest of the file alone.
  single.SaveProperty("EmailRaportLastDate");
  TKsHmSettings back;
  EXPECT_EQ(back.Skin, skExOs);
  EXPECT_EQ(back.ScrshotHDSize, 5000);
  EXPECT_DOUBLE_EQ(back.UpdateLastDate, 45000.5);
  EXPECT_EQ(back.UpdatePeriod, 3);
  EXPECT_EQ(back.EmailRaportLastDate, 45100);
  EXPECT_EQ(IniFile(inst + "Kestrin.ini").read("Config", "Foreign", ""), "kept");
  // The skin is stored as its numeric value, skExOs being "2".
  EXPECT_EQ(IniFile(inst + "Kestrin.ini").read("Config", "Skin", ""), "2");
}

TEST_F(Settings, EmptyValuesKeepDefaultsAndBadNumbersFail) {
  // An empty UpdatePeriod keeps its default of 10. A comma works as the decimal separator, so
  // "45000,25" reads as 45000.25.
  kstest::writeFile(inst + "Kestrin.ini", "[Config]\r\nUpdatePeriod=\r\nScrshotFrequency=9\r\nUpdateLastDate=45000,25\r\n");
  TKsHmSettings s;
  EXPECT_EQ(s.UpdatePeriod, 10);
  EXPECT_EQ(s.ScrshotFrequency, 9);
  EXPECT_DOUBLE_EQ(s.UpdateLastDate, 45000.25);
  kstest::writeFile(inst + "Kestrin.ini", "[Config]\r\nUpdatePeriod=ten\r\n");
  // A non-numeric integer makes the constructor throw EKsError rather than fall back to the
  // default.
  EXPECT_THROW(TKsHmSettings(), EKsError);
}

} // namespace
