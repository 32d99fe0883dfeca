// The tray's pictures, drawn in code: two icon sets (index 0: nobody or a
// child, 1: a parent) and two logos, one of each for the home editions (0, 1)
// and one for the others.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace ks {

// The icon set of an edition: 0 for editions 0 and 1, else 1.
inline int IconSetOfEdition(int edition) { return edition <= 1 ? 0 : 1; }
QIcon TrayIcon(int set, int index);
QPixmap TrayLogo(int set);

} // namespace ks
