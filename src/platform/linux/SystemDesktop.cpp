// The desktop a Linux session has: in a Wayland session the wlroots protocols, else the
// desktop portal; X11 otherwise.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/linux/DesktopBackends.h"

bool WaylandSession() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

namespace {
// Tries the backends in order at each Available() until one works, and hands every call to
// the one that did.
class WaylandSessionDesktop : public IDesktopAutomation {
public:
    WaylandSessionDesktop(std::unique_ptr<IDesktopAutomation> wlroots, std::unique_ptr<IDesktopAutomation> portal)
        : wlroots_(std::move(wlroots)), portal_(std::move(portal)), chosen_(wlroots_.get()) {}

    bool Available() override {
        std::lock_guard guard(lock_);
        if (chosen_.load()->Available()) return true;
        for (IDesktopAutomation* backend : {wlroots_.get(), portal_.get()}) {
            if (backend != chosen_.load() && backend->Available()) {
                chosen_ = backend;
                return true;
            }
        }
        return false;
    }
    std::string UnavailableReason() override {
        return "this Wayland desktop lets no program type into another's window: " + wlroots_->UnavailableReason() +
               ", and " + portal_->UnavailableReason() + "; choose the File destination instead";
    }
    bool SeesWindows() override { return chosen_.load()->SeesWindows(); }
    WindowId FindWindowByTitle(const std::string& title) override { return chosen_.load()->FindWindowByTitle(title); }
    WindowId FindWindowOfProgram(const std::string& program) override {
        return chosen_.load()->FindWindowOfProgram(program);
    }
    std::vector<Window> TopLevelWindows() override { return chosen_.load()->TopLevelWindows(); }
    void Activate(WindowId window) override { chosen_.load()->Activate(window); }
    bool StartProgram(const std::string& program) override { return chosen_.load()->StartProgram(program); }
    bool ProgramInstalled(const std::string& program) override { return chosen_.load()->ProgramInstalled(program); }
    bool TrySetClipboard(const std::string& text) override { return chosen_.load()->TrySetClipboard(text); }
    bool TypesText() override { return chosen_.load()->TypesText(); }
    bool TypeText(const std::string& text) override { return chosen_.load()->TypeText(text); }
    bool KeyDown(uint8_t virtualKey) override { return chosen_.load()->KeyDown(virtualKey); }
    bool KeyUp(uint8_t virtualKey) override { return chosen_.load()->KeyUp(virtualKey); }
    bool WaitForPasteTaken(int ms) override { return chosen_.load()->WaitForPasteTaken(ms); }
    bool WindowExists(WindowId window) override { return chosen_.load()->WindowExists(window); }
    void CancelWaits() override {
        wlroots_->CancelWaits();
        portal_->CancelWaits();
    }

private:
    std::unique_ptr<IDesktopAutomation> wlroots_, portal_;
    std::mutex lock_;  // one choice at a time
    std::atomic<IDesktopAutomation*> chosen_;
};
}  // namespace

std::unique_ptr<IDesktopAutomation> MakeWaylandSessionDesktop(std::unique_ptr<IDesktopAutomation> wlroots,
                                                              std::unique_ptr<IDesktopAutomation> portal) {
    return std::make_unique<WaylandSessionDesktop>(std::move(wlroots), std::move(portal));
}

IDesktopAutomation& SystemDesktopAutomation() {
    static const std::unique_ptr<IDesktopAutomation> desktop =
        WaylandSession() ? MakeWaylandSessionDesktop(MakeWaylandDesktop(), MakePortalDesktop()) : MakeX11Desktop();
    return *desktop;
}
