// ksctl status: whether the service runs, its version, the accounts it filters
// and whether the packet-filter backstop is on (and why not).
#include "Command.h"
#include "Json.h"

#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"
#include "platform/FileVersion.h"
#include "platform/Ipc.h"
#include "platform/ServiceHost.h"

#include <iostream>
#include <sstream>

namespace ksctl {
namespace {

// Cuts at the first newline. When there is none, find returns npos and substr keeps the whole
// text. For example, "on\nextra" gives "on".
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line;
}

// A pid above zero counts as running. Version stays empty when the version note cannot be read.
// The filtered-uids file's non-empty lines are joined by single spaces, so "1001\n\n1002\n"
// becomes "1001 1002".
int Status(Args& a) {
  a.done();
  const pid_t pid = ks::runningInstance("kssrv");
  std::string version;
  if (auto v = ks::ReadVersionNote(ks::ExeDir() + "kssrv")) version = v->productVersion;
  std::string filtered;
  if (auto bytes = ks::readWholeFile(ks::ipcRunDir() + ks::kFilteredUidsFile)) {
    std::istringstream in(*bytes);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) filtered += (filtered.empty() ? "" : " ") + line;
  }
  std::string backstop = "off: the service is not running";
  // The backstop file is read only while the service runs. Otherwise the default "not running"
  // reason stands, even if a stale file is left.
  if (pid > 0) {
    auto bytes = ks::readWholeFile(ks::ipcRunDir() + ks::kBackstopStatusFile);
    backstop = bytes ? FirstLine(*bytes) : "off: the service has not said";
  }
  // Pid is reported as 0 whenever the service is not running, so it is never negative.
  std::cout << JsonObject()
                   .boolean("Running", pid > 0)
                   .num("Pid", static_cast<int64_t>(pid > 0 ? pid : 0))
                   .str("Version", version)
                   .str("FilteredUids", filtered)
                   .str("Backstop", backstop)
                   .done()
            << "\n";
  return 0;
}
Registration regStatus("status", "status", Status);

} // namespace
} // namespace ksctl
