// The two questions about the working mode: the mode choice at the first run
// (TfrmInterfaceSelectDlg) and the offer of the settings wizard (TfrmWizardQuestion).
#pragma once

#include "ui/uStdForm.h"

#include <QLabel>
#include <QPushButton>

namespace ks::console {

inline const char* const kAdvancedModeText =
    "Możesz wybrać pomiędzy dwoma rodzajami trybu pracy z programem: zaawansowanym i uproszczonym. Tryb "
    "zaawansowany umożliwia dostęp do wszystkich funkcji programu m.in. osobne ustawienia dla każdego dziecka. "
    "Dokonywany jest również pomiar czasu spędzonego przez dzieci w Internecie oraz dokładny spis odwiedzanych  "
    "stron. Korzystanie z tego trybu pracy wymaga pewnej znajomości obsługi komputera.";
inline const char* const kSimpleModeText =
    "Uproszczony tryb pracy sprawia że program jest bardzo łatwy w obsłudze. W tym trybie cześć bardziej "
    "zaawansowanych funkcji została ukryta, informacje dostarczane są w sposób uproszczony. W tym trybie nie ma "
    "możliwości zdefiniowania osobnych profili dla poszczególnych dzieci korzystających z Internetu - wszystkie "
    "dzieci traktowane są łącznie. Możliwe jest przełączanie między interfejsem uproszczonym i zaawansowanym w "
    "trakcie pracy z programem.";
inline const char* const kWizardQuestionText =
    "Możesz teraz korzystać z Czarodzieja, który krok po kroku przeprowadzi Cię przez proces ustawiania "
    "parametrów pracy programu. Opcja ta jest zalecana dla osób, które nie są biegłymi użytkownikami komputera. "
    "W każdej chwili możesz ponownie wywołać czarodzieja korzystając z menu programu.";

// Ends with OK for the simple mode, Cancel for the advanced one.
class TfrmInterfaceSelectDlg : public ksui::T_frmStdForm {
public:
  explicit TfrmInterfaceSelectDlg(QWidget* parent = nullptr);
  QLabel *imgAdvanced, *imgSimple, *lblAdvanced, *lblSimple;
  QPushButton *btnAdvanced, *btnSimple, *btnMoreInfo;
};

// Ends with OK for yes.
class TfrmWizardQuestion : public ksui::T_frmStdForm {
public:
  explicit TfrmWizardQuestion(QWidget* parent = nullptr);
  QLabel *imgWizard, *lblQuestion;
  QPushButton *btnYes, *btnNo;
};

} // namespace ks::console
