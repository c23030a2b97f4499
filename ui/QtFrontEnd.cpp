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
#include <QWindow>
#include <exception>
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
                                        const std::vector<TReaderItem>& Items) {
    return OnGuiThread([&] {
        readerForm_->setWindowTitle(ToQString(Caption));
        readerForm_->ClearItems();
        for (const TReaderItem& item : Items)
            readerForm_->AddItem(ToQString(item.Caption), item.TokenPresent
                                                              ? TImageList::TokenPresentImage
                                                              : TImageList::TokenAbsentImage);
        const int result = readerForm_->ShowModal();
        return TReaderChoice{result, readerForm_->ItemIndex()};
    });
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
