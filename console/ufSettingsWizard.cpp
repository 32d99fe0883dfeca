/*
 * A first-run wizard over a stack of eight pages: how many children, one child's name, several
 * names with passwords, then content, downloads and time limits for the current child, database
 * updates, and the end. The children's data lives in slots_, which PrepareShow rebuilds and loads
 * from the user file. Each page's values go into the current child's slot when the user moves
 * forward, while the download boxes write theirs on every click. ChooseWizardPage picks the next
 * page and which child to load, and ShowChild copies that child into the per-child pages. Finish
 * passes the users, settings, command sender, slots, child count and update choice to
 * FinishWizard.
 */
#include "console/ufSettingsWizard.h"

#include "console/udMain.h"
#include "console/umAccessTime.h"
#include "console/ufraContentRestrictions.h"
#include "ui/uMessageSink.h"

#include <QGridLayout>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

namespace ks::console {

namespace {

// The closing text, shown on the last page.
inline const char* const kEndText =
    "Gratulacje! Dokonałeś/łaś wszystkich koniecznych ustawień. Jeśli chcesz możesz jeszcze raz przenieść się do "
    "dowolnego kroku by sprawdzić poprawność wprowadzonych danych. Jeśli wszystko jest tak jak chciałeś/łaś kliknij "
    "przycisk \"Ok\".";

// Adds one page to the stack. The order of Page calls fixes each page's index, and the caption
// doubles as the page's accessible name.
QWidget* Page(QStackedWidget* nb, const char* name, const char* caption) {
  auto* p = new QWidget(nb);
  p->setObjectName(QString::fromLatin1(name));
  p->setWindowTitle(QString::fromUtf8(caption));
  SetAccessible(p, p->windowTitle());
  nb->addWidget(p);
  return p;
}

QLabel* Text(QWidget* parent, const char* name, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(true);
  SetAccessible(l, text);
  return l;
}

// A bold 16 px heading that the per-child pages fill with the current child's name.
QLabel* NameLabel(QWidget* parent, const char* name) {
  auto* l = Text(parent, name, QString());
  QFont f = l->font();
  f.setBold(true);
  f.setPixelSize(16);
  l->setFont(f);
  return l;
}

// Every edit gets an object name, an accessible name and a maximum length. Names allow 32
// characters and passwords 31.
QLineEdit* Edit(QWidget* parent, const QString& name, const QString& accessible, int maxLength) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setMaxLength(maxLength);
  SetAccessible(e, accessible);
  return e;
}

// Shows a warning through ask with default buttons and ignores the answer. The page-leave handlers
// pair it with ok = false.
void Warn(const char* text) {
  ksui::TMessage m;
  m.kind = ksui::TMsgKind::Warning;
  m.caption = ksui::TMessageSink::kCaption;
  m.text = QString::fromUtf8(text);
  ksui::messageSink().ask(m);
}

} // namespace

TfrmSettingsWizard::TfrmSettingsWizard(TKsUserFile& users, TKsHmSettings& settings, TCommandSender& sender,
                                       QWidget* parent, const std::string& defaultWord)
    : T_frmStdWizardForm(parent), users_(users), settings_(settings), sender_(sender),
      word_(defaultWord.empty() ? NewDefaultPasswordWord() : defaultWord), slots_(word_) {
  InitResources();
  setObjectName(QStringLiteral("frmSettingsWizard"));
  setWindowTitle(QStringLiteral("Czarodziej ustawień"));
  setAccessibleName(windowTitle());
  btnStart->setText(QStringLiteral("Ok"));
  SetAccessible(btnStart, btnStart->text());
  btnClose->setText(QStringLiteral(" Zamknij"));
  SetAccessible(btnClose, btnClose->text());
  btnHelp->setText(QStringLiteral(" Pomoc"));
  SetAccessible(btnHelp, btnHelp->text());
  // The base form's page and step labels are hidden, but Steps() still tracks the current and
  // total step.
  lblPage->hide();
  lblStep->hide();

  auto* client = new QVBoxLayout(pnlClient);
  client->setContentsMargins(0, 0, 0, 0);
  nbPages = new QStackedWidget(pnlClient);
  nbPages->setObjectName(QStringLiteral("nbPages"));
  SetAccessible(nbPages, windowTitle());
  client->addWidget(nbPages);
  nbPages->setMinimumSize(720, 420);

  // 0: the number of children.
  tsChildCount = Page(nbPages, "tsChildCount", "Liczba dzieci");
  {
    auto* l = new QVBoxLayout(tsChildCount);
    l->addWidget(Text(tsChildCount, "lblChildCountText",
                      QStringLiteral("Podaj liczbę dzieci w Twojej rodzinie, które będa korzystały z Internetu.")));
    auto* row = new QHBoxLayout;
    // Two digits with a digits-only validator limit the text to 0..99, and SetChildCount then
    // enforces 1..kWizardSlots.
    edtChildCount = Edit(tsChildCount, QStringLiteral("edtChildCount"), QStringLiteral("Liczba dzieci"), 2);
    edtChildCount->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edtChildCount));
    edtChildCount->setFixedWidth(50);
    btnChildCountUp = new QToolButton(tsChildCount);
    btnChildCountUp->setObjectName(QStringLiteral("btnChildCountUp"));
    btnChildCountUp->setArrowType(Qt::UpArrow);
    SetAccessible(btnChildCountUp, QStringLiteral("Więcej dzieci"));
    btnChildCountDown = new QToolButton(tsChildCount);
    btnChildCountDown->setObjectName(QStringLiteral("btnChildCountDown"));
    btnChildCountDown->setArrowType(Qt::DownArrow);
    SetAccessible(btnChildCountDown, QStringLiteral("Mniej dzieci"));
    row->addWidget(edtChildCount);
    row->addWidget(btnChildCountUp);
    row->addWidget(btnChildCountDown);
    row->addStretch(1);
    l->addLayout(row);
    lblChildCountHint = Text(tsChildCount, "lblChildCountHint", QString::fromUtf8(kWizardCountHint));
    // Hidden until a count above kWizardSlots is asked for.
    lblChildCountHint->hide();
    l->addWidget(lblChildCountHint);
    l->addStretch(1);
    connect(btnChildCountUp, &QToolButton::clicked, this, [this] { ChildCountUp(); });
    connect(btnChildCountDown, &QToolButton::clicked, this, [this] { ChildCountDown(); });
  }

  // 1: the one child's name.
  tsChildName = Page(nbPages, "tsChildName", "Imię dziecka");
  {
    auto* l = new QVBoxLayout(tsChildName);
    l->addWidget(Text(tsChildName, "lblChildNameText",
                      QStringLiteral("Podaj imię dziecka które będzie korzystać z Internetu")));
    edtChildName = Edit(tsChildName, QStringLiteral("edtChildName"), QStringLiteral("Imię dziecka"), 32);
    l->addWidget(edtChildName);
    l->addStretch(1);
  }

  // 2: names and passwords of up to four children.
  tsChildNames = Page(nbPages, "tsChildNames", "Imiona dzieci");
  {
    auto* l = new QVBoxLayout(tsChildNames);
    l->addWidget(Text(tsChildNames, "lblChildNamesText", QStringLiteral("Podaj imiona dzieci oraz ich hasła dostępu")));
    auto* grid = new QGridLayout;
    grid->addWidget(Text(tsChildNames, "lblNameHeader", QStringLiteral("Imię")), 0, 1);
    grid->addWidget(Text(tsChildNames, "lblPasswordHeader", QStringLiteral("Hasło")), 0, 2);
    for (int i = 0; i < kWizardSlots; ++i) {
      const QString n = QString::number(i + 1);
      // Text is given an empty name here because each row's object name is built from its number
      // just below.
      lblRowNo[i] = Text(tsChildNames, "", n + QStringLiteral("."));
      lblRowNo[i]->setObjectName(QStringLiteral("lblRowNo") + n);
      edtName[i] = Edit(tsChildNames, QStringLiteral("edtName") + n, QStringLiteral("Imię dziecka ") + n, 32);
      edtPassword[i] =
          Edit(tsChildNames, QStringLiteral("edtPassword") + n, QStringLiteral("Hasło dziecka ") + n, 31);
      lblDefault[i] = Text(tsChildNames, "", QStringLiteral("domyślny"));
      lblDefault[i]->setObjectName(QStringLiteral("lblDefault") + n);
      grid->addWidget(lblRowNo[i], i + 1, 0);
      grid->addWidget(edtName[i], i + 1, 1);
      grid->addWidget(edtPassword[i], i + 1, 2);
      grid->addWidget(lblDefault[i], i + 1, 3);
      // Any password edit re-checks which rows show the "domyślny" mark.
      connect(edtPassword[i], &QLineEdit::textChanged, this, [this] { UpdateDefaultMarks(); });
    }
    // Keeps 70 px for the marks column even when every mark is hidden.
    grid->setColumnMinimumWidth(3, 70);
    l->addLayout(grid);
    l->addStretch(1);
  }

  // 3: the categories of the current child.
  tsContent = Page(nbPages, "tsContent", "Ograniczenia Treściowe");
  {
    auto* l = new QVBoxLayout(tsContent);
    lblChildName3 = NameLabel(tsContent, "lblChildName3");
    l->addWidget(lblChildName3);
    fraContentRestrictions = new TfraContentRestrictions(tsContent);
    SetAccessible(fraContentRestrictions, QStringLiteral("Blokowane kategorie"));
    l->addWidget(fraContentRestrictions);
    l->addStretch(1);
  }

  // 4: the download types of the current child, written into its slot at once.
  tsDownloads = Page(nbPages, "tsDownloads", "Ściąganie Plików");
  {
    auto* l = new QVBoxLayout(tsDownloads);
    lblChildName4 = NameLabel(tsDownloads, "lblChildName4");
    l->addWidget(lblChildName4);
    chbBlockExe = new QCheckBox(QStringLiteral("Zablokuj pobieranie plików wykonywalnych (exe)"), tsDownloads);
    chbBlockExe->setObjectName(QStringLiteral("chbBlockExe"));
    SetAccessible(chbBlockExe, chbBlockExe->text());
    chbBlockDocs = new QCheckBox(QStringLiteral("Zablokuj pobieranie dokumentów (doc, mp3, mpg itp.)"), tsDownloads);
    chbBlockDocs->setObjectName(QStringLiteral("chbBlockDocs"));
    SetAccessible(chbBlockDocs, chbBlockDocs->text());
    l->addWidget(chbBlockExe);
    l->addWidget(chbBlockDocs);
    l->addStretch(1);
    // The slot is written on clicked rather than toggled. clicked comes only from the user, so the
    // setChecked calls in ShowChild do not write back into the slot.
    connect(chbBlockExe, &QCheckBox::clicked, this, [this] { DownloadBoxClick(chbBlockExe, 2); });
    connect(chbBlockDocs, &QCheckBox::clicked, this, [this] { DownloadBoxClick(chbBlockDocs, 1); });
  }

  // 5: the time limits of the current child.
  tsTime = Page(nbPages, "tsTime", "Ograniczenia Czasowe");
  {
    auto* l = new QVBoxLayout(tsTime);
    lblChildName5 = NameLabel(tsTime, "lblChildName5");
    l->addWidget(lblChildName5);
    // The wizard rounds every daily field to 5 minutes, Monday's too.
    fraAccessTime = new TfraAccessTime(tsTime, true);
    SetAccessible(fraAccessTime, QStringLiteral("Ograniczenia Czasowe"));
    l->addWidget(fraAccessTime, 1);
  }

  // 6: automatic updates of the address database.
  tsUpdates = Page(nbPages, "tsUpdates", "Upgrejdy");
  {
    auto* l = new QVBoxLayout(tsUpdates);
    rbUpdateYes = new QRadioButton(QStringLiteral("Tak - aktualizuj bazę adresów"), tsUpdates);
    rbUpdateYes->setObjectName(QStringLiteral("rbUpdateYes"));
    SetAccessible(rbUpdateYes, rbUpdateYes->text());
    rbUpdateNo = new QRadioButton(QStringLiteral("Nie - nie chcę aktualizacji bazy adresów"), tsUpdates);
    rbUpdateNo->setObjectName(QStringLiteral("rbUpdateNo"));
    SetAccessible(rbUpdateNo, rbUpdateNo->text());
    // Yes is preselected, and updates_ takes the choice when the user leaves this page forward.
    rbUpdateYes->setChecked(true);
    l->addWidget(rbUpdateYes);
    l->addWidget(rbUpdateNo);
    l->addStretch(1);
  }

  // 7: the end.
  tsEnd = Page(nbPages, "tsEnd", "Koniec");
  {
    auto* l = new QVBoxLayout(tsEnd);
    lblEnd = Text(tsEnd, "lblEnd", QString::fromUtf8(kEndText));
    l->addWidget(lblEnd);
    l->addStretch(1);
  }
}

bool TfrmSettingsWizard::PrepareShow() {
  // Rebuilding the slots from the same word means a reopened wizard starts from the user file, not
  // from earlier edits.
  slots_ = TWizardSlots(word_);
  int filled = 0;
  // Load calls the lambda when there are more children than slots. Answering No makes go false.
  const bool go = slots_.Load(
      users_,
      [] {
        ksui::TMessage m;
        m.kind = ksui::TMsgKind::Warning;
        m.caption = ksui::TMessageSink::kCaption;
        m.text = QString::fromUtf8(kWizardTooManyChildren);
        m.buttons = ksui::TMsgButtons::YesNo;
        return ksui::messageSink().ask(m) == ksui::TMsgAnswer::Yes;
      },
      filled);
  if (!go) {
    // The form is on its way out: it closes itself once its loop runs.
    QTimer::singleShot(100, this, [this] { reject(); });
  }
  RefreshRows();
  // A loaded count between 1 and kWizardSlots becomes the starting count. Any other value starts
  // at 1.
  SetChildCount(filled >= 1 && filled <= kWizardSlots ? filled : 1);
  ShowChild(1);
  StartWizard();
  // The per-child pages start with child 1, and the step counter starts at step 1.
  Steps()->SetCurrent(1);
  return true;
}

void TfrmSettingsWizard::ChildCountUp() {
  // Empty or non-numeric text reads as 0, so Up then gives 1. A count of "2" gives 3, and going
  // past kWizardSlots shows the hint instead.
  const int v = edtChildCount->text().toInt();
  SetChildCount(v < 1 ? 1 : v + 1);
}

// Down from 1 asks for 0 and from empty text asks for -1. SetChildCount ignores both, so the count
// never drops below 1.
void TfrmSettingsWizard::ChildCountDown() { SetChildCount(edtChildCount->text().toInt() - 1); }

// A count above kWizardSlots only shows the hint and keeps the old count and text. A count below 1
// changes nothing.
void TfrmSettingsWizard::SetChildCount(int value) {
  if (value > kWizardSlots) {
    lblChildCountHint->show();
    return;
  }
  if (value < 1) return;
  lblChildCountHint->hide();
  children_ = value;
  edtChildCount->setText(QString::number(value));
  // With a count of 3, rows 1 to 3 are shown and the rest are hidden.
  if (value > 1)
    for (int i = 0; i < kWizardSlots; ++i) {
      const bool shown = i < value;
      for (QWidget* w : {static_cast<QWidget*>(lblRowNo[i]), static_cast<QWidget*>(edtName[i]),
                         static_cast<QWidget*>(edtPassword[i])})
        w->setVisible(shown);
    }
  UpdateDefaultMarks();
  // The step total follows the count through WizardStepTotal.
  Steps()->SetTotal(WizardStepTotal(value));
}

void TfrmSettingsWizard::RefreshRows() {
  for (int i = 0; i < kWizardSlots; ++i) {
    // Slots are numbered from 1, and the widget arrays from 0.
    const TWizardRow r = slots_.Row(i + 1);
    edtName[i]->setText(r.Name);
    edtPassword[i]->setText(r.Password);
  }
  // The single-child name field mirrors slot 1.
  edtChildName->setText(edtName[0]->text());
  UpdateDefaultMarks();
}

void TfrmSettingsWizard::UpdateDefaultMarks() {
  for (int i = 0; i < kWizardSlots; ++i)
    lblDefault[i]->setVisible(!edtPassword[i]->isHidden() && edtPassword[i]->text().isEmpty());
}

TWizardRows TfrmSettingsWizard::ReadRows() const {
  TWizardRows rows;
  // Rows are read as typed, without trimming. Checking them is left to CheckWizardRows.
  for (int i = 0; i < kWizardSlots; ++i) rows[i] = {edtName[i]->text(), edtPassword[i]->text()};
  return rows;
}

// currentChild_ is the slot that the content, download and time handlers write to. It must be set
// here before those pages are left or clicked.
void TfrmSettingsWizard::ShowChild(int n) {
  currentChild_ = n;
  // This is a copy, so edits reach the slot only through Put.
  const TKsUser u = slots_.User(n);
  const QString name = QString::fromStdString(u.GetName());
  for (QLabel* l : {lblChildName3, lblChildName4, lblChildName5}) {
    l->setText(name);
    SetAccessible(l, name);
  }
  fraContentRestrictions->Show(u.GetBlockedCategories());
  const TCharSet downloads = u.GetBlockedDownloads();
  chbBlockExe->setChecked(IsMember(downloads, 2));
  chbBlockDocs->setChecked(IsMember(downloads, 1));
  fraAccessTime->Load(u.GetTimeLimits());
}

// Read, change and write back the whole user. Code 2 is executables and 1 is documents, as in
// ShowChild.
void TfrmSettingsWizard::DownloadBoxClick(QCheckBox* box, uint8_t code) {
  TKsUser u = slots_.User(currentChild_);
  TCharSet s = u.GetBlockedDownloads();
  SetMember(s, code, box->isChecked());
  u.SetBlockedDownloads(s);
  slots_.Put(currentChild_, u);
}

void TfrmSettingsWizard::PageEntered(int page) {
  if (page == wpChildName) edtChildName->setFocus();
  if (page == wpChildNames) edtName[0]->setFocus();
}

void TfrmSettingsWizard::LeavePageForward(int page, bool& ok) {
  switch (page) {
  // Only empty text blocks the page. Typing 3 sets children_ to 3, shows three rows and recomputes
  // the step total.
  case wpChildCount:
    if (edtChildCount->text().trimmed().isEmpty()) {
      Warn(kWizardCountMissing);
      ok = false;
      return;
    }
    SetChildCount(edtChildCount->text().toInt());
    break;
  case wpChildName: {
    const QString name = edtChildName->text().trimmed();
    if (name.isEmpty()) {
      Warn(kWizardNameMissing);
      ok = false;
      return;
    }
    // The only child becomes the default user: no password.
    slots_.StoreRow(1, {name, QString()});
    RefreshRows();
    ShowChild(1);
    break;
  }
  case wpChildNames: {
    const TWizardRows rows = ReadRows();
    // The message is converted to UTF-8 because Warn takes a C string.
    if (auto msg = CheckWizardRows(rows, children_)) {
      Warn(msg->toUtf8().constData());
      ok = false;
    }
    // Every row, including hidden ones, is stored in its slot whatever the check found.
    for (int n = 1; n <= kWizardSlots; ++n) slots_.StoreRow(n, rows[n - 1]);
    // The per-child pages restart with child 1.
    ShowChild(1);
    break;
  }
  case wpContent: {
    // The ticked categories go into the current child's slot.
    TKsUser u = slots_.User(currentChild_);
    u.SetBlockedCategories(fraContentRestrictions->Read());
    slots_.Put(currentChild_, u);
    break;
  }
  case wpTime: {
    // The fields are rounded first, so the saved limits are the rounded values the page now shows.
    fraAccessTime->RoundAllDailyFields();
    TKsUser u = slots_.User(currentChild_);
    fraAccessTime->Save(u);
    slots_.Put(currentChild_, u);
    break;
  }
  // Only the Yes button is read, so the choice is stored as a single flag.
  case wpUpdates: updates_ = rbUpdateYes->isChecked(); break;
  default: break;
  }
}

void TfrmSettingsWizard::ChooseNextPage(int current, int& target) {
  // ChooseWizardPage returns the next page, and a child number when another child's data must be
  // loaded first. ShowChild runs before the page is switched.
  const TWizardMove m = ChooseWizardPage(current, target, children_, currentChild_);
  if (m.ShowChild) ShowChild(m.ShowChild);
  target = m.Page;
}

void TfrmSettingsWizard::Finish(bool& ok) {
  // ok becomes true only when FinishWizard returns normally. A thrown std::exception is shown as
  // an error and ok stays false.
  ok = false;
  try {
    FinishWizard(users_, settings_, sender_, slots_, children_, updates_);
    ok = true;
  } catch (const std::exception& e) {
    ksui::messageSink().error(QString::fromUtf8(e.what()));
  }
}

} // namespace ks::console
