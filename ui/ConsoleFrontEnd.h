// The front end without windows: texts on standard error, answers read from
// standard input. Used where no display can be opened, and by scripts.
//
// What it writes and reads (scripts rely on it):
// - each status text, message and start-up error is one line, the text alone
//   (a line break inside a text becomes a space); message boxes do not wait;
// - the reader dialog writes its caption, then one line per item: the 1-based
//   number, ". ", the caption and " [token]" when a token is present; then it
//   reads a line: a number in range selects that item and presses the button,
//   an empty line presses it with nothing selected, "q" or the end of input is
//   the close command (mrCancel); anything else is read again, silently;
//   until the answer begins, a change of the readers prints caption and
//   items again; a reader the check refuses writes the check's text as a line
//   and reads again;
// - the PIN dialog writes "Kod PIN: " and reads one line (without echo on a
//   terminal); the end of input is its close box, an empty line an empty PIN;
//   the prompt's line is ended once the answer has been read; a warning, when
//   there is one, comes before the prompt, each of its lines a line of its own.
#pragma once

#include "ui/FrontEnd.h"

#include <string>
#include <string_view>

namespace qr::ui {

class TConsoleFrontEnd : public TFrontEnd {
public:
    // Reads answers from `InFd` and writes to `OutFd`. Input is read one byte
    // at a time, so a line that follows one answer stays there for the next.
    explicit TConsoleFrontEnd(int InFd = 0, int OutFd = 2);

    void ShowStatusWindow() override;
    void ShowStatus(const UString& Text) override;
    void ProcessMessages() override;
    TReaderChoice SelectReader(const UString& Caption, const std::vector<TReaderItem>& Items,
                               const TReaderPoll& Poll = {},
                               const TReaderCheck& Check = {}) override;
    int AskPin(SecureBuffer& PinUtf8, const UString& Warning) override;
    void ShowMessage(const UString& Text) override;
    void ShowStartupError(const UString& Text) override;

private:
    static std::string Listing(const UString& Caption, const std::vector<TReaderItem>& Items);
    void WriteLine(const UString& Text) const;

    // What differs between systems (ConsoleFrontEndPosix.cpp, ConsoleFrontEndWin.cpp).
    // Whether input (or its end) is there to read within the time.
    bool InputWithin(int Milliseconds) const;
    void Write(std::string_view Text) const;
    // False at the end of input with nothing read.
    bool ReadLine(std::string& Line) const;
    // Whether input and output are the same terminal, which ends the PIN's
    // line itself.
    bool OnOneTerminal() const;

    // The line that `ReadOne` gives one unit at a time (false at the end of
    // input), without its line feed and a carriage return before it. False
    // when nothing at all was read.
    template <class Char, class ReadOne>
    static bool ReadLineOf(std::basic_string<Char>& Line, ReadOne&& ReadOneUnit) {
        Line.clear();
        bool any = false;
        for (Char c{}; ReadOneUnit(c);) {
            any = true;
            if (c == Char('\n'))
                break;
            Line += c;
        }
        if (!Line.empty() && Line.back() == Char('\r'))
            Line.pop_back();
        return any;
    }

    int inFd_;
    int outFd_;
};

} // namespace qr::ui
