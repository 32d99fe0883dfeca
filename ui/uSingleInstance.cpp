/*
 * Builds the endpoint path in a folder checked to be private to the account. claim() either starts
 * listening there or forwards a text to the copy that already listens. serve() then answers each
 * later request on its own thread until stop(). The server is shared by all three calls, and
 * stop() must end the thread before the server is freed.
 */
#include "ui/uSingleInstance.h"

#include "platform/Root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ksui {

namespace {

bool privateFolder(const std::string& dir, uid_t uid) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link fails the folder check; the mode must also
  // have no group or other bits set.
  if (dir.empty() || dir.front() != '/' || ::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

std::string endpointIn(const std::string& dir, std::string_view program, ks::SessionId sid) {
  std::string d = dir;
  if (d.empty() || d.back() != '/') d += '/';
  // For dir "/run/user/1000", program "kstray" and session 3 this gives the folder, a slash, the
  // installation prefix and then "kstray.s3".
  return d + ks::ipcPrefix() + std::string(program) + ".s" + std::to_string(sid);
}

} // namespace

std::string privateRuntimeDir(uid_t uid) {
  // The environment variable belongs to this process, so it is used only for the process's own
  // effective account.
  if (uid == ::geteuid()) {
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && privateFolder(x, uid)) return x;
  }
  std::string d = ks::underRoot("run/user/" + std::to_string(uid)).string();
  return privateFolder(d, uid) ? d : std::string();
}

std::string instanceEndpoint(std::string_view program, ks::SessionId sid, uid_t uid) {
  std::string dir = privateRuntimeDir(uid);
  return endpointIn(dir.empty() ? ks::ipcRunDir() : dir, program, sid);
}

std::string findInstanceEndpoint(std::string_view program, ks::SessionId sid, uid_t uid) {
  for (const std::string& dir : {privateRuntimeDir(uid), ks::ipcRunDir()}) {
    if (dir.empty()) continue;
    std::string e = endpointIn(dir, program, sid);
    if (ks::ChannelClient::serverPresent(e)) return e;
  }
  return {};
}

std::optional<std::string> sendToInstance(const std::string& endpoint, std::string_view text,
                                          std::chrono::milliseconds timeout) {
  if (text.size() > kInstanceTextMax) text = text.substr(0, kInstanceTextMax);
  auto c = ks::ChannelClient::connect(endpoint);
  if (!c) return std::nullopt;
  std::vector<uint8_t> ans(kInstanceTextMax + 1);
  uint32_t got = 0;
  // An empty request still carries one NUL, so that the server sees a request.
  std::string req(text);
  req.push_back('\0');
  // The answer buffer has one byte beyond the longest text, and the answer is cut at its first NUL
  // within the received bytes.
  if (c->request(req.data(), static_cast<uint32_t>(req.size()), ans.data(), static_cast<uint32_t>(ans.size()), &got,
                 timeout) != ks::ChannelClient::Result::Answered)
    return std::nullopt;
  const char* s = reinterpret_cast<const char*>(ans.data());
  return std::string(s, ::strnlen(s, got));
}

TSingleInstance::TSingleInstance(std::string endpoint) : endpoint_(std::move(endpoint)) {}

TSingleInstance::~TSingleInstance() { stop(); }

TSingleInstance::Claim TSingleInstance::claim(std::string_view text, std::string* answer,
                                              std::chrono::milliseconds timeout) {
  if (server_) return Claim::First;
  // Two copies starting together: one wins the name, the other finds it taken
  // and forwards; a copy that just ended leaves the name free for the next try.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // There are five tries, 50 ms apart. Listening fails while the name is taken, and a present
    // server that does not answer in time leads to another try.
    server_ = ks::ChannelServer::listen(endpoint_, kInstanceTextMax + 1);
    if (server_) return Claim::First;
    if (ks::ChannelClient::serverPresent(endpoint_)) {
      if (auto a = sendToInstance(endpoint_, text, timeout)) {
        if (answer) *answer = *a;
        return Claim::Forwarded;
      }
    }
    ::usleep(50000);
  }
  return Claim::Failed;
}

void TSingleInstance::serve(Handler handler) {
  if (!server_ || thread_.joinable()) return;
  // The handler is moved into the thread; a second call while the thread runs does nothing.
  thread_ = std::thread([this, handler = std::move(handler)] {
    const uid_t me = ::geteuid();
    ks::PeerCred peer;
    for (;;) {
      auto w = server_->waitRequest(peer);
      if (w == ks::ChannelServer::Wait::Stopped) return;
      if (w != ks::ChannelServer::Wait::Request) continue;
      uint8_t* buf = server_->buffer();
      std::string text(reinterpret_cast<const char*>(buf), ::strnlen(reinterpret_cast<const char*>(buf), kInstanceTextMax));
      std::string out;
      if (peer.uid == me || peer.uid == 0) {
        try {
          out = handler(peer, text);
        } catch (const std::exception& e) {
          // A throwing handler still answers, with the exception's text.
          out = std::string("error: ") + e.what();
        }
      } else {
        ++refused_;
        std::fprintf(stderr, "%s: request of account %u refused\n", endpoint_.c_str(), static_cast<unsigned>(peer.uid));
      }
      if (out.size() > kInstanceTextMax) out.resize(kInstanceTextMax);
      // Zeroing the whole buffer ends the answer with a NUL and leaves no request bytes behind; a
      // refused sender gets this empty answer.
      std::memset(buf, 0, kInstanceTextMax + 1);
      std::memcpy(buf, out.data(), out.size());
      server_->answer();
    }
  });
}

void TSingleInstance::stop() {
  if (server_) server_->stop();
  // The join comes before the reset, so the thread never uses a freed server.
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

} // namespace ksui
