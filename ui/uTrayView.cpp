/*
 * Backs the tray view interface with QSystemTrayIcon and QMenu, passing menu choices and icon
 * activity to the onItem and onActivity callbacks. It also lets the recording fake choose items
 * the way a user could.
 */
#include "ui/uTrayView.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

namespace ksui {

// The menu is owned here through the unique pointer, because the tray icon does not take ownership
// of its context menu.
TSystemTrayView::TSystemTrayView(QObject* parent) : QObject(parent), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName("pmTray");
  menu_->setAccessibleName("pmTray");
  menu_->setToolTipsVisible(true);
  icon_ = new QSystemTrayIcon(this);
  icon_->setContextMenu(menu_.get());
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] {
    if (onActivity) onActivity();
  });
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) {
    if (onActivity) onActivity();
  });
  showWhenPossible();
}

TSystemTrayView::~TSystemTrayView() = default;

void TSystemTrayView::showWhenPossible() {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    icon_->show();
    return;
  }
  // The check runs again every five seconds; the timer is tied to this object and stops with it.
  QTimer::singleShot(5000, this, [this] { showWhenPossible(); });
}

void TSystemTrayView::setIcon(const QIcon& icon) { icon_->setIcon(icon); }

void TSystemTrayView::setHint(const QString& hint) { icon_->setToolTip(hint); }

void TSystemTrayView::setItems(const std::vector<TTrayViewItem>& items) {
  menu_->clear();
  for (const TTrayViewItem& it : items) {
    QAction* a = it.caption == "-" ? menu_->addSeparator() : menu_->addAction(it.caption);
    a->setObjectName(it.name);
    a->setToolTip(it.hint);
    a->setStatusTip(it.hint);
    // An item is checkable only when it is checked.
    a->setCheckable(it.checked);
    a->setChecked(it.checked);
    a->setEnabled(it.enabled);
    a->setVisible(it.visible);
    const QString name = it.name;
    connect(a, &QAction::triggered, this, [this, name] {
      if (onItem) onItem(name);
    });
  }
}

bool TRecordingTrayView::choose(const QString& name) {
  for (const auto& it : items)
    if (it.name == name) {
      // Only the first item with the name counts; a hidden, disabled or separator item returns
      // false without calling onItem.
      if (!it.visible || !it.enabled || it.caption == "-") return false;
      if (onItem) onItem(name);
      return true;
    }
  return false;
}

} // namespace ksui
