// ksctl cmd: sends one service command through the command channel and prints
// the service's result. Passwords are given as typed ("-" reads the password
// from standard input, which keeps it out of the process list).
#include "Command.h"
#include "Json.h"

#include "Common/uKsCommon.h"
#include "Common/uSrvCommands.h"

#include <iostream>

namespace ksctl {
namespace {

// Base 0 lets the number be decimal, hex ("0x10" gives 16) or octal ("010" gives 8). The whole
// text must be used, so "12abc" stops after 2 of 5 characters and is refused. The range runs up to
// UINT32_MAX, so a handle written as unsigned, such as 0xFFFFFFFF, is accepted.
int32_t ParseNumber(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used, 0);
    if (used == text.size() && v >= INT32_MIN && v <= UINT32_MAX) return static_cast<int32_t>(v);
  } catch (...) {
  }
  // Text that std::stoll cannot parse lands here after its exception is swallowed, as does
  // trailing text or a value out of range, so every bad input gives the same usage message.
  throw UsageError{std::string(what) + " takes a whole number, not '" + text + "'"};
}

std::string Password(Args& a) {
  // With no argument left, the password is empty.
  if (!a.hasNext()) return {};
  std::string p = a.next("PASSWORD");
  if (p != "-") return p;
  std::string line;
  // Only one line is read, so a password cannot contain a line break.
  std::getline(std::cin, line);
  // A trailing carriage return from a CRLF line ending is dropped, so "secret\r" becomes "secret".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Sends msg, prints the result (and what the answer carries) and gives the exit code.
// The wait is read before the positional arguments, so "--wait" may stand anywhere.
int WaitOption(Args& a, uint8_t code) {
  // The default wait is the command's own wait time, so each command code keeps its own timeout
  // unless "--wait" overrides it.
  int wait = a.intOption("--wait", static_cast<int>(ks::CommandWaitTime(code)));
  if (wait < 0) throw UsageError{"--wait takes a number of milliseconds"};
  return wait;
}

int Send(Args& a, ks::TServiceCommand& msg, int wait, bool printNotice = false) {
  // This runs before the result is cleared or anything is sent, so argument handling is finished
  // before the service is contacted.
  a.done();
  uint8_t code = msg.Code();
  // The result is cleared first, so the number printed comes from the service's answer and not
  // from an earlier value in the message.
  msg.SetResult(0);
  // If sending fails, the command's failure result still goes to standard output, so scripts
  // reading stdout always get one value. The exit code is 1.
  if (!ks::SendServiceMessage(msg, static_cast<uint32_t>(wait))) {
    std::cout << ks::FailedCommandResult(code) << "\n";
    std::cerr << "ksctl: the service did not answer the command\n";
    return 1;
  }
  // The notice is printed as JSON only when the caller asked for it and the service answered 1.
  // Any other result prints as a bare number.
  if (printNotice && msg.Result() == 1) {
    ks::TNoticeRecord n = msg.Notice();
    std::cout << JsonObject()
                     .num("result", static_cast<int64_t>(msg.Result()))
                     .str("profile", n.ProfileName)
                     .str("program", n.ImagePath)
                     .num("kind", static_cast<int64_t>(n.Kind))
                     .done()
              << "\n";
  } else {
    std::cout << msg.Result() << "\n";
  }
  return 0;
}

int Plain(Args& a, uint8_t code) {
  ks::TServiceCommand msg(code);
  int wait = WaitOption(a, code);
  return Send(a, msg, wait);
}

int LoginParent(Args& a) {
  ks::TServiceCommand msg(ks::scLoginParent);
  int wait = WaitOption(a, msg.Code());
  msg.SetName(a.next("NAME"));
  msg.SetPassword(Password(a));
  return Send(a, msg, wait);
}
Registration regLoginParent("cmd login-parent", "cmd login-parent NAME [PASSWORD|-] [--wait MS]", LoginParent);

int Login(Args& a) {
  ks::TServiceCommand msg(ks::scChangeUser);
  int wait = WaitOption(a, msg.Code());
  // The profile ID goes through ParseNumber, so it may also be written in hex.
  msg.SetProfileId(ParseNumber(a.next("ID"), "ID"));
  msg.SetName(a.next("NAME"));
  msg.SetPassword(Password(a));
  return Send(a, msg, wait);
}
Registration regLogin("cmd login", "cmd login ID NAME [PASSWORD|-] [--wait MS]", Login);

int Logout(Args& a) {
  ks::TServiceCommand msg(ks::scChangeUser);
  int wait = WaitOption(a, msg.Code());
  // Logging out is the same change-user command as logging in, sent with the no-user profile's ID
  // and name and no password.
  msg.SetProfileId(ks::NoUser().GetId());
  msg.SetName(ks::NoUser().GetName());
  return Send(a, msg, wait);
}
Registration regLogout("cmd logout", "cmd logout [--wait MS]", Logout);

int Profile(Args& a) { return Plain(a, ks::scGetProfile); }
Registration regProfile("cmd profile", "cmd profile [--wait MS]", Profile);

int Reload(Args& a) { return Plain(a, ks::scReload); }
Registration regReload("cmd reload", "cmd reload [--wait MS]", Reload);

int IsParent(Args& a) { return Plain(a, ks::scIsParent); }
Registration regIsParent("cmd is-parent", "cmd is-parent [--wait MS]", IsParent);

int Stop(Args& a) { return Plain(a, ks::scStopService); }
Registration regStop("cmd stop", "cmd stop [--wait MS]", Stop);

int CloseTrays(Args& a) { return Plain(a, ks::scCloseTrays); }
Registration regCloseTrays("cmd close-trays", "cmd close-trays [--wait MS]", CloseTrays);

int UpdateFiles(Args& a) { return Plain(a, ks::scReplaceFiles); }
Registration regUpdateFiles("cmd update-files", "cmd update-files [--wait MS]", UpdateFiles);

int UserUrls(Args& a) {
  ks::TServiceCommand msg(ks::scReplaceUserUrls);
  int wait = WaitOption(a, msg.Code());
  msg.SetName(a.next("NAME"));
  msg.SetPassword(Password(a));
  return Send(a, msg, wait);
}
Registration regUserUrls("cmd user-urls", "cmd user-urls NAME [PASSWORD|-] [--wait MS]", UserUrls);

int StartConsole(Args& a) {
  // The program defaults to "kestrin" in the executable's directory, and "--program" replaces it.
  std::string program = ks::ExeDir() + "kestrin";
  a.option("--program", program);
  // Unlike the other commands, this wait defaults to the console constant and not to
  // CommandWaitTime.
  int wait = a.intOption("--wait", static_cast<int>(ks::kConsoleCommandWait));
  std::string params;
  // All remaining arguments are taken as parameters. They are joined with single spaces, and any
  // parameter holding a space is quoted, so the arguments a b and c become "\"a b\" c".
  while (a.hasNext()) {
    std::string p = a.next("PARAMETER");
    if (!params.empty()) params += " ";
    params += p.find(' ') != std::string::npos ? "\"" + p + "\"" : p;
  }
  ks::TServiceCommand msg(ks::scRunProgram);
  // SetProgram reports false when the path and parameters do not fit the message. That case is a
  // failure, not a usage error.
  if (!msg.SetProgram(program, params)) throw Failure{"The program path and parameters do not fit the message"};
  return Send(a, msg, wait);
}
Registration regStartConsole("cmd start-console", "cmd start-console [PARAMETERS...] [--program PATH] [--wait MS]",
                             StartConsole);

int Notice(Args& a) {
  ks::TServiceCommand msg(ks::scGetNotice);
  int wait = WaitOption(a, msg.Code());
  // A handle parsed as 0xFFFFFFFF comes back from ParseNumber as an int32_t, and the cast to
  // uint32_t restores its 32-bit value.
  msg.SetParam(static_cast<uint32_t>(ParseNumber(a.next("HANDLE"), "HANDLE")));
  // Passing true prints the notice's profile, program and kind when the service answers 1.
  return Send(a, msg, wait, true);
}
Registration regNotice("cmd notice", "cmd notice HANDLE [--wait MS]", Notice);

int TrayChannel(Args& a) {
  ks::TServiceCommand msg(ks::scPrepareTrayChannel);
  int wait = WaitOption(a, msg.Code());
  // The session number is parsed like the handle, so hex is accepted and the value is
  // reinterpreted as uint32_t.
  msg.SetParam(static_cast<uint32_t>(ParseNumber(a.next("SESSION"), "SESSION")));
  return Send(a, msg, wait);
}
Registration regTrayChannel("cmd tray-channel", "cmd tray-channel SESSION [--wait MS]", TrayChannel);

} // namespace
} // namespace ksctl
