#include "tray/ufMain.h"
#include "tray/ufTimeRequest.h"

#include <QRadioButton>
#include <QSpinBox>
#include <QLineEdit>

#include "tray/ufAppBlock.h"

#include "tray/uTrayIcons.h"
#include "ui/uMessageSink.h"
#include "platform/Json.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <unistd.h>

#include <future>
#include <sstream>

namespace ks {

namespace {

const char* kWrongPassword = "Podane hasło jest nieprawidłowe !";
const char* kChangeFailed =
    "Zmiana użytkownika nie powiodła się. Sprawdź czy uruchomiono serwis systemowy Kestrina !";

QString q(const std::string& s) { return QString::fromStdString(s); }

// The mapped name the channel layer's clients connect to for a channel.
std::string ChannelSocketName(const std::string& winName, SessionId sid) { return mapName(winName + "_BWEvtSrv", sid); }

std::string timerJson(const QTimer* t) {
  return JsonObject().boolean("enabled", t->isActive()).num("intervalMs", static_cast<int64_t>(t->interval())).done();
}

} // namespace

TfrmMain::TfrmMain(TTrayServices& services, ksui::TTrayView& view, TTrayOptions options)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      services_(services), view_(view), options_(std::move(options)),
      logic_(services, options_.paths, options_.edition) {
  setObjectName("TfrmMain");
  setWindowTitle("Kestrin");
  setAccessibleName("Kestrin");
  QFont f = font();
  setFont(f);

  imgLogo = new QLabel(this);
  imgLogo->setObjectName("imgLogo");
  imgLogo->setAccessibleName("Kestrin");
  auto* lblUser = new QLabel(QString::fromUtf8("Identyfikator:"), this);
  auto* lblPassword = new QLabel(QString::fromUtf8("Hasło:"), this);
  cbUser = new QComboBox(this);
  cbUser->setObjectName("cbUser");
  cbUser->setAccessibleName(QString::fromUtf8("Identyfikator:"));
  lblUser->setBuddy(cbUser);
  edtPassword = new QLineEdit(this);
  edtPassword->setObjectName("edtPassword");
  edtPassword->setAccessibleName(QString::fromUtf8("Hasło:"));
  edtPassword->setEchoMode(QLineEdit::Password);
  edtPassword->setStyleSheet("lineedit-password-character: 42;"); // "*"
  edtPassword->setMaxLength(static_cast<int>(kPasswordMax));
  QFont bold = edtPassword->font();
  bold.setBold(true);
  edtPassword->setFont(bold);
  lblPassword->setBuddy(edtPassword);
  connect(edtPassword, &QLineEdit::textEdited, this, [this](const QString& text) {
    QString lower = q(PasswordFieldText(text.toStdString()));
    if (lower != text) {
      int pos = edtPassword->cursorPosition();
      edtPassword->setText(lower);
      edtPassword->setCursorPosition(std::min<int>(pos, lower.size()));
    }
  });
  btnOk = new QPushButton("OK", this);
  btnOk->setObjectName("btnOk");
  btnOk->setAccessibleName("OK");
  btnOk->setDefault(true);
  btnCancel = new QPushButton("Anuluj", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setAccessibleName("Anuluj");
  btnHelp = new QPushButton("Pomoc", this);
  btnHelp->setObjectName("btnHelp");
  btnHelp->setAccessibleName("Pomoc");
  connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { hide(); });
  connect(btnHelp, &QPushButton::clicked, this, [this] { logic_.LaunchHelp("AutoryzacjaUzytkownika"); });

  auto* grid = new QGridLayout;
  grid->addWidget(lblUser, 0, 0);
  grid->addWidget(cbUser, 0, 1);
  grid->addWidget(lblPassword, 1, 0);
  grid->addWidget(edtPassword, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  buttons->addWidget(btnHelp);
  auto* right = new QVBoxLayout;
  right->addLayout(grid);
  right->addStretch();
  right->addLayout(buttons);
  auto* top = new QHBoxLayout(this);
  top->addWidget(imgLogo, 0, Qt::AlignTop);
  top->addLayout(right);

  timScreenShot = new QTimer(this);
  timScreenShot->setObjectName("timScreenShot");
  timTimeLeft = new QTimer(this);
  timTimeLeft->setObjectName("timTimeLeft");
  connect(timTimeLeft, &QTimer::timeout, this, [this] { TimeLeft(true); });
  connect(timScreenShot, &QTimer::timeout, this, [this] {
    if (!Grabber) return;
    std::string file = logic_.ScreenShotTick(*Grabber, options_.now());
    if (!file.empty()) lastShot_ = file;
    ApplyTimer(timScreenShot, logic_.ScreenShotTimer());
  });
  // The hint follows the clock: tray icons report no mouse movement here.
  timHint = new QTimer(this);
  timHint->setObjectName("timHint");
  timHint->setInterval(60000);
  connect(timHint, &QTimer::timeout, this, [this] { TimeLeft(false); });
  timHint->start();
  view_.onActivity = [this] { TimeLeft(false); };
  view_.onItem = [this](const QString& name) { MenuItem(name); };
  OnBlockNotice = [this](const TNoticeRecord& n) {
    services_.Log("block notice of kind " + std::to_string(n.Kind) + " for " + n.ImagePath);
    // Modal: the next notice waits until OK; the dialog is freed in every case.
    std::unique_ptr<TfrmAppBlock> f(new TfrmAppBlock(logic_.Edition()));
    f->SetParam(NoticeBytes(n));
    if (!f->PrepareShow()) return;
    blockDialog_ = f.get();
    const int r = f->exec();
    blockDialog_ = nullptr;
    if (r == TfrmAppBlock::kAskForTime) OpenTimeRequest();
  };
  OnPurge = [this](const std::string& url) { services_.Log("cache entry purged: " + url); };
  OnQuit = [] { QCoreApplication::quit(); };
}

TfrmMain::~TfrmMain() { Shutdown(false); }

bool TfrmMain::Start(std::string* error) {
  // 5. The service prepares this session's channels for this account.
  TServiceCommand prep(scPrepareTrayChannel);
  prep.SetParam(options_.session);
  services_.SendCommand(prep);
  // 7, 9, 11.
  if (!logic_.Start(options_.noGetUserId, error)) return false;
  // 8.
  const int set = IconSetOfEdition(options_.edition);
  imgLogo->setPixmap(TrayLogo(set));
  if (set == 1) QApplication::setWindowIcon(TrayIcon(1, 0));
  setWindowIcon(TrayIcon(set, 0));
  UpdateView();
  // 6, 10.
  if (options_.serveChannels) ServeChannels();
  // 13.
  if (IsInfoMessageDay(options_.now()))
    QTimer::singleShot(10000, this, [this] { logic_.LaunchInfoMessages(logic_.CurrentUser().IsParent()); });
  return true;
}

void TfrmMain::ServeChannels() {
  if (TryListen()) return;
  services_.Log("the tray's channels cannot be served yet; asking the service again every 10 s");
  retry_ = new QTimer(this);
  retry_->setInterval(10000);
  connect(retry_, &QTimer::timeout, this, [this] {
    // The exchange blocks the GUI thread for a moment at most (the service answers at once or not at all).
    std::thread([this] {
      TServiceCommand prep(scPrepareTrayChannel);
      prep.SetParam(options_.session);
      services_.SendCommand(prep);
      QMetaObject::invokeMethod(this, [this] {
        if (TryListen() && retry_) retry_->stop();
      }, Qt::QueuedConnection);
    }).detach();
  });
  retry_->start();
}

bool TfrmMain::TryListen() {
  if (stopping_) return true;
  const SessionId sid = options_.session;
  if (!trayServer_) {
    trayServer_ = ChannelServer::listen(ChannelSocketName(TrayChannelName(sid), sid), kTrayMessageSize);
    if (trayServer_) trayThread_ = std::thread([this] { TrayLoop(); });
  }
  if (!noticeServer_) {
    noticeServer_ = ChannelServer::listen(ChannelSocketName(kNoticeChannelName, sid), kNoticeChannelSize);
    if (noticeServer_) {
      noticeThread_ = std::thread([this] { NoticeLoop(); });
      workerThread_ = std::thread([this] { NoticeWorker(); });
    }
  }
  return trayServer_ && noticeServer_;
}

void TfrmMain::TrayLoop() {
  PeerCred peer;
  for (;;) {
    auto w = trayServer_->waitRequest(peer);
    if (w == ChannelServer::Wait::Stopped) return;
    if (w != ChannelServer::Wait::Request) continue;
    auto action = AcceptTrayMessage(trayServer_->buffer(), kTrayMessageSize, peer, options_.senders);
    // The answer goes at once: the service may be waiting for it before it can
    // answer a request of ours.
    trayServer_->answer();
    if (!action) {
      services_.Log("tray message " + std::to_string(trayServer_->buffer()[0]) + " of account " +
                    std::to_string(peer.uid) + " refused");
      continue;
    }
    QMetaObject::invokeMethod(this, [this, a = *action] { CarryOut(a); }, Qt::QueuedConnection);
  }
}

void TfrmMain::NoticeLoop() {
  PeerCred peer;
  const uid_t me = ::geteuid();
  for (;;) {
    auto w = noticeServer_->waitRequest(peer);
    if (w == ChannelServer::Wait::Stopped) return;
    if (w != ChannelServer::Wait::Request) continue;
    uint32_t handle = GetU32(noticeServer_->buffer(), 0);
    noticeServer_->answer();
    if (peer.uid != me && peer.uid != 0) {
      services_.Log("notice of account " + std::to_string(peer.uid) + " refused");
      continue;
    }
    if (notices_.push(handle) == TNoticeQueue::Push::Full)
      services_.Log("notice " + std::to_string(handle) + " dropped: too many waiting");
  }
}

void TfrmMain::NoticeWorker() {
  auto done = workerDone_;
  while (auto handle = notices_.pop()) {
    auto notice = FetchNotice(services_, *handle);
    if (!notice || stopping_) continue;
    {
      std::lock_guard l(noticeMx_);
      noticeOpen_ = true;
    }
    QMetaObject::invokeMethod(this, [this, n = *notice] {
      if (n.Kind == nkLoginNeeded) {
        OpenLogin(0);
        raise();
        activateWindow();
        if (isVisible()) return; // the worker waits until the window is hidden
      } else if (OnBlockNotice) {
        OnBlockNotice(n);
      }
      std::lock_guard l(noticeMx_);
      noticeOpen_ = false;
      noticeCv_.notify_all();
    }, Qt::QueuedConnection);
    std::unique_lock l(noticeMx_);
    noticeCv_.wait(l, [this] { return !noticeOpen_ || stopping_; });
  }
  *done = true;
}

void TfrmMain::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  std::lock_guard l(noticeMx_);
  noticeOpen_ = false;
  noticeCv_.notify_all();
}

void TfrmMain::closeEvent(QCloseEvent* e) {
  // Closing the login window only hides it; the tray goes on.
  e->ignore();
  hide();
}

void TfrmMain::Shutdown(bool sessionEnding) {
  if (stopping_.exchange(true)) return;
  if (retry_) retry_->stop();
  timScreenShot->stop();
  timTimeLeft->stop();
  timHint->stop();
  popups_.CloseAll();
  logic_.QuitHelp(sessionEnding);
  if (trayServer_) trayServer_->stop();
  if (noticeServer_) noticeServer_->stop();
  notices_.close();
  {
    std::lock_guard l(noticeMx_);
    noticeCv_.notify_all();
  }
  if (trayThread_.joinable()) trayThread_.join();
  if (noticeThread_.joinable()) noticeThread_.join();
  if (workerThread_.joinable()) {
    // A notice being fetched may hold the worker for the service's wait: it is
    // given 1000 ms, then left to the end of the process.
    for (int i = 0; i < 100 && !*workerDone_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (*workerDone_)
      workerThread_.join();
    else
      workerThread_.detach();
  }
}

void TfrmMain::UpdateView() {
  std::vector<ksui::TTrayViewItem> items;
  for (const TTrayMenuItem& it : logic_.Menu())
    items.push_back({q(it.name), q(it.caption), q(it.hint), it.checked, it.enabled, it.visible});
  view_.setItems(items);
  view_.setHint(q(logic_.Hint()));
  view_.setIcon(TrayIcon(IconSetOfEdition(options_.edition), logic_.IconIndex()));
  ApplyTimer(timScreenShot, logic_.ScreenShotTimer());
  ApplyTimer(timTimeLeft, logic_.TimeLeftTimer());
  TimeLeft(false);
}

void TfrmMain::ApplyTimer(QTimer* t, const TTrayTimer& s) {
  // A new interval restarts a running timer; the same one leaves it running on.
  if (t->interval() != s.intervalMs) t->setInterval(s.intervalMs);
  if (s.enabled && !t->isActive())
    t->start();
  else if (!s.enabled)
    t->stop();
}

void TfrmMain::TimeLeft(bool tick) {
  const std::string warning = tick ? logic_.TimeLeftTick(options_.now()) : logic_.ShowTimeLeft(false, options_.now());
  view_.setHint(q(logic_.Hint()));
  ApplyTimer(timTimeLeft, logic_.TimeLeftTimer());
  if (!warning.empty()) {
    popups_.CloseAll();
    popups_.Show(QStringLiteral("Kestrin"), q(warning), QColor(255, 0, 0), 10000);
  }
}

void TfrmMain::OpenLogin(int32_t id) {
  edtPassword->clear();
  std::string error;
  if (!logic_.LoadUsers(&error)) services_.Log("users: " + error);
  cbUser->clear();
  int select = 0;
  for (const TKsUser* u : logic_.UserList()) {
    if (u->GetId() == id) select = cbUser->count();
    cbUser->addItem(q(u->GetName()), u->GetId());
  }
  cbUser->setCurrentIndex(cbUser->count() ? select : -1);
  requestedId_ = id;
  adjustSize();
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
  show();
  raise();
  activateWindow();
  edtPassword->setFocus();
}

void TfrmMain::MenuItem(const QString& qname) {
  const std::string name = qname.toStdString();
  if (name == "mmiLogin") {
    OpenLogin(0);
  } else if (name.rfind("user:", 0) == 0) {
    int32_t id = std::stoi(name.substr(5));
    const TKsUser* u = logic_.Users().FindById(id);
    if (!u || u->GetId() != id) return;
    if (logic_.ChangeNeedsNoPassword(id))
      ChangeUser(id, u->GetName(), "", u->IsParent());
    else
      OpenLogin(id);
  } else if (name == "mmiLogout") {
    ChangeUser(-1, NoUser().GetName(), "", false);
  } else if (name == "mmiAskTime") {
    if (logic_.CanAskForTime()) OpenTimeRequest();
  } else if (name == "mmiLaunchKestrin") {
    logic_.LaunchConsole();
  } else if (name == "mmiHelp") {
    logic_.LaunchHelp("");
  } else if (name == "mmiClose") {
    if (OnQuit) OnQuit();
  }
}

void TfrmMain::btnOkClick() {
  if (changing_ || cbUser->currentIndex() < 0) return;
  int32_t id = cbUser->currentData().toInt();
  const TKsUser* u = logic_.Users().FindById(id);
  ChangeUser(id, u ? u->GetName() : cbUser->currentText().toStdString(), edtPassword->text().toStdString(),
             u && u->IsParent());
}

void TfrmMain::ChangeUser(int32_t id, const std::string& name, const std::string& password, bool parent) {
  if (changing_) return;
  changing_ = true;
  for (QPushButton* b : {btnOk, btnCancel, btnHelp}) b->setEnabled(false);
  // The exchange runs off the GUI thread: the service tells this tray about the
  // change on the tray channel before it answers.
  TTrayServices* services = &services_;
  std::thread([this, services, id, name, password, parent] {
    TChangeResult r = TTrayLogic::SendChangeUser(*services, id, name, password);
    QMetaObject::invokeMethod(this, [this, r, parent] { ChangeDone(r, parent); }, Qt::QueuedConnection);
  }).detach();
}

void TfrmMain::ChangeDone(TChangeResult r, bool parent) {
  changing_ = false;
  for (QPushButton* b : {btnOk, btnCancel, btnHelp}) b->setEnabled(true);
  switch (r) {
  case TChangeResult::Changed:
    edtPassword->clear();
    hide();
    logic_.LaunchInfoMessages(parent);
    break;
  case TChangeResult::Failed:
    ksui::messageSink().error(QString::fromUtf8(kChangeFailed));
    hide();
    break;
  case TChangeResult::Refused:
    edtPassword->clear();
    ksui::messageSink().error(QString::fromUtf8(kWrongPassword));
    if (isVisible()) edtPassword->setFocus();
    break;
  }
}

void TfrmMain::CarryOut(const TTrayAction& a) {
  switch (a.command) {
  case tmProfileChanged:
    logic_.ProfileChanged(a.userId);
    UpdateView();
    break;
  case tmQuit:
    if (OnQuit) OnQuit();
    break;
  case tmPurgeUrl:
    for (const auto& url : a.addresses)
      if (OnPurge) OnPurge(url);
    break;
  case tmMessage:
    ksui::messageSink().post({ksui::TMsgKind::Information, q(a.caption), q(a.text), ksui::TMsgButtons::Ok, false});
    break;
  case tmTimeAnswer:
    // The remaining time changes with the grant: shown now, not at the next tick.
    TimeLeft(false);
    popups_.Show(QStringLiteral("Kestrin"), q(AnswerBalloonText(a.granted)),
                 a.granted != 0 ? QColor(0, 128, 0) : QColor(255, 0, 0), 10000);
    break;
  case tmTimeRequest: {
    auto* f = new TfrmTimeAnswer(services_, a.request);
    f->setAttribute(Qt::WA_DeleteOnClose);
    f->ParentName = logic_.Users().GetParentName();
    timeAnswers_.emplace_back(f);
    f->show();
    popups_.Show(QStringLiteral("Kestrin - Prośba o czas"), q(TimeRequestNoteText(a.request)), QColor(0, 0, 255), 10000);
    break;
  }
  default: break;
  }
}

// ---------------------------------------------------------------- the endpoint

std::string TfrmMain::OnGui(const std::function<std::string()>& f) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto fut = p->get_future();
  QMetaObject::invokeMethod(this, [p, f] {
    try {
      p->set_value(f());
    } catch (const std::exception& e) {
      p->set_value(std::string("error: ") + e.what());
    }
  }, Qt::QueuedConnection);
  // Never an unbounded wait for the GUI thread.
  for (int i = 0; i < 60; ++i) {
    if (fut.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return fut.get();
    if (stopping_) break;
  }
  return "error: the tray did not answer";
}

std::string TfrmMain::HandleEndpointRequest(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line, '\n')) parts.push_back(line);
  if (parts.empty()) return "error: empty request";
  const std::string& cmd = parts[0];
  if (cmd == "args") {
    services_.Log("another start of the tray in this session ended");
    return "ok";
  }
  if (cmd == "state") return OnGui([this] { return StateJson(); });
  if (cmd == "asktime" && parts.size() >= 2) {
    int32_t minutes = std::atoi(parts[1].c_str());
    std::string message = parts.size() > 2 ? parts[2] : "";
    return OnGui([this, minutes, message] { return AskTime(minutes, message); });
  }
  if (cmd == "answertime" && parts.size() >= 3) {
    int32_t id = std::atoi(parts[1].c_str());
    bool grant = parts[2] == "grant";
    int32_t minutes = parts.size() > 3 ? std::atoi(parts[3].c_str()) : 0;
    return OnGui([this, id, grant, minutes] { return AnswerTime(id, grant, minutes); });
  }
  if (cmd == "click" && parts.size() == 2) {
    std::string item = parts[1];
    std::string r = OnGui([this, item] { return Click(item); });
    return r.empty() ? "ok" : r;
  }
  if (cmd == "login" && parts.size() >= 2) {
    bool any = parts[1].empty();
    int32_t id = any ? 0 : std::atoi(parts[1].c_str());
    std::string password = parts.size() > 2 ? parts[2] : "";
    std::string r = OnGui([this, id, any, password] { return TypeLogin(id, any, password); });
    return r.empty() ? "ok" : r;
  }
  return "error: unknown request " + cmd;
}

std::string TfrmMain::StateJson() {
  JsonArray menu;
  for (const TTrayMenuItem& it : logic_.Menu())
    menu.add(JsonObject()
                 .str("name", it.name)
                 .str("caption", it.caption)
                 .num("tag", static_cast<int64_t>(it.tag))
                 .boolean("checked", it.checked)
                 .boolean("enabled", it.enabled)
                 .boolean("visible", it.visible)
                 .done());
  JsonArray users;
  for (int i = 0; i < cbUser->count(); ++i)
    users.add(JsonObject().num("id", static_cast<int64_t>(cbUser->itemData(i).toInt())).str("name", cbUser->itemText(i).toStdString()).done());
  JsonObject last;
  if (auto* d = dynamic_cast<ksui::TDialogSink*>(&ksui::messageSink())) {
    ksui::TMessage m = d->lastMessage();
    last.str("caption", m.caption.isEmpty() && !m.text.isEmpty() ? "Kestrin" : m.caption.toStdString())
        .str("text", m.text.toStdString());
  }
  const TKsUser& cur = logic_.CurrentUser();
  return JsonObject()
      .num("session", static_cast<int64_t>(options_.session))
      .add("currentUser", JsonObject().num("id", static_cast<int64_t>(cur.GetId())).str("name", cur.GetName()).done())
      .str("hint", logic_.Hint())
      .num("iconIndex", static_cast<int64_t>(logic_.IconIndex()))
      .add("menu", menu.done())
      .add("timers", JsonObject().add("timScreenShot", timerJson(timScreenShot)).add("timTimeLeft", timerJson(timTimeLeft)).done())
      .add("loginWindow", JsonObject()
                              .boolean("visible", isVisible())
                              .num("selectedId", static_cast<int64_t>(cbUser->currentIndex() >= 0 ? cbUser->currentData().toInt() : -1))
                              .add("users", users.done())
                              .num("passwordLength", static_cast<int64_t>(edtPassword->text().size()))
                              .boolean("busy", changing_)
                              .done())
      .add("lastMessage", last.done())
      .add("blockDialog", BlockDialogJson())
      .add("popups", PopupsJson())
      .add("time", TimeJson())
      .done();
}

TfrmTimeRequest* TfrmMain::OpenTimeRequest() {
  if (!timeRequest_) {
    timeRequest_ = new TfrmTimeRequest(services_);
    timeRequest_->setAttribute(Qt::WA_DeleteOnClose);
  }
  timeRequest_->show();
  timeRequest_->raise();
  timeRequest_->activateWindow();
  return timeRequest_;
}

std::vector<TfrmTimeAnswer*> TfrmMain::TimeAnswerWindows() const {
  std::vector<TfrmTimeAnswer*> out;
  for (const auto& f : timeAnswers_)
    if (f) out.push_back(f);
  return out;
}

std::string TfrmMain::AskTime(int32_t minutes, const std::string& message) {
  if (!logic_.CanAskForTime()) return "error: no child with a time limit is logged in";
  TfrmTimeRequest* f = OpenTimeRequest();
  QRadioButton* rb = minutes == 15 ? f->rb15 : minutes == 60 ? f->rb60 : f->rb30;
  rb->setChecked(true);
  f->edtMessage->setText(q(message));
  // Driven from outside, the window is sent again as if opened anew.
  f->btnSend->setEnabled(true);
  f->btnSend->click();
  return f->lblResult->text().toStdString();
}

std::string TfrmMain::AnswerTime(int32_t requestId, bool grant, int32_t minutes) {
  for (TfrmTimeAnswer* f : TimeAnswerWindows()) {
    if (f->Note().Id != requestId) continue;
    if (minutes > 0) f->edtMinutes->setValue(minutes);
    (grant ? f->btnGrant : f->btnRefuse)->click();
    return f->lblResult->text().toStdString();
  }
  return "error: no window for request " + std::to_string(requestId);
}

std::string TfrmMain::TimeJson() {
  JsonObject req;
  req.boolean("visible", timeRequest_ && timeRequest_->isVisible());
  if (timeRequest_) req.str("result", timeRequest_->lblResult->text().toStdString());
  JsonArray answers;
  for (TfrmTimeAnswer* f : TimeAnswerWindows())
    answers.add(JsonObject()
                    .num("id", static_cast<int64_t>(f->Note().Id))
                    .str("child", f->Note().ChildName)
                    .num("minutes", static_cast<int64_t>(f->Note().Minutes))
                    .str("message", f->Note().Message)
                    .str("result", f->lblResult->text().toStdString())
                    .done());
  return JsonObject()
      .boolean("canAsk", logic_.CanAskForTime())
      .add("request", req.done())
      .add("answers", answers.done())
      .done();
}

std::string TfrmMain::PopupsJson() {
  JsonArray a;
  for (ksui::TPopup* p : popups_.Open())
    a.add(JsonObject()
              .str("title", p->Title().toStdString())
              .str("text", p->Text().toStdString())
              .num("timeoutMs", static_cast<int64_t>(p->TimeoutMs()))
              .done());
  return a.done();
}

std::string TfrmMain::BlockDialogJson() {
  JsonObject o;
  o.boolean("visible", blockDialog_ && blockDialog_->isVisible());
  if (blockDialog_) {
    JsonArray lines;
    for (const QString& l : blockDialog_->lblInfo->Text()) lines.str(l.toStdString());
    o.str("caption", blockDialog_->windowTitle().toStdString()).add("labelLines", lines.done());
    o.boolean("askTime", blockDialog_->btnAskTime->isVisible());
  }
  return o.done();
}

std::string TfrmMain::Click(const std::string& item) {
  if (item == "blockAskTime") {
    if (!blockDialog_ || !blockDialog_->btnAskTime->isVisible()) return "error: no notice of time";
    blockDialog_->btnAskTime->click();
    return "";
  }
  if (item == "blockOk") {
    if (!blockDialog_) return "error: no block dialog";
    blockDialog_->btnOk->click();
    return "";
  }
  if (item == "ok") {
    auto* d = dynamic_cast<ksui::TDialogSink*>(&ksui::messageSink());
    if (!d || !d->pressDefault()) return "error: no message box is open";
    return "";
  }
  for (QPushButton* b : {btnOk, btnCancel, btnHelp})
    if (b->objectName().toStdString() == item) {
      if (isVisible() && b->isEnabled()) b->click();
      return "";
    }
  for (const TTrayMenuItem& it : logic_.Menu())
    if (it.name == item) {
      if (it.visible && it.enabled && !it.separator()) MenuItem(q(item));
      return "";
    }
  return "error: unknown item " + item;
}

std::string TfrmMain::TypeLogin(int32_t id, bool anyUser, const std::string& password) {
  if (!isVisible()) OpenLogin(0);
  if (!anyUser) {
    int index = cbUser->findData(id);
    if (index < 0) return "error: no user with id " + std::to_string(id);
    cbUser->setCurrentIndex(index);
  }
  edtPassword->clear();
  edtPassword->setFocus();
  for (QChar c : q(password)) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(edtPassword, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(edtPassword, &release);
  }
  if (!btnOk->isEnabled()) return "error: a change is under way";
  btnOk->click();
  return "";
}

} // namespace ks
