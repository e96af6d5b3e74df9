/*
 * Keeps the identifiers in one vector in order of arrival, searched from the front by both
 * Announce and Leave. The duplicate test runs before the size test, so a listed companion
 * repeating itself to a full list causes no warning.
 */
#include "companions/CompanionList.h"
#include "platform/Warn.h"

#include <algorithm>
#include <string>

namespace companions {

using platform::Warn;

bool CompanionList::Announce(std::uint32_t id)
{
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end())
        return false;
    if (ids_.size() >= kMaxCompanions) {
        if (!overflowTold_) {
            overflowTold_ = true;
            Warn("more than " + std::to_string(kMaxCompanions) +
                 " companions announced themselves; further announcements are ignored while the list is full");
        }
        return false;
    }
    // Room for the full bound is taken once; clear and erase keep the capacity, so later
    // announcements do not allocate.
    if (ids_.capacity() == 0)
        ids_.reserve(kMaxCompanions);
    ids_.push_back(id);
    return true;
}

bool CompanionList::Leave(std::uint32_t id)
{
    const auto it = std::find(ids_.begin(), ids_.end(), id);
    if (it == ids_.end())
        return false;
    ids_.erase(it);
    return true;
}

void CompanionList::Clear() { ids_.clear(); }

std::vector<std::string> CompanionList::Items() const
{
    std::vector<std::string> items;
    items.reserve(ids_.size());
    for (std::uint32_t id : ids_)
        items.push_back(std::to_string(id));
    return items;
}

} // namespace companions
