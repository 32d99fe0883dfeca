// The console's main window "Kestrin": the advanced mode's child tabs or the
// simple mode's results and settings, the menu, the skin and mode switches, and
// the clean-up of old logs when it closes. Decisions live in uMainLogic.
#pragma once

#include "console/uEntryPoints.h"
#include "console/uMainLogic.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>

#include <functional>

namespace ks::console {

class TdmMain;
class TfraContentRestrictions;
class TfrmUrlList;

inline const char* const kForbiddenText =
    "Dziecko próbowało otworzyć strony z zabronioną treścią! \r\nSprawdź jakie to strony.";
inline const char* const kForbiddenCaption = "Lista stron z zabronioną treścią:";
inline const char* const kAllRightText = "Twoje dziecko nie otwierało żadnej strony z zabronioną treścią. "
                                         "\r\n\r\nNie zapomnij ponownie sprawdzić wyników za kilka dni.";
inline const char* const kExeText =
    "Pliki wykonywalne (exe) są szczególnie niebezpieczne - mogą zawierać wirusy lub specjalne programy (tzw. "
    "dialery), które umożliwiają dostęp do stron pornograficznych łącząc się z numerem 0700.";
inline const char* const kDocsText =
    "Pliki dokumentów to np. pliki programów Microsoft Word lub Excel. Pliki tego typu mogą być zainfekowane "
    "wirusami. Kategoria ta obejmuje również grafikę i filmy mogące zawierać treści pornograficzne lub "
    "niedozwolone.";
inline const char* const kHomeUrlDefault = "http://kestrin.localhost/";

class TfrmMain : public QMainWindow {
public:
  explicit TfrmMain(TdmMain& dm, QWidget* parent = nullptr);
  // Brings the window to the front (a second copy asked for it).
  void ComeForward();

  // Seams: today's day number, and starting a program with the console's own
  // rights (the updater's interactive run).
  std::function<int()> Today;
  std::function<bool(const std::string& program)> StartOwnProgram;
  // The feedback window and the about box (tests replace them).
  std::function<void()> ShowFeedback;
  std::function<void()> ShowAbout;

  // Refresh: the page of the mode, its lists and the mode item's caption.
  void Refresh();
  // The menu commands.
  void mnuWizardClick();
  void mnuSwitchInterfaceClick();
  void mnuCheckUpdatesClick();
  void mnuOptionsClick();
  void mnuExitClick();
  void SkinChange(int skin);
  void mnuHomePageClick();
  // Shows the skin menu's check for the stored skin.
  void CheckSkinItem(int skin);

  QStackedWidget* nbMain = nullptr;
  QWidget *pgChildList = nullptr, *pgSimpleInterface = nullptr;
  TChildTabsFrame* fraChildTabs = nullptr;
  QTabWidget* pcSimple = nullptr;
  QWidget *tsResults = nullptr, *tsSettings = nullptr;
  QPushButton *btnSimpleHelp = nullptr, *btnSimpleClose = nullptr;
  QStackedWidget* nbResults = nullptr;
  QWidget *pgForbidenList = nullptr, *pgAllRight = nullptr;
  QLabel *imgForbidden = nullptr, *lblForbidden = nullptr, *lblForbiddenCaption = nullptr, *lblAllRight = nullptr;
  // The not yet reviewed forbidden visits of the simple-mode child.
  TfrmUrlList* fraSimpleSites = nullptr;
  QCheckBox *chbBlockExe = nullptr, *chbBlockDocs = nullptr;
  QLabel *lblBlockExe = nullptr, *lblBlockDocs = nullptr;
  QGroupBox* gbCategories = nullptr;
  TfraContentRestrictions* fraContentRestrictions = nullptr;

  QMenu *mnuProgram = nullptr, *mnuSkins = nullptr, *mnuHelp = nullptr;
  QAction *mnuWizard = nullptr, *mnuSwitchInterface = nullptr, *mnuCheckUpdates = nullptr, *mnuOptions = nullptr,
          *mnuExit = nullptr, *mnuHelpMain = nullptr, *mnuHomePage = nullptr, *mnuFeedback = nullptr,
          *mnuAbout = nullptr;
  QAction* mnuSkin[3] = {nullptr, nullptr, nullptr};
  QActionGroup* SkinGroup = nullptr;

protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

private:
  void BuildMenu();
  QWidget* BuildSimplePage();
  void FormShow();
  void LoadSimpleSettingsPage();
  void CategoryClick();
  void FileTypeClick();
  void RecolorLists();

  TdmMain& dm_;
  bool shown_ = false;
  bool loading_ = false;
  bool cleaned_ = false;
};

} // namespace ks::console
