// The information-message window: the page, a box to mark it read, a button to
// close. The page is shown by a plain HTML view that runs no scripts and fetches
// nothing from the network: the pages come from the update server.
#pragma once

#include <QStringList>
#include <QTextBrowser>
#include <QWidget>

#include <functional>
#include <string>

class QCheckBox;
class QPushButton;

namespace ks {

// The page's text: the character set the page declares, Windows-1250 when it
// declares none (or one we do not know).
QString DecodeInfoMsgPage(const QByteArray& data);

// The HTML view of a message: its pictures come from the message's own folder
// only; an http or https link goes to the default browser.
class TInfoMsgView : public QTextBrowser {
  Q_OBJECT
public:
  explicit TInfoMsgView(QWidget* parent = nullptr);
  // False when the file cannot be read.
  bool LoadMessage(const QString& path);
  QVariant loadResource(int type, const QUrl& name) override;

  QStringList RefusedResources; // what the page asked for and did not get

private:
  void LinkClicked(const QUrl& url);
  QUrl base_;
  QString dir_; // the message's folder, resolved
};

class TfrmMain : public QWidget {
  Q_OBJECT
public:
  explicit TfrmMain(QWidget* parent = nullptr);

  // Shows the file and makes it the message on display.
  bool ShowMessage(const std::string& path);
  const std::string& Display() const { return FDisplay; }

  // Marks a message read (the caller's rights or the service); false on failure.
  std::function<bool(const std::string&)> MarkRead;

  TInfoMsgView* wbMain;
  QCheckBox* cbDisableInfo;
  QPushButton* btnClose;

protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

private:
  void btnCloseClick();
  std::string FDisplay;
};

} // namespace ks
