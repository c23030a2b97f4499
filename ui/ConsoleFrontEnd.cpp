#include "ui/ConsoleFrontEnd.h"

#include "platform/Console.h"
#include "ui/FormTexts.h"

#include <algorithm>

namespace qr::ui {

namespace {

// One line per text: a line break inside it (CR LF, CR or LF) becomes a space,
// any other control character a visible escape.
std::string OneLine(const UString& text) {
    std::string utf8 = Utf16ToUtf8(text);
    std::string line;
    line.reserve(utf8.size() + 1);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')
            continue;
        line += (utf8[i] == '\r' || utf8[i] == '\n') ? ' ' : utf8[i];
    }
    line = VisibleText(line);
    line += '\n';
    return line;
}

// A 1-based item number in [1, count], or 0 when the answer is not one.
std::size_t ItemNumber(std::string_view answer, std::size_t count) {
    while (!answer.empty() && (answer.front() == ' ' || answer.front() == '\t'))
        answer.remove_prefix(1);
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\t'))
        answer.remove_suffix(1);
    if (answer.empty() || answer.size() > 9)
        return 0;
    std::size_t n = 0;
    for (const char c : answer) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n >= 1 && n <= count ? n : 0;
}

} // namespace

TConsoleFrontEnd::TConsoleFrontEnd(int InFd, int OutFd) : inFd_(InFd), outFd_(OutFd) {}

void TConsoleFrontEnd::ShowStatusWindow() {}

void TConsoleFrontEnd::ShowStatus(const UString& Text) {
    WriteLine(Text);
}

void TConsoleFrontEnd::ProcessMessages() {}

TReaderChoice TConsoleFrontEnd::SelectReader(const UString& Caption,
                                             const std::vector<TReaderItem>& Items,
                                             const TReaderPoll& Poll, const TReaderCheck& Check) {
    std::vector<TReaderItem> items = Items;
    Write(Listing(Caption, items));
    for (;;) {
        // Until the user starts typing, a changed list is printed again.
        while (Poll && !InputWithin(1000))
            if (std::optional<std::vector<TReaderItem>> now = Poll()) {
                items = std::move(*now);
                Write(Listing(Caption, items));
            }
        std::string answer;
        if (!ReadLine(answer) || answer == "q")
            return {mrCancel, -1};
        if (answer.empty())
            return {mrOk, -1};
        if (const std::size_t n = ItemNumber(answer, items.size()); n != 0) {
            const int index = static_cast<int>(n - 1);
            if (Check)
                if (std::optional<UString> refused = Check(index)) {
                    WriteLine(*refused);
                    continue;
                }
            return {mrOk, index};
        }
    }
}

std::string TConsoleFrontEnd::Listing(const UString& Caption,
                                      const std::vector<TReaderItem>& Items) {
    std::string listing = OneLine(Caption);
    for (std::size_t i = 0; i < Items.size(); ++i) {
        std::string line = OneLine(Items[i].Caption);
        line.pop_back();
        listing +=
            std::to_string(i + 1) + ". " + line + (Items[i].TokenPresent ? " [token]\n" : "\n");
    }
    return listing;
}

int TConsoleFrontEnd::AskPin(SecureBuffer& PinUtf8, const UString& Warning) {
    PinUtf8.Clear();
    for (std::size_t start = 0; start < Warning.size();) {
        const std::size_t end = std::min(Warning.find(u'\n', start), Warning.size());
        WriteLine(Warning.substr(start, end - start));
        start = end + 1;
    }
    Write(QR_PIN_FORM_LABEL1 " ");
    // The prompt is ours, on the output; on a terminal the reader adds the
    // line end itself, so add it only where that line end would not show.
    const bool got = ReadSecretLine(inFd_, {}, PinUtf8);
    if (!OnOneTerminal())
        Write("\n");
    if (!got) {
        PinUtf8.Clear();
        return mrCancel;
    }
    return mrOk;
}

void TConsoleFrontEnd::ShowMessage(const UString& Text) {
    WriteLine(Text);
}

void TConsoleFrontEnd::ShowStartupError(const UString& Text) {
    WriteLine(Text);
}

void TConsoleFrontEnd::WriteLine(const UString& Text) const {
    Write(OneLine(Text));
}

} // namespace qr::ui
