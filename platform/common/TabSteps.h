#pragma once
// Turning the pages of a page control from the keyboard (Ctrl+Tab, the tab
// row's arrow keys, the wheel over it) passes over pages whose tabs are
// hidden: the operator can never land on a page the tabs do not show. Both
// window toolkits step so.
#include <vector>

namespace platform::tabs {

// The page a step of `direction` (+1 next, -1 previous) from `current`
// lands on: the nearest page that way whose tab is shown. Past the last
// (or before the first) page the step goes round to the other end when
// `wrap` (Ctrl+Tab), and nowhere when not (the arrow keys, as the tabs'
// own keys do). With no current page (-1) a step forward starts before the
// first page and a step back after the last. -1: nowhere to go.
int NextShown(const std::vector<bool>& shown, int current, int direction, bool wrap);

} // namespace platform::tabs
