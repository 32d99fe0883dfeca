// One copy of a desktop program per installation, program and login session.
//
// The first copy listens on an endpoint in the account's private runtime folder
// (XDG_RUNTIME_DIR when it is a folder of this account closed to others, else
// the installation's run folder), so no other account can take the name first.
// A later copy forwards a text (its arguments) to the first and ends. The same
// endpoint carries other requests of the account (e.g. `ksctl tray`): every
// request is a text and gets a text back. Only the endpoint's own account and
// root are served; the kernel verifies the sender.
//
// No Qt here, so that command-line tools can talk to an endpoint.
#pragma once

#include "platform/Ipc.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace ksui {

// Longest request or answer text carried, in bytes.
constexpr size_t kInstanceTextMax = 65535;

// The private runtime folder of account `uid` that this process may use:
// XDG_RUNTIME_DIR (for the process's own account) or <root>/run/user/<uid>, when it
// is a folder owned by `uid` with no rights for others; empty otherwise.
std::string privateRuntimeDir(uid_t uid);

// The endpoint (a path without the socket's suffix) of `program` in session
// `sid` for account `uid`: "<dir>/<installation prefix><program>.s<sid>", dir
// being privateRuntimeDir(uid) or the installation's run folder.
std::string instanceEndpoint(std::string_view program, ks::SessionId sid, uid_t uid);
// The endpoint where a copy of `program` of account `uid` in session `sid`
// listens now (the private folder first, then the run folder); empty if none.
std::string findInstanceEndpoint(std::string_view program, ks::SessionId sid, uid_t uid);

// Sends `text` to the copy listening at `endpoint` and returns its answer;
// nullopt when nobody listens there or no answer came in time.
std::optional<std::string> sendToInstance(const std::string& endpoint, std::string_view text,
                                          std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

class TSingleInstance {
public:
  // Runs on the listening thread, once per request of an admitted sender; its
  // return value is the answer (cut to kInstanceTextMax bytes).
  using Handler = std::function<std::string(const ks::PeerCred& peer, const std::string& text)>;

  explicit TSingleInstance(std::string endpoint);
  ~TSingleInstance(); // stop()
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  enum class Claim {
    First,     // this copy owns the endpoint now: call serve()
    Forwarded, // another copy runs and took `text`; its answer is in *answer
    Failed     // neither: the folder is unusable or the other copy did not answer
  };
  Claim claim(std::string_view text, std::string* answer = nullptr,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  // Starts the listening thread (after claim() returned First).
  void serve(Handler handler);
  // Ends the listening thread and waits for it; a handler that is running is
  // waited for, so handlers must not block without a limit.
  void stop();

  const std::string& endpoint() const { return endpoint_; }
  // Requests refused since the start (another account's; it gets an empty answer).
  unsigned refused() const { return refused_; }

private:
  std::string endpoint_;
  std::unique_ptr<ks::ChannelServer> server_;
  std::thread thread_;
  std::atomic<unsigned> refused_{0};
};

} // namespace ksui
