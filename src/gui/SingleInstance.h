// One window per settings folder: the first start of the window program listens on a local
// socket in the user's runtime folder (XDG_RUNTIME_DIR); a later start on the same settings
// folder asks it to bring its window to the front and ends, instead of opening a second
// window that would fight the first over the ports.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

class CSingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        First,     // no other window on the folder: this one listens from now on
        Raised,    // another window on the folder answered and came to the front
        Busy,      // another window on the folder is there but did not answer in time
        Unshared,  // no private runtime folder: each start is on its own
    };

    explicit CSingleInstance(QObject* parent = nullptr);
    ~CSingleInstance() override;

    // The socket's path for `settingsFolder` under `runtimeFolder`; empty when the runtime
    // folder is not one of this user's own (missing, not a folder, or open to others).
    static QString SocketPath(const QString& runtimeFolder, const QString& settingsFolder);

    // Asks a window already running on the socket to come to the front; if none answers,
    // listens there itself. `raise` is run on the GUI thread for every later start.
    Claim ClaimFor(const QString& socketPath, std::function<void()> raise);

private:
    void Answer();

    QLocalServer* server_ = nullptr;
    std::function<void()> raise_;
};
