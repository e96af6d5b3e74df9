#pragma once
// The companions that have announced themselves: their identifiers as
// unsigned decimal text, in order of announcement, each once. Lookups are
// indexed so that a flood of announcements stays cheap.
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

class CompanionList {
public:
    // True when the identifier was new.
    bool Announce(std::uint32_t id);
    // True when the identifier was listed.
    bool Leave(std::uint32_t id);
    void Clear();
    std::size_t Count() const { return items_.size(); }
    std::vector<std::string> Items() const { return {items_.begin(), items_.end()}; }

private:
    std::list<std::string> items_;
    std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};
