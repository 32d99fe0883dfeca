// The network filter's reading of a connection's first bytes (HTTP requests in
// pieces, TLS ClientHellos split across records and writes) and the service's
// reading of host names.
#include "NetSniff.h"
#include "TestUtil.h"
#include "service/uHostName.h"

#include <gtest/gtest.h>

#include <string>

using kslsp::Proto;
using kslsp::SniffOutgoing;

namespace {

std::string be16(size_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be24(size_t v) { return {char(v >> 16), char((v >> 8) & 0xFF), char(v & 0xFF)}; }
std::string ext(uint16_t type, const std::string& body) { return be16(type) + be16(body.size()) + body; }

// A ClientHello handshake message, in records of at most `recordMax` bytes.
std::string clientHello(const std::string& name, bool ech = false, size_t recordMax = 16384, size_t padding = 0) {
  std::string exts;
  exts += ext(0x000a, be16(4) + be16(0x001d) + be16(0x0017)); // groups, before the name
  if (!name.empty()) {
    std::string entry = std::string(1, '\0') + be16(name.size()) + name;
    exts += ext(0x0000, be16(entry.size()) + entry);
  }
  if (ech) exts += ext(0xfe0d, std::string(40, '\x5a'));
  if (padding) exts += ext(0x0015, std::string(padding, '\0'));
  std::string body = be16(0x0303) + std::string(32, '\x11') + std::string(1, 32) + std::string(32, '\x22') +
                     be16(4) + be16(0x1301) + be16(0x1302) + std::string(1, 1) + std::string(1, 0) +
                     be16(exts.size()) + exts;
  std::string hs = std::string(1, 1) + be24(body.size()) + body;
  std::string out;
  for (size_t off = 0; off < hs.size(); off += recordMax) {
    std::string frag = hs.substr(off, recordMax);
    out += std::string(1, 22) + std::string(1, 3) + std::string(1, 1) + be16(frag.size()) + frag;
  }
  return out;
}

} // namespace

TEST(NetSniff, HttpRequestsAreCompleteOnlyWithTheirWholeHeaderBlock) {
  const std::string req = "GET /a HTTP/1.1\r\nHost: zakazane.test\r\nAccept: */*\r\n\r\n";
  // Every cut before the blank line asks for more; none is taken for another protocol.
  for (size_t cut = 1; cut < req.size(); ++cut) {
    auto s = SniffOutgoing(req.substr(0, cut));
    EXPECT_TRUE(s.proto == Proto::NeedMore || s.proto == Proto::Http) << cut;
    EXPECT_FALSE(s.complete) << cut;
  }
  auto s = SniffOutgoing(req + "next");
  EXPECT_EQ(s.proto, Proto::Http);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.headerEnd, req.size());
  EXPECT_EQ(s.body, 0);

  struct Case {
    std::string text;
    int64_t body;
  } cases[] = {{"POST /f HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12},
               {"POST /f HTTP/1.1\r\ncontent-length:7\n\n", 7},
               {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", -1},
               {"POST /f HTTP/1.1\r\nContent-Length: x\r\n\r\n", -1},
               {"GET /old\r\n", 0}}; // no version: no headers follow
  for (const auto& c : cases) {
    auto r = SniffOutgoing(c.text);
    EXPECT_TRUE(r.complete) << c.text;
    EXPECT_EQ(r.body, c.body) << c.text;
  }
  EXPECT_EQ(SniffOutgoing("SSH-2.0-x\r\n").proto, Proto::Other);
  EXPECT_EQ(SniffOutgoing("GE").proto, Proto::NeedMore);
  EXPECT_EQ(SniffOutgoing("get / HTTP/1.1\r\n").proto, Proto::Other); // methods are upper case
}

TEST(NetSniff, TheServerNameOfAClientHelloInAnyPieces) {
  const std::string hello = clientHello("Zakazane.Test");
  for (size_t cut = 1; cut < hello.size(); ++cut) {
    auto s = SniffOutgoing(hello.substr(0, cut));
    EXPECT_TRUE(s.proto == Proto::Tls && !s.complete) << cut;
  }
  auto s = SniffOutgoing(hello);
  EXPECT_EQ(s.proto, Proto::Tls);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.serverName, "Zakazane.Test");
  EXPECT_FALSE(s.ech);

  // The handshake cut into records of 100 bytes, as a record layer may send it.
  auto split = SniffOutgoing(clientHello("a.test", false, 100, 600));
  EXPECT_TRUE(split.complete);
  EXPECT_EQ(split.serverName, "a.test");

  auto none = SniffOutgoing(clientHello(""));
  EXPECT_TRUE(none.complete);
  EXPECT_EQ(none.serverName, "");
  auto ech = SniffOutgoing(clientHello("public.test", true));
  EXPECT_TRUE(ech.ech);

  // A name that no host can have (it would write into the request the service reads) names nothing.
  EXPECT_EQ(SniffOutgoing(clientHello("a.test\r\nHost: b")).serverName, "");
  // Larger than the filter holds back: decided without waiting for the rest.
  auto big = SniffOutgoing(clientHello("a.test", false, 16384, 20000).substr(0, 9000));
  EXPECT_TRUE(big.complete);
  // Not a handshake record, or not a ClientHello.
  EXPECT_EQ(SniffOutgoing(std::string("\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00", 10)).proto, Proto::Other);
  EXPECT_EQ(SniffOutgoing(std::string("\x16\x07", 2)).proto, Proto::Other);
}

TEST(NetSniff, TheHelloOfARealTlsLibrary) {
  // Python's ssl module writes its ClientHello into memory; no network.
  auto r = kstest::runProgram("/usr/bin/python3", {"-c", R"(
import ssl, sys
ctx = ssl.create_default_context()
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, out, server_hostname="www.zakazane.test")
try:
    obj.do_handshake()
except ssl.SSLWantReadError:
    pass
sys.stdout.write(out.read().hex())
)"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string bytes;
  for (size_t i = 0; i + 1 < r.out.size(); i += 2) bytes += char(std::stoi(r.out.substr(i, 2), nullptr, 16));
  auto s = SniffOutgoing(bytes);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.serverName, "www.zakazane.test");
  EXPECT_FALSE(SniffOutgoing(bytes.substr(0, bytes.size() - 1)).complete);
}

TEST(HostName, EverySpellingOfOneHostIsThatHost) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"zakazane.test", "zakazane.test"},
      {"zakazane.test.", "zakazane.test"},
      {"ZaKaZaNe.TEST", "zakazane.test"},
      {"zakazane.test:80", "zakazane.test"},
      {"Zakazane.Test.:8080", "zakazane.test"},
      {"ZAŻÓŁĆ.pl", "xn--za-6ja4f8n1l.pl"},       // UTF-8, Polish capitals
      {"za\xbf\xf3\xb3\xe6.pl", "xn--za-6ja4f8n1l.pl"}, // the same in Windows-1250
      {"xn--ZA-6ja4f8n1l.PL.", "xn--za-6ja4f8n1l.pl"},
      {"BÜCHER.de", "xn--bcher-kva.de"},
      {"[::1]", "[::1]"},
      {"[0:0::1]:443", "[::1]"},
      {"::1", "[::1]"},
      {"[::FFFF:7F00:1]", "[::ffff:127.0.0.1]"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"  a.test  ", "a.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(ks::NormalizeHost(c.in), c.out) << c.in;

  EXPECT_EQ(ks::NormalizeUrlHost("http://ZAKAZANE.test.:8080/A/b?Q=1"), "http://zakazane.test:8080/A/b?Q=1");
  EXPECT_EQ(ks::NormalizeUrlHost("https://[0::1]/"), "https://[::1]/");
  EXPECT_EQ(ks::NormalizeUrlHost("/no/host"), "/no/host");
}
