// The decisions of "Opcje programu", apart from its window: opening a parent's
// address, the proxy port, the free-space text and the screenshot estimate, the
// tray's purge message, the password change and what OK writes.
#pragma once

#include "Common/uAppSettings.h"
#include "Common/uDBFiles.h"
#include "console/uConsoleLogic.h"
#include "platform/DateTime.h"
#include "platform/Sessions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksui {
class TMessageSink;
}

namespace ks::console {

inline const char* const kDeleteAddressText = "Czy usunąć zaznaczony adres?";
inline const char* const kListRefusedText =
    "Serwis systemowy Kestrina nie przyjął nowej listy stron. Sprawdź czy serwis jest uruchomiony i zatwierdź "
    "opcje ponownie.";
inline const char* const kPasswordEmptyText = "Hasło nie zostało wpisane.";
inline const char* const kPasswordShortText = "Hasło musi mieć przynajmniej 5 znaków.";
inline const char* const kPasswordDifferText = "Hasła nie są identyczne, wpisz je jeszcze raz.";
inline const char* const kPasswordChangedText = "Hasło dostępu do programu Kestrin zostało zmienione.";
inline constexpr int kPasswordMinLength = 5;

// The address a list row opens: one starting with "www" or "http" (any letter
// case) as it is, any other with "www." in front.
std::string UserSiteAddress(const std::string& url);

// The proxy port as stored: the trimmed text when it is a whole number (an
// optional leading "-"), else -1.
int32_t ProxyPortFromText(const std::string& text);
// The port field's text: empty for a negative port.
std::string ProxyPortText(int32_t port);

// "Wolnego miejsca na dysku: %s" of `freeKb` kilobytes: "%d KB", from 1024 KB
// "%.1f MB", from 1024 MB "%.1f  GB", with a decimal comma.
std::string FreeSpaceText(uint64_t freeKb);
// The free kilobytes of the file system holding `path`, or of its nearest
// existing parent folder; nullopt when none can be asked.
std::optional<uint64_t> FreeSpaceKb(const std::string& path);

// How long the screenshots last: p percent of a W x H screen, `limitMb`
// megabytes, one shot every `frequency` minutes.
struct TScreenshotEstimate {
  double KbPerShot = 0; // k
  int64_t Count = 0;    // n
  int64_t Hours = 0;
};
TScreenshotEstimate EstimateScreenshots(int percent, int width, int height, int64_t limitMb, int frequency);
// The share of the screen's area, round(p x p / 100).
int AreaPercent(int percent);
std::string KeepHoursText(int64_t hours);  // the rich label's markup
std::string AreaPercentText(int percent);  // "%d%% wielkości ekranu"

// Tells the tray of the console's session to forget what it cached for an
// address (tray-channel command 3).
class TTrayPurger {
public:
  virtual ~TTrayPurger() = default;
  virtual void Purge(const std::string& url) = 0;
};

// The real tray channel of one session; a missing tray is no error.
class TSessionTrayPurger : public TTrayPurger {
public:
  explicit TSessionTrayPurger(std::optional<SessionId> session) : session_(session) {}
  void Purge(const std::string& url) override;

private:
  std::optional<SessionId> session_;
};
// The session the running console serves (see ConsoleSession).
std::optional<SessionId> OwnConsoleSession();

// "Potwierdzam zmianę": the three refusals as warnings; else the parent's new
// password saved (EWriteError when users.dat cannot be written), the console's
// held password replaced, the information box, then command 4.
enum class TPasswordChange { Empty, TooShort, Different, Changed };
TPasswordChange ChangeParentPassword(TKsUserFile& users, TParentCredentials& creds, TCommandSender& sender,
                                     ksui::TMessageSink& sink, const std::string& first, const std::string& second);

// What the dialog edits besides the settings object.
struct TOptionsLists {
  std::vector<TMemEntry> Allowed, Denied;
  std::vector<TAppRule> Apps;
  bool UrlsChanged = false, AppsChanged = false;
};
// Reads both address lists and the application list from DbDir (missing files
// give empty lists; rules whose state cannot be read are left out).
TOptionsLists LoadOptionsLists();

// The keys the dialog edits; OK writes these alone, so keys that other programs
// wrote meanwhile stay.
const std::vector<std::string>& OptionsKeys();

struct TOptionsSaveEnv {
  TKsHmSettings& Settings;
  TParentCredentials& Creds;
  TCommandSender& Sender;
  ksui::TMessageSink& Sink;
  std::string EnginePath; // empty: ExeDir + the engine's file name
  SysTime Now;
};
// OK: the address lists (saved, compiled into the update copy of the user list,
// command 9), the dialog's settings keys, the application list. EWriteError
// when a file cannot be written: the caller keeps the dialog open.
void SaveOptions(const TOptionsLists& lists, TOptionsSaveEnv& env);

} // namespace ks::console
