// A temporary installation (DB folder, empty users.dat, hidden location values)
// under the test's own root, and local moments for the time rules.
#pragma once

#include "TestUtil.h"

#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "platform/DateTime.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"

#include <cmath>

namespace kstest {

class InstallFixture : public RootFixture {
protected:
  void SetUp() override {
    RootFixture::SetUp();
    inst = tmp.str() + "/inst/";
    ks::makeDirs(inst + "DB");
    ks::TBWSecureFile f(1252, inst + "DB/users.dat");
    f.CreateNew(1, 1, "");
    f.Close();
    ks::Registry().write(ks::Hive::ClassesRoot, ks::HiddenLocationKey(), ks::kDataValue,
                         ks::EncodeValue(inst, ks::LocationKey()));
    ks::ResetDirsForTesting();
    ks::SetWrongPasswordDelay([this] { ++delays; });
  }
  void TearDown() override {
    ks::SetWrongPasswordDelay({});
    RootFixture::TearDown();
  }
  std::string db() const { return inst + "DB/"; }
  std::string inst;
  int delays = 0;
};

// A local moment (day number of the date, hour, minute), half a minute in so that
// rounding never moves it into the minute before.
inline ks::SysTime LocalMoment(int year, unsigned month, unsigned day, int hour, int minute) {
  return ks::fromDateTime(ks::dayNumber(year, month, day) + (hour * 60 + minute + 0.5) / 1440.0);
}

} // namespace kstest
