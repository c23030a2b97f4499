#include "platform/WinText.h"
#include "ui/ConsoleFrontEnd.h"

#include <io.h>
#include <windows.h>

namespace qr::ui {

namespace {

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool IsConsole(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

} // namespace

bool TConsoleFrontEnd::InputWithin(int Milliseconds) const {
    const HANDLE in = HandleOf(inFd_);
    if (in == INVALID_HANDLE_VALUE)
        return true; // the read tells what is wrong
    if (IsConsole(in))
        return WaitForSingleObject(in, static_cast<DWORD>(Milliseconds)) != WAIT_TIMEOUT;
    if (GetFileType(in) != FILE_TYPE_PIPE)
        return true; // a file is always ready
    // A pipe cannot be waited on: look into it until bytes, its end or the time come.
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(Milliseconds);
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr) || available > 0)
            return true;
        if (GetTickCount64() >= until)
            return false;
        Sleep(50);
    }
}

void TConsoleFrontEnd::Write(std::string_view Text) const {
    const HANDLE out = HandleOf(outFd_);
    if (out == INVALID_HANDLE_VALUE)
        return;
    // A console shows UTF-16 whatever its code page; anything else gets the
    // UTF-8 bytes, as on other systems. Straight to the handle: the process
    // ends without flushing stream buffers.
    if (IsConsole(out)) {
        const std::wstring wide = WideFromUtf8(Text);
        DWORD written = 0;
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    while (!Text.empty()) {
        DWORD written = 0;
        if (!WriteFile(out, Text.data(), static_cast<DWORD>(Text.size()), &written, nullptr) ||
            written == 0)
            return;
        Text.remove_prefix(written);
    }
}

bool TConsoleFrontEnd::ReadLine(std::string& Line) const {
    const HANDLE in = HandleOf(inFd_);
    if (IsConsole(in)) {
        // Characters as typed, whatever the console's code page, as UTF-8.
        std::wstring wide;
        const bool any = ReadLineOf(wide, [in](wchar_t& c) {
            DWORD n = 0;
            return ReadConsoleW(in, &c, 1, &n, nullptr) && n == 1;
        });
        Line = Utf8FromWide(wide);
        return any;
    }
    return ReadLineOf(Line, [in](char& c) {
        DWORD n = 0;
        return in != INVALID_HANDLE_VALUE && ReadFile(in, &c, 1, &n, nullptr) && n == 1;
    });
}

bool TConsoleFrontEnd::OnOneTerminal() const {
    return IsConsole(HandleOf(inFd_)) && IsConsole(HandleOf(outFd_));
}

} // namespace qr::ui
