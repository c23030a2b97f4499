// The installer's custom action that writes the system settings file from the
// public properties an administrator gives msiexec (URL_REQUEST=… and so on).
//
// Why a DLL: wixl has no element for initialisation files, and a deferred
// action (the one that runs with the installer's rights) sees properties only
// through CustomActionData, which a DLL action reads with MsiGetPropertyW; an
// EXE action would get the values on a command line, where a quote in a value
// cannot be told from the end of an argument.
//
// The data is one "KEY=value" line per key, in the fixed order of kKeys,
// joined by line feeds (the package's WriteSettingsData action builds it).
// A value holding a line break therefore shows up as an extra line: such data
// is refused as a whole, so nothing a value holds can become another key or a
// section of the file. A "[" or ";" inside a value is harmless, since only a
// line's start makes a section or a comment (IPv6 addresses need "[").
//
// The file is written only when it does not exist (CREATE_NEW): an upgrade, a
// repair or a second installation keeps the administrator's file, and as no
// table of the package names it, uninstalling leaves it in place.

#include "platform/Folders.h"
#include "platform/WinText.h"

#include <windows.h>
// Need the types of <windows.h> first.
#include <array>
#include <memory>
#include <msi.h>
#include <msiquery.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::array<std::wstring_view, 9> kKeys = {
    L"URL_REQUEST", L"URL_INSTALL", L"URL_INSTALL_STATUS", L"PKCS11_MODULE", L"REQUEST_HASH",
    L"LOG",         L"PLAIN_WORDS", L"PIN_RETRY",          L"WAIT_FOR_CARD"};

struct Setting {
    std::wstring_view Key;
    std::wstring_view Value;
};

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using FileHandle = std::unique_ptr<void, HandleCloser>;

std::wstring ActionData(MSIHANDLE install) {
    DWORD size = 0;
    wchar_t probe[1] = L"";
    const UINT rc = MsiGetPropertyW(install, L"CustomActionData", probe, &size);
    if (rc != ERROR_MORE_DATA)
        return {};
    std::wstring data(size + 1, L'\0');
    size = static_cast<DWORD>(data.size());
    if (MsiGetPropertyW(install, L"CustomActionData", data.data(), &size) != ERROR_SUCCESS)
        return {};
    data.resize(size);
    return data;
}

// Writes a line to the installation log (msiexec /l*v); with `error`, also
// the message an interactive installation shows before it rolls back.
void Report(MSIHANDLE install, const std::wstring& text, bool error = false) {
    PMSIHANDLE record = MsiCreateRecord(1);
    MsiRecordSetStringW(record, 0, (L"Quorvel Riza settings: " + text).c_str());
    MsiProcessMessage(install, error ? INSTALLMESSAGE_ERROR : INSTALLMESSAGE_INFO, record);
}

// The settings of the data, or nothing when the data is not exactly the
// lines of kKeys or a value holds a control character (a line break
// among them).
std::optional<std::vector<Setting>> ParseData(std::wstring_view data) {
    std::vector<Setting> settings;
    std::size_t start = 0;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        const std::size_t end = i + 1 < kKeys.size() ? data.find(L'\n', start) : data.size();
        if (end == std::wstring_view::npos)
            return std::nullopt;
        const std::wstring_view line = data.substr(start, end - start);
        const std::wstring prefix = std::wstring(kKeys[i]) + L"=";
        if (!line.starts_with(prefix))
            return std::nullopt;
        const std::wstring_view value = line.substr(prefix.size());
        for (const wchar_t c : value)
            if (c < L' ' || c == 0x7f)
                return std::nullopt;
        settings.push_back({kKeys[i], value});
        start = end + 1;
    }
    return settings;
}

std::wstring FileText(const std::vector<Setting>& settings) {
    std::wstring text = L"\xfeff"
                        L"; Quorvel Riza: settings of the enrolment agent for this machine,\r\n"
                        L"; written by its installer from the values given to msiexec. The\r\n"
                        L"; installer never changes or removes this file; edit it, or delete it\r\n"
                        L"; before installing again with other values.\r\n"
                        L"[CONFIG]\r\n";
    for (const Setting& s : settings) {
        // A key that is present but empty would hide the agent's default.
        if (s.Value.empty())
            continue;
        text.append(s.Key).append(L"=").append(s.Value).append(L"\r\n");
    }
    return text;
}

UINT WriteSettings(MSIHANDLE install) {
    const std::wstring data = ActionData(install);
    const std::optional<std::vector<Setting>> settings = ParseData(data);
    if (!settings) {
        Report(install,
               L"a value of URL_REQUEST, URL_INSTALL, URL_INSTALL_STATUS, PKCS11_MODULE, "
               L"REQUEST_HASH, LOG, PLAIN_WORDS, PIN_RETRY or WAIT_FOR_CARD holds a line break "
               L"or another control character; nothing was written",
               true);
        return ERROR_INSTALL_FAILURE;
    }
    bool any = false;
    for (const Setting& s : *settings)
        any = any || !s.Value.empty();
    const std::wstring path = qr::WideFromUtf8(qr::SettingsFilePath());
    if (!any) {
        Report(install, L"no value given, " + path + L" not written");
        return ERROR_SUCCESS;
    }

    const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        Report(install, L"cannot create " + folder + L", error " + std::to_wstring(GetLastError()),
               true);
        return ERROR_INSTALL_FAILURE;
    }
    // CREATE_NEW fails on an existing file: the check and the creation are one
    // step, so a file that appears meanwhile is kept too.
    FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS) {
            Report(install, path + L" exists and is kept as it is");
            return ERROR_SUCCESS;
        }
        Report(install, L"cannot create " + path + L", error " + std::to_wstring(error), true);
        return ERROR_INSTALL_FAILURE;
    }
    // UTF-16 with its byte-order mark: the system's profile reader takes such a
    // file as Unicode, so a module path outside the ANSI code page survives.
    const std::wstring text = FileText(*settings);
    const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data(), bytes, &written, nullptr) || written != bytes) {
        const DWORD error = GetLastError();
        file.reset();
        DeleteFileW(path.c_str());
        Report(install, L"cannot write " + path + L", error " + std::to_wstring(error), true);
        return ERROR_INSTALL_FAILURE;
    }
    Report(install, path + L" written");
    return ERROR_SUCCESS;
}

} // namespace

extern "C" __declspec(dllexport) UINT __stdcall WriteSettingsFile(MSIHANDLE install) {
    try {
        return WriteSettings(install);
    } catch (...) {
        return ERROR_INSTALL_FAILURE;
    }
}
