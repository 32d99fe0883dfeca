// Small pieces the plain-program benchmarks share: their command line, the
// median of timed rounds, and a test installation with children and visit logs.
#pragma once

#include "Common/uKsCommon.h"
#include "Common/uUser.h"
#include "platform/FileUtil.h"
#include "platform/Root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ksbench {

struct Options {
  bool json = false;
  int rounds = 0;
};

// "--json" and "--rounds N"; anything else prints the usage and ends with 2.
inline Options parseOptions(int argc, char** argv, const char* name, int defaultRounds) {
  Options o{false, defaultRounds};
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--json")) o.json = true;
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) o.rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--json] [--rounds N]\n", name);
      std::exit(2);
    }
  }
  return o;
}

inline double medianMs(int rounds, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// A day's visit log of `lines` lines, one in `blockedEvery` blocked.
inline std::string visitDayLog(int lines, int blockedEvery) {
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 70);
  char buf[160];
  for (int i = 0; i < lines; ++i) {
    bool blocked = i % blockedEvery == 0;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d\tdziecko\thttp://www.strona%d.pl/katalog/%d.html\t%s\r\n",
                  i / 3600 % 24, i / 60 % 60, i % 60, i % 700, i, blocked ? "0110P" : "0100 ");
    out += buf;
  }
  return out;
}

// A fresh installation under the temporary folder `tmp` (root and data), made the
// process's own, with `children` default children named "Dziecko<N>"; their ids.
inline std::vector<int32_t> makeInstallation(const std::filesystem::path& tmp, int children) {
  static std::filesystem::path root; // the root setting keeps a pointer to it
  root = tmp / "root";
  std::string inst = (tmp / "inst").string() + "/";
  ks::makeDirs(root);
  ks::makeDirs(inst + "DB");
  ks::makeDirs(inst + "Log");
  ks::setInstallRootForTesting(&root);
  ks::RecordInstallation(inst);
  {
    ks::TKsUserFile f(inst + "DB/users.dat", false);
    f.CreateNew(1, 1, "");
  }
  ks::ResetDirsForTesting();
  std::vector<int32_t> ids;
  ks::TKsUserFile f(ks::UsersFileName(), false);
  f.Open();
  for (int c = 0; c < children; ++c) {
    auto u = ks::NewDefaultChild();
    u->SetName("Dziecko" + std::to_string(c));
    f.AddUser(std::move(u));
  }
  f.SaveAll();
  for (const auto& u : f.Users) ids.push_back(u->GetId());
  return ids;
}

} // namespace ksbench
