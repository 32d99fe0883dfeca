// The update client against the stand-in update server: requests and retries,
// resumed downloads, proxy prompts, the multipart body, certificates, the
// update script and the archives it brings.
#include "TestUtil.h"
#include "UpdateServer.h"

#include "Common/uKsCommon.h"
#include "platform/FileVersion.h"
#include "platform/Text.h"
#include "update/ProxyUserForm.h"
#include "update/bwHttpUpdate2.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using kstest::readFile;
using kstest::UpdateServer;
using kstest::writeFile;

namespace {

// Turns each byte into two lowercase hex digits, high nibble first, so a byte of 0xff becomes "ff"
// and an empty input gives an empty string; the journal stores multipart names, values and keys in
// this form, so expected text is built with it.
std::string Hex(const std::string& s) {
  static const char* h = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += h[c >> 4];
    o += h[c & 15];
  }
  return o;
}

// Returns the journal one entry per line; a journal that does not exist yet gives an empty vector,
// because the failed stream stops getline at once.
std::vector<std::string> JournalLines(const fs::path& j) {
  std::vector<std::string> out;
  std::ifstream in(j);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Counts journal lines whose request path is exactly `path`: the closing quote is part of the
// pattern, so "/t" does not match a line for "/tx". Each line counts once, so the result is the
// number of requests the server received for that path.
int CountPath(const fs::path& j, const std::string& path) {
  int n = 0;
  for (const auto& l : JournalLines(j))
    if (l.find("\"path\": \"" + path + "\"") != std::string::npos) ++n;
  return n;
}

// Deterministic pseudo-random bytes: the same n and seed always give the same string, so a test
// can write a file and later compare a download against a second call. The state wraps modulo 2^32
// as unsigned arithmetic, and each byte is the low eight bits of the state shifted right by 16.
std::string RandomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A folder with the scenario, files, journal and downloads of one test.
class UpdateTest : public kstest::RootFixture {
protected:
  // Every path lives under the fixture's temporary folder: files() is what the server serves,
  // journal() is where it records each request, and dl() is where downloads go.
  fs::path files() const { return tmp.path() / "files"; }
  fs::path journal() const { return tmp.path() / "journal.jsonl"; }
  fs::path dl() const { return tmp.path() / "dl"; }
  // Both folders must exist before a test writes files to serve or starts a download into dl().
  void SetUp() override {
    RootFixture::SetUp();
    fs::create_directories(files());
    fs::create_directories(dl());
  }
  // Writes the scenario JSON and starts a server that serves files(), records into journal() and
  // stores uploads under "uploads". Arguments in `extra` come after the fixed ones.
  std::unique_ptr<UpdateServer> Start(const std::string& scenario, std::vector<std::string> extra = {}) {
    writeFile(tmp.path() / "scenario.json", scenario);
    std::vector<std::string> args{"--scenario", (tmp.path() / "scenario.json").string(), "--files", files().string(),
                                  "--journal",  journal().string(), "--uploads", (tmp.path() / "uploads").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<UpdateServer>(args);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void; a test still gets a server object even when the port check fails.
    EXPECT_GT(s->port(), 0) << "the stand-in update server did not start";
    return s;
  }
};

// A root of its own for tests that only build components (they read installation settings).
class UpdateRoot : public kstest::RootFixture {};

// Records each transfer event as "name:RetryCnt", in the order they fire, so a test can check both
// the order and the attempt number at which each event happened.
struct EventLog {
  std::vector<std::string> events;
  void attach(ks::TBWWinHttp& h) {
    // The inner lambda captures the name pointer, which is safe because every call passes a string
    // literal; download and upload events share one handler, so the log does not say which kind
    // fired.
    auto on = [this](const char* n) { return [this, n](ks::TBWWinHttp& s) { events.push_back(n + std::string(":") + std::to_string(s.RetryCnt())); }; };
    h.OnDownloadBegin = h.OnUploadBegin = on("begin");
    h.OnDownloadRetry = h.OnUploadRetry = on("retry");
    h.OnDownloadDone = h.OnUploadDone = on("done");
    h.OnDownloadError = h.OnUploadError = on("error");
    h.OnProxyUserDataChanged = on("proxychanged");
  }
  // Counts entries that start with the prefix; rfind(prefix, 0) only looks for a match at position
  // 0.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : events) n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

} // namespace

// ---------------------------------------------------------------------------
// Requests and retries

TEST_F(UpdateTest, RetriesUpToMaxRetriesAndGivesTheStatusText) {
  // "/twice" fails with 500 for its first two requests and then answers; "/always" fails on every
  // request; "/gone" always answers 404.
  auto srv = Start(R"({"texts": {"/twice": {"body": "ok"}, "/always": {"body": "never"}, "/gone": {"body": "x"}},
    "faults": {"/twice": {"status": 500, "times": 2}, "/always": {"status": 500}, "/gone": {"status": 404}}})");
  struct Case {
    const char* path;
    bool ok;
    int attempts, retries;
    const char* error;
  } cases[] = {
      {"/twice", true, 3, 2, ""},                            // fails twice, answers the third time
      {"/always", false, 3, 2, "Błąd połączenia HTTP: 500"}, // never a fourth attempt
      {"/gone", false, 3, 2, "Błąd połączenia HTTP: 404"},
  };
  // All cases share one journal, but each uses a different path, so CountPath still counts only
  // that case's attempts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh client per case, with the default MaxRetries; the table expects three attempts and
    // two retry events whether the request succeeds or fails, and a 404 is retried just like a
    // 500.
    ks::TBWWinHttp h;
    EventLog ev;
    ev.attach(h);
    // The paths start with '/' and base() is joined directly with a relative name elsewhere, so
    // skipping the first character avoids a double slash.
    EXPECT_EQ(h.RunRequest(srv->base() + (c.path + 1), ks::THttpMode::Get), c.ok);
    EXPECT_EQ(h.HttpResult(), c.ok);
    EXPECT_EQ(h.ErrorText(), c.error);
    EXPECT_EQ(CountPath(journal(), c.path), c.attempts);
    EXPECT_EQ(ev.count("retry"), c.retries);
    EXPECT_EQ(ev.count(c.ok ? "done" : "error"), 1);
    if (c.ok) {
      EXPECT_EQ(h.ResponseText(), "ok");
    }
  }
}

// The two failures end with different texts: nothing accepting on the port, and a connection that
// breaks after a reply has started.
TEST_F(UpdateTest, NothingListeningAndACutConnectionHaveTheirTexts) {
  auto srv = Start(R"({"texts": {"/cut": {"body": "0123456789012345678901234567890123456789"}},
    "faults": {"/cut": {"cut": 5}}})");
  // A port that was just free.
  int freePort = 0;
  {
    // A server started with a short idle time and then destroyed leaves behind a port that was
    // bound a moment ago, and most likely nothing is listening there now.
    UpdateServer probe({"--idle", "1"});
    freePort = probe.port();
  }
  ks::TBWWinHttp h;
  // A single attempt per request, so each failure is reported at once without retries.
  h.MaxRetries = 1;
  EXPECT_FALSE(h.RunRequest("http://127.0.0.1:" + std::to_string(freePort) + "/x", ks::THttpMode::Get));
  EXPECT_EQ(h.ErrorText(), "Serwer niedostępny");
  EXPECT_FALSE(h.RunRequest(srv->base() + "cut", ks::THttpMode::Get));
  EXPECT_EQ(h.ErrorText(), "Połączenie przerwane");
}

// An abort from the progress callback has to end the request without a retry, leave only one
// request in the journal and remove the partly written target file.
TEST_F(UpdateTest, AbortDuringASlowDownloadIsNotRetried) {
  writeFile(files() / "slow.bin", RandomBytes(200000, 1));
  auto srv = Start(R"({"faults": {"/slow.bin": {"slow": [2000, 0.05]}}})");
  ks::TBWWinHttp h;
  EventLog ev;
  ev.attach(h);
  std::thread::id caller = std::this_thread::get_id();
  bool allOnCaller = true;
  int progress = 0;
  // The callback checks its own thread, counts its calls, and aborts once more than 10000 bytes
  // have arrived; progress > 1 below shows that several callbacks ran before the abort.
  h.OnDownloadProgress = [&](ks::TBWWinHttp& s, int64_t bytes, int) {
    allOnCaller = allOnCaller && std::this_thread::get_id() == caller;
    ++progress;
    if (bytes > 10000) s.Abort();
  };
  EXPECT_FALSE(h.RunRequest(srv->base() + "slow.bin", ks::THttpMode::GetToFile, (dl() / "slow.bin").string()));
  EXPECT_EQ(h.ErrorText(), "Operacja przerwana przez użytkownika");
  EXPECT_EQ(ev.count("retry"), 0);
  EXPECT_EQ(CountPath(journal(), "/slow.bin"), 1);
  EXPECT_GT(progress, 1);
  EXPECT_TRUE(allOnCaller) << "progress events must reach the calling thread";
  EXPECT_FALSE(fs::exists(dl() / "slow.bin"));
}

// With WaitHook set, waiting for the request runs through the hook on the calling thread. Because
// the hook sleeps for the full requested time, the transfer still finishes and the in-memory body
// matches the bytes that were served.
TEST_F(UpdateTest, TheWaitHookRunsOnTheCallerWhileTheRequestRuns) {
  writeFile(files() / "slow.bin", RandomBytes(20000, 2));
  auto srv = Start(R"({"faults": {"/slow.bin": {"slow": [2000, 0.02]}}})");
  ks::TBWWinHttp h;
  int waits = 0;
  h.WaitHook = [&](std::chrono::milliseconds ms) {
    ++waits;
    std::this_thread::sleep_for(ms);
  };
  EXPECT_TRUE(h.RunRequest(srv->base() + "slow.bin", ks::THttpMode::GetToMemory));
  EXPECT_EQ(h.MemoryStream(), RandomBytes(20000, 2));
  EXPECT_GT(waits, 0);
}

// ---------------------------------------------------------------------------
// Resumed downloads

TEST_F(UpdateTest, ACutDownloadContinuesFromItsPart) {
  // a.bin and b.bin hold the same bytes. Both are cut after 100000 bytes on the first request
  // only; b.bin's server also ignores Range, so its resumed request gets the whole file back.
  std::string content = RandomBytes(300000, 3);
  writeFile(files() / "a.bin", content);
  writeFile(files() / "b.bin", content);
  auto srv = Start(R"({"faults": {"/a.bin": {"cut": 100000, "times": 1},
                                  "/b.bin": {"cut": 100000, "times": 1, "ignore_range": true}}})");
  for (const char* name : {"a.bin", "b.bin"}) {
    SCOPED_TRACE(name);
    ks::TBWWinHttp h;
    // ResumeFiles keeps the cut part in "<name>.part" and asks for only the rest on the next
    // attempt. RetryCnt 2 means the second attempt is the one that finished.
    h.ResumeFiles = true;
    EXPECT_TRUE(h.RunRequest(srv->base() + name, ks::THttpMode::GetToFile, (dl() / name).string()));
    EXPECT_EQ(h.RetryCnt(), 2);
    EXPECT_EQ(readFile(dl() / name), content);
    // After success the part file is gone, so only the finished name stays in the folder.
    EXPECT_FALSE(fs::exists(dl() / (std::string(name) + ".part")));
  }
  // The journal has four lines: a.bin's first attempt and resume, then b.bin's. The resume asks
  // for "bytes=100000-", the exact length of the cut part, and also sends If-Range.
  auto lines = JournalLines(journal());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].find("Range"), std::string::npos);
  EXPECT_NE(lines[1].find("\"Range\": \"bytes=100000-\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("If-Range"), std::string::npos);
  // The server that ignores Range answers whole: the file is still exact (checked above).
  EXPECT_NE(lines[3].find("\"Range\": \"bytes=100000-\""), std::string::npos);
}

// A stale part with a validator the server does not have must not be joined to new data, and an
// existing finished file is simply replaced.
TEST_F(UpdateTest, AFinishedFileIsNeverContinuedAndAChangedFileRestarts) {
  std::string v2 = RandomBytes(50000, 5);
  writeFile(files() / "pkg.bin", v2);
  auto srv = Start("{}");
  // A complete file of an earlier run stays untouched until the new one is whole.
  writeFile(dl() / "pkg.bin", RandomBytes(20000, 4));
  // A part of some other version, with a validator the server no longer has.
  writeFile(dl() / "pkg.bin.part", RandomBytes(30000, 6));
  // The part's validator is kept in a file beside it and sent as If-Range; since it does not
  // match, the server sends the full body and the result equals v2.
  writeFile(dl() / "pkg.bin.part.validator", "\"stale\"");
  ks::TBWWinHttp h;
  h.ResumeFiles = true;
  // The first request, with ResumeFiles on, sends If-Range with the stored validator. The second
  // request, without ResumeFiles, ignores the part that is written again and sends no Range header
  // at all.
  EXPECT_TRUE(h.RunRequest(srv->base() + "pkg.bin", ks::THttpMode::GetToFile, (dl() / "pkg.bin").string()));
  EXPECT_EQ(readFile(dl() / "pkg.bin"), v2);
  // Without ResumeFiles the request asks for the whole file.
  writeFile(dl() / "pkg.bin.part", RandomBytes(30000, 6));
  ks::TBWWinHttp plain;
  EXPECT_TRUE(plain.RunRequest(srv->base() + "pkg.bin", ks::THttpMode::GetToFile, (dl() / "pkg.bin").string()));
  EXPECT_EQ(readFile(dl() / "pkg.bin"), v2);
  auto lines = JournalLines(journal());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"If-Range\": \"\\\"stale\\\"\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("Range"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Proxy

TEST_F(UpdateTest, ProxyCredentialsStoredPromptedOrCancelled) {
  auto target = Start(R"({"texts": {"/p": {"body": "through"}}})");
  // A proxy that demands one user name and password; it keeps its own journal so that the target's
  // journal holds only target requests.
  UpdateServer proxy({"--proxy-user", "ola:tajne hasło", "--journal", (tmp.path() / "proxy.jsonl").string()});
  ASSERT_GT(proxy.port(), 0);
  std::string url = target->base() + "p";

  {
    SCOPED_TRACE("the system's proxy with stored credentials: no prompt");
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    ks::TBWWinHttp h;
    // No explicit proxy, but stored credentials (the password and user name in the third and
    // fourth arguments) are used against the system proxy. The request succeeds on its first
    // attempt (RetryCnt 1) without asking the prompt.
    h.SetProxy(false, "", "tajne hasło", "ola", 0);
    int prompts = 0;
    // The comma expression counts the call and then returns false, so any call would count as a
    // cancelled prompt.
    h.ProxyPrompt = [&](std::string&, std::string&) { return ++prompts, false; };
    EXPECT_TRUE(h.RunRequest(url, ks::THttpMode::Get)) << h.ErrorText();
    EXPECT_EQ(h.ResponseText(), "through");
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(h.RetryCnt(), 1);
    ::unsetenv("http_proxy");
  }
  // An explicit proxy with no stored credentials, so the proxy first answers 407. Whether the
  // prompt runs depends on ShowProxyUserForm, and its return value decides whether the request
  // continues with the name and password it fills in.
  struct Case {
    const char* name;
    bool show, answer;
    bool ok;
    int prompts;
  } cases[] = {
      {"prompt answered", true, true, true, 1},
      {"prompt cancelled", true, false, false, 1}, // not asked again during this request
      {"no prompt allowed", false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks::TBWWinHttp h;
    EventLog ev;
    ev.attach(h);
    h.SetProxy(true, "127.0.0.1", "", "", proxy.port());
    h.ShowProxyUserForm = c.show;
    int prompts = 0;
    // The prompt starts with an empty user name because no credentials were stored, and it fills
    // in the pair the proxy accepts.
    h.ProxyPrompt = [&](std::string& user, std::string& pass) {
      ++prompts;
      EXPECT_EQ(user, "");
      user = "ola";
      pass = "tajne hasło";
      return c.answer;
    };
    EXPECT_EQ(h.RunRequest(url, ks::THttpMode::Get), c.ok);
    EXPECT_EQ(prompts, c.prompts);
    if (c.ok) {
      // Exactly three events, with no retry event: begin, the credentials-changed event, then
      // done, all at attempt 1. The answered prompt is used within the same attempt, and the new
      // credentials are announced before completion.
      ASSERT_EQ(ev.events.size(), 3u);
      EXPECT_EQ(ev.events[1], "proxychanged:1"); // before done
      EXPECT_EQ(ev.events[2], "done:1");
      EXPECT_EQ(h.ProxyUserName(), "ola");
    } else {
      EXPECT_EQ(h.ErrorText(), "Błąd połączenia HTTP: 407");
      EXPECT_EQ(ev.count("proxychanged"), 0);
    }
  }
}

// ---------------------------------------------------------------------------
// The multipart body and the scrambled fields

TEST_F(UpdateTest, MultipartNamesAndValuesArriveByteForByte) {
  // Field names hold a quote, a percent sign, CR and LF, an embedded NUL and control and 0xff
  // bytes; every value holds all 256 byte values. The body must carry them unchanged through the
  // multipart encoding.
  auto srv = Start(R"({"texts": {"/form": {"body": "ok"}}})");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The NUL and the byte string need explicit lengths of 5; without them the std::string
  // constructor would stop at the first NUL.
  std::string names[] = {std::string("q\"uote"), "per%cent", "cr\rlf\n", std::string("ze\0ro", 5),
                         std::string("\x02" "ctl\xff", 5), "zwykła"};
  ks::TBWWinHttp h;
  for (const auto& n : names) h.HttpFieldsToSend.emplace_back(n, all);
  h.HttpFieldsToSend.emplace_back("empty", "");
  // The upload payload begins and ends with "--" and holds a CRLF, which resemble multipart
  // boundary lines, so it tests that the content is not taken for a delimiter.
  std::string payload = "--" + RandomBytes(5000, 7) + "\r\n--";
  writeFile(tmp.path() / "up.bin", payload);
  h.HttpFilesToSend.emplace_back("plik", (tmp.path() / "up.bin").string());
  ASSERT_TRUE(h.RunRequest(srv->base() + "form", ks::THttpMode::Form)) << h.ErrorText();
  EXPECT_EQ(h.ResponseText(), "ok");
  auto lines = JournalLines(journal());
  ASSERT_EQ(lines.size(), 1u);
  // `at` moves forward to each match, so every field must appear after the one before it, which
  // checks that the fields keep the order of HttpFieldsToSend.
  size_t at = 0;
  for (const auto& n : names) {
    std::string part = "{\"name_hex\": \"" + Hex(n) + "\", \"value_hex\": \"" + Hex(all) + "\", \"filename\": null}";
    size_t p = lines[0].find(part, at);
    EXPECT_NE(p, std::string::npos) << "field " << Hex(n);
    if (p != std::string::npos) at = p; // in list order
  }
  EXPECT_NE(lines[0].find("{\"name_hex\": \"" + Hex("empty") + "\", \"value_hex\": \"\", \"filename\": null}"),
            std::string::npos);
  // The file part gives only the file's base name as filename, and the server stores the uploaded
  // bytes under that name in the uploads folder.
  EXPECT_NE(lines[0].find("\"value_hex\": \"" + Hex(payload) + "\", \"filename\": \"up.bin\""), std::string::npos);
  EXPECT_EQ(readFile(tmp.path() / "uploads" / "up.bin"), payload);
}

TEST_F(UpdateTest, ThePinnedKeyScramblesTheFieldsInTheirOrder) {
  auto srv = Start(R"({"update": {"/u": {"script": "BWHTTPSCR\n# nic\n"}}})");
  // The draw function hands out values from this list and starts again at its beginning when it
  // runs out, so the key the client builds is fully determined.
  std::vector<uint32_t> draws{4, 3, 10, 20, 30, 40, 50, 60, 254};
  size_t i = 0;
  ks::TBWHttpUpdate2 u([&] { return draws[i++ % draws.size()]; });
  // Resetting the index makes the run start from the first draw, whatever draws were made while
  // the object was being built.
  i = 0;
  u.AppName = "KsUpdate";
  // With AppVersionFromResource off, SetAppVersion decides the appversion field.
  u.AppVersionFromResource = false;
  u.SetAppVersion("1.2.3.4");
  // updSendSysDate adds a sysdate field, taken from the fixed Now below.
  u.ParamsOptions |= ks::updSendSysDate;
  u.Now = [] { return std::chrono::system_clock::from_time_t(1700000000); }; // 2023-11-14
  // The expected field list below holds exactly four entries, with this "appname" as the only one,
  // and both Params come after the system fields. "extra" is sent in Windows-1250, not UTF-8.
  u.Params = {{"appname", "inna"}, {"extra", "wartość"}};
  u.FilesToRecvDir = dl().string();
  ASSERT_TRUE(u.RunUpdate(srv->base() + "u")) << u.ErrorText();
  // Key: 1 + 4 % 17 = 5, then 6 + 3 % 5 = 9 bytes.
  std::string key = std::string("\x05\x0a\x14\x1e\x28\x32\x3c\xfe\x04", 9) + "\x03";
  EXPECT_EQ(u.Key(), key);
  auto lines = JournalLines(journal());
  ASSERT_EQ(lines.size(), 1u);
  // The server journals the key it read from the request together with the fields it descrambled
  // with that key, so the test compares clear values.
  EXPECT_NE(lines[0].find("\"key_hex\": \"" + Hex(key) + "\""), std::string::npos) << lines[0];
  auto field = [](const std::string& n, const std::string& v) {
    return "{\"name_hex\": \"" + Hex(n) + "\", \"value_hex\": \"" + Hex(v) + "\"}";
  };
  std::string expected = "\"fields\": [" + field("appversion", "1.2.3.4") + ", " + field("sysdate", "2023-11-14") +
                         ", " + field("appname", "inna") + ", " + field("extra", ks::utf8ToCp1250("wartość")) + "]";
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
  // On the wire the key field comes first and the names are shifted by the key's first byte.
  std::string wireName = "appversion";
  for (char& c : wireName) c = static_cast<char>(c + 5);
  size_t keyAt = lines[0].find(Hex(ks::kScrambleKeyField));
  EXPECT_NE(keyAt, std::string::npos);
  EXPECT_LT(keyAt, lines[0].find(Hex(wireName)));
}

TEST(UpdateProtocol, DefaultSourceAddressDropsPortAndQuery) {
  struct Case {
    const char* url;
    const char* source;
  } cases[] = {
      {"http://host:8080/dir/name?x=1", "http://host/dir/"},
      {"https://upd.example/a/b/get.php", "https://upd.example/a/b/"},
      {"upd.example/get.php", "http://upd.example/"},
      {"http://host", "http://host/"},
      {"http://host/dir\\name", "http://host/dir\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(ks::TBWHttpUpdate2::DefaultSourceUrl(c.url), c.source) << c.url;
}

// ---------------------------------------------------------------------------
// Certificates

namespace {

// A CA and two server certificates (for 127.0.0.1, and for another name), made with openssl.
bool MakeCertificates(const fs::path& dir) {
  std::string d = dir.string();
  std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=KsTestCA 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ip.ext && printf 'subjectAltName=DNS:other.invalid\\n' > dns.ext && "
      "for n in ip dns; do "
      "openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=server 2>/dev/null && "
      "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days 2 -extfile $n.ext "
      "2>/dev/null || exit 1; done";
  // A success result is true only when the shell ends with status 0; openssl's error output is
  // thrown away, so a failure shows only through the assertion message.
  return std::system(cmd.c_str()) == 0;
}

} // namespace

TEST_F(UpdateTest, CertificatesAreCheckedAndOnlyHttpIsFollowed) {
  fs::path certs = tmp.path() / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(MakeCertificates(certs)) << "openssl could not make the test certificates";
  // The plain server is the only one that writes to journal(); the TLS servers have no journal, so
  // the final CountPath measures only redirects followed to plain HTTP.
  auto plain = Start(R"({"texts": {"/t": {"body": "plain"}}})");
  writeFile(tmp.path() / "tls.json", R"({"texts": {"/t": {"body": "secret"}},
    "faults": {"/down": {"redirect": ")" + plain->base() + R"(t"}}})");
  UpdateServer good({"--scenario", (tmp.path() / "tls.json").string(), "--tls-cert", (certs / "ip.pem").string(),
                     "--tls-key", (certs / "ip.key").string()});
  UpdateServer wrongName({"--scenario", (tmp.path() / "tls.json").string(), "--tls-cert",
                          (certs / "dns.pem").string(), "--tls-key", (certs / "dns.key").string()});
  ASSERT_GT(good.port(), 0);
  ASSERT_GT(wrongName.port(), 0);
  writeFile(tmp.path() / "local.txt", "local secret");
  struct Case {
    const char* name;
    std::string url;
    bool withCa;
    bool ok;
    const char* error;
  } cases[] = {
      {"unknown authority", good.base("https") + "t", false, false, "Nieprawidłowy certyfikat serwera"},
      {"the extra authority", good.base("https") + "t", true, true, ""},
      {"another host's certificate", wrongName.base("https") + "t", true, false, "Nieprawidłowy certyfikat serwera"},
      {"https redirected to http", good.base("https") + "down", true, false, "Serwer niedostępny"},
      {"a local file", "file://" + (tmp.path() / "local.txt").string(), true, false, "Serwer niedostępny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ks::TBWWinHttp h;
    // One attempt per case, so each failure text comes straight from that request.
    h.MaxRetries = 1;
    // CaFile adds the test CA; without it the server's certificate has no known issuer.
    if (c.withCa) h.CaFile = (certs / "ca.pem").string();
    EXPECT_EQ(h.RunRequest(c.url, ks::THttpMode::Get), c.ok);
    EXPECT_EQ(h.ErrorText(), c.error);
    if (c.ok) {
      EXPECT_EQ(h.ResponseText(), "secret");
    }
    EXPECT_EQ(h.ResponseText().find("local secret"), std::string::npos);
  }
  EXPECT_EQ(CountPath(journal(), "/t"), 0) << "the plain server was never reached through the redirect";
}

// ---------------------------------------------------------------------------
// The script

namespace {

struct ScriptRun {
  bool ok = false;
  std::string error;
  std::vector<std::string> received, log, cmds, paramErrors;
  int toReceive = 0;
};

} // namespace

// Each script is served as the body of the update POST. The error texts count script lines from
// the first line after the header, so "linia: 2" is the second command line.
TEST_F(UpdateTest, ScriptEdgeCases) {
  fs::create_directories(files() / "a" / "b");
  writeFile(files() / "a" / "b" / "pkg.zip.txt", "full address");
  writeFile(files() / "pkg.txt", "bare name");
  auto srv = Start(R"({"texts": {"/msg.htm": {"body": "<p>wiadomość</p>"}}})");
  std::string B = srv->base();
  struct Case {
    const char* name;
    std::string script; // answered as the update POST's body
    bool ssl;
    bool handleStd;
    bool ok;
    std::string error;
    std::vector<std::string> received; // relative to the download folder
    std::vector<std::string> log;      // expected among the log messages
  } cases[] = {
      {"empty answer", "", false, true, false, "read error", {}, {}},
      {"no header", "<html>Not found</html>", false, true, false, "<html>Not found</html>", {}, {}},
      {"scrambled lines", "BWHTTPSCR\nlastversion 9.9\nmsg Zażółć gęślą jaźń\n", true, true, true, "", {}, {"Zażółć gęślą jaźń"}},
      {"plain lines", "BWHTTPSCR\r\nmsg  two  spaces \r\n", false, true, true, "", {}, {"two  spaces"}},
      {"a full address", "BWHTTPSCR\nfile " + B + "a/b/pkg.zip.txt\n", false, true, true, "", {"pkg.zip.txt"}, {}},
      {"a bare name", "BWHTTPSCR\nsourceurl " + B + "\nfile pkg.txt\n", false, true, true, "", {"pkg.txt"}, {"Pobieranie pliku 1 z 1"}},
      {"a bare local name", "BWHTTPSCR\nfile " + B + "pkg.txt inny.txt\n", false, true, true, "", {"inny.txt"}, {}},
      {"a local name with a folder", "BWHTTPSCR\nfile " + B + "pkg.txt InfoMsgs\\x-1.htm\n", false, true, true, "",
       {"InfoMsgs/x-1.htm"}, {}},
      {"an absolute local name", "BWHTTPSCR\nfile " + B + "pkg.txt /tmp/evil.txt\n", false, true, false,
       "Nieprawidłowa nazwa pliku: /tmp/evil.txt", {}, {}},
      {"a drive letter", "BWHTTPSCR\nfile " + B + "pkg.txt C:\\evil.txt\n", false, true, false,
       "Nieprawidłowa nazwa pliku: C:\\evil.txt", {}, {}},
      {"a parent folder", "BWHTTPSCR\nfile " + B + "pkg.txt a/../../evil.txt\n", false, true, false,
       "Nieprawidłowa nazwa pliku: a/../../evil.txt", {}, {}},
      {"an address without a name", "BWHTTPSCR\nfile " + B + "\n", false, true, false,
       "Nieprawidłowa nazwa pliku: " + B, {}, {}},
      {"sendfile with one parameter", "BWHTTPSCR\nsendfile x\n", false, true, false,
       "Błąd wykonania skrytpu, linia: 1", {}, {}},
      {"lastversion without a parameter", "BWHTTPSCR\n# ok\nlastversion\n", false, true, false,
       "Błąd wykonania skrytpu, linia: 2", {}, {}},
      {"an empty middle line", "BWHTTPSCR\nmsg a\n\nmsg b\n", false, true, false, "Błąd wykonania skrytpu, linia: 2",
       {}, {"a"}},
      {"empty trailing line", "BWHTTPSCR\nmsg a\n\n", false, true, true, "", {}, {"a"}},
      {"msgfile", "BWHTTPSCR\nmsgfile " + B + "msg.htm\n", false, true, true, "", {}, {"Pobieranie pliku 1 z 1"}},
      {"error with text", "BWHTTPSCR\nerror  Serwer w przerwie  \nmsg never\n", false, true, false,
       "Serwer w przerwie", {}, {}},
      {"error without text", "BWHTTPSCR\nerror\n", false, true, false, "", {}, {}},
      {"standard commands off", "BWHTTPSCR\nmsg a\n", false, false, false, "Błąd wykonania skrytpu, linia: 1", {}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own numbered download folder, so received paths and stray files cannot
    // leak from one case into the next.
    fs::path dir = dl() / std::to_string(++n);
    // JSON-escapes the script into the scenario: quote and backslash get a backslash, CR and LF
    // become \r and \n, and every other byte, UTF-8 included, is copied as it is.
    std::string scenario = "{\"update\": {\"/u\": {\"script\": " + std::string("\"") + [&] {
      std::string j;
      for (unsigned char ch : c.script) {
        if (ch == '"' || ch == '\\') j += '\\', j += static_cast<char>(ch);
        else if (ch == '\n') j += "\\n";
        else if (ch == '\r') j += "\\r";
        else j += static_cast<char>(ch);
      }
      return j;
    }() + "\", \"ssl\": " + (c.ssl ? "true" : "false") + "}}}";
    writeFile(tmp.path() / "case.json", scenario);
    // A new server per case with that case's scenario; all of them append to the same journal.
    UpdateServer s({"--scenario", (tmp.path() / "case.json").string(), "--journal", journal().string()});
    ks::TBWHttpUpdate2 u;
    u.HandleStdCmd = c.handleStd;
    u.FilesToRecvDir = dir.string();
    // UnzipFiles is off, so FilesReceived lists the downloaded files themselves.
    u.UnzipFiles = false;
    u.MaxRetries = 1;
    std::vector<std::string> log;
    // Every log category without the time prefix, so log lines can be compared with the expected
    // text exactly.
    u.LogOptions = ks::kAllLogOptions & ~ks::updLogAppendDateTime;
    u.OnAddToLog = [&](ks::TBWHttpUpdate2&, const std::string& m) { log.push_back(m); };
    std::string msgFile;
    u.OnStdCmd_MsgFile = [&](ks::TBWHttpUpdate2&, bool&, const std::string& st) { msgFile = st; };
    bool ok = u.RunUpdate(s.base() + "u");
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(u.ErrorText(), c.error);
    std::vector<std::string> got;
    for (const auto& f : u.FilesReceived()) got.push_back(fs::path(f).lexically_relative(dir).string());
    EXPECT_EQ(got, c.received);
    // Expected messages need only appear somewhere in the log, while "never" must be absent; that
    // shows execution stops at an error line.
    for (const auto& l : c.log) EXPECT_NE(std::find(log.begin(), log.end(), l), log.end()) << l;
    EXPECT_EQ(std::find(log.begin(), log.end(), "never"), log.end());
    if (std::string(c.name) == "msgfile") {
      EXPECT_EQ(msgFile, ks::utf8ToCp1250("<p>wiadomość</p>"));
    }
    if (std::string(c.name) == "scrambled lines") {
      EXPECT_EQ(u.LastVersion, "9.9");
    }
    // Neither run may create a file outside the download folder holding the served content.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt") && readFile("/tmp/evil.txt") == "bare name");
  }
  EXPECT_FALSE(fs::exists(dl() / "evil.txt"));
}

TEST_F(UpdateTest, OnCmdTakesUnknownLinesAndAbortStopsTheScript) {
  // "wlasna" is not a standard command, so it goes to OnCmd; the first msg handler aborts, and the
  // second msg must never be delivered.
  auto srv = Start(R"({"update": {"/u": {"script": "BWHTTPSCR\nwlasna a  b\nmsg pierwsza\nmsg druga\n"}}})");
  ks::TBWHttpUpdate2 u;
  u.FilesToRecvDir = dl().string();
  std::vector<std::string> seen;
  u.OnCmd = [&](ks::TBWHttpUpdate2&, bool& handled, bool&, const std::string& cmd,
                const std::vector<std::string>& params, const std::string& line) {
    seen.push_back(cmd + "|" + std::to_string(params.size()) + "|" + line);
    // Setting handled accepts the unknown line; otherwise it would end the script with an error on
    // that line.
    handled = true;
  };
  std::vector<std::string> msgs;
  u.OnStdCmd_Msg = [&](ks::TBWHttpUpdate2& s, bool&, const std::string& m) {
    msgs.push_back(m);
    s.Abort();
  };
  EXPECT_FALSE(u.RunUpdate(srv->base() + "u"));
  EXPECT_EQ(u.ErrorText(), "Operacja przerwana przez użytkownika");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "wlasna|3|wlasna a  b"); // the parameters as written between single delimiters
  EXPECT_EQ(msgs, std::vector<std::string>{"pierwsza"});
}

TEST_F(UpdateTest, SendFileUploadsWhatTheOwnerGives) {
  // "{BASE}" in a script is replaced with the server's base address, as the URL check in the
  // handler confirms. The second sendfile line names a file the owner does not supply.
  auto srv = Start(R"({"update": {"/u": {"script": "BWHTTPSCR\nsendfile {BASE}recv report.txt\nsendfile {BASE}recv none\n"}},
    "texts": {"/recv": {"body": "dzięki"}}})");
  writeFile(tmp.path() / "report.txt", "raport\r\n");
  ks::TBWHttpUpdate2 u;
  u.FilesToRecvDir = dl().string();
  std::vector<bool> results;
  // The owner chooses what is uploaded by adding to HttpFilesToSend; when it adds nothing, that
  // line fails and the whole run returns false.
  u.OnStdCmd_SendFile = [&](ks::TBWHttpUpdate2& s, bool&, const std::string& url, const std::string& name) {
    EXPECT_EQ(url, srv->base() + "recv");
    if (name == "report.txt") s.HttpFilesToSend.emplace_back("report", (tmp.path() / "report.txt").string());
  };
  u.OnStdCmd_SendFileResult = [&](ks::TBWHttpUpdate2&, bool r) { results.push_back(r); };
  EXPECT_FALSE(u.RunUpdate(srv->base() + "u"));
  EXPECT_EQ(results, (std::vector<bool>{true, false})); // nothing given: the line fails
  EXPECT_EQ(readFile(tmp.path() / "uploads" / "report.txt"), "raport\r\n");
}

// ---------------------------------------------------------------------------
// Archives

namespace {

// One archive entry to write: a folder, a file, or a symbolic link whose content is its target.
// cp1250 stores the name without the UTF-8 flag, as raw bytes.
struct ZipEntry {
  std::string name; // raw bytes
  std::string content;
  bool dir = false;
  bool link = false;
  bool cp1250 = false;
  bool modeWithoutType = false; // permission bits only, as some writers store them
};

// Builds a new archive at p from the entries, with optional AES-256 encryption of every non-folder
// entry. The ASSERT macros end only this helper, so callers see any failure as a failed test.
void MakeZip(const fs::path& p, const std::vector<ZipEntry>& entries, const char* password = nullptr) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final argument 1 lets libzip free the strdup copy once the archive has been written.
      zip_source_t* src = zip_source_buffer(z, strdup(e.content.c_str()), e.content.size(), 1);
      idx = zip_file_add(z, e.name.c_str(), src, e.cp1250 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(idx, 0) << zip_strerror(z);
    if (e.modeWithoutType)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 0600u << 16);
    if (e.link)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    if (password && !e.dir) {
      ASSERT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, password), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

} // namespace

TEST_F(UpdateTest, ArchivesUnpackOnlyInsideTheirFolder) {
  fs::path src = tmp.path() / "zips";
  fs::create_directories(src);
  // Whether this libzip can write AES-256; cases that need a password are skipped when it cannot.
  bool aes = zip_encryption_method_supported(ZIP_EM_AES_256, 1);
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* zipPassword;
    const char* password;
    bool ok;
    std::vector<std::string> files;
  } cases[] = {
      {"plain", {{"a.txt", "A"}, {"sub/", "", true}, {"sub/b.txt", "B"}}, nullptr, "", true, {"a.txt", "sub/b.txt"}},
      {"password right", {{"p.txt", "P"}}, "tajne", "tajne", true, {"p.txt"}},
      {"password wrong", {{"p.txt", "P"}}, "tajne", "inne", false, {}},
      {"parent folder", {{"ok.txt", "1"}, {"../x", "2"}}, nullptr, "", false, {}},
      {"absolute", {{"ok.txt", "1"}, {"/abs", "2"}}, nullptr, "", false, {}},
      {"drive letter", {{"ok.txt", "1"}, {"C:\\x", "2"}}, nullptr, "", false, {}},
      {"a link", {{"ok.txt", "1"}, {"l", "/etc/passwd", false, true}}, nullptr, "", false, {}},
      {"mode bits without a file type", {{"m.txt", "M", false, false, false, true}}, nullptr, "", true, {"m.txt"}},
      {"Windows-1250 name", {{"\xB3\xF3" "d\x9F.txt", "L", false, false, true}}, nullptr, "", true, {"łódź.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipped cases still come before the counter increments, so the remaining cases keep
    // distinct, consecutive folder numbers.
    if (c.zipPassword && !aes) {
      std::cout << "libzip cannot write encrypted archives here: " << c.name << " left out\n";
      continue;
    }
    // The extension is upper case and Unzip is still given the archive.
    fs::path zip = src / (std::to_string(++n) + ".ZIP");
    MakeZip(zip, c.entries, c.zipPassword);
    fs::path out = dl() / std::to_string(n) / "out";
    fs::create_directories(out);
    ks::TBWHttpUpdate2 u;
    // UnzipDir is given with a trailing slash; `written` receives the full paths of the files that
    // were unpacked.
    u.UnzipDir = out.string() + "/";
    u.UnzipPassword = c.password;
    std::vector<std::string> log;
    u.LogOptions = ks::kAllLogOptions & ~ks::updLogAppendDateTime;
    u.OnAddToLog = [&](ks::TBWHttpUpdate2&, const std::string& m) { log.push_back(m); };
    std::vector<std::string> written;
    EXPECT_EQ(u.Unzip(zip.string(), written), c.ok) << u.ErrorText();
    std::vector<std::string> rel;
    for (const auto& w : written) rel.push_back(fs::path(w).lexically_relative(out).string());
    EXPECT_EQ(rel, c.files);
    // The first log line names the archive, and the last one reports success or starts with the
    // error text.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "Dekompresja pliku: " + zip.filename().string());
    EXPECT_EQ(log.back().rfind(c.ok ? "Dekompresja pliku zakończona" : "Błąd dekompresji pliku: ", 0), 0u) << log.back();
    if (!c.ok) {
      // A refused archive writes nothing, in the folder or beside it.
      EXPECT_TRUE(fs::is_empty(out));
      // Only the "out" folder may exist beside it; a refused entry must not escape upward, and
      // nothing may be written before the refusal.
      EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
    }
  }
}

TEST_F(UpdateTest, AFullRunUnpacksReceivedArchivesInPlaceOfTheirEntries) {
  // The archive holds a folder, a file inside it, and a file at its root; the extension is in
  // mixed case.
  MakeZip(files() / "pkg.Zip", {{"InfoMsgs/", "", true}, {"InfoMsgs/m-1.htm", "M"}, {"update.in", "U"}});
  writeFile(files() / "plain.txt", "T");
  auto srv = Start(R"({"update": {"/u": {"script": "BWHTTPSCR\nsourceurl {BASE}\nfile plain.txt\nfile pkg.Zip\n"}}})");
  ks::TBWHttpUpdate2 u;
  u.FilesToRecvDir = dl().string();
  u.UnzipDir = dl().string();
  std::vector<int> pct;
  u.OnUnzipProgress = [&](ks::TBWHttpUpdate2&, int p) { pct.push_back(p); };
  ASSERT_TRUE(u.RunUpdate(srv->base() + "u")) << u.ErrorText();
  std::string d = dl().string() + "/";
  // The received list replaces the archive with the files unpacked from it, after plain.txt in
  // script order; the folder entry itself is not listed.
  EXPECT_EQ(u.FilesReceived(), (std::vector<std::string>{d + "plain.txt", d + "InfoMsgs/m-1.htm", d + "update.in"}));
  // The unzip progress values for this archive, in percent.
  EXPECT_EQ(pct, (std::vector<int>{50, 100}));
  // Unpacked modes: the folder gets 02775, with the setgid bit; m-1.htm gets 0664, while update.in
  // gets the narrower 0660.
  struct stat st{};
  ASSERT_EQ(::stat((dl() / "InfoMsgs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  ASSERT_EQ(::stat((dl() / "InfoMsgs" / "m-1.htm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  ASSERT_EQ(::stat((dl() / "update.in").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// ---------------------------------------------------------------------------
// Versions and ksctl

TEST_F(UpdateRoot, BuiltProgramsCarryTheVersionNote) {
  // The built ksctl carries a version note whose file and product versions both equal
  // ProductVersion(); a file with no note and a file that does not exist both give an empty
  // optional.
  auto v = ks::ReadVersionNote(kstest::binDir() + "/ksctl");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->fileVersion, ks::ProductVersion());
  EXPECT_EQ(v->productVersion, ks::ProductVersion());
  kstest::TempDir t;
  writeFile(t.path() / "plain", "no note here");
  EXPECT_FALSE(ks::ReadVersionNote((t.path() / "plain").string()).has_value());
  EXPECT_FALSE(ks::ReadVersionNote((t.path() / "missing").string()).has_value());
  ks::TBWHttpUpdate2 u;
  // AppVersionFromResource is on by default, so AppVersion comes from the running program's note
  // and SetAppVersion has no effect until that flag is turned off.
  EXPECT_EQ(u.AppVersion(), ks::ProductVersion()); // this test program links the common library too
  u.SetAppVersion("9");
  EXPECT_EQ(u.AppVersion(), ks::ProductVersion()); // settable only without the note
  u.AppVersionFromResource = false;
  u.SetAppVersion("9");
  EXPECT_EQ(u.AppVersion(), "9");
}

TEST_F(UpdateTest, KsctlRunsAScrambledUpdateOverHttps) {
  fs::path certs = tmp.path() / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(MakeCertificates(certs));
  // The served file holds Windows-1250 bytes, not UTF-8.
  writeFile(files() / "pkg.bin", ks::utf8ToCp1250("zawartość"));
  writeFile(tmp.path() / "s.json", R"({"update": {"/u": {"script": "BWHTTPSCR\nsourceurl {BASE}\nlastversion 2.0\nmsg Gotowe\nfile pkg.bin\n", "ssl": true}}})");
  UpdateServer s({"--scenario", (tmp.path() / "s.json").string(), "--files", files().string(), "--tls-cert",
                  (certs / "ip.pem").string(), "--tls-key", (certs / "ip.key").string()});
  // Runs ksctl as a separate process with KESTRIN_ROOT pointing at the test folder, over https
  // with the test CA. Its output is JSON lines: one per log message, and a result line with error
  // and lastVersion.
  auto r = kstest::runProgram(kstest::binDir() + "/ksctl",
                              {"update", "script", s.base("https") + "u", "--dir", dl().string(), "--ca-file",
                               (certs / "ca.pem").string()},
                              {}, {"KESTRIN_ROOT=" + tmp.str()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("{\"log\":\"Gotowe\"}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"result\":true,\"error\":\"\",\"lastVersion\":\"2.0\""), std::string::npos) << r.out;
  EXPECT_EQ(readFile(dl() / "pkg.bin"), ks::utf8ToCp1250("zawartość"));
  // Without the authority the same run fails with the certificate text.
  r = kstest::runProgram(kstest::binDir() + "/ksctl", {"update", "script", s.base("https") + "u", "--dir",
                                                        dl().string(), "--max-retries", "1"},
                         {}, {"KESTRIN_ROOT=" + tmp.str()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Nieprawidłowy certyfikat serwera"), std::string::npos) << r.out;
  r = kstest::runProgram(kstest::binDir() + "/ksctl", {"http", "get", s.base("https") + "pkg.bin", "--ca-file",
                                                        (certs / "ca.pem").string()},
                         {}, {"KESTRIN_ROOT=" + tmp.str()});
  EXPECT_EQ(r.exitCode, 0);
  // The body is printed as the UTF-8 text, although the stored bytes are Windows-1250.
  EXPECT_NE(r.out.find("{\"result\":true,\"error\":\"\",\"body\":\"zawartość\"}"), std::string::npos) << r.out;
}

TEST(UpdateProxyForm, OkOnlyWithAUserNameAndCancelKeepsTheCredentials) {
  // The form starts with an empty user name and a stored password; OK stays disabled until a user
  // name is set.
  ks::TProxyUserFormLogic f("", "stare");
  EXPECT_FALSE(f.OkEnabled());
  std::string user = "u0", pass = "p0";
  // OK pressed while disabled returns false and leaves both outputs as they were.
  EXPECT_FALSE(f.Answer(true, user, pass)); // OK cannot be pressed yet
  f.SetUserName("ola");
  f.SetPassword("nowe");
  EXPECT_TRUE(f.OkEnabled());
  // Cancel also leaves the caller's credentials as they were; only an enabled OK copies the form's
  // name and password out.
  EXPECT_FALSE(f.Answer(false, user, pass)); // "Anuluj"
  EXPECT_EQ(user + "/" + pass, "u0/p0");
  EXPECT_TRUE(f.Answer(true, user, pass));
  EXPECT_EQ(user + "/" + pass, "ola/nowe");
}

TEST_F(UpdateTest, RetriesAreLoggedWithTheirCategoryAndTheTimeInFront) {
  writeFile(files() / "f.bin", "x");
  // The file's server fails once with 500, so the download succeeds on its second attempt.
  auto srv = Start(R"({"update": {"/u": {"script": "BWHTTPSCR\nsourceurl {BASE}\nfile f.bin\n"}},
    "faults": {"/f.bin": {"status": 500, "times": 1}}})");
  ks::TBWHttpUpdate2 u;
  u.FilesToRecvDir = dl().string();
  u.Now = [] { return std::chrono::system_clock::now(); };
  std::vector<std::string> log;
  u.OnAddToLog = [&](ks::TBWHttpUpdate2&, const std::string& m) { log.push_back(m); };
  int retries = 0;
  u.OnDownloadRetry = [&](ks::TBWWinHttp&) { ++retries; };
  // Only the retry category is logged, with the date and time in front.
  u.LogOptions = ks::updLogAppendDateTime | ks::updLogDownloadRetry;
  ASSERT_TRUE(u.RunUpdate(srv->base() + "u")) << u.ErrorText();
  ASSERT_EQ(log.size(), 1u); // only the category asked for
  EXPECT_EQ(retries, 1);     // the event is raised in any case
  const std::string text = "Ponowne pobieranie pliku (próba 2 z 3). Poprzednia próba zakończyła się niepowodzeniem "
                           "(Błąd połączenia HTTP: 500)";
  // The time prefix is 20 characters, with '.' at positions 2 and 5, ':' at 13 and a space at 19;
  // the rest is the retry text with the attempt number, the attempt count and the earlier error.
  ASSERT_EQ(log[0].size(), 20 + text.size()) << log[0];
  EXPECT_EQ(log[0].substr(20), text);
  EXPECT_EQ(log[0][2], '.');
  EXPECT_EQ(log[0][5], '.');
  EXPECT_EQ(log[0][13], ':');
  EXPECT_EQ(log[0][19], ' ');
  // Without a category for retries the same run logs nothing of them.
  u.LogOptions = ks::updLogDownload;
  log.clear();
  ASSERT_TRUE(u.RunUpdate(srv->base() + "u"));
  EXPECT_EQ(log, (std::vector<std::string>{"Pobieranie pliku 1 z 1", "Pobieranie pliku zakończone"}));
}

TEST_F(UpdateRoot, SystemFieldsInTheirOrderAndADummyWhenNothingElse) {
  ks::TBWHttpUpdate2 u;
  // With XorSendStr off, names are added in clear text, so they can be compared directly.
  u.XorSendStr = false;
  u.ParamsOptions = ks::updSendCpuInfo | ks::updSendWinVer;
  // CPU fields come before Windows fields, in a fixed order; the CPU manufacturer value is at most
  // 10 bytes long and the CPU name at most 48.
  u.BuildFormFields();
  std::vector<std::string> names;
  for (const auto& f : u.HttpFieldsToSend) names.push_back(f.first);
  EXPECT_EQ(names, (std::vector<std::string>{"cpumanufacture", "cpuname", "cpufreq", "winver", "winverno", "wintype"}));
  EXPECT_LE(u.HttpFieldsToSend[0].second.size(), 10u);
  EXPECT_LE(u.HttpFieldsToSend[1].second.size(), 48u);
  // With no options the list is not left empty: it holds a single dummy field.
  u.ParamsOptions = 0;
  u.BuildFormFields();
  EXPECT_EQ(u.HttpFieldsToSend, (ks::TNameValueList{{"dummy", "dummy"}}));
}
