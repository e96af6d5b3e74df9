#pragma once
// Keeping a top-level window on its screen. The design's places and sizes are
// for a 96-dpi desktop; on a small or scaled screen the window (widened for
// the Lab Test grid above all) would put its title bar buttons past the edge,
// out of reach of the mouse. Both window toolkits fit the window's frame into
// the area the desktop leaves free (the work area, the available geometry)
// when it is shown and after every change of its size, by this one rule.

namespace platform::fit {

// A place and a size, in whatever pixels the caller counts.
struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Where the frame `outer` goes, and how large it may be, to lie inside
// `area`: never wider or taller than the area, and moved only as far as it
// must, flush with the edge it would cross. An empty area (no screen known)
// leaves the frame as it is.
Rect Inside(const Rect& outer, const Rect& area);

} // namespace platform::fit
