// The filter channel's handler: every question of the network filter about a
// process, a connection, an HTTP request or HTTP response data, answered for the
// profile active in the session of the process that asked.
#include "service/uKestrinService.h"
#include "Common/uTimeGrants.h"

#include "Common/uAppSettings.h"
#include "Common/uCmnUpdates.h"
#include "Common/uFilterRecord.h"
#include "Common/uKsCommon.h"
#include "Common/uLogList.h"
#include "Common/uUser2.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/Text.h"
#include "service/uHostName.h"

#include <QCoreApplication>
#include <QThread>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace ks {

namespace {

// A record that cannot be answered as sent: verdict 1 without the rules version.
struct EBadRecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr const char* kMessengerKey = "Software\\Gadu-Gadu\\Gadu-Gadu\\Messenger";

// Text the engine wrote into a work buffer (always ended inside the buffer).
std::string BufText(std::vector<char>& buf) {
  buf.back() = 0;
  return std::string(buf.data());
}

bool IsBlank(uint8_t b) { return b == ' ' || b == 0; }

// Lowest category c the engine found that the profile blocks; -1 when none.
int LowestBlockedCategory(const uint8_t* found, const TCharSet& blocked) {
  for (int c = 0; c < 256; ++c)
    if (!IsBlank(found[c]) && !IsBlank(blocked[c])) return c;
  return -1;
}

uint32_t HostOrder(uint32_t networkOrder) { return ntohl(networkOrder); }

} // namespace

// ---------------------------------------------------------------- filter data

void TKestrinService::CreateFilterData() {
  std::string db = DbDir();
  FUrlLists[0] = std::make_unique<TSecUrlManager>(db + "uurls.dat");
  FUrlLists[1] = std::make_unique<TSecUrlManager>(db + "urlsup.dat");
  FUrlLists[2] = std::make_unique<TSecUrlManager>(db + "urls.dat");
  FUserFile = std::make_unique<TKsUserFile>(UsersFileName(), false);
  FWordsFile = std::make_unique<TKsWordsFile>(db + "words.dat");
  FInAddrFile = std::make_unique<TKsInAddrFile>(db + "ip.dat");
  for (auto& l : FUrlLists) AttachCriticalErrorHandler(*l);
  AttachCriticalErrorHandler(*FUserFile);
  AttachCriticalErrorHandler(*FWordsFile);
  AttachCriticalErrorHandler(*FInAddrFile);
}

void TKestrinService::LoadAllUsers() {
  std::lock_guard lock(FLock);
  // Without a user database nobody has a profile: every request is blocked.
  if (FUserFile && std::filesystem::exists(FUserFile->FileName())) FUserFile->LoadAll();
}

void TKestrinService::OpenUrlLists() {
  std::lock_guard lock(FLock);
  for (size_t i = 0; i < FUrlLists.size(); ++i) {
    FUrlListOpen[i] = false;
    // A list that is not installed has no entries.
    if (std::filesystem::exists(FUrlLists[i]->FileName())) FUrlListOpen[i] = FUrlLists[i]->OpenReadOnly();
  }
}

void TKestrinService::CloseUrlLists() {
  std::lock_guard lock(FLock);
  for (size_t i = 0; i < FUrlLists.size(); ++i) {
    if (FUrlLists[i]) FUrlLists[i]->Close();
    FUrlListOpen[i] = false;
  }
}

void TKestrinService::LoadWords() {
  std::lock_guard lock(FLock);
  if (!FEngine) return;
  FEngine->ClearWords();
  auto load = [this](TKsWordsFile& f) {
    if (!std::filesystem::exists(f.FileName())) return;
    for (const TWordRecord& w : ReadAllItems<TKsWordsFile, TWordRecord>(f)) {
      std::string text(reinterpret_cast<const char*>(w.Word.data() + 1), std::min<size_t>(w.Word[0], 64));
      FEngine->AddWord(text.c_str(), w.B65, w.B66);
    }
  };
  load(*FWordsFile);
  TKsWordsFile user(DbDir() + "uwords.dat");
  AttachCriticalErrorHandler(user);
  load(user);
  FEngine->WordsDone();
}

void TKestrinService::LoadAppRules() {
  std::lock_guard lock(FLock);
  FAppRules.clear();
  if (!IsHomeEdition()) return;
  std::string file = DbDir() + "app.dat";
  try {
    if (!TKsHmSettings().AppInternetControl || !std::filesystem::exists(file)) return;
    for (TAppRule r : ReadAppList(file)) {
      std::string path = ExpandDirMacros(r.Path);
      std::replace(path.begin(), path.end(), '\\', '/');
      FAppRules.push_back({r.Class, utf8Lower(path)});
    }
  } catch (...) {
    FAppRules.clear();
  }
}

void TKestrinService::LoadAddressList() {
  std::lock_guard lock(FLock);
  FAddressList.clear();
  if (std::filesystem::exists(FInAddrFile->FileName()))
    for (const TInAddrRecord& r : ReadAllItems<TKsInAddrFile, TInAddrRecord>(*FInAddrFile)) {
      uint32_t a;
      std::memcpy(&a, r.Address.data(), 4);
      FAddressList.push_back({a, static_cast<char>(r.Category & 0xFF)});
    }
  // Messenger servers named in the registry.
  Registry reg;
  auto addServers = [&](Hive hive, const std::string& key) {
    std::string first;
    for (const char* name : {"ServerHost", "ServerHost443"}) {
      auto v = reg.read(hive, key, name);
      if (!v || v->empty()) continue;
      if (std::string(name) == "ServerHost443" && *v == first) continue;
      if (std::string(name) == "ServerHost") first = *v;
      in_addr a{};
      if (::inet_pton(AF_INET, trim(*v).c_str(), &a) == 1) FAddressList.push_back({a.s_addr, 'C'});
    }
  };
  for (const std::string& sub : reg.subKeys(Hive::Users, ""))
    addServers(Hive::Users, sub + "\\" + kMessengerKey);
  addServers(Hive::CurrentUser, kMessengerKey);
  addServers(Hive::LocalMachine, kMessengerKey);
  // The first entry of an address stays.
  std::stable_sort(FAddressList.begin(), FAddressList.end(),
                   [](const TAddrEntry& a, const TAddrEntry& b) { return HostOrder(a.Address) < HostOrder(b.Address); });
  FAddressList.erase(std::unique(FAddressList.begin(), FAddressList.end(),
                                 [](const TAddrEntry& a, const TAddrEntry& b) { return a.Address == b.Address; }),
                     FAddressList.end());
}

void TKestrinService::LoadExtensionRules(TSessionRec& Session) {
  std::lock_guard lock(FLock);
  Session.ExtRules.clear();
  if (!Session.Profile) return;
  auto load = [&](const TCharSet& set, bool allowed) {
    for (int i = 0; i < 256; ++i) {
      if (IsBlank(set[i])) continue;
      TKsFileExtFile f(DbDir() + ExtListFileName(i, allowed));
      if (!std::filesystem::exists(f.FileName())) continue;
      AttachCriticalErrorHandler(f);
      for (const TFileExtRecord& e : ReadAllItems<TKsFileExtFile, TFileExtRecord>(f))
        Session.ExtRules[cpLowerStr(getShortStr(e.Ext.data(), 6))] = allowed ? 2 : 1; // later files win
    }
  };
  load(Session.Profile->GetBlockedDownloads(), false);
  load(Session.Profile->GetAllowedDownloads(), true);
}

void TKestrinService::ClearProcessRecords() {
  std::lock_guard lock(FLock);
  FProcesses.clear();
  FProcessByPid.clear();
  FProcessByHandle.clear();
}

TPidRec* TKestrinService::FindProcess(uint32_t Pid) {
  auto it = FProcessByPid.find(Pid);
  return it == FProcessByPid.end() ? nullptr : it->second;
}

const TPidRec* TKestrinService::FindNotice(uint32_t Handle) const {
  auto it = FProcessByHandle.find(Handle);
  return Handle == 0 || it == FProcessByHandle.end() ? nullptr : it->second;
}

const TKestrinService::TProcFacts& TKestrinService::ResolveProcess(uint32_t Pid) {
  const pid_t pid = static_cast<pid_t>(Pid);
  const uint64_t started = ProcessStartTime(pid);
  if (started == 0) throw EBadRecord("process gone");
  // A process is announced again after every refresh: what it is was found out the first time.
  auto key = std::make_pair(Pid, started);
  if (auto it = FProcFacts.find(key); it != FProcFacts.end()) return it->second;
  auto image = ProcessImagePath(pid);
  if (!image) throw EBadRecord("process gone");
  TProcFacts f;
  f.StartTime = started;
  f.ImagePath = utf8Lower(*image);
  f.Session = ProcessSession(pid, false).value_or(0);
  std::fill(FAccountBuf.begin(), FAccountBuf.end(), 0);
  std::fill(FDomainBuf.begin(), FDomainBuf.end(), 0);
  uint8_t interactive = 0;
  int32_t owned = FEngine->ProcessOwner(Pid, &interactive, FAccountBuf.data(), FDomainBuf.data());
  f.Interactive = owned != 0 || interactive != 0;
  f.Account = cp1250ToUtf8(BufText(FAccountBuf));
  f.Domain = cp1250ToUtf8(BufText(FDomainBuf));
  // The session's own user is the account logged on there.
  if (auto info = FSessions->Find(f.Session); info && !info->user.empty() && f.Session != 0) f.Account = info->user;
  if (FProcFacts.size() >= 8192) FProcFacts.clear(); // processes come and go; the live ones come back once
  return FProcFacts.emplace(key, std::move(f)).first->second;
}

// ---------------------------------------------------------------- the handler

void TKestrinService::FilterDataArrived(TBWShareMemServer& Sender, uint8_t* Rec, uint32_t MaxSize) {
  if (MaxSize < kFilterChannelSize) {
    PutU32(Rec, frec::Verdict, 1);
    return;
  }
  AnswerFilterRecord(Sender.Peer(), Rec);
}

void TKestrinService::AnswerFilterRecord(const PeerCred& Peer, uint8_t* Rec) {
  std::vector<std::pair<SessionId, bool>> trays;
  try {
    std::lock_guard lock(FLock);
    FPendingTrays.clear();
    try {
      if (!FEngine) throw EBadRecord("no engine");
      HandleFilterRequest(Peer, Rec);
      PutU32(Rec, frec::RulesVersion, FRulesVersion);
    } catch (...) {
      PutU32(Rec, frec::Verdict, 1);
    }
    trays.swap(FPendingTrays);
  } catch (...) {
    PutU32(Rec, frec::Verdict, 1);
  }
  // Starting a tray waits for it, and the tray's start asks the service: never
  // before the answer, nor under the exclusion.
  bool deliver;
  {
    std::lock_guard out(FOutboxLock);
    deliver = !FTrayOutbox.empty();
  }
  if (deliver || !trays.empty()) QueueTrayWork(trays, deliver);
}

void TKestrinService::HandleFilterRequest(const PeerCred& Peer, uint8_t* Rec) {
  const uint32_t dataLen = GetU32(Rec, frec::DataLen);
  const uint32_t type = GetU32(Rec, frec::Type);
  const uint32_t pid = GetU32(Rec, frec::Pid);
  if (dataLen > frec::DataMax) throw EBadRecord("data length");
  // A process speaks only for itself: the kernel names the sender.
  if (Peer.pid <= 0 || pid != static_cast<uint32_t>(Peer.pid)) throw EBadRecord("foreign process");

  // 1.
  TPidRec* proc = FindProcess(pid);
  auto sessionOf = [this](TPidRec* p) { return p ? &SessionRec(p->Session) : nullptr; };
  TSessionRec* sess = sessionOf(proc);
  auto profile = [&]() -> TKsUser& { return sess ? sess->ActiveProfile() : NoUser(); };

  // 2.
  const bool hadLoginNotice = GetU32(Rec, frec::Status) == 5;
  PutU32(Rec, frec::Status, 0);

  // 3. Process announcement.
  if (type == frProcess) {
    if (!std::memchr(Rec + frec::Data, 0, frec::DataMax)) throw EBadRecord("unterminated path");
    if (!proc) {
      const TProcFacts& facts = ResolveProcess(pid);
      auto rec = std::make_unique<TPidRec>();
      rec->Pid = pid;
      rec->StartTime = facts.StartTime;
      rec->ImagePath = facts.ImagePath;
      rec->Session = facts.Session;
      TSessionRec& s = SessionRec(rec->Session);
      rec->Listed = IsCommunicator(std::filesystem::path(rec->ImagePath).filename().string());
      rec->NotListed = !rec->Listed;
      rec->Interactive = facts.Interactive;
      const std::string& account = facts.Account;
      const std::string& domain = facts.Domain;
      if (!s.Profile) {
        TKsUser* u = FUserFile ? FUserFile->FindUserForLogin(account) : &NoUser();
        // Nobody to switch to: the session stays as it is, and so do the other processes' records.
        if (u != &NoUser()) ApplySessionUser(rec->Session, u, rec->Interactive, account, domain);
      } else if (rec->Interactive && account != "SYSTEM") {
        s.AccountName = account;
        s.Domain = domain;
      }
      FPendingTrays.emplace_back(rec->Session, rec->Interactive);
      do {
        rec->Handle = ++FNextNoticeHandle;
      } while (rec->Handle == 0 || FindNotice(rec->Handle));
      FProcessByPid.emplace(rec->Pid, rec.get()); // the first record of a pid is the one found
      FProcessByHandle.emplace(rec->Handle, rec.get());
      FProcesses.push_back(std::move(rec));
      proc = FProcesses.back().get();
    }
    sess = sessionOf(proc);
    TKsUser& user = profile();
    if (&user == &NoUser() && !hadLoginNotice) {
      // Nobody is logged in: the process stays blocked until a login refreshes the session.
      proc->Class = 1;
      PutU32(Rec, frec::Verdict, 1);
      if (RaiseNotice(*proc, nkLogin, Rec)) PutU32(Rec, frec::Status, 5);
      return;
    }
    PutU32(Rec, frec::Verdict, 3);
    PutU32(Rec, frec::Status, 1);
    PutU32(Rec, frec::DataLen, 4);
    proc->Class = ProcessClass(*proc, user);
    PutU32(Rec, frec::Data, static_cast<uint32_t>(proc->Class));
    if (proc->Class == 1) RaiseNotice(*proc, nkAppOrPort, Rec);
  }

  // 4.
  if (!proc || proc->Class == 1) {
    PutU32(Rec, frec::Verdict, 1);
    return;
  }
  if (proc->Class == 2) {
    PutU32(Rec, frec::Verdict, 2);
    return;
  }
  TKsUser& user = profile();

  // 5. Time rules.
  if (!user.IsParent()) {
    SysTime now = Now();
    // Grants hold for one day: a new day reads its own (once).
    if (user.TimeLimitEnabled() && user.Grant.Day != DayOf(now)) user.Grant = LoadDayGrant(user, DayOf(now));
    if (!user.IsAccessAllowedNow(now)) {
      RaiseNotice(*proc, nkTime, Rec);
      PutU32(Rec, frec::Verdict, 1);
      user.TimeBlocked = true;
      return;
    }
    if (user.TimeBlocked) {
      user.TimeBlocked = false;
      BumpRulesVersion();
    }
    CountOnlineTime(user, now);
  }

  // HTTP/3: its traffic cannot be read, so it is for profiles that block nothing.
  if (type == frQuic) {
    const TCharSet blocked = user.GetBlockedCategories();
    PutU32(Rec, frec::Verdict, std::all_of(blocked.begin(), blocked.end(), IsBlank) ? 2 : 1);
    return;
  }

  // 6. Connection.
  if (type == frConnect) {
    // Whatever the answer, a connection let through passes the backstop unasked.
    struct PassBackstop {
      TKestrinService* s;
      uint8_t* rec;
      ~PassBackstop() { s->LetDecidedConnectionPass(rec); }
    } pass{this, Rec};
    std::string ports = user.ExtProperty ? user.ExtProperty->PortsToBlock : std::string();
    if (!ports.empty()) {
      std::string port = std::to_string(GetU32(Rec, frec::Port));
      size_t from = 0;
      while (from <= ports.size()) {
        size_t comma = ports.find(',', from);
        std::string part = trim(ports.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (part == port) {
          PutU32(Rec, frec::Verdict, 1);
          RaiseNotice(*proc, nkAppOrPort, Rec);
          return;
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    uint32_t addr = GetU32(Rec, frec::Address);
    auto it = std::lower_bound(FAddressList.begin(), FAddressList.end(), HostOrder(addr),
                               [](const TAddrEntry& e, uint32_t a) { return HostOrder(e.Address) < a; });
    if (it == FAddressList.end() || it->Address != addr) {
      PutU32(Rec, frec::Verdict, 3);
    } else if (!IsBlank(user.GetBlockedCategories()[static_cast<uint8_t>(it->Category)])) {
      PutU32(Rec, frec::Verdict, 1);
      RaiseNotice(*proc, nkAddressOrPage, Rec);
    }
    return;
  }

  // 7.-8. HTTP request.
  if (type == frHttpRequest) {
    HandleHttpRequest(Rec, *proc, *sess, user);
    return;
  }

  // 9. HTTP response data.
  if (type == frHttpResponse) HandleHttpResponse(Rec, *proc, user);
}

void TKestrinService::HandleHttpRequest(uint8_t* Rec, TPidRec& Proc, TSessionRec& Sess, TKsUser& User) {
  const uint32_t dataLen = GetU32(Rec, frec::DataLen);
  PutU32(Rec, frec::State, 0);
  Rec[frec::Classifier] = 0;
  uint8_t mark = 0;
  uint8_t kind = FEngine->Parse(Rec + frec::Data, static_cast<int32_t>(dataLen), FUrlBuf.data(), FHostBuf.data(),
                                FPathBuf.data(), FRestBuf.data(), &mark);
  Rec[frec::Kind] = kind;
  const TCharSet blocked = User.GetBlockedCategories();
  auto blocks = [&](char c) { return !IsBlank(blocked[static_cast<uint8_t>(c)]); };
  if (kind == 0) {
    PutU32(Rec, frec::Verdict, 4);
    return;
  }
  if (kind == 2) {
    PutU32(Rec, frec::Verdict, blocks('F') ? 1 : 4);
    return;
  }
  if (kind != 1) throw EBadRecord("request kind");
  // Every spelling of a host (a trailing dot, capitals, an international name,
  // a port) is looked up, logged and blocked as that host.
  const std::string url = NormalizeUrlHost(BufText(FUrlBuf)), host = NormalizeHost(BufText(FHostBuf)),
                    path = BufText(FPathBuf), rest = BufText(FRestBuf);
  // The filter asks about a TLS connection by its server name: no page can be
  // put into it, so a block is told through the tray.
  const bool encrypted = url.rfind("https://", 0) == 0;

  // a. The product's own files for its pages.
  if (rest.size() > 3 && cpIEquals(host, FLocalWebHost) && path == "/localfiles/") {
    AnswerWithPage(Rec, FBlockPages->BuildLocalFile(cp1250ToUtf8(rest.substr(1)), BlockInfo(User)));
    return;
  }

  // b. Download type.
  const std::string ext = PathExtension(path);
  int extClass;
  if (auto it = Sess.ExtRules.find(cpLowerStr(ext)); it != Sess.ExtRules.end())
    extClass = it->second;
  else
    extClass = std::any_of(FPageExtensions.begin(), FPageExtensions.end(),
                           [&](const std::string& e) { return cpIEquals(e, ext); })
                   ? 0
                   : 2;

  // c.-e. Site lists, then the download type.
  TUrlVerdict lv = LookupUrl(host, path, rest);
  int verdict = lv.Verdict;
  char category = lv.Category;
  bool categoryBlocked = blocks(category);
  bool byExtension = false;
  if (verdict == 0) {
    verdict = extClass;
    if (verdict != 0) {
      byExtension = true;
      categoryBlocked = verdict == 1;
      if (verdict == 1) category = 'A';
    }
  }
  if (verdict == 1 && !categoryBlocked) {
    verdict = 0;
    category = ' ';
  }

  // f. The request's own words.
  if (verdict == 0 && rest.size() > 3) {
    uint8_t state = 1;
    uint8_t found[256];
    std::memset(found, ' ', sizeof found);
    if (FEngine->Classify(reinterpret_cast<const uint8_t*>(rest.data()), static_cast<int32_t>(rest.size()), &state,
                          found)) {
      int c = LowestBlockedCategory(found, blocked);
      if (c >= 0) {
        RememberBlock(url, static_cast<char>(c));
        PutU32(Rec, frec::Verdict, 1);
        if (encrypted)
          RaiseNotice(Proc, nkAddressOrPage, Rec);
        else
          AnswerWithPage(Rec, FBlockPages->BuildNumberedPage(0, true, BlockInfo(User)));
        LogURL(Rec, Proc, Sess, User, url, "", true, static_cast<char>(c));
        return;
      }
    }
  }

  // g.
  if (verdict == 0) {
    PutU32(Rec, frec::Verdict, 3);
  } else if (verdict == 1) {
    PutU32(Rec, frec::Verdict, 1);
    RememberBlock(url, category);
    if (!byExtension) {
      if (Proc.NotListed && !encrypted)
        AnswerWithPage(Rec, FBlockPages->BuildNumberedPage(0, true, BlockInfo(User)));
      else
        RaiseNotice(Proc, nkAddressOrPage, Rec);
    }
  } else {
    PutU32(Rec, frec::Verdict, 2);
  }

  // h. An allowed request is logged as allowed, whatever category its allow entry names.
  LogURL(Rec, Proc, Sess, User, url, ext, verdict == 1 && categoryBlocked, category);

  // i.
  if (mark && GetU32(Rec, frec::Status) == 0) PutU32(Rec, frec::Status, 3);
}

void TKestrinService::HandleHttpResponse(uint8_t* Rec, TPidRec& Proc, TKsUser& User) {
  if (!FUpdaterStarted) {
    FUpdaterStarted = true;
    // The start waits for the session's user; the main thread does it, outside the exclusion.
    if (QCoreApplication::instance())
      QMetaObject::invokeMethod(this, [this] { StartUpdater(); }, Qt::QueuedConnection);
  }
  if (Rec[frec::Kind] == 1) {
    const uint32_t dataLen = GetU32(Rec, frec::DataLen);
    uint8_t state = Rec[frec::Classifier];
    uint8_t found[256];
    std::memset(found, ' ', sizeof found);
    bool matched = FEngine->Classify(Rec + frec::Data, static_cast<int32_t>(dataLen), &state, found) != 0;
    Rec[frec::Classifier] = state;
    int c = matched ? LowestBlockedCategory(found, User.GetBlockedCategories()) : -1;
    if (c >= 0) {
      PutU32(Rec, frec::Verdict, 1);
      const uint32_t start = GetU32(Rec, frec::LogStart), end = GetU32(Rec, frec::LogEnd);
      std::string url;
      if (User.GetId() >= 0) {
        SysTime now = Now();
        TDayRecord day;
        // Only the line written for this process's own request is marked.
        if (FVisitLogger.MarkLineBlockedByContent(Proc.Conn(), User.GetId(), now, start, end, static_cast<char>(c),
                                                  &day))
          User.DayTotals = day;
        url = FVisitLogger.ReadLineUrl(Proc.Conn(), User.GetId(), now, start, end);
      }
      RememberBlock(url, static_cast<char>(c));
      if (Proc.NotListed) {
        bool examinedBefore = GetU32(Rec, frec::State) == 2;
        AnswerWithPage(Rec, FBlockPages->BuildNumberedPage(examinedBefore ? 1 : 0, !examinedBefore, BlockInfo(User)));
      } else {
        RaiseNotice(Proc, nkAddressOrPage, Rec);
      }
    }
  }
  PutU32(Rec, frec::State, 2);
}

int TKestrinService::ProcessClass(const TPidRec& Proc, const TKsUser& User) const {
  if (Proc.Pid == FOwnPid || !Proc.Interactive) return 2;
  if (User.IsParent()) return 2;
  std::optional<int> rule;
  for (const TAppRule& r : FAppRules)
    if (r.Path == Proc.ImagePath) {
      rule = r.Class;
      break;
    }
  if (!rule)
    for (const TAppRule& r : FAppRules)
      if (MatchesFileMask(Proc.ImagePath, r.Path)) {
        rule = r.Class;
        if (r.Class == 2) break;
      }
  if (rule && (*rule == 1 || *rule == 2)) return *rule;
  if (&User != &NoUser()) return Proc.Listed && !IsBlank(User.GetBlockedCategories()['C']) ? 1 : 0;
  return rule && *rule == 0 ? 0 : 1;
}

bool TKestrinService::RaiseNotice(TPidRec& Proc, uint8_t Kind, uint8_t* Rec) {
  if (Proc.Notices[Kind] && Proc.Interactive) return false;
  Proc.Notices[Kind] = 1;
  Proc.LastNotice = Kind;
  PutU32(Rec, frec::Notice, Proc.Handle);
  FPendingTrays.emplace_back(Proc.Session, Proc.Interactive);
  return true;
}

void TKestrinService::AnswerWithPage(uint8_t* Rec, const std::string& Response) {
  // Pages are built to fit; a response that does not is refused rather than cut.
  if (Response.size() > frec::DataMax) throw EBadRecord("page too large");
  std::memcpy(Rec + frec::Data, Response.data(), Response.size());
  PutU32(Rec, frec::DataLen, static_cast<uint32_t>(Response.size()));
  PutU32(Rec, frec::Status, 2);
  PutU32(Rec, frec::Verdict, 1);
}

void TKestrinService::RememberBlock(const std::string& Url, char Category) {
  FLastBlockedUrl = Url;
  FLastBlockCategory = Category;
}

TBlockInfo TKestrinService::BlockInfo(const TKsUser& User) const {
  TBlockInfo info;
  info.User = User.GetName();
  info.Category = FLastBlockCategory;
  info.Url = FLastBlockedUrl;
  return info;
}

void TKestrinService::LogURL(uint8_t* Rec, const TPidRec& Proc, TSessionRec& Sess, TKsUser& User,
                             const std::string& Url, const std::string& Ext, bool Blocked, char Category) {
  if (User.GetId() < 0) return; // nobody's visits have no log
  uint32_t start = 0, end = 0;
  TDayRecord day;
  if (FVisitLogger.LogURL(Proc.Conn(), User.GetId(), Now(), Sess.AccountName, Url, Ext, Blocked, Category, FPageExtensionList,
                          start, end, &day)) {
    PutU32(Rec, frec::LogStart, start);
    PutU32(Rec, frec::LogEnd, end);
    User.DayTotals = day;
  }
}

void TKestrinService::CountOnlineTime(TKsUser& User, SysTime NowTime) {
  if (User.GetId() < 0) return;
  uint32_t tick = TickMs();
  if (tick - User.LastFlushTick > 150000) {
    User.DayTotals = FVisitLogger.UpdateDay(User.GetId(), NowTime, 0, 0, true, 0);
    User.LastFlushTick = tick;
  }
}

TUrlVerdict TKestrinService::LookupUrl(const std::string& Host, const std::string& Path, const std::string& Rest) {
  // Each text's key is computed once per request, whichever list asks for it.
  FRequestKeys.clear();
  auto find = [this](int list, const std::string& text, TUrlRecord& rec) {
    if (!FUrlListOpen[list]) return false;
    auto [it, added] = FRequestKeys.try_emplace(text);
    if (added) FEngine->Key(text.c_str(), it->second.data());
    return FUrlLists[list]->Lookup(it->second.data(), rec);
  };
  return UrlListsVerdict(find, Host, Path, Rest);
}

void TKestrinService::StartUpdater() {
  // As the system account: a child's account must not write what the service
  // installs. Nothing else is tried when that start fails.
  LaunchRequest req{ExeDir() + "ksupdate", {"/AUTO"}, 0, RunAs::SystemAccount, UpdaterAccount};
  bool started = false;
  try {
    started = StartRemembered(req);
  } catch (...) {
  }
  if (!started && MessageBox) MessageBox("KsSrv", "Nie można uruchomić programu " + req.program + " jako " + UpdaterAccount);
}

} // namespace ks
