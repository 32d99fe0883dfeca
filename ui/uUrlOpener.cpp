/*
 * Turns list or page text into a browser address and hands it to xdg-open, or records it in tests.
 * urlOpener() returns whichever opener setUrlOpener() installed last.
 */
#include "ui/uUrlOpener.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

#include <cstdio>

namespace ksui {

namespace {

void logLine(const QString& text) {
  std::fprintf(stderr, "%s\n", text.toUtf8().constData());
  std::fflush(stderr);
}

TUrlOpener* gOpener = nullptr;

} // namespace

QString browserAddress(const QString& address) {
  QString a = address.trimmed();
  if (a.isEmpty()) return {};
  for (QChar c : a)
    if (c.isSpace() || c.category() == QChar::Other_Control) return {};
  static const QRegularExpression scheme(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):"));
  auto m = scheme.match(a);
  // "host:port/..." looks like a scheme to the pattern; only a port number follows such a colon.
  static const QRegularExpression hostPort(QStringLiteral("^[^:/?#]+:[0-9]+([/?#]|$)"));
  if (m.hasMatch() && !hostPort.match(a).hasMatch()) {
    QString s = m.captured(1).toLower();
    // Other schemes, such as mailto or file, are refused; the scheme is compared in lower case.
    if (s != QLatin1String("http") && s != QLatin1String("https")) return {};
    QUrl url(a, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return {};
    return a;
  }
  // No scheme: a host name as the parents' lists store it ("www.przyklad.pl").
  static const QRegularExpression host(
      QStringLiteral("^[\\w-]+(\\.[\\w-]+)*\\.([^\\W\\d_]{2,63})(:[0-9]{1,5})?([/?#].*)?$"),
      QRegularExpression::UseUnicodePropertiesOption);
  auto h = host.match(a);
  if (!h.hasMatch() || a.startsWith(QLatin1Char('-'))) return {};
  // A desktop entry's name is no host, even if it looks like one.
  if (h.captured(2).compare(QLatin1String("desktop"), Qt::CaseInsensitive) == 0) return {};
  QUrl url(QStringLiteral("http://") + a, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return {};
  return QStringLiteral("http://") + a;
}

bool TXdgUrlOpener::open(const QString& address) {
  QString target = browserAddress(address);
  if (target.isEmpty()) {
    logLine(QStringLiteral("Odrzucono adres (tylko http i https): ") + address);
    return false;
  }
  QString xdg = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (xdg.isEmpty()) {
    logLine(QStringLiteral("Brak programu xdg-open; nie otwarto adresu ") + target);
    return false;
  }
  return QProcess::startDetached(xdg, {target});
}

bool TRecordingUrlOpener::open(const QString& address) {
  QString target = browserAddress(address);
  (target.isEmpty() ? refused : opened).append(target.isEmpty() ? address : target);
  return !target.isEmpty();
}

TUrlOpener& urlOpener() {
  static TXdgUrlOpener xdg;
  // An installed opener is not owned here, so it must outlive its use; the xdg-open opener is made
  // on the first call.
  return gOpener ? *gOpener : xdg;
}

void setUrlOpener(TUrlOpener* opener) { gOpener = opener; }

} // namespace ksui
