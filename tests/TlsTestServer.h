// A small HTTPS server on 127.0.0.1 for the network filter's tests: Python's
// ssl module with a throw-away certificate that openssl makes for each server.
// It records every server name a client sent and every request it answered.
#pragma once

#include "TestUtil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kstest {

class TlsServer {
public:
  // Makes a fresh self-signed key and certificate in dir_. If openssl fails, no server starts and
  // port() stays 0.
  explicit TlsServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    auto cert = runProgram("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                                "/CN=kestrin-test", "-keyout", (dir_ / "key.pem").string(), "-out",
                                                (dir_ / "cert.pem").string()});
    if (cert.exitCode != 0) return;
    // The child runs kScript with dir_ as its single argument.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", "-c", kScript, dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 30 s for the port file. The script writes port.tmp and renames it, so the file
    // never appears half written. If it never appears, readFile gives an empty string and port_
    // stays 0.
    waitUntil([&] { return std::filesystem::exists(dir_ / "port"); }, std::chrono::seconds(30));
    std::string p = readFile(dir_ / "port");
    port_ = p.empty() ? 0 : static_cast<uint16_t>(std::stoi(p));
  }
  // SIGTERM stops serve_forever, and waitpid reaps the child.
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  // Lines "sni <name>" and "get <host> <path>", in the order they came.
  std::string log() const { return readFile(dir_ / "log"); }

private:
  // The log is line-buffered, so each line is in the file when log() reads it. The SNI callback
  // writes its line and returns None, which lets the handshake go on. Port 0 makes the server pick
  // a free port, which it then publishes.
  static constexpr const char* kScript = R"(
import http.server, os, ssl, sys
d = sys.argv[1]
log = open(os.path.join(d, "log"), "a", buffering=1)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        log.write("get %s %s\n" % (self.headers.get("Host", ""), self.path))
        body = b"tajne-ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(d, "cert.pem"), os.path.join(d, "key.pem"))
ctx.sni_callback = lambda sock, name, c: log.write("sni %s\n" % name) and None
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(os.path.join(d, "port.tmp"), "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
srv.serve_forever()
)";
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

} // namespace kstest
