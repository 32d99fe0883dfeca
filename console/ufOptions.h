// "Opcje programu": updates and time, the parent's own sites, the parent
// password, the proxy, screenshots and the per-program Internet rules. The
// decisions live in uOptionsLogic; the form shows them and forwards.
#pragma once

#include "console/uOptionsLogic.h"
#include "console/ufStdDlg.h"
#include "ui/uBWLabel.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>

#include <functional>
#include <memory>

namespace ks::console {

class TdmMain;

// The proxy settings: the checkable group, address, port, user and password.
class TfraProxySettings : public T_fraStdFrame {
public:
  explicit TfraProxySettings(QWidget* parent = nullptr);
  void ShowSettings(const TKsCustomAppSettings& s);
  void ReadSettings(TKsCustomAppSettings& s) const;

  QGroupBox* gbProxy = nullptr; // "Użyj połączeń poprzez serwer proxy"
  QLineEdit *edtServer = nullptr, *edtPort = nullptr, *edtUser = nullptr, *edtPassword = nullptr;
};

// The rows of one address list: URL and, for the forbidden list, the category's name.
class TMemListModel : public QAbstractTableModel {
public:
  TMemListModel(std::vector<TMemEntry>& rows, bool forbidden, QObject* parent);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  void Reset();
  void Append(TMemEntry e);
  void Remove(int row);

private:
  std::vector<TMemEntry>& rows_;
  bool forbidden_;
};

// The application rules: "Ścieżka" and "Status".
class TAppListModel : public QAbstractTableModel {
public:
  TAppListModel(std::vector<TAppRule>& rows, QObject* parent);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  void Reset();
  void Append(TAppRule r);
  void Replace(int row, TAppRule r);
  void Remove(int row);

private:
  std::vector<TAppRule>& rows_;
};

// What the dialog needs from outside besides the data module; tests give fakes.
struct TOptionsServices {
  TTrayPurger* Tray = nullptr;          // nullptr: the tray of the console's own session
  std::string EnginePath;               // empty: ExeDir + the engine's file name
  std::function<SysTime()> Now;         // empty: the system clock
  std::function<QSize()> ScreenSize;    // empty: the primary screen's size in pixels
  // The two small dialogs; empty: the real ones.
  std::function<bool(QWidget*, bool block, QString& address, char& category)> AskUrl;
  std::function<bool(QWidget*, TAppRule& rule)> AskAppRule;
};

// The preview's size at p percent: 799 x 751 scaled, each side rounded.
QSize PreviewSize(int percent);
// "Data ostatniej aktualizacji programu: %s" (dd.MM.yyyy, or "brak" for 0).
std::string LastUpdateText(double updateLastDate);

class TfrmOptions : public T_frmStdDlg {
public:
  explicit TfrmOptions(TdmMain& dm, TOptionsServices services = {}, QWidget* parent = nullptr);
  ~TfrmOptions() override;

  // Opening: first page, settings reloaded, every control filled, lists loaded.
  bool PrepareShow() override;
  // Selects the page with this object name; false when there is none.
  bool SelectPage(const QString& name);
  // *Add address* to list 1 (forbidden) or 0 (allowed), offering `proposed`.
  bool AddAddress(int list, const QString& proposed);
  void DeleteAddress(int list);
  void OpenAddress(int list);
  // Recomputes the screenshot estimate now (what the timer does).
  void CalcTimerTick();

  const TOptionsLists& Lists() const { return lists_; }

  QTabWidget* pgMain = nullptr;
  QWidget *tsAktualization = nullptr, *tsUserPages = nullptr, *tsPassword = nullptr, *tsProxy = nullptr,
          *tsScreenShots = nullptr, *kkk = nullptr;
  // "Aktualizacja"
  QCheckBox *chbUpdateEnabled = nullptr, *chbUpdateExeFiles = nullptr, *chbAutoTimeControl = nullptr;
  QLabel *lblLastUpdate = nullptr, *lblTimeInfo = nullptr;
  ksui::TBWLabel* lblProxyNote = nullptr;
  // "Strony użytkownika"
  TMemListModel *memUrlDeny = nullptr, *memUrlAllow = nullptr;
  QTableView *grdUrlDeny = nullptr, *grdUrlAllow = nullptr;
  QScrollBar *sbUrlDeny = nullptr, *sbUrlAllow = nullptr;
  QPushButton *btnDenyAdd = nullptr, *btnDenyDelete = nullptr, *btnDenyOpen = nullptr;
  QPushButton *btnAllowAdd = nullptr, *btnAllowDelete = nullptr, *btnAllowOpen = nullptr;
  // "Hasło"
  QLineEdit *edtPassword1 = nullptr, *edtPassword2 = nullptr;
  QPushButton* btnChangePassword = nullptr;
  // "Serwer Proxy"
  TfraProxySettings* fraProxySettings = nullptr;
  // "Zrzuty ekranu"
  QCheckBox* chbScrshotEnabled = nullptr;
  QLabel *lblFrequency = nullptr, *lblMinutes = nullptr, *lblHDSize = nullptr, *lblMB = nullptr;
  QSpinBox *spnFrequency = nullptr, *spnHDSize = nullptr;
  QSlider* tbPicSize = nullptr;
  QLabel *imgPreview = nullptr, *lblPicPercent = nullptr, *lblFreeSpace = nullptr;
  ksui::TBWLabel* lblEstimate = nullptr;
  QTimer* timCalc = nullptr;
  // "Zaawansowane"
  QCheckBox* chbAppInternetControl = nullptr;
  TAppListModel* memAppsToControl = nullptr;
  QTableView* grdApps = nullptr;
  QPushButton *btnAppAdd = nullptr, *btnAppEdit = nullptr, *btnAppDelete = nullptr;

protected:
  void btnOkClick() override;

private:
  void BuildUpdatePage();
  void BuildUserPages();
  void BuildPasswordPage();
  void BuildProxyPage();
  void BuildScreenShotsPage();
  void BuildAdvancedPage();
  void FillControls();
  void StoreControls();
  void pgMainChange(int index);
  void ShowFreeSpace();
  void PicSizeChange(int p);
  void StartCalcTimer();
  void LayoutFrequencyRow();
  void SyncScrollBar(int list);
  void UpdateAppButtons();
  void btnChangePasswordClick();
  void AppAdd();
  void AppEdit();
  void AppDelete();
  TTrayPurger& Tray();
  QTableView* Grid(int list) const { return list == 1 ? grdUrlDeny : grdUrlAllow; }
  TMemListModel* Model(int list) const { return list == 1 ? memUrlDeny : memUrlAllow; }

  TdmMain& dm_;
  TOptionsServices services_;
  std::unique_ptr<TTrayPurger> ownTray_;
  TOptionsLists lists_;
  QPixmap preview_;
};

} // namespace ks::console

namespace ks::console {
// The three ways in: on a page named by its object name (empty: the first page),
// or on the parent's sites with `url` offered for list 1 (forbidden) or 0 (allowed).
bool ShowOptionsDialog(TdmMain& dm, QWidget* parent, const QString& page, TOptionsServices services = {});
bool AddUserSiteDialog(TdmMain& dm, QWidget* parent, const QString& url, int list, TOptionsServices services = {});
} // namespace ks::console
