// A stand-in tray for the service's tests: serves one session's tray channel,
// logs every message it gets, asks the service for its profile the way the tray
// does at start-up, and ends on the quit message.
//   fake_tray ROOT SESSION LOG [the service's arguments...]
#include "Common/BWShareMem.h"
#include "Common/uSrvCommands.h"
#include "Common/uTrayMessage.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string gLog;

void Log(const std::string& line) {
  int fd = ::open(gLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  ::setenv("KESTRIN_ROOT", argv[1], 1);
  uint32_t session = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  gLog = argv[3];
  std::string args;
  for (int i = 4; i < argc; ++i) args += std::string(" ") + argv[i];

  std::atomic<bool> quit{false};
  auto server = std::make_unique<ks::TBWShareMemServer>(ks::kTrayMessageSize, ks::TrayChannelName(session), session);
  server->OnDataArrived = [&](ks::TBWShareMemServer&, uint8_t* m, uint32_t) {
    std::string line = "message " + std::to_string(m[0]);
    if (m[0] == ks::tmProfileChanged)
      line += " " + std::to_string(static_cast<int32_t>(ks::GetU32(m, ks::kTrayDataOffset)));
    if (m[0] == ks::tmPurgeUrl) line += " " + std::string(reinterpret_cast<const char*>(m + ks::kTrayDataOffset));
    Log(line);
    ks::PutU32(m, 4, 1);
    if (m[0] == ks::tmQuit) quit = true;
  };
  ks::TBWShareMemThread thread(std::move(server));
  thread.Resume();
  int32_t profile = ks::SendServiceCommand(ks::scGetProfile, "", "", ks::kTrayCommandWait);
  Log("start" + args + " profile " + std::to_string(profile));
  for (int i = 0; i < 3000 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Log("end");
  return 0;
}
