// kssetup: the setup program. It takes the setup guard, loads libkssetup.so
// from beside itself and installs, removes or purges Kestrin under the
// installation root, asks for the first accounts, or calls exports in order.
//
//   kssetup install [--data DIR] [--admin LOGIN]
//   kssetup accounts [--force]
//   kssetup remove | purge
//   kssetup call [--no-guard] ORDINAL [ARG...] [-- ORDINAL [ARG...]]...
//
// Arguments and results are UTF-8 here and Windows-1250 at the library. An
// argument "-" is one line of standard input (passwords stay out of the process list).
#include "platform/MachineLock.h"
#include "platform/Root.h"
#include "platform/Text.h"
#include "setup/uInstaller.h"
#include "setup/uSetupLogic.h"

#include <fcntl.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

enum class Kind { Bool, Int, Text, None };
struct Export {
  Kind result;
  int texts; // number of text arguments
  int ints;  // integer arguments after the texts
  int optionalInts = 0;
};

const std::map<int, Export>& Exports() {
  static const std::map<int, Export> t = {
      {1, {Kind::Bool, 1, 0}},  {2, {Kind::Bool, 5, 2, 2}}, {4, {Kind::None, 1, 0}},  {5, {Kind::Text, 0, 0}},
      {6, {Kind::None, 1, 0}},  {7, {Kind::None, 0, 0}},     {9, {Kind::Bool, 5, 0}},  {10, {Kind::Text, 1, 0}},
      {11, {Kind::Bool, 3, 0}}, {13, {Kind::Bool, 1, 0}},    {14, {Kind::Int, 0, 0}},  {15, {Kind::Int, 0, 0}},
      {16, {Kind::Bool, 2, 0}}, {17, {Kind::Bool, 0, 0}},    {19, {Kind::Text, 0, 0}}, {20, {Kind::None, 1, 0}},
      {21, {Kind::None, 0, 0}}, {23, {Kind::Text, 0, 0}},    {28, {Kind::Int, 1, 2}},  {25, {Kind::Text, 0, 0}},    {26, {Kind::None, 1, 0}}, {27, {Kind::None, 0, 0}},
      {29, {Kind::Bool, 1, 0}}, {30, {Kind::Text, 1, 0}},    {31, {Kind::Text, 1, 0}}, {38, {Kind::None, 4, 0}},
      {39, {Kind::None, 1, 0}}, {40, {Kind::Int, 0, 0}},     {41, {Kind::Text, 0, 1}},
  };
  return t;
}

struct UsageError {
  std::string text;
};

void Usage(std::ostream& o) {
  o << "usage: kssetup install [--data DIR] [--admin LOGIN]\n"
       "       kssetup accounts [--force]\n"
       "       kssetup remove\n"
       "       kssetup purge\n"
       "       kssetup call [--no-guard] ORDINAL [ARG...] [-- ORDINAL [ARG...]]...\n"
       "  ORDINAL is an export of libkssetup.so; \"-\" as an argument reads one line of standard input.\n"
       "  The installation root is KESTRIN_ROOT (default /).\n";
}

bool ParseInt(const std::string& s, int32_t& v) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size() || s.size() > 11) return false;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + (s[i] - '0');
  }
  if (s[0] == '-') n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return false;
  v = static_cast<int32_t>(n);
  return true;
}

struct Call {
  int ordinal;
  std::vector<std::string> args;
};

std::vector<Call> ParseCalls(const std::vector<std::string>& words) {
  std::vector<Call> calls;
  size_t i = 0;
  while (i < words.size()) {
    int32_t ord = 0;
    if (!ParseInt(words[i], ord) || !Exports().count(ord))
      throw UsageError{"'" + words[i] + "' is not an export of libkssetup.so"};
    Call c{ord, {}};
    for (++i; i < words.size() && words[i] != "--"; ++i) c.args.push_back(words[i]);
    if (i < words.size()) ++i; // the "--"
    const Export& e = Exports().at(ord);
    size_t most = static_cast<size_t>(e.texts + e.ints), least = most - static_cast<size_t>(e.optionalInts);
    if (c.args.size() < least || c.args.size() > most)
      throw UsageError{"export " + std::to_string(ord) + " takes " +
                       (least == most ? std::to_string(most) : std::to_string(least) + " to " + std::to_string(most)) +
                       " arguments, not " + std::to_string(c.args.size())};
    for (size_t a = static_cast<size_t>(e.texts); a < c.args.size(); ++a) {
      int32_t v;
      if (c.args[a] != "-" && !ParseInt(c.args[a], v))
        throw UsageError{"export " + std::to_string(ord) + " takes a whole number, not '" + c.args[a] + "'"};
    }
    calls.push_back(std::move(c));
  }
  if (calls.empty()) throw UsageError{"no export to call"};
  return calls;
}

std::string StdinLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return {};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Calls one export; false when it failed with an error.
bool Run(void* lib, const Call& c) {
  const Export& e = Exports().at(c.ordinal);
  void* sym = dlsym(lib, ("kssetup_" + std::to_string(c.ordinal)).c_str());
  auto lastError = reinterpret_cast<const char* (*)()>(dlsym(lib, "kssetup_last_error"));
  if (!sym || !lastError) {
    std::cerr << "kssetup: libkssetup.so has no export " << c.ordinal << "\n";
    return false;
  }
  std::vector<std::string> texts;
  std::vector<int32_t> ints;
  for (size_t a = 0; a < c.args.size(); ++a) {
    std::string v = c.args[a] == "-" ? StdinLine() : c.args[a];
    if (static_cast<int>(a) < e.texts) {
      texts.push_back(ks::utf8ToCp1250(v));
    } else {
      int32_t n = 0;
      if (!ParseInt(v, n)) throw UsageError{"export " + std::to_string(c.ordinal) + " takes a whole number, not '" + v + "'"};
      ints.push_back(n);
    }
  }
  while (static_cast<int>(ints.size()) < e.ints) ints.push_back(0);
  auto t = [&](size_t i) { return texts[i].c_str(); };
  std::string out;
  bool hasOut = true;
  using S = const char*;
  switch (c.ordinal) {
  case 1: out = std::to_string(reinterpret_cast<uint8_t (*)(S)>(sym)(t(0))); break;
  case 2:
    out = std::to_string(
        reinterpret_cast<uint8_t (*)(S, S, S, S, S, int32_t, int32_t)>(sym)(t(0), t(1), t(2), t(3), t(4), ints[0], ints[1]));
    break;
  case 9: out = std::to_string(reinterpret_cast<uint8_t (*)(S, S, S, S, S)>(sym)(t(0), t(1), t(2), t(3), t(4))); break;
  case 11: out = std::to_string(reinterpret_cast<uint8_t (*)(S, S, S)>(sym)(t(0), t(1), t(2))); break;
  case 16: out = std::to_string(reinterpret_cast<uint8_t (*)(S, S)>(sym)(t(0), t(1))); break;
  case 28: out = std::to_string(reinterpret_cast<int32_t (*)(S, int32_t, int32_t)>(sym)(t(0), ints[0], ints[1])); break;
  case 38: reinterpret_cast<void (*)(S, S, S, S)>(sym)(t(0), t(1), t(2), t(3)); hasOut = false; break;
  case 41: out = ks::cp1250ToUtf8(reinterpret_cast<S (*)(int32_t)>(sym)(ints[0])); break;
  default:
    switch (e.result) {
    case Kind::Bool:
      out = std::to_string(e.texts ? reinterpret_cast<uint8_t (*)(S)>(sym)(t(0)) : reinterpret_cast<uint8_t (*)()>(sym)());
      break;
    case Kind::Int: out = std::to_string(reinterpret_cast<int32_t (*)()>(sym)()); break;
    case Kind::Text:
      out = ks::cp1250ToUtf8(e.texts ? reinterpret_cast<S (*)(S)>(sym)(t(0)) : reinterpret_cast<S (*)()>(sym)());
      break;
    case Kind::None:
      if (e.texts)
        reinterpret_cast<void (*)(S)>(sym)(t(0));
      else
        reinterpret_cast<void (*)()>(sym)();
      hasOut = false;
      break;
    }
  }
  std::string err = lastError();
  if (!err.empty()) {
    std::cerr << "kssetup: export " << c.ordinal << ": " << ks::cp1250ToUtf8(err) << "\n";
    return false;
  }
  if (hasOut) std::cout << out << "\n" << std::flush;
  return true;
}

// The library's exports as the installer calls them.
class TLibraryExports : public ks::setup::TSetupExports {
public:
  explicit TLibraryExports(void* lib) : FLib(lib) {}
  std::string ReadLocation(int ordinal) override {
    auto f = Sym<const char* (*)()>(ordinal);
    std::string v = ks::cp1250ToUtf8(f());
    Check(ordinal);
    return v;
  }
  void StoreLocation(int ordinal, const std::string& folder) override {
    Sym<void (*)(const char*)>(ordinal)(ks::utf8ToCp1250(folder).c_str());
    Check(ordinal);
  }
  void DeleteLocation(int ordinal) override {
    Sym<void (*)()>(ordinal)();
    Check(ordinal);
  }
  int32_t StopTraysAndService() override { return Sym<int32_t (*)()>(14)(); }
  void CreateUsers(const std::string& db, const std::string& parent, const std::string& parentPassword,
                   const std::string& child, const std::string& childPassword) override {
    auto f = Sym<uint8_t (*)(const char*, const char*, const char*, const char*, const char*)>(9);
    using ks::utf8ToCp1250;
    uint8_t ok = f(utf8ToCp1250(db).c_str(), utf8ToCp1250(parent).c_str(), utf8ToCp1250(parentPassword).c_str(),
                   utf8ToCp1250(child).c_str(), utf8ToCp1250(childPassword).c_str());
    Check(9);
    if (!ok) throw std::runtime_error("kssetup: export 9 failed");
  }

private:
  template <class F> F Sym(int ordinal) {
    void* p = dlsym(FLib, ("kssetup_" + std::to_string(ordinal)).c_str());
    if (!p) throw std::runtime_error("kssetup: libkssetup.so has no export " + std::to_string(ordinal));
    return reinterpret_cast<F>(p);
  }
  void Check(int ordinal) {
    auto lastError = reinterpret_cast<const char* (*)()>(dlsym(FLib, "kssetup_last_error"));
    std::string err = lastError ? ks::cp1250ToUtf8(lastError()) : std::string();
    if (!err.empty()) throw std::runtime_error("kssetup: export " + std::to_string(ordinal) + ": " + err);
  }
  void* FLib;
};

// Takes the setup guard and loads the library; nullptr (with the reason printed) when it cannot.
void* LoadLibrary(bool guard, std::unique_ptr<ks::MachineLock>& lock) {
  if (guard) {
    lock = ks::MachineLock::tryAcquire(ks::setup::kSetupGuardName);
    if (!lock && !ks::MachineLock::isHeld(ks::setup::kSetupGuardName)) {
      std::cerr << "kssetup: cannot take the setup lock " << ks::MachineLock::lockPath(ks::setup::kSetupGuardName)
                << "\n";
      return nullptr;
    }
  }
  std::string libPath = ks::exeDir() + "libkssetup.so";
  void* lib = dlopen(libPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) std::cerr << "kssetup: cannot load " << libPath << ": " << dlerror() << "\n";
  return lib;
}

#ifndef KESTRIN_VERSION
#define KESTRIN_VERSION "0.1.0"
#endif
#ifndef KESTRIN_DATA_DIR
#define KESTRIN_DATA_DIR ""
#endif

int Installer(const std::string& command, std::vector<std::string> words) {
  ks::setup::TInstallOptions options;
  options.Version = KESTRIN_VERSION;
  bool force = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (command == "install" && (w == "--data" || w == "--admin")) {
      if (i + 1 >= words.size()) throw UsageError{w + " needs a value"};
      (w == "--data" ? options.DataDir : options.Admin) = words[++i];
    } else if (command == "accounts" && w == "--force") {
      force = true;
    } else {
      throw UsageError{"unexpected argument '" + w + "'"};
    }
  }
  if (command != "accounts" && ::geteuid() != 0) {
    std::cerr << "kssetup: " << command << " needs root rights (run it with sudo)\n";
    return 1;
  }
  int tty = -1;
  if (command == "accounts") {
    tty = ::isatty(STDIN_FILENO) ? STDIN_FILENO : ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) {
      std::cerr << "kssetup: accounts asks on a terminal, and there is none\n";
      return 1;
    }
  }
  ks::fs::create_directories(ks::underRoot("run/kestrin"));
  std::unique_ptr<ks::MachineLock> lock;
  void* lib = LoadLibrary(true, lock);
  if (!lib) return 1;
  TLibraryExports exports(lib);
  std::string data = KESTRIN_DATA_DIR;
  ks::setup::TKsInstaller installer(exports, std::cout, ks::exeDir(), data.empty() ? data : data + "/Template/");
  if (command == "install") return installer.Install(options);
  if (command == "accounts") return installer.Accounts(tty, force);
  if (command == "remove") return installer.Remove();
  return installer.Purge();
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
      Usage(words.empty() ? std::cerr : std::cout);
      return words.empty() ? 2 : 0;
    }
    if (words[0] == "install" || words[0] == "accounts" || words[0] == "remove" || words[0] == "purge")
      return Installer(words[0], {words.begin() + 1, words.end()});
    if (words[0] != "call") throw UsageError{"unknown command '" + words[0] + "'"};
    words.erase(words.begin());
    bool guard = true;
    if (!words.empty() && words[0] == "--no-guard") {
      guard = false;
      words.erase(words.begin());
    }
    auto calls = ParseCalls(words);
    std::unique_ptr<ks::MachineLock> lock;
    void* lib = LoadLibrary(guard, lock);
    if (!lib) return 1;
    for (const auto& c : calls)
      if (!Run(lib, c)) return 1;
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "kssetup: " << e.text << "\n";
    Usage(std::cerr);
    return 2;
  } catch (const std::exception& e) {
    std::string m = e.what();
    std::cerr << (m.rfind("kssetup: ", 0) == 0 ? "" : "kssetup: ") << m << "\n";
    return 1;
  }
}
