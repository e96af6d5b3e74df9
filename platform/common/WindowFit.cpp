/*
 * Shrinks a frame to the area first, then shifts it inside.
 */
#include "platform/common/WindowFit.h"

#include <algorithm>

namespace platform::fit {

Rect Inside(const Rect& outer, const Rect& area)
{
    if (area.width <= 0 || area.height <= 0)
        return outer;
    const int width = std::clamp(outer.width, 0, area.width);
    const int height = std::clamp(outer.height, 0, area.height);
    // The width is already cut, so the upper bound cannot fall below the lower: area 0 to 1000 and
    // width 300 give 0 to 700.
    const int x = std::clamp(outer.left, area.left, area.left + area.width - width);
    const int y = std::clamp(outer.top, area.top, area.top + area.height - height);
    return {x, y, width, height};
}

} // namespace platform::fit
