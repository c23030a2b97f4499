#include "app/MainForm.h"

namespace qr {

TForm6::TForm6(ui::TFrontEnd& FrontEnd, StartUpOutcome StartUp,
               const THttpClientOptions& HttpOptions, std::string CodePage)
    : frontEnd_(FrontEnd), startUp_(std::move(StartUp)), codePage_(std::move(CodePage)),
      HTTP(HttpOptions) {}

void TForm6::FormShow() {
    // Both checks run on the same upper-cased word: at most one matches.
    if (startUp_.Decision == Dispatch::Generate)
        RunGenerate();
    if (startUp_.Decision == Dispatch::Install)
        RunInstall();
}

} // namespace qr
