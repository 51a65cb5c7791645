// The window's modal dialogs: information (103), interface choice (104), device reset (143)
// and watchdog reset (144).
#pragma once

#include <QDialog>

#include "host/nic.h"

class QComboBox;
class QWidget;

constexpr int DIALOG_INFO = 103;
constexpr int DIALOG_NIC_CHOICE = 104;
constexpr int DIALOG_RESET = 143;
constexpr int DIALOG_WATCHDOG_RESET = 144;

// Dialog 103, 143 or 144: texts, an icon for 103, and a default "OK" button.
QDialog *host_message_dialog(int id, QWidget *parent);

// Dialog 104: the list of interfaces (control 1000) and "OK" (control 1), which applies the
// choice; Escape closes it without changes.
class NicChoiceBox : public QDialog {
public:
    explicit NicChoiceBox(QWidget *parent);
    QComboBox *list() const { return list_; }
    const NicChoiceDialog &choice() const { return choice_; }

private:
    QComboBox *list_;
    NicChoiceDialog choice_;  // the bridge's rules for what the dialog shows and does
};
