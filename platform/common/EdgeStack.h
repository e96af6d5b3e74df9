#pragma once
// Stacking controls at their parent's edges: Top ones downward from the top
// and Bottom ones upward from the bottom, in the order they were added (the
// first bottom one lowest), across the full width; a Client one fills what
// the edges leave. Both window toolkits place their aligned controls so.
#include <cstddef>
#include <vector>

#include "platform/Toolkit.h"

namespace platform::edges {

struct Entry {
    ui::Align align = ui::Align::None;
    bool visible = false;
    // The height a Top or Bottom entry takes; unused for the others.
    int height = 0;
};

struct Placement {
    std::size_t index; // into the entries given
    int left, top, width, height;
};

// Where each shown Top, Bottom and Client entry goes in a parent of the
// given client size: the edges first, in the entries' order, then the
// client ones (a toolkit moves them in this order). Hidden entries and
// Align::None take no room and get no placement.
std::vector<Placement> Stack(const std::vector<Entry>& entries, int width, int height);

} // namespace platform::edges
