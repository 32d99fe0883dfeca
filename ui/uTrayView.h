// The tray icon with its popup menu, behind an interface so that the program's
// logic runs with a recording fake in tests (and without a tray area at all).
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QMenu;
class QSystemTrayIcon;
class QAction;

namespace ksui {

struct TTrayViewItem {
  QString name;    // the item's own name, given back when it is chosen
  QString caption; // "-" makes a separator
  QString hint;    // shown as the item's tooltip
  bool checked = false, enabled = true, visible = true;
};

class TTrayView {
public:
  virtual ~TTrayView() = default;
  virtual void setIcon(const QIcon& icon) = 0;
  virtual void setHint(const QString& hint) = 0;
  // Replaces the menu's items, in order.
  virtual void setItems(const std::vector<TTrayViewItem>& items) = 0;
  // Called with an item's name when the user chooses it.
  std::function<void(const QString& name)> onItem;
  // Called when the child turns to the icon (its menu opens, it is clicked):
  // tray icons report no mouse movement here, so this stands for it.
  std::function<void()> onActivity;
};

// QSystemTrayIcon and QMenu. Without a tray area the icon waits, checked
// every few seconds, and appears once a tray area does; the menu works meanwhile.
class TSystemTrayView : public QObject, public TTrayView {
  Q_OBJECT
public:
  explicit TSystemTrayView(QObject* parent = nullptr);
  ~TSystemTrayView() override;
  void setIcon(const QIcon& icon) override;
  void setHint(const QString& hint) override;
  void setItems(const std::vector<TTrayViewItem>& items) override;
  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_; }

private:
  void showWhenPossible();
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_ = nullptr;
};

// Records what the program shows; tests choose items with choose().
class TRecordingTrayView : public TTrayView {
public:
  void setIcon(const QIcon& icon) override {
    this->icon = icon;
    ++iconChanges;
  }
  void setHint(const QString& h) override { hint = h; }
  void setItems(const std::vector<TTrayViewItem>& i) override { items = i; }
  // Chooses an item as the user would: nothing for a hidden or disabled one.
  bool choose(const QString& name);

  QIcon icon;
  int iconChanges = 0;
  QString hint;
  std::vector<TTrayViewItem> items;
};

} // namespace ksui
