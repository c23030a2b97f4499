// The agent's main form: a host that is never shown. It holds the launch
// link, the settings and the HTTP client, and its show handler runs the one
// operation the link names.
#pragma once

#include "app/HttpClient.h"
#include "app/LaunchLink.h"
#include "app/RAExchange.h"
#include "ui/FrontEnd.h"

#include <string>

namespace qr {

// The status lines of the two operations, in the order they appear.
inline constexpr char16_t kStatusChoosingProvider[] = u"Wybór dostawcy kryptograficznego...";
inline constexpr char16_t kStatusGeneratingRequest[] = u"Generowanie wniosku certyfikacyjnego...";
inline constexpr char16_t kStatusSavingRequest[] = u"Zapis wniosku...";
inline constexpr char16_t kStatusFetchingCertificate[] = u"Pobranie certyfikatu...";
inline constexpr char16_t kStatusSavingCertificate[] = u"Zapis certyfikatu...";
inline constexpr char16_t kStatusSavingCertificateStatus[] = u"Zapisanie statusu certyfikatu...";

class TForm6 {
public:
    // The form as the start-up built it: settings read, link taken apart and
    // the operation decided. The HTTP client's options are the shipped ones
    // unless a test gives others. The code page is the system's unless a test
    // pins one.
    TForm6(ui::TFrontEnd& FrontEnd, StartUpOutcome StartUp,
           const THttpClientOptions& HttpOptions = {}, std::string CodePage = SystemAnsiCodePage());
    TForm6(const TForm6&) = delete;
    TForm6& operator=(const TForm6&) = delete;

    // The show handler: runs the operation the link names, if any. When it
    // returns, the operation is over and the process is to end.
    void FormShow();

    // The two operations. Each returns once the process is to end: after its
    // last exchange with the RA, or after the message that stops it.
    void RunGenerate();
    void RunInstall();

    const LaunchLink& Link() const { return startUp_.Link; }
    const AppSettings& Settings() const { return startUp_.Settings; }
    // The certificate fetch's answer as text, then its "Cert" value.
    const UString& ResponseText() const { return ResponseText_; }

private:
    void ShowStatus(const UString& Text) { frontEnd_.ShowStatus(Text); }

    ui::TFrontEnd& frontEnd_;
    StartUpOutcome startUp_;
    std::string codePage_;
    THttpClient HTTP;
    UString ResponseText_;
};

} // namespace qr
