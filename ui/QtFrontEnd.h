// The front end of real windows: the status window, the two token dialogs
// and message boxes, in Qt 6 Widgets.
#pragma once

#include "ui/FrontEnd.h"

#include <memory>
#include <vector>

class QApplication;

namespace qr::ui {

class TStatusForm;
class TSelectCardReaderForm;
class TPinForm;

class TQtFrontEnd : public TFrontEnd {
public:
    // Works with the running application object; `App`, when given, is that
    // object and is kept until the windows are gone.
    explicit TQtFrontEnd(std::unique_ptr<QApplication> App = nullptr);
    ~TQtFrontEnd() override;
    TQtFrontEnd(const TQtFrontEnd&) = delete;
    TQtFrontEnd& operator=(const TQtFrontEnd&) = delete;

    void ShowStatusWindow() override;
    // Without a status window shown yet there is no line to set.
    void ShowStatus(const UString& Text) override;
    void ProcessMessages() override;
    TReaderChoice SelectReader(const UString& Caption, const std::vector<TReaderItem>& Items,
                               const TReaderPoll& Poll = {}) override;
    int AskPin(SecureBuffer& PinUtf8, const UString& Warning) override;
    void ShowMessage(const UString& Text) override;
    void ShowStartupError(const UString& Text) override;
    // The work runs on a thread of its own; meanwhile this thread runs the
    // event loop, and the work's calls of the methods above wait here for
    // the windows' thread to do them.
    void RunTokenWork(const std::function<void()>& Work) override;

    // The windows, for tests and screenshots; the status window is the one
    // shown last (null before the first).
    TStatusForm* StatusForm() const;
    TSelectCardReaderForm& SelectCardReaderForm() const { return *readerForm_; }
    TPinForm& PinForm() const { return *pinForm_; }

private:
    std::unique_ptr<QApplication> app_;
    // Dialogs live for the whole run and are reused by every token procedure.
    std::unique_ptr<TSelectCardReaderForm> readerForm_;
    std::unique_ptr<TPinForm> pinForm_;
    // Status windows are never closed; they go when the front end does.
    std::vector<std::unique_ptr<TStatusForm>> statusForms_;
};

} // namespace qr::ui
