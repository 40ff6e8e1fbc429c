// CPendraApp: the program. It shows the main window and runs it until it closes, then
// stops everything in order.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "app/PendraDlg.h"
#include "app/ProgramRun.h"
#include "gui/DesktopNotifierQt.h"
#include "gui/MainWindow.h"
#include "gui/SingleInstance.h"
#include "gui/Translations.h"
#include "settings/SettingsStorage.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 64;

const char* kUsage = R"(usage: pendra [Qt options]

The Pendra window: finds VEL barcode collectors on the serial ports, downloads their
records and delivers them to files, LibreOffice Calc or a text editor. pendra-sync does
the same without a window.

  --help                 this text
  --version              the version

The options of every Qt program are taken, for example -platform NAME, -display DISPLAY
and -style STYLE (see the Qt documentation of QApplication and QGuiApplication).

One window per settings folder: a second start on the same folder brings the window that
is open to the front and ends (through a socket in XDG_RUNTIME_DIR).

Exit status: 0 when the window was closed (also on SIGINT, SIGTERM or SIGHUP), or when
the window open on the settings folder was brought to the front; 1 when no display can be
opened, the display went away, the worker threads cannot be started, or the window open
on the settings folder does not answer; 64 for a bad command line.
)";

// The options QApplication and QGuiApplication take, and whether each takes a value as
// the next argument ("-style=NAME" forms are matched by their prefix).
struct QtOption {
    const char* name;
    bool value;
};
constexpr QtOption kQtOptions[] = {
    {"style", true},         {"stylesheet", true},      {"widgetcount", false},   {"reverse", false},
    {"platform", true},      {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},   {"qwindowtitle", true},   {"session", true},
    {"display", true},       {"geometry", true},
};
constexpr const char* kQtValueForms[] = {"style=", "stylesheet=", "qmljsdebugger=", "dialogs=", "fontengine="};

// Checks the command line before anything is shown: --help and --version are answered
// here; anything that is neither Qt's nor ours is refused. -1 to go on, else the exit status.
int CheckCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--version") {
            std::puts("pendra 1.03");
            return kExitOk;
        }
        // Qt takes its options with one dash or two.
        std::string name = arg.size() > 1 && arg[0] == '-' ? arg.substr(arg[1] == '-' ? 2 : 1) : std::string();
        bool known = false;
        for (const QtOption& option : kQtOptions) {
            if (name != option.name) continue;
            known = true;
            if (option.value && ++i >= argc) {
                std::fprintf(stderr, "pendra: %s needs a value\n", arg.c_str());
                return kExitUsage;
            }
        }
        for (const char* form : kQtValueForms)
            if (!name.empty() && name.rfind(form, 0) == 0) known = true;
        if (!known) {
            std::fprintf(stderr, "pendra: unknown %s %s (see --help)\n", arg[0] == '-' ? "option" : "argument",
                         arg.c_str());
            return kExitUsage;
        }
    }
    return -1;
}

// While the application object is made: a platform that cannot be had (no display) is
// told in a sentence and ends the program with status 1, not with an abort and a core.
QtMessageHandler g_qtHandler = nullptr;
void StartupMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    // Qt's own fatal text ("Reinstalling the application may fix this problem") misleads.
    if (type != QtFatalMsg) {
        if (g_qtHandler) g_qtHandler(type, context, text);
        else std::fprintf(stderr, "%s\n", qUtf8Printable(text));
        return;
    }
    (void)context;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool none = (!display || !*display) && (!wayland || !*wayland);
    const std::string which = none ? std::string() : display && *display ? display : wayland;
    std::fprintf(stderr, "pendra: %s. The window needs a graphical session; pendra-sync works without one.\n",
                 none ? "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"
                      : ("the display " + which + " cannot be opened").c_str());
    std::fflush(stderr);
    std::_Exit(kExitFailed);  // nothing of the program's runs yet
}

// The orderly stop of everything the window's run started, for the ways out that do not
// come back from the event loop: the display going away (Qt's display plugin then calls
// exit(1) from inside the loop). It runs once, before the objects the threads use are torn
// down: from the plugin's message that the connection broke, or at the latest from exit's
// handlers.
std::function<void()> g_orderlyStop;
void StopInOrder() {
    if (!g_orderlyStop) return;
    const std::function<void()> stop = std::move(g_orderlyStop);
    g_orderlyStop = nullptr;
    stop();
}
void RunMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (g_qtHandler) g_qtHandler(type, context, text);
    else std::fprintf(stderr, "%s\n", qUtf8Printable(text));
    // Said by the X11 plugin right before it ends the program.
    if (text.startsWith(QLatin1String("The X11 connection broke"))) StopInOrder();
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = CheckCommandLine(argc, argv); status >= 0) return status;
    // SIGINT, SIGTERM and SIGHUP close the window as its close box does, so everything
    // stops in order (a download under way ends without an erase, its file closed).
    CProgramRun::CatchStopRequests();
    g_qtHandler = qInstallMessageHandler(StartupMessage);
    QApplication application(argc, argv);
    qInstallMessageHandler(RunMessage);
    QApplication::setApplicationName("Pendra");
    translations::Install(application);  // the desktop's language, where Pendra has it
    MainWindow window;
    const QString settingsFolder = QString::fromLocal8Bit(GetProgramFolder().c_str());
    // One window per settings folder: a second start brings the first one's to the front
    // and ends before it touches a port.
    CSingleInstance instance;
    const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const CSingleInstance::Claim claim = instance.ClaimFor(
        CSingleInstance::SocketPath(runtimeFolder, settingsFolder), [&window] { window.BringToFront(); });
    if (claim == CSingleInstance::Claim::Raised) {
        std::printf("pendra: Pendra is already open on the settings folder %s; its window was brought to the front\n",
                    qUtf8Printable(settingsFolder));
        return kExitOk;
    }
    if (claim == CSingleInstance::Claim::Busy) {
        std::fprintf(stderr,
                     "pendra: Pendra is already open on the settings folder %s but does not answer; no second window "
                     "is opened\n",
                     qUtf8Printable(settingsFolder));
        return kExitFailed;
    }
    // The window's size, place and column widths from the last run.
    window.RestoreLayout(QString::fromLocal8Bit(JoinPath(GetProgramFolder(), "window.conf").c_str()));
    // The end of each job and a pushed record not delivered are told to the desktop too.
    QtDesktopNotifier notifier;
    {
        CPendraDlg dialog(&window);
        dialog.SetNotifier(&notifier);
        window.SetDialog(&dialog);
        CProgramRun run(dialog);
#if PENDRA_HAVE_ARCHIVE
        window.SetArchive(&run.OpenArchive());
#endif
        run.StartCentralCopy();
        g_orderlyStop = [&] {
            window.BeginClosing();
            run.Stop();
        };
        if (!run.StartDialog(true)) {
            StopInOrder();
            return kExitFailed;
        }
        // Registered after everything the threads use has been made, so it runs before any
        // of it is torn down.
        std::atexit(StopInOrder);
        run.NoticesToLog();
        window.show();
        window.ApplyDesktopSettings();  // the tray, where it is turned on
        if (const std::string problem = run.StartupProblem(); !problem.empty()) run.TellStartupProblem(problem);
        QTimer stopRequests;
        QObject::connect(&stopRequests, &QTimer::timeout, &window, [&window] {
            if (CProgramRun::StopRequested()) window.Quit();
        });
        stopRequests.start(50);
        application.exec();
        window.SaveLayout();
        StopInOrder();
        window.SetDialog(nullptr);
#if PENDRA_HAVE_ARCHIVE
        window.SetArchive(nullptr);
#endif
    }
    return kExitOk;
}
