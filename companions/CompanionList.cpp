#include "companions/CompanionList.h"

bool CompanionList::Announce(std::uint32_t id)
{
    std::string text = std::to_string(id);
    if (index_.count(text))
        return false;
    items_.push_back(text);
    index_.emplace(std::move(text), std::prev(items_.end()));
    return true;
}

bool CompanionList::Leave(std::uint32_t id)
{
    const auto it = index_.find(std::to_string(id));
    if (it == index_.end())
        return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
}

void CompanionList::Clear()
{
    items_.clear();
    index_.clear();
}
