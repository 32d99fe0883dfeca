// Information messages: the HTML pages the update server leaves in
// UpdateDir + "InfoMsgs", "a-*.htm" for parents and "u-*.htm" for children.
// Marking one read renames it out of the masks' way and remembers its name
// (InfoMsgsLastFile), which goes back to the server with the next update.
//
// The messages and the settings belong to root and group kestrin, so a child's
// viewer cannot mark a message itself: it asks the service (command 14), which
// marks only a message inside the folder and a parents' one only for a parent.
#pragma once

#include <string>
#include <vector>

namespace ks {

// UpdateDir + "InfoMsgs/".
std::string InfoMsgsDir();
// "a-*.htm" for parents, "u-*.htm" for children.
std::string InfoMsgMask(bool admin);
// The waiting messages of the folder and its subfolders, in the order the viewer
// takes them (breadth-first, each folder by name).
std::vector<std::string> WaitingInfoMsgs(const std::string& folder, bool admin);

// The name a message takes once read: ".htm" becomes "._htm" in the file name
// (not in its folders), letter case ignored and kept: "U-1.HTM" -> "U-1._HTM".
std::string InfoMsgReadName(const std::string& path);

// Marks a message read with the caller's own rights: deletes a file that already
// has the new name, renames the message and stores its former name (without
// folder) as InfoMsgsLastFile, rewriting only that key of the settings file
// (settingsFile; empty: the installation's). False with *error on failure.
bool MarkInfoMsgRead(const std::string& path, const std::string& settingsFile = {}, std::string* error = nullptr);

// Whether the caller may mark the message itself: it can change the settings
// file and the message's folder.
bool MayMarkInfoMsgRead(const std::string& path, const std::string& settingsFile = {});

// The service's check and mark (command 14): the path must lie inside `infoDir`
// (no "..", no link on the way or at the end), be a regular file and match one
// of the masks; a parents' message needs `parentsAllowed`. Everything is done
// relative to the opened folders, so nothing is followed out of the folder.
bool MarkInfoMsgReadChecked(const std::string& path, const std::string& infoDir, bool parentsAllowed,
                            const std::string& settingsFile = {}, std::string* error = nullptr);

// Marks read with the caller's own rights where it may, else through the
// service. True when the message was marked.
bool MarkInfoMsgReadSomehow(const std::string& path, std::string* error = nullptr);

// Command 14 of the command channel: the path as a zero-terminated Windows-1250
// text in the data area. True when the service answered 1.
bool SendMarkInfoMsgRead(const std::string& path);

} // namespace ks
