// TfraTimeRequests: the "Prośby o czas" list of a child's tab: the open
// requests (time asked, minutes, the child's message as plain text), the
// minutes to grant (editable), "Zgoda" and "Odmowa". And the badge that the
// main window puts on a child's picture while requests wait.
#pragma once

#include "console/uTimeRequests.h"

#include <QPixmap>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace ks::console {

class TdmMain;
class TfraChildInfoTabs;

// The picture with a red badge holding `count` in its top right corner; the
// picture itself when count is 0.
QPixmap WithRequestBadge(const QPixmap& picture, int count);

class TfraTimeRequests : public QWidget {
public:
  TfraTimeRequests(TCommandSender& sender, QWidget* parent = nullptr);

  // Shows the child's open requests of `today`.
  void SetChild(int32_t childId, int today);
  void Reload();

  QLabel *lblCaption = nullptr, *lblResult = nullptr;
  QTableWidget* lvRequests = nullptr;
  QSpinBox* edtMinutes = nullptr;
  QPushButton *btnGrant = nullptr, *btnRefuse = nullptr;
  TTimeRequestList& List() { return list_; }
  // Called after an answer went through (the main window refreshes its badges).
  std::function<void()> OnAnswered;

private:
  void SelectionChanged();
  void btnGrantClick();
  void btnRefuseClick();
  void Done(int32_t result);
  int32_t SelectedId() const;
  TTimeRequestList list_;
  int today_ = 0;
};

// Puts the "Prośby o czas" page beside a child's day pages and keeps the
// badges on the children's tab pictures up to date; the page is owned by the tabs.
TfraTimeRequests* AttachTimeRequests(TfraChildInfoTabs& tabs, TdmMain& dm);

} // namespace ks::console
