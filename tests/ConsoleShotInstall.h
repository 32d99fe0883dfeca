// The console's window shots run on an installation of their own under a root of
// their own, made before the application starts (it reads the root at start-up).
#pragma once

#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

#include <QTemporaryDir>

#include <cstdlib>
#include <string>

namespace kstest {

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

// The shots' parent "tata" with the password "sekret".
inline void AddShotParent(ks::TKsUserFile& users) {
  auto parent = ks::NewDefaultChild();
  parent->SetName("tata");
  parent->SetParent(true);
  parent->SetPassword("sekret");
  users.AddUser(std::move(parent));
}

} // namespace kstest
