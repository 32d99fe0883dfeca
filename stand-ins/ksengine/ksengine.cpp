// The filter engine: parses requests, computes URL list keys, keeps the word
// list and classifies text, and names the owner of a process. Every entry is
// exported as "ksengine_" + its number.
#include "Common/uFilterEngine.h"
#include "platform/Crypto.h"
#include "platform/Text.h"

#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Gives the extern "C" entries default visibility so they stay exported even when the library
// hides its other symbols.
#define KS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// These are the capacities assumed for the callers' buffers: 2048 for the URL and 1024 each for
// host, path, rest and the name fields.
constexpr size_t kUrlBuf = 2048, kPartBuf = 1024, kNameBuf = 1024;

// Copies at most cap-1 bytes and always ends with a zero; for example, cap 4 and "hello" give
// "hel". A null buffer or zero cap writes nothing.
void putText(char* buf, size_t cap, std::string_view s) {
  if (!buf || cap == 0) return;
  size_t n = std::min(s.size(), cap - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
}

bool startsWithI(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ks::cpIEquals(s.substr(0, prefix.size()), prefix);
}

std::string lowerAscii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// "host:port" -> "host" (IPv6 literals in brackets keep their colons).
std::string stripPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t e = host.find(']');
    return std::string(e == std::string_view::npos ? host : host.substr(0, e + 1));
  }
  size_t c = host.find(':');
  return std::string(c == std::string_view::npos ? host : host.substr(0, c));
}

// Methods are compared exactly, so case matters; the FTP prefixes are compared ignoring case, and
// those with a trailing space need an argument after the command.
const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH"};
const char* const kFtpCommands[] = {"USER ", "PASS ", "RETR ", "STOR ", "LIST", "NLST", "CWD ", "PASV", "TYPE ", "SYST"};

} // namespace

// "1": request line and Host header into URL, host, path and rest.
KS_EXPORT uint8_t ksengine_1(const uint8_t* data, int32_t len, char* url, char* host, char* path, char* rest,
                             uint8_t* mark) {
  // Every output is cleared first, so each early return leaves empty texts and mark 0.
  putText(url, kUrlBuf, "");
  putText(host, kPartBuf, "");
  putText(path, kPartBuf, "");
  putText(rest, kPartBuf, "");
  if (mark) *mark = 0;
  // The result is 0 for not a request, 1 for HTTP and 2 for FTP.
  if (!data || len <= 0) return 0;
  std::string_view req(reinterpret_cast<const char*>(data), static_cast<size_t>(len));

  // The FTP commands are checked before the HTTP methods; for example, "list\r\n" returns 2 with
  // all outputs left empty.
  for (const char* c : kFtpCommands)
    if (startsWithI(req, c)) return 2;

  size_t sp = req.find(' ');
  // With no space the whole data is taken as the method, so a bare "GET" counts as known and then
  // returns 1 with mark 1.
  std::string_view method = req.substr(0, sp == std::string_view::npos ? req.size() : sp);
  bool known = false;
  for (const char* m : kMethods) known = known || method == m;
  if (!known) return 0;

  size_t lineEnd = req.find("\r\n");
  if (lineEnd == std::string_view::npos) lineEnd = req.find('\n');
  if (lineEnd == std::string_view::npos || sp == std::string_view::npos || sp > lineEnd) {
    // The request line itself has not fully arrived.
    if (mark) *mark = 1;
    return 1;
  }
  std::string_view line = req.substr(sp + 1, lineEnd - sp - 1);
  // The last space separates the target from the version; a line without a version is taken whole
  // as the target.
  size_t sp2 = line.rfind(' ');
  std::string_view target = sp2 == std::string_view::npos ? line : line.substr(0, sp2);
  // Missing blank line after the headers only sets mark; parsing still goes on with what has
  // arrived.
  if (req.find("\r\n\r\n") == std::string_view::npos && req.find("\n\n") == std::string_view::npos && mark)
    *mark = 1; // headers not complete yet

  std::string scheme = "http", hostText;
  std::string_view pathAndQuery = target;
  size_t schemeEnd = target.find("://");
  if (schemeEnd != std::string_view::npos && target.find('/') > schemeEnd) {
    scheme = lowerAscii(target.substr(0, schemeEnd));
    std::string_view afterScheme = target.substr(schemeEnd + 3);
    size_t slash = afterScheme.find_first_of("/?");
    hostText = std::string(afterScheme.substr(0, slash));
    pathAndQuery = slash == std::string_view::npos ? std::string_view("/") : afterScheme.substr(slash);
    size_t at = hostText.rfind('@');
    if (at != std::string::npos) hostText.erase(0, at + 1);
  } else if (method == "CONNECT") {
    hostText = std::string(target);
    pathAndQuery = "";
  }
  if (hostText.empty()) {
    // The Host header of the request.
    size_t pos = lineEnd;
    // Each pass moves to the next line; the first empty line (the end of the headers) stops the
    // search.
    while (pos < req.size()) {
      size_t start = req.find('\n', pos);
      if (start == std::string_view::npos) break;
      ++start;
      size_t end = req.find('\n', start);
      std::string_view h = req.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
      if (h.empty()) break;
      if (startsWithI(h, "host:")) {
        hostText = ks::trim(h.substr(5));
        break;
      }
      pos = start;
    }
  }
  // The host output is lower case and has no port, while the URL keeps the host exactly as it was
  // written.
  std::string hostOnly = lowerAscii(stripPort(hostText));
  size_t q = pathAndQuery.find('?');
  std::string_view p = pathAndQuery.substr(0, q);
  std::string_view r = q == std::string_view::npos ? std::string_view() : pathAndQuery.substr(q);
  std::string fullUrl = hostText.empty() ? std::string(pathAndQuery) : scheme + "://" + hostText + std::string(pathAndQuery);
  putText(url, kUrlBuf, fullUrl);
  putText(host, kPartBuf, hostOnly);
  putText(path, kPartBuf, p);
  putText(rest, kPartBuf, r);
  return scheme == "ftp" ? 2 : 1;
}

KS_EXPORT void ksengine_2() {}
KS_EXPORT void ksengine_12() {}

// "3": the 20-byte list key of a text.
KS_EXPORT void ksengine_3(const char* text, uint8_t* key20) {
  if (!key20) return;
  // A null text is hashed as the empty string; the SHA-1 digest fills all 20 bytes.
  auto d = ks::sha1(text ? std::string_view(text) : std::string_view());
  std::memcpy(key20, d.data(), d.size());
}

namespace {

struct Word {
  std::string text; // folded
  uint8_t category; // byte 65 of the word record
  uint8_t extra;    // byte 66, kept with the word
};

// Words are matched without regard to case; carry-over between chunks of one
// connection is kept in slots that the state byte names (2..255; 0 and 1 start afresh).
class WordStore {
public:
  void clear() {
    std::lock_guard l(m_);
    words_.clear();
    index_.clear();
    maxLen_ = 0;
  }
  // Null or empty words are ignored; maxLen_ tracks the longest folded word, which decides how
  // much text is carried between chunks.
  void add(const char* w, uint8_t b65, uint8_t b66) {
    if (!w || !*w) return;
    std::lock_guard l(m_);
    words_.push_back({ks::cpLowerStr(w), b65, b66});
    maxLen_ = std::max(maxLen_, words_.back().text.size());
  }
  // The index is keyed by the first folded byte. It is rebuilt only here, so words added later are
  // not matched until done is called again.
  void done() {
    std::lock_guard l(m_);
    index_.clear();
    for (size_t i = 0; i < words_.size(); ++i) index_[static_cast<uint8_t>(words_[i].text[0])].push_back(i);
  }
  // The result is 1 when any word occurs. cats must hold 256 bytes; they are all set to spaces,
  // and each matched category c is written to cats[c].
  uint8_t classify(const uint8_t* text, int32_t len, uint8_t* state, uint8_t* cats) {
    std::lock_guard l(m_);
    if (cats) std::memset(cats, ' ', 256);
    // A null state acts as state 1: nothing is carried in and no slot is assigned.
    uint8_t st = state ? *state : 1;
    std::string buf;
    if (st >= 2) buf = carry_[st];
    size_t carried = buf.size();
    if (text && len > 0) buf.append(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    std::string folded = ks::cpLowerStr(buf);
    bool matched = false;
    for (size_t pos = 0; pos < folded.size(); ++pos) {
      auto it = index_.find(static_cast<uint8_t>(folded[pos]));
      if (it == index_.end()) continue;
      for (size_t wi : it->second) {
        const Word& w = words_[wi];
        // Only matches that end in the new data count; the others were reported with the earlier chunk.
        if (pos + w.text.size() <= carried || folded.compare(pos, w.text.size(), w.text) != 0) continue;
        matched = true;
        if (cats && w.category != ' ' && w.category != 0) cats[w.category] = w.category;
      }
    }
    if (state) {
      if (st < 2) {
        st = next_;
        // Slots are handed out in turn from 2 to 255 and then back to 2, so a new stream can take
        // over an older stream's carry.
        next_ = next_ == 255 ? 2 : static_cast<uint8_t>(next_ + 1);
        *state = st;
      }
      // Only the last maxLen_-1 bytes are kept, which is enough for any word that starts in this
      // chunk and ends in the next; for example, with a longest word of 5 and "abcdefgh", "efgh"
      // is kept.
      size_t keep = maxLen_ > 0 ? std::min(buf.size(), maxLen_ - 1) : 0;
      carry_[st] = buf.substr(buf.size() - keep);
    }
    return matched ? 1 : 0;
  }

private:
  std::mutex m_;
  std::vector<Word> words_;
  std::unordered_map<uint8_t, std::vector<size_t>> index_;
  size_t maxLen_ = 0;
  std::array<std::string, 256> carry_;
  uint8_t next_ = 2;
};

// A single store is shared by all the exports and is created on first use; the mutex serialises
// every call on it.
WordStore& store() {
  static WordStore s;
  return s;
}

} // namespace

KS_EXPORT void ksengine_4(const char* word, uint8_t b65, uint8_t b66) { store().add(word, b65, b66); }
KS_EXPORT void ksengine_5() { store().done(); }
KS_EXPORT void ksengine_6() { store().clear(); }
KS_EXPORT uint8_t ksengine_8(const uint8_t* text, int32_t len, uint8_t* state, uint8_t* categories) {
  return store().classify(text, len, state, categories);
}

// "11": owner account, domain (the host name) and whether the process runs in a login session.
KS_EXPORT int32_t ksengine_11(uint32_t pid, uint8_t* interactive, char* account, char* domain) {
  putText(account, kNameBuf, "");
  putText(domain, kNameBuf, "");
  if (interactive) *interactive = 0;
  struct stat st{};
  std::string proc = "/proc/" + std::to_string(pid);
  if (pid == 0 || ::stat(proc.c_str(), &st) != 0) return 0;
  std::string name = std::to_string(st.st_uid);
  std::vector<char> pwbuf(4096);
  passwd pw{}, *res = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, pwbuf.data(), pwbuf.size(), &res) == 0 && res) name = res->pw_name;
  char hostName[256] = {};
  ::gethostname(hostName, sizeof hostName - 1);
  putText(account, kNameBuf, name);
  putText(domain, kNameBuf, hostName);
  bool inSession = false;
  char* session = nullptr;
  if (sd_pid_get_session(static_cast<pid_t>(pid), &session) >= 0 && session) inSession = true;
  std::free(session);
  if (!inSession) {
    // The audit session id is set for every process started from a login.
    std::ifstream in(proc + "/sessionid");
    unsigned long long sid = 0;
    // Reached only when systemd reports no session; any readable id other than 4294967295 counts
    // as a login session.
    if (in >> sid && sid != 4294967295ULL) inSession = true;
  }
  if (interactive) *interactive = inSession ? 1 : 0;
  return 1;
}
