// The work behind the installer support library's exports, in plain functions
// and small classes that take their inputs, so that tests reach each one without
// loading the library. Texts here are UTF-8; the exports convert at their boundary.
#pragma once

#include "platform/Launcher.h"
#include "platform/Registry.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ks::setup {

// The lock the calling setup program holds while the library is loaded.
inline constexpr const char* kSetupGuardName = "{A24AC793-41EA-4643-B86E-6B59D2C6993D}";

// ---- hidden location values ----

// "(Data)", "(Open)" or "(Shell)": decoded, empty when absent.
std::string ReadLocation(const Registry& reg, const char* valueName);
// Stores the folder with a trailing "/", encoded.
void StoreLocation(Registry& reg, const char* valueName, const std::string& folder);
void DeleteLocation(Registry& reg, const char* valueName);

// ---- user file ----

// Error report of the user file inside the exports: the message, captioned
// "Błąd krytyczny", goes to standard error and the journal; then the failure.
void ReportUserFileError(const std::string& message);

// Creates "users.dat" in dbDir: the parent account, then the default child, both
// with the given names and passwords (names trimmed; passwords trimmed and in
// lower case). Written beside and renamed. Throws EKsError with the message.
void CreateUserFile(const std::string& dbDir, const std::string& parentName, const std::string& parentPassword,
                    const std::string& childName, const std::string& childPassword);
// The parent's name; empty when there is none. Throws EKsError.
std::string ParentName(const std::string& dbDir);
// The parent's credentials; false on any error (never throws).
bool CheckParentCredentials(const std::string& dbDir, const std::string& name, const std::string& password);
// Converts a version 1.0 file (plain passwords) to version 1.1; a later version
// is left alone. Throws EKsError when the file cannot be opened or written.
void ConvertUserFile(const std::string& dbDir);

// ---- proxy settings ----

class TProxyMemory {
public:
  // Null or empty values keep what was remembered before.
  void Remember(const char* server, const char* port, const char* userName, const char* password);
  // Writes the proxy keys into folder/"Kestrin.ini" when a folder is given and a
  // server, user name or password is remembered. True when it wrote.
  bool WriteTo(const std::string& folder) const;

private:
  std::string Server, Port, UserName, Password;
};
// A whole number, else -1.
int32_t ParsePort(const std::string& text);

// ---- text cipher ----

// The key of the sealed texts: installation setting "SetupCryptKey" (64 hex digits)
// or the built-in value. Throws EKsError when the setting is not such a key.
std::array<uint8_t, 32> SetupCryptKey(const Registry& reg);
// AES-256-GCM with a fresh 12-byte nonce: lower-case hex of nonce, ciphertext, tag.
std::string SealText(const std::string& bytes, const std::array<uint8_t, 32>& key);
// nullopt when the text is not such a result or was altered.
std::optional<std::string> OpenText(const std::string& hex, const std::array<uint8_t, 32>& key);

// ---- restore-driver configuration ----

struct TSentryConfig {
  std::string bytes;
  bool firstWritten = false;
};
// The whole "Sentry.cfg": header, then the file itself (flags 7), the first and
// the second path (flags 0x8010); paths are bytes, empty or over 259 bytes skipped.
TSentryConfig BuildSentryConfig(const std::string& cfgPath, const std::string& first, const std::string& second,
                                uint32_t tick);
// A non-zero number from the monotonic clock.
uint32_t SentryTick();

// ---- disk protection ----

// 0..4 by the fixed probes; programFiles may be empty (steps 1 to 3 skipped).
int DetectDiskProtection(const std::string& programFiles, const std::string& sysDir);
int DetectDiskProtection(const Registry& reg, const std::string& sysDir);
std::string DiskProtectionName(int32_t index);
// The path under `base` whose components match `rel`'s ignoring letter case; nullopt when none.
std::optional<std::string> FindIgnoringCase(const std::string& base, const std::string& rel);

// ---- processes ----

// True when a process's program file name (the base name of its executable, else
// of its first argument) equals `name`, letter case ignored.
bool IsProgramRunning(const std::string& name, const std::string& procDir = "/proc");

// ---- mail ----

struct TMail {
  std::string Address, Name, Subject, Body, Attachment;
};
// One plain address: no spaces, commas, "?", "&", "<", ">" or control bytes, one "@".
bool IsPlainAddress(const std::string& address);
// xdg-email's arguments (after the program name); nullopt when the address is refused.
std::optional<std::vector<std::string>> MailArguments(const TMail& mail);

// Runs a request in a session and waits for its exit status; nullopt when it
// could not be run. Tests record requests through it.
using TRunAndWait = std::function<std::optional<int>(const LaunchRequest&)>;
// The real one: the active console session's user, never root.
std::optional<int> RunInActiveSession(const LaunchRequest& req, std::string* error);
bool SendMail(const TMail& mail, const TRunAndWait& run, const std::string& program = "/usr/bin/xdg-email");

// Executes a plan as the caller's child and waits for it; nullopt when it could not start.
std::optional<int> RunPlanAndWait(const LaunchPlan& plan, std::string* error);

} // namespace ks::setup
