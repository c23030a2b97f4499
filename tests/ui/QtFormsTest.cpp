/*
 * Drives the Qt status, reader and PIN windows and their front end with key and mouse events, and
 * checks both what is on screen and what the calls return. A dialog call blocks in an event loop
 * of its own, so a test first arranges the user's part as a timer on the same thread and only then
 * makes the call. WhileModal and WhileMessageBox do this for the simple cases; tests that also run
 * on a worker use a repeating timer that steps through the user's actions. Rounds of a test share
 * one front end, so a round also meets whatever the one before left behind.
 */
#include "ui/FirstSelectionCases.h"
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
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace Qt::StringLiterals;

// Failures show texts as text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
// GoogleTest finds PrintTo through the namespace of its argument, so the overload has to stand
// where QString is declared; the macros open that namespace when Qt is built with one.
QT_END_NAMESPACE

namespace qr::ui {
namespace {

// Looks up a control by its object name anywhere below the parent. findChild gives a mutable
// pointer even from a const parent, so a test may hold a form as const and still click its
// controls. The control belongs to the form, and the reference ends with it.
template <typename T> T& Child(const QObject& parent, const char* name) {
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    // Null means that no child has this name or that the one found is not a T. Throwing names the
    // control in the failure, where a null reference would only crash in a later check.
    if (child == nullptr)
        throw std::runtime_error(std::string("no child ") + name);
    return *child;
}

// Runs `act` once the modal `dialog` is on screen, while `show` (which opens
// it) blocks. A dialog that `act` fails to close is closed with result -99,
// so a broken test fails instead of hanging.
template <typename Show> auto WhileModal(QDialog& dialog, std::function<void()> act, Show show) {
    // The timer is set before the blocking call and fires when events are next handled, which is
    // inside `show`. The dialog is captured by reference and has to outlive the call, while `act`
    // is copied.
    QTimer::singleShot(0, [&dialog, act] {
        // The wait keeps handling events until the window is on screen, because focus and layout
        // are not settled before that and keys or clicks would miss their target.
        if (!QTest::qWaitForWindowExposed(&dialog)) {
            ADD_FAILURE() << "dialog not shown";
            return;
        }
        // Runs inside the dialog's own loop, so `act` has to end the dialog itself for `show` to
        // return before the guard steps in.
        act();
    });
    // The guard lives in this stack frame. When `show` returns in time, the timer is destroyed
    // with its connection and cannot close a later dialog of the same form.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&dialog] {
        ADD_FAILURE() << "dialog still open";
        dialog.done(-99);
    });
    // The count starts before `show`, so the five seconds cover the wait for the window as well as
    // `act`.
    guard.start(5000);
    return show();
}

// The modal message box that `show` opens, as `inspect` sees it; then OK.
void WhileMessageBox(std::function<void(QMessageBox&)> inspect, std::function<void()> show) {
    // Tells a box that was inspected from a `show` that returned without opening one. In the
    // second case the lambda's checks would not have run, and the test would pass without having
    // looked at anything.
    bool seen = false;
    // The box is made inside `show`, so there is no object to wait for as in WhileModal. After 50
    // ms the active modal widget is taken instead, and the cast gives null if that is some other
    // kind of window.
    QTimer::singleShot(50, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            ADD_FAILURE() << "no message box";
            return;
        }
        seen = true;
        inspect(*box);
        // The click comes last because it ends the box's loop and lets `show` return; the box is
        // not to be touched after it.
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    });
    show();
    EXPECT_TRUE(seen);
}

// Types the text into the widget one character at a time, as a keyboard
// would (QTest's own key clicks cover ASCII only).
void Type(QWidget& widget, const QString& text) {
    // A line edit inserts the text an event carries, so Key_unknown is enough as the key code.
    // sendEvent delivers at once: after Type returns the widget has handled the whole text, and no
    // event loop has to run in between.
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&widget, &press);
        QApplication::sendEvent(&widget, &release);
    }
}

// Gives a literal the type UString, so that `+` appends, as in U(u"Reader ") + u'1'. On the bare
// pointer the same `+` would move the pointer.
UString U(const char16_t* text) {
    return text;
}

// QIcon has no equality operator, so the pixels are compared, at the 32 x 32 size the reader list
// uses. Two separate icon objects with the same picture count as equal.
bool SameImage(const QIcon& a, const QIcon& b) {
    return a.pixmap(32, 32).toImage() == b.pixmap(32, 32).toImage();
}

// Row 0 holds a token and row 1 does not, so the two rows must show different images and row 0 is
// the one expected to be selected at first.
const std::vector<TReaderItem> kTwoReaders = {
    {u"Virtual Reader 0 SoftHSM project Token:Moja karta", true},
    {u"Virtual Reader 1 SoftHSM project Token:", false},
};

// The two dialogs are opened here with a plain show(), which does not block, so the checks run
// straight in the loop and no timer is needed.
TEST(QtWindows, CaptionsClientSizesFlagsAndCentring) {
    TStatusForm status;
    TSelectCardReaderForm reader;
    TPinForm pin;
    // Used as a mask: the flags under it must equal the expected set exactly. An empty set
    // therefore means a title bar without these buttons, and an unexpected extra button fails as
    // surely as a missing one.
    const Qt::WindowFlags buttons = Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                                    Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                                    Qt::WindowContextHelpButtonHint;
    // The expected look of one window. `size` is the area inside the frame, which is what
    // QWidget::size() reports.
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
        // Size and position are read only after the window is on screen; ASSERT leaves the test
        // here, since the later checks would say nothing about a window that was not shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window));
        EXPECT_EQ(c.window->windowTitle(), c.title);
        EXPECT_EQ(c.window->size(), c.size);
        // Equal minimum and maximum sizes are how Qt expresses a fixed size. Comparing the result
        // with a bool tests both directions, so the status window has to be resizable.
        EXPECT_EQ(c.window->minimumSize() == c.window->maximumSize(), c.fixedSize);
        const Qt::WindowFlags flags = c.window->windowFlags();
        // CustomizeWindowHint turns off the default set of title bar buttons and leaves those
        // asked for one by one; WindowTitleHint then keeps the caption itself.
        EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
        EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
        EXPECT_EQ(flags & buttons, c.titleButtons);
        EXPECT_EQ(flags.testFlag(Qt::WindowStaysOnTopHint), c.onTop);
        // The distance is |dx| + |dy|. Two pixels are allowed because centres are whole numbers:
        // halving sizes such as 645 by 337 can lose up to a pixel in each direction.
        EXPECT_LE((c.window->geometry().center() - screen.center()).manhattanLength(), 2);
    }
}

// The forms are constructed but not shown here, so their texts and fonts have to be in place when
// the constructors return.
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
    // QFont reports -1 for the unit its size was not given in. A pixelSize of 13 thus also proves
    // that the list's font is set in pixels, while the labels and the PIN box above and below are
    // set in points.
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
    // Without edit triggers neither a double click nor a key can turn a reader's name into an edit
    // box.
    EXPECT_EQ(list.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(list.movement(), QListView::Static);
    // Adjust lays the icons out again whenever the list changes its size, which happens when the
    // message line takes part of its height.
    EXPECT_EQ(list.resizeMode(), QListView::Adjust);

    const TImageList& images = Child<TImageList>(reader, "ImageList1");
    for (int i : {0, 1}) {
        const QImage image = images.Image(i).pixmap(32, 32).toImage();
        EXPECT_EQ(image.size(), QSize(32, 32));
        // The alpha channel lets the list's background, or the colour of a selected row, show
        // around the drawing.
        EXPECT_TRUE(image.hasAlphaChannel());
    }
    // The picture is what marks a reader with a token, so two equal images would make the rows
    // look alike.
    EXPECT_FALSE(SameImage(images.Image(0), images.Image(1)));
}

TEST(QtFrontEnd, ReaderDialogShowsTheItemsAndReportsTheChoice) {
    TQtFrontEnd ui;
    TSelectCardReaderForm& form = ui.SelectCardReaderForm();
    QListWidget& list = Child<QListWidget>(form, "cardReaders");
    QPushButton& button = Child<QPushButton>(form, "SelectButton");
    const TImageList& images = Child<TImageList>(form, "ImageList1");
    // An item view receives mouse events in its viewport, and visualItemRect is in viewport
    // coordinates, so the click has to go there and not to the list itself.
    auto clickItem = [&](int row) {
        const QRect r = list.visualItemRect(list.item(row));
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, r.center());
    };
    auto pressButton = [&] {
        QTest::mouseClick(&button, Qt::LeftButton);
    };

    // `expected` is the modal result and the row. On mrCancel the row still tells what was
    // selected, 1 after "another item chosen, then closed", so a caller has to look at ModalResult
    // before it uses ItemIndex.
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
             // QDialog by itself rejects on Escape. The button pressed afterwards gives mrOk,
             // which shows that the dialog was still running and had not recorded a cancel.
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
                // The caption passed to SelectReader replaces the "Wybierz kartę" the form is
                // constructed with.
                EXPECT_EQ(form.windowTitle(), u"Wybierz czytnik kart"_s);
                // ASSERT leaves this lambda when the rows are missing, since item(0) or item(1)
                // would be null below. The dialog then stays open until WhileModal's guard closes
                // it.
                ASSERT_EQ(list.count(), 2);
                EXPECT_EQ(list.item(0)->text(),
                          u"Virtual Reader 0 SoftHSM project Token:Moja karta"_s);
                EXPECT_EQ(list.item(1)->text(), u"Virtual Reader 1 SoftHSM project Token:"_s);
                EXPECT_TRUE(SameImage(list.item(0)->icon(), images.Image(0)));
                EXPECT_TRUE(SameImage(list.item(1)->icon(), images.Image(1)));
                // Also true after a round that ended on row 1: a new use selects afresh and does
                // not carry over the last choice.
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
    // The button works on an empty list too, so mrOk alone does not promise a reader; -1 says that
    // none was selected.
    EXPECT_EQ(empty.ModalResult, mrOk);
    EXPECT_EQ(empty.ItemIndex, -1);
}

// The first selection (FirstSelectionCases.h), through the front end for a
// fresh list and through the form for one with a selection already made.
TEST(QtFrontEnd, ReaderDialogPreselectsTheFirstReaderHoldingAToken) {
    TQtFrontEnd ui;
    TSelectCardReaderForm& form = ui.SelectCardReaderForm();
    QListWidget& list = Child<QListWidget>(form, "cardReaders");
    for (const test::TFirstSelectionCase& c : test::kFirstSelectionCases) {
        SCOPED_TRACE(c.Name);
        std::vector<TReaderItem> items;
        std::vector<std::pair<QString, int>> formItems;
        for (std::size_t i = 0; i < c.Tokens.size(); ++i) {
            // Adding i to u'0' gives a single digit, Reader 0, Reader 1 and so on, which holds for
            // up to ten readers.
            items.push_back({U(u"Reader ") + static_cast<char16_t>(u'0' + i), c.Tokens[i]});
            // The form takes an image index where the front end takes a flag: 0 with a token, 1
            // without, in the order of the images compared in the test above.
            formItems.emplace_back(u"Reader %1"_s.arg(i), c.Tokens[i] ? 0 : 1);
        }
        const TReaderChoice choice = WhileModal(
            form,
            [&] {
                EXPECT_EQ(form.ItemIndex(), c.Expected);
                EXPECT_TRUE(list.hasFocus());
                QTest::keyClick(&list, Qt::Key_Return);
            },
            [&] {
                // A negative SelectedBefore stands for no earlier selection. Otherwise the row has
                // to be set between filling the list and showing it; SelectReader does both in one
                // call, so the form is driven directly.
                if (c.SelectedBefore < 0)
                    return ui.SelectReader(U(u"Wybierz czytnik kart"), items);
                form.ClearItems();
                form.ReplaceItems(formItems);
                list.setCurrentRow(c.SelectedBefore, QItemSelectionModel::ClearAndSelect);
                const int result = form.ShowModal();
                // Packed like SelectReader's answer, because both returns of the lambda need one
                // type and the checks below serve both ways.
                return TReaderChoice{result, form.ItemIndex()};
            });
        EXPECT_EQ(choice.ModalResult, mrOk);
        EXPECT_EQ(choice.ItemIndex, c.Expected);
    }
}

TEST(QtFrontEnd, PinDialogMasksTheTextAndHandsItOverInWipedMemory) {
    TQtFrontEnd ui;
    TPinForm& form = ui.PinForm();
    QLineEdit& edit = Child<QLineEdit>(form, "PINEdit");
    QPushButton& ok = Child<QPushButton>(form, "Button1");
    // `close` goes before `enter`, which is then not looked at. `pin` is expected in UTF-8: the
    // six characters of "żółć ę" make eleven bytes, so a conversion to one byte per character
    // would fail.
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
        // Starts with content so that the cancelled case proves something: the buffer has to come
        // back empty, not merely untouched.
        SecureBuffer pin("stale");
        const int result = WhileModal(
            form,
            [&] {
                EXPECT_EQ(edit.text(), QString());
                EXPECT_TRUE(edit.hasFocus());
                Type(edit, c.typed);
                EXPECT_EQ(edit.text(), c.typed);
                // displayText is what gets painted, one star for each character typed, so "1234"
                // has to show as four stars while text() still holds the digits.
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
            [&] { return ui.AskPin(pin, {}); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(pin.view(), c.pin);
        // Holds after a cancel as well. The form outlives the call, and a PIN left in the box
        // would stay in memory until the next use.
        EXPECT_EQ(edit.text(), QString()) << "the box is emptied";
    }
}

// The warning sits between the box and the button, whole, and goes again
// with the next plain dialog.
TEST(QtFrontEnd, PinDialogWarningLineFitsBetweenTheBoxAndTheButton) {
    TQtFrontEnd ui;
    TPinForm& form = ui.PinForm();
    const QLineEdit& edit = Child<QLineEdit>(form, "PINEdit");
    const QPushButton& ok = Child<QPushButton>(form, "Button1");
    const QLabel& warning = Child<QLabel>(form, "WarningLabel");
    // The order matters: the empty text comes last, right after the one with a line break, so the
    // form has to shrink back from its tallest state to 81 pixels.
    const std::u16string warnings[] = {
        u"Uwaga: wcześniej wprowadzono błędny kod PIN.",
        u"Uwaga: to ostatnia próba przed zablokowaniem karty.", u"Błędny kod PIN.",
        u"Błędny kod PIN.\nUwaga: to ostatnia próba przed zablokowaniem karty.", u""};
    for (const std::u16string& text : warnings) {
        SCOPED_TRACE(QString::fromStdU16String(text).toStdString());
        SecureBuffer pin;
        WhileModal(
            form,
            [&] {
                EXPECT_EQ(warning.isVisible(), !text.empty());
                EXPECT_EQ(form.width(), 295);
                if (text.empty()) {
                    EXPECT_EQ(form.height(), 81);
                } else {
                    EXPECT_EQ(warning.text(), QString::fromStdU16String(text));
                    EXPECT_GT(form.height(), 81);
                    EXPECT_EQ(form.minimumSize(), form.maximumSize()) << "still fixed";
                    const QRect line = warning.geometry();
                    EXPECT_GE(line.top(), edit.geometry().bottom());
                    EXPECT_LE(line.bottom(), ok.geometry().top());
                    EXPECT_GE(line.left(), 0);
                    EXPECT_LE(line.right(), form.width());
                    // The text is laid out whole inside the line's box.
                    EXPECT_GE(line.height(), warning.heightForWidth(line.width()));
                    EXPECT_LE(ok.geometry().bottom(), form.height());
                }
                // The const is only on this test's reference, not on the control, so casting it
                // away to send a key is allowed.
                QTest::keyClick(&const_cast<QLineEdit&>(edit), Qt::Key_Return);
            },
            [&] { return ui.AskPin(pin, text); });
    }
}

// A card arrives in the second reader while the user has it selected: the
// list shows the token and the selection stays on that reader. From a
// worker the poll runs on the worker.
TEST(QtFrontEnd, RebuiltReaderListKeepsTheSelection) {
    TQtFrontEnd ui;
    TSelectCardReaderForm& form = ui.SelectCardReaderForm();
    QListWidget& list = Child<QListWidget>(form, "cardReaders");
    const std::vector<TReaderItem> before = {{u"Reader A Token:Moja karta", true},
                                             {u"Reader B Token:", false}};
    const std::vector<TReaderItem> after = {{u"Reader A Token:Moja karta", true},
                                            {u"Reader B Token:Nowa karta", true}};
    for (const bool fromWorker : {false, true}) {
        SCOPED_TRACE(fromWorker ? "from a worker" : "on the windows' thread");
        // Atomic because in the second round the poll runs on the worker. pollThread can stay
        // plain, since it is read only after the selection has returned.
        std::atomic<int> polls = 0;
        std::thread::id pollThread;
        // Only the first call gives the new list; nullopt afterwards means no change, so the list
        // is rebuilt once in each round.
        const TReaderPoll poll = [&]() -> std::optional<std::vector<TReaderItem>> {
            pollThread = std::this_thread::get_id();
            return ++polls == 1 ? std::optional(after) : std::nullopt;
        };
        // The user as steps run by a repeating timer: 0 selects the second reader, 1 waits for its
        // new caption, 2 is done. Ticks that come before the dialog is visible do nothing.
        QTimer user;
        int step = 0;
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (!form.isVisible())
                return;
            if (step == 0) {
                list.setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
                step = 1;
            } else if (step == 1 && list.item(1)->text() == u"Reader B Token:Nowa karta"_s) {
                EXPECT_EQ(form.ItemIndex(), 1) << "the selection stays";
                EXPECT_EQ(list.count(), 2);
                // The item keeps its image index under Qt::UserRole, so this checks the changed
                // picture without comparing pixels.
                EXPECT_EQ(list.item(1)->data(Qt::UserRole).toInt(), TImageList::TokenPresentImage);
                // Moved on before the click, because the click ends the dialog and a later tick
                // must find nothing left to do.
                step = 2;
                Child<QPushButton>(form, "SelectButton").click();
            }
        });
        user.start(20);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] { form.done(-99); });
        guard.start(5000);
        TReaderChoice choice;
        std::thread::id caller;
        // Notes the thread it runs on before it opens the dialog: this one in the first round, the
        // worker in the second. The poll's thread is compared with it.
        auto select = [&] {
            caller = std::this_thread::get_id();
            choice = ui.SelectReader(u"Wybierz czytnik kart", before, poll);
        };
        if (fromWorker)
            ui.RunTokenWork(select);
        else
            select();
        EXPECT_EQ(step, 2) << "the list was not rebuilt";
        EXPECT_EQ(choice.ModalResult, mrOk);
        EXPECT_EQ(choice.ItemIndex, 1);
        EXPECT_EQ(pollThread, caller) << "the poll runs where the dialog was asked for";
    }
}

// A reader the check refuses keeps the dialog open with the check's text
// above the button, the list giving it room and the window its size; the
// next reader accepted ends it. The next use starts without the line.
TEST(QtFrontEnd, RefusedReaderShowsTheMessageLineAndTheDialogStays) {
    TQtFrontEnd ui;
    TSelectCardReaderForm& form = ui.SelectCardReaderForm();
    QListWidget& list = Child<QListWidget>(form, "cardReaders");
    const QLabel& message = Child<QLabel>(form, "MessageLabel");
    const QPushButton& button = Child<QPushButton>(form, "SelectButton");
    const QString noCard = u"W wybranym czytniku nie ma karty."_s;
    for (const bool fromWorker : {false, true}) {
        SCOPED_TRACE(fromWorker ? "from a worker" : "on the windows' thread");
        // Row and thread of each check in the order they came; the expected rows are 0, then 1.
        std::vector<std::pair<int, std::thread::id>> checked;
        // Refuses by row number alone. Row 0 is the one with a token in kTwoReaders, so the
        // refusal has to come from the check and not from the item's flag.
        const TReaderCheck check = [&](int index) -> std::optional<UString> {
            checked.emplace_back(index, std::this_thread::get_id());
            return index == 0 ? std::optional<UString>(u"W wybranym czytniku nie ma karty.")
                              : std::nullopt;
        };
        QTimer user;
        int step = 0;
        int fullListHeight = 0;
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (!form.isVisible())
                return;
            if (step == 0) {
                EXPECT_FALSE(message.isVisible()) << "a new use starts without the line";
                // Measured while the line is hidden, as the height the list must fall below once
                // the line is there.
                fullListHeight = list.height();
                list.setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
                // The step changes before click(), which runs the button's handlers before it
                // returns; a tick handled in the meantime must not press again.
                step = 1;
                const_cast<QPushButton&>(button).click();
            } else if (step == 1 && message.isVisible()) {
                EXPECT_EQ(message.text(), noCard);
                EXPECT_EQ(form.size(), QSize(645, 337));
                EXPECT_LT(list.height(), fullListHeight);
                const QRect line = message.geometry();
                EXPECT_GE(line.top(), list.geometry().bottom());
                EXPECT_LE(line.bottom(), button.geometry().top());
                EXPECT_GE(line.height(), message.heightForWidth(line.width()));
                // Together with the height check above this means that the text fits on one line
                // and is not broken.
                EXPECT_LE(message.fontMetrics().horizontalAdvance(noCard), line.width());
                list.setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
                step = 2;
                const_cast<QPushButton&>(button).click();
            }
        });
        user.start(20);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] { form.done(-99); });
        guard.start(5000);
        TReaderChoice choice;
        std::thread::id caller;
        auto select = [&] {
            caller = std::this_thread::get_id();
            choice = ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders, {}, check);
        };
        if (fromWorker)
            ui.RunTokenWork(select);
        else
            select();
        EXPECT_EQ(step, 2) << "the message line was not shown";
        EXPECT_EQ(choice.ModalResult, mrOk);
        EXPECT_EQ(choice.ItemIndex, 1);
        // The reads below index the vector, so a wrong count has to end the test here. Exactly two
        // means one check for each press of the button.
        ASSERT_EQ(checked.size(), 2u);
        EXPECT_EQ(checked[0].first, 0);
        EXPECT_EQ(checked[1].first, 1);
        EXPECT_EQ(checked[0].second, caller) << "the check runs where the dialog was asked for";
    }
}

// The token work blocks on its own thread while this one keeps running its
// timers, and the dialogs the work asks for open here and answer it there.
TEST(QtFrontEnd, TokenWorkRunsOnAThreadOfItsOwnAndItsDialogsOnTheWindowsThread) {
    TQtFrontEnd ui;
    ui.ShowStatusWindow();
    std::atomic<int> ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    TSelectCardReaderForm& form = ui.SelectCardReaderForm();
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (!form.isVisible())
            return;
        // Stopped before the answer is given, so that events handled during the click cannot
        // answer a second time.
        answer.stop();
        EXPECT_EQ(QThread::currentThread(), form.thread());
        Child<QListWidget>(form, "cardReaders").setCurrentRow(1);
        Child<QPushButton>(form, "SelectButton").click();
    });
    answer.start(20);

    std::thread::id workThread;
    int ticksWhileBlocked = 0;
    TReaderChoice choice;
    // Returns only when the work is over, so the plain variables written on the worker can be read
    // right after it. Meanwhile it has to keep handling events here, or neither the ticker nor the
    // answer would come.
    ui.RunTokenWork([&] {
        workThread = std::this_thread::get_id();
        ui.ShowStatus(u"Generowanie wniosku certyfikacyjnego...");
        const int before = ticks;
        // Stands for a token call that blocks. `ticks` is read before and after it, so only ticks
        // during the sleep count.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ticksWhileBlocked = ticks - before;
        choice = ui.SelectReader(u"Wybierz czytnik kart", kTwoReaders);
    });
    EXPECT_NE(workThread, std::this_thread::get_id());
    // A 10 ms timer comes due about thirty times in 300 ms; asking for five leaves room for a
    // loaded machine and still fails if this thread was blocked.
    EXPECT_GE(ticksWhileBlocked, 5) << "the windows' thread stood still";
    EXPECT_EQ(choice.ModalResult, mrOk);
    EXPECT_EQ(choice.ItemIndex, 1);
    EXPECT_EQ(Child<QLabel>(*ui.StatusForm(), "StatusLabel").text(),
              u"Generowanie wniosku certyfikacyjnego..."_s);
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
        // Sees an event before the label does and returns false so that the label still paints.
        // The cast relies on the filter being installed on a label and nothing else.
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
    // No event loop runs in this test between the call and this check. A repaint that was only
    // queued would be missing from the log, so the paint must have happened inside ShowStatus.
    EXPECT_TRUE(log.painted.contains(u"Generowanie wniosku certyfikacyjnego..."_s))
        << log.painted.join(u'|').toStdString();

    // A second status window takes the later lines.
    ui.ShowStatusWindow();
    ASSERT_NE(ui.StatusForm(), form);
    ui.ShowStatus(U(u"Zapis wniosku..."));
    EXPECT_EQ(ui.StatusForm()->Status(), u"Zapis wniosku..."_s);
    // The first window stays alive with its last line, while StatusForm() now gives the second.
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
                // text() returns the same string whether or not it is shown as markup, so the
                // format has to be checked too. With automatic detection Qt would read <b> as bold
                // and drop the tags.
                EXPECT_EQ(box.textFormat(), Qt::PlainText);
                EXPECT_EQ(box.icon(), c.icon);
                // The count shows that no button of another kind stands beside the standard OK.
                EXPECT_EQ(box.buttons().size(), 1);
                EXPECT_EQ(box.standardButtons(), QMessageBox::Ok);
            },
            [&] { c.show(U(u"Błąd <b>PKCS#11</b>")); });
    }
}

} // namespace
} // namespace qr::ui
