// The family the console's tests and window shots work with: the parent "tata"
// (password "sekret") and children named by each test.
#pragma once

#include "Common/uUser.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kstest {

// Adds a parent to `f` (not saved); the stored user.
inline ks::TKsUser* AddTestParent(ks::TKsUserFile& f, const std::string& name = "tata",
                                  const std::string& password = "sekret") {
  auto p = ks::NewDefaultChild();
  p->SetName(name);
  p->SetParent(true);
  p->SetPassword(password);
  f.AddUser(std::move(p));
  return f.GetUser(f.Count() - 1);
}

// users.dat `file` given the parent and the children {name, password} (an empty
// password: none), saved; the children's ids.
inline std::vector<int32_t> MakeTestFamily(const std::string& file,
                                           const std::vector<std::pair<std::string, std::string>>& children) {
  ks::TKsUserFile f(file, true);
  AddTestParent(f);
  std::vector<int32_t> ids;
  for (const auto& [name, password] : children) {
    auto c = ks::NewDefaultChild();
    c->SetName(name);
    if (!password.empty()) c->SetPassword(password);
    f.AddUser(std::move(c));
    ids.push_back(f.GetUser(f.Count() - 1)->GetId());
  }
  f.SaveAll();
  return ids;
}

} // namespace kstest
