#include "TestUtil.h"

#include "Common/uFilterEngine.h"
#include "platform/Crypto.h"
#include "platform/Text.h"

#include <unistd.h>

#include <cstring>

using namespace ks;

namespace {

class Engine : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(lib.Open(kstest::binDir() + "/" + kEngineFileName)) << lib.Error();
    auto a = BindEngine(lib);
    ASSERT_TRUE(a.has_value());
    api = *a;
  }
  struct Parsed {
    int result;
    std::string url, host, path, rest;
    int mark;
  };
  Parsed parse(const std::string& req) {
    std::vector<char> url(2048), host(1024), path(1024), rest(1024);
    uint8_t mark = 9;
    uint8_t r = api.Parse(reinterpret_cast<const uint8_t*>(req.data()), static_cast<int32_t>(req.size()), url.data(),
                          host.data(), path.data(), rest.data(), &mark);
    return {r, url.data(), host.data(), path.data(), rest.data(), mark};
  }
  DynLib lib;
  TEngineApi api;
};

TEST_F(Engine, ParserTable) {
  struct Case {
    const char* request;
    int result;
    const char* url;
    const char* host;
    const char* path;
    const char* rest;
    int mark;
  } cases[] = {
      {"GET /a/b.html?x=1 HTTP/1.1\r\nHost: www.Example.com\r\n\r\n", 1, "http://www.Example.com/a/b.html?x=1",
       "www.example.com", "/a/b.html", "?x=1", 0},
      {"GET http://proxy.test:8080/dir/ HTTP/1.0\r\nHost: other\r\n\r\n", 1, "http://proxy.test:8080/dir/",
       "proxy.test", "/dir/", "", 0},
      {"POST /form HTTP/1.1\r\nUser-Agent: t\r\nhost:  site.pl:81 \r\n\r\nbody", 1, "http://site.pl:81/form", "site.pl",
       "/form", "", 0},
      {"GET /nohost HTTP/1.0\r\n\r\n", 1, "/nohost", "", "/nohost", "", 0},
      {"GET ftp://files.test/pub/a.zip HTTP/1.0\r\n\r\n", 2, "ftp://files.test/pub/a.zip", "files.test", "/pub/a.zip",
       "", 0},
      {"USER anonymous\r\n", 2, "", "", "", "", 0},
      {"GET /long/path HTTP/1.1\r\nHost: cut.test\r\nAccept:", 1, "http://cut.test/long/path", "cut.test",
       "/long/path", "", 1},
      {"GET /half", 1, "", "", "", "", 1},
      {"\x16\x03\x01 binary", 0, "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto p = parse(c.request);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.url, c.url);
    EXPECT_EQ(p.host, c.host);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.mark, c.mark);
  }
  // Overlong parts are cut to their buffers, never past them.
  auto p = parse("GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(p.url.size(), 2047u);
  EXPECT_EQ(p.path.size(), 1023u);
}

TEST_F(Engine, KeyIsStableSha1) {
  uint8_t a[20], b[20];
  api.Key("example.com", a);
  api.Key("example.com", b);
  EXPECT_EQ(std::memcmp(a, b, 20), 0);
  auto d = sha1("example.com");
  EXPECT_EQ(std::memcmp(a, d.data(), 20), 0);
  api.Key("example.com/", b);
  EXPECT_NE(std::memcmp(a, b, 20), 0);
  api.Key("", a);
  EXPECT_EQ(hexXorEncode(std::string(reinterpret_cast<char*>(a), 20), {}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(Engine, WordsFoundAcrossChunks) {
  api.ClearWords();
  api.AddWord("narkotyk", 'D', 0);
  api.AddWord("Przemoc", 'V', 1);
  api.WordsDone();
  uint8_t cats[256];
  uint8_t state = 0;
  const char* c1 = "<html>nic tu nie ma, tylko nark";
  const char* c2 = "otyki i nic wiecej";
  EXPECT_EQ(api.Classify(reinterpret_cast<const uint8_t*>(c1), static_cast<int32_t>(std::strlen(c1)), &state, cats), 0);
  EXPECT_EQ(cats['D'], ' ');
  EXPECT_EQ(api.Classify(reinterpret_cast<const uint8_t*>(c2), static_cast<int32_t>(std::strlen(c2)), &state, cats), 1);
  EXPECT_EQ(cats['D'], 'D');
  EXPECT_EQ(cats['V'], ' ');
  // A fresh state (1, as for a request's rest) carries nothing over; case is ignored.
  uint8_t fresh = 1;
  const char* c3 = "otyki PRZEMOC";
  EXPECT_EQ(api.Classify(reinterpret_cast<const uint8_t*>(c3), static_cast<int32_t>(std::strlen(c3)), &fresh, cats), 1);
  EXPECT_EQ(cats['D'], ' ');
  EXPECT_EQ(cats['V'], 'V');
  api.ClearWords();
  api.WordsDone();
  fresh = 1;
  EXPECT_EQ(api.Classify(reinterpret_cast<const uint8_t*>(c3), static_cast<int32_t>(std::strlen(c3)), &fresh, cats), 0);
}

TEST_F(Engine, ProcessOwner) {
  char account[1024], domain[1024];
  uint8_t interactive = 7;
  ASSERT_NE(api.ProcessOwner(static_cast<uint32_t>(::getpid()), &interactive, account, domain), 0);
  EXPECT_EQ(std::string(account), currentUserName());
  EXPECT_GT(std::strlen(domain), 0u);
  EXPECT_LE(interactive, 1);
  EXPECT_EQ(api.ProcessOwner(0x7ffffff0u, &interactive, account, domain), 0);
}

} // namespace
