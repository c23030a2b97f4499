#include "ui/PINDialog.h"

#include "ui/FormSupport.h"
#include "ui/FormTexts.h"
#include "ui/FrontEnd.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qr::ui {

TPinForm::TPinForm()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                           Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("PinForm"));
    setWindowTitle(QStringLiteral(QR_PIN_FORM_CAPTION));
    setFont(FormFont(8));

    Label1 = new QLabel(QStringLiteral(QR_PIN_FORM_LABEL1), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setTextFormat(Qt::PlainText);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    PINEdit = new QLineEdit(this);
    PINEdit->setObjectName(QStringLiteral("PINEdit"));
    PINEdit->setEchoMode(QLineEdit::Password);
    // Qt's password mode shows the style's bullet; ask for the asterisk.
    PINEdit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    // No input method may keep a copy of what is typed here.
    PINEdit->setAttribute(Qt::WA_InputMethodEnabled, false);

    Button1 = new QPushButton(QStringLiteral(QR_PIN_FORM_BUTTON), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, [this] { done(mrOk); });

    // Between the box and the button, so the user reads it before pressing OK.
    WarningLabel = new QLabel(this);
    WarningLabel->setObjectName(QStringLiteral("WarningLabel"));
    WarningLabel->setTextFormat(Qt::PlainText);
    WarningLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    WarningLabel->setWordWrap(true);
    QFont bold = font();
    bold.setBold(true);
    WarningLabel->setFont(bold);
    WarningLabel->setStyleSheet(QStringLiteral("color: #b00000"));
    WarningLabel->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 6);
    layout->setSpacing(4);
    layout->addWidget(Label1);
    layout->addWidget(PINEdit);
    layout->addWidget(WarningLabel);
    layout->addWidget(Button1, 0, Qt::AlignHCenter);

    setFixedSize(QR_PIN_FORM_WIDTH, QR_PIN_FORM_HEIGHT);
}

void TPinForm::SetWarning(const QString& Warning) {
    WarningLabel->setText(Warning);
    WarningLabel->setVisible(!Warning.isEmpty());
    int height = QR_PIN_FORM_HEIGHT;
    if (!Warning.isEmpty()) {
        const QMargins margins = layout()->contentsMargins();
        height += layout()->spacing() +
                  WarningLabel->heightForWidth(width() - margins.left() - margins.right());
    }
    setFixedSize(QR_PIN_FORM_WIDTH, height);
}

int TPinForm::Ask(SecureBuffer& PinUtf8, const QString& Warning) {
    PinUtf8.Clear();
    TakeText(nullptr);
    SetWarning(Warning);
    CentreOnScreen(*this);
    PINEdit->setFocus();
    const int result = exec();
    TakeText(result == mrOk ? &PinUtf8 : nullptr);
    return result;
}

void TPinForm::TakeText(SecureBuffer* PinUtf8) {
    // Once the box lets go of its text, this QString holds the only
    // reference, so wiping it in place reaches the box's own buffer.
    QString text = PINEdit->text();
    PINEdit->setText(QString());
    if (text.isEmpty())
        return;
    QByteArray utf8 = text.toUtf8();
    if (PinUtf8 != nullptr)
        *PinUtf8 = SecureBuffer(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                                static_cast<std::size_t>(utf8.size()));
    SecureWipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    SecureWipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

void TPinForm::reject() {
    done(mrCancel);
}

void TPinForm::keyPressEvent(QKeyEvent* event) {
    // Only the close box cancels, as the dialog has no cancel control.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace qr::ui
