/*
 * A help window on Qt Help. OpenFile makes a QHelpEngine over a collection in a cache folder on
 * first use, registers the given help file and fills the tabs with the engine's contents, index
 * and search widgets. TopicUrl maps a topic to a page in that file, and ShowHelp runs both and
 * then shows the window, reporting through the message sink a file that cannot be opened.
 * THelpBrowser shows the pages, loading resources only from the engine and sending http and https
 * links to the URL opener; it loads nothing until OpenFile has given it the engine.
 */
#include "helper/ufHelp.h"

#include "ui/uMessageSink.h"
#include "ui/uUrlOpener.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHelpContentWidget>
#include <QHelpEngine>
#include <QHelpIndexWidget>
#include <QHelpLink>
#include <QHelpSearchEngine>
#include <QHelpSearchQueryWidget>
#include <QHelpSearchResultWidget>
#include <QRegularExpression>
#include <QSplitter>
#include <QStandardPaths>
#include <QTabWidget>
#include <QVBoxLayout>

namespace ks {

namespace {
const QString kVirtualFolder = QStringLiteral("kestrin");
const QString kStartPage = QStringLiteral("index");
} // namespace

// ---------------------------------------------------------------- THelpBrowser

THelpBrowser::THelpBrowser(QWidget* parent) : QTextBrowser(parent) {
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setAccessibleName(QStringLiteral("Strona pomocy"));
  connect(this, &QTextBrowser::anchorClicked, this, &THelpBrowser::LinkClicked);
}

QVariant THelpBrowser::loadResource(int type, const QUrl& name) {
  Q_UNUSED(type);
  // Relative names are resolved against the page shown now; only the qthelp scheme is served, and
  // nothing at all before an engine is set.
  QUrl url = name.isRelative() ? source().resolved(name) : name;
  if (engine_ && url.scheme() == QLatin1String("qthelp")) return engine_->fileData(url);
  return {}; // pages and pictures come from the help file only
}

void THelpBrowser::LinkClicked(const QUrl& link) {
  QUrl url = link.isRelative() ? source().resolved(link) : link;
  QString scheme = url.scheme().toLower();
  // qthelp links move within the help, http and https open outside it, and any other scheme is
  // ignored.
  if (scheme == QLatin1String("qthelp"))
    setSource(url);
  else if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
    ksui::urlOpener().open(url.toString());
}

// ---------------------------------------------------------------- TfrmHelp

QString TfrmHelp::DefaultCacheDir() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  // Falls back to the temporary folder when no cache location exists.
  if (base.isEmpty()) base = QDir::tempPath();
  return base + QStringLiteral("/kestrin/help");
}

TfrmHelp::TfrmHelp(const QString& cacheDir, QWidget* parent)
    : QMainWindow(parent), cacheDir_(cacheDir.isEmpty() ? DefaultCacheDir() : cacheDir) {
  setObjectName(QStringLiteral("frmHelp"));
  setWindowTitle(QStringLiteral("Kestrin - Pomoc"));
  setAccessibleName(windowTitle());
  resize(900, 620);
  auto* split = new QSplitter(this);
  tabs_ = new QTabWidget(split);
  tabs_->setObjectName(QStringLiteral("tabsNavigation"));
  tabs_->setAccessibleName(QStringLiteral("Nawigacja pomocy"));
  page_ = new THelpBrowser(split);
  page_->setObjectName(QStringLiteral("wbPage"));
  split->addWidget(tabs_);
  split->addWidget(page_);
  split->setStretchFactor(1, 3);
  split->setSizes({260, 640});
  setCentralWidget(split);
}

TfrmHelp::~TfrmHelp() {
  // The engine goes before the windows that show its contents, index and search.
  delete engine_;
}

bool TfrmHelp::OpenFile(const QString& file) {
  QFileInfo fi(file);
  QString abs = fi.absoluteFilePath();
  // The same file opened again returns at once, compared by absolute path.
  if (engine_ && abs == file_) return true;
  if (!fi.isFile() || !fi.isReadable()) return false;
  QString ns = QHelpEngineCore::namespaceName(abs);
  // A file without a namespace is not a help file the engine can register.
  if (ns.isEmpty()) return false;

  if (!engine_) {
    QDir().mkpath(cacheDir_);
    QString collection = cacheDir_ + QStringLiteral("/Kestrin.qhc");
    // A collection that ships beside the help file starts the cache's copy.
    QString shipped = fi.absolutePath() + QStringLiteral("/") + fi.completeBaseName() + QStringLiteral(".qhc");
    // The copy is made only while the cache holds no collection yet, and set to owner read-write
    // so the engine can write into it.
    if (!QFile::exists(collection) && QFile::exists(shipped) && QFile::copy(shipped, collection))
      QFile::setPermissions(collection, QFile::ReadOwner | QFile::WriteOwner);
    auto* engine = new QHelpEngine(collection, this);
    engine->setUsesFilterEngine(true);
    // A collection that fails setup is removed and made once more from scratch; a second failure
    // gives up.
    if (!engine->setupData()) {
      // A damaged copy is made anew.
      delete engine;
      QFile::remove(collection);
      engine = new QHelpEngine(collection, this);
      engine->setUsesFilterEngine(true);
      if (!engine->setupData()) {
        delete engine;
        return false;
      }
    }
    // engine_ is set only after setup has succeeded.
    engine_ = engine;
    page_->SetEngine(engine_);

    auto* contents = engine_->contentWidget();
    contents->setAccessibleName(QStringLiteral("Spis treści"));
    connect(contents, &QHelpContentWidget::linkActivated, this, &TfrmHelp::ShowPage);
    // The tree is built after the contents are created, so its top level is opened when that
    // signal comes.
    connect(engine_->contentModel(), &QHelpContentModel::contentsCreated, contents, [contents] {
      contents->expandToDepth(0);
    });
    auto* index = engine_->indexWidget();
    index->setAccessibleName(QStringLiteral("Indeks"));
    connect(index, &QHelpIndexWidget::documentActivated, this,
            [this](const QHelpLink& d, const QString&) { ShowPage(d.url); });
    // A keyword with several pages opens the first of them.
    connect(index, &QHelpIndexWidget::documentsActivated, this,
            [this](const QList<QHelpLink>& docs, const QString&) {
              if (!docs.isEmpty()) ShowPage(docs.first().url);
            });
    auto* search = new QWidget;
    auto* sl = new QVBoxLayout(search);
    auto* query = engine_->searchEngine()->queryWidget();
    auto* results = engine_->searchEngine()->resultWidget();
    query->setAccessibleName(QStringLiteral("Szukane słowa"));
    results->setAccessibleName(QStringLiteral("Wyniki wyszukiwania"));
    sl->addWidget(query);
    sl->addWidget(results, 1);
    connect(query, &QHelpSearchQueryWidget::search, this,
            [this, query] { engine_->searchEngine()->search(query->searchInput()); });
    connect(results, &QHelpSearchResultWidget::requestShowLink, this, &TfrmHelp::ShowPage);
    tabs_->addTab(contents, QStringLiteral("Spis treści"));
    tabs_->addTab(index, QStringLiteral("Indeks"));
    tabs_->addTab(search, QStringLiteral("Szukaj"));
  }

  bool changed = false;
  // A namespace registered to another path is dropped, so the next step registers the file asked
  // for.
  if (engine_->registeredDocumentations().contains(ns) &&
      QFileInfo(engine_->documentationFileName(ns)).absoluteFilePath() != abs) {
    engine_->unregisterDocumentation(ns);
  }
  if (!engine_->registeredDocumentations().contains(ns)) {
    if (!engine_->registerDocumentation(abs)) return false;
    changed = true;
    engine_->setupData(); // the contents and the index take the new file in
  }
  file_ = abs;
  namespace_ = ns;
  QString indexDir = cacheDir_ + QStringLiteral("/.Kestrin");
  // The search index is rebuilt after a change of file or when its folder is missing.
  if (changed || !QDir(indexDir).exists()) engine_->searchEngine()->reindexDocumentation();
  return true;
}

QUrl TfrmHelp::TopicUrl(const QString& topic) const {
  // An empty URL when no file is open.
  if (!engine_ || namespace_.isEmpty()) return {};
  auto page = [&](const QString& name) {
    return QUrl(QStringLiteral("qthelp://") + namespace_ + QLatin1Char('/') + kVirtualFolder + QLatin1Char('/') +
                name + QStringLiteral(".html"));
  };
  // A topic is a page name, nothing that leads elsewhere.
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]+$"));
  if (plain.match(topic).hasMatch()) {
    QUrl url = page(topic);
    if (!engine_->fileData(url).isEmpty()) return url;
  }
  return page(kStartPage);
}

void TfrmHelp::ShowPage(const QUrl& url) { page_->setSource(url); }

void TfrmHelp::ShowHelp(const QString& file, const QString& topic) {
  // On failure the window stays as it was and only the error is reported.
  if (!OpenFile(file)) {
    ksui::messageSink().error(QStringLiteral("Nie można otworzyć pliku pomocy: ") + file);
    return;
  }
  ShowPage(TopicUrl(topic));
  show();
  raise();
  activateWindow();
}

} // namespace ks
