// The blocked network services of a child: mail, FTP and news by their boxes,
// any other port in a free list. The list rules live in Common/uPortList.h.
#pragma once

#include "console/ufStdDlg.h"

#include <QCheckBox>
#include <QLineEdit>

#include <string>

namespace ks::console {

class TfraBlockByPort : public T_fraStdFrame {
public:
  explicit TfraBlockByPort(QWidget* parent = nullptr);

  QCheckBox* chbEmail = nullptr; // 110 and 25
  QCheckBox* chbFTP = nullptr;   // 21
  QCheckBox* chbNNTP = nullptr;  // 119
  QLineEdit* tbPorts = nullptr;  // the other ports, comma-separated

  // False after showing the message that names the first bad piece of the free list.
  bool Validate() const;
  // The list to store (e.g. "110,119,21,25,8080"); empty when the free list is bad.
  std::string Read() const;
  void Show(const std::string& stored);
};

} // namespace ks::console
