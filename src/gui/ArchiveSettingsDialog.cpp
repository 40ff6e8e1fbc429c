/*
 * Lets the user set how long downloads are kept and which central database and station name are
 * used, and stores this in two files of one folder. The constructor fills the fields from the
 * files, and edits of the connection string pass through masking functions that put asterisks in
 * place of passwords. Save and the connection test both mask the field first, then ask
 * ConnectionProblem and go on only when it reports nothing. The test runs on a second thread that
 * touches no widget and posts its outcome back to the user-interface thread, the only one to use
 * testing_.
 */
#include "gui/ArchiveSettingsDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cctype>
#include <utility>

#include "archive/ArchiveText.h"
#include "settings/SettingsStorage.h"
#if PENDRA_HAVE_CENTRAL
#include "central/CentralOptions.h"
#include "central/Postgres.h"
#endif

std::function<std::string(const std::string&)> CArchiveSettingsDlg::connectHook;

namespace {
// Also serves as a marker: ConnectionProblem refuses a text that contains it, so a masked string
// is never stored or tested as if it were a real one.
const char* const kMask = "********";
constexpr int kMostRetentionDays = 36500;  // a hundred years: more is no retention
constexpr int kTestTimeoutMs = 10000;

bool IsSecretKeyword(std::string key) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 0x7F have where char is signed.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key == "password" || key == "sslpassword";
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A URI query's keyword as libpq takes it: percent-encoded bytes decoded.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits are checked first, so stoi cannot throw; an incomplete escape such as "%7"
        // is copied as it stands. "%70assword" becomes "password", which keeps an encoded keyword
        // from slipping past the comparison.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// `authority` is the index just after "//". The user information is masked first and the query
// second, on the already changed text.
std::string MaskUri(const std::string& text, size_t authority) {
    std::string out = text;
    // libpq ends the user information at the first '/' only: a '?' or '#' before the '@' is
    // part of the password.
    size_t end = out.find('/', authority);
    if (end == std::string::npos) end = out.size();
    // Searching backwards takes the last '@' before the slash, so a password that holds an '@' is
    // covered whole: "ann:a@b@db/x" becomes "ann:********@db/x". A user name without a colon is
    // left alone.
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= authority && at < end) {
        const size_t colon = out.find(':', authority);
        if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kMask);
    }
    // This must follow the replacement above: a '?' inside the password is gone by now and cannot
    // be taken for the start of the query.
    const size_t query = out.find('?', authority);
    if (query == std::string::npos) return out;
    std::string masked = out.substr(0, query + 1);
    size_t pos = query + 1;
    while (pos <= out.size()) {
        size_t amp = out.find('&', pos);
        if (amp == std::string::npos) amp = out.size();
        const std::string param = out.substr(pos, amp - pos);
        const size_t eq = param.find('=');
        // The keyword is decoded for the comparison only; the output keeps its original spelling,
        // and a parameter without '=' is copied unchanged.
        if (eq != std::string::npos && IsSecretKeyword(PercentDecoded(param.substr(0, eq)))) masked += param.substr(0, eq + 1) + kMask;
        else masked += param;
        if (amp < out.size()) masked += '&';
        pos = amp + 1;
    }
    return masked;
}
}  // namespace

// Masking a masked text gives the same text again. MaskField relies on this to see that nothing is
// left to do.
std::string MaskConninfoSecrets(const std::string& text) {
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        const size_t length = std::char_traits<char>::length(scheme);
        if (text.compare(0, length, scheme) == 0) return MaskUri(text, length);
    }
    // keyword = value pairs; a value is a word or a quoted text with backslash escapes.
    std::string out;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        while (i < n && IsBlank(text[i])) out += text[i++];
        const size_t keyStart = i;
        while (i < n && text[i] != '=' && !IsBlank(text[i])) ++i;
        const std::string key = text.substr(keyStart, i - keyStart);
        out += key;
        while (i < n && IsBlank(text[i])) out += text[i++];
        // A word with no '=' after it is copied as it is, and i already stands on the next word.
        // The loop still advances each round, since a key is empty only at an '=', which is
        // consumed below, or at the end of the text.
        if (i >= n || text[i] != '=') continue;
        out += text[i++];
        while (i < n && IsBlank(text[i])) out += text[i++];
        const size_t valueStart = i;
        // In password='a\'b c' host=db the escaped quote is stepped over as a pair, so the value
        // runs to the quote after c and the result is password=******** host=db. Without a closing
        // quote the value reaches the end of the text. The i + 1 < n test keeps a trailing
        // backslash from moving i past the end.
        if (i < n && text[i] == '\'') {
            ++i;
            while (i < n && text[i] != '\'') i += text[i] == '\\' && i + 1 < n ? 2 : 1;
            if (i < n) ++i;
        } else {
            // As in a quoted value, a backslash takes the next character (a blank too) along.
            while (i < n && !IsBlank(text[i])) i += text[i] == '\\' && i + 1 < n ? 2 : 1;
        }
        out += IsSecretKeyword(key) ? std::string(kMask) : text.substr(valueStart, i - valueStart);
    }
    return out;
}

CArchiveSettingsDlg::CArchiveSettingsDlg(const std::string& folder, QWidget* parent)
    : QDialog(parent), folder_(folder) {
    setObjectName("archiveSettingsDialog");
    setWindowTitle(tr("Archive and central database"));
    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    outer->addLayout(form);

    retention_ = new QSpinBox(this);
    retention_->setObjectName("retentionBox");
    retention_->setRange(0, kMostRetentionDays);
    retention_->setSuffix(tr(" days"));
    // Qt shows this text in place of the number at the range's minimum, so the range has to start
    // at 0 for it to mean no limit.
    retention_->setSpecialValueText(tr("Keep every download"));
    std::string notice;
    retention_->setValue(LoadRetentionDays(folder_, &notice));
    form->addRow(tr("Keep downloads for"), retention_);

    connection_ = new QLineEdit(this);
    connection_->setObjectName("connectionEdit");
    connection_->setMaxLength(4000);
    connection_->setMinimumWidth(connection_->fontMetrics().averageCharWidth() * 56);
    connection_->setPlaceholderText(tr("none: no central database (e.g. host=db.example dbname=pendra user=station3)"));
    station_ = new QLineEdit(this);
    station_->setObjectName("stationEdit");
    station_->setMaxLength(static_cast<int>(200));
    std::string conninfo, station;
    ReadOptionLines(JoinPath(folder_, kCentralConfigName), [&](const std::string& name, const std::string& value) {
        if (name == "central") conninfo = value;
        else if (name == "station") station = value;
        return true;
    });
    // Whatever the file holds is shown without its secrets (a hand-edited file may have one).
    connection_->setText(QString::fromUtf8(MaskConninfoSecrets(conninfo).c_str()));
    station_->setText(QString::fromUtf8(station.c_str()));
#if PENDRA_HAVE_CENTRAL
    station_->setPlaceholderText(QString::fromUtf8(DefaultStationName().c_str()));
#endif
    form->addRow(tr("Central database"), connection_);
    form->addRow(tr("Station name"), station_);
    // textEdited is emitted for the user's edits only, so the setText in MaskField does not call
    // it again.
    connect(connection_, &QLineEdit::textEdited, this, [this] { MaskField(false); });

    auto* note = new QLabel(tr("The password goes in PGPASSWORD or ~/.pgpass, never here. Changes take effect at "
                               "Pendra's next start."),
                            this);
    note->setWordWrap(true);
    outer->addWidget(note);

    test_ = new QPushButton(tr("Test connection"), this);
    test_->setObjectName("testButton");
    // Push buttons in a dialog are auto-default; without this, Enter in a field could start a
    // test.
    test_->setAutoDefault(false);
    connect(test_, &QPushButton::clicked, this, &CArchiveSettingsDlg::OnTestConnection);
    outer->addWidget(test_, 0, Qt::AlignLeft);
    outcome_ = new QLabel(this);
    outcome_->setObjectName("outcomeLabel");
    outcome_->setWordWrap(true);
    // The outcome can contain text from the server or the connection string, which Qt would
    // otherwise show as rich text if it looked like markup.
    outcome_->setTextFormat(Qt::PlainText);
    outer->addWidget(outcome_);

    auto* buttons = new QDialogButtonBox(this);
    auto* save = buttons->addButton(tr("Save"), QDialogButtonBox::AcceptRole);
    save->setObjectName("saveButton");
    buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole)->setObjectName("cancelButton");
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (OnSave()) accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);
#if !PENDRA_HAVE_CENTRAL
    connection_->setEnabled(false);
    station_->setEnabled(false);
    test_->setEnabled(false);
#endif
}

CArchiveSettingsDlg::~CArchiveSettingsDlg() {
    // A test under way is not waited for: a server that does not answer would hold the
    // window for the test's whole time.
    testWaiter_.Wake();
    // The thread uses this object and testWaiter_, so it must end before the members are
    // destroyed; destroying a joinable std::thread would also terminate the program. An outcome
    // still queued is dropped together with its receiver.
    if (tester_.joinable()) tester_.join();
}

void CArchiveSettingsDlg::MaskField(bool always) {
    // A secret typed in is replaced as soon as its value ends (at the next blank, '&' or
    // '@'); what is still being typed stays until then, and is refused on Save in any case.
    const std::string text = connection_->text().toStdString();
    const std::string masked = MaskConninfoSecrets(text);
    if (masked == text) return;
    const bool atEnd = connection_->cursorPosition() == connection_->text().size();
    const char last = text.empty() ? '\0' : text.back();
    // With the cursor at the end, "password=se" is left alone and "password=se " is masked. An
    // edit further inside the text is masked at once, because its last character then says nothing
    // about the value being typed.
    if (!always && atEnd && !(IsBlank(last) || last == '&' || last == '@')) return;
    connection_->setText(QString::fromStdString(masked));
    ShowOutcome(tr("A password is never kept in the connection string: give it in PGPASSWORD or ~/.pgpass."), false);
}

QString CArchiveSettingsDlg::ConnectionProblem() const {
    const std::string text = connection_->text().trimmed().toStdString();
    if (text.empty()) return {};
#if PENDRA_HAVE_CENTRAL
    // Two tests are needed: the first finds a secret still in clear, the second finds one already
    // masked, which the first cannot tell from an ordinary value. A masked password read from the
    // file therefore blocks Save until it is removed.
    if (MaskConninfoSecrets(text) != text || text.find(kMask) != std::string::npos)
        return tr("A password is never kept in the connection string: remove it (it is shown masked) and give it "
                  "in PGPASSWORD or ~/.pgpass.");
    const ConninfoCheck check = CheckConninfo(text);
    if (!check.ok) return tr("The connection string cannot be used: %1").arg(QString::fromUtf8(check.why.c_str()));
    return {};
#else
    return tr("This build of Pendra has no central database.");
#endif
}

bool CArchiveSettingsDlg::OnSave() {
    // Masking comes first, so a password whose typing has not ended is also taken off the screen
    // before the string is refused. All values are checked before the first file is written, so a
    // refused one leaves both files untouched.
    MaskField(true);
    if (const QString problem = ConnectionProblem(); !problem.isEmpty()) {
        ShowOutcome(problem, false);
        return false;
    }
    const std::string conninfo = connection_->text().trimmed().toStdString();
    const std::string station = station_->text().trimmed().toStdString();
#if PENDRA_HAVE_CENTRAL
    if (!station.empty()) {
        if (const std::string why = CheckStationName(station); !why.empty()) {
            ShowOutcome(tr("The station name cannot be used: %1").arg(QString::fromUtf8(why.c_str())), false);
            return false;
        }
    }
#endif
    if (!SaveRetentionDays(folder_, retention_->value())) {
        ShowOutcome(tr("%1 could not be written.").arg(QString::fromUtf8(JoinPath(folder_, kArchiveConfigName).c_str())),
                    false);
        return false;
    }
    // The text is built afresh from the two fields, so other lines of an existing file are not
    // carried over. An empty field writes no line, which the constructor reads back as empty.
    std::string text =
        "# The central database Pendra copies its download archive to: a libpq connection string\n"
        "# (the password in PGPASSWORD or ~/.pgpass, never here) and this PC's station name.\n";
    if (!conninfo.empty()) text += "central = " + conninfo + "\n";
    if (!station.empty()) text += "station = " + station + "\n";
    if (!platform::WriteFileAtomically(JoinPath(folder_, kCentralConfigName), text.data(), text.size())) {
        ShowOutcome(tr("%1 could not be written.").arg(QString::fromUtf8(JoinPath(folder_, kCentralConfigName).c_str())),
                    false);
        return false;
    }
    return true;
}

void CArchiveSettingsDlg::OnTestConnection() {
    if (TestRunning()) return;
    // A finished thread stays joinable until it is joined, and assigning a new one to tester_
    // before that would terminate the program. The wait is short, because testing_ is cleared by
    // the last thing the thread posts.
    if (tester_.joinable()) tester_.join();
    MaskField(true);
    const std::string conninfo = connection_->text().trimmed().toStdString();
    if (conninfo.empty()) {
        ShowOutcome(tr("No connection string to test."), false);
        return;
    }
    if (const QString problem = ConnectionProblem(); !problem.isEmpty()) {
        ShowOutcome(problem, false);
        return;
    }
    testWaiter_.Rearm();
    testing_ = true;
    test_->setEnabled(false);
    ShowOutcome(tr("Connecting..."), true);
    // The string is captured by value: the field stays editable during the test, and widgets may
    // be read on the user-interface thread only.
    tester_ = std::thread([this, conninfo] {
        bool good = false;
        std::string detail;
        if (connectHook) {
            detail = connectHook(conninfo);
            // Only a text that begins with "ok" counts as success: "ok 5" does, "not ok" does not.
            good = detail.rfind("ok", 0) == 0;
        } else {
#if PENDRA_HAVE_CENTRAL
            const ConninfoCheck check = CheckConninfo(conninfo);
            PgConnection connection;
            good = connection.Connect(conninfo, testWaiter_, kTestTimeoutMs);
            detail = good ? check.shown : check.shown + ": " + connection.LastError();
#endif
        }
        const QString text = QString::fromUtf8(detail.c_str()).trimmed();
        // Queued, so that the flag, the button and the label change on the thread that owns the
        // dialog. Until this has run, TestRunning stays true.
        QMetaObject::invokeMethod(
            this,
            [this, good, text] {
                testing_ = false;
                test_->setEnabled(true);
                ShowOutcome(good ? tr("Connected: %1").arg(text) : tr("The connection failed: %1").arg(text), good);
            },
            Qt::QueuedConnection);
    });
}

void CArchiveSettingsDlg::ShowOutcome(const QString& text, bool good) {
    outcome_->setText(text);
    // Also true while "Connecting..." is shown, so the property alone does not tell that a test
    // has succeeded.
    outcome_->setProperty("good", good);
}
