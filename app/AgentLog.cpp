/*
 * Records the course of a run in the diagnostics log. StartAgentLog opens the log and writes the
 * settings and the start-up's result; LogSlots and the wrapper made by LoggedFrontEnd add to that
 * same log, so StartAgentLog has to run before them for their lines to be kept. The wrapper stands
 * between a caller and the real front end: it passes calls on, writes a line for the dialogs and
 * messages, and hands back the inner front end's answers as they came.
 */
#include "app/AgentLog.h"

#include "pkcs11/PKCS11Base.h"
#include "pkcs11/PKCS11Trace.h"
#include "platform/DiagnosticLog.h"

#ifndef QR_VERSION
#error "QR_VERSION must be defined by the build"
#endif

namespace qr {

namespace {

std::string Utf8(const UString& text) {
    return Utf16ToUtf8(text);
}

// A decorator: the caller sees an ordinary front end, and the real one does the work.
// ProcessMessages and RunTokenWork are passed on without a log line, as they show the user nothing
// by themselves here.
class TLoggedFrontEnd final : public ui::TFrontEnd {
public:
    explicit TLoggedFrontEnd(ui::TFrontEnd& inner) : inner_(inner) {}

    void ShowStatusWindow() override {
        diag::Info("status window shown");
        inner_.ShowStatusWindow();
    }
    void ShowStatus(const UString& Text) override {
        diag::Info("status: " + Utf8(Text));
        inner_.ShowStatus(Text);
    }
    void ProcessMessages() override { inner_.ProcessMessages(); }
    ui::TReaderChoice SelectReader(const UString& Caption,
                                   const std::vector<ui::TReaderItem>& Items,
                                   const ui::TReaderPoll& Poll,
                                   const ui::TReaderCheck& Check) override {
        diag::Info("reader dialog shown with " + std::to_string(Items.size()) + " readers");
        // The items the dialog shows last are those the answer's index counts in.
        std::vector<ui::TReaderItem> shown = Items;
        // Wraps the caller's poll so that a new list replaces `shown` before the dialog gets it.
        // With one reader in Items and a poll that later returns two, ItemIndex 1 is then valid
        // and names the second. The lambda captures this call's locals by reference, so it may be
        // used only while SelectReader runs. An empty Poll stays empty, so the inner front end can
        // still tell that there is none.
        const ui::TReaderPoll watched =
            Poll ? ui::TReaderPoll([&]() -> std::optional<std::vector<ui::TReaderItem>> {
                auto now = Poll();
                if (now) {
                    diag::Info("reader list changed: " + std::to_string(now->size()) + " readers");
                    shown = *now;
                }
                return now;
            })
                 : ui::TReaderPoll();
        const ui::TReaderChoice choice = inner_.SelectReader(Caption, Items, watched, Check);
        // ItemIndex is looked at only after mrOk. The range check keeps the lookups in `shown`
        // within bounds: with two readers, -1 and 2 both count as no selection. The index starts
        // at 0 but is logged from 1, so ItemIndex 0 reads "item 1".
        if (choice.ModalResult != ui::mrOk)
            diag::Info("reader dialog closed without a choice (modal result " +
                       std::to_string(choice.ModalResult) + ")");
        else if (choice.ItemIndex < 0 || static_cast<std::size_t>(choice.ItemIndex) >= shown.size())
            diag::Info("reader dialog confirmed with no reader selected");
        else
            diag::Info("reader chosen: item " + std::to_string(choice.ItemIndex + 1) + " \"" +
                       Utf8(shown[static_cast<std::size_t>(choice.ItemIndex)].Caption) + "\"" +
                       (shown[static_cast<std::size_t>(choice.ItemIndex)].TokenPresent
                            ? ""
                            : " (no token)"));
        return choice;
    }
    int AskPin(SecureBuffer& PinUtf8, const UString& Warning) override {
        diag::Info("PIN dialog shown" + (Warning.empty()
                                             ? std::string()
                                             : " with the warning \"" + Utf8(Warning) + "\""));
        // The buffer goes straight through, and the line below is picked from the modal result
        // alone, so neither the PIN nor its length reaches the log.
        const int result = inner_.AskPin(PinUtf8, Warning);
        diag::Info(result == ui::mrOk ? std::string("PIN entered")
                                      : "PIN dialog closed without a PIN (modal result " +
                                            std::to_string(result) + ")");
        return result;
    }
    void ShowMessage(const UString& Text) override {
        diag::Info("message shown: " + Utf8(Text));
        inner_.ShowMessage(Text);
        // Written once the inner call returns, so the two lines bracket the time spent in it. If
        // the inner call throws, this line is missing.
        diag::Info("message closed");
    }
    void ShowStartupError(const UString& Text) override {
        diag::Error("start-up error shown: " + Utf8(Text));
        inner_.ShowStartupError(Text);
    }
    void RunTokenWork(const std::function<void()>& Work) override { inner_.RunTokenWork(Work); }

private:
    ui::TFrontEnd& inner_;
};

} // namespace

std::string AgentVersionText() {
    return std::string("quorvel-riza ") + QR_VERSION;
}

void StartAgentLog(const StartUpOutcome& StartUp, const std::string& FrontEndName) {
    const AppSettings& s = StartUp.Settings;
    // The setting is tested first, so with logging off the log is not even opened. A log that
    // fails to open ends only this function; the run goes on without it.
    if (!s.Log || !diag::Open(diag::DefaultLogPath()))
        return;
    diag::Info("start: Quorvel Riza " + std::string(QR_VERSION) + " on " +
               diag::SystemDescription());
    diag::Info("front end: " + FrontEndName);
    diag::Info("settings file: " + s.Path);
    diag::Info("setting URL_REQUEST=" + Utf8(s.RequestURL));
    diag::Info("setting URL_INSTALL=" + Utf8(s.InstallURL));
    diag::Info("setting URL_INSTALL_STATUS=" + Utf8(s.InstallStatusURL));
    diag::Info("setting PKCS11_MODULE=" + Utf8(s.ModuleName));
    // Two names cover every value: whatever is not SHA-256 with RSA is written as SHA1.
    diag::Info(std::string("setting REQUEST_HASH=") +
               (s.RequestSignatureAlgorithm == CERT_ALGORITHM_SHA256_RSA ? "SHA256" : "SHA1"));
    // A constant is enough, since the return above has already dealt with a setting that is off.
    diag::Info("setting LOG=1");
    diag::Info(std::string("setting PLAIN_WORDS=") + (s.PlainWords ? "1" : "0"));
    diag::Info(std::string("setting PIN_RETRY=") + (s.PinRetry ? "1" : "0"));
    diag::Info(std::string("setting WAIT_FOR_CARD=") + (s.WaitForCard ? "1" : "0"));
    // Decision and Link are read only for Run, and Message only for Error.
    switch (StartUp.Outcome) {
    case StartUpOutcome::Run:
        diag::Info(std::string("operation: ") + DispatchName(StartUp.Decision) + " (link word \"" +
                   Utf8(StartUp.Link.Operation) + "\"), identifier \"" +
                   Utf8(StartUp.Link.Identifier) + "\"");
        break;
    case StartUpOutcome::SilentExit:
        diag::Info("no usable link: the run ends without a word");
        break;
    case StartUpOutcome::Error:
        diag::Error("the link cannot be read: " + Utf8(StartUp.Message));
        break;
    }
}

void LogSlots(const TPKCS11Module& Module) {
    // Leaves before the slots are read and the strings built, which would be wasted work with the
    // log off.
    if (!diag::Enabled())
        return;
    diag::Info("module " + Utf8(Module.Name()) + ": " + std::to_string(Module.GetSlotCount()) +
               " slots");
    for (std::size_t i = 0; i < Module.GetSlotCount(); ++i) {
        const TPKCS11SlotInfo& slot = *Module.GetSlot(i);
        // Both numbers are written because they can differ: `i` is the position in the module's
        // list, while the slot ID is chosen by the PKCS#11 library and need not start at 0 or be
        // consecutive.
        std::string line = "slot " + std::to_string(i) + " (ID " + HexText(slot.SlotID()) +
                           "): \"" + Utf8(slot.SlotDescription()) + "\", \"" +
                           Utf8(slot.SlotManufacturerID()) + "\", flags " +
                           HexText(slot.SlotFlags());
        if (slot.TokenPresent())
            line += "; token \"" + Utf8(slot.TokenLabel()) + "\", \"" +
                    Utf8(slot.TokenManufacturerID()) + "\", model \"" + Utf8(slot.TokenModel()) +
                    "\", serial \"" + Utf8(slot.TokenSerial()) + "\", flags " +
                    HexText(slot.TokenFlags());
        else
            line += "; no token";
        // A count of zero adds nothing to the line.
        const std::size_t mechanisms = slot.GetSupportedPKCS11MechanismCount();
        if (mechanisms > 0)
            line += "; " + std::to_string(mechanisms) + " mechanisms";
        diag::Info(line);
    }
}

// The caller owns the wrapper but not, through it, Inner: the wrapper keeps only a reference, so
// Inner must outlive it.
std::unique_ptr<ui::TFrontEnd> LoggedFrontEnd(ui::TFrontEnd& Inner) {
    return std::make_unique<TLoggedFrontEnd>(Inner);
}

} // namespace qr
