// The log tab's pane: session log lines arrive from any thread, wait in a
// batch and enter the read-only view on the main thread at the output
// timer's tick, all of a tick's lines in one insertion at the top, so the
// log reads newest first. The view keeps the newest 10,000 lines; older ones
// leave at the bottom.
//
// Threads: appendLogText and Feed::appendLogText from any thread; every
// other member on the GUI thread.
#pragma once
#include "FFLogBatch.h"

#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

namespace FSpace::Client {

class ExpandableTabElement;

class LogController : public QObject {
    Q_OBJECT
public:
    static constexpr int MaxViewLines = 10000;
    static constexpr std::chrono::milliseconds OutputInterval{750};

    // The controller of logOutput, which it makes a read-only plain-text
    // view without undo (every insertion would be kept otherwise).
    explicit LogController(QPlainTextEdit* logOutput, QObject* parent = nullptr);
    ~LogController() override;

    // A view named "log_output" filling the content of the log tab, and its
    // controller "theLogController" under owner.
    static LogController* inLogTab(ExpandableTabElement* logTab, QObject* owner);

    // What a writer on a core thread keeps: the pending lines, and the pane
    // for as long as it lives. Copies share both.
    class Feed {
    public:
        // Any thread: adds text (cut to one log line) and a line break to the
        // batch; the first line of the pane starts its output timer on the
        // main loop.
        void appendLogText(const std::string& text) const;

    private:
        friend class LogController;
        std::shared_ptr<FFLogBatch> m_batch;
        QPointer<LogController> m_pane;  // made and read on the GUI thread only
    };
    Feed feed() const { return m_feed; }

    // Any thread.
    void appendLogText(const std::string& text) const { m_feed.appendLogText(text); }

    // Starts the repeating output timer unless it runs.
    void startOutputTimer();
    // The tick: everything waiting since the last one goes into the view at
    // once.
    void updateLog();
    // Inserts text at the top of the view and drops what lies below the
    // newest MaxViewLines lines.
    void appendLogTextMainThread(const std::string& text);
    void stopTimer();

    QPlainTextEdit* log_output() const { return m_logOutput; }
    // Null until the first line arrived, and once stopped.
    QTimer* theTimer() const { return m_timer; }

private:
    QPointer<QPlainTextEdit> m_logOutput;
    QPointer<QTimer> m_timer;
    Feed m_feed;
};

}  // namespace FSpace::Client
