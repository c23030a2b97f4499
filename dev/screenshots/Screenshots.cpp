// Renders the windows as a user sees them, for people to look at: run under
// an X server with a window manager (./run screenshots), writes PNG files of
// the status window, the reader dialog, the PIN dialog and the message boxes
// into the folder given as the argument.
#include "ui/FrontEndFactory.h"
#include "ui/PINDialog.h"
#include "ui/ProgressForm.h"
#include "ui/QtFrontEnd.h"
#include "ui/SlotForm.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace qr::ui;

QString gFolder;
bool gFailed = false;

// Lets the window manager frame and place the windows, and Qt paint them.
void Settle() {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 600) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

void Save(const QPixmap& picture, const QString& name) {
    const QString path = QDir(gFolder).filePath(name + QStringLiteral(".png"));
    if (!picture.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        gFailed = true;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// The screen around the window, as the X server has it: what was drawn, not
// what Qt would draw now. The margins take in the window manager's frame
// (Qt's idea of the frame lags behind the window manager's).
void Capture(const QWidget& window, const QString& name) {
    const QRect around = window.geometry().adjusted(-16, -48, 16, 16);
    Save(QGuiApplication::primaryScreen()->grabWindow(0).copy(around), name);
}

// The same, taken by another process while this one blocks, as a flow
// blocks in a token call right after a status line: the picture shows the
// line only if it was painted before the call.
void CaptureFromOutside(const QWidget& window, const QString& name, const char* self) {
    const QRect r = window.geometry().adjusted(-16, -48, 16, 16);
    const QString path = QDir(gFolder).filePath(name + QStringLiteral(".png"));
    const QByteArray file = path.toLocal8Bit();
    const std::string area = std::to_string(r.x()) + "," + std::to_string(r.y()) + "," +
                             std::to_string(r.width()) + "," + std::to_string(r.height());
    const pid_t child = fork();
    if (child == 0) {
        execl(self, self, "--grab", file.constData(), area.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cannot grab %s\n", qPrintable(path));
        gFailed = true;
        return;
    }
    std::printf("%s\n", qPrintable(path));
}

// The child's side: its own connection to the display.
int Grab(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList area = QString::fromLatin1(argv[3]).split(u',');
    if (area.size() != 4)
        return 2;
    const QRect r(area[0].toInt(), area[1].toInt(), area[2].toInt(), area[3].toInt());
    return QGuiApplication::primaryScreen()->grabWindow(0).copy(r).save(
               QString::fromLocal8Bit(argv[2]))
               ? 0
               : 1;
}

void CaptureScreen(const QString& name) {
    Save(QGuiApplication::primaryScreen()->grabWindow(0), name);
}

// The reader list's two images, as drawn and four times enlarged.
void SaveImages(const TSelectCardReaderForm& reader) {
    const auto* images = reader.findChild<TImageList*>(QStringLiteral("ImageList1"));
    QPixmap sheet(2 * (32 + 128) + 3 * 8, 128 + 16);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    for (int i : {0, 1}) {
        const QPixmap image = images->Image(i).pixmap(32, 32);
        const int x = 8 + i * (32 + 128 + 8);
        p.drawPixmap(x, 8, image);
        p.drawPixmap(QRect(x + 32 + 4, 8, 128, 128), image);
    }
    p.end();
    Save(sheet, QStringLiteral("reader-images"));
}

// Runs `act` inside the modal loop that `open` starts.
void WhileModal(std::function<void()> act, const std::function<void()>& open) {
    QTimer::singleShot(0, [act] {
        Settle();
        act();
    });
    open();
}

void Type(QWidget& widget, const QString& text) {
    for (const QChar ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(&widget, &press);
        QApplication::sendEvent(&widget, &release);
    }
}

void ShowBoxAndCapture(const QString& name, const std::function<void()>& open) {
    WhileModal(
        [name] {
            QWidget* box = QApplication::activeModalWidget();
            if (box == nullptr) {
                gFailed = true;
                return;
            }
            Capture(*box, name);
            static_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        },
        open);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--grab")
        return Grab(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qr-ui-screenshots FOLDER\n");
        return 2;
    }
    gFolder = QString::fromLocal8Bit(argv[1]);
    std::unique_ptr<TFrontEnd> frontEnd = CreateFrontEnd(argc, argv);
    auto* ui = dynamic_cast<TQtFrontEnd*>(frontEnd.get());
    if (ui == nullptr) {
        std::fprintf(stderr, "no display: the windows need an X server\n");
        return 1;
    }

    ui->ShowStatusWindow();
    Settle();
    ui->ShowStatus(u"Wybór dostawcy kryptograficznego...");
    CaptureFromOutside(*ui->StatusForm(), QStringLiteral("status-window"), argv[0]);
    // The keypad asked again after a wrong PIN (PIN_RETRY).
    ui->ShowStatus(u"Błędny kod PIN. Proszę wprowadzić kod PIN na klawiaturze czytnika...");
    CaptureFromOutside(*ui->StatusForm(), QStringLiteral("status-window-pin-pad-retry"), argv[0]);

    TSelectCardReaderForm& reader = ui->SelectCardReaderForm();
    SaveImages(reader);
    // As it opens: the reader holding a token selected, though it is not the
    // first; then a list without any token, where nothing is.
    WhileModal(
        [&] {
            Capture(reader, QStringLiteral("reader-dialog"));
            CaptureScreen(QStringLiteral("screen-reader-dialog"));
            reader.findChild<QPushButton*>(QStringLiteral("SelectButton"))->click();
        },
        [&] {
            ui->SelectReader(u"Wybierz czytnik kart",
                             {{u"Virtual Reader 0 SoftHSM project Token:", false},
                              {u"Virtual Reader 1 SoftHSM project Token:Zażółć gęślą jaźń", true},
                              {u"Virtual Reader 2 SoftHSM project Token:", false}});
        });
    WhileModal(
        [&] {
            Capture(reader, QStringLiteral("reader-dialog-no-token"));
            reader.findChild<QPushButton*>(QStringLiteral("SelectButton"))->click();
        },
        [&] {
            ui->SelectReader(u"Wybierz czytnik kart",
                             {{u"Virtual Reader 0 SoftHSM project Token:", false},
                              {u"Virtual Reader 1 SoftHSM project Token:", false}});
        });

    // An empty reader chosen with WAIT_FOR_CARD: the dialog stays with the
    // line; the token's reader then ends it.
    WhileModal(
        [&] {
            auto* list = reader.findChild<QListWidget*>(QStringLiteral("cardReaders"));
            auto* button = reader.findChild<QPushButton*>(QStringLiteral("SelectButton"));
            list->setCurrentRow(0, QItemSelectionModel::ClearAndSelect);
            button->click();
            Settle();
            Capture(reader, QStringLiteral("reader-dialog-no-card"));
            list->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
            button->click();
        },
        [&] {
            ui->SelectReader(u"Wybierz czytnik kart",
                             {{u"Virtual Reader 0 SoftHSM project Token:", false},
                              {u"Virtual Reader 1 SoftHSM project Token:Zażółć gęślą jaźń", true}},
                             {}, [](int index) -> std::optional<qr::UString> {
                                 if (index == 0)
                                     return qr::UString(u"W wybranym czytniku nie ma karty.");
                                 return std::nullopt;
                             });
        });

    TPinForm& pin = ui->PinForm();
    const std::pair<const char16_t*, QString> pinDialogs[] = {
        {u"", QStringLiteral("pin-dialog")},
        {u"Uwaga: wcześniej wprowadzono błędny kod PIN.", QStringLiteral("pin-dialog-count-low")},
        {u"Uwaga: to ostatnia próba przed zablokowaniem karty.",
         QStringLiteral("pin-dialog-final-try")},
        {u"Błędny kod PIN.", QStringLiteral("pin-dialog-wrong-pin")},
        {u"Błędny kod PIN.\nUwaga: to ostatnia próba przed zablokowaniem karty.",
         QStringLiteral("pin-dialog-wrong-pin-final-try")}};
    // Not a structured binding: clang before 16 cannot capture one.
    for (const auto& dialog : pinDialogs)
        WhileModal(
            [&] {
                Type(*pin.findChild<QLineEdit*>(QStringLiteral("PINEdit")), QStringLiteral("4711"));
                Settle();
                Capture(pin, dialog.second);
                pin.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
            },
            [&] {
                qr::SecureBuffer typed;
                ui->AskPin(typed, dialog.first);
            });

    ShowBoxAndCapture(QStringLiteral("message-box"), [&] {
        ui->ShowMessage(u"PKCS#11 error CKR_PIN_INCORRECT in function C_Login");
    });
    // PLAIN_WORDS=1: the user's line above the token's text.
    ShowBoxAndCapture(QStringLiteral("message-box-plain-words"), [&] {
        ui->ShowMessage(u"Błędny kod PIN.\nPKCS#11 error CKR_PIN_INCORRECT in function C_Login");
    });
    ShowBoxAndCapture(QStringLiteral("startup-error"), [&] {
        ui->ShowStartupError(u"Invalid URL encoded character (%ZZ) at position 4");
    });
    return gFailed ? 1 : 0;
}
