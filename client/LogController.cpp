/*
 * Carries session log text from writer threads into a plain-text view. Feed::appendLogText puts a
 * cut line into the shared batch and, when the batch asks for it, posts a task to the main loop
 * that starts the repeating timer. Each tick takes the whole batch and inserts it at the top of
 * the document, then trims the bottom. Until the timer exists nothing leaves the batch.
 */
#include "LogController.h"

#include "CNSLog.h"
#include "ExpandableTabElement.h"
#include "PeerText.h"
#include "PlatMainLoop.h"
#include "SessionLogText.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace FSpace::Client {

LogController::LogController(QPlainTextEdit* logOutput, QObject* parent)
    : QObject(parent)
    , m_logOutput(logOutput)
{
    m_feed.m_batch = std::make_shared<FFLogBatch>(size_t(MaxViewLines));
    m_feed.m_pane = this;
    if (m_logOutput) {
        m_logOutput->setReadOnly(true);
        m_logOutput->setUndoRedoEnabled(false);
        m_logOutput->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    }
}

LogController::~LogController()
{
    stopTimer();
}

LogController* LogController::inLogTab(ExpandableTabElement* logTab, QObject* owner)
{
    QWidget* content = logTab ? logTab->ContentView() : nullptr;
    if (!content)
        return nullptr;
    auto* view = new QPlainTextEdit(content);
    view->setObjectName("log_output");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    auto* controller = new LogController(view, owner);
    controller->setObjectName("theLogController");
    return controller;
}

void LogController::Feed::appendLogText(const std::string& text) const
{
    if (!m_batch)
        return;
    // The lambda carries the weak pane pointer, not the controller, so a task that runs after the
    // pane has died does nothing.
    if (m_batch->append(cutLogLine(text) + "\n")) {
        Platform::PlatMainLoop::post([pane = m_pane] {
            if (pane)
                pane->startOutputTimer();
        });
    }
}

void LogController::startOutputTimer()
{
    if (m_timer)
        return;
    m_timer = new QTimer(this);
    m_timer->setObjectName("theTimer");
    m_timer->setInterval(OutputInterval);
    connect(m_timer, &QTimer::timeout, this, &LogController::updateLog);
    m_timer->start();
}

void LogController::updateLog()
{
    if (!m_timer)
        return;
    const std::string text = m_feed.m_batch->take();
    if (!text.empty())
        appendLogTextMainThread(text);
}

void LogController::appendLogTextMainThread(const std::string& text)
{
    if (!m_logOutput)
        return;
    QTextDocument* document = m_logOutput->document();
    // A separate cursor leaves the view's own cursor and selection from being replaced by the
    // insertion.
    QTextCursor cursor(document);
    // The edit block joins insertion and trimming into one document change.
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::Start);
    cursor.insertText(PeerText::fromPeer(text));
    // Every line ends in a break, so the last block is the empty one after
    // the oldest line; it stays.
    if (document->blockCount() > MaxViewLines + 1) {
        // Blocks count from 0, so block 10,000 is the first line too many. With 10,003 lines there
        // are 10,004 blocks; removing from the start of block 10,000 to the end leaves blocks 0 to
        // 9,999 and one empty block.
        cursor.setPosition(document->findBlockByNumber(MaxViewLines).position());
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
}

void LogController::stopTimer()
{
    if (QThread::currentThread() != thread()) {
        CNSLog("WARNING! LogController stopTimer NOT on MAIN THREAD!!!");
        // A timer stops on its own thread only.
        QMetaObject::invokeMethod(this, [this] { stopTimer(); }, Qt::QueuedConnection);
        return;
    }
    if (m_timer) {
        m_timer->stop();
        // The QTimer is a child of the controller, but it is deleted here so that a later
        // startOutputTimer finds null and makes a new one.
        delete m_timer.data();
    }
    m_timer = nullptr;
}

}  // namespace FSpace::Client
