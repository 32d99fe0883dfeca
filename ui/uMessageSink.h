// Every message box of a desktop program goes through a message sink, so that
// tests script the answers and no modal box ever blocks a test.
//
//   ksui::messageSink().error("Podane hasło jest nieprawidłowe !");
//   if (ksui::messageSink().confirm(text) == ksui::TMsgAnswer::Yes) ...
//
// The process-wide sink is a TDialogSink (real boxes) unless a test installs a
// TScriptedSink with setMessageSink(). The caption is "Kestrin" unless given.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>
#include <vector>

class QMessageBox;

namespace ksui {

enum class TMsgKind { Information, Warning, Error, Confirmation };
enum class TMsgButtons { Ok, OkCancel, YesNo, YesNoCancel, OkHelp };
// None: the box went away unanswered (the program is ending). Help: the help
// button, after which the caller shows its topic and asks again.
enum class TMsgAnswer { None, Ok, Cancel, Yes, No, Help };

struct TMessage {
  TMsgKind kind = TMsgKind::Information;
  QString caption;
  QString text;
  TMsgButtons buttons = TMsgButtons::Ok;
  bool modal = true;
};

class TMessageSink {
public:
  static inline const QString kCaption = QStringLiteral("Kestrin");

  virtual ~TMessageSink() = default;
  // Shows a box and waits for the answer (modal).
  virtual TMsgAnswer ask(const TMessage& m) = 0;
  // Shows a box and returns at once (non-modal); its answer is not wanted.
  virtual void post(const TMessage& m) = 0;

  TMsgAnswer error(const QString& text, const QString& caption = kCaption);
  TMsgAnswer warning(const QString& text, const QString& caption = kCaption);
  TMsgAnswer information(const QString& text, const QString& caption = kCaption);
  TMsgAnswer confirm(const QString& text, TMsgButtons buttons = TMsgButtons::YesNo, const QString& caption = kCaption);
  // A warning with OK and Help: `help` runs for every press of Help, and the box
  // comes back until OK (or the box goes away).
  TMsgAnswer warningWithHelp(const QString& text, const std::function<void()>& help, const QString& caption = kCaption);
};

// The process's sink: the one installed last, else a TDialogSink made on first use.
TMessageSink& messageSink();
// Installs `sink` (not owned; nullptr returns to the dialog sink).
void setMessageSink(TMessageSink* sink);

// Real boxes (QMessageBox), always on top, with accessible names: the box is
// named by its caption and described by its text, each button by its caption
// ("OK", "Anuluj", "Tak", "Nie"). Use on the GUI thread only.
class TDialogSink : public QObject, public TMessageSink {
  Q_OBJECT
public:
  TMsgAnswer ask(const TMessage& m) override;
  void post(const TMessage& m) override;

  // The boxes open now, the foremost last.
  std::vector<QMessageBox*> openBoxes() const;
  // Presses the default button of the foremost box; false when none is open.
  bool pressDefault();
  // The last message shown (caption and text), empty before the first.
  TMessage lastMessage() const { return last_; }

  // Builds the box a message shows (exposed for tests and screenshots).
  static QMessageBox* makeBox(const TMessage& m, QWidget* parent = nullptr);

private:
  std::vector<QPointer<QMessageBox>> open_;
  TMessage last_;
};

// For tests: records every message and answers from a script; an empty
// script answers with the first button (Ok or Yes).
class TScriptedSink : public TMessageSink {
public:
  TMsgAnswer ask(const TMessage& m) override;
  void post(const TMessage& m) override;

  std::vector<TMessage> shown;
  std::deque<TMsgAnswer> answers;
  // Called for every message before it is answered (e.g. to check the state).
  std::function<void(const TMessage&)> onShow;
};

} // namespace ksui
