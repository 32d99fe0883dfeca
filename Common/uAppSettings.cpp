/*
 * Loads and saves the suite's options through TBWAppInfo's property machinery. Each class
 * publishes one static property list that extends its base's list. SetDefaults fills every field
 * before Load runs. A public constructor first runs the NoLoad constructor to set up file, section
 * and encoding, then its own SetDefaults and Load, so loading happens once, after the whole object
 * exists.
 */
#include "Common/uAppSettings.h"

#include "Common/uKsCommon.h"

#include <cmath>

namespace ks {

std::string DefaultSettingsFileName() {
  return GetEdition() == 3 ? AppDir() + "KestrinNet.ini" : WorkDir() + "Kestrin.ini";
}

// Sets only where and how the settings are kept: the INI file rather than the registry, section
// "Config", and the given file or the edition default when the name is empty. It also marks the
// two proxy credentials for encoding. Nothing is read here.
TKsCustomAppSettings::TKsCustomAppSettings(const std::string& fileName, SysTime now, NoLoad) : Now_(now) {
  StoreInRegistry = false;
  Section = "Config";
  Path = fileName.empty() ? DefaultSettingsFileName() : fileName;
  EncodedProperties = {"ProxyUserName", "ProxyPassword"};
}

TKsCustomAppSettings::TKsCustomAppSettings(const std::string& fileName, SysTime now)
    : TKsCustomAppSettings(fileName, now, NoLoad{}) {
  TKsCustomAppSettings::SetDefaults();
  Load();
}

const PropList& TKsCustomAppSettings::Properties() const {
  using C = TKsCustomAppSettings;
  // Built once on the first call (a function-local static) and shared by every instance. It is the
  // base list extended by these twelve entries, whose names are what SaveProperty looks up.
  static const PropList props = ExtendProps(TBWAppInfo::Properties(), {
      BoolProp("ProxyEnabled", &C::ProxyEnabled),
      StrProp("ProxyServer", &C::ProxyServer),
      OrdinalProp("ProxyPort", &C::ProxyPort),
      StrProp("ProxyUserName", &C::ProxyUserName),
      StrProp("ProxyPassword", &C::ProxyPassword),
      BoolProp("UpdateEnabled", &C::UpdateEnabled),
      BoolProp("UpdateExeFiles", &C::UpdateExeFiles),
      OrdinalProp("UpdatePeriod", &C::UpdatePeriod),
      FloatProp("UpdateLastDate", &C::UpdateLastDate),
      FloatProp("UpdateLastUserFilesDate", &C::UpdateLastUserFilesDate),
      BoolProp("InfoMsgsEnabled", &C::InfoMsgsEnabled),
      StrProp("InfoMsgsLastFile", &C::InfoMsgsLastFile),
  });
  return props;
}

// The values match the in-class initializers, so a newly built object and one reset here agree.
void TKsCustomAppSettings::SetDefaults() {
  ProxyEnabled = false;
  ProxyServer.clear();
  ProxyPort = 0;
  ProxyUserName.clear();
  ProxyPassword.clear();
  UpdateEnabled = true;
  UpdateExeFiles = true;
  UpdatePeriod = 10;
  UpdateLastDate = 0;
  UpdateLastUserFilesDate = 0;
  InfoMsgsEnabled = true;
  InfoMsgsLastFile.clear();
}

bool TKsCustomAppSettings::SaveProxySettings() {
  // ok stands on the right of && so that SaveProperty runs for all five names even after one
  // fails. The result is true only if every save succeeded.
  bool ok = true;
  for (const char* n : {"ProxyEnabled", "ProxyServer", "ProxyPort", "ProxyUserName", "ProxyPassword"})
    ok = SaveProperty(n) && ok;
  return ok;
}

TKsHmSettings::TKsHmSettings(const std::string& fileName, SysTime now)
    : TKsCustomAppSettings(fileName, now, NoLoad{}) {
  TKsHmSettings::SetDefaults();
  Load();
}

const PropList& TKsHmSettings::Properties() const {
  using H = TKsHmSettings;
  // Built once in the same way: the base list plus this class's twenty-one entries, with Skin
  // carrying the enumeration kind.
  static const PropList props = ExtendProps(TKsCustomAppSettings::Properties(), {
      BoolProp("AutoTimeControl", &H::AutoTimeControl),
      OrdinalProp("LogDeletionDate", &H::LogDeletionDate),
      OrdinalProp("Skin", &H::Skin, PropKind::Enumeration),
      BoolProp("FirstRun", &H::FirstRun),
      BoolProp("SimpleInterface", &H::SimpleInterface),
      BoolProp("ScrshotEnabled", &H::ScrshotEnabled),
      OrdinalProp("ScrshotFrequency", &H::ScrshotFrequency),
      OrdinalProp("ScrshotHDSize", &H::ScrshotHDSize),
      OrdinalProp("ScrshotPicSize", &H::ScrshotPicSize),
      OrdinalProp("ScrshotThumbSize", &H::ScrshotThumbSize),
      OrdinalProp("ScrshotSlideSpeed", &H::ScrshotSlideSpeed),
      OrdinalProp("ScrshotPreviewTop", &H::ScrshotPreviewTop),
      OrdinalProp("ScrshotPreviewLeft", &H::ScrshotPreviewLeft),
      OrdinalProp("ScrshotPreviewWidth", &H::ScrshotPreviewWidth),
      OrdinalProp("ScrshotPreviewHeight", &H::ScrshotPreviewHeight),
      OrdinalProp("EmailRaportLastDate", &H::EmailRaportLastDate),
      OrdinalProp("EmailRaportPeriod", &H::EmailRaportPeriod),
      BoolProp("AppInternetControl", &H::AppInternetControl),
      StrProp("ParentFirstName", &H::ParentFirstName),
      StrProp("ParentLastName", &H::ParentLastName),
      StrProp("ParentEmail", &H::ParentEmail),
  });
  return props;
}

void TKsHmSettings::SetDefaults() {
  // Base fields are reset first, so a reset covers the whole object.
  TKsCustomAppSettings::SetDefaults();
  AutoTimeControl = true;
  // Taken from the Now_ passed at construction rather than from the clock, so an injected time
  // gives a fixed value. floor keeps only the whole part of the date-time number.
  LogDeletionDate = static_cast<int32_t>(std::floor(toDateTime(Now_)));
  Skin = skXPSteel;
  FirstRun = true;
  SimpleInterface = false;
  ScrshotEnabled = true;
  ScrshotFrequency = 5;
  ScrshotHDSize = 100;
  ScrshotPicSize = 100;
  ScrshotThumbSize = 120;
  ScrshotSlideSpeed = 2000;
  ScrshotPreviewTop = 100;
  ScrshotPreviewLeft = 200;
  ScrshotPreviewWidth = 500;
  ScrshotPreviewHeight = 400;
  EmailRaportLastDate = 0;
  EmailRaportPeriod = 7;
  AppInternetControl = true;
  ParentFirstName.clear();
  ParentLastName.clear();
  ParentEmail.clear();
}

} // namespace ks
