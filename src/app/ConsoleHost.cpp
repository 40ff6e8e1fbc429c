/*
 * Runs one thread in the role of the user-interface thread: posted tasks run on it in order of
 * arrival, and timers call the dialog's OnTimer when no task is waiting. Other threads add tasks
 * and timers under loopLock_ and signal wake_ so that the loop looks again. A second lock,
 * logLock_, covers the log text, the noted message boxes and the writing to both streams. Tasks
 * and timers handed over before Start or after Stop are dropped.
 */
#include "app/ConsoleHost.h"

#include "app/PendraDlg.h"

ConsoleHost::ConsoleHost(std::ostream* log, std::ostream* notices) : log_(log), notices_(notices) {}

ConsoleHost::~ConsoleHost() { Stop(); }

void ConsoleHost::Start() {
    std::lock_guard guard(loopLock_);
    if (running_) return;
    running_ = true;
    loop_ = std::thread([this] { Loop(); });
    // Loop first takes loopLock_, which is held here, so loopId_ is set before any task or timer
    // runs and IsUiThread answers correctly inside them.
    loopId_ = loop_.get_id();
}

void ConsoleHost::Stop() {
    {
        std::lock_guard guard(loopLock_);
        if (!running_) return;
        running_ = false;
        tasks_.clear();
        timers_.clear();
    }
    wake_.notify_all();
    // A thread cannot join itself: when a task calls Stop, the loop ends once that task has
    // returned.
    if (loop_.joinable() && loop_.get_id() != std::this_thread::get_id()) loop_.join();
}

void ConsoleHost::Loop() {
    std::unique_lock guard(loopLock_);
    while (running_) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Unlocked while the task runs, because the task may itself post tasks or set timers,
            // which take the same lock.
            guard.unlock();
            task();
            guard.lock();
            continue;
        }
        auto now = std::chrono::steady_clock::now();
        auto due = timers_.end();
        // Finds the earliest deadline. On a tie the lowest id wins, since the map is ordered and
        // the comparison is strict.
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (due == timers_.end() || it->second < due->second) due = it;
        if (due != timers_.end() && due->second <= now) {
            const int id = due->first;
            timers_.erase(due);  // fires once per arming
            guard.unlock();
            if (dialog_) dialog_->OnTimer(id);
            guard.lock();
            continue;
        }
        if (due != timers_.end()) {
            // A copy: the timer's entry may be erased by another thread while this waits.
            const auto deadline = due->second;
            // Whatever ends the wait, the loop starts over and looks at tasks and timers afresh,
            // so an early wake-up does no harm.
            wake_.wait_until(guard, deadline);
        } else {
            wake_.wait(guard);
        }
    }
}

// On the loop thread the task runs directly, since waiting there for a queued task would block the
// thread that has to run it. Other threads may call this only while the loop runs, as PostToUi
// drops the task otherwise.
void ConsoleHost::RunOnUi(const std::function<void()>& task) {
    if (IsUiThread()) {
        task();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    // Capturing by reference works because the caller's frame stays alive until done is set.
    PostToUi([&] {
        task();
        std::lock_guard g(doneLock);
        done = true;
        // Signalled under doneLock, so the waiting caller cannot return and destroy the condition
        // variable during the call.
        doneSignal.notify_all();
    });
    std::unique_lock g(doneLock);
    doneSignal.wait(g, [&] { return done; });
}

void ConsoleHost::SetAnswerer(Answerer answerer, bool endsLine) {
    std::lock_guard guard(logLock_);
    answerer_ = std::move(answerer);
    // Without an answerer nobody would end the open line, so the flag then stays false.
    answererEndsLine_ = endsLine && answerer_ != nullptr;
}

// Turns "\r\n" into "\n", also when the pair is split over two calls: "a\r" gives "a" and sets
// held, then "\nb" gives "\nb", whereas "b" would give "\rb". With a null held, a return at the
// end is kept.
std::string ConsoleHost::StreamText(const std::string& text, bool* held) const {
    if (!lineFeedOnly_) return text;
    std::string out;
    out.reserve(text.size() + 1);
    size_t i = 0;
    if (held && *held) {
        // A return held back from the text before: dropped when its line feed follows.
        if (text.empty()) return out;
        if (text[0] != '\n') out += '\r';
        *held = false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\r' && i + 1 == text.size() && held) {
            *held = true;
            break;
        }
        out += text[i];
    }
    return out;
}

std::string ConsoleHost::LogText() const {
    std::lock_guard guard(logLock_);
    return logText_;
}

std::vector<std::string> ConsoleHost::MessageBoxes() const {
    std::lock_guard guard(logLock_);
    return boxes_;
}

std::vector<MessageBoxKind> ConsoleHost::MessageBoxKinds() const {
    std::lock_guard guard(logLock_);
    return boxKinds_;
}

bool ConsoleHost::TimerArmed(int id) const {
    std::lock_guard guard(loopLock_);
    return timers_.count(id) > 0;
}

void ConsoleHost::SetTimer(int id, int ms) {
    {
        std::lock_guard guard(loopLock_);
        if (!running_) return;
        // Arming an id again replaces its deadline, and a negative delay counts as zero.
        timers_[id] = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    }
    wake_.notify_all();
}

void ConsoleHost::KillTimer(int id) {
    std::lock_guard guard(loopLock_);
    // No wake-up is needed: the loop at worst wakes at the old deadline and finds nothing due.
    timers_.erase(id);
}

void ConsoleHost::PostToUi(std::function<void()> task) {
    {
        std::lock_guard guard(loopLock_);
        if (!running_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

bool ConsoleHost::IsUiThread() const { return std::this_thread::get_id() == loopId_; }

MessageBoxAnswer ConsoleHost::ShowMessageBox(const std::string& text, const std::string& caption, MessageBoxKind kind) {
    Answerer answerer;
    {
        std::lock_guard guard(logLock_);
        boxes_.push_back(text);
        boxKinds_.push_back(kind);
        const bool open = kind == MessageBoxKind::CreateFolder && answererEndsLine_;
        if (notices_) {
            *notices_ << "[" << caption << "] " << StreamText(text, nullptr);
            if (open) *notices_ << std::flush;
            else *notices_ << std::endl;
        }
        // Copied so that it can be called after logLock_ is released; log text can still be
        // appended while it waits for an answer.
        answerer = answerer_;
    }
    if (kind != MessageBoxKind::CreateFolder) return MessageBoxAnswer::Ok;
    return answerer ? answerer(text, kind) : MessageBoxAnswer::No;
}

void ConsoleHost::AppendLogText(const std::string& text) {
    std::lock_guard guard(logLock_);
    logText_ += text;
    // Goes back to the first column and erases the progress line, so the log text starts on a
    // clean line.
    if (progressShown_ && log_) *log_ << "\r\x1b[K";
    progressShown_ = false;
    if (log_) *log_ << StreamText(text, &heldReturn_) << std::flush;
}

void ConsoleHost::ShowProgress(const std::string& collector, int32_t done, int32_t count) {
    if (!progressLine_) return;
    std::lock_guard guard(logLock_);
    if (!log_) return;
    // Only at the start of a line: the log's own text is never split by it.
    if (!logText_.empty() && logText_.back() != '\n') return;
    // A negative count means the download is over and takes the line away.
    if (done < 0) {
        if (progressShown_) *log_ << "\r\x1b[K" << std::flush;
        progressShown_ = false;
        return;
    }
    *log_ << "\r" << collector << ": " << done << "/" << count << " records\x1b[K" << std::flush;
    progressShown_ = true;
}

void ConsoleHost::ClearLogText() {
    std::lock_guard guard(logLock_);
    logText_.clear();
}

bool ConsoleHost::RunSyncSettingsDialog() { return syncSettingsDialog ? syncSettingsDialog() : false; }
bool ConsoleHost::RunProgramSettingsDialog() { return programSettingsDialog ? programSettingsDialog() : false; }
