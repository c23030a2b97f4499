#include "ui/QtFrontEnd.h"

#include "ui/PINDialog.h"
#include "ui/ProgressForm.h"
#include "ui/SlotForm.h"

#include <QApplication>
#include <QEventLoop>
#include <QIcon>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <memory>
#include <optional>

namespace qr::ui {

namespace {

QString ToQString(const UString& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// A new window reaches the screen only once the display server has mapped it
// (and a window manager framed it); until then nothing it paints is seen. The
// wait sleeps until the next event, the exposure or the bound's timer.
void WaitUntilExposed(QWidget& window) {
    QWindow* handle = window.windowHandle();
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(1000);
    while (handle != nullptr && !handle->isExposed() && bound.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Calls `Then` on the GUI thread once `Window` has been painted for the
// first time, that is once it is on screen.
class TAfterFirstPaint : public QObject {
public:
    TAfterFirstPaint(QWidget& Window, std::function<void()> Then)
        : QObject(&Window), then_(std::move(Then)) {
        Window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // After the paint, not inside it; then this filter goes.
            QTimer::singleShot(0, watched, std::move(then_));
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> then_;
};

// The application's thread: calls cross to it as queued events.
class TQtGuiThread : public TGuiThread {
public:
    bool IsCurrent() const override {
        return QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    void Send(const std::function<void()>& Call) override {
        QMetaObject::invokeMethod(QCoreApplication::instance(), Call, Qt::BlockingQueuedConnection);
    }
    void Post(std::function<void()> Call) override {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(Call),
                                  Qt::QueuedConnection);
    }
    void RunNestedLoop(const std::function<void(std::function<void()>)>& Start) override {
        // A quit queued before the loop runs still ends it, as it is
        // delivered from inside exec().
        QEventLoop loop;
        Start(
            [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
        loop.exec();
    }
};

constexpr int kReaderPollMs = 1000;

std::vector<std::pair<QString, int>> FormItems(const std::vector<TReaderItem>& items) {
    std::vector<std::pair<QString, int>> out;
    for (const TReaderItem& item : items)
        out.emplace_back(ToQString(item.Caption), item.TokenPresent ? TImageList::TokenPresentImage
                                                                    : TImageList::TokenAbsentImage);
    return out;
}

} // namespace

TQtFrontEnd::TQtFrontEnd(std::unique_ptr<QApplication> App)
    : TWindowedFrontEnd(std::make_unique<TQtGuiThread>()), app_(std::move(App)) {
    QIcon icon;
    for (const char* size : {"32", "48", "256"}) {
        // Read as the PNGs they are: left to guess, the reader would load
        // every image format plugin (and libjpeg) to ask each about them.
        QImageReader reader(QStringLiteral(":/icons/quorvel-riza-%1.png").arg(QLatin1String(size)),
                            "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    QApplication::setWindowIcon(icon);
}

TQtFrontEnd::~TQtFrontEnd() = default;

void TQtFrontEnd::MakeReaderForm() const {
    if (!readerForm_)
        readerForm_ = std::make_unique<TSelectCardReaderForm>();
}

void TQtFrontEnd::MakePinFormLater() const {
    if (pinForm_)
        return;
    // While the user reads the list, so that the PIN dialog is ready when
    // the reader is chosen.
    new TAfterFirstPaint(*readerForm_, [this] {
        if (!pinForm_)
            pinForm_ = std::make_unique<TPinForm>();
    });
}

TSelectCardReaderForm& TQtFrontEnd::SelectCardReaderForm() const {
    MakeReaderForm();
    return *readerForm_;
}

TPinForm& TQtFrontEnd::PinForm() const {
    if (!pinForm_)
        pinForm_ = std::make_unique<TPinForm>();
    return *pinForm_;
}

void TQtFrontEnd::NewStatusWindow() {
    statusForms_.push_back(std::make_unique<TStatusForm>());
    TStatusForm& form = *statusForms_.back();
    form.show();
    // The reader dialog, the next window shown, is made while the display
    // server maps this one.
    QCoreApplication::processEvents();
    MakeReaderForm();
    WaitUntilExposed(form);
    QCoreApplication::processEvents();
}

void TQtFrontEnd::SetStatusLine(const UString& Text) {
    if (statusForms_.empty())
        return;
    statusForms_.back()->SetStatus(ToQString(Text));
    QCoreApplication::processEvents();
}

void TQtFrontEnd::DispatchPending() {
    QCoreApplication::processEvents();
}

TReaderChoice TQtFrontEnd::ShowReaderDialog(const UString& Caption,
                                            const std::vector<TReaderItem>& Items,
                                            const TReaderPoll& Poll,
                                            const std::function<void(int)>& Chosen) {
    QTimer poller;
    if (Poll) {
        QObject::connect(&poller, &QTimer::timeout, [&] {
            if (std::optional<std::vector<TReaderItem>> now = Poll())
                readerForm_->ReplaceItems(FormItems(*now));
        });
        poller.start(kReaderPollMs);
    }
    MakeReaderForm();
    MakePinFormLater();
    readerForm_->setWindowTitle(ToQString(Caption));
    // A new list: nothing of the last use stays selected.
    readerForm_->ClearItems();
    readerForm_->ReplaceItems(FormItems(Items));
    const int result = readerForm_->ShowModal(Chosen);
    return TReaderChoice{result, readerForm_->ItemIndex()};
}

void TQtFrontEnd::ShowReaderMessage(const UString& Text) {
    if (readerForm_->isVisible())
        readerForm_->SetMessage(ToQString(Text));
}

void TQtFrontEnd::AcceptReader(int ItemIndex) {
    readerForm_->Accept(ItemIndex);
}

void TQtFrontEnd::ReplaceReaders(const std::vector<TReaderItem>& Items) {
    if (readerForm_ && readerForm_->isVisible())
        readerForm_->ReplaceItems(FormItems(Items));
}

int TQtFrontEnd::ShowPinDialog(SecureBuffer& PinUtf8, const UString& Warning) {
    return PinForm().Ask(PinUtf8, ToQString(Warning));
}

void TQtFrontEnd::ShowBox(const UString& Text, bool Stop) {
    QMessageBox box(Stop ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QStringLiteral("Quorvel Riza"), ToQString(Text), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

TStatusForm* TQtFrontEnd::StatusForm() const {
    return statusForms_.empty() ? nullptr : statusForms_.back().get();
}

} // namespace qr::ui
