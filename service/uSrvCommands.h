// The service side of the command channel: one 1180-byte message handled in
// place. The sender is known from the channel's kernel-verified peer, never from
// the process id the message carries.
#pragma once

#include "Common/BWShareMem.h"
#include "Common/uSrvCommands.h"
#include "Common/uTimeGrants.h"
#include "platform/Launcher.h"
#include "platform/Sessions.h"
#include "service/uFileList.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ks {

class TKsUserFile;

// What the commands need of the service. Every call is made without the
// service's lock held; a call that touches the shared state takes the lock
// itself (Exclusive and WithUsers run their function under it).
class TServiceCommandsHost : public TUpdatedFilesHost {
public:
  // The session the service counts a process in (0 when none).
  virtual SessionId SessionOfProcess(pid_t pid) = 0;
  // A login session of the machine (for the display of command 10).
  virtual std::optional<SessionInfo> FindSession(SessionId session) = 0;
  // The account the service runs as.
  virtual uid_t ServiceUid() = 0;
  // The group whose members may reload (the console and ksctl): "kestrin",
  // else the service's own group.
  virtual gid_t AdminGroup() { return channelGroup(); }

  // Runs f with the loaded user database.
  virtual void WithUsers(const std::function<void(const TKsUserFile&)>& f) = 0;
  // Id and parent flag of the profile active in the session (the placeholder
  // user, Id -1, when none).
  virtual int32_t ActiveProfileId(SessionId session) = 0;
  virtual bool ActiveProfileIsParent(SessionId session) = 0;
  // True when the session is in the service's session table.
  virtual bool SessionKnown(SessionId session) = 0;
  // Sessions of the table that have a profile.
  virtual std::vector<SessionId> SessionsWithProfile() = 0;
  // Makes a copy of the loaded profile with that Id the session's profile
  // (-1: the placeholder user) and refreshes the session.
  virtual void SetSessionProfile(SessionId session, int32_t profileId, bool notify) = 0;
  // The session's profile goes (as at logoff, without telling the tray).
  virtual void ClearSessionProfile(SessionId session) = 0;

  virtual void LoadAllUsers() = 0;
  // While set, a tray the service starts gets " /NOGETUSERID".
  virtual void SetReloadingUsers(bool on) = 0;
  virtual void CheckScreenShotsEnabled() = 0;

  // The quit message to every session's running tray.
  virtual void CloseAllTrays() = 0;
  // Stops the service (after the answer has gone out).
  virtual void StopService() = 0;
  // Fills the notice of a known process record of that session; false for an
  // unknown handle or a record of another session.
  virtual bool FillNotice(uint32_t handle, SessionId session, TNoticeRecord& notice) = 0;
  // Prepares the session's channel names for the session's account alone.
  virtual void PrecreateTrayChannel(SessionId session) = 0;
  virtual bool StartProgram(const LaunchRequest& request) = 0;

  // Extra time. The moment the service decides at.
  virtual SysTime CommandNow() { return std::chrono::system_clock::now(); }
  // A child's request was stored: the trays of the sessions where a parent is active show it.
  virtual void TimeRequested(const TTimeRequest& /*request*/, const std::string& /*childName*/) {}
  // The grants of a child changed (granted: minutes, -1 the half-hour, 0 refused):
  // the child's sessions take them at once and their trays tell the child.
  virtual void TimeAnswered(int32_t /*childId*/, int32_t /*granted*/) {}
};

class TServiceCommands {
public:
  explicit TServiceCommands(TServiceCommandsHost& host) : host_(host) {}

  // The command channel's handler.
  void CommandDataArrived(TBWShareMemServer& Sender, uint8_t* Data, uint32_t MaxSize) {
    Handle(Data, MaxSize, Sender.Peer());
  }
  // Handles one message in place; `sender` is the verified sender of the request.
  void Handle(uint8_t* data, uint32_t size, const PeerCred& sender);

  // The only program command 10 starts.
  static std::string ConsoleProgram();
  // Command 10's parameter text as arguments (blanks separate, double quotes group).
  static std::vector<std::string> SplitParams(const std::string& params);

private:
  int32_t Execute(TServiceCommand& msg, const PeerCred& sender);
  // Finds the message's profile and checks it; copies the profile's record out.
  bool CheckCredentials(const TServiceCommand& msg, int checks, SessionId session, TUserRecord* profile = nullptr);
  int32_t ParentLogin(const TServiceCommand& msg, SessionId session);
  int32_t ChangeUser(const TServiceCommand& msg, SessionId session);
  int32_t Reload();
  int32_t RunConsole(const TServiceCommand& msg, SessionId session);
  int32_t MarkInfoMsgRead(const TServiceCommand& msg, const PeerCred& sender, SessionId session);
  int32_t RequestTime(const TServiceCommand& msg, SessionId session);
  int32_t AnswerTime(const TServiceCommand& msg, const PeerCred& sender, SessionId session);
  bool Privileged(const PeerCred& sender);
  bool MayReload(const PeerCred& sender);

  TServiceCommandsHost& host_;
  std::mutex timeLock_; // one writer of grants.dat and requests.dat at a time
};

} // namespace ks
