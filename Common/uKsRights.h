// Rights at rest: the owner, group and mode of every folder and file of an
// installation, the installation's own password key, and moving files written
// with the old built-in key over to it.
#pragma once

#include "Common/uKsCommon.h"
#include "platform/FileUtil.h"

#include <string>

namespace ks {

// Gives the installation's folders and files their rights: data root:group 0664 in
// 2775 folders; Update/ 2771 with files 0660, except Update/InfoMsgs/ (2775, 0664);
// Log/ScrShoot/ 3773; visit logs 0640 and day records 0644; the private hive 2750/0640;
// <root>/run/kestrin/ 2775. Folders that are missing are created. Errors on single
// files are skipped; returns false when any right could not be given.
bool ApplyInstallationRights(const TDirectorySet& dirs, gid_t gid);

// Makes sure the installation has a key of its own: finishes a move that was cut
// short, or creates a key and moves users.dat and the settings' ProxyPassword over
// to it. Each file is replaced whole; the hive records the old key until every file
// is moved, and a staged file beside its target marks one not yet moved, so a
// program killed at any point leaves files that the next run finishes moving.
// Returns true when a key was created. Throws EKsError.
bool EnsurePasswordKey(const TDirectorySet& dirs, gid_t gid);

// The name a file moved to the new key is staged under until it replaces the file.
std::string StagedRekeyName(const std::string& target);

// Removes temporary files of saves (kTempSuffix) older than a day in the
// installation's folders; returns how many went.
int RemoveStaleSaveFiles(const TDirectorySet& dirs);

// Whether the caller may change `path` (an existing file, or a new one in its folder).
bool MayWrite(const std::string& path);
// The one-line refusal for a file the caller may not change.
std::string NoWriteRightMessage(const std::string& path);

} // namespace ks
