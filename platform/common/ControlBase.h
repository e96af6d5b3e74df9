#pragma once
// A toolkit's control: one of the interfaces of platform/Toolkit.h (Label,
// Edit …) over the toolkit's core, which keeps what all its controls share
// (the native widget or window, the control's own visibility). The core
// gives SetVisibleCore(bool) and VisibleCore(); the interface's visibility is
// forwarded to them here, once for every kind of control and every toolkit.
#include "platform/Toolkit.h"

namespace platform::ui {

template <class Interface, class Core> class ControlOn : public Interface, public Core {
public:
    using Core::Core;
    void SetVisible(bool visible) final { Core::SetVisibleCore(visible); }
    bool Visible() const final { return Core::VisibleCore(); }
};

} // namespace platform::ui
