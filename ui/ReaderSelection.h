// The reader dialog's first selection, the same in every window system: when
// the dialog is shown, the first reader that holds a token is selected, so
// that Enter at once chooses it; with no token anywhere nothing is, as the
// user must then pick on purpose. Each showing starts afresh, whatever was
// selected before it.
#pragma once

namespace qr::ui {

// The index of the first of `Count` items for which `HoldsToken(index)` is
// true, or -1.
template <class HoldsToken> int FirstTokenItem(int Count, HoldsToken holdsToken) {
    for (int i = 0; i < Count; ++i)
        if (holdsToken(i))
            return i;
    return -1;
}

} // namespace qr::ui
