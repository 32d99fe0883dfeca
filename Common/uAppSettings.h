// The suite's global options: section "Config" of the settings INI file.
#pragma once

#include "Common/libAppInfo.h"
#include "platform/DateTime.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace ks {

enum TSkin : int32_t { skXPSteel = 0, skXPGreen = 1, skExOs = 2 };

// AppDir + "KestrinNet.ini" in edition 3, else WorkDir + "Kestrin.ini".
std::string DefaultSettingsFileName();

class TKsCustomAppSettings : public TBWAppInfo {
public:
  // Empty file name: the default file of the installation's edition.
  explicit TKsCustomAppSettings(const std::string& fileName = {}, SysTime now = std::chrono::system_clock::now());

  bool ProxyEnabled = false;
  std::string ProxyServer;
  int32_t ProxyPort = 0;
  std::string ProxyUserName; // stored encoded
  std::string ProxyPassword; // stored encoded
  bool UpdateEnabled = true;
  bool UpdateExeFiles = true;
  int32_t UpdatePeriod = 10;
  double UpdateLastDate = 0;
  double UpdateLastUserFilesDate = 0;
  bool InfoMsgsEnabled = true;
  std::string InfoMsgsLastFile;

  const PropList& Properties() const override;
  virtual void SetDefaults();
  bool SaveProxySettings();

protected:
  struct NoLoad {};
  TKsCustomAppSettings(const std::string& fileName, SysTime now, NoLoad);
  SysTime Now_;
};

class TKsHmSettings : public TKsCustomAppSettings {
public:
  explicit TKsHmSettings(const std::string& fileName = {}, SysTime now = std::chrono::system_clock::now());

  bool AutoTimeControl = true;
  int32_t LogDeletionDate = 0;
  TSkin Skin = skXPSteel;
  bool FirstRun = true;
  bool SimpleInterface = false;
  bool ScrshotEnabled = true;
  int32_t ScrshotFrequency = 5;
  int64_t ScrshotHDSize = 100; // megabytes; 64 bits so that byte counts never overflow
  int32_t ScrshotPicSize = 100;
  int32_t ScrshotThumbSize = 120;
  int32_t ScrshotSlideSpeed = 2000;
  int32_t ScrshotPreviewTop = 100;
  int32_t ScrshotPreviewLeft = 200;
  int32_t ScrshotPreviewWidth = 500;
  int32_t ScrshotPreviewHeight = 400;
  int32_t EmailRaportLastDate = 0;
  int32_t EmailRaportPeriod = 7;
  bool AppInternetControl = true;
  // The parent named in the weekly report (at most kParentFieldMax Windows-1250 characters each).
  std::string ParentFirstName;
  std::string ParentLastName;
  std::string ParentEmail;

  static constexpr size_t kParentFieldMax = 70;

  const PropList& Properties() const override;
  void SetDefaults() override;
};

} // namespace ks
