// The list of a child's blocked ports ("PortsToBlock"): port numbers separated by
// commas, kept trimmed, sorted as text and without repeats. The console's port
// frame and ksctl check and normalise a list with the same rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ks {

// Split at commas (empty pieces dropped), each piece trimmed, sorted as text,
// repeats dropped. A piece of blanks stays as an empty piece.
std::vector<std::string> PortPieces(const std::string& text);
std::string JoinPorts(const std::vector<std::string>& pieces);

// The first piece that is not a port number (no integer, or -1); nullopt when all are.
std::optional<std::string> FirstBadPort(const std::string& text);
// "Podana wartość "<piece>" nie jest poprawnym numerem portu!" (UTF-8).
std::string BadPortMessage(const std::string& piece);

// The stored list of a free list plus the ports of the three services checked;
// nullopt when the free list does not validate.
std::optional<std::string> PortListToStore(const std::string& freeList, bool email, bool ftp, bool nntp);

// A stored list taken apart for showing: the three services (mail is 110 or 25,
// FTP 21, news 119) and the remaining ports joined with commas.
struct TPortListView {
  bool Email = false, Ftp = false, Nntp = false;
  std::string Rest;
};
TPortListView SplitStoredPorts(const std::string& stored);

} // namespace ks
