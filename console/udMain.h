// The console's data module: the settings of the run, the skins and their
// colours, the picture lists, help and addresses, the service commands and the
// parent's credentials; and the application object that catches every
// exception at the boundary of the event that raised it.
#pragma once

#include "console/uConsoleLogic.h"
#include "ui/uMessageSink.h"

#include <QApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QList>
#include <QPixmap>
#include <QSize>
#include <QUnhandledException>
#include <QtConcurrent/QtConcurrentRun>

#include <memory>

class QAbstractItemView;

namespace ks::console {

// Catches what a slot, timer or event handler throws, shows its message and
// goes on; an error raised while painting is shown after the paint.
class TKestrinApplication : public QApplication {
public:
  TKestrinApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* e) override;
  // Shows the message of the exception being handled (call inside a catch).
  static void ShowException(bool deferred = false);
};

// Runs `f` on a worker thread while the GUI thread paints and ignores input
// (busy cursor); gives f's result or throws what it threw.
template <class F> auto RunBusy(F&& f) -> decltype(f()) {
  using R = decltype(f());
  QFuture<R> fut = QtConcurrent::run(std::forward<F>(f));
  QFutureWatcher<R> watcher;
  QEventLoop loop;
  QObject::connect(&watcher, &QFutureWatcher<R>::finished, &loop, &QEventLoop::quit);
  watcher.setFuture(fut);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (!fut.isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
  QApplication::restoreOverrideCursor();
  try {
    if constexpr (std::is_void_v<R>)
      fut.waitForFinished();
    else
      return fut.result();
  } catch (const QUnhandledException& e) {
    if (e.exception()) std::rethrow_exception(e.exception());
    throw;
  }
}

// The service's commands, each exchanged on a worker while the window paints.
class TBusyCommandSender : public TCommandSender {
public:
  explicit TBusyCommandSender(TCommandSender& inner) : inner_(inner) {}
  int32_t Send(TServiceCommand& msg) override {
    return RunBusy([&] { return inner_.Send(msg); });
  }

private:
  TCommandSender& inner_;
};

struct TImageList {
  QSize Size;
  QList<QPixmap> Images;
};

// The skin's style sheet (0..2; flat edit borders in each); empty out of range.
QString SkinStyleSheet(int skin);
QColor ToQColor(TRgb c);

class TdmMain : public QObject {
public:
  // `settingsFile` empty: the installation's settings file.
  TdmMain(TKsUserFile& users, TProgramStarter& starter, TCommandSender& sender, const std::string& exeDir,
          const std::string& settingsFile = {});
  ~TdmMain() override; // closes the help window it opened

  TKsUserFile& Users() { return users_; }
  // The settings of the run. Write a change with SaveSetting (one key, SaveProperty),
  // never Save: the whole object would put back keys that the updater and the
  // service wrote meanwhile (UpdateLastDate, UpdatePeriod, EmailRaportLastDate ...).
  TKsHmSettings& Settings() { return *settings_; }
  TParentCredentials& Credentials() { return creds_; }
  TCommandSender& Sender() { return busy_; }
  THelpLauncher& Help() { return help_; }

  // Loads the skin of value 0, 1 or 2 into the application; others change nothing.
  void ApplySkin(int skin);
  int CurrentSkin() const { return skin_; }
  // Chooses a skin and writes that key alone (EWriteError when it cannot).
  void SetSkin(TSkin skin);
  TRgb Color(TColorType t) const { return SkinColor(skin_, t); }
  // Header ctFace, selected row ctHighlight with black text, background ctInside.
  void ColorGrid(QAbstractItemView* grid) const;
  QColor GroupRowColor() const { return ToQColor(Color(ctFace)); }

  const TImageList il16, il32, il52x41, ilChildren, ilMain;

  void RefreshSimpleChild() { simpleChildId_ = SimpleModeChildId(users_); }
  int32_t SimpleChildId() const { return simpleChildId_; }

  void ShowHelp(const QString& topic) { help_.ShowHelp(topic.toStdString()); }
  bool ShowUrl(const QString& address) { return help_.ShowUrl(address.toStdString()); }
  // A forbidden site: asks for the parent's login when the filter is on.
  bool ShowForbiddenUrl(const QString& address);
  // Command 4.
  void Reload() { SendReload(busy_); }
  // Starts the parent's helpers in the console's session.
  TProgramStarter& Starter() { return starter_; }
  // The programs' folder, with a final slash.
  const std::string& ExeDir() const { return exeDir_; }

protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

private:
  TKsUserFile& users_;
  TProgramStarter& starter_;
  std::string exeDir_;
  TCommandSender& sender_;
  TBusyCommandSender busy_;
  TParentCredentials creds_;
  THelpLauncher help_;
  std::unique_ptr<TKsHmSettings> settings_;
  int skin_ = -1;
  int32_t simpleChildId_ = -1;
};

// Registers the console's pictures (they live in a static library).
void InitResources();

// The data module of the run (nullptr before it is made and after it is freed).
extern TdmMain* dmMain;

} // namespace ks::console
