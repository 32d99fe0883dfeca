/*
 * Builds a wizard dialog with a column of step buttons, a caption over a client area, and a row of
 * navigation buttons, and moves between the pages of a stacked widget. TProgresButtons clones the
 * form's first step button into a column of ten and relabels them in blocks of ten around the
 * current step. Page changes go through GoToPage, which asks LeavePageForward before a forward
 * move, moves the step counter by one and lets ChooseNextPage redirect the target. ShowPage then
 * sets the labels and buttons and calls PageEntered. StartWizard must run once the pages exist,
 * because GoToPage does nothing while pages_ is unset.
 */
#include "console/_ufStdWizardForm.h"

#include "Common/KsError.h"
#include "console/udMain.h"
#include "console/ufStdDlg.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace ks::console {

// ---------------------------------------------------------------- step buttons

TProgresButtons::TProgresButtons(QPushButton* first, std::function<void(int)> onClick) {
  buttons_[0] = first;
  // The clones get the first button's parent, so they sit in the same panel.
  QWidget* parent = first->parentWidget();
  for (int i = 1; i < kCount; ++i) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QStringLiteral("btnStep%1").arg(i + 1));
    b->setFont(first->font());
    b->setStyleSheet(first->styleSheet());
    b->setFocusPolicy(first->focusPolicy());
    b->setAutoDefault(false);
    // Each clone sits one button height plus 5 px lower. With the form's 30 px buttons the offsets
    // are 0, 35, 70 and so on.
    b->setGeometry(first->x(), first->y() + i * (first->height() + 5), first->width(), first->height());
    buttons_[static_cast<size_t>(i)] = b;
  }
  for (int i = 0; i < kCount; ++i)
    QObject::connect(buttons_[static_cast<size_t>(i)], &QPushButton::clicked, first,
                     [this, i, onClick] { onClick(Number(i)); });
  Arrange();
}

void TProgresButtons::SetTotal(int total) {
  // The total is at least 1, and the current step is clamped again so it never exceeds a smaller
  // new total.
  total_ = std::max(1, total);
  current_ = std::clamp(current_, 1, total_);
  Arrange();
}

void TProgresButtons::SetCurrent(int step) {
  current_ = std::clamp(step, 1, total_);
  Arrange();
}

// Buttons show the block of ten that holds the current step. For example, current 23 gives (22 /
// 10) * 10 + 1 = 21, so the buttons read 21..30.
int TProgresButtons::Number(int i) const { return (current_ - 1) / kCount * kCount + 1 + i; }

TProgresButtons::TState TProgresButtons::State(int i) const {
  const int n = Number(i);
  if (n > total_) return TState::Hidden;
  if (n < current_) return TState::Done;
  return n == current_ ? TState::Current : TState::Later;
}

void TProgresButtons::Arrange() {
  for (int i = 0; i < kCount; ++i) {
    QPushButton* b = buttons_[static_cast<size_t>(i)];
    const int n = Number(i);
    b->setText(QString::number(n));
    b->setAccessibleName(b->text());
    const TState s = State(i);
    b->setVisible(s != TState::Hidden);
    // Only the current step is checkable, so it alone shows pressed. Clicking any other button
    // cannot leave it toggled.
    b->setCheckable(s == TState::Current);
    b->setChecked(s == TState::Current);
    b->setFlat(s == TState::Later);
    // Style sheets of the skins give every button one look; the step's state needs its own.
    b->setStyleSheet(s == TState::Done      ? QStringLiteral("QPushButton { border: 2px outset #a0a0a0; }")
                     : s == TState::Current ? QStringLiteral("QPushButton { border: 2px inset #606060; "
                                                             "background: #c8d8f0; font-weight: bold; }")
                                            : QStringLiteral("QPushButton { border: 1px solid transparent; "
                                                             "background: transparent; color: #707070; }"));
    // A hidden button also gets the "later" description, but it is not visible.
    b->setAccessibleDescription(s == TState::Done      ? QStringLiteral("krok wykonany")
                                : s == TState::Current ? QStringLiteral("krok bieżący")
                                                       : QStringLiteral("krok następny"));
  }
}

// ---------------------------------------------------------------- the form

namespace {

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  // autoDefault is off, so a focused button does not take the Enter key as the dialog's default
  // button.
  b->setMinimumSize(100, 30);
  b->setAutoDefault(false);
  SetAccessible(b, caption);
  return b;
}

} // namespace

T_frmStdWizardForm::T_frmStdWizardForm(QWidget* parent) : T_frmStdForm(parent) {
  auto* outer = new QVBoxLayout(this);
  auto* body = new QHBoxLayout;
  outer->addLayout(body, 1);

  pnlSteps = new QWidget(this);
  pnlSteps->setObjectName(QStringLiteral("pnlSteps"));
  SetAccessible(pnlSteps, QStringLiteral("Kroki"));
  btnStep1 = new QPushButton(QStringLiteral("1"), pnlSteps);
  btnStep1->setObjectName(QStringLiteral("btnStep1"));
  btnStep1->setAutoDefault(false);
  // The clones copy this focus policy, so none of the step buttons takes keyboard focus.
  btnStep1->setFocusPolicy(Qt::NoFocus);
  btnStep1->setGeometry(6, 6, 30, 30);
  // The panel fits ten 30 px buttons at a 35 px pitch below a 6 px margin: 6 + 10 * 35 = 356 px
  // high.
  pnlSteps->setFixedSize(42, 6 + TProgresButtons::kCount * 35);
  body->addWidget(pnlSteps, 0, Qt::AlignTop);

  auto* right = new QVBoxLayout;
  lblStep = new QLabel(this);
  lblStep->setObjectName(QStringLiteral("lblStep"));
  QFont f = lblStep->font();
  f.setBold(true);
  lblStep->setFont(f);
  right->addWidget(lblStep);
  pnlClient = new QWidget(this);
  pnlClient->setObjectName(QStringLiteral("pnlClient"));
  right->addWidget(pnlClient, 1);
  body->addLayout(right, 1);

  auto* row = new QHBoxLayout;
  lblPage = new QLabel(this);
  lblPage->setObjectName(QStringLiteral("lblPage"));
  row->addWidget(lblPage);
  row->addStretch(1);
  btnHelp = MakeButton(this, "btnHelp", QStringLiteral("Pomoc"));
  btnPrev = MakeButton(this, "btnPrev", QStringLiteral("Poprzednia"));
  btnNext = MakeButton(this, "btnNext", QStringLiteral("Następna"));
  btnStart = MakeButton(this, "btnStart", QStringLiteral("Start"));
  btnClose = MakeButton(this, "btnClose", QStringLiteral("Zamknij"));
  for (auto* b : {btnHelp, btnPrev, btnNext, btnStart, btnClose}) row->addWidget(b);
  outer->addLayout(row);

  // The step buttons are built after btnStep1 has its geometry and look, because every clone
  // copies them.
  steps_ = new TProgresButtons(btnStep1, [this](int n) { StepClick(n); });
  connect(btnPrev, &QPushButton::clicked, this, [this] { GoBack(); });
  connect(btnNext, &QPushButton::clicked, this, [this] { GoNext(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { btnHelpClick(); });
  connect(btnStart, &QPushButton::clicked, this, [this] {
    bool ok = false;
    // Finish decides whether the dialog closes. It stays open while ok is false.
    Finish(ok);
    if (ok) accept();
  });
}

// TProgresButtons is not a QObject, so it is deleted here. Its buttons belong to pnlSteps.
T_frmStdWizardForm::~T_frmStdWizardForm() { delete steps_; }

void T_frmStdWizardForm::btnHelpClick() {
  if (dmMain) dmMain->ShowHelp(objectName());
}

void T_frmStdWizardForm::StartWizard() {
  pages_ = findChild<QStackedWidget*>();
  if (!pages_) throw EInternalError("KJN37", "Na formularzu nie ma obiektu typu TNotebook!");
  ShowPage(0);
}

void T_frmStdWizardForm::GoToPage(int requested) {
  // Out-of-range requests are ignored, so GoBack on page 0 and GoNext on the last page do nothing.
  if (!pages_ || requested < 0 || requested >= pages_->count()) return;
  // Only forward moves consult LeavePageForward. Going back needs no approval.
  const bool forward = requested > page_;
  if (forward) {
    bool ok = true;
    LeavePageForward(page_, ok);
    if (!ok) return;
  }
  // The step counter moves by exactly one, even when ChooseNextPage sends the wizard several pages
  // ahead.
  steps_->SetCurrent(steps_->Current() + (forward ? 1 : -1));
  int target = requested;
  if (target != page_) ChooseNextPage(page_, target);
  // The target chosen by the descendant is clamped to a valid page before it is shown.
  ShowPage(std::clamp(target, 0, pages_->count() - 1));
}

void T_frmStdWizardForm::ShowPage(int page) {
  page_ = page;
  pages_->setCurrentIndex(page);
  lblPage->setText(QStringLiteral("strona %1 z %2").arg(page + 1).arg(pages_->count()));
  lblStep->setText(PageCaption(pages_->widget(page)));
  const bool first = page == 0;
  // On the last page, Start replaces both Next and Close.
  const bool last = page == pages_->count() - 1;
  btnPrev->setVisible(!first);
  btnNext->setVisible(!last);
  btnStart->setVisible(last);
  btnClose->setVisible(!last);
  // PageEntered runs last, after the labels and buttons already reflect the new page.
  PageEntered(page);
}

void T_frmStdWizardForm::StepClick(int number) {
  // Only steps already done go back; the current and later ones do nothing.
  for (int n = steps_->Current() - number; n > 0 && page_ > 0; --n) GoBack();
}

} // namespace ks::console
