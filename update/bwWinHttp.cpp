// TBWWinHttp on libcurl: one easy handle per component (connections stay alive),
// each attempt on a worker thread, events delivered on the calling thread.
#include "update/bwHttpUpdate2.h"

#include "Common/uKsCommon.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ks {
namespace {

// Guards curl_global_init so that it runs once per process, however many TBWWinHttp objects are
// built.
std::once_flag gCurlInit;

// Renders a printf pattern that expects an int, such as kHttpErrStatus with 407. The value is
// narrowed to int, and the text is cut at 127 characters.
std::string Format(const char* fmt, long n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, static_cast<int>(n));
  return buf;
}

// Only the text is lowered, so the prefix must be given in lower case. For example, "ETag: x"
// matches "etag:", but no text ever matches "ETAG:".
bool StartsWithNoCase(const std::string& s, const char* p) {
  size_t n = std::strlen(p);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

// Strips CR, LF, space and tab from the end, but only space and tab from the start. Header lines
// from libcurl end in CRLF, so " \"abc\"\r\n" becomes "\"abc\"".
std::string TrimWs(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Creates the folders of `p` that are missing, each with `mode` whatever the umask.
void MakeParents(const fs::path& p, mode_t mode) {
  fs::path parent = p.parent_path();
  if (parent.empty()) return;
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks upward from the parent, collecting folders until one exists. For /a/b/c.zip with only /a
  // present, it collects /a/b.
  for (fs::path q = parent; !q.empty() && !fs::exists(q, ec); q = q.parent_path()) {
    missing.push_back(q);
    // For a root path, parent_path returns the same path, so this break stops an endless loop.
    if (q == q.parent_path()) break;
  }
  // Creates folders from the outermost missing one inward, because mkdir cannot create a folder
  // whose parent is absent. chmod follows only a successful mkdir, so folders that already exist
  // keep their mode.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), mode & 0777) == 0) ::chmod(it->c_str(), mode);
}

} // namespace

// Holds the state of one request, shared by the caller, the worker thread and the libcurl
// callbacks. RunRequest fixes the request fields, and each PerformAttempt resets the result
// fields.
struct TBWWinHttp::Attempt {
  std::string url;
  THttpMode mode{};
  std::string bodyOrPath;
  // mode 1
  std::string formBody, boundary;
  // mode 3
  std::string partPath, validatorPath;
  // The number of bytes of the existing part file to continue from; 0 means a full download.
  int64_t resumeFrom = 0;
  std::string validator;
  // Opened lazily by OpenPart when the first body bytes of a response below 400 arrive.
  int fd = -1;
  // Set once OpenPart has run for this attempt, so OpenPart runs at most once per attempt.
  bool fileDecided = false;
  bool fileError = false;
  mode_t fileMode = 0644, dirMode = 0755;
  // results
  CURLcode code = CURLE_OK;
  // status holds the code of the last response line HeaderCb saw; connectStatus holds the proxy's
  // CONNECT reply code.
  long status = 0;
  long connectStatus = 0;
  std::string newValidator;
  std::string body;
  // worker ↔ caller
  bool finished = false;
  // ProgressCb sets this on the worker thread when any counter changes, and Pump clears it.
  // Several changes between two Pump passes therefore give one event.
  std::atomic<bool> progressPending{false};
  std::atomic<int64_t> dlNow{0}, dlTotal{0}, ulNow{0}, ulTotal{0};
  // The last values reported, so that Pump raises an event only on a change. Starting at -1 means
  // the first value is always reported.
  int lastUlPercent = -1;
  int64_t lastDl = -1;
};

TBWWinHttp::TBWWinHttp() {
  std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // One easy handle lives as long as the object, so libcurl's connection cache survives between
  // requests.
  curl_ = curl_easy_init();
  // An extra CA file from the installation settings; an empty value adds nothing.
  CaFile = InstallationSetting("UpdateCaFile", "");
}

TBWWinHttp::~TBWWinHttp() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

void TBWWinHttp::SetProxy(bool enabled, const std::string& server, const std::string& password,
                          const std::string& userName, int port) {
  proxyEnabled_ = enabled;
  proxyServer_ = server;
  proxyPassword_ = password;
  proxyUser_ = userName;
  proxyPort_ = port;
}

// Only sets the flag and wakes Pump. The transfer stops the next time libcurl calls ProgressCb,
// which then returns nonzero.
void TBWWinHttp::Abort() {
  aborted_ = true;
  cv_.notify_all();
}

// Any error text also clears the result. RunRequest sets the result back to true only on success.
void TBWWinHttp::SetErrorText(const std::string& t) {
  errorText_ = t;
  httpResult_ = false;
}

// Post and Form map to the upload events; every other mode maps to the download events. An unset
// handler is skipped.
void TBWWinHttp::RaiseEvent(TMoment m) {
  bool upload = mode_ == THttpMode::Post || mode_ == THttpMode::Form;
  const TBWNotifyEvent* e = nullptr;
  switch (m) {
  case TMoment::Begin: e = upload ? &OnUploadBegin : &OnDownloadBegin; break;
  case TMoment::Retry: e = upload ? &OnUploadRetry : &OnDownloadRetry; break;
  case TMoment::Done: e = upload ? &OnUploadDone : &OnDownloadDone; break;
  case TMoment::Error: e = upload ? &OnUploadError : &OnDownloadError; break;
  }
  if (e && *e) (*e)(*this);
}

void TBWWinHttp::Report(TMoment m) { RaiseEvent(m); }

// Percent-encodes control characters, double quotes and percent signs, so a name can neither close
// the quoted header value nor add lines. For example, a"b becomes a%22b and a newline becomes %0A.
std::string TBWWinHttp::EscapePartName(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '"' || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool TBWWinHttp::BuildMultipart(const TNameValueList& fields, const TNameValueList& files, std::string& body,
                                std::string& boundary, std::string& error) {
  struct Part {
    std::string head, content;
  };
  std::vector<Part> parts;
  for (const auto& [name, value] : fields)
    parts.push_back({"Content-Disposition: form-data; name=\"" + EscapePartName(name) + "\"\r\n\r\n", value});
  // Each file is read whole into memory. The first file that cannot be read ends the build with an
  // error naming its path.
  for (const auto& [name, path] : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error = "Nie można odczytać pliku " + path;
      return false;
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parts.push_back({"Content-Disposition: form-data; name=\"" + EscapePartName(name) + "\"; filename=\"" +
                         EscapePartName(fs::path(path).filename().string()) +
                         "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                     std::move(content)});
  }
  // A single generator per process, seeded once.
  static std::mt19937_64 gen{std::random_device{}()};
  // Draws boundaries until the boundary appears in no part head or content, so no content can be
  // read as a delimiter. Each draw adds 16 hex digits to the fixed prefix.
  for (;;) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "----KsBoundary%016llx", static_cast<unsigned long long>(gen()));
    boundary = buf;
    bool clash = false;
    for (const auto& p : parts)
      if (p.content.find(boundary) != std::string::npos || p.head.find(boundary) != std::string::npos) clash = true;
    if (!clash) break;
  }
  // Each part is written as "--boundary", CRLF, head, content, CRLF; a final "--boundary--" closes
  // the body.
  body.clear();
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += p.head;
    body += p.content;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return true;
}

namespace {

// libcurl calls this once per header line, including the status line of every response in a
// redirect or proxy chain.
size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<TBWWinHttp::Attempt*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (redirect, 100 Continue, proxy reply): its own headers.
    a->newValidator.clear();
    size_t sp = line.find(' ');
    // Takes the number after the first space: "HTTP/1.1 206 Partial Content" gives 206, and a line
    // with no space gives 0.
    a->status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
  } else if (StartsWithNoCase(line, "etag:")) {
    // An ETag always overwrites, while Last-Modified is taken only while no ETag has been seen, so
    // the ETag wins in either header order.
    a->newValidator = TrimWs(line.substr(5));
  } else if (StartsWithNoCase(line, "last-modified:") && a->newValidator.empty()) {
    a->newValidator = TrimWs(line.substr(14));
  }
  return size * n;
}

// Runs when the first body bytes of the final response arrive, since only then is the status
// known.
bool OpenPart(TBWWinHttp::Attempt& a) {
  a.fileDecided = true;
  // Appends only when the server answered 206 to a Range request. A 200, for instance after a
  // changed If-Range validator, carries the whole file, so the part is truncated and rewritten.
  bool append = a.status == 206 && a.resumeFrom > 0;
  MakeParents(a.partPath, a.dirMode);
  // O_NOFOLLOW refuses a symbolic link at the part path. The mode is masked on open and then set
  // in full by fchmod, so the umask cannot narrow it.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  a.fd = ::open(a.partPath.c_str(), flags, a.fileMode & 0777);
  if (a.fd < 0) return false;
  ::fchmod(a.fd, a.fileMode);
  // Keep the validator beside the part, so a later run may continue it.
  std::ofstream(a.validatorPath, std::ios::binary | std::ios::trunc) << a.newValidator;
  ::chmod(a.validatorPath.c_str(), a.fileMode);
  // An empty validator cannot allow a later resume, so its file is removed instead of kept.
  if (a.newValidator.empty()) std::filesystem::remove(a.validatorPath);
  return true;
}

// Returning fewer bytes than given makes libcurl end the transfer with a write error, which
// RunRequest reports through fileError.
size_t WriteCb(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<TBWWinHttp::Attempt*>(user);
  size_t len = size * n;
  // Bodies of responses with status 400 or more are dropped in every mode.
  if (a->status >= 400) return len; // an error page is not the file
  if (a->mode != THttpMode::GetToFile) {
    a->body.append(data, len);
    return len;
  }
  if (!a->fileDecided && !OpenPart(*a)) {
    a->fileError = true;
    return 0;
  }
  size_t done = 0;
  // Repeats on short writes and on EINTR until the whole chunk is on disk.
  while (done < len) {
    ssize_t w = ::write(a->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      a->fileError = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return len;
}

} // namespace

// Runs on the worker thread. user points at the pair built in PerformAttempt, which stays alive
// until the worker has been joined.
int TBWWinHttp::ProgressCb(void* user, int64_t dlt, int64_t dln, int64_t ult, int64_t uln) {
  auto* self = static_cast<std::pair<TBWWinHttp*, Attempt*>*>(user);
  Attempt& at = *self->second;
  if (dln != at.dlNow || ult != at.ulTotal || uln != at.ulNow || dlt != at.dlTotal) {
    at.dlNow = dln;
    at.dlTotal = dlt;
    at.ulNow = uln;
    at.ulTotal = ult;
    at.progressPending = true;
    self->first->cv_.notify_all();
  }
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
  return self->first->aborted_ ? 1 : 0;
}

void TBWWinHttp::ConfigureHandle(Attempt& a) {
  CURL* c = static_cast<CURL*>(curl_);
  // The reset clears every option of the previous attempt, so each option below must be set again
  // every time.
  curl_easy_reset(c); // keeps the connection cache
  curl_easy_setopt(c, CURLOPT_URL, a.url.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Mozilla/3.0 (compatible)");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Only http and https; from an https address only https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, StartsWithNoCase(a.url, "https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CaFile.empty()) {
    // The extra authorities beside the system's own store.
    curl_easy_setopt(c, CURLOPT_CAINFO, CaFile.c_str());
    std::error_code ec;
    // Setting CAINFO replaces libcurl's default bundle, so the system folder is added as CAPATH to
    // keep the system's authorities.
    if (fs::is_directory("/etc/ssl/certs", ec)) curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, ConnectTimeoutSec);
  // A limit of 1 byte per second over StallLimitSec means a transfer that stalls that long ends
  // with CURLE_OPERATION_TIMEDOUT.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, StallLimitSec);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);

  // The stored credentials reach the environment's proxy only after RunRequest has set
  // useStoredProxyCreds_ in answer to a 407.
  if (proxyEnabled_ && !proxyServer_.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXY, proxyServer_.c_str());
    if (proxyPort_ > 0) curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(proxyPort_));
    if (!proxyUser_.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
  } else if (useStoredProxyCreds_ && !proxyUser_.empty()) {
    // The system's proxy (libcurl reads the environment) with our credentials.
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  }

  // Built once per process and copied into a fresh list for each attempt, so the shared list
  // itself is never freed.
  static curl_slist* headers = [] {
    curl_slist* h = curl_slist_append(nullptr, "Cache-Control: no-cache");
    return curl_slist_append(h, "Pragma: no-cache");
  }();
  curl_slist* extra = nullptr;
  for (curl_slist* h = headers; h; h = h->next) extra = curl_slist_append(extra, h->data);
  if (a.mode == THttpMode::Form)
    extra = curl_slist_append(extra, ("Content-Type: multipart/form-data; boundary=" + a.boundary).c_str());
  if (a.mode == THttpMode::Post) extra = curl_slist_append(extra, "Content-Type: application/x-www-form-urlencoded");
  // A 1000-byte part gives "Range: bytes=1000-". With If-Range, the server sends the whole file
  // with 200 when the validator no longer matches.
  if (a.mode == THttpMode::GetToFile && a.resumeFrom > 0) {
    extra = curl_slist_append(extra, ("Range: bytes=" + std::to_string(a.resumeFrom) + "-").c_str());
    extra = curl_slist_append(extra, ("If-Range: " + a.validator).c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, extra);
  // Stored on the handle so that PerformAttempt can find the list and free it after the transfer.
  curl_easy_setopt(c, CURLOPT_PRIVATE, extra);

  if (a.mode == THttpMode::Post) {
    // libcurl does not copy POSTFIELDS, so the string in the Attempt must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, a.bodyOrPath.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.bodyOrPath.size()));
  } else if (a.mode == THttpMode::Form) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, a.formBody.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.formBody.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, ProgressCb);
}

// Resets the results, decides whether to resume and configures the handle. It then performs the
// transfer on a worker thread while this thread runs Pump until the worker reports finished.
void TBWWinHttp::PerformAttempt(Attempt& a) {
  a.code = CURLE_OK;
  a.status = 0;
  a.connectStatus = 0;
  a.body.clear();
  a.fileDecided = false;
  a.fileError = false;
  a.fd = -1;
  a.finished = false;
  a.lastUlPercent = -1;
  a.lastDl = -1;
  a.dlNow = a.dlTotal = a.ulNow = a.ulTotal = 0;
  if (a.mode == THttpMode::GetToFile) {
    a.resumeFrom = 0;
    a.validator.clear();
    std::error_code ec;
    if (ResumeFiles && fs::is_regular_file(a.partPath, ec)) {
      auto v = std::ifstream(a.validatorPath, std::ios::binary);
      std::string val((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
      auto size = fs::file_size(a.partPath, ec);
      // Without a validator the server cannot tell whether the part is of the same file.
      if (!ec && size > 0 && !val.empty()) {
        a.resumeFrom = static_cast<int64_t>(size);
        a.validator = val;
      }
    }
  }
  ConfigureHandle(a);
  // ctx lives on this stack frame and stays valid for the whole transfer, because the worker is
  // joined before the function returns.
  std::pair<TBWWinHttp*, Attempt*> ctx{this, &a};
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_XFERINFODATA, &ctx);

  std::thread worker([this, &a] {
    CURL* c = static_cast<CURL*>(curl_);
    CURLcode rc = curl_easy_perform(c);
    long status = 0, connect = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect);
    std::lock_guard<std::mutex> lk(m_);
    a.code = rc;
    // A zero code from getinfo, when no response arrived, leaves the status HeaderCb recorded.
    if (status) a.status = status;
    a.connectStatus = connect;
    a.finished = true;
    cv_.notify_all();
  });
  Pump(a);
  worker.join();
  // Runs after the join, when finished is already set: it raises progress that changed after the
  // last pass and then returns at once.
  Pump(a); // the last progress
  curl_slist* extra = nullptr;
  // Frees the header list that ConfigureHandle stored as the handle's private pointer, then clears
  // the handle's pointer to it.
  curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_PRIVATE, reinterpret_cast<char**>(&extra));
  curl_slist_free_all(extra);
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_HTTPHEADER, nullptr);
  if (a.fd >= 0) ::close(a.fd);
  a.fd = -1;
}

// Runs on the calling thread while the worker transfers: raises progress events
// here and lets the owner's wait hook run.
void TBWWinHttp::Pump(Attempt& a) {
  // Each pass first raises any pending progress. It then either waits on cv_ for up to 200 ms or,
  // when a WaitHook is set, drops the lock and lets the hook run for 20 ms.
  for (;;) {
    if (a.progressPending.exchange(false)) {
      bool upload = a.mode == THttpMode::Post || a.mode == THttpMode::Form;
      if (upload && OnUploadProgress) {
        int64_t t = a.ulTotal, n = a.ulNow;
        // Reported in whole percent and only when the percent changes; 512 of 2048 bytes gives 25.
        int pct = t > 0 ? static_cast<int>(n * 100 / t) : 0;
        if (pct != a.lastUlPercent) {
          a.lastUlPercent = pct;
          OnUploadProgress(*this, pct);
        }
      }
      if (!upload && OnDownloadProgress) {
        int64_t t = a.dlTotal, n = a.dlNow;
        if (n != a.lastDl) {
          a.lastDl = n;
          // After a 206, the part's earlier bytes are added. A 1000-byte part plus 500 of 3000 new
          // bytes shows 1500 of 4000, which is 37%.
          int64_t shown = n + a.resumeFrom * (a.status == 206 ? 1 : 0);
          int64_t total = t > 0 ? t + a.resumeFrom * (a.status == 206 ? 1 : 0) : 0;
          OnDownloadProgress(*this, shown, total > 0 ? static_cast<int>(shown * 100 / total) : 0);
        }
      }
    }
    {
      std::unique_lock<std::mutex> lk(m_);
      // Checked under m_ before any wait, so a finish signalled between passes is not missed.
      if (a.finished) return;
      if (!WaitHook) {
        cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return a.finished || a.progressPending.load(); });
        continue;
      }
    }
    WaitHook(std::chrono::milliseconds(20));
  }
}

// Failed attempts repeat until MaxRetries is reached. A 407 that leads to a new try with proxy
// credentials does not count as an attempt.
bool TBWWinHttp::RunRequest(const std::string& url, THttpMode mode, const std::string& bodyOrPath) {
  // 1
  aborted_ = false;
  errorText_.clear();
  responseText_.clear();
  memoryStream_.clear();
  httpResult_ = false;
  mode_ = mode;
  // Counts the attempt in progress. With MaxRetries 3, the third failure raises the count to 4 and
  // ends the loop.
  retryCnt_ = 1;
  proxyPrompts_ = 0;
  proxyDialogCancelled_ = false;
  proxyCredentialsChanged_ = false;
  useStoredProxyCreds_ = false;
  bool firstOfRun = firstRequestOfRun_;
  firstRequestOfRun_ = false;
  Report(TMoment::Begin);

  Attempt a;
  a.url = url;
  a.mode = mode;
  a.bodyOrPath = bodyOrPath;
  if (mode == THttpMode::GetToFile) {
    // The download goes to path.part and is renamed to path only on success; the validator is kept
    // in a file beside it.
    a.partPath = bodyOrPath + ".part";
    a.validatorPath = bodyOrPath + ".part.validator";
    if (CreateModes) std::tie(a.fileMode, a.dirMode) = CreateModes(bodyOrPath);
    // Without ResumeFiles, any leftover part and validator are removed, so the first attempt
    // starts clean.
    if (!ResumeFiles) {
      std::error_code ec;
      fs::remove(a.partPath, ec);
      fs::remove(a.validatorPath, ec);
    }
  }
  if (mode == THttpMode::Form) {
    std::string err;
    if (!BuildMultipart(HttpFieldsToSend, HttpFilesToSend, a.formBody, a.boundary, err)) {
      SetErrorText(err);
      Report(TMoment::Error);
      return false;
    }
  }

  for (;;) {
    // 2
    PerformAttempt(a);
    bool ok = false;
    // A 407 on the proxy CONNECT counts even when the final status differs.
    long status = a.connectStatus == 407 ? 407 : a.status;
    if (aborted_) {
      SetErrorText(kHttpErrAborted);
    } else if (status == 407 && (a.code == CURLE_OK || a.connectStatus == 407)) {
      // Proxy authentication is no failed attempt while there is something to try.
      bool systemProxy = !(proxyEnabled_ && !proxyServer_.empty());
      // The first request of a run that goes through the system proxy sends the stored credentials
      // once without asking.
      if (firstOfRun && proxyPrompts_ == 0 && !proxyUser_.empty() && systemProxy && !useStoredProxyCreds_) {
        ++proxyPrompts_;
        useStoredProxyCreds_ = true;
        continue;
      }
      // Otherwise the user is prompted, if allowed. A cancel is remembered so the prompt is not
      // shown again during this request, and the error follows.
      if (ShowProxyUserForm && !proxyDialogCancelled_ && ProxyPrompt) {
        ++proxyPrompts_;
        std::string user = proxyUser_, pass = proxyPassword_;
        if (ProxyPrompt(user, pass)) {
          proxyUser_ = user;
          proxyPassword_ = pass;
          proxyCredentialsChanged_ = true;
          useStoredProxyCreds_ = true;
          continue;
        }
        proxyDialogCancelled_ = true;
      }
      SetErrorText(Format(kHttpErrStatus, 407));
    } else if (a.fileError) {
      SetErrorText("Nie można zapisać pliku " + a.partPath);
    } else if (a.code == CURLE_OK && a.status >= 400) {
      SetErrorText(Format(kHttpErrStatus, a.status));
      // 416 means the range lies past the file's end, so the part and validator are deleted and
      // the next attempt downloads in full.
      if (a.status == 416 && mode == THttpMode::GetToFile) {
        std::error_code ec; // the part cannot be continued: start again
        fs::remove(a.partPath, ec);
        fs::remove(a.validatorPath, ec);
      }
    } else if (a.code == CURLE_OK) {
      ok = true;
    } else {
      switch (a.code) {
      case CURLE_ABORTED_BY_CALLBACK: SetErrorText(kHttpErrAborted); break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT: SetErrorText(kHttpErrUnreachable); break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH: SetErrorText(kHttpErrCertificate); break;
      // A timeout after a connection was made counts as a lost connection; a timeout before any
      // connection counts as an unreachable server.
      case CURLE_OPERATION_TIMEDOUT: {
        double connectTime = 0;
        curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_CONNECT_TIME, &connectTime);
        SetErrorText(connectTime > 0 ? kHttpErrConnectionLost : kHttpErrUnreachable);
        break;
      }
      default: SetErrorText(kHttpErrConnectionLost); break;
      }
    }
    if (ok && mode == THttpMode::GetToFile) {
      std::error_code ec;
      // A successful empty body never reaches WriteCb, so the part file is created here and yields
      // an empty target file.
      if (!a.fileDecided && !OpenPart(a)) { // an empty file
        SetErrorText("Nie można zapisać pliku " + a.partPath);
        ok = false;
      } else {
        if (a.fd >= 0) ::close(a.fd);
        a.fd = -1;
        // The rename replaces an existing target file.
        fs::rename(a.partPath, bodyOrPath, ec);
        fs::remove(a.validatorPath);
        if (ec) {
          SetErrorText("Nie można zapisać pliku " + bodyOrPath);
          ok = false;
        }
      }
    }
    if (ok) {
      // 5: the credentials first, then the result, then the body.
      if (proxyCredentialsChanged_ && OnProxyUserDataChanged) OnProxyUserDataChanged(*this);
      httpResult_ = true;
      errorText_.clear(); // an earlier attempt's failure is over
      // GetToMemory keeps the body as bytes. Other modes except GetToFile keep a nonempty body as
      // response text.
      if (mode == THttpMode::GetToMemory)
        memoryStream_ = std::move(a.body);
      else if (mode != THttpMode::GetToFile && !a.body.empty())
        responseText_ = std::move(a.body);
      Report(TMoment::Done);
      return true;
    }
    // 4
    ++retryCnt_;
    if (aborted_ || retryCnt_ > MaxRetries) {
      Report(TMoment::Error);
      return false;
    }
    Report(TMoment::Retry);
  }
}

} // namespace ks
