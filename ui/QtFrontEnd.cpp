#include "ui/QtFrontEnd.h"

#include "ui/PINDialog.h"
#include "ui/ProgressForm.h"
#include "ui/SlotForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QIcon>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

namespace qr::ui {

namespace {

QString ToQString(const UString& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// A new window reaches the screen only once the display server has mapped it
// (and a window manager framed it); until then nothing it paints is seen.
void WaitUntilExposed(QWidget& window) {
    QWindow* handle = window.windowHandle();
    QElapsedTimer waited;
    waited.start();
    while (handle != nullptr && !handle->isExposed() && waited.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// Runs `f` on the application's thread and returns its result there: at once
// when called on it, otherwise queued to it, the caller waiting. A failure
// inside `f` reaches the caller, not Qt's event loop.
template <class F> auto OnGuiThread(F f) -> decltype(f()) {
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread())
        return f();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<decltype(f())>) {
        QMetaObject::invokeMethod(
            app,
            [&] {
                try {
                    f();
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<decltype(f())> result;
        QMetaObject::invokeMethod(
            app,
            [&] {
                try {
                    result.emplace(f());
                } catch (...) {
                    failure = std::current_exception();
                }
            },
            Qt::BlockingQueuedConnection);
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*result);
    }
}

constexpr int kReaderPollMs = 1000;

std::vector<std::pair<QString, int>> FormItems(const std::vector<TReaderItem>& items) {
    std::vector<std::pair<QString, int>> out;
    for (const TReaderItem& item : items)
        out.emplace_back(ToQString(item.Caption), item.TokenPresent ? TImageList::TokenPresentImage
                                                                    : TImageList::TokenAbsentImage);
    return out;
}

void ShowBox(QMessageBox::Icon icon, const UString& text) {
    QMessageBox box(icon, QStringLiteral("Quorvel Riza"), ToQString(text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

TQtFrontEnd::TQtFrontEnd(std::unique_ptr<QApplication> App)
    : app_(std::move(App)), readerForm_(std::make_unique<TSelectCardReaderForm>()),
      pinForm_(std::make_unique<TPinForm>()) {
    QIcon icon;
    for (const char* size : {"32", "48", "256"})
        icon.addFile(QStringLiteral(":/icons/quorvel-riza-%1.png").arg(QLatin1String(size)));
    QApplication::setWindowIcon(icon);
}

TQtFrontEnd::~TQtFrontEnd() = default;

void TQtFrontEnd::ShowStatusWindow() {
    OnGuiThread([this] {
        statusForms_.push_back(std::make_unique<TStatusForm>());
        TStatusForm& form = *statusForms_.back();
        form.show();
        WaitUntilExposed(form);
        QCoreApplication::processEvents();
    });
}

void TQtFrontEnd::ShowStatus(const UString& Text) {
    OnGuiThread([&] {
        if (statusForms_.empty())
            return;
        statusForms_.back()->SetStatus(ToQString(Text));
        QCoreApplication::processEvents();
    });
}

void TQtFrontEnd::ProcessMessages() {
    OnGuiThread([] { QCoreApplication::processEvents(); });
}

TReaderChoice TQtFrontEnd::SelectReader(const UString& Caption,
                                        const std::vector<TReaderItem>& Items,
                                        const TReaderPoll& Poll) {
    auto show = [this, Caption, Items] {
        readerForm_->setWindowTitle(ToQString(Caption));
        // A new list: nothing of the last use stays selected.
        readerForm_->ClearItems();
        readerForm_->ReplaceItems(FormItems(Items));
        const int result = readerForm_->ShowModal();
        return TReaderChoice{result, readerForm_->ItemIndex()};
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (QThread::currentThread() == app->thread()) {
        QTimer poller;
        if (Poll) {
            QObject::connect(&poller, &QTimer::timeout, [&] {
                if (std::optional<std::vector<TReaderItem>> now = Poll())
                    readerForm_->ReplaceItems(FormItems(*now));
            });
            poller.start(kReaderPollMs);
        }
        return show();
    }
    // The dialog runs on the windows' thread while this one, the only one
    // that calls the token, asks the poll and sends each new list over.
    auto answer = std::make_shared<std::promise<TReaderChoice>>();
    std::future<TReaderChoice> chosen = answer->get_future();
    QMetaObject::invokeMethod(
        app,
        [show, answer] {
            try {
                answer->set_value(show());
            } catch (...) {
                answer->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    while (chosen.wait_for(std::chrono::milliseconds(kReaderPollMs)) != std::future_status::ready)
        if (Poll)
            if (std::optional<std::vector<TReaderItem>> now = Poll())
                QMetaObject::invokeMethod(
                    app, [this, items = FormItems(*now)] { readerForm_->ReplaceItems(items); },
                    Qt::QueuedConnection);
    return chosen.get();
}

int TQtFrontEnd::AskPin(SecureBuffer& PinUtf8, const UString& Warning) {
    return OnGuiThread([&] { return pinForm_->Ask(PinUtf8, ToQString(Warning)); });
}

void TQtFrontEnd::ShowMessage(const UString& Text) {
    OnGuiThread([&] { ShowBox(QMessageBox::NoIcon, Text); });
}

void TQtFrontEnd::ShowStartupError(const UString& Text) {
    OnGuiThread([&] { ShowBox(QMessageBox::Critical, Text); });
}

void TQtFrontEnd::RunTokenWork(const std::function<void()>& Work) {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        Work();
        return;
    }
    // The loop ends when the worker says so; a quit queued before the loop
    // runs still ends it, as it is delivered from inside exec().
    QEventLoop loop;
    std::thread worker([&] {
        Work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

TStatusForm* TQtFrontEnd::StatusForm() const {
    return statusForms_.empty() ? nullptr : statusForms_.back().get();
}

} // namespace qr::ui
