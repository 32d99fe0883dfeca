// Fakes and fixtures of the console's tests: a scripted command sender, a
// recording program starter and a small family in a test installation.
#pragma once

#include "DataFixture.h"
#include "TestFamily.h"

#include "Common/uSrvCommands.h"
#include "console/uConsoleLogic.h"
#include "ui/uMessageSink.h"

#include <deque>
#include <string>
#include <vector>

namespace kstest {

// Answers each command from a script (1 when the script is empty), or fails
// every exchange; keeps what was sent.
class FakeSender : public ks::console::TCommandSender {
public:
  int32_t Send(ks::TServiceCommand& msg) override {
    sent.push_back(msg);
    if (failAll) return ks::FailedCommandResult(msg.Code());
    if (answers.empty()) return 1;
    int32_t r = answers.front();
    answers.pop_front();
    return r;
  }
  std::vector<ks::TServiceCommand> sent;
  std::deque<int32_t> answers;
  bool failAll = false;
};

// Records every start as "program|arg|arg".
class RecordingStarter : public ks::console::TProgramStarter {
public:
  bool Start(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += "|" + a;
    calls.push_back(line);
    return true;
  }
  std::vector<std::string> calls;
};

} // namespace kstest

class ConsoleRoot : public kstest::RootFixture {};

class ConsoleInstall : public kstest::InstallFixture {
protected:
  // A parent (with its password and an emergency password, when given) and one child "Ala".
  void MakeFamily(const std::string& parent, const std::string& password, const std::string& emergency) {
    ks::TKsUserFile f(db() + "users.dat", true);
    ks::TKsUser* p = kstest::AddTestParent(f, parent, password);
    if (!emergency.empty()) p->SetEmergencyPassword(emergency);
    auto c = ks::NewDefaultChild();
    c->SetName("Ala");
    f.AddUser(std::move(c));
    f.SaveAll();
  }
};
