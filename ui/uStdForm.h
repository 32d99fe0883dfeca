// The dialog base of the desktop programs: a caller-given parameter value read by
// index, an overridable PrepareShow step, actClose (Alt+F4), the suite's font,
// screen-centred without title-bar buttons, and showing modally so that the
// form is always freed. Header only, so that every program takes it without
// another library.
//
//   if (ksui::ShowFormModal<TfrmOptions>(QVariant(childId))) ...
#pragma once

#include "Common/KsError.h"
#include "platform/Registry.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QVariant>

#include <memory>

namespace ksui {

// Arial 13 px; fontconfig maps Arial to Liberation Sans where Arial is missing.
inline QFont StdFormFont() {
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(13);
  return f;
}

class T_frmStdForm : public QDialog {
public:
  explicit T_frmStdForm(QWidget* parent = nullptr) : QDialog(parent) {
    setFont(StdFormFont());
    // A dialog frame with a title and no buttons in its title bar.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    actClose = new QAction(QStringLiteral("Zamknij"), this);
    actClose->setObjectName(QStringLiteral("actClose"));
    actClose->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    addAction(actClose);
    QObject::connect(actClose, &QAction::triggered, this, [this] { close(); });
  }

  // The parameter value: a single value (index 0) or a QVariantList.
  void SetParam(const QVariant& v) { param_ = v; }
  const QVariant& Param() const { return param_; }

  QString GetParamString(int index) const {
    QVariant v = ParamAt(index);
    if (v.typeId() != QMetaType::QString) throw ks::EInternalError("GZV4", "GetParamString error");
    return v.toString();
  }
  int GetParamInteger(int index) const {
    QVariant v = ParamAt(index);
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort: return v.toInt();
    default: throw ks::EInternalError("GZV6", "GetParamInteger error");
    }
  }
  bool GetParamBoolean(int index) const {
    QVariant v = ParamAt(index);
    if (v.typeId() != QMetaType::Bool) throw ks::EInternalError("GZV7", "GetParamBoolean error");
    return v.toBool();
  }

  // Fills the form before it shows; false: the form is not shown.
  virtual bool PrepareShow() { return true; }

  // Centres the form on the screen it shows on.
  void CenterOnScreen() {
    adjustSize();
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    QRect r = s->availableGeometry();
    move(r.center() - QPoint(width() / 2, height() / 2));
  }

  QAction* actClose = nullptr;

  // The window-placement store: the position only, per form (its object name) in
  // the account's registry under kPlacementKey; off unless a form turns it on.
  bool StorePlacement = false;
  static inline const char* const kPlacementKey = "Software\\Kestrin\\Placement\\";

protected:
  void showEvent(QShowEvent* e) override {
    if (!centered_) {
      centered_ = true;
      CenterOnScreen();
      if (StorePlacement) RestorePlacement();
    }
    QDialog::showEvent(e);
  }
  void hideEvent(QHideEvent* e) override {
    if (StorePlacement) SavePlacement();
    QDialog::hideEvent(e);
  }

  void RestorePlacement() {
    try {
      ks::Registry reg;
      std::string key = kPlacementKey + objectName().toStdString();
      auto left = reg.read(ks::Hive::CurrentUser, key, "Left");
      auto top = reg.read(ks::Hive::CurrentUser, key, "Top");
      if (left && top) move(std::stoi(*left), std::stoi(*top));
    } catch (...) {
      // A damaged or unreadable store leaves the form centred.
    }
  }
  void SavePlacement() {
    try {
      ks::Registry reg;
      std::string key = kPlacementKey + objectName().toStdString();
      reg.write(ks::Hive::CurrentUser, key, "Left", std::to_string(pos().x()));
      reg.write(ks::Hive::CurrentUser, key, "Top", std::to_string(pos().y()));
    } catch (...) {
      // The position is a convenience: a store that cannot be written is skipped.
    }
  }

private:
  QVariant ParamAt(int index) const {
    if (param_.typeId() == QMetaType::QVariantList) {
      QVariantList l = param_.toList();
      if (index < 0 || index >= l.size()) throw ks::EInternalError("GZV2", "ParamIndex out of bound");
      return l.at(index);
    }
    if (index != 0) throw ks::EInternalError("GZV2", "ParamIndex out of bound");
    return param_;
  }

  QVariant param_;
  bool centered_ = false;
};

// Creates the form, runs PrepareShow and shows it modally; the form is freed in
// every case. True when it ended with OK.
template <class TForm, class... Args> bool ShowFormModal(Args&&... args) {
  std::unique_ptr<TForm> f(new TForm(std::forward<Args>(args)...));
  if (!f->PrepareShow()) return false;
  return f->exec() == QDialog::Accepted;
}

// The same, with the parameter value stored in the form first.
template <class TForm, class... Args> bool ShowFormModalWith(const QVariant& param, Args&&... args) {
  std::unique_ptr<TForm> f(new TForm(std::forward<Args>(args)...));
  f->SetParam(param);
  if (!f->PrepareShow()) return false;
  return f->exec() == QDialog::Accepted;
}

} // namespace ksui
