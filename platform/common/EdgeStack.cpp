/*
 * Places the entries in two passes, because the client area is known only once the edge entries
 * have taken their heights.
 */
#include "platform/common/EdgeStack.h"

#include <algorithm>

namespace platform::edges {

std::vector<Placement> Stack(const std::vector<Entry>& entries, int width, int height)
{
    using ui::Align;
    std::vector<Placement> out;
    int top = 0;
    int bottom = height;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (!e.visible)
            continue;
        if (e.align == Align::Top) {
            out.push_back({i, 0, top, width, e.height});
            top += e.height;
        } else if (e.align == Align::Bottom) {
            // Moved up before use: in a height of 100, a first entry of 20 lies at 80 and a second
            // of 10 at 70.
            bottom -= e.height;
            out.push_back({i, 0, bottom, width, e.height});
        }
    }
    // Several client entries get the same rectangle, with height 0 when the edges overlap.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].visible && entries[i].align == Align::Client)
            out.push_back({i, 0, top, width, std::max(0, bottom - top)});
    return out;
}

} // namespace platform::edges
