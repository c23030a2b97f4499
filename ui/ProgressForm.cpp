/*
 * Builds the status window: a fixed bold line and, under it, a line the flow rewrites as it moves
 * on. SetStatus only changes the label; the new text is seen once events are processed, which
 * TQtFrontEnd does right after the call, before the flow goes on to a step that blocks.
 */
#include "ui/ProgressForm.h"

#include "ui/FormSupport.h"
#include "ui/FormTexts.h"

#include <QLabel>
#include <QVBoxLayout>

namespace qr::ui {

TStatusForm::TStatusForm()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("StatusForm"));
    setWindowTitle(QStringLiteral(QR_STATUS_FORM_CAPTION));
    setFont(FormFont(8));

    Label1 = new QLabel(QStringLiteral(QR_STATUS_FORM_LABEL1), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont bold = font();
    bold.setBold(true);
    Label1->setFont(bold);
    StatusLabel = new QLabel(this);
    StatusLabel->setObjectName(QStringLiteral("StatusLabel"));
    for (QLabel* label : {Label1, StatusLabel}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        // A long line is cut at the window's edges instead of widening it.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 10, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Label1);
    layout->addSpacing(30);
    layout->addWidget(StatusLabel);
    // Takes up the spare height, so both lines stay at the top when the window is made taller.
    layout->addStretch(1);

    resize(QR_STATUS_FORM_WIDTH, QR_STATUS_FORM_HEIGHT);
    CentreOnScreen(*this);
    AllowOnlyMoveAndResize(*this, true);
}

void TStatusForm::SetStatus(const QString& Text) {
    StatusLabel->setText(Text);
}

QString TStatusForm::Status() const {
    return StatusLabel->text();
}

} // namespace qr::ui
