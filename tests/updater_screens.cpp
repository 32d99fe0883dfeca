// Shoots KsUpdate's window after a run on the display it is given (Xvfb in the
// tests): a run against the stand-in update server, the service's answers
// given here.
//   kstest_updater_screens OUTDIR
#include "WindowShot.h"
#include "Common/BWSecureFile.h"
#include "Common/uKsCommon.h"
#include "UpdateServer.h"
#include "platform/FileUtil.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "ui/uMessageSink.h"
#include "update/ufMain.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

using kstest::settle;
using kstest::shoot;

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kstest_updater_screens OUTDIR\n";
    return 2;
  }
  const std::string out = argv[1];
  char tmpl[] = "/tmp/ksupdshots.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path tmp(tmpl);
  std::filesystem::path root = tmp / "root";
  std::filesystem::create_directories(root);
  ::setenv("KESTRIN_ROOT", root.c_str(), 1);
  const std::string work = (tmp / "work").string() + "/";
  ks::Registry reg;
  ks::RecordInstallation(work, reg);
  ks::makeDirs(work + "DB");
  {
    ks::TBWSecureFile f(1252, work + "DB/users.dat");
    f.CreateNew(1, 1, "");
  }
  ks::ResetDirsForTesting();
  ks::makeDirs(ks::UpdateDir());
  {
    std::ofstream sc(tmp / "scenario.json");
    sc << R"({"update": {"/kestrin/kestrin-upd.pl": {"script": "BWHTTPSCR\nlastversion 0.1.0\n# wersja aktualna\n"}}})";
  }
  int status = 1;
  {
    kstest::UpdateServer server({"--scenario", (tmp / "scenario.json").string()});
    QApplication app(argc, argv);
    ksui::TScriptedSink sink;
    ksui::setMessageSink(&sink);
    ks::TKsUpdaterEnv env;
    env.UpdateUrl = server.base() + "kestrin/kestrin-upd.pl";
    // The service's part: everything allowed, three data files, nothing to install.
    env.Send = [](uint8_t command, const std::string&, ks::TUpdAnswer& a) {
      a.Result = 1;
      a.Value = command == 2 ? 3 : 0;
      return true;
    };
    ks::TfrmMain frm(std::move(env), sink);
    frm.show();
    settle();
    frm.RunUpdate();
    status = shoot(&frm, out + "/ksupdate-main.png") ? 0 : 1;
    frm.close();
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return status;
}
