#include "gui/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kConnectMs = 1000;  // a window that is there answers at once
constexpr int kAnswerMs = 5000;   // a busy window answers when its event loop runs again
const QByteArray kRaise = "raise\n";
const QByteArray kRaised = "raised\n";
}  // namespace

CSingleInstance::CSingleInstance(QObject* parent) : QObject(parent) {}

CSingleInstance::~CSingleInstance() {
    if (server_) server_->close();  // also removes the socket file
}

QString CSingleInstance::SocketPath(const QString& runtimeFolder, const QString& settingsFolder) {
    if (runtimeFolder.isEmpty()) return QString();
    // Only a folder of this user's own that nobody else may enter: no one else can then
    // stand in for the first window.
    struct stat info {};
    if (stat(QFile::encodeName(runtimeFolder).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != getuid() || (info.st_mode & 0077) != 0)
        return QString();
    // One socket per settings folder, whichever way its path is written.
    QString folder = QFileInfo(settingsFolder).canonicalFilePath();
    if (folder.isEmpty()) folder = QDir::cleanPath(QDir(settingsFolder).absolutePath());
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(folder), QCryptographicHash::Sha256).toHex();
    return QDir(runtimeFolder).filePath("pendra-" + QString::fromLatin1(digest.left(16)) + ".socket");
}

CSingleInstance::Claim CSingleInstance::ClaimFor(const QString& socketPath, std::function<void()> raise) {
    if (socketPath.isEmpty()) return Claim::Unshared;
    // Two starts at the same moment: one after the other asks and, finding nobody, listens.
    QLockFile lock(socketPath + ".lock");
    lock.setStaleLockTime(0);  // a lock of an ended process is taken over
    if (!lock.tryLock(kAnswerMs + kConnectMs)) return Claim::Unshared;

    QLocalSocket other;
    other.connectToServer(socketPath);
    if (other.waitForConnected(kConnectMs)) {
        other.write(kRaise);
        other.waitForBytesWritten(kConnectMs);
        QByteArray reply;
        while (!reply.contains('\n') && reply.size() < kRaised.size() && other.waitForReadyRead(kAnswerMs))
            reply += other.read(kRaised.size() - reply.size());
        // Connected but no answer: a window that is busy (a scan keeps its event loop) or
        // hangs. It still has the ports: this start must not open a second window.
        return reply == kRaised ? Claim::Raised : Claim::Busy;
    }

    // Nobody listens: a socket file left by a window that ended without closing it goes.
    QLocalServer::removeServer(socketPath);
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(socketPath)) {
        delete server;
        return Claim::Unshared;
    }
    server_ = server;
    raise_ = std::move(raise);
    connect(server_, &QLocalServer::newConnection, this, &CSingleInstance::Answer);
    return Claim::First;
}

void CSingleInstance::Answer() {
    while (QLocalSocket* caller = server_->nextPendingConnection()) {
        connect(caller, &QLocalSocket::disconnected, caller, &QObject::deleteLater);
        connect(caller, &QLocalSocket::readyRead, this, [this, caller] {
            if (caller->bytesAvailable() < kRaise.size()) return;  // the rest is on its way
            // Only the one request is understood; anything else ends the call.
            const QByteArray request = caller->read(kRaise.size());
            if (request == kRaise) {
                if (raise_) raise_();
                caller->write(kRaised);
                caller->flush();
            }
            caller->disconnectFromServer();
        });
    }
}
