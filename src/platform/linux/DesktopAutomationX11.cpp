// Placeholder until the X11 backend: no desktop to type into.
#include "output/DesktopAutomation.h"

namespace {
class NoDesktop : public IDesktopAutomation {
public:
    bool Available() override { return false; }
    WindowId FindWindowByTitle(const std::string&) override { return 0; }
    std::vector<Window> TopLevelWindows() override { return {}; }
    void Activate(WindowId) override {}
    bool StartProgram(const std::string&) override { return false; }
    bool ProgramInstalled(const std::string&) override { return false; }
    bool TrySetClipboard(const std::string&) override { return false; }
    void KeyDown(uint8_t) override {}
    void KeyUp(uint8_t) override {}
};
}  // namespace

IDesktopAutomation& SystemDesktopAutomation() {
    static NoDesktop desktop;
    return desktop;
}
