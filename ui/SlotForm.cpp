/*
 * Shows the card readers as a list of drawn icons and lets the user pick one. The list is filled
 * first, then ShowModal blocks until done() is called. Pressing the button with a reader selected
 * hands its row to the callback in chosen_ and leaves the dialog open; SetMessage then shows a
 * refusal, or Accept closes it. A poll may call ReplaceItems meanwhile, so a row number holds only
 * for the list shown at that moment.
 */
#include "ui/SlotForm.h"

#include "ui/FormSupport.h"
#include "ui/FormTexts.h"
#include "ui/FrontEnd.h"
#include "ui/ReaderSelection.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace qr::ui {

namespace {

// A desk card reader seen from the front; with a token, a card stands in its
// slot and the lamp is green.
QPixmap DrawReader(bool withCard) {
    const int size = TImageList::ImageSize;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);

    // The half coordinates put the one-unit pen on whole pixels: the left edge at 3.5 is drawn
    // from 3 to 4, so it stays sharp under antialiasing.
    const QRectF body(3.5, 15.5, 25, 13);
    QLinearGradient shade(body.topLeft(), body.bottomLeft());
    shade.setColorAt(0, QColor(0x6c, 0x77, 0x82));
    shade.setColorAt(1, QColor(0x3b, 0x43, 0x4b));
    p.setPen(QPen(QColor(0x2a, 0x30, 0x36), 1));
    p.setBrush(shade);
    p.drawRoundedRect(body, 3, 3);

    const QRectF slot(8, 17.5, 16, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x15, 0x19, 0x1d));
    p.drawRect(slot);

    if (withCard) {
        // Only the part above the slot shows: the rest is inside the reader.
        p.save();
        // The clip ends at 17.5 + 1 = 18.5, halfway down the slot, so the card, which reaches
        // 19.5, seems to go into it. It must be undone before the lamp is drawn at 24.5, outside
        // the clip.
        p.setClipRect(QRectF(0, 0, size, slot.top() + 1));
        const QRectF card(10.5, 2.5, 11, 17);
        p.setPen(QPen(QColor(0x2c, 0x5d, 0x94), 1));
        p.setBrush(QColor(0x56, 0x96, 0xdc));
        p.drawRoundedRect(card, 1.5, 1.5);
        p.setPen(QPen(QColor(0x9c, 0x7a, 0x1c), 1));
        p.setBrush(QColor(0xe6, 0xbb, 0x45));
        p.drawRoundedRect(QRectF(12.5, 5.5, 4.5, 4), 0.8, 0.8);
        p.restore();
    }

    p.setPen(QPen(QColor(0x20, 0x24, 0x28), 0.8));
    p.setBrush(withCard ? QColor(0x3e, 0xd0, 0x48) : QColor(0x8a, 0x93, 0x9b));
    p.drawEllipse(QPointF(24, 24.5), 1.8, 1.8);
    return pixmap;
}

} // namespace

// The order is the index: image 0 is the reader with a card, image 1 the one without.
TImageList::TImageList(QObject* parent)
    : QObject(parent), images_{QIcon(DrawReader(true)), QIcon(DrawReader(false))} {
    setObjectName(QStringLiteral("ImageList1"));
}

TSelectCardReaderForm::TSelectCardReaderForm()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("SelectCardReaderForm"));
    setWindowTitle(QStringLiteral(QR_READER_FORM_CAPTION));
    setFont(FormFont(8));

    ImageList1 = new TImageList(this);

    ReaderLabel = new QLabel(QStringLiteral(QR_READER_FORM_LABEL), this);
    ReaderLabel->setObjectName(QStringLiteral("ReaderLabel"));
    ReaderLabel->setTextFormat(Qt::PlainText);
    ReaderLabel->setContentsMargins(3, 2, 3, 2);
    ReaderLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    cardReaders = new QListWidget(this);
    cardReaders->setObjectName(QStringLiteral("cardReaders"));
    cardReaders->setFont(FormFontPixels(13));
    cardReaders->setViewMode(QListView::IconMode);
    cardReaders->setIconSize(QSize(TImageList::ImageSize, TImageList::ImageSize));
    // Auto-arranged: items flow left to right and re-flow with the width;
    // the user cannot drag them around or edit their captions.
    cardReaders->setResizeMode(QListView::Adjust);
    cardReaders->setMovement(QListView::Static);
    cardReaders->setFlow(QListView::LeftToRight);
    cardReaders->setWrapping(true);
    cardReaders->setWordWrap(true);
    cardReaders->setTextElideMode(Qt::ElideNone);
    cardReaders->setGridSize(QSize(150, 100));
    cardReaders->setEditTriggers(QAbstractItemView::NoEditTriggers);
    cardReaders->setSelectionMode(QAbstractItemView::SingleSelection);

    SelectButton = new QPushButton(QStringLiteral(QR_READER_FORM_BUTTON), this);
    SelectButton->setObjectName(QStringLiteral("SelectButton"));
    connect(SelectButton, &QPushButton::clicked, this, [this] { ButtonPressed(); });

    // Above the button, where the eye goes before pressing it again; the same
    // bold red as the PIN dialog's warning.
    MessageLabel = new QLabel(this);
    MessageLabel->setObjectName(QStringLiteral("MessageLabel"));
    MessageLabel->setTextFormat(Qt::PlainText);
    MessageLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    MessageLabel->setWordWrap(true);
    MessageLabel->setContentsMargins(3, 4, 3, 4);
    QFont bold = font();
    bold.setBold(true);
    MessageLabel->setFont(bold);
    MessageLabel->setStyleSheet(QStringLiteral("color: #b00000"));
    MessageLabel->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(ReaderLabel);
    // The list alone stretches: the dialog's size is fixed, so the message, when shown, takes its
    // height from the list.
    layout->addWidget(cardReaders, 1);
    layout->addWidget(MessageLabel);
    layout->addWidget(SelectButton);

    setFixedSize(QR_READER_FORM_WIDTH, QR_READER_FORM_HEIGHT);
    AllowOnlyMoveAndResize(*this, false);
}

// Drops the selection along with the items, so a ReplaceItems that follows finds no row to keep
// and selects the first reader with a token.
void TSelectCardReaderForm::ClearItems() {
    cardReaders->clear();
}

void TSelectCardReaderForm::AddItem(const QString& Caption, int ImageIndex) {
    auto* item = new QListWidgetItem(ImageList1->Image(ImageIndex), Caption);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // Kept with the item because SelectFirstToken reads it back to tell which readers hold a
    // token.
    item->setData(Qt::UserRole, ImageIndex);
    cardReaders->addItem(item);
}

// Goes by the selection and not by Qt's current row, which can be set while nothing is selected.
int TSelectCardReaderForm::ItemIndex() const {
    const QList<QListWidgetItem*> selected = cardReaders->selectedItems();
    return selected.isEmpty() ? -1 : cardReaders->row(selected.front());
}

void TSelectCardReaderForm::ReplaceItems(const std::vector<std::pair<QString, int>>& Items) {
    const int selected = ItemIndex();
    cardReaders->clear();
    for (const auto& [caption, image] : Items)
        AddItem(caption, image);
    if (selected >= 0 && selected < cardReaders->count())
        cardReaders->setCurrentRow(selected, QItemSelectionModel::ClearAndSelect);
    else
        SelectFirstToken();
}

// With images absent, present, present the row is 1. With no token at all FirstTokenItem gives -1
// and any selection is dropped, so ItemIndex gives -1 too.
void TSelectCardReaderForm::SelectFirstToken() {
    const int row = FirstTokenItem(cardReaders->count(), [this](int row) {
        return cardReaders->item(row)->data(Qt::UserRole).toInt() == TImageList::TokenPresentImage;
    });
    if (row >= 0)
        cardReaders->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    else
        cardReaders->clearSelection();
}

void TSelectCardReaderForm::SetMessage(const QString& Text) {
    MessageLabel->setText(Text);
    MessageLabel->setVisible(!Text.isEmpty());
}

QString TSelectCardReaderForm::Message() const {
    return MessageLabel->text();
}

// Selects the accepted row before closing, because the caller reads ItemIndex after ShowModal
// returns and the selection may have moved since the button was pressed. A dialog already closed
// keeps its result.
void TSelectCardReaderForm::Accept(int ItemIndex) {
    if (!isVisible())
        return;
    if (ItemIndex >= 0 && ItemIndex < cardReaders->count())
        cardReaders->setCurrentRow(ItemIndex, QItemSelectionModel::ClearAndSelect);
    done(mrOk);
}

// With nothing selected the dialog closes with mrOk while ItemIndex gives -1, so a caller has to
// look at both.
void TSelectCardReaderForm::ButtonPressed() {
    const int index = ItemIndex();
    if (chosen_ && index >= 0)
        chosen_(index);
    else
        done(mrOk);
}

// The items must be in the list before this call, as the first selection is made from them here.
int TSelectCardReaderForm::ShowModal(std::function<void(int ItemIndex)> Chosen) {
    chosen_ = std::move(Chosen);
    SetMessage({});
    SelectFirstToken();
    CentreOnScreen(*this);
    cardReaders->setFocus();
    const int result = exec();
    chosen_ = nullptr;
    return result;
}

// QDialog's own version would end with Rejected, which is 0 and so the same as mrNone; closing has
// to give mrCancel, which is 2.
void TSelectCardReaderForm::reject() {
    done(mrCancel);
}

void TSelectCardReaderForm::keyPressEvent(QKeyEvent* event) {
    // Escape is no close command here: the dialog has no cancel control.
    if (event->key() == Qt::Key_Escape) {
        // Passed on, the key would make QDialog call reject() and so end with mrCancel.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

} // namespace qr::ui
