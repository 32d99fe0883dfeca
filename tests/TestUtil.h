// Shared test fixtures: a private installation root per test, and running the
// suite's programs from the build tree.
#pragma once

#include "platform/Root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kstest {

// A fresh temporary folder, removed at the end of the test.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

// Points the process's installation root at a temporary folder for one test.
class RootFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  TempDir tmp;
  std::filesystem::path root;
};

// Folder of the built programs (KESTRIN_BIN from ctest, else next to the test binary).
std::string binDir();

struct RunResult {
  int exitCode = -1;
  std::string out, err;
};
// Runs a program with arguments, standard input and extra environment ("NAME=value").
RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
                     const std::vector<std::string>& env = {});

void writeFile(const std::filesystem::path& p, const std::string& bytes);

// Polls `f` every 10 ms until it holds or `limit` passes; the last answer of `f`.
bool waitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// Starts the kssrv program as its own process: copied into `dir` (the service
// loads the engine from its own folder, so the engine is linked in beside it),
// with KESTRIN_ROOT=`root`, standard output to /dev/null and standard error to
// `errFile` (or /dev/null). The process id, -1 when it could not be started.
pid_t startServiceCopy(const std::filesystem::path& dir, const std::filesystem::path& root,
                       const std::filesystem::path& errFile = {});
std::string readFile(const std::filesystem::path& p);

// A home-edition installation in `work` (ends with "/") recorded under the
// current root, with an empty user database; the process's folders follow it.
void makeHomeInstallation(const std::string& work);

// Runs `body` in a forked child as uid and gid `uid` (no supplementary groups);
// what it returns (or an exception's text) comes back through a pipe. nullopt
// when this process cannot change its uid (not root).
std::optional<std::string> runAs(uid_t uid, const std::function<std::string()>& body);

} // namespace kstest
