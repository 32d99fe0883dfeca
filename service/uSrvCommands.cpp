/*
 * Decodes one fixed-size message from the service's command channel, runs the command it names and
 * writes the answer back into the same buffer. Handle copies the bytes into a TServiceCommand and
 * Execute dispatches on its code. Each branch decides who may act from the peer credentials the
 * channel supplies: Privileged (root or the service account), MayReload (those plus the admin
 * group), or a profile password checked through CheckCredentials. The sender's session is derived
 * from its process id, so session-scoped commands reach only the caller's own session. The two
 * extra-time commands serialise their reads and writes of the request and grant files through
 * timeLock_.
 */
#include "service/uSrvCommands.h"

#include "Common/uFilterRecord.h"
#include "Common/uInfoMsgs.h"
#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "platform/ServiceHost.h"
#include "platform/Text.h"

#include <ctime>

#include <cstring>
#include <filesystem>
#include <vector>

namespace ks {

namespace fs = std::filesystem;

// The console sits next to the service's executable; RunConsole compares a requested path with
// this one after resolving both.
std::string TServiceCommands::ConsoleProgram() { return ExeDir() + "kestrin"; }

// Unquoted blanks and tabs end an argument, and each double quote toggles quoting and is dropped.
// `any` lets an empty quoted pair count as an argument while runs of blanks yield nothing. For
// example, `a "" "b c"` gives three arguments: a, an empty one, and `b c`.
std::vector<std::string> TServiceCommands::SplitParams(const std::string& params) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuotes = false, any = false;
  for (char c : params) {
    if (c == '"') {
      inQuotes = !inQuotes;
      any = true;
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

// A message shorter than kCommandMessageSize is ignored and left as the sender wrote it. The
// result field is zeroed in both the copy and the caller's buffer before the command runs, so a
// command that throws still answers with result 0. The whole message is copied back, not just the
// result, because some commands fill its data area.
void TServiceCommands::Handle(uint8_t* data, uint32_t size, const PeerCred& sender) {
  if (!data || size < kCommandMessageSize) return;
  TServiceCommand msg = TServiceCommand::FromBytes(data, size);
  msg.SetResult(0);
  PutU32(data, cmsg::Result, 0);
  try {
    msg.SetResult(Execute(msg, sender));
  } catch (...) {
    // The result keeps what was written so far.
  }
  // The answer: the message as handled (command 11 filled its data area).
  std::memcpy(data, msg.Bytes.data(), kCommandMessageSize);
}

// A pid of 0 or less means the channel gave no real peer, and then no uid counts.
bool TServiceCommands::Privileged(const PeerCred& sender) {
  return sender.pid > 0 && (sender.uid == 0 || sender.uid == host_.ServiceUid());
}

bool TServiceCommands::MayReload(const PeerCred& sender) {
  // A reload drops every process record and makes every filter ask again: not
  // something any account may do at will.
  return Privileged(sender) || (sender.pid > 0 && sender.inGroup(host_.AdminGroup()));
}

// The int32 returned here becomes the answer's result field. Most commands use 0 for refused or
// failed, while the extra-time commands return their own codes. A sender without a pid gets
// session 0, which the session-scoped branches treat as no session.
int32_t TServiceCommands::Execute(TServiceCommand& msg, const PeerCred& sender) {
  // The sender's own session, from the verified process id.
  SessionId session = sender.pid > 0 ? host_.SessionOfProcess(sender.pid) : 0;
  switch (msg.Code()) {
  case scLoginParent: return ParentLogin(msg, session);
  case scGetProfile: return host_.ActiveProfileId(session);
  case scChangeUser: return ChangeUser(msg, session);
  // A sender that may not reload gets 0, and nothing is reloaded.
  case scReload: return MayReload(sender) ? Reload() : 0;
  case scIsParent: return host_.ActiveProfileIsParent(session) ? 1 : 0;
  case scStopService:
    if (!Privileged(sender)) return 0;
    // The trays are told to quit before the stop is requested.
    host_.CloseAllTrays();
    host_.StopService();
    return 1;
  case scCloseTrays:
    if (!Privileged(sender)) return 0;
    host_.CloseAllTrays();
    return 1;
  case scReplaceFiles:
    if (!Privileged(sender)) return 0;
    ReplaceUpdatedFiles(host_);
    return 1;
  case scReplaceUserUrls:
    // Replacing the user URL list needs the parent's password, not an account check.
    if (!CheckCredentials(msg, kParentCheck, session)) return 0;
    ReplaceUpdatedUrlList(host_, TUrlListKind::UserUrls);
    return 1;
  case scRunProgram: return RunConsole(msg, session);
  case scGetNotice: {
    TNoticeRecord notice;
    // Only the notices of the sender's own session: a handle names a process,
    // and another session's programs are none of the sender's business.
    if (session == 0 || !host_.FillNotice(msg.Param(), session, notice)) return 0;
    msg.SetNotice(notice);
    return 1;
  }
  case scPrepareTrayChannel:
    // A session's own process prepares its session's channels; root any session's.
    if (host_.SessionKnown(msg.Param()) && (Privileged(sender) || (session != 0 && session == msg.Param())))
      host_.PrecreateTrayChannel(msg.Param());
    // The answer is 0 whether or not the channel was prepared, so the sender cannot tell which
    // sessions exist.
    return 0;
  case scMarkInfoMsgRead: return MarkInfoMsgRead(msg, sender, session);
  case scRequestTime: return sender.pid > 0 ? RequestTime(msg, session) : 0;
  case scAnswerTime: return sender.pid > 0 ? AnswerTime(msg, sender, session) : 0;
  default: return 0;
  }
}

// The profile record is copied out inside WithUsers, so the user database is not held during the
// password check. The result is false when FindCommandProfile finds no profile for these checks.
// For scChangeUser there are two waivers. Switching to the placeholder user returns true at once.
// A session whose active profile is a parent passes waived=true to CheckCommandCredentials.
bool TServiceCommands::CheckCredentials(const TServiceCommand& msg, int checks, SessionId session,
                                        TUserRecord* profileOut) {
  std::optional<TUserRecord> profile;
  host_.WithUsers([&](const TKsUserFile& users) {
    if (const TKsUser* u = FindCommandProfile(users, msg, checks)) profile = u->Record;
  });
  if (!profile) return false;
  if (profileOut) *profileOut = *profile;
  bool waived = false;
  if (msg.Code() == scChangeUser) {
    // The tray asks for no password where none is needed: the placeholder user
    // (logout) is always allowed, and a parent's session may switch to anyone.
    int32_t id = static_cast<int32_t>(GetU32(profile->data(), urec::Id));
    if (id == NoUser().GetId() && msg.ProfileId() == id) return true;
    waived = host_.ActiveProfileIsParent(session);
  }
  // The password check runs outside the service's lock: a wrong one costs a delay.
  return CheckCommandCredentials(*profile, msg, checks, waived);
}

// After the parent's password passes, the session switches to the profile carrying the parent
// flag. If the database has no such profile, the answer is 0 and the session stays as it is.
int32_t TServiceCommands::ParentLogin(const TServiceCommand& msg, SessionId session) {
  if (!CheckCredentials(msg, kParentCheck, session)) return 0;
  std::optional<int32_t> parentId;
  host_.WithUsers([&](const TKsUserFile& users) {
    if (const TKsUser* p = users.FindByParentFlag(true)) parentId = p->GetId();
  });
  if (!parentId) return 0;
  host_.SetSessionProfile(session, *parentId, true);
  return 1;
}

int32_t TServiceCommands::ChangeUser(const TServiceCommand& msg, SessionId session) {
  TUserRecord profile{};
  if (!CheckCredentials(msg, kChangeUserCheck, session, &profile)) return 0;
  // The id comes from the record CheckCredentials copied out, so it is the profile the message
  // selected.
  host_.SetSessionProfile(session, static_cast<int32_t>(GetU32(profile.data(), urec::Id)), true);
  return 1;
}

// Each session's profile id is noted before the user database is reloaded, so each session can get
// the same profile back from the new data. A session whose id is no longer there loses its
// profile. SetReloadingUsers(true) brackets the reassignment and is cleared on the throwing path
// too. A failing screenshot check does not change the answer of 1.
int32_t TServiceCommands::Reload() {
  std::vector<std::pair<SessionId, int32_t>> had;
  for (SessionId s : host_.SessionsWithProfile()) had.emplace_back(s, host_.ActiveProfileId(s));
  host_.LoadAllUsers();
  host_.LoadAppRules();
  host_.SetReloadingUsers(true);
  try {
    for (auto [session, id] : had) {
      bool exists = false;
      // A profile counts as gone when FindById answers with the placeholder user.
      host_.WithUsers([&](const TKsUserFile& users) { exists = users.FindById(id) != &NoUser(); });
      if (exists)
        host_.SetSessionProfile(session, id, true);
      else
        host_.ClearSessionProfile(session);
    }
  } catch (...) {
    host_.SetReloadingUsers(false);
    throw;
  }
  host_.SetReloadingUsers(false);
  try {
    host_.CheckScreenShotsEnabled();
  } catch (...) {
  }
  return 1;
}

// The answer is 0 in several cases: the message carries no program, the path does not resolve to
// the same file as ConsoleProgram, the session is unknown, or the session has no display.
// Arguments follow the fixed first one in order. A single argument starting with '-' refuses the
// whole command: `a "b c"` passes a and `b c`, while `a -x` starts nothing.
int32_t TServiceCommands::RunConsole(const TServiceCommand& msg, SessionId session) {
  std::string path, params;
  if (!msg.GetProgram(path, params)) return 0;
  // Only the suite's own console, and only onto a display the sender has.
  std::error_code ec1, ec2;
  fs::path console = ConsoleProgram();
  // The error codes are tested too, because weakly_canonical returns an empty path on error and
  // two empty paths would compare equal.
  if (path.empty() || fs::weakly_canonical(path, ec1) != fs::weakly_canonical(console, ec2) || ec1 || ec2)
    return 0;
  auto info = session ? host_.FindSession(session) : std::nullopt;
  if (!info || !info->graphical) return 0;
  LaunchRequest req;
  req.program = console.string();
  req.args.push_back("/RUNBYSVC");
  for (auto& a : SplitParams(params)) {
    // The console runs with the service's rights: no toolkit options from the caller.
    if (!a.empty() && a[0] == '-') return 0;
    req.args.push_back(a);
  }
  req.session = session;
  req.as = RunAs::ServiceAccount;
  return host_.StartProgram(req) ? 1 : 0;
}

// Only the path part of GetProgram is used. Any failure, including a sender without a pid, raises
// an alert naming the uid and either the error text or the path, and answers 0.
int32_t TServiceCommands::MarkInfoMsgRead(const TServiceCommand& msg, const PeerCred& sender, SessionId session) {
  std::string path, unused, error;
  if (!msg.GetProgram(path, unused)) return 0;
  // A parents' message is marked only for the suite's administrators or a
  // session where a parent is logged in.
  bool parents = MayReload(sender) || (session != 0 && host_.ActiveProfileIsParent(session));
  if (sender.pid > 0 && MarkInfoMsgReadChecked(path, InfoMsgsDir(), parents, {}, &error)) return 1;
  // The message stays for the next login.
  alert("KsSrv", "Nie oznaczono informacji jako przeczytanej (uid " + std::to_string(sender.uid) + "): " +
                     (error.empty() ? path : error));
  return 0;
}

// The answer is rrNoTimeLimit when the session's profile is unknown, the placeholder, a parent, or
// has no limit. The text is read from the data area up to kRequestMessageMax bytes or the first
// zero byte. Control characters become blanks, and the text is converted from cp1250 to UTF-8.
// Expiry, the CheckNewRequest test and the add all run under timeLock_, so two concurrent requests
// cannot both pass the test. The host is told only after the lock is released.
int32_t TServiceCommands::RequestTime(const TServiceCommand& msg, SessionId session) {
  // The child is the profile active in the sender's own session, never one the message names.
  const int32_t childId = session ? host_.ActiveProfileId(session) : NoUser().GetId();
  std::string childName;
  bool limited = false;
  host_.WithUsers([&](const TKsUserFile& users) {
    const TKsUser* u = users.FindById(childId);
    if (!u || u == &NoUser() || u->IsParent()) return;
    limited = u->TimeLimitEnabled();
    childName = u->GetName();
  });
  if (!limited) return rrNoTimeLimit;
  // The message as plain text of one line, at most 120 characters.
  std::string text(reinterpret_cast<const char*>(msg.Bytes.data() + cmsg::Data),
                   strnlen(reinterpret_cast<const char*>(msg.Bytes.data() + cmsg::Data), kRequestMessageMax));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  const SysTime now = host_.CommandNow();
  TTimeRequest r;
  r.ChildId = childId;
  r.Day = DayOf(now);
  // Param carries the minutes asked for, reinterpreted as signed; CheckNewRequest receives them
  // together with the child and the day.
  r.Minutes = static_cast<int32_t>(msg.Param());
  r.Asked = toDateTime(now);
  r.Message = cp1250ToUtf8(text);
  {
    std::lock_guard lock(timeLock_);
    TKsRequestFile f;
    f.ExpireBefore(r.Day);
    TRequestRefusal check = CheckNewRequest(f.LoadAll(), childId, r.Minutes, r.Day);
    if (check != rrStored) return check;
    if (!f.Add(r)) return rrNotStored;
  }
  host_.TimeRequested(r, childName);
  return rrStored;
}

// A sender that may reload is named by its account name, or by "uid N" when that name is empty.
// Anyone else must pass the parent check and is named by that profile's name. Action codes other
// than the three known ones answer 0. A minutes grant must lie within 1..kGrantMinutesMax. A
// request id must name a request open today, and that request fixes the child. Without a request
// id, the message's profile id names the child, and a refusal has nothing to refuse.
int32_t TServiceCommands::AnswerTime(const TServiceCommand& msg, const PeerCred& sender, SessionId session) {
  // The installation's administrators, or the parent's typed password (as commands 1 and 9).
  std::string grantedBy;
  if (MayReload(sender)) {
    grantedBy = AccountName(sender.uid);
    if (grantedBy.empty()) grantedBy = "uid " + std::to_string(sender.uid);
  } else {
    TUserRecord parent{};
    if (!CheckCredentials(msg, kParentCheck, session, &parent)) return tcmd::arNotAllowed;
    grantedBy = cp1250ToUtf8(getShortStr(parent.data() + urec::Name, 32));
  }
  const uint8_t* data = msg.Bytes.data() + cmsg::Data;
  const uint32_t action = GetU32(data, tcmd::Action);
  const int32_t minutes = static_cast<int32_t>(GetU32(data, tcmd::Minutes));
  const int32_t requestId = static_cast<int32_t>(msg.Param());
  if (action != tcmd::aaGrantMinutes && action != tcmd::aaGrantSlot && action != tcmd::aaRefuse) return 0;
  if (action == tcmd::aaGrantMinutes && (minutes < 1 || minutes > kGrantMinutesMax)) return tcmd::arBadMinutes;

  const SysTime now = host_.CommandNow();
  const int today = DayOf(now);
  int32_t childId = msg.ProfileId();
  int32_t granted = 0;
  {
    std::lock_guard lock(timeLock_);
    TKsRequestFile requests;
    requests.ExpireBefore(today);
    std::optional<TTimeRequest> request;
    if (requestId != 0) {
      for (const TTimeRequest& r : requests.LoadAll())
        if (r.Id == requestId && r.StateOn(today) == TRequestState::Open) request = r;
      if (!request) return tcmd::arNoRequest;
      childId = request->ChildId;
    } else if (action == tcmd::aaRefuse) {
      return tcmd::arNoRequest;
    }
    bool child = false;
    host_.WithUsers([&](const TKsUserFile& users) {
      const TKsUser* u = users.FindById(childId);
      child = u && u != &NoUser() && !u->IsParent();
    });
    if (!child) return tcmd::arNoChild;

    if (action != tcmd::aaRefuse) {
      TTimeGrant g;
      g.ChildId = childId;
      g.Day = today;
      if (action == tcmd::aaGrantMinutes) {
        g.ExtraMinutes = minutes;
        granted = minutes;
      } else {
        std::time_t t = std::chrono::system_clock::to_time_t(now);
        std::tm tm{};
        localtime_r(&t, &tm);
        // A slot grant is the current half hour of local time as one bit: at 14:40 the bit is
        // 14*2+1 = 29.
        g.Slots = uint64_t{1} << (tm.tm_hour * 2 + (tm.tm_min >= 30 ? 1 : 0));
        // TimeAnswered reads -1 as a half-hour grant.
        granted = -1;
      }
      g.Granted = toDateTime(now);
      g.GrantedBy = grantedBy;
      g.RequestId = requestId;
      // A grant that cannot be stored returns before the request is marked answered.
      if (!TKsGrantFile().Add(g)) return tcmd::arNotStored;
    }
    // A refusal writes no grant but still closes the request, with 0 granted minutes.
    if (request) {
      request->State = action == tcmd::aaRefuse ? TRequestState::Refused : TRequestState::Granted;
      request->GrantedMinutes = granted;
      request->Answered = toDateTime(now);
      requests.Update(*request);
    }
  }
  host_.TimeAnswered(childId, granted);
  return tcmd::arDone;
}

} // namespace ks
