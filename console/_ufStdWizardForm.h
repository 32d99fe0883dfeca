// The wizard form: pages in the form's first stacked widget, "Poprzednia",
// "Następna", "Zamknij" and "Start", a page label and a step label, and a column
// of numbered step buttons. Descendants fill the pages and override the steps
// PageEntered, LeavePageForward, ChooseNextPage and Finish.
#pragma once

#include "ui/uStdForm.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>

#include <array>
#include <functional>

namespace ks::console {

// Ten numbered step buttons made from a form's first step button "1": the others
// take its size, look and click handler and stand 5 pixels apart below it. For
// the current step s they show ((s - 1) / 10) * 10 + 1 .. + 10, each only up to
// the total; earlier steps raised, the current one pressed, later ones flat.
class TProgresButtons {
public:
  static constexpr int kCount = 10;
  // `onClick` receives the number the clicked button shows.
  TProgresButtons(QPushButton* first, std::function<void(int number)> onClick);

  void SetTotal(int total);
  int Total() const { return total_; }
  // 1-based, clamped to 1..total.
  void SetCurrent(int step);
  int Current() const { return current_; }

  QPushButton* Button(int i) const { return buttons_[static_cast<size_t>(i)]; }
  // The number button i shows now.
  int Number(int i) const;
  // Raised (done), pressed (current) or flat (to come); empty when hidden.
  enum class TState { Done, Current, Later, Hidden };
  TState State(int i) const;

private:
  void Arrange();
  std::array<QPushButton*, kCount> buttons_{};
  int total_ = 1;
  int current_ = 1;
};

class T_frmStdWizardForm : public ksui::T_frmStdForm {
public:
  explicit T_frmStdWizardForm(QWidget* parent = nullptr);
  ~T_frmStdWizardForm() override;

  // Finds the page container (the form's first stacked widget; EInternalError
  // "KJN37" without one) and shows page 0.
  void StartWizard();

  // Asks for page `requested` as "Następna" and "Poprzednia" do.
  void GoToPage(int requested);
  void GoNext() { GoToPage(CurrentPage() + 1); }
  void GoBack() { GoToPage(CurrentPage() - 1); }
  int CurrentPage() const { return page_; }
  int PageCount() const { return pages_ ? pages_->count() : 0; }
  QStackedWidget* Pages() const { return pages_; }

  // Where the descendant puts its stacked widget of pages.
  QWidget* pnlClient = nullptr;
  QWidget* pnlSteps = nullptr;
  QPushButton* btnStep1 = nullptr;
  QLabel* lblStep = nullptr; // the page's caption
  QLabel* lblPage = nullptr; // "strona %d z %d"
  QPushButton *btnHelp, *btnPrev, *btnNext, *btnClose, *btnStart;
  TProgresButtons* Steps() const { return steps_; }

protected:
  virtual void PageEntered(int page) { (void)page; }
  virtual void LeavePageForward(int page, bool& ok) { (void)page, (void)ok; }
  virtual void ChooseNextPage(int current, int& target) { (void)current, (void)target; }
  virtual void Finish(bool& ok) { ok = true; }
  virtual void btnHelpClick();

private:
  void ShowPage(int page);
  void StepClick(int number);

  QStackedWidget* pages_ = nullptr;
  int page_ = 0;
  TProgresButtons* steps_ = nullptr;
};

// A page's caption: the title of its widget.
inline QString PageCaption(QWidget* page) { return page ? page->windowTitle() : QString(); }

} // namespace ks::console
