// CArchiveSettingsDlg: the download archive's retention (archive.conf) and the central
// database (central.conf: connection string and station name, with a "Test connection"
// button), both beside the archive in the settings folder. Opened from "Pendra Settings".
// A password never reaches central.conf: one typed into the connection string is masked in
// the field at once, and a string that still carries a secret is refused as the program
// refuses it at start (the password belongs in PGPASSWORD or ~/.pgpass).
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <thread>

#include "platform/SocketWait.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The connection string with the value of every password and sslpassword (keyword=value
// pairs, URI query parameters and a URI's user:password@) replaced by asterisks.
std::string MaskConninfoSecrets(const std::string& conninfo);

class CArchiveSettingsDlg : public QDialog {
    Q_OBJECT

public:
    // Reads archive.conf and central.conf of `folder`.
    explicit CArchiveSettingsDlg(const std::string& folder, QWidget* parent = nullptr);
    ~CArchiveSettingsDlg() override;

    // Writes both files when every value can be used (else tells why in the dialog and
    // stays open); true when written.
    bool OnSave();
    // Tries the connection string on a thread of its own (at most 10 s, ended at once when the
    // dialog closes); the outcome shows below the fields.
    void OnTestConnection();

    QSpinBox* retentionBox() const { return retention_; }
    QLineEdit* connectionEdit() const { return connection_; }
    QLineEdit* stationEdit() const { return station_; }
    QPushButton* testButton() const { return test_; }
    QLabel* outcomeLabel() const { return outcome_; }
    bool TestRunning() const { return tester_.joinable() && testing_; }

    // For tests: stands in for the connection attempt (returns the outcome's text).
    static std::function<std::string(const std::string& conninfo)> connectHook;

private:
    // Masks a secret in the field: while typing once its value has ended, `always` at once.
    void MaskField(bool always);
    void ShowOutcome(const QString& text, bool good);
    // Empty when the connection string can be stored (empty: no central database).
    QString ConnectionProblem() const;

    std::string folder_;
    QSpinBox* retention_ = nullptr;
    QLineEdit* connection_ = nullptr;
    QLineEdit* station_ = nullptr;
    QPushButton* test_ = nullptr;
    QLabel* outcome_ = nullptr;
    std::thread tester_;
    // The test's wait for the server, which closing the dialog cuts short.
    platform::SocketWaiter testWaiter_;
    bool testing_ = false;
};
