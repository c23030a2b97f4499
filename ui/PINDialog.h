// The PIN dialog: one masked box and an OK button.
#pragma once

#include "platform/SecureBuffer.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qr::ui {

// Fixed size, stays on top; the title bar has the close box only, which
// gives mrCancel. Every character typed shows as "*"; Enter presses OK.
class TPinForm : public QDialog {
    Q_OBJECT

public:
    TPinForm();

    // Empties the box and shows the dialog modally, centred, with the warning
    // line under the box when Warning is not empty. On mrOk, PinUtf8 receives
    // the UTF-8 of the box's text; on any other result it is left empty.
    // Either way the box is empty again afterwards and Qt's copies of the
    // text are wiped where Qt lets us reach them.
    int Ask(SecureBuffer& PinUtf8, const QString& Warning = {});
    // Shows the warning line (grown by its height) or hides it (the plain
    // 295 x 81 dialog).
    void SetWarning(const QString& Warning);

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Moves the box's text into PinUtf8 (or drops it when PinUtf8 is null).
    void TakeText(SecureBuffer* PinUtf8);

    QLabel* Label1;
    QLineEdit* PINEdit;
    QLabel* WarningLabel;
    QPushButton* Button1;
};

} // namespace qr::ui
