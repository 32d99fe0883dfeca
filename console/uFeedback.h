// The feedback window's work apart from the window: the system-information
// text, the clipboard text and handing the message to the mail program through
// xdg-email in the console's session.
#pragma once

#include "Common/uSystemInfo.h"
#include "console/uConsoleLogic.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ks::console {

inline const char* const kMailSentText =
    "Wiadomość została umieszczona w skrzynce nadawczej Twojego domyślnego programu pocztowego.";
inline const char* const kMailFailedText = "Wystąpił niespodziewany błąd - może nie masz domyślnego programu "
                                           "pocztowego? Skopiuj tekst i wyślij go samodzielnie.";
inline const char* const kSupportMailDefault = "pomoc@kestrin.localhost";
inline constexpr std::chrono::seconds kMailWait{30};

// Subject line, the message's lines and, when given, the system information's lines.
std::string FeedbackClipboardText(const std::string& subject, const std::string& body,
                                  const std::optional<std::string>& sysInfo);

// The first executable `name` on `path` (a PATH value); nullopt when none.
std::optional<std::string> FindOnPath(const std::string& name, const std::string& path);

// The xdg-email arguments: subject, body, the attachment when given, the recipient.
std::vector<std::string> MailArguments(const std::string& to, const std::string& subject, const std::string& body,
                                       const std::optional<std::string>& attachment);

// Hands the message to the mail program; true only when xdg-email ended with 0.
// `xdgEmail` nullopt: the program is missing.
bool SendFeedbackMail(TProgramStarter& starter, const std::optional<std::string>& xdgEmail, const std::string& to,
                      const std::string& subject, const std::string& body,
                      const std::optional<std::string>& attachment);

// xdg-email returns before the mail program has read the attachment, so the file
// stays until the console ends.
void RemoveAtExit(const std::string& path);
void RemoveNotedFiles();

} // namespace ks::console

namespace ks::console {

// The about box's details: "Wersja: %s \r\nOstatnia aktualizacja: %s\r\n%s\r\n" with
// the version, the update date as dd.MM.yyyy ("brak" when 0) and an empty line.
std::string AboutDetailsText(const std::string& version, double updateLastDate);

} // namespace ks::console
