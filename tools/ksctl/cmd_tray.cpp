// ksctl tray: the trays of the sessions. `send` writes the tray channel as the
// service does; the others talk to the tray's endpoint, which answers its own
// account and root only.
#include "Command.h"
#include "Json.h"

#include "Common/BWShareMem.h"
#include "Common/uTrayMessage.h"
#include "platform/Ipc.h"
#include "platform/Sessions.h"
#include "ui/uSingleInstance.h"

#include <unistd.h>

#include <iostream>

namespace ksctl {
namespace {

// --session is mandatory and must be fully consumed by stoul; anything else is a usage error.
ks::SessionId SessionOption(Args& a) {
  std::string s;
  if (!a.option("--session", s)) throw UsageError{"--session N is needed"};
  try {
    size_t used = 0;
    unsigned long v = std::stoul(s, &used);
    if (used == s.size()) return static_cast<ks::SessionId>(v);
  } catch (...) {
  }
  throw UsageError{"--session takes a session number, not '" + s + "'"};
}

// The endpoint of the session's tray, looked for in its account's runtime folder, then the run folder.
std::string Endpoint(ks::SessionId sid) {
  // With no session info, the caller's own effective uid is used. Otherwise the session's account
  // is searched first, then the caller's, for example uid 1000's folder and then root's.
  auto sessions = ks::MakeSessionProvider();
  auto info = sessions->Find(sid);
  uid_t uid = info ? info->uid : ::geteuid();
  std::string e = ksui::findInstanceEndpoint("kstray", sid, uid);
  if (e.empty() && info && uid != ::geteuid()) e = ksui::findInstanceEndpoint("kstray", sid, ::geteuid());
  if (e.empty()) throw Failure{"Brak programu kstray w sesji " + std::to_string(sid)};
  return e;
}

// Waits up to 8 seconds. No answer, an empty answer (a refusal) and an "error: " prefix each
// become a failure, the last carrying the text after the 7-character prefix. Any other answer is
// printed as is.
int Ask(ks::SessionId sid, const std::string& request) {
  auto answer = ksui::sendToInstance(Endpoint(sid), request, std::chrono::milliseconds(8000));
  if (!answer) throw Failure{"kstray w sesji " + std::to_string(sid) + " nie odpowiedział"};
  if (answer->empty()) throw Failure{"kstray w sesji " + std::to_string(sid) + " odmówił"};
  if (answer->rfind("error: ", 0) == 0) throw Failure{answer->substr(7)};
  std::cout << *answer << "\n";
  return 0;
}

// Lists as a JSON array only the sessions whose tray channel reports a running server.
int List(Args& a) {
  a.done();
  JsonArray out;
  auto sessions = ks::MakeSessionProvider();
  for (const auto& s : sessions->Sessions())
    if (ks::TBWShareMemClient(ks::kTrayMessageSize, ks::TrayChannelName(s.id), s.id).ServerRunning())
      out.add(JsonObject().num("session", static_cast<int64_t>(s.id)).str("user", s.user).done());
  std::cout << out.done() << "\n";
  return 0;
}

int State(Args& a) {
  ks::SessionId sid = SessionOption(a);
  a.done();
  return Ask(sid, "state");
}

int Click(Args& a) {
  ks::SessionId sid = SessionOption(a);
  std::string item = a.next("ITEM");
  a.done();
  return Ask(sid, "click\n" + item);
}

// --user is optional, and an empty user line is sent without it. A PASSWORD of "-" reads one line
// from standard input. The request is newline-separated, so a newline inside the password would
// shift the fields, which is why it is rejected.
int Login(Args& a) {
  ks::SessionId sid = SessionOption(a);
  std::string user;
  a.option("--user", user);
  std::string password = a.next("PASSWORD");
  a.done();
  if (password == "-") {
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  if (password.find('\n') != std::string::npos) throw UsageError{"the password is one line"};
  return Ask(sid, "login\n" + user + "\n" + password);
}

// All arguments are read before done(). purge sends the address followed by a NUL byte. The
// channel must report a running server before the wait time is set and the transaction runs; the
// tray's handled result is printed.
int Send(Args& a) {
  ks::SessionId sid = SessionOption(a);
  std::string what = a.next("user|quit|purge|message");
  uint8_t command = 0;
  std::string data;
  if (what == "user") {
    std::string id = a.next("ID");
    try {
      data = ks::TrayProfileData(static_cast<int32_t>(std::stol(id)));
    } catch (...) {
      throw UsageError{"user takes a profile id, not '" + id + "'"};
    }
    command = ks::tmProfileChanged;
  } else if (what == "quit") {
    command = ks::tmQuit;
  } else if (what == "purge") {
    command = ks::tmPurgeUrl;
    data = a.next("ADDRESS") + std::string(1, '\0');
  } else if (what == "message") {
    std::string caption = a.next("CAPTION");
    data = ks::TrayTextDataOf(caption, a.next("TEXT"));
    command = ks::tmMessage;
  } else {
    throw UsageError{"send takes user ID, quit, purge ADDRESS or message CAPTION TEXT"};
  }
  a.done();
  ks::TBWShareMemClient client(ks::kTrayMessageSize, ks::TrayChannelName(sid), sid);
  if (!client.ServerRunning()) throw Failure{"Brak programu kstray w sesji " + std::to_string(sid)};
  client.WaitTime = ks::kTrayMessageWait;
  auto msg = ks::BuildTrayMessage(command, data);
  if (!client.Transact(msg.data(), ks::kTrayMessageSize)) throw Failure{"kstray nie odpowiedział"};
  std::cout << ks::TrayMessageHandled(msg.data()) << "\n";
  return 0;
}

// The child's request window filled in and sent; the parent's window for a request answered.
int AskTime(Args& a) {
  // MINUTES is forwarded as text without a check here. Only the message is kept to one line, since
  // the request's fields are separated by newlines.
  ks::SessionId sid = SessionOption(a);
  std::string minutes = a.next("MINUTES");
  std::string message = a.hasNext() ? a.next("MESSAGE") : "";
  a.done();
  if (message.find('\n') != std::string::npos) throw UsageError{"the message is one line"};
  return Ask(sid, "asktime\n" + minutes + "\n" + message);
}

int AnswerTime(Args& a) {
  ks::SessionId sid = SessionOption(a);
  std::string id = a.next("ID"), what = a.next("grant|refuse");
  // MINUTES defaults to "0", so a refusal needs no amount.
  std::string minutes = a.hasNext() ? a.next("MINUTES") : "0";
  a.done();
  if (what != "grant" && what != "refuse") throw UsageError{"answertime takes grant or refuse"};
  return Ask(sid, "answertime\n" + id + "\n" + what + "\n" + minutes);
}

Registration regAskTime("tray asktime", "tray asktime --session N 15|30|60 [MESSAGE]", AskTime);
Registration regAnswerTime("tray answertime", "tray answertime --session N ID grant|refuse [MINUTES]", AnswerTime);
Registration regList("tray list", "tray list", List);
Registration regState("tray state", "tray state --session N", State);
Registration regClick("tray click", "tray click --session N ITEM|user:ID|btnOk|btnCancel|btnHelp|ok", Click);
Registration regLogin("tray login", "tray login --session N [--user ID] PASSWORD|-", Login);
Registration regSend("tray send", "tray send --session N user ID|quit|purge ADDRESS|message CAPTION TEXT", Send);

} // namespace
} // namespace ksctl
