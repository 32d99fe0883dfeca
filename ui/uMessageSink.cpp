/*
 * Routes the program's message boxes through one replaceable TMessageSink. The base helpers build
 * a TMessage and hand it to the virtual ask. messageSink() returns the sink set by setMessageSink,
 * or else a process-wide TDialogSink. TDialogSink shows real QMessageBox dialogs with Polish
 * button texts, modally through ask or modelessly through post, and tracks open boxes so
 * pressDefault can click the newest one's default button. TScriptedSink records each message and
 * answers from a queue, falling back to the first button's answer.
 */
#include "ui/uMessageSink.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <memory>

namespace ksui {

namespace {

// Not owned here. Setting it to nullptr brings back the dialog sink, and the caller keeps the
// installed sink alive.
TMessageSink* installed = nullptr;

TMessage make(TMsgKind kind, const QString& caption, const QString& text, TMsgButtons b) {
  TMessage m;
  m.kind = kind;
  m.caption = caption;
  m.text = text;
  m.buttons = b;
  return m;
}

// The answer of the first button a set shows: Ok for the Ok sets, Yes for YesNo and YesNoCancel.
TMsgAnswer firstAnswer(TMsgButtons b) {
  switch (b) {
  case TMsgButtons::Ok:
  case TMsgButtons::OkCancel:
  case TMsgButtons::OkHelp:
    return TMsgAnswer::Ok;
  default:
    return TMsgAnswer::Yes;
  }
}

// Yields None when no button is recorded as clicked or the clicked button has no mapped answer.
TMsgAnswer answerOf(QMessageBox* box) {
  QAbstractButton* b = box->clickedButton();
  if (!b) return TMsgAnswer::None;
  switch (box->standardButton(b)) {
  case QMessageBox::Ok:
    return TMsgAnswer::Ok;
  case QMessageBox::Cancel:
    return TMsgAnswer::Cancel;
  case QMessageBox::Yes:
    return TMsgAnswer::Yes;
  case QMessageBox::No:
    return TMsgAnswer::No;
  case QMessageBox::Help:
    return TMsgAnswer::Help;
  default:
    return TMsgAnswer::None;
  }
}

} // namespace

TMsgAnswer TMessageSink::error(const QString& text, const QString& caption) {
  return ask(make(TMsgKind::Error, caption, text, TMsgButtons::Ok));
}
TMsgAnswer TMessageSink::warning(const QString& text, const QString& caption) {
  return ask(make(TMsgKind::Warning, caption, text, TMsgButtons::Ok));
}
// Each Help press runs help, if given, and shows the warning again; the first other answer is
// returned.
TMsgAnswer TMessageSink::warningWithHelp(const QString& text, const std::function<void()>& help,
                                         const QString& caption) {
  TMsgAnswer a;
  while ((a = ask(make(TMsgKind::Warning, caption, text, TMsgButtons::OkHelp))) == TMsgAnswer::Help)
    if (help) help();
  return a;
}
TMsgAnswer TMessageSink::information(const QString& text, const QString& caption) {
  return ask(make(TMsgKind::Information, caption, text, TMsgButtons::Ok));
}
TMsgAnswer TMessageSink::confirm(const QString& text, TMsgButtons buttons, const QString& caption) {
  return ask(make(TMsgKind::Confirmation, caption, text, buttons));
}

TMessageSink& messageSink() {
  if (installed) return *installed;
  static TDialogSink* dialogs = new TDialogSink; // lives as long as the process
  return *dialogs;
}

void setMessageSink(TMessageSink* sink) { installed = sink; }

QMessageBox* TDialogSink::makeBox(const TMessage& m, QWidget* parent) {
  auto* box = new QMessageBox(parent);
  QMessageBox::Icon icon = QMessageBox::Information;
  switch (m.kind) {
  case TMsgKind::Information: icon = QMessageBox::Information; break;
  case TMsgKind::Warning: icon = QMessageBox::Warning; break;
  case TMsgKind::Error: icon = QMessageBox::Critical; break;
  case TMsgKind::Confirmation: icon = QMessageBox::Question; break;
  }
  box->setIcon(icon);
  // An empty caption falls back to kCaption.
  const QString caption = m.caption.isEmpty() ? TMessageSink::kCaption : m.caption;
  box->setWindowTitle(caption);
  box->setText(m.text);
  box->setAccessibleName(caption);
  box->setAccessibleDescription(m.text);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  struct Btn {
    QMessageBox::StandardButton std;
    const char* text;
  };
  std::vector<Btn> buttons;
  switch (m.buttons) {
  case TMsgButtons::Ok: buttons = {{QMessageBox::Ok, "OK"}}; break;
  case TMsgButtons::OkCancel: buttons = {{QMessageBox::Ok, "OK"}, {QMessageBox::Cancel, "Anuluj"}}; break;
  case TMsgButtons::YesNo: buttons = {{QMessageBox::Yes, "Tak"}, {QMessageBox::No, "Nie"}}; break;
  case TMsgButtons::YesNoCancel:
    buttons = {{QMessageBox::Yes, "Tak"}, {QMessageBox::No, "Nie"}, {QMessageBox::Cancel, "Anuluj"}};
    break;
  case TMsgButtons::OkHelp: buttons = {{QMessageBox::Ok, "OK"}, {QMessageBox::Help, "Pomoc"}}; break;
  }
  QMessageBox::StandardButtons all;
  // All buttons are created first; their texts and accessible names are then replaced with the
  // Polish labels.
  for (const Btn& b : buttons) all |= b.std;
  box->setStandardButtons(all);
  for (const Btn& b : buttons) {
    QAbstractButton* w = box->button(b.std);
    w->setText(QString::fromUtf8(b.text));
    w->setAccessibleName(QString::fromUtf8(b.text));
  }
  // The first listed button is the default. Escape maps to Cancel where there is one and to Ok for
  // OkHelp, while Ok and YesNo get no escape button.
  box->setDefaultButton(buttons.front().std);
  if (m.buttons == TMsgButtons::OkCancel || m.buttons == TMsgButtons::YesNoCancel)
    box->setEscapeButton(QMessageBox::Cancel);
  else if (m.buttons == TMsgButtons::OkHelp)
    box->setEscapeButton(QMessageBox::Ok);
  return box;
}

// The box is tracked in open_ while exec() runs, so pressDefault can reach it. The unique_ptr
// deletes it on return.
TMsgAnswer TDialogSink::ask(const TMessage& m) {
  last_ = m;
  std::unique_ptr<QMessageBox> box(makeBox(m));
  open_.emplace_back(box.get());
  box->exec();
  TMsgAnswer a = answerOf(box.get());
  // Removes this box along with any entries whose boxes were already deleted.
  std::erase_if(open_, [&](const QPointer<QMessageBox>& p) { return p.isNull() || p.data() == box.get(); });
  return a;
}

// A posted box is modeless and deletes itself on close. Its QPointer entry then becomes null and
// is pruned on the next ask.
void TDialogSink::post(const TMessage& m) {
  last_ = m;
  QMessageBox* box = makeBox(m);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  open_.emplace_back(box);
  box->show();
  box->raise();
  box->activateWindow();
}

// Only live, visible boxes are returned, in the order they were opened.
std::vector<QMessageBox*> TDialogSink::openBoxes() const {
  std::vector<QMessageBox*> out;
  for (const auto& p : open_)
    if (!p.isNull() && p->isVisible()) out.push_back(p.data());
  return out;
}

bool TDialogSink::pressDefault() {
  auto boxes = openBoxes();
  if (boxes.empty()) return false;
  // Acts on the most recently opened box.
  QMessageBox* box = boxes.back();
  QPushButton* b = box->defaultButton();
  if (!b) return false;
  b->click();
  return true;
}

TMsgAnswer TScriptedSink::ask(const TMessage& m) {
  shown.push_back(m);
  if (onShow) onShow(m);
  // With the queue empty, the answer is the first button's, as a user accepting the default would
  // give.
  if (answers.empty()) return firstAnswer(m.buttons);
  TMsgAnswer a = answers.front();
  answers.pop_front();
  return a;
}

// Recorded as non-modal, and no queued answer is used up.
void TScriptedSink::post(const TMessage& m) {
  TMessage copy = m;
  copy.modal = false;
  shown.push_back(copy);
  if (onShow) onShow(copy);
}

} // namespace ksui
