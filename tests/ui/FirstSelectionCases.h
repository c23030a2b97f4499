// The reader dialog's first selection, one table for every window system:
// when the dialog is shown, the first reader that holds a token is selected,
// so that Enter at once chooses it; without a token nothing is selected and
// Enter chooses nothing. Each showing starts afresh, whatever was selected
// before it.
#pragma once

#include <vector>

namespace qr::ui::test {

struct TFirstSelectionCase {
    const char* Name;
    std::vector<bool> Tokens;
    // The item selected just before the dialog is shown, -1 for none (as
    // the front end fills a fresh list).
    int SelectedBefore;
    int Expected;
};

inline const std::vector<TFirstSelectionCase> kFirstSelectionCases = {
    {"token in the first reader", {true, false}, -1, 0},
    {"token in the second and third", {false, true, true}, -1, 1},
    {"token in the last", {false, false, true}, -1, 2},
    {"no token", {false, false}, -1, -1},
    {"no reader", {}, -1, -1},
    {"another reader selected before", {false, true, true}, 2, 1},
    {"a reader selected before, no token", {false, false}, 1, -1},
};

} // namespace qr::ui::test
