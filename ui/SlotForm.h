// The reader dialog: the user picks the card reader (a slot of the module).
#pragma once

#include <QDialog>
#include <QIcon>
#include <array>
#include <functional>
#include <utility>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace qr::ui {

// The reader list's two pictures: image 0 a reader with a token in it,
// image 1 an empty reader. Drawn here, 32 x 32 pixels.
class TImageList : public QObject {
    Q_OBJECT

public:
    static constexpr int TokenPresentImage = 0;
    static constexpr int TokenAbsentImage = 1;
    static constexpr int ImageSize = 32;

    explicit TImageList(QObject* parent);
    const QIcon& Image(int Index) const { return images_.at(static_cast<std::size_t>(Index)); }

private:
    std::array<QIcon, 2> images_;
};

// Fixed size, stays on top, no title-bar buttons: the one way out without
// the button is the window manager's close command, which gives mrCancel.
class TSelectCardReaderForm : public QDialog {
    Q_OBJECT

public:
    TSelectCardReaderForm();

    void ClearItems();
    void AddItem(const QString& Caption, int ImageIndex);
    // Replaces the items by these (caption, image), keeping the selected
    // position while there is an item at it; with nothing selected, the
    // first reader holding a token is.
    void ReplaceItems(const std::vector<std::pair<QString, int>>& Items);
    // The selected item's position, -1 when none is selected.
    int ItemIndex() const;
    // Shows the dialog modally, centred, with the first reader that holds a
    // token selected and no message line; returns its modal result. With
    // Chosen, the button with a reader selected calls it and the dialog
    // stays open (Accept ends it).
    int ShowModal(std::function<void(int ItemIndex)> Chosen = {});
    // The line between the list and the button, in the warning's red; an
    // empty text hides it and gives the list its room back.
    void SetMessage(const QString& Text);
    QString Message() const;
    // Ends the open dialog with mrOk and this reader selected.
    void Accept(int ItemIndex);

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void SelectFirstToken();
    void ButtonPressed();

    QLabel* ReaderLabel;
    QListWidget* cardReaders;
    QLabel* MessageLabel;
    std::function<void(int)> chosen_;
    QPushButton* SelectButton;
    TImageList* ImageList1;
};

} // namespace qr::ui
