// The exported functions of libkssetup.so. Each one converts its texts at the
// boundary (Windows-1250 outside, UTF-8 inside), catches every error and turns it
// into its failure value and the last error, so nothing but plain values crosses.
#include "setup/kssetup.h"

#include "Common/KsError.h"
#include "Common/uKsCommon.h"
#include "Common/uSrvCommands.h"
#include "platform/FileUtil.h"
#include "platform/MachineLock.h"
#include "platform/Root.h"
#include "platform/Text.h"
#include "setup/bwBroadcast.h"
#include "setup/uKsNetConnection.h"
#include "setup/uParentLogin.h"
#include "setup/uSetupLogic.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// The process environment is copied whole into the login dialog's launch plan.
extern char** environ;

namespace {

using namespace ks;
using namespace ks::setup;

// Recursive because kssetup_16 calls kssetup_17 while already inside Guarded on the same thread; a
// plain mutex would deadlock there.
std::recursive_mutex gMutex;
bool gReady = false;
// Already converted, so kssetup_last_error hands it out unchanged.
std::string gLastError; // Windows-1250
// One buffer per export ordinal; std::map never moves its elements on insert, so a pointer handed
// out stays valid until that same ordinal writes again.
std::map<int, std::string> gTexts;
// Holds the proxy values between kssetup_38, which remembers them, and kssetup_39, which writes
// them out.
TProxyMemory gProxy;

const char* kNotInitialised =
    "kssetup: initialisation failed: the setup program does not hold the lock "
    "{A24AC793-41EA-4643-B86E-6B59D2C6993D}";

// The library cannot refuse to load, so a missing guard leaves it unusable instead.
__attribute__((constructor)) void LibraryLoaded() {
  // Any error from the check leaves the library unusable rather than escaping from a load-time
  // constructor.
  try {
    gReady = MachineLock::isHeld(kSetupGuardName);
  } catch (...) {
    gReady = false;
  }
}

std::string In(const char* p) { return p ? cp1250ToUtf8(p) : std::string(); }
// Raw bytes with no conversion, for paths and sealed texts.
std::string InBytes(const char* p) { return p ? std::string(p) : std::string(); }

void SetError(const std::string& utf8) { gLastError = utf8ToCp1250(utf8); }

const char* Text(int ordinal, const std::string& utf8) {
  std::string& b = gTexts[ordinal];
  b = utf8ToCp1250(utf8);
  return b.c_str();
}

// Runs one export: the guard, the cleared last error, every error caught.
template <class R, class F>
R Guarded(R failure, F&& body) {
  // The whole call runs under the lock, so exports never overlap and gLastError belongs to the
  // current call.
  std::lock_guard lock(gMutex);
  gLastError.clear();
  if (!gReady) {
    // Plain ASCII, so it is stored without conversion.
    gLastError = kNotInitialised;
    return failure;
  }
  try {
    return body();
  } catch (const std::exception& e) {
    SetError(e.what());
  } catch (...) {
    SetError("kssetup: unexpected error");
  }
  return failure;
}

// Wraps a void body as one returning 0, so it shares Guarded's locking and error handling.
template <class F>
void GuardedVoid(F&& body) {
  Guarded<int>(0, [&] {
    body();
    return 0;
  });
}

const char* TextExport(int ordinal, const std::function<std::string()>& body) {
  // The failure argument is evaluated before Guarded runs, emptying the ordinal's buffer; on
  // failure the caller gets that empty text, on success the body's result overwrites the same
  // buffer.
  return Guarded<const char*>(Text(ordinal, {}), [&] { return Text(ordinal, body()); });
}

uint8_t B(bool v) { return v ? 1 : 0; }

std::string LibraryDir() {
  // dladdr on an address inside this library gives the path of the loaded .so, so the helper
  // dialog is looked up beside it; exeDir is the fallback.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&kssetup_13), &info) && info.dli_fname)
    return withSlash(std::filesystem::path(info.dli_fname).parent_path().string());
  return exeDir();
}

bool HasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* d = std::getenv(v);
    if (d && *d) return true;
  }
  return false;
}

bool LoginOnTerminal(const std::string& dbDir, int tty) {
  // Error messages go to the terminal as "caption: text" lines; a failed write is ignored.
  TParentLogin login(dbDir, [tty](const std::string& caption, const std::string& text) {
    std::string line = caption + ": " + text + "\n";
    [[maybe_unused]] auto n = ::write(tty, line.data(), line.size());
  });
  return TerminalLogin(login, tty, tty);
}

bool ParentLogin(const std::string& dbDir) {
  std::string dialog = LibraryDir() + "kssetup-login";
  if (HasDisplay() && ::access(dialog.c_str(), X_OK) == 0) {
    // Constructing a login here makes an unreadable user file throw with its own message, instead
    // of the dialog exiting with a bare 2.
    TParentLogin check(dbDir, {}); // the user file's errors surface here, with their text
    LaunchPlan plan;
    plan.argv = {dialog, dbDir};
    for (char** e = environ; e && *e; ++e) plan.env.emplace_back(*e);
    plan.cwd = std::filesystem::current_path().string();
    std::string error;
    auto status = RunPlanAndWait(plan, &error);
    if (!status) throw EKsError("kssetup-login: " + error);
    if (*status == 2) throw EKsError("kssetup-login: the login dialog could not be shown");
    // Exit status 0 means logged in; 1, a cancel, gives false.
    return *status == 0;
  }
  // O_NOCTTY keeps the open from making this the controlling terminal; it fails when the process
  // has no terminal.
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return false; // neither a display nor a terminal: nobody to ask
  // The terminal is closed on both the normal and the throwing path.
  try {
    bool ok = LoginOnTerminal(dbDir, tty);
    ::close(tty);
    return ok;
  } catch (...) {
    ::close(tty);
    throw;
  }
}

const char* ReadLocationExport(int ordinal, const char* valueName) {
  return TextExport(ordinal, [&] { return ReadLocation(Registry(), valueName); });
}
void StoreLocationExport(const char* valueName, const char* folder) {
  GuardedVoid([&] {
    Registry reg;
    StoreLocation(reg, valueName, In(folder));
  });
}
void DeleteLocationExport(const char* valueName) {
  GuardedVoid([&] {
    Registry reg;
    DeleteLocation(reg, valueName);
  });
}

} // namespace

extern "C" {

// Not guarded, so reading the message does not clear it.
const char* kssetup_last_error(void) {
  std::lock_guard lock(gMutex);
  return gLastError.c_str();
}

uint8_t kssetup_1(const char* name) {
  return Guarded<uint8_t>(0, [&] { return B(IsProgramRunning(In(name))); });
}

// The last two values are accepted and ignored.
uint8_t kssetup_2(const char* address, const char* name, const char* subject, const char* body,
                  const char* attachment, int32_t, int32_t) {
  return Guarded<uint8_t>(0, [&] {
    TMail m{In(address), In(name), In(subject), In(body), In(attachment)};
    return B(SendMail(m, [](const LaunchRequest& r) { return RunInActiveSession(r, nullptr); }));
  });
}

void kssetup_4(const char*) {
  // The empty body still clears the last error and reports an uninitialised library.
  GuardedVoid([] {});
}

// Each read uses its own export number as the buffer ordinal, so the three results never share
// storage.
const char* kssetup_5(void) { return ReadLocationExport(5, kDataValue); }
void kssetup_6(const char* folder) { StoreLocationExport(kDataValue, folder); }
void kssetup_7(void) { DeleteLocationExport(kDataValue); }
const char* kssetup_19(void) { return ReadLocationExport(19, kOpenValue); }
void kssetup_20(const char* folder) { StoreLocationExport(kOpenValue, folder); }
void kssetup_21(void) { DeleteLocationExport(kOpenValue); }
const char* kssetup_25(void) { return ReadLocationExport(25, kShellValue); }
void kssetup_26(const char* folder) { StoreLocationExport(kShellValue, folder); }
void kssetup_27(void) { DeleteLocationExport(kShellValue); }

uint8_t kssetup_9(const char* dbDir, const char* parentName, const char* parentPassword, const char* childName,
                  const char* childPassword) {
  return Guarded<uint8_t>(0, [&] {
    CreateUserFile(In(dbDir), In(parentName), In(parentPassword), In(childName), In(childPassword));
    // Success is 1 only when creating the file threw nothing; any error becomes 0 with its
    // message.
    return uint8_t{1};
  });
}

const char* kssetup_10(const char* dbDir) {
  return TextExport(10, [&] { return ParentName(In(dbDir)); });
}

uint8_t kssetup_11(const char* dbDir, const char* name, const char* password) {
  return Guarded<uint8_t>(0, [&] { return B(CheckParentCredentials(In(dbDir), In(name), In(password))); });
}

uint8_t kssetup_13(const char* dbDir) {
  return Guarded<uint8_t>(0, [&] { return B(ParentLogin(In(dbDir))); });
}

int32_t kssetup_14(void) {
  return Guarded<int32_t>(0, [] {
    TServiceCommand msg(scStopService);
    // The exchange's result is returned as it is; an error also gives 0.
    return SendServiceCommand(msg, kSetupCommandWait);
  });
}

int32_t kssetup_15(void) {
  return Guarded<int32_t>(0, [] {
    TServiceCommand msg(scCloseTrays);
    return SendServiceCommand(msg, kSetupCommandWait);
  });
}

uint8_t kssetup_16(const char* firstPath, const char* secondPath) {
  return Guarded<uint8_t>(0, [&] {
    // The nested call re-enters gMutex and clears the last error again; its result is ignored.
    kssetup_17(); // no driver to tell; the file is still written for one
    std::string cfg = windowsDir() + "Sentry.cfg";
    // The config path is converted to Windows-1250 for the file's contents, while the caller's
    // paths go in as raw bytes.
    auto c = BuildSentryConfig(utf8ToCp1250(cfg), InBytes(firstPath), InBytes(secondPath), SentryTick());
    // The folder is created before the write, since it may not exist yet.
    makeDirs(windowsDir());
    atomicWriteFile(cfg, c.bytes);
    return B(c.firstWritten);
  });
}

uint8_t kssetup_17(void) {
  return Guarded<uint8_t>(0, [] { return uint8_t{0}; });
}

const char* kssetup_23(void) {
  return TextExport(23, [] {
    net::TBWBroadcastClnt query;
    query.ClientIdStr = "GetKsLANHub";
    query.ServerIdStr = "SetKsLANHub";
    // Broadcast on a real network; a test installation points it at loopback.
    query.Target = InstallationSetting("LanHubAddress", "255.255.255.255");
    query.Port = InstallationSetting("LanHubPort", "8383");
    std::string found = query.Query(2000);
    // A silent network leaves the error empty and gives an empty result; only a failed send
    // becomes an error.
    if (!query.LastError().empty()) throw EKsError("GetKsLANHub: " + query.LastError());
    return found;
  });
}

int32_t kssetup_28(const char* address, int32_t port, int32_t timeOut) {
  return Guarded<int32_t>(0, [&] {
    net::TKsNetConnection conn;
    conn.Addr = In(address);
    conn.Port = std::to_string(port);
    // A negative timeout is clamped to 0.
    conn.SetTimeOut(timeOut < 0 ? 0 : timeOut);
    int32_t result = conn.Ping();
    conn.CloseGracefully(1000);
    return result;
  });
}

uint8_t kssetup_29(const char* dbDir) {
  return Guarded<uint8_t>(0, [&] {
    ConvertUserFile(In(dbDir));
    return uint8_t{1};
  });
}

const char* kssetup_30(const char* text) {
  return Guarded<const char*>(Text(30, {}), [&] {
    std::string& b = gTexts[30];
    // Written straight into buffer 30 without code-page conversion, because the sealed result is
    // bytes.
    b = SealText(InBytes(text), SetupCryptKey(Registry()));
    return b.c_str();
  });
}

const char* kssetup_31(const char* text) {
  return Guarded<const char*>(Text(31, {}), [&] {
    auto plain = OpenText(InBytes(text), SetupCryptKey(Registry()));
    // An empty optional means the text failed to open, which is reported as an error instead of an
    // empty result.
    if (!plain) throw EKsError("kssetup: the text is not a sealed text of this installation, or it was altered");
    std::string& b = gTexts[31];
    // Stops at the first zero byte, as a zero-terminated text must.
    b = plain->substr(0, plain->find('\0'));
    return b.c_str();
  });
}

void kssetup_38(const char* server, const char* port, const char* userName, const char* password) {
  GuardedVoid([&] {
    // The converted temporaries live until Remember returns, so their c_str pointers stay valid
    // throughout the call.
    gProxy.Remember(In(server).c_str(), In(port).c_str(), In(userName).c_str(), In(password).c_str());
  });
}

void kssetup_39(const char* folder) {
  GuardedVoid([&] { gProxy.WriteTo(In(folder)); });
}

int32_t kssetup_40(void) {
  return Guarded<int32_t>(0, [] {
    Registry reg;
    // Detection looks in the "system/" folder under the application directory, which is derived
    // from the executable's folder and the registry.
    return DetectDiskProtection(reg, ComputeDirectorySet(exeDir(), reg).AppDir + "system/");
  });
}

const char* kssetup_41(int32_t index) {
  return TextExport(41, [&] { return DiskProtectionName(index); });
}

} // extern "C"
