#pragma once
// One named thing of a form, as the state text writes it and the test
// control channel acts on it; both window toolkits' controls and forms are
// such items.
#include <string>

namespace platform {

class ProbeItem {
public:
    virtual ~ProbeItem() = default;
    virtual const std::string& Name() const = 0;
    // Appends "\tkey=value" pairs.
    virtual void Describe(std::string& out) const = 0;
    // Test commands; false when the item has no such action.
    virtual bool Click() { return false; }
    virtual bool SetTextCommand(const std::string&) { return false; }
    virtual bool SelectCommand(int) { return false; }
};

} // namespace platform
