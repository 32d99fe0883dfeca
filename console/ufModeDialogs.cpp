#include "console/ufModeDialogs.h"

#include "console/udMain.h"
#include "console/ufStdDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace ks::console {

namespace {

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);
  SetAccessible(b, b->text());
  return b;
}

// Word-wrapped text of a fixed width, as tall as its lines need.
QLabel* Text(QWidget* parent, const char* name, const char* text, int width) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setWordWrap(true);
  l->setFixedWidth(width);
  l->setMinimumHeight(l->heightForWidth(width));
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  SetAccessible(l, l->text());
  return l;
}

QLabel* Picture(QWidget* parent, const char* name, const QString& file, const QString& accessible) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setPixmap(QPixmap(file));
  l->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  SetAccessible(l, accessible);
  return l;
}

} // namespace

TfrmInterfaceSelectDlg::TfrmInterfaceSelectDlg(QWidget* parent) : T_frmStdForm(parent) {
  InitResources();
  setObjectName(QStringLiteral("frmInterfaceSelectDlg"));
  setWindowTitle(QStringLiteral("Wybór trybu pracy programu"));
  setAccessibleName(windowTitle());
  imgAdvanced = Picture(this, "imgAdvanced", QStringLiteral(":/console/ilChildren_1.png"),
                        QStringLiteral("Tryb zaawansowany"));
  imgSimple = Picture(this, "imgSimple", QStringLiteral(":/console/ilChildren_0.png"),
                      QStringLiteral("Tryb uproszczony"));
  lblAdvanced = Text(this, "lblAdvanced", kAdvancedModeText, 440);
  lblSimple = Text(this, "lblSimple", kSimpleModeText, 440);
  btnAdvanced = Button(this, "btnAdvanced", "Wybieram zaawansowany tryb pracy programu");
  btnSimple = Button(this, "btnSimple", "Wybieram uproszczony tryb pracy programu");
  btnMoreInfo = Button(this, "btnMoreInfo", "Więcej informacji na temat trybów pracy programu");
  btnSimple->setDefault(true);
  auto* grid = new QGridLayout(this);
  grid->addWidget(imgAdvanced, 0, 0);
  grid->addWidget(lblAdvanced, 0, 1);
  grid->addWidget(btnAdvanced, 1, 1, Qt::AlignRight);
  grid->addWidget(imgSimple, 2, 0);
  grid->addWidget(lblSimple, 2, 1);
  grid->addWidget(btnSimple, 3, 1, Qt::AlignRight);
  grid->addWidget(btnMoreInfo, 4, 0, 1, 2, Qt::AlignLeft);
  grid->setColumnStretch(1, 1);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  connect(btnAdvanced, &QPushButton::clicked, this, [this] { reject(); });
  connect(btnSimple, &QPushButton::clicked, this, [this] { accept(); });
  connect(btnMoreInfo, &QPushButton::clicked, this, [] {
    if (dmMain) dmMain->ShowHelp(QStringLiteral("Dwatrybypracyprogramu"));
  });
}

TfrmWizardQuestion::TfrmWizardQuestion(QWidget* parent) : T_frmStdForm(parent) {
  InitResources();
  setObjectName(QStringLiteral("frmWizardQuestion"));
  setWindowTitle(QStringLiteral("Pomoc czarodzieja"));
  setAccessibleName(windowTitle());
  imgWizard = Picture(this, "imgWizard", QStringLiteral(":/console/il32_2.png"), QStringLiteral("Czarodziej"));
  lblQuestion = Text(this, "lblQuestion", kWizardQuestionText, 400);
  btnYes = Button(this, "btnYes", "Tak. Skorzystam z pomocy czarodzieja.");
  btnNo = Button(this, "btnNo", "Dziękuje, poradzę sobie sam.");
  btnYes->setDefault(true);
  auto* outer = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(imgWizard);
  top->addWidget(lblQuestion, 1);
  outer->addLayout(top);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(btnYes);
  row->addWidget(btnNo);
  outer->addLayout(row);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  connect(btnYes, &QPushButton::clicked, this, [this] { accept(); });
  connect(btnNo, &QPushButton::clicked, this, [this] { reject(); });
}

} // namespace ks::console
