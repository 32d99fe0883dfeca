// ksfilter: sends the network filter's requests to the service and prints every
// answer field as JSON (one object per line).
//
//   ksfilter --type 2 [--pid N] --image PATH
//   ksfilter --type 4 [--pid N] --addr A.B.C.D --port N
//   ksfilter --type 5|6 [--pid N] --data FILE [connection fields]
//   ksfilter --sequence            requests from standard input, one a line, as
//                                  key=value words (type=5 data=FILE ...); each
//                                  answer's connection fields go into the next
//   ksfilter --rules-version       the rules-version block
//   ksfilter --notice HANDLE       a notice to the session's tray
// Connection fields: --state --kind --log-start --log-end --classifier; --status
// (type 2: 5 = notice already raised); --wait MS (default 5000).
#include "KsFilterClient.h"

#include "platform/Json.h"
#include "platform/Text.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint32_t number(const std::string& key, const std::string& v) {
  char* end = nullptr;
  unsigned long long n = std::strtoull(v.c_str(), &end, 0);
  if (v.empty() || *end || n > 0xFFFFFFFFull) throw Usage("bad number for " + key + ": " + v);
  return static_cast<uint32_t>(n);
}

std::string readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Applies key=value settings to a request; keys not given keep their values.
void applyFields(const std::map<std::string, std::string>& kv, ksfilter::FilterRequest& r) {
  for (const auto& [k, v] : kv) {
    if (k == "type") r.Type = number(k, v);
    else if (k == "pid") r.Pid = number(k, v);
    else if (k == "status") r.Status = number(k, v);
    else if (k == "image") r.Image = v;
    else if (k == "addr") {
      in_addr a{};
      if (::inet_pton(AF_INET, v.c_str(), &a) != 1) throw Usage("bad IPv4 address: " + v);
      r.Address = a.s_addr;
    } else if (k == "port") r.Port = number(k, v);
    else if (k == "data") r.Data = readFileBytes(v);
    else if (k == "text") r.Data = v;
    else if (k == "state") r.State = number(k, v);
    else if (k == "kind") r.Kind = static_cast<uint8_t>(number(k, v));
    else if (k == "log-start") r.LogStart = number(k, v);
    else if (k == "log-end") r.LogEnd = number(k, v);
    else if (k == "classifier") r.Classifier = static_cast<uint8_t>(number(k, v));
    else throw Usage("unknown field: " + k);
  }
  if (r.Type != 2 && r.Type != 4 && r.Type != 5 && r.Type != 6) throw Usage("type must be 2, 4, 5 or 6");
}

std::string answerJson(const ksfilter::FilterAnswer& a) {
  if (!a.Answered) return "{\"answered\":false}";
  auto n = [](const char* k, uint64_t v) { return std::string(",\"") + k + "\":" + std::to_string(v); };
  std::string o = "{\"answered\":true";
  o += n("data_length", a.DataLen) + n("type", a.Type) + n("status", a.Status) + n("rules_version", a.RulesVersion) +
       n("notice", a.Notice) + n("pid", a.Pid) + n("verdict", a.Verdict) + n("state", a.State) + n("kind", a.Kind) +
       n("log_start", a.LogStart) + n("log_end", a.LogEnd) + n("classifier", a.Classifier);
  if (a.ProcessClass) o += n("process_class", *a.ProcessClass);
  if (a.Status == 2) o += ",\"data\":" + ks::JsonString(ks::cp1250ToUtf8(a.Data));
  return o + "}";
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> kv;
  bool sequence = false, rules = false;
  std::string notice;
  uint32_t waitMs = 5000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sequence") sequence = true;
    else if (a == "--rules-version") rules = true;
    else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      std::string key = a.substr(2), val = argv[++i];
      if (key == "wait") waitMs = number(key, val);
      else if (key == "notice") notice = val;
      else kv[key] = val;
    } else {
      throw Usage("unexpected argument: " + a);
    }
  }
  if (rules) {
    auto v = ksfilter::TKsFilterClient::ReadRulesVersion();
    if (!v) {
      std::cout << "{\"present\":false}\n";
      return 1;
    }
    std::cout << "{\"present\":true,\"version\":" << v->Version << ",\"service_pid\":" << v->ServicePid()
              << ",\"reserved\":" << v->Reserved << "}\n";
    return 0;
  }
  ksfilter::TKsFilterClient client(waitMs);
  if (!notice.empty()) {
    bool ok = client.SendNotice(number("notice", notice));
    std::cout << "{\"answered\":" << (ok ? "true" : "false") << "}\n";
    return ok ? 0 : 1;
  }
  ksfilter::FilterRequest req;
  req.Pid = static_cast<uint32_t>(::getpid());
  if (!sequence) {
    applyFields(kv, req);
    ksfilter::FilterAnswer ans;
    client.Send(req, ans);
    std::cout << answerJson(ans) << "\n";
    return ans.Answered ? 0 : 1;
  }
  applyFields(kv.count("type") ? kv : std::map<std::string, std::string>{{"type", "2"}}, req);
  int rc = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line);
    std::map<std::string, std::string> lineKv;
    std::string w;
    while (words >> w) {
      auto eq = w.find('=');
      if (eq == std::string::npos) throw Usage("expected key=value: " + w);
      lineKv[w.substr(0, eq)] = w.substr(eq + 1);
    }
    ksfilter::FilterRequest r = req; // the earlier answer's connection fields stay unless given here
    r.Data.clear();
    applyFields(lineKv, r);
    ksfilter::FilterAnswer ans;
    client.Send(r, ans);
    std::cout << answerJson(ans) << std::endl;
    if (!ans.Answered) rc = 1;
    req = r;
    ksfilter::TKsFilterClient::CarryConnection(ans, req);
  }
  return rc;
}

} // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Usage& u) {
    std::cerr << "ksfilter: " << u.what() << "\nusage: ksfilter --type 2|4|5|6 [fields] | --sequence | --rules-version | --notice HANDLE\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ksfilter: " << e.what() << "\n";
    return 1;
  }
}
