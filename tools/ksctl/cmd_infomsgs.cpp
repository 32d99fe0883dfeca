// ksctl infomsgs: the waiting information messages, and marking one read (with
// the caller's own rights where it may, else through the service).
#include "Command.h"
#include "Json.h"

#include "Common/uInfoMsgs.h"

#include <filesystem>
#include <iostream>

namespace ksctl {
namespace {

int List(Args& a) {
  bool admin = a.flag("--admin");
  a.done();
  JsonArray out;
  for (const auto& p : ks::WaitingInfoMsgs(ks::InfoMsgsDir(), admin)) out.str(p);
  std::cout << out.done() << "\n";
  return 0;
}

int Read(Args& a) {
  std::string path = a.next("PATH");
  a.done();
  std::error_code ec;
  std::string full = std::filesystem::absolute(path, ec).string();
  std::string error;
  bool ok = ks::MarkInfoMsgReadSomehow(ec ? path : full, &error);
  std::cout << (ok ? 1 : 0) << "\n";
  if (!ok) std::cerr << "ksctl: " << error << "\n";
  return ok ? 0 : 1;
}

Registration regList("infomsgs list", "infomsgs list [--admin]", List);
Registration regRead("infomsgs read", "infomsgs read PATH", Read);

} // namespace
} // namespace ksctl
