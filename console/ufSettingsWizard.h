// "Czarodziej ustawień": up to four children, their names and passwords, for each
// child the blocked categories, download types and time limits, then the choice
// of automatic updates; "Ok" replaces the children of the user database.
#pragma once

#include "console/_ufStdWizardForm.h"
#include "console/uSettingsWizardLogic.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QToolButton>

#include <array>

namespace ks::console {

class TfraContentRestrictions;
class TfraAccessTime;

class TfrmSettingsWizard : public T_frmStdWizardForm {
public:
  // `defaultWord` empty: a fresh word from the system's random source.
  TfrmSettingsWizard(TKsUserFile& users, TKsHmSettings& settings, TCommandSender& sender, QWidget* parent = nullptr,
                     const std::string& defaultWord = {});

  // Opening: the slots from the database (asking at a fifth child), the rows,
  // the number of children and child 1.
  bool PrepareShow() override;

  int Children() const { return children_; }
  int CurrentChild() const { return currentChild_; }
  bool UpdateChoice() const { return updates_; }
  const TWizardSlots& Slots() const { return slots_; }
  const std::string& DefaultWord() const { return word_; }

  // Page 0's up/down control and the number it applies (1..4; above 4 the hint).
  void ChildCountUp();
  void ChildCountDown();
  void SetChildCount(int value);

  QStackedWidget* nbPages;
  QWidget *tsChildCount, *tsChildName, *tsChildNames, *tsContent, *tsDownloads, *tsTime, *tsUpdates, *tsEnd;
  QLineEdit* edtChildCount;
  QToolButton *btnChildCountUp, *btnChildCountDown;
  QLabel* lblChildCountHint;
  QLineEdit* edtChildName;
  std::array<QLabel*, kWizardSlots> lblRowNo{};
  std::array<QLineEdit*, kWizardSlots> edtName{};
  std::array<QLineEdit*, kWizardSlots> edtPassword{};
  std::array<QLabel*, kWizardSlots> lblDefault{};
  QLabel *lblChildName3, *lblChildName4, *lblChildName5;
  TfraContentRestrictions* fraContentRestrictions;
  QCheckBox *chbBlockExe, *chbBlockDocs;
  TfraAccessTime* fraAccessTime;
  QRadioButton *rbUpdateYes, *rbUpdateNo;
  QLabel* lblEnd;

protected:
  void PageEntered(int page) override;
  void LeavePageForward(int page, bool& ok) override;
  void ChooseNextPage(int current, int& target) override;
  void Finish(bool& ok) override;

private:
  void RefreshRows();
  void UpdateDefaultMarks();
  void ShowChild(int n);
  void DownloadBoxClick(QCheckBox* box, uint8_t code);
  TWizardRows ReadRows() const;

  TKsUserFile& users_;
  TKsHmSettings& settings_;
  TCommandSender& sender_;
  std::string word_;
  TWizardSlots slots_;
  int children_ = 1;
  int currentChild_ = 1;
  bool updates_ = true;
  bool loading_ = false;
};

} // namespace ks::console
