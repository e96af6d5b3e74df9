/*
 * Walks page by page from the current one, at most once round, until it meets a different page
 * that is shown.
 */
#include "platform/common/TabSteps.h"

namespace platform::tabs {

int NextShown(const std::vector<bool>& shown, int current, int direction, bool wrap)
{
    const int count = static_cast<int>(shown.size());
    if (count == 0 || direction == 0)
        return -1;
    const int step = direction > 0 ? 1 : -1;
    int index = current >= 0 && current < count ? current : (step > 0 ? -1 : count);
    for (int i = 0; i < count; ++i) {
        index += step;
        if (index < 0 || index >= count) {
            if (!wrap)
                return -1;
            // With 4 pages, stepping off the end gives (4 + 4) % 4 = 0, off the start (-1 + 4) % 4
            // = 3.
            index = (index + count) % count;
        }
        if (index != current && shown[static_cast<std::size_t>(index)])
            return index;
    }
    return -1;
}

} // namespace platform::tabs
