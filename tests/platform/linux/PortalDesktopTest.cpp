// The desktop portal's RemoteDesktop keyboard against a stand-in portal: a service of the
// test's own on a private session bus (a dbus-daemon the test starts and ends by its pid)
// that answers as the portal does, through Request objects, and records what it is asked.
// Checked: the session's set-up (keyboard only, kept until revoked), the restore token kept
// owner-only in the settings folder and handed back at the next start, the keys of a line,
// and a refused key or an ended session as a failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/BusDaemon.h"
#include "e2e/Processes.h"
#include "output/AppDestination.h"
#include "platform/Notices.h"
#include "platform/linux/DesktopBackends.h"
#include "settings/SettingsStorage.h"
#include "support/TempFolder.h"

namespace {

// Tests the condition before the deadline, so it is evaluated at least once even with a time of 0.
bool WaitUntil(const std::function<bool()>& condition, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One thread serves the bus, and the method handlers run on it inside sd_bus_process, while Serve
// holds lock_. They therefore write the records without locking; taking lock_ again there would
// deadlock, as the mutex is not recursive. The test's thread reads the records through the
// accessors, which take the same lock and return copies.
class StandInPortal {
public:
    // One recorded key event; state is 1 for a press and 0 for a release.
    struct Key {
        int32_t keysym;
        uint32_t state;
        bool operator==(const Key&) const = default;
    };
    // What one SelectDevices call asked for. An option that was not sent is recorded as 0 or as an
    // empty string.
    struct Selected {
        uint32_t types = 0, persistMode = 0;
        std::string restoreToken;
    };

    // The steps stop at the first failure, and then no thread is started. Marking the connection
    // as a bus client makes sd-bus register with the daemon, without which it could not own a
    // name. The object is added before the name is requested, so whoever finds the name finds the
    // object behind it too.
    explicit StandInPortal(const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        started_ = sd_bus_start(bus_) >= 0 &&
                   sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.RemoteDesktop", kVtable, this) >= 0 &&
                   sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) >= 0;
        if (started_) thread_ = std::thread([this] { Serve(); });
    }
    // The thread must have ended before the bus is freed, because Serve uses it until then. After
    // a failed start there is no thread to join, only the connection to release.
    ~StandInPortal() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool Started() const { return started_; }

    std::vector<Key> Keys() {
        std::lock_guard guard(lock_);
        return keys_;
    }
    std::vector<Selected> Selections() {
        std::lock_guard guard(lock_);
        return selections_;
    }
    std::vector<std::string> KeySessions() {
        std::lock_guard guard(lock_);
        return keySessions_;
    }
    int Sessions() {
        std::lock_guard guard(lock_);
        return sessions_;
    }
    // Stays in force until the test clears it; refused keys are answered with an error and not
    // recorded.
    std::atomic<bool> refuseKeys{false};
    // A request for one Closed signal: Serve takes it back to false when it acts on it.
    std::atomic<bool> closeSession{false};

private:
    void Serve() {
        while (!stop_) {
            {
                // The lock covers the sending and processing but ends before the wait below, which
                // gives the accessors their chance to get in.
                std::lock_guard guard(lock_);
                // The exchange comes first, so a request made before any session exists is used up
                // without a signal.
                if (closeSession.exchange(false) && !lastSession_.empty())
                    sd_bus_emit_signal(bus_, lastSession_.c_str(), "org.freedesktop.portal.Session", "Closed", "a{sv}", 0);
                // Handles messages until none is left; a result above 0 means that there was
                // something to do and there may be more.
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
            }
            // The time is in microseconds: 20 ms at most, which also bounds how late stop_ and
            // closeSession are noticed on a quiet bus.
            sd_bus_wait(bus_, 20000);
        }
    }

    // The options' string and number entries.
    static int ReadOptions(sd_bus_message* m, std::map<std::string, std::string>* strings,
                           std::map<std::string, uint32_t>* numbers) {
        int r = sd_bus_message_enter_container(m, 'a', "{sv}");
        if (r < 0) return r;
        // Entering an entry gives 0 at the end of the array, which ends the loop.
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_read(m, "s", &key);
            // For a variant, contents is the signature of the value inside, which decides how it
            // has to be read.
            sd_bus_message_peek_type(m, &type, &contents);
            if (contents && std::strcmp(contents, "s") == 0) {
                const char* value = nullptr;
                sd_bus_message_read(m, "v", "s", &value);
                (*strings)[key] = value ? value : "";
            } else if (contents && std::strcmp(contents, "u") == 0) {
                uint32_t value = 0;
                sd_bus_message_read(m, "v", "u", &value);
                (*numbers)[key] = value;
            } else {
                // Values of other types must still be consumed, because sd-bus does not leave a
                // container that has unread contents.
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        // Leaves the read position just behind the options, where OnKeysym goes on to read the key
        // and its state.
        return sd_bus_message_exit_container(m);
    }

    // Turns the caller's unique bus name into a path element as the portal does: the colon is
    // dropped and dots become underscores, so ":1.7" gives "1_7".
    static std::string Sender(sd_bus_message* m) {
        std::string sender = sd_bus_message_get_sender(m) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        return sender;
    }

    // Replies with the Request object's path and then answers through it, as the portal does.
    static int Answer(sd_bus_message* m, const std::string& token,
                      const std::function<int(sd_bus_message*)>& results) {
        // The caller can work out this path beforehand from its own name and the handle_token it
        // sent: ":1.7" with the token "t1" ends in "/request/1_7/t1".
        const std::string request = "/org/freedesktop/portal/desktop/request/" + Sender(m) + "/" + token;
        // The method reply goes out before the Response signal, and both travel over the same
        // connection, so the caller receives them in that order.
        int r = sd_bus_reply_method_return(m, "o", request.c_str());
        if (r < 0) return r;
        sd_bus_message* signal = nullptr;
        r = sd_bus_message_new_signal(sd_bus_message_get_bus(m), &signal, request.c_str(),
                                      "org.freedesktop.portal.Request", "Response");
        if (r < 0) return r;
        // Response code 0 means success; the dictionary opened next is filled by `results` and may
        // stay empty.
        sd_bus_message_append(signal, "u", 0u);
        sd_bus_message_open_container(signal, 'a', "{sv}");
        results(signal);
        sd_bus_message_close_container(signal);
        r = sd_bus_send(nullptr, signal, nullptr);
        sd_bus_message_unref(signal);
        return r;
    }

    static int OnCreateSession(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<StandInPortal*>(data);
        std::map<std::string, std::string> strings;
        std::map<std::string, uint32_t> numbers;
        ReadOptions(m, &strings, &numbers);
        // The session's path is built like a request's, from the caller's name and the token it
        // chose, so two sessions with different tokens can be told apart.
        const std::string session =
            "/org/freedesktop/portal/desktop/session/" + Sender(m) + "/" + strings["session_handle_token"];
        self->sessions_++;
        self->lastSession_ = session;
        return Answer(m, strings["handle_token"], [&](sd_bus_message* s) {
            return sd_bus_message_append(s, "{sv}", "session_handle", "s", session.c_str());
        });
    }
    static int OnSelectDevices(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<StandInPortal*>(data);
        const char* session = nullptr;
        // The arguments have to be read in the order of the signature, the session's path before
        // the options.
        sd_bus_message_read(m, "o", &session);
        std::map<std::string, std::string> strings;
        std::map<std::string, uint32_t> numbers;
        ReadOptions(m, &strings, &numbers);
        self->selections_.push_back({numbers["types"], numbers["persist_mode"], strings["restore_token"]});
        return Answer(m, strings["handle_token"], [](sd_bus_message*) { return 0; });
    }
    static int OnStart(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<StandInPortal*>(data);
        const char* session = nullptr;
        const char* parent = nullptr;
        sd_bus_message_read(m, "os", &session, &parent);
        std::map<std::string, std::string> strings;
        std::map<std::string, uint32_t> numbers;
        ReadOptions(m, &strings, &numbers);
        // The token carries the number of sessions created so far, so the first start hands out
        // "restore-1" and the second "restore-2", and a test can tell which start a stored token
        // came from.
        const std::string token = "restore-" + std::to_string(self->sessions_);
        return Answer(m, strings["handle_token"], [&](sd_bus_message* s) {
            sd_bus_message_append(s, "{sv}", "devices", "u", 1u);
            return sd_bus_message_append(s, "{sv}", "restore_token", "s", token.c_str());
        });
    }
    static int OnKeysym(sd_bus_message* m, void* data, sd_bus_error* error) {
        auto* self = static_cast<StandInPortal*>(data);
        const char* session = nullptr;
        sd_bus_message_read(m, "o", &session);
        std::map<std::string, std::string> strings;
        std::map<std::string, uint32_t> numbers;
        ReadOptions(m, &strings, &numbers);
        int32_t keysym = 0;
        uint32_t state = 0;
        sd_bus_message_read(m, "iu", &keysym, &state);
        // The check comes before the records are written, so Keys() holds accepted events only.
        if (self->refuseKeys) return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotAllowed", "refused");
        self->keys_.push_back({keysym, state});
        // Grows together with keys_: the entry at an index names the session that the key at the
        // same index was sent to.
        self->keySessions_.push_back(session ? session : "");
        return sd_bus_reply_method_return(m, "");
    }
    static int OnDeviceTypes(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                             sd_bus_error*) {
        return sd_bus_message_append(reply, "u", 1u);  // keyboard only
    }

    // The input signatures must agree with the order in which the handlers read their arguments.
    // sd-bus keeps using the table after it is registered, so it has to outlive the connection,
    // which its static storage ensures. The handlers are static because sd-bus is a C library;
    // they get the object back through the `this` passed at registration.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("CreateSession", "a{sv}", "o", &OnCreateSession, 0),
        SD_BUS_METHOD("SelectDevices", "oa{sv}", "o", &OnSelectDevices, 0),
        SD_BUS_METHOD("Start", "osa{sv}", "o", &OnStart, 0),
        SD_BUS_METHOD("NotifyKeyboardKeysym", "oa{sv}iu", "", &OnKeysym, 0),
        SD_BUS_PROPERTY("AvailableDeviceTypes", "u", &OnDeviceTypes, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;  // guards the records, and the bus while it is served
    std::vector<Key> keys_;
    std::vector<std::string> keySessions_;
    std::vector<Selected> selections_;
    int sessions_ = 0;
    std::string lastSession_;
};

class PortalDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (FindProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon is not installed";
        // Puts the token file into the temporary folder, so each test starts with no token stored.
        SetProgramFolder(folder_.File("config"));
        std::string why;
        bus_ = StartBusDaemon(folder_.path(), folder_.File("bus"), &address_, &why);
        ASSERT_TRUE(bus_) << why;
        SetEnvironment("DBUS_SESSION_BUS_ADDRESS", address_.c_str());
        portal_ = std::make_unique<StandInPortal>(address_);
        ASSERT_TRUE(portal_->Started());
        platform::SetNoticeReceiver([this](const std::string& text) {
            std::lock_guard guard(noticeLock_);
            notices_.push_back(text);
        });
        // A program that starts and ends at once, in place of an editor.
        program_ = folder_.File("stand-in-editor");
        std::ofstream(program_) << "#!/bin/sh\nexit 0\n";
        ::chmod(program_.c_str(), 0700);
    }
    void TearDown() override {
        platform::SetNoticeReceiver(nullptr);
        portal_.reset();
        if (bus_) {
            bus_->Signal(SIGTERM);
            bus_->Wait(20000);
        }
        SetEnvironment("DBUS_SESSION_BUS_ADDRESS", nullptr);
    }
    std::string TokenFile() { return GetProgramFolder() + "/remote-desktop.token"; }

    TempFolder folder_;
    std::unique_ptr<ChildProcess> bus_;
    std::string address_, program_;
    std::unique_ptr<StandInPortal> portal_;
    std::mutex noticeLock_;
    std::vector<std::string> notices_;
};

}  // namespace

TEST_F(PortalDesktopTest, ALineIsTypedAsKeysOfItsOwnSessionAndTheRestoreTokenIsKeptAndHandedBack) {
    // The desktops made with 0 do not stay waiting for a click in the editor; the last test passes
    // a long time instead.
    auto desktop = MakePortalDesktop(0);
    CQVApp app(desktop.get());
    CDesktopTyping typing(app);
    const AppDestination destination{"NotePad", {program_.c_str()}, {"Stand-in"}};
    ASSERT_EQ(typing.Prepare(destination, 99), 0) << typing.error;
    {
        std::lock_guard guard(noticeLock_);
        ASSERT_EQ(notices_.size(), 1u);
        EXPECT_NE(notices_[0].find("Click into the window of " + program_), std::string::npos) << notices_[0];
    }
    ASSERT_EQ(portal_->Selections().size(), 1u);
    EXPECT_EQ(portal_->Selections()[0].types, 1u) << "keyboard only";
    EXPECT_EQ(portal_->Selections()[0].persistMode, 2u) << "kept until revoked";
    EXPECT_EQ(portal_->Selections()[0].restoreToken, "") << "nothing to restore yet";

    // Nine bytes but eight characters, as \xc3\xa9 is the UTF-8 form of U+00E9.
    char line[] = "Ab1\xc3\xa9\tc\r\n";
    ASSERT_TRUE(typing.TypeLine(line)) << typing.typingError;
    using K = StandInPortal::Key;
    // Each character is pressed and released before the next. A Latin-1 character's keysym equals
    // its code, so U+00E9 gives 0xe9 and 'A' goes as itself with no Shift event. Tab is 0xff09 and
    // the carriage return is Return, 0xff0d. The line feed adds nothing, which leaves seven keys
    // and 14 events.
    const std::vector<K> expected = {{'A', 1},    {'A', 0},    {'b', 1},    {'b', 0},    {'1', 1},    {'1', 0},
                                     {0xe9, 1},   {0xe9, 0},   {0xff09, 1}, {0xff09, 0}, {'c', 1},    {'c', 0},
                                     {0xff0d, 1}, {0xff0d, 0}};
    EXPECT_EQ(portal_->Keys(), expected);
    for (const auto& session : portal_->KeySessions())
        EXPECT_NE(session.find("/org/freedesktop/portal/desktop/session/"), std::string::npos) << session;

    // The token is kept owner-only, and the next start hands it back and keeps the new one.
    struct stat info {};
    ASSERT_EQ(::stat(TokenFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadText(TokenFile()), "restore-1");
    auto again = MakePortalDesktop(0);
    ASSERT_TRUE(again->Available()) << again->UnavailableReason();
    ASSERT_EQ(portal_->Selections().size(), 2u);
    EXPECT_EQ(portal_->Selections()[1].restoreToken, "restore-1");
    EXPECT_EQ(ReadText(TokenFile()), "restore-2");
}

TEST_F(PortalDesktopTest, ARefusedKeyOrAnEndedSessionIsAFailureNotADelivery) {
    auto desktop = MakePortalDesktop(0);
    ASSERT_TRUE(desktop->Available()) << desktop->UnavailableReason();
    EXPECT_TRUE(desktop->KeyDown(kVkTab));
    EXPECT_TRUE(desktop->KeyUp(kVkTab));
    EXPECT_FALSE(desktop->KeyDown(0x0A)) << "no key carries a line feed";
    EXPECT_FALSE(desktop->TrySetClipboard("x")) << "the portal has no clipboard";
    portal_->refuseKeys = true;
    EXPECT_FALSE(desktop->KeyDown(kVkTab));
    EXPECT_FALSE(desktop->TypeText("SHELF"));
    // The same session must go on working after a refusal: only the refused keys are lost.
    portal_->refuseKeys = false;
    EXPECT_TRUE(desktop->TypeText("SHELF"));
    portal_->closeSession = true;
    EXPECT_TRUE(WaitUntil([&] { return !desktop->WindowExists(1); }, 20000)) << "the session's end is seen";
    // Refusing is switched off by now, so this failure can only come from the ended session.
    EXPECT_FALSE(desktop->KeyDown(kVkTab));
}

TEST_F(PortalDesktopTest, WithoutAPortalTheReasonNamesIt) {
    portal_.reset();
    auto desktop = MakePortalDesktop(0);
    EXPECT_FALSE(desktop->Available());
    EXPECT_NE(desktop->UnavailableReason().find("no RemoteDesktop portal"), std::string::npos)
        << desktop->UnavailableReason();
}

TEST_F(PortalDesktopTest, AProgramExitEndsTheWaitForAClickAtOnce) {
    // The wait allowed is far longer than the 60 seconds checked at the end: with the cancel at
    // about 200 ms, a wait that ignored it would run to 120 seconds and fail the check.
    auto desktop = MakePortalDesktop(120000);
    CQVApp app(desktop.get());
    ASSERT_TRUE(desktop->Available()) << desktop->UnavailableReason();
    ASSERT_TRUE(desktop->StartProgram(program_));
    const auto start = std::chrono::steady_clock::now();
    std::thread stop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        app.Cancel();
    });
    // A cancelled wait gives 0, no window. The check must not leave the test here, as destroying a
    // thread that is not yet joined ends the whole process.
    EXPECT_EQ(desktop->FindWindowOfProgram(program_), 0u);
    stop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}
