// The status window, the reader dialog and the PIN dialog as Win32 dialogs
// from the program's resources (Win32Forms.rc). Each form is created once,
// hidden, and laid out in pixels for its monitor's DPI: the client sizes
// are 96-DPI pixels, scaled.
#pragma once

#include "platform/SecureBuffer.h"
#include "ui/FrontEnd.h"

#include <windows.h>
// Needs the types of <windows.h> first.
#include <commctrl.h>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace qr::ui {

struct TWindowDestroyer {
    void operator()(HWND Window) const { DestroyWindow(Window); }
};
using TWindowHandle = std::unique_ptr<std::remove_pointer_t<HWND>, TWindowDestroyer>;

struct TGdiObjectDeleter {
    void operator()(HGDIOBJ Object) const { DeleteObject(Object); }
};
using TFontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, TGdiObjectDeleter>;

struct TImageListDestroyer {
    void operator()(HIMAGELIST List) const { ImageList_Destroy(List); }
};
using TImageListHandle = std::unique_ptr<std::remove_pointer_t<HIMAGELIST>, TImageListDestroyer>;

// The DPI the window is shown at (the system's before Windows 10).
int WindowDpi(HWND Window);
// Tahoma at this point size (or, when negative, this many 96-DPI pixels).
TFontHandle MakeFormFont(int Dpi, int PointSize, bool Bold = false);

// A dialog from a template, kept for the whole run and shown again and again.
class TWin32Form {
public:
    virtual ~TWin32Form() = default;
    TWin32Form(const TWin32Form&) = delete;
    TWin32Form& operator=(const TWin32Form&) = delete;

    HWND Handle() const { return window_.get(); }
    HWND Control(int Id) const { return GetDlgItem(Handle(), Id); }
    int Dpi() const { return dpi_; }
    // 96-DPI pixels at the window's DPI.
    int Scale(int Pixels) const { return MulDiv(Pixels, dpi_, 96); }

    // Shows the form modally, centred, and runs its message loop until the
    // form ends it; returns the modal result.
    int ShowModal();
    bool IsModalOpen() const { return modal_; }
    // Places the whole window in the middle of the primary screen's work area.
    void CentreOnScreen();

protected:
    TWin32Form() = default;
    // Creates the window; called by the derived constructor, once its own
    // members are ready for the messages creation sends.
    void Create(int TemplateId);
    // Sets the client size in 96-DPI pixels.
    void SetClientSize(int Width, int Height);
    void EndModal(int Result) { modalResult_ = Result; }
    // Destroys the window before the derived form's members that it uses.
    void Destroy() { window_.reset(); }
    HFONT Font() const { return font_.get(); }
    HFONT BoldFont() const { return bold_.get(); }
    // Height of a line of text in that font.
    int LineHeight(HFONT Font) const;

    // Places the controls for Dpi() (fonts are set already).
    virtual void LayOut() = 0;
    // After the window is shown modally: where the keyboard goes.
    virtual void Shown() {}
    // A message for the form; true when it handled it (then Result is the
    // dialog procedure's answer).
    virtual bool OnMessage(UINT Message, WPARAM WParam, LPARAM LParam, INT_PTR& Result);

private:
    static INT_PTR CALLBACK DialogProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam);
    void SetDpi(int Dpi);

    // The fonts outlive the window that uses them.
    TFontHandle font_;
    TFontHandle bold_;
    TWindowHandle window_;
    int dpi_ = 96;
    int modalResult_ = mrNone;
    bool modal_ = false;
};

// The status window: resizable, a title bar without buttons, never closed
// by the flows.
class TWin32StatusForm : public TWin32Form {
public:
    TWin32StatusForm();
    void SetStatus(const UString& Text);
    UString Status() const;

protected:
    void LayOut() override;
    bool OnMessage(UINT Message, WPARAM WParam, LPARAM LParam, INT_PTR& Result) override;
};

// The reader dialog: a list view of the readers in icon view with the two
// reader images, single selection, and the full-width button. Only the
// close command leaves it without the button (mrCancel).
class TWin32ReaderForm : public TWin32Form {
public:
    static constexpr int TokenPresentImage = 0;
    static constexpr int TokenAbsentImage = 1;

    TWin32ReaderForm();
    ~TWin32ReaderForm() override;

    void SetCaption(const UString& Caption);
    void ClearItems();
    // Replaces the items, keeping the selected position while there is an
    // item at it; with nothing selected, the first reader holding a token is.
    void ReplaceItems(const std::vector<TReaderItem>& Items);
    // The selected item's position, -1 when none is selected.
    int ItemIndex() const;
    // Shows it modally with the first reader that holds a token selected and
    // no message line; with Poll, asks it about once a second for a new list.
    // With Chosen, the button with a reader selected calls it and the dialog
    // stays open (Accept ends it).
    int ShowModal(const TReaderPoll& Poll = {}, std::function<void(int ItemIndex)> Chosen = {});
    // The line between the list and the button, in the warning's red; an
    // empty text hides it and gives the list its room back.
    void SetMessage(const UString& Text);
    UString Message() const;
    // Ends the open dialog with mrOk and this reader selected.
    void Accept(int ItemIndex);

    HIMAGELIST Images() const { return images_.get(); }

protected:
    void LayOut() override;
    void Shown() override;
    bool OnMessage(UINT Message, WPARAM WParam, LPARAM LParam, INT_PTR& Result) override;

private:
    void SelectFirstToken();
    void Select(int Index);
    void MakeImages();

    HWND list_ = nullptr;
    TFontHandle listFont_;
    TImageListHandle images_;
    const TReaderPoll* poll_ = nullptr;
    std::function<void(int)> chosen_;
    UString message_;
};

// The PIN dialog: one masked box ("*"), OK as the default button, and a
// warning line between them when there is one. The close box gives
// mrCancel; Escape does nothing, as the dialog has no cancel control.
class TWin32PinForm : public TWin32Form {
public:
    TWin32PinForm();

    // Empties the box and shows the dialog modally with the warning line
    // when Warning is not empty. On mrOk, PinUtf8 receives the UTF-8 of the
    // box's text; on any other result it is left empty. Either way the box
    // is empty again afterwards.
    int Ask(SecureBuffer& PinUtf8, const UString& Warning);
    void SetWarning(const UString& Warning);

protected:
    void LayOut() override;
    void Shown() override;
    bool OnMessage(UINT Message, WPARAM WParam, LPARAM LParam, INT_PTR& Result) override;

private:
    // Moves the box's text into PinUtf8 (or drops it when PinUtf8 is null)
    // and empties the box, overwriting the box's own copy first.
    void TakeText(SecureBuffer* PinUtf8);

    UString warning_;
};

} // namespace qr::ui
