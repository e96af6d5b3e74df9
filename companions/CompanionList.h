#pragma once
// The companions that have announced themselves: their identifiers as
// unsigned decimal text, in order of announcement, each once.
//
// Any program on the display can announce any number of identifiers, so the
// list keeps at most kMaxCompanions: a suite runs a handful of programs, and
// even one instance of each per user of a shared display stays far below it.
// While the list is full, new announcements are ignored (the first time, with
// one line on standard error); a leave frees a place. The bound also keeps
// every call a short scan of a small array, whatever the rate of messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace companions {

class CompanionList {
public:
    static constexpr std::size_t kMaxCompanions = 256;

    // True when the identifier was new and has been listed.
    bool Announce(std::uint32_t id);
    // True when the identifier was listed.
    bool Leave(std::uint32_t id);
    // Empties the list. A list that once overflowed does not say so again: a
    // flood that goes on across a scan would otherwise repeat the line at
    // every port step.
    void Clear();
    std::size_t Count() const { return ids_.size(); }
    std::vector<std::string> Items() const;

private:
    std::vector<std::uint32_t> ids_;
    bool overflowTold_ = false;
};

} // namespace companions
