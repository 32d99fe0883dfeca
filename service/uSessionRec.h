// The service's record of one login session: who is logged on there and the
// private copy of the profile active in it.
#pragma once

#include "Common/BWShareMem.h"
#include "Common/uUser.h"

#include <map>
#include <memory>
#include <string>

namespace ks {

struct TSessionRec {
  std::string AccountName; // the account last seen in the session; may be empty
  std::string Domain;
  std::unique_ptr<TKsUser> Profile; // none: the placeholder user is active
  // Download types of the profile: lower-case extension -> 1 deny, 2 allow.
  std::map<std::string, int> ExtRules;
  // The tray channel block made for the session on the tray's request.
  std::unique_ptr<TBWShareMemServer> TrayServer;

  TKsUser& ActiveProfile() const { return Profile ? *Profile : NoUser(); }
};

} // namespace ks
