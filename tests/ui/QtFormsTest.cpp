#include "ui/PINDialog.h"
#include "ui/ProgressForm.h"
#include "ui/QtFrontEnd.h"
#include "ui/SlotForm.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

// Failures show texts as text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace qr::ui {
namespace {

template <typename T> T& Child(const QObject& parent, const char* name) {
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr)
        throw std::runtime_error(std::string("no child ") + name);
    return *child;
}

// Runs `act` once the modal `dialog` is on screen, while `show` (which opens
// it) blocks. A dialog that `act` fails to close is closed with result -99,
// so a broken test fails instead of hanging.
template <typename Show> auto WhileModal(QDialog& dialog, std::function<void()> act, Show show) {
    QTimer::singleShot(0, [&dialog, act] {
        if (!QTest::qWaitForWindowExposed(&dialog)) {
            ADD_FAILURE() << "dialog not shown";
            return;
        }
        act();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&dialog] {
        ADD_FAILURE() << "dialog still open";
        dialog.done(-99);
    });
    guard.start(5000);
    return show();
}

// The modal message box that `show` opens, as `inspect` sees it; then OK.
void WhileMessageBox(std::function<void(QMessageBox&)> inspect, std::function<void()> show) {
    bool seen = false;
    QTimer::singleShot(50, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            ADD_FAILURE() << "no message box";
            return;
        }
        seen = true;
        inspect(*box);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    show();
    EXPECT_TRUE(seen);
}

// Types the text into the widget one character at a time, as a keyboard
// would (QTest's own key clicks cover ASCII only).
void Type(QWidget& widget, const QString& text) {
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&widget, &press);
        QApplication::sendEvent(&widget, &release);
    }
}

UString U(const char16_t* text) {
    return text;
}

bool SameImage(const QIcon& a, const QIcon& b) {
    return a.pixmap(32, 32).toImage() == b.pixmap(32, 32).toImage();
}

const std::vector<TReaderItem> kTwoReaders = {
    {u"Virtual Reader 0 SoftHSM project Token:Moja karta", true},
    {u"Virtual Reader 1 SoftHSM project Token:", false},
};

TEST(QtWindows, CaptionsClientSizesFlagsAndCentring) {
    TStatusForm status;
    TSelectCardReaderForm reader;
    TPinForm pin;
    const Qt::WindowFlags buttons = Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                                    Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                    Qt::WindowContextHelpButtonHint;
    struct Case {
        QWidget* window;
        QString title;
        QSize size;
        bool fixedSize;
        bool onTop;
        Qt::WindowFlags titleButtons;
    } cases[] = {
        {&status, u"Quorvel Riza - Proszę czekać"_s, {412, 106}, false, false, {}},
        {&reader, u"Wybierz kartę"_s, {645, 337}, true, true, {}},
        {&pin,
         u"Proszę podać kod PIN"_s,
         {295, 81},
         true,
         true,
         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint},
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        c.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window));
        EXPECT_EQ(c.window->windowTitle(), c.title);
        EXPECT_EQ(c.window->size(), c.size);
        EXPECT_EQ(c.window->minimumSize() == c.window->maximumSize(), c.fixedSize);
        const Qt::WindowFlags flags = c.window->windowFlags();
        EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
        EXPECT_EQ(flags & buttons, c.titleButtons);
        EXPECT_EQ(flags.testFlag(Qt::WindowStaysOnTopHint), c.onTop);
        EXPECT_LE((c.window->geometry().center() - screen.center()).manhattanLength(), 2);
    }
}

TEST(QtWindows, TextsAndFonts) {
    TStatusForm status;
    TSelectCardReaderForm reader;
    TPinForm pin;
    const QLabel& label1 = Child<QLabel>(status, "Label1");
    EXPECT_EQ(label1.text(), u"Proszę czekać... operacja w toku..."_s);
    EXPECT_TRUE(label1.font().bold());
    EXPECT_EQ(label1.font().pointSize(), 8);
    EXPECT_EQ(Child<QLabel>(status, "StatusLabel").text(), QString());
    EXPECT_EQ(Child<QLabel>(status, "StatusLabel").font().pointSize(), 8);
    EXPECT_EQ(Child<QLabel>(reader, "ReaderLabel").text(), u"Proszę wybrać czytnik kart:"_s);
    EXPECT_EQ(Child<QPushButton>(reader, "SelectButton").text(), u"Wybierz kartę"_s);
    EXPECT_EQ(Child<QListWidget>(reader, "cardReaders").font().pixelSize(), 13);
    EXPECT_EQ(Child<QLabel>(pin, "Label1").text(), u"Kod PIN:"_s);
    EXPECT_EQ(Child<QPushButton>(pin, "Button1").text(), u"OK"_s);
    EXPECT_EQ(Child<QLineEdit>(pin, "PINEdit").font().pointSize(), 8);
}

TEST(QtWindows, ReaderListIsASingleSelectionIconViewWithTwoImagesOfItsOwn) {
    TSelectCardReaderForm reader;
    const QListWidget& list = Child<QListWidget>(reader, "cardReaders");
    EXPECT_EQ(list.viewMode(), QListView::IconMode);
    EXPECT_EQ(list.iconSize(), QSize(32, 32));
    EXPECT_EQ(list.selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(list.movement(), QListView::Static);
    EXPECT_EQ(list.resizeMode(), QListView::Adjust);

    const TImageList& images = Child<TImageList>(reader, "ImageList1");
    for (int i : {0, 1}) {
        const QImage image = images.Image(i).pixmap(32, 32).toImage();
        EXPECT_EQ(image.size(), QSize(32, 32));
        EXPECT_TRUE(image.hasAlphaChannel());
    }
    EXPECT_FALSE(SameImage(images.Image(0), images.Image(1)));
}

TEST(QtFrontEnd, ReaderDialogShowsTheItemsAndReportsTheChoice) {
    TQtFrontEnd ui;
    TSelectCardReaderForm& form = ui.SelectCardReaderForm();
    QListWidget& list = Child<QListWidget>(form, "cardReaders");
    QPushButton& button = Child<QPushButton>(form, "SelectButton");
    const TImageList& images = Child<TImageList>(form, "ImageList1");
    auto clickItem = [&](int row) {
        const QRect r = list.visualItemRect(list.item(row));
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, r.center());
    };
    auto pressButton = [&] {
        QTest::mouseClick(&button, Qt::LeftButton);
    };

    struct Case {
        const char* name;
        std::function<void()> act;
        TReaderChoice expected;
    } cases[] = {
        {"second item, then the button", [&] { clickItem(1), pressButton(); }, {mrOk, 1}},
        {"the button at once", pressButton, {mrOk, 0}},
        {"the close command", [&] { form.close(); }, {mrCancel, 0}},
        {"another item chosen, then closed", [&] { clickItem(1), form.close(); }, {mrCancel, 1}},
        {"Escape does not close it",
         [&] {
             QTest::keyClick(&list, Qt::Key_Escape);
             EXPECT_TRUE(form.isVisible());
             pressButton();
         },
         {mrOk, 0}},
        // How a script drives it by keyboard: the list has the focus, Home
        // selects the first item, Right the next, Enter presses the button.
        {"keyboard",
         [&] {
             EXPECT_TRUE(list.hasFocus());
             QTest::keyClick(&list, Qt::Key_Home);
             QTest::keyClick(&list, Qt::Key_Right);
             QTest::keyClick(&list, Qt::Key_Return);
         },
         {mrOk, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TReaderChoice choice = WhileModal(
            form,
            [&] {
                EXPECT_EQ(form.windowTitle(), u"Wybierz czytnik kart"_s);
                ASSERT_EQ(list.count(), 2);
                EXPECT_EQ(list.item(0)->text(),
                          u"Virtual Reader 0 SoftHSM project Token:Moja karta"_s);
                EXPECT_EQ(list.item(1)->text(), u"Virtual Reader 1 SoftHSM project Token:"_s);
                EXPECT_TRUE(SameImage(list.item(0)->icon(), images.Image(0)));
                EXPECT_TRUE(SameImage(list.item(1)->icon(), images.Image(1)));
                EXPECT_EQ(form.ItemIndex(), 0) << "the token's reader selected at first";
                c.act();
            },
            [&] { return ui.SelectReader(U(u"Wybierz czytnik kart"), kTwoReaders); });
        EXPECT_EQ(choice.ModalResult, c.expected.ModalResult);
        EXPECT_EQ(choice.ItemIndex, c.expected.ItemIndex);
    }

    // Reused with no readers: the old items are gone.
    const TReaderChoice empty = WhileModal(
        form,
        [&] {
            EXPECT_EQ(list.count(), 0);
            pressButton();
        },
        [&] { return ui.SelectReader(U(u"Wybierz czytnik kart"), {}); });
    EXPECT_EQ(empty.ModalResult, mrOk);
    EXPECT_EQ(empty.ItemIndex, -1);
}

// The dialog opens on the first reader that holds a token, so that Enter at
// once chooses it; without a token nothing is selected and Enter chooses
// nothing. Each showing starts afresh from its own list.
TEST(QtFrontEnd, ReaderDialogPreselectsTheFirstReaderHoldingAToken) {
    TQtFrontEnd ui;
    TSelectCardReaderForm& form = ui.SelectCardReaderForm();
    QListWidget& list = Child<QListWidget>(form, "cardReaders");
    struct Case {
        const char* name;
        std::vector<bool> tokens;
        int expected;
    } cases[] = {
        {"token in the first reader", {true, false}, 0},
        {"token in the second and third", {false, true, true}, 1},
        {"token in the last", {false, false, true}, 2},
        {"no token", {false, false}, -1},
        {"no reader", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TReaderItem> items;
        for (std::size_t i = 0; i < c.tokens.size(); ++i)
            items.push_back({U(u"Reader ") + static_cast<char16_t>(u'0' + i), c.tokens[i]});
        const TReaderChoice choice = WhileModal(
            form,
            [&] {
                EXPECT_EQ(form.ItemIndex(), c.expected);
                EXPECT_TRUE(list.hasFocus());
                QTest::keyClick(&list, Qt::Key_Return);
            },
            [&] { return ui.SelectReader(U(u"Wybierz czytnik kart"), items); });
        EXPECT_EQ(choice.ModalResult, mrOk);
        EXPECT_EQ(choice.ItemIndex, c.expected);
    }
}

TEST(QtFrontEnd, PinDialogMasksTheTextAndHandsItOverInWipedMemory) {
    TQtFrontEnd ui;
    TPinForm& form = ui.PinForm();
    QLineEdit& edit = Child<QLineEdit>(form, "PINEdit");
    QPushButton& ok = Child<QPushButton>(form, "Button1");
    struct Case {
        QString typed;
        bool enter; // Enter in the box, else a click on OK
        bool close;
        int result;
        std::string pin;
    } cases[] = {
        {u"1234"_s, true, false, mrOk, "1234"},
        {u"żółć ę"_s, false, false, mrOk, "żółć ę"},
        {QString(), true, false, mrOk, ""},
        {u"9876"_s, false, true, mrCancel, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Whatever an earlier use left in the box is gone before the dialog shows.
        edit.setText(u"left over"_s);
        SecureBuffer pin("stale");
        const int result = WhileModal(
            form,
            [&] {
                EXPECT_EQ(edit.text(), QString());
                EXPECT_TRUE(edit.hasFocus());
                Type(edit, c.typed);
                EXPECT_EQ(edit.text(), c.typed);
                EXPECT_EQ(edit.displayText(), QString(c.typed.size(), u'*'));
                QTest::keyClick(&edit, Qt::Key_Escape);
                EXPECT_TRUE(form.isVisible()) << "Escape is not the close box";
                if (c.close)
                    form.close();
                else if (c.enter)
                    QTest::keyClick(&edit, Qt::Key_Return);
                else
                    QTest::mouseClick(&ok, Qt::LeftButton);
            },
            [&] { return ui.AskPin(pin); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(pin.view(), c.pin);
        EXPECT_EQ(edit.text(), QString()) << "the box is emptied";
    }
}

TEST(QtFrontEnd, ShowStatusRepaintsTheLineBeforeReturning) {
    TQtFrontEnd ui;
    EXPECT_EQ(ui.StatusForm(), nullptr);
    ui.ShowStatusWindow();
    TStatusForm* form = ui.StatusForm();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(form->isVisible());

    // What the status line showed each time it was painted.
    struct PaintLog : QObject {
        QStringList painted;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint)
                painted << static_cast<QLabel*>(watched)->text();
            return false;
        }
    } log;
    QLabel& line = Child<QLabel>(*form, "StatusLabel");
    line.installEventFilter(&log);
    ui.ShowStatus(U(u"Generowanie wniosku certyfikacyjnego..."));
    EXPECT_EQ(line.text(), u"Generowanie wniosku certyfikacyjnego..."_s);
    EXPECT_TRUE(log.painted.contains(u"Generowanie wniosku certyfikacyjnego..."_s))
        << log.painted.join(u'|').toStdString();

    // A second status window takes the later lines.
    ui.ShowStatusWindow();
    ASSERT_NE(ui.StatusForm(), form);
    ui.ShowStatus(U(u"Zapis wniosku..."));
    EXPECT_EQ(ui.StatusForm()->Status(), u"Zapis wniosku..."_s);
    EXPECT_EQ(form->Status(), u"Generowanie wniosku certyfikacyjnego..."_s);
}

TEST(QtFrontEnd, MessageBoxesHaveTheTitleOneOkButtonAndTheirIcon) {
    TQtFrontEnd ui;
    struct Case {
        std::function<void(const UString&)> show;
        QMessageBox::Icon icon;
    } cases[] = {
        {[&](const UString& t) { ui.ShowMessage(t); }, QMessageBox::NoIcon},
        {[&](const UString& t) { ui.ShowStartupError(t); }, QMessageBox::Critical},
    };
    for (const Case& c : cases) {
        WhileMessageBox(
            [&](QMessageBox& box) {
                EXPECT_EQ(box.windowTitle(), u"Quorvel Riza"_s);
                EXPECT_EQ(box.text(), u"Błąd <b>PKCS#11</b>"_s);
                EXPECT_EQ(box.textFormat(), Qt::PlainText);
                EXPECT_EQ(box.icon(), c.icon);
                EXPECT_EQ(box.buttons().size(), 1);
                EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
            },
            [&] { c.show(U(u"Błąd <b>PKCS#11</b>")); });
    }
}

} // namespace
} // namespace qr::ui
