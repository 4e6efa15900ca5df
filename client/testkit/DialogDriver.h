// Drives modal dialogs from inside their own loops. Steps are queued before
// the dialog runs; a timer started with the driver runs each step once its
// dialog is the active modal window, so code after exec() runs only once the
// steps have ended the dialog. Also runs an entry on a worker thread and
// records its answer and when it returned.
#pragma once
#include <QApplication>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace FSpace::Client::Testing {

class DialogDriver : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    using Step = std::function<void(QDialog&)>;

    DialogDriver();
    ~DialogDriver() override;

    // Runs `step` once the active modal dialog is named `name` and was shown
    // anew since the previous step ran on it.
    void onDialog(const QString& name, Step step);
    // Runs `step` on the same showing as the previous step, after the events
    // queued meanwhile.
    void thenInSameRun(Step step);
    // True when every queued step has run.
    bool done() const { return m_steps.empty(); }
    // Runs Qt's events until every step has run; false after `timeout`.
    bool waitDone(std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // The active modal dialog, or null.
    static QDialog* activeModalDialog();
    template <class Widget>
    static Widget* find(QDialog& dialog, const QString& name)
    {
        return dialog.findChild<Widget*>(name);
    }
    // Types into the named widget, after giving it the focus.
    static void type(QDialog& dialog, const QString& name, const QString& text);
    static void click(QDialog& dialog, const QString& name);
    // Fills the log-in dialog's user name and password and clicks its log-in
    // button, as a user answers it.
    static void logIn(QDialog& dialog, const QString& user, const QString& password);
    // Keys to the focused widget of the dialog (the dialog itself without one).
    static void pressEscape(QDialog& dialog);
    static void pressReturn(QDialog& dialog);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Queued {
        QString name;
        Step step;
        bool sameRun = false;
    };
    void tick();

    QTimer m_timer;
    std::deque<Queued> m_steps;
    std::map<QObject*, int> m_shows;      // dialog -> times shown
    QPointer<QDialog> m_lastDialog;
    int m_lastShow = -1;
    bool m_running = false;
};

// Runs an entry on a std::thread and records its answer and when it
// returned. Joins the thread when it goes.
template <class Answer>
class WorkerCall {
public:
    using Clock = std::chrono::steady_clock;

    explicit WorkerCall(std::function<Answer()> entry)
        : m_thread([this, entry = std::move(entry)] {
              Answer answer = entry();
              std::lock_guard<std::mutex> guard(m_lock);
              m_answer = std::move(answer);
              m_returnedAt = Clock::now();
              m_returned = true;
          })
    {
    }
    ~WorkerCall()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    WorkerCall(const WorkerCall&) = delete;
    WorkerCall& operator=(const WorkerCall&) = delete;

    bool returned() const { return m_returned.load(); }
    // The answer once returned.
    Answer answer() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return *m_answer;
    }
    Clock::time_point returnedAt() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_returnedAt;
    }
    std::thread::id threadId() const { return m_thread.get_id(); }

private:
    mutable std::mutex m_lock;
    std::optional<Answer> m_answer;
    Clock::time_point m_returnedAt{};
    std::atomic<bool> m_returned{false};
    std::thread m_thread;
};

}  // namespace FSpace::Client::Testing
