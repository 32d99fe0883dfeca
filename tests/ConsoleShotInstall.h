// The console's window shots run on an installation of their own under a root of
// their own, made before the application starts (it reads the root at start-up).
#pragma once

#include "TestFamily.h"

#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "console/uConsoleLogic.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <iostream>
#include <string>

namespace kstest {

// The shots start no program and send the service nothing.
struct NullStarter : ks::console::TProgramStarter {
  bool Start(const std::string&, const std::vector<std::string>&) override { return true; }
};
struct NullSender : ks::console::TCommandSender {
  int32_t Send(ks::TServiceCommand&) override { return 1; }
};

// The shots' folder from the command line, made and ending in "/"; empty after
// printing the usage when none is given.
inline std::string ShotFolder(int argc, char** argv, const char* program) {
  if (argc < 2) {
    std::cerr << "usage: " << program << " <folder>\n";
    return {};
  }
  QDir().mkpath(QString::fromLocal8Bit(argv[1]));
  return std::string(argv[1]) + "/";
}

// Points KESTRIN_ROOT at `root` and installs there; the installation folder, ending in "/".
inline std::string MakeShotInstallation(const QTemporaryDir& root) {
  ::setenv("KESTRIN_ROOT", root.path().toLocal8Bit().constData(), 1);
  const std::string inst = root.path().toStdString() + "/inst/";
  ks::makeDirs(inst + "DB");
  ks::Registry().write(ks::Hive::ClassesRoot, ks::HiddenLocationKey(), ks::kDataValue,
                       ks::EncodeValue(inst, ks::LocationKey()));
  return inst;
}

// An empty users.dat of the installation `inst`; its file name.
inline std::string NewShotUsersFile(const std::string& inst) {
  const std::string file = inst + "DB/users.dat";
  ks::TBWSecureFile f(1252, file);
  f.CreateNew(1, 1, "");
  f.Close();
  return file;
}

} // namespace kstest
