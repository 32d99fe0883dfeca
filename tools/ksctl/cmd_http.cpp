// ksctl http MODE URL: one request of the update client, each event as a JSON
// line. ksctl update script URL: one update run alone, without the service.
#include "Command.h"
#include "Json.h"

#include "Common/uKsCommon.h"
#include "platform/Text.h"
#include "update/bwHttpUpdate2.h"

#include <iostream>

namespace ksctl {
namespace {

// The text is split at the first '=' only, so "a=b=c" gives ("a", "b=c"). An empty value such as
// "a=" is kept, but an empty name such as "=x" is refused.
std::pair<std::string, std::string> SplitNameValue(const std::string& s, const char* opt) {
  size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0) throw UsageError{std::string(opt) + " takes NAME=VALUE, not '" + s + "'"};
  return {s.substr(0, eq), s.substr(eq + 1)};
}

// Proxy options shared by both commands; the password comes from standard input.
void ApplyProxy(Args& a, ks::TBWWinHttp& h) {
  std::string proxy, user;
  // Both options are read before standard input is touched. The password is then read only if
  // "--proxy-user" was given.
  bool hasProxy = a.option("--proxy", proxy);
  bool hasUser = a.option("--proxy-user", user);
  std::string password;
  if (hasUser) {
    std::getline(std::cin, password);
    // A trailing carriage return is stripped, as for the service passwords.
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  std::string host;
  int port = 0;
  if (hasProxy) {
    // The last colon separates the port, so "proxy:8080" gives host "proxy" and port 8080.
    size_t colon = proxy.rfind(':');
    if (colon == std::string::npos) throw UsageError{"--proxy takes HOST:PORT, not '" + proxy + "'"};
    host = proxy.substr(0, colon);
    try {
      // std::stoi reads the leading digits. A port with no leading digits, or one out of int
      // range, throws and becomes the usage error below.
      port = std::stoi(proxy.substr(colon + 1));
    } catch (...) {
      throw UsageError{"--proxy takes HOST:PORT, not '" + proxy + "'"};
    }
  }
  // SetProxy is called even without "--proxy". In that case it gets false, an empty host and port
  // 0.
  h.SetProxy(hasProxy, host, password, user, port);
  h.ShowProxyUserForm = false; // no one to ask
}

void ApplyCommon(Args& a, ks::TBWWinHttp& h) {
  std::string ca;
  // Without "--ca-file", the CA file comes from the installation setting "UpdateCaFile", which
  // defaults to empty.
  h.CaFile = a.option("--ca-file", ca) ? ca : ks::InstallationSetting("UpdateCaFile", "");
  // The default retry count is whatever the object already holds.
  h.MaxRetries = a.intOption("--max-retries", h.MaxRetries);
  // The proxy is applied last because it may read the proxy password from standard input.
  ApplyProxy(a, h);
}

void PrintEvent(const char* name, ks::TBWWinHttp& h) {
  // std::endl flushes after every event, so each JSON line appears as it happens when the output
  // is piped.
  std::cout << JsonObject().str("event", name).num("retryCnt", static_cast<int64_t>(h.RetryCnt())).str("error", h.ErrorText()).done()
            << std::endl;
}

void AttachEvents(ks::TBWWinHttp& h) {
  // Each call builds a handler that captures the event name. The same handler is shared by
  // download and upload events.
  auto on = [](const char* n) { return [n](ks::TBWWinHttp& s) { PrintEvent(n, s); }; };
  h.OnDownloadBegin = h.OnUploadBegin = on("begin");
  h.OnDownloadRetry = h.OnUploadRetry = on("retry");
  h.OnDownloadDone = h.OnUploadDone = on("done");
  h.OnDownloadError = h.OnUploadError = on("error");
  // Progress is reported for downloads only. It carries the byte count and percentage alongside
  // the retry count.
  h.OnDownloadProgress = [](ks::TBWWinHttp& s, int64_t bytes, int pct) {
    std::cout << JsonObject()
                     .str("event", "progress")
                     .num("retryCnt", static_cast<int64_t>(s.RetryCnt()))
                     .num("bytes", bytes)
                     .num("percent", static_cast<int64_t>(pct))
                     .done()
              << std::endl;
  };
}

int Http(Args& a, ks::THttpMode mode) {
  ks::TBWWinHttp h;
  std::string body, out, v;
  // "--field" and "--file" may each repeat, and every occurrence is read until the option runs
  // out.
  a.option("--body", body);
  while (a.option("--field", v)) h.HttpFieldsToSend.push_back(SplitNameValue(v, "--field"));
  while (a.option("--file", v)) h.HttpFilesToSend.push_back(SplitNameValue(v, "--file"));
  bool hasOut = a.option("--out", out);
  h.ResumeFiles = a.flag("--resume");
  ApplyCommon(a, h);
  std::string url = a.next("URL");
  a.done();
  // A download without "--out" is refused after the arguments are parsed but before any request is
  // made.
  if (mode == ks::THttpMode::GetToFile && !hasOut) throw UsageError{"download needs --out PATH"};
  AttachEvents(h);
  // The third argument is the target path for downloads and the request body for every other mode.
  bool ok = h.RunRequest(url, mode, mode == ks::THttpMode::GetToFile ? out : body);
  JsonObject r;
  r.boolean("result", ok).str("error", h.ErrorText());
  // Fetch reports the in-memory stream, while get and post report the response text. Download and
  // form add no body. Each body is converted from CP1250 to UTF-8.
  if (mode == ks::THttpMode::GetToMemory)
    r.str("body", ks::cp1250ToUtf8(h.MemoryStream()));
  else if (mode != ks::THttpMode::GetToFile && mode != ks::THttpMode::Form)
    r.str("body", ks::cp1250ToUtf8(h.ResponseText()));
  std::cout << r.done() << std::endl;
  return ok ? 0 : 1;
}

int HttpPost(Args& a) { return Http(a, ks::THttpMode::Post); }
int HttpForm(Args& a) { return Http(a, ks::THttpMode::Form); }
int HttpGet(Args& a) { return Http(a, ks::THttpMode::Get); }
int HttpDownload(Args& a) { return Http(a, ks::THttpMode::GetToFile); }
int HttpFetch(Args& a) { return Http(a, ks::THttpMode::GetToMemory); }

const char* kHttpOpts = " [--body TEXT] [--field NAME=VALUE]... [--file NAME=PATH]... [--out PATH] [--resume] "
                        "[--max-retries N] [--proxy HOST:PORT] [--proxy-user NAME] [--ca-file PATH]";
// These usage strings live at namespace scope and are defined before the registrations below, so
// the c_str() pointers handed over stay valid and are built before they are used.
const std::string kPostUsage = std::string("http post URL") + kHttpOpts;
const std::string kFormUsage = std::string("http form URL") + kHttpOpts;
const std::string kGetUsage = std::string("http get URL") + kHttpOpts;
const std::string kDownloadUsage = std::string("http download URL") + kHttpOpts;
const std::string kFetchUsage = std::string("http fetch URL") + kHttpOpts;
Registration regPost("http post", kPostUsage.c_str(), HttpPost);
Registration regForm("http form", kFormUsage.c_str(), HttpForm);
Registration regGet("http get", kGetUsage.c_str(), HttpGet);
Registration regDownload("http download", kDownloadUsage.c_str(), HttpDownload);
Registration regFetch("http fetch", kFetchUsage.c_str(), HttpFetch);

int UpdateScript(Args& a) {
  ks::TBWHttpUpdate2 u;
  std::string dir, v;
  if (!a.option("--dir", dir)) throw UsageError{"--dir DIR is required"};
  // The sent string is XORed by default, and "--no-xor" turns that off.
  u.XorSendStr = !a.flag("--no-xor");
  while (a.option("--param", v)) u.Params.push_back(SplitNameValue(v, "--param"));
  // The updater is passed where ApplyCommon expects a ks::TBWWinHttp&, so it receives the same CA,
  // retry and proxy settings as the http commands.
  ApplyCommon(a, u);
  std::string url = a.next("URL");
  a.done();
  u.AppName = "ksctl";
  // Every log option is used except the one that adds date and time to log lines.
  u.LogOptions = ks::kAllLogOptions & ~ks::updLogAppendDateTime;
  u.FilesToRecvDir = dir;
  // Received files and unzipped files both go to the one "--dir" directory.
  u.UnzipDir = dir;
  u.OnAddToLog = [](ks::TBWHttpUpdate2&, const std::string& m) {
    std::cout << JsonObject().str("log", m).done() << std::endl;
  };
  bool ok = u.RunUpdate(url);
  JsonArray files;
  // The list of received files is printed even when the run fails.
  for (const auto& f : u.FilesReceived()) files.str(f);
  std::cout << JsonObject()
                   .boolean("result", ok)
                   .str("error", u.ErrorText())
                   .str("lastVersion", u.LastVersion)
                   .add("filesReceived", files.done())
                   .done()
            << std::endl;
  return ok ? 0 : 1;
}

Registration regUpdate("update script", "update script URL --dir DIR [--no-xor] [--param NAME=VALUE]... [--max-retries N] "
                                        "[--proxy HOST:PORT] [--proxy-user NAME] [--ca-file PATH]",
                       UpdateScript);

} // namespace
} // namespace ksctl
