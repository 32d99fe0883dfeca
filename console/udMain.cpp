/*
 * Holds the console's application object, its skins and its data module. The application catches
 * anything an event handler throws and shows its text through the message sink, deferring the box
 * when the event was a paint. The data module loads its picture lists and settings when made,
 * applies the saved skin, filters every application event for F1, and publishes itself in dmMain
 * until it is destroyed. A skin change goes from SetSkin into the settings and then to ApplySkin,
 * which replaces the application's style sheet.
 */
#include "console/udMain.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QKeyEvent>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QWidget>

#include <chrono>

// The pictures live in a static library: make sure they are registered.
static void InitConsoleResources() { Q_INIT_RESOURCE(console); }

namespace ks::console {

// Set by the data module's constructor and cleared by its destructor.
TdmMain* dmMain = nullptr;

void InitResources() { InitConsoleResources(); }

// ---------------------------------------------------------------- application

TKestrinApplication::TKestrinApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void TKestrinApplication::ShowException(bool deferred) {
  QString text;
  try {
    // Rethrowing the exception being handled lets one function tell std::exception from anything
    // else; outside a catch this would call std::terminate.
    throw;
  } catch (const std::exception& e) {
    text = QString::fromStdString(e.what());
  } catch (...) {
    text = QStringLiteral("Nieznany błąd");
  }
  if (deferred)
    QTimer::singleShot(0, qApp, [text] { ksui::messageSink().error(text); });
  else
    ksui::messageSink().error(text);
}

bool TKestrinApplication::notify(QObject* receiver, QEvent* e) {
  const bool painting = e->type() == QEvent::Paint;
  try {
    return QApplication::notify(receiver, e);
  } catch (...) {
    // Showing a box inside a paint would paint again; show it afterwards.
    ShowException(painting);
  }
  // An event whose handler threw counts as not handled.
  return false;
}

// ---------------------------------------------------------------- skins

QColor ToQColor(TRgb c) { return QColor(c.R, c.G, c.B); }

QString SkinStyleSheet(int skin) {
  // Skins outside 0..2 give an empty sheet.
  if (skin < 0 || skin > 2) return {};
  auto hex = [&](TColorType t) { return ToQColor(SkinColor(skin, t)).name(); };
  const QString face = hex(ctFace), inside = hex(ctInside), high = hex(ctHighlight);
  // Three looks: steel (grey, square), green (rounded buttons), ExOs (blue accents).
  static const char* button[] = {
      "QPushButton { background: qlineargradient(x1:0,y1:0,x2:0,y2:1, stop:0 #ffffff, stop:1 %1);"
      " border: 1px solid #8a8f99; padding: 3px; }",
      "QPushButton { background: qlineargradient(x1:0,y1:0,x2:0,y2:1, stop:0 #f4fbf2, stop:1 %1);"
      " border: 1px solid #4f7a55; border-radius: 6px; padding: 3px; }",
      "QPushButton { background: qlineargradient(x1:0,y1:0,x2:0,y2:1, stop:0 #ffffff, stop:1 #c9dcf2);"
      " border: 1px solid #3a6ea5; border-radius: 3px; padding: 3px; }"};
  QString css;
  css += QStringLiteral("QDialog, QMainWindow, QWidget#frmKestrinProgress, QMessageBox { background: %1; }").arg(face);
  // The face colour replaces the literal %1 by replace, not arg; the blue skin's text has no %1,
  // so its gradient stays fixed.
  css += QString::fromLatin1(button[skin]).replace(QStringLiteral("%1"), face);
  css += QStringLiteral("QPushButton:default { border-width: 2px; } QPushButton:hover { border-color: %1; }").arg(high);
  // Flat edit borders in every skin.
  css += QStringLiteral("QLineEdit, QSpinBox, QComboBox, QDateEdit, QTextEdit, QPlainTextEdit"
                        " { background: %1; border: 1px solid #7f7f7f; border-radius: 0px; padding: 2px; }")
             .arg(inside);
  // "Zapomniałem hasła..." reads as a link.
  css += QStringLiteral("QPushButton#btnForgot { border: none; background: transparent; color: #1a4f9c;"
                        " text-decoration: underline; padding: 0px; }");
  css += QStringLiteral("QLineEdit:read-only { background: %1; }").arg(face);
  // %1 is the inside colour and %2 the highlight colour.
  css += QStringLiteral("QProgressBar { border: 1px solid #7f7f7f; background: %1; text-align: center; }"
                        " QProgressBar::chunk { background: %2; }")
             .arg(inside, high);
  return css;
}

// ---------------------------------------------------------------- data module

namespace {

// Resource names run from name_0.png to name_(count-1).png, e.g. il16_0.png to il16_4.png for 5; a
// missing file leaves a null pixmap in its slot.
TImageList LoadList(const char* name, QSize size, int count) {
  // Registers the resources here because the lists are built in the member initialisers, before
  // the constructor body runs.
  InitConsoleResources();
  TImageList l;
  l.Size = size;
  for (int i = 0; i < count; ++i) l.Images.append(QPixmap(QStringLiteral(":/console/%1_%2.png").arg(name).arg(i)));
  return l;
}

} // namespace

TdmMain::TdmMain(TKsUserFile& users, TProgramStarter& starter, TCommandSender& sender, const std::string& exeDir,
                 const std::string& settingsFile)
    : il16(LoadList("il16", {16, 16}, 5)), il32(LoadList("il32", {32, 32}, 5)),
      il52x41(LoadList("il52x41", {52, 41}, 3)), ilChildren(LoadList("ilChildren", {52, 52}, 5)),
      ilMain(LoadList("ilMain", {24, 24}, 5)), users_(users), starter_(starter), exeDir_(exeDir), sender_(sender), busy_(sender),
      help_(starter, exeDir) {
  setObjectName(QStringLiteral("dmMain"));
  // The real clock is read here, at the edge, once.
  settings_ = std::make_unique<TKsHmSettings>(settingsFile, std::chrono::system_clock::now());
  // The saved skin goes into the application before any window is made; an out-of-range saved
  // value leaves the default look and skin_ at -1.
  ApplySkin(settings_->Skin);
  RefreshSimpleChild();
  // The filter sees every event of every object, which F1 handling needs.
  if (qApp) qApp->installEventFilter(this);
  dmMain = this;
}

TdmMain::~TdmMain() {
  // Clears the global only when it still points to this module, so a newer module stays published.
  if (dmMain == this) dmMain = nullptr;
  if (qApp) qApp->removeEventFilter(this);
}

void TdmMain::ApplySkin(int skin) {
  // Out-of-range values are dropped before saving, so nothing invalid is written.
  if (skin < 0 || skin > 2) return;
  skin_ = skin;
  if (qApp) qApp->setStyleSheet(SkinStyleSheet(skin));
}

void TdmMain::SetSkin(TSkin skin) {
  if (skin < 0 || skin > 2) return;
  // The key is saved before the look changes, so if saving throws the old skin stays.
  SaveSkin(*settings_, skin);
  ApplySkin(skin);
}

void TdmMain::ColorGrid(QAbstractItemView* grid) const {
  if (!grid) return;
  QPalette p = grid->palette();
  // Colours come from the current skin; a grid coloured earlier keeps its old colours after a skin
  // change.
  p.setColor(QPalette::Base, ToQColor(Color(ctInside)));
  p.setColor(QPalette::Highlight, ToQColor(Color(ctHighlight)));
  p.setColor(QPalette::HighlightedText, Qt::black);
  grid->setPalette(p);
  const QString header =
      QStringLiteral("QHeaderView::section { background: %1; }").arg(ToQColor(Color(ctFace)).name());
  // Only table and tree views have headers to colour; other views get the palette alone.
  if (auto* t = qobject_cast<QTableView*>(grid)) {
    t->horizontalHeader()->setStyleSheet(header);
    t->verticalHeader()->setStyleSheet(header);
  } else if (auto* tr = qobject_cast<QTreeView*>(grid)) {
    tr->header()->setStyleSheet(header);
  }
}

bool TdmMain::ShowForbiddenUrl(const QString& address) {
  return OpenForbiddenUrl(address.toStdString(), busy_, ksui::messageSink(), creds_, help_,
                          [] { QCoreApplication::processEvents(); });
}

bool TdmMain::eventFilter(QObject* watched, QEvent* e) {
  // F1 anywhere opens the topic of the active window.
  if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_F1 && watched->isWidgetType()) {
    QWidget* w = QApplication::activeWindow();
    if (!w) w = static_cast<QWidget*>(watched)->window();
    // The key must be sent to a widget of the active window, or of its own window when none is
    // active; the event is then consumed so help opens once.
    if (w && static_cast<QWidget*>(watched)->window() == w) {
      ShowHelp(w->objectName());
      return true;
    }
  }
  // Every other event goes on unchanged.
  return QObject::eventFilter(watched, e);
}

} // namespace ks::console
