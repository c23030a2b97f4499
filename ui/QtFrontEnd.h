// The front end of real windows: the status window, the two token dialogs
// and message boxes, in Qt 6 Widgets.
#pragma once

#include "ui/WindowedFrontEnd.h"

#include <memory>
#include <vector>

class QApplication;

namespace qr::ui {

class TStatusForm;
class TSelectCardReaderForm;
class TPinForm;

class TQtFrontEnd : public TWindowedFrontEnd {
public:
    // Works with the running application object; `App`, when given, is that
    // object and is kept until the windows are gone.
    explicit TQtFrontEnd(std::unique_ptr<QApplication> App = nullptr);
    ~TQtFrontEnd() override;
    TQtFrontEnd(const TQtFrontEnd&) = delete;
    TQtFrontEnd& operator=(const TQtFrontEnd&) = delete;

    // The windows, for tests and screenshots; the status window is the one
    // shown last (null before the first). A dialog not made yet is made here.
    TStatusForm* StatusForm() const;
    TSelectCardReaderForm& SelectCardReaderForm() const;
    TPinForm& PinForm() const;

private:
    void NewStatusWindow() override;
    void SetStatusLine(const UString& Text) override;
    void DispatchPending() override;
    TReaderChoice ShowReaderDialog(const UString& Caption, const std::vector<TReaderItem>& Items,
                                   const TReaderPoll& Poll,
                                   const std::function<void(int)>& Chosen) override;
    void ReplaceReaders(const std::vector<TReaderItem>& Items) override;
    void ShowReaderMessage(const UString& Text) override;
    void AcceptReader(int ItemIndex) override;
    int ShowPinDialog(SecureBuffer& PinUtf8, const UString& Warning) override;
    void ShowBox(const UString& Text, bool Stop) override;

    // Make the dialogs not made yet: the reader dialog while the status
    // window is being mapped, the PIN dialog once the reader dialog is on
    // screen.
    void MakeReaderForm() const;
    void MakePinFormLater() const;

    std::unique_ptr<QApplication> app_;
    // Dialogs live for the whole run and are reused by every token procedure.
    // They are made when first needed, not at start: the user waits for the
    // status window and the reader dialog, not for the dialogs behind them.
    mutable std::unique_ptr<TSelectCardReaderForm> readerForm_;
    mutable std::unique_ptr<TPinForm> pinForm_;
    // Status windows are never closed; they go when the front end does.
    std::vector<std::unique_ptr<TStatusForm>> statusForms_;
};

} // namespace qr::ui
