#include "platform/Console.h"

#include <atomic>
#include <io.h>
#include <windows.h>

namespace qr {

namespace {

// The console mode to restore when Ctrl+C or a closed console window ends the
// process while echo is off.
std::atomic<HANDLE> gQuietConsole{nullptr};
std::atomic<DWORD> gSavedMode{0};

BOOL WINAPI RestoreOnControl(DWORD) {
    if (HANDLE h = gQuietConsole.load())
        SetConsoleMode(h, gSavedMode.load());
    return FALSE; // the default handler ends the process
}

// Echo off for its lifetime; lines are still edited by the console.
class EchoOff {
public:
    explicit EchoOff(HANDLE console, DWORD mode) : console_(console), saved_(mode) {
        gSavedMode = saved_;
        gQuietConsole = console_;
        SetConsoleCtrlHandler(RestoreOnControl, TRUE);
        SetConsoleMode(console_, (saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) |
                                     ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    }
    ~EchoOff() {
        SetConsoleMode(console_, saved_);
        gQuietConsole = nullptr;
        SetConsoleCtrlHandler(RestoreOnControl, FALSE);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    HANDLE console_;
    DWORD saved_;
};

// The console's screen, for the prompt: the input handle cannot be written.
class ConsoleOutput {
public:
    ConsoleOutput()
        : h_(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr)) {}
    ~ConsoleOutput() {
        if (h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
    }
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    void Write(std::string_view text) const {
        DWORD written = 0;
        if (h_ != INVALID_HANDLE_VALUE && !text.empty())
            WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }

private:
    HANDLE h_;
};

void StripCarriageReturn(SecureBuffer& out) {
    if (!out.empty() && out.data()[out.size() - 1] == '\r')
        out.PopBack();
}

// A pipe or a file: bytes as they come, up to the line end.
bool ReadByteLine(HANDLE h, SecureBuffer& out) {
    bool any = false;
    for (;;) {
        std::uint8_t b = 0;
        DWORD n = 0;
        if (!ReadFile(h, &b, 1, &n, nullptr) || n == 0)
            return any;
        any = true;
        if (b == '\n')
            break;
        out.PushBack(b);
        b = 0;
    }
    StripCarriageReturn(out);
    return true;
}

// UTF-8 of one code point, straight into the wiped buffer.
void AppendUtf8(SecureBuffer& out, char32_t cp) {
    if (cp < 0x80) {
        out.PushBack(static_cast<std::uint8_t>(cp));
    } else if (cp < 0x800) {
        out.PushBack(static_cast<std::uint8_t>(0xC0 | cp >> 6));
        out.PushBack(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.PushBack(static_cast<std::uint8_t>(0xE0 | cp >> 12));
        out.PushBack(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
        out.PushBack(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else {
        out.PushBack(static_cast<std::uint8_t>(0xF0 | cp >> 18));
        out.PushBack(static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F)));
        out.PushBack(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
        out.PushBack(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    }
}

// The console: UTF-16 characters (whatever the console's code page), one at a
// time, as UTF-8.
bool ReadConsoleLine(HANDLE h, SecureBuffer& out) {
    bool any = false;
    char16_t high = 0;
    for (;;) {
        wchar_t c = 0;
        DWORD n = 0;
        if (!ReadConsoleW(h, &c, 1, &n, nullptr) || n == 0)
            return any;
        any = true;
        if (c == L'\n')
            break;
        const auto unit = static_cast<char16_t>(c);
        c = 0;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            high = unit;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF && high != 0)
            AppendUtf8(out, 0x10000 + ((char32_t(high) - 0xD800) << 10) + (unit - 0xDC00));
        else
            AppendUtf8(out, unit);
        high = 0;
    }
    StripCarriageReturn(out);
    return true;
}

} // namespace

bool ReadSecretLine(int fd, std::string_view prompt, SecureBuffer& Out) {
    Out.Clear();
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode))
        return ReadByteLine(h, Out);
    const ConsoleOutput screen;
    bool got;
    {
        EchoOff quiet(h, mode);
        screen.Write(prompt);
        got = ReadConsoleLine(h, Out);
    }
    screen.Write("\r\n");
    return got;
}

} // namespace qr
