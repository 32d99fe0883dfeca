/*
 * Builds two dialogs for extra time: one where a child picks 15, 30 or 60 minutes, adds an
 * optional message and sends the request, and one where a parent sees a request note and grants or
 * refuses it. Each dialog calls TTrayLogic itself when a button is pressed, keeps the returned
 * code in lastResult_ and shows that code's text in lblResult. The answer dialog can retry once
 * with credentials. If the service reports arNotAllowed and ParentName is set, it reveals a
 * password field, and the next press sends the name and password. ParentName must be assigned
 * before the first press for that retry to happen.
 */
#include "tray/ufTimeRequest.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace ks {

namespace {
// Converts with QString::fromStdString, which reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Makes a wrapping label that can be found by its object name. It is used both for fixed captions
// and for text taken from request notes.
QLabel* PlainLabel(const QString& text, const char* name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  // A child's words are shown as typed, never as markup.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  return l;
}
} // namespace

TfrmTimeRequest::TfrmTimeRequest(TTrayServices& services, QWidget* parent) : QDialog(parent), services_(services) {
  setObjectName(QStringLiteral("frmTimeRequest"));
  setWindowTitle(QStringLiteral("Kestrin - Poproś o więcej czasu"));
  setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  auto* lay = new QVBoxLayout(this);
  lay->addWidget(PlainLabel(QStringLiteral("Ile minut potrzebujesz?"), "lblMinutes", this));
  auto* row = new QHBoxLayout;
  group_ = new QButtonGroup(this);
  // Each radio button is added to group_ with its minute count as its id, so checkedId() yields
  // the minutes directly.
  auto radio = [&](int minutes, QRadioButton*& rb) {
    rb = new QRadioButton(QStringLiteral("%1 minut").arg(minutes), this);
    rb->setObjectName(QStringLiteral("rb%1").arg(minutes));
    rb->setAccessibleName(QStringLiteral("%1 minut").arg(minutes));
    group_->addButton(rb, minutes);
    row->addWidget(rb);
  };
  radio(15, rb15);
  radio(30, rb30);
  radio(60, rb60);
  // 30 is the preselected choice and matches the fallback in Minutes().
  rb30->setChecked(true);
  lay->addLayout(row);
  lay->addWidget(PlainLabel(QStringLiteral("Wiadomość dla rodzica (nieobowiązkowa):"), "lblMessage", this));
  edtMessage = new QLineEdit(this);
  edtMessage->setObjectName(QStringLiteral("edtMessage"));
  edtMessage->setAccessibleName(QStringLiteral("Wiadomość dla rodzica"));
  // Caps the typed message at kRequestMessageMax characters before it reaches the service.
  edtMessage->setMaxLength(static_cast<int>(kRequestMessageMax));
  lay->addWidget(edtMessage);
  lblResult = PlainLabel({}, "lblResult", this);
  lblResult->setAccessibleName(QStringLiteral("Wynik"));
  lay->addWidget(lblResult);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  btnSend = new QPushButton(QStringLiteral("Wyślij"), this);
  btnSend->setObjectName(QStringLiteral("btnSend"));
  btnSend->setAccessibleName(QStringLiteral("Wyślij"));
  btnSend->setDefault(true);
  btnCancel = new QPushButton(QStringLiteral("Zamknij"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setAccessibleName(QStringLiteral("Zamknij"));
  buttons->addWidget(btnSend);
  buttons->addWidget(btnCancel);
  lay->addLayout(buttons);
  connect(btnSend, &QPushButton::clicked, this, [this] { btnSendClick(); });
  // Closing only rejects the dialog and sends nothing.
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // The width is fixed; the height comes from the layout's size hint.
  resize(420, sizeHint().height());
}

// checkedId() is -1 when no button is checked, and then 30 is used; with rb60 checked it returns
// 60.
int32_t TfrmTimeRequest::Minutes() const { return group_->checkedId() > 0 ? group_->checkedId() : 30; }

void TfrmTimeRequest::btnSendClick() {
  // toStdString gives the message as UTF-8, and an empty message is sent as an empty string.
  lastResult_ = TTrayLogic::SendTimeRequest(services_, Minutes(), edtMessage->text().toStdString());
  lblResult->setText(q(RequestResultText(lastResult_)));
  // Sent: nothing more to send from this window.
  if (lastResult_ == rrStored) btnSend->setEnabled(false);
}

// The note is copied into note_, so the dialog keeps its request id and text after the caller's
// note is gone.
TfrmTimeAnswer::TfrmTimeAnswer(TTrayServices& services, const TTimeRequestNote& note, QWidget* parent)
    : QDialog(parent), services_(services), note_(note) {
  setObjectName(QStringLiteral("frmTimeAnswer"));
  setWindowTitle(QStringLiteral("Kestrin - Prośba o czas"));
  setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  auto* lay = new QVBoxLayout(this);
  lblRequest = PlainLabel(q(note.ChildName + " prosi o " + std::to_string(note.Minutes) + " minut więcej."),
                          "lblRequest", this);
  lay->addWidget(lblRequest);
  lblMessage = PlainLabel(q(note.Message), "lblMessage", this);
  lblMessage->setAccessibleName(QStringLiteral("Wiadomość dziecka"));
  // The message label stays hidden when the child wrote nothing.
  lblMessage->setVisible(!note.Message.empty());
  lay->addWidget(lblMessage);
  auto* row = new QHBoxLayout;
  row->addWidget(PlainLabel(QStringLiteral("Minut:"), "lblMinutes", this));
  edtMinutes = new QSpinBox(this);
  edtMinutes->setObjectName(QStringLiteral("edtMinutes"));
  edtMinutes->setAccessibleName(QStringLiteral("Minut"));
  edtMinutes->setRange(1, kGrantMinutesMax);
  // The spin box starts at the requested minutes forced into 1..kGrantMinutesMax; a note asking
  // for 0 minutes shows 1.
  edtMinutes->setValue(std::clamp(note.Minutes, 1, kGrantMinutesMax));
  row->addWidget(edtMinutes);
  row->addStretch();
  lay->addLayout(row);
  edtPassword = new QLineEdit(this);
  edtPassword->setObjectName(QStringLiteral("edtPassword"));
  edtPassword->setAccessibleName(QStringLiteral("Hasło rodzica"));
  edtPassword->setPlaceholderText(QStringLiteral("Hasło rodzica"));
  edtPassword->setEchoMode(QLineEdit::Password);
  // Hidden at first. Its visibility is the state Answer() uses to decide whether to send the
  // parent's name and password.
  edtPassword->setVisible(false);
  lay->addWidget(edtPassword);
  lblResult = PlainLabel({}, "lblResult", this);
  lay->addWidget(lblResult);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  btnGrant = new QPushButton(QStringLiteral("Zgoda"), this);
  btnGrant->setObjectName(QStringLiteral("btnGrant"));
  btnGrant->setAccessibleName(QStringLiteral("Zgoda"));
  btnRefuse = new QPushButton(QStringLiteral("Odmowa"), this);
  btnRefuse->setObjectName(QStringLiteral("btnRefuse"));
  btnRefuse->setAccessibleName(QStringLiteral("Odmowa"));
  buttons->addWidget(btnGrant);
  buttons->addWidget(btnRefuse);
  lay->addLayout(buttons);
  // Both buttons go through Answer() and differ only in the action code.
  connect(btnGrant, &QPushButton::clicked, this, [this] { Answer(tcmd::aaGrantMinutes); });
  connect(btnRefuse, &QPushButton::clicked, this, [this] { Answer(tcmd::aaRefuse); });
  resize(380, sizeHint().height());
}

void TfrmTimeAnswer::Answer(uint32_t action) {
  const bool typed = edtPassword->isVisible();
  // The spin box value is sent with either action. The name and password are sent only after the
  // field was revealed, and empty strings are sent otherwise.
  lastResult_ = TTrayLogic::SendTimeAnswer(services_, note_.Id, action, edtMinutes->value(), typed ? ParentName : "",
                                           typed ? edtPassword->text().toStdString() : "");
  // The retry is offered only on a first attempt without credentials and only when ParentName is
  // known. Once the field is shown, a later arNotAllowed falls through and its text is shown
  // instead.
  if (lastResult_ == tcmd::arNotAllowed && !typed && !ParentName.empty()) {
    // This account is not one of the installation's administrators: the parent's password decides.
    edtPassword->setVisible(true);
    edtPassword->setFocus();
    lblResult->setText(QStringLiteral("Wpisz hasło rodzica i wybierz jeszcze raz."));
    return;
  }
  // The password is cleared after every attempt that reaches here, so a wrong one must be typed
  // again. The field stays visible.
  edtPassword->clear();
  lblResult->setText(q(AnswerResultText(lastResult_)));
  // Only a finished answer or a request the service no longer has disables both buttons; any other
  // result leaves them for another try.
  if (lastResult_ == tcmd::arDone || lastResult_ == tcmd::arNoRequest) {
    btnGrant->setEnabled(false);
    btnRefuse->setEnabled(false);
  }
}

} // namespace ks
