// The status window each flow shows while it works.
#pragma once

#include <QWidget>

class QLabel;

namespace qr::ui {

// A resizable window whose title bar has no buttons, so the user cannot close
// it halfway through an operation; it goes away when the process ends.
class TStatusForm : public QWidget {
    Q_OBJECT

public:
    TStatusForm();

    // The line under the fixed "please wait" text.
    void SetStatus(const QString& Text);
    QString Status() const;

private:
    QLabel* Label1;
    QLabel* StatusLabel;
};

} // namespace qr::ui
