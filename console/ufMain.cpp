/*
 * Builds and drives the console's main window. The constructor installs default seams and builds a
 * stacked widget holding the advanced child-tab page and the simple-mode page, followed by the
 * menu. The first show runs FormShow once; it starts the info viewer, runs the first-run steps and
 * queues Refresh. Refresh picks the page for the stored mode and reloads its lists. On the simple
 * page, clicks store settings through functions such as StoreSimpleSettings, while loading_ keeps
 * programmatic loads from storing anything. Closing runs the log clean-up only once, and a skin
 * change is stored before it is shown.
 */
#include "console/ufMain.h"

#include "Common/uKsCommon.h"
#include "Common/uKsLogs.h"
#include "console/udMain.h"
#include "console/ufAboutProgram.h"
#include "console/ufModeDialogs.h"
#include "console/ufSendErrorMail.h"
#include "console/ufProgress.h"
#include "console/ufraContentRestrictions.h"
#include "console/umUrlList.h"
#include "ui/uMessageSink.h"
#include "ui/uStdForm.h"

#include <QCloseEvent>
#include <QDate>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QProcess>
#include <QVBoxLayout>

#include <chrono>

namespace ks::console {

namespace {

// Every text label is word-wrapped and aligned top-left, with its text as the accessible name.
QLabel* Text(QWidget* parent, const char* name, const QString& text) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  SetAccessible(l, text);
  return l;
}

QString Ui(const char* s) { return QString::fromUtf8(s); }

// Starts the program with no arguments, detached from the console; the result only tells whether
// it started.
bool StartDetached(const std::string& program) {
  return QProcess::startDetached(QString::fromStdString(program), {});
}

} // namespace

TfrmMain::TfrmMain(TdmMain& dm, QWidget* parent) : QMainWindow(parent), dm_(dm) {
  // Resources are loaded before any ":/console" picture is used below.
  InitResources();
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Kestrin"));
  setAccessibleName(windowTitle());
  setFont(ksui::StdFormFont());
  // These are the seam defaults. Callers read the members at call time, so each one can be
  // replaced after construction.
  Today = [] { return DayOf(std::chrono::system_clock::now()); };
  StartOwnProgram = StartDetached;
  ShowFeedback = [this] { TfrmSendErrorMail::ShowFeedback(this); };
  // The about box receives the settings file path and the application directory.
  ShowAbout = [this] { ksui::ShowFormModal<TfrmAboutProgram>(dm_.Settings().Path, AppDir(), this); };

  nbMain = new QStackedWidget(this);
  nbMain->setObjectName(QStringLiteral("nbMain"));
  pgChildList = new QWidget(nbMain);
  pgChildList->setObjectName(QStringLiteral("ChildList"));
  pgChildList->setAccessibleName(QStringLiteral("ChildList"));
  auto* cl = new QVBoxLayout(pgChildList);
  cl->setContentsMargins(0, 0, 0, 0);
  fraChildTabs = MainEntryPoints().MakeChildTabs(pgChildList);
  cl->addWidget(fraChildTabs);
  pgSimpleInterface = BuildSimplePage();
  nbMain->addWidget(pgChildList);
  nbMain->addWidget(pgSimpleInterface);
  setCentralWidget(nbMain);
  BuildMenu();

  // Client 777x532 under the menu; never smaller than 718x560.
  setMinimumSize(718, 560);
  resize(777, 532 + menuBar()->sizeHint().height());
  // The skin check and the list colours follow the stored skin from the start.
  CheckSkinItem(dm_.Settings().Skin);
  fraSimpleSites->Recolour();
}

QWidget* TfrmMain::BuildSimplePage() {
  auto* page = new QWidget(nbMain);
  page->setObjectName(QStringLiteral("SimpleInterface"));
  page->setAccessibleName(QStringLiteral("SimpleInterface"));
  auto* outer = new QVBoxLayout(page);
  pcSimple = new QTabWidget(page);
  pcSimple->setObjectName(QStringLiteral("pcSimple"));
  outer->addWidget(pcSimple, 1);

  // "Wyniki": the forbidden visits or the all-right text.
  tsResults = new QWidget(pcSimple);
  tsResults->setObjectName(QStringLiteral("tsResults"));
  tsResults->setAccessibleName(QStringLiteral("Wyniki"));
  auto* rl = new QVBoxLayout(tsResults);
  nbResults = new QStackedWidget(tsResults);
  nbResults->setObjectName(QStringLiteral("nbResults"));
  rl->addWidget(nbResults);
  pgForbidenList = new QWidget(nbResults);
  pgForbidenList->setObjectName(QStringLiteral("ForbidenList"));
  pgForbidenList->setAccessibleName(QStringLiteral("ForbidenList"));
  auto* fl = new QVBoxLayout(pgForbidenList);
  auto* top = new QHBoxLayout;
  imgForbidden = new QLabel(pgForbidenList);
  imgForbidden->setObjectName(QStringLiteral("imgForbidden"));
  imgForbidden->setPixmap(QPixmap(QStringLiteral(":/console/il32_3.png")));
  SetAccessible(imgForbidden, QStringLiteral("Uwaga"));
  // The texts contain "\r\n"; dropping each \r leaves plain \n breaks for QLabel, so "
  // \r\nSprawdź" becomes " \nSprawdź".
  lblForbidden = Text(pgForbidenList, "lblForbidden", Ui(kForbiddenText).remove(QLatin1Char('\r')));
  top->addWidget(imgForbidden, 0, Qt::AlignTop);
  top->addWidget(lblForbidden, 1);
  fl->addLayout(top);
  lblForbiddenCaption = Text(pgForbidenList, "lblForbiddenCaption", Ui(kForbiddenCaption));
  fl->addWidget(lblForbiddenCaption);
  fraSimpleSites = new TfrmUrlList(pgForbidenList);
  fraSimpleSites->setObjectName(QStringLiteral("fraSimpleSites"));
  SetAccessible(fraSimpleSites, Ui(kForbiddenCaption));
  // Forwarding through the member means a Today replaced later also takes effect for the list.
  fraSimpleSites->Today = [this] { return Today(); };
  fl->addWidget(fraSimpleSites, 1);
  pgAllRight = new QWidget(nbResults);
  pgAllRight->setObjectName(QStringLiteral("AllRight"));
  pgAllRight->setAccessibleName(QStringLiteral("AllRight"));
  auto* al = new QVBoxLayout(pgAllRight);
  lblAllRight = Text(pgAllRight, "lblAllRight", Ui(kAllRightText).remove(QLatin1Char('\r')));
  al->addWidget(lblAllRight);
  al->addStretch(1);
  // Refresh chooses between these two pages by pointer, so their order only decides the page shown
  // before the first Refresh.
  nbResults->addWidget(pgForbidenList);
  nbResults->addWidget(pgAllRight);
  pcSimple->addTab(tsResults, QStringLiteral("Wyniki"));

  // "Ustawienia": the two file types and the categories of the first child.
  tsSettings = new QWidget(pcSimple);
  tsSettings->setObjectName(QStringLiteral("tsSettings"));
  tsSettings->setAccessibleName(QStringLiteral("Ustawienia"));
  auto* sl = new QVBoxLayout(tsSettings);
  chbBlockExe = new QCheckBox(QStringLiteral("Zablokuj pobieranie plików wykonywalnych (exe)"), tsSettings);
  chbBlockExe->setObjectName(QStringLiteral("chbBlockExe"));
  SetAccessible(chbBlockExe, chbBlockExe->text());
  lblBlockExe = Text(tsSettings, "lblBlockExe", Ui(kExeText));
  chbBlockDocs = new QCheckBox(QStringLiteral("Zablokuj pobieranie dokumentów (doc, mp3, mpg itp.)"), tsSettings);
  chbBlockDocs->setObjectName(QStringLiteral("chbBlockDocs"));
  SetAccessible(chbBlockDocs, chbBlockDocs->text());
  lblBlockDocs = Text(tsSettings, "lblBlockDocs", Ui(kDocsText));
  gbCategories = new QGroupBox(QStringLiteral("Blokowane kategorie"), tsSettings);
  gbCategories->setObjectName(QStringLiteral("gbCategories"));
  SetAccessible(gbCategories, gbCategories->title());
  auto* gl = new QVBoxLayout(gbCategories);
  fraContentRestrictions = new TfraContentRestrictions(gbCategories);
  gl->addWidget(fraContentRestrictions);
  // Each checkbox sits directly above its explanation, and the categories come last.
  for (QWidget* w : {static_cast<QWidget*>(chbBlockExe), static_cast<QWidget*>(lblBlockExe),
                     static_cast<QWidget*>(chbBlockDocs), static_cast<QWidget*>(lblBlockDocs),
                     static_cast<QWidget*>(gbCategories)})
    sl->addWidget(w);
  sl->addStretch(1);
  pcSimple->addTab(tsSettings, QStringLiteral("Ustawienia"));
  // Clicks, not programmatic changes, store the settings.
  for (auto* b : fraContentRestrictions->Boxes()) connect(b, &QCheckBox::clicked, this, [this] { CategoryClick(); });
  connect(chbBlockExe, &QCheckBox::clicked, this, [this] { FileTypeClick(); });
  connect(chbBlockDocs, &QCheckBox::clicked, this, [this] { FileTypeClick(); });

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  btnSimpleHelp = new QPushButton(QStringLiteral("Pomoc"), page);
  btnSimpleHelp->setObjectName(QStringLiteral("btnSimpleHelp"));
  btnSimpleClose = new QPushButton(QStringLiteral("Zamknij"), page);
  btnSimpleClose->setObjectName(QStringLiteral("btnSimpleClose"));
  // Both buttons get the same fixed 100 x 30 size and are pushed to the right by the stretch
  // before them.
  for (auto* b : {btnSimpleHelp, btnSimpleClose}) {
    SetAccessible(b, b->text());
    b->setFixedSize(100, 30);
    row->addWidget(b);
  }
  outer->addLayout(row);
  connect(btnSimpleHelp, &QPushButton::clicked, this,
          [this] { dm_.ShowHelp(QStringLiteral("MainWindowSimpleInterface")); });
  connect(btnSimpleClose, &QPushButton::clicked, this, [this] { close(); });
  return page;
}

void TfrmMain::BuildMenu() {
  // Each action gets an objectName and sends its triggered signal to the given lambda. The action
  // is returned so it can fill the matching member.
  auto add = [this](QMenu* menu, const char* name, const QString& caption, auto slot) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(QString::fromLatin1(name));
    connect(a, &QAction::triggered, this, slot);
    return a;
  };
  mnuProgram = menuBar()->addMenu(QStringLiteral("Program"));
  mnuProgram->setObjectName(QStringLiteral("mnuProgram"));
  mnuWizard = add(mnuProgram, "mnuWizard", QStringLiteral("Czarodziej ustawień"), [this] { mnuWizardClick(); });
  mnuSwitchInterface = add(mnuProgram, "mnuSwitchInterface", QStringLiteral("Przełączanie Interfejsu"),
                           [this] { mnuSwitchInterfaceClick(); });
  mnuCheckUpdates =
      add(mnuProgram, "mnuCheckUpdates", QStringLiteral("Sprawdź uaktualnienia"), [this] { mnuCheckUpdatesClick(); });
  mnuOptions = add(mnuProgram, "mnuOptions", QStringLiteral("Opcje"), [this] { mnuOptionsClick(); });
  mnuProgram->addSeparator();
  mnuExit = add(mnuProgram, "mnuExit", QStringLiteral("Zamknij Program"), [this] { mnuExitClick(); });

  mnuSkins = menuBar()->addMenu(QStringLiteral("Skóry"));
  mnuSkins->setObjectName(QStringLiteral("mnuSkins"));
  SkinGroup = new QActionGroup(this);
  // ExclusiveOptional allows every skin item to be unchecked, which CheckSkinItem relies on when
  // the stored skin matches none of them.
  SkinGroup->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
  for (int v = 0; v < 3; ++v) {
    const std::string name = "mnuSkin" + std::to_string(v);
    // The names come out as mnuSkin0 to mnuSkin2, and each lambda keeps its own copy of v.
    mnuSkin[v] = add(mnuSkins, name.c_str(), QString::fromStdString(SkinCaption(v)), [this, v] { SkinChange(v); });
    mnuSkin[v]->setCheckable(true);
    SkinGroup->addAction(mnuSkin[v]);
  }

  mnuHelp = menuBar()->addMenu(QStringLiteral("Pomoc"));
  mnuHelp->setObjectName(QStringLiteral("mnuHelp"));
  mnuHelpMain = add(mnuHelp, "mnuHelpMain", QStringLiteral("Pomoc dla programu \"Kestrin\""),
                    [this] { dm_.ShowHelp(QStringLiteral("idh_main")); });
  mnuHomePage = add(mnuHelp, "mnuHomePage", QStringLiteral("Strona domowa"), [this] { mnuHomePageClick(); });
  mnuFeedback = add(mnuHelp, "mnuFeedback", QStringLiteral("Wyślij zapytanie/sugestię"), [this] { ShowFeedback(); });
  mnuAbout = add(mnuHelp, "mnuAbout", QStringLiteral("O programie"), [this] { ShowAbout(); });
}

void TfrmMain::ComeForward() {
  // A minimized window is restored first, because raise and activate alone would leave it
  // minimized.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TfrmMain::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  // Later shows, such as restoring from minimized, skip FormShow, so it only runs on the first
  // show.
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TfrmMain::FormShow() {
  auto& settings = dm_.Settings();
  try {
    // A failure to start the viewer is reported but does not stop the first-run steps.
    StartInfoMsgsViewer(dm_.Starter(), dm_.ExeDir(), UpdateDir());
  } catch (...) {
    TKestrinApplication::ShowException();
  }
  // The three callbacks show the interface choice, ask the wizard question and run the wizard;
  // RunFirstRun decides which of them to call.
  RunFirstRun(settings, {
                            [this] { return ksui::ShowFormModal<TfrmInterfaceSelectDlg>(this); },
                            [this] { return ksui::ShowFormModal<TfrmWizardQuestion>(this); },
                            [this] { MainEntryPoints().RunWizard(this); },
                        });
  if (settings.SimpleInterface) pcSimple->setCurrentWidget(tsResults);
  // Queued so that Refresh runs after this show event has returned, once the event loop takes
  // control again.
  QMetaObject::invokeMethod(this, [this] { Refresh(); }, Qt::QueuedConnection);
}

void TfrmMain::Refresh() {
  const bool simple = dm_.Settings().SimpleInterface;
  dm_.RefreshSimpleChild();
  // The sites list reads the forbidden visits itself; they are read once.
  TRefreshView v = ComputeRefresh(dm_.Users(), simple, Today(), false);
  if (!simple) {
    fraChildTabs->Rebuild();
    nbMain->setCurrentWidget(pgChildList);
  } else {
    // All children are one in this mode: the forbidden visits of the last 51 days.
    fraSimpleSites->Load(v.SimpleChildId, 0, false);
    LoadSimpleSettingsPage();
    nbMain->setCurrentWidget(pgSimpleInterface);
    // An empty list of forbidden visits shows the all-right page instead.
    nbResults->setCurrentWidget(fraSimpleSites->IsEmpty() ? pgAllRight : pgForbidenList);
  }
  // In both modes, the switch item's caption and the wizard item's visibility come from
  // ComputeRefresh.
  mnuSwitchInterface->setText(QString::fromUtf8(v.ModeCaption.c_str()));
  mnuWizard->setVisible(v.WizardVisible);
}

void TfrmMain::LoadSimpleSettingsPage() {
  auto s = LoadSimpleSettings(dm_.Users());
  // Without stored settings, the page keeps whatever it already showed.
  if (!s) return;
  loading_ = true;
  // Programmatic changes emit no clicks; the flag guards other signals as well.
  fraContentRestrictions->Show(s->Categories);
  chbBlockExe->setChecked(s->BlockExe);
  chbBlockDocs->setChecked(s->BlockDocs);
  loading_ = false;
}

void TfrmMain::CategoryClick() {
  if (loading_) return;
  // Only the categories are stored here; the file-type boxes are handled by FileTypeClick.
  StoreSimpleCategories(dm_.Users(), dm_.Sender(), fraContentRestrictions->Read());
}

void TfrmMain::FileTypeClick() {
  if (loading_) return;
  // A file-type click stores the whole settings set, so the current categories are read as well
  // and sent along with the two boxes.
  TSimpleSettings s;
  s.Categories = fraContentRestrictions->Read();
  s.BlockExe = chbBlockExe->isChecked();
  s.BlockDocs = chbBlockDocs->isChecked();
  StoreSimpleSettings(dm_.Users(), dm_.Sender(), s);
}

void TfrmMain::mnuWizardClick() {
  // Nothing is refreshed or reloaded unless RunWizard returns true.
  if (!MainEntryPoints().RunWizard(this)) return;
  Refresh();
  dm_.Reload();
}

void TfrmMain::mnuSwitchInterfaceClick() {
  // SwitchMode receives the confirmation, the wizard question, the wizard and the three progress
  // steps (show, step, hide) as callbacks, and returns whether the switch was done.
  const bool done = SwitchMode(
      dm_.Users(), dm_.Settings(), dm_.Sender(), Today(),
      {
          [] {
            return ksui::messageSink().confirm(Ui(kModeSwitchWarning), ksui::TMsgButtons::YesNo) ==
                   ksui::TMsgAnswer::Yes;
          },
          [this] { return ksui::ShowFormModal<TfrmWizardQuestion>(this); },
          [this] { MainEntryPoints().RunWizard(this); },
          [] { TfrmKestrinProgress::ShowProgress(Ui(kCleanupTitle), 1); },
          [](int i, int n) { TfrmKestrinProgress::SetItem(std::nullopt, i, n, 1); },
          [] { TfrmKestrinProgress::HideProgress(); },
      });
  // When SwitchMode returns false, the window is left as it was.
  if (done) Refresh();
}

// The path is a plain concatenation, so ExeDir must end with a separator.
void TfrmMain::mnuCheckUpdatesClick() { StartOwnProgram(dm_.ExeDir() + "ksupdate"); }

void TfrmMain::mnuOptionsClick() {
  // Settings are reloaded only when ShowOptions returns true.
  if (MainEntryPoints().ShowOptions(this, QString())) dm_.Reload();
}

void TfrmMain::mnuExitClick() {
  // Reload runs before close, since closeEvent itself does not call it.
  dm_.Reload();
  close();
}

void TfrmMain::mnuHomePageClick() {
  dm_.ShowUrl(QString::fromStdString(InstallationSetting("HomeUrl", kHomeUrlDefault)));
}

void TfrmMain::CheckSkinItem(int skin) {
  // An empty result unchecks all three items; otherwise only the item equal to it is checked.
  auto item = CheckedSkinItem(skin);
  for (int v = 0; v < 3; ++v) mnuSkin[v]->setChecked(item && *item == v);
}

void TfrmMain::SkinChange(int skin) {
  try {
    // The skin is stored first, so if storing throws, neither the menu check nor the colours move
    // to the new skin.
    dm_.SetSkin(static_cast<TSkin>(skin));
    CheckSkinItem(skin);
    RecolorLists();
  } catch (...) {
    // The look is a convenience; the stored value is what counts.
    CheckSkinItem(dm_.Settings().Skin);
  }
}

void TfrmMain::RecolorLists() {
  // Only the list of the current mode is recoloured.
  if (dm_.Settings().SimpleInterface)
    fraSimpleSites->Recolour();
  else
    fraChildTabs->Recolor();
}

void TfrmMain::closeEvent(QCloseEvent* e) {
  // cleaned_ makes the clean-up run only once, even if closing is requested again.
  if (!cleaned_) {
    cleaned_ = true;
    try {
      CleanupOnClose(
          dm_.Users(), dm_.Settings(), Today(), [] { TfrmKestrinProgress::ShowProgress(Ui(kCleanupTitle), 1); },
          [](int i, int n) { TfrmKestrinProgress::SetItem(std::nullopt, i, n, 1); },
          [] { TfrmKestrinProgress::HideProgress(); });
    } catch (...) {
      // A clean-up error is shown and the close still goes ahead.
      TKestrinApplication::ShowException();
    }
  }
  QMainWindow::closeEvent(e);
}

} // namespace ks::console
