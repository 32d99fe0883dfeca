// ksctl: the administration and inspection tool of a Kestrin installation.
#include "Command.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <map>

namespace ksctl {

namespace {
struct Entry {
  const char* usage;
  CommandFn fn;
};
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}
} // namespace

Registration::Registration(const char* name, const char* usage, CommandFn fn) { table()[name] = {usage, fn}; }

std::string Args::next(const char* what) {
  while (pos_ < args_.size() && args_[pos_].empty()) ++pos_;
  if (pos_ >= args_.size()) throw UsageError{std::string("missing ") + what};
  return args_[pos_++];
}

bool Args::hasNext() const {
  for (size_t i = pos_; i < args_.size(); ++i)
    if (!args_[i].empty()) return true;
  return false;
}

bool Args::option(const char* name, std::string& value) {
  for (size_t i = pos_; i < args_.size(); ++i) {
    if (args_[i] != name) continue;
    if (i + 1 >= args_.size()) throw UsageError{std::string(name) + " needs a value"};
    value = args_[i + 1];
    args_.erase(args_.begin() + static_cast<long>(i), args_.begin() + static_cast<long>(i) + 2);
    return true;
  }
  return false;
}

bool Args::flag(const char* name) {
  for (size_t i = pos_; i < args_.size(); ++i)
    if (args_[i] == name) {
      args_.erase(args_.begin() + static_cast<long>(i));
      return true;
    }
  return false;
}

int Args::intOption(const char* name, int dflt) {
  std::string v;
  if (!option(name, v)) return dflt;
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    if (used != v.size()) throw 0;
    return n;
  } catch (...) {
    throw UsageError{std::string(name) + " takes a whole number, not '" + v + "'"};
  }
}

void Args::done() const {
  if (hasNext()) throw UsageError{"unexpected argument '" + args_[pos_] + "'"};
}

} // namespace ksctl

namespace {
void usage(std::ostream& out) {
  out << "usage: ksctl COMMAND [ARGS]\n\ncommands:\n";
  for (const auto& [name, e] : ksctl::table()) out << "  ksctl " << e.usage << "\n";
  out << "\nThe installation root is KESTRIN_ROOT (default /).\n";
}
} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    usage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? 2 : 0;
  }
  auto& t = ksctl::table();
  // Commands are one word ("dirs") or two ("secfile info").
  auto it = t.end();
  size_t used = 0;
  if (args.size() >= 2) {
    it = t.find(args[0] + " " + args[1]);
    used = 2;
  }
  if (it == t.end()) {
    it = t.find(args[0]);
    used = 1;
  }
  if (it == t.end()) {
    std::cerr << "ksctl: unknown command '" << args[0] << (args.size() > 1 ? " " + args[1] : "") << "'\n";
    usage(std::cerr);
    return 2;
  }
  try {
    ksctl::Args a(std::vector<std::string>(args.begin() + static_cast<long>(used), args.end()));
    return it->second.fn(a);
  } catch (const ksctl::UsageError& e) {
    std::cerr << "ksctl: " << e.text << "\nusage: ksctl " << it->second.usage << "\n";
    return 2;
  } catch (const ksctl::Failure& e) {
    std::cerr << e.text << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
