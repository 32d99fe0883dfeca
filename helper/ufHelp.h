// The suite's help window "Kestrin - Pomoc": contents, index, search and the page,
// from a compiled help file (.qch). Users cannot write the program folder, so the
// collection and its search index live in the account's cache folder.
#pragma once

#include <QHelpEngine>
#include <QMainWindow>
#include <QPointer>
#include <QTextBrowser>

class QTabWidget;

namespace ks {

// Opens a help file at a topic (the help window, or a recorder in tests).
class THelpShower {
public:
  virtual ~THelpShower() = default;
  virtual void ShowHelp(const QString& file, const QString& topic) = 0;
};

// The page view: help pages from the help file, http and https links to the
// default browser, nothing else.
class THelpBrowser : public QTextBrowser {
  Q_OBJECT
public:
  explicit THelpBrowser(QWidget* parent = nullptr);
  void SetEngine(QHelpEngine* engine) { engine_ = engine; }
  QVariant loadResource(int type, const QUrl& name) override;

private:
  void LinkClicked(const QUrl& url);
  QPointer<QHelpEngine> engine_;
};

class TfrmHelp : public QMainWindow, public THelpShower {
  Q_OBJECT
public:
  // cacheDir: where the collection and its search index go (empty: the
  // account's cache folder + "/kestrin/help").
  explicit TfrmHelp(const QString& cacheDir = {}, QWidget* parent = nullptr);
  ~TfrmHelp() override;

  // Shows the topic ("<topic>.html"; an empty or unknown topic opens the start
  // page) and brings the window forward. A missing file or one that is not a help
  // file gets a message box and changes nothing.
  void ShowHelp(const QString& file, const QString& topic) override;

  // The page on display (a qthelp: address), empty before the first.
  QUrl CurrentPage() const { return page_->source(); }
  // The address of a topic in the open help file; invalid when none is open.
  QUrl TopicUrl(const QString& topic) const;
  QHelpEngine* Engine() const { return engine_; }

  static QString DefaultCacheDir();

private:
  bool OpenFile(const QString& file);
  void ShowPage(const QUrl& url);

  QString cacheDir_;
  QString file_;      // the help file open now
  QString namespace_; // its namespace
  QHelpEngine* engine_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  THelpBrowser* page_ = nullptr;
};

} // namespace ks
