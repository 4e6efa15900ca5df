/*
 * Plays queued steps against modal dialogs from a 10 ms timer, which also fires inside a dialog's
 * own event loop. An application-wide event filter counts how often each dialog is shown, and
 * tick() compares dialog and count with those of the last step to tell a new showing from the same
 * one. Steps run in queue order, one per tick, so a front step that doesn't match holds back those
 * behind it.
 */
#include "DialogDriver.h"

#include "ClientTestKit.h"

#include <QEvent>
#include <QTest>
#include <QWidget>

namespace FSpace::Client::Testing {

DialogDriver::DialogDriver()
{
    qApp->installEventFilter(this);
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &DialogDriver::tick);
    m_timer.start();
}

DialogDriver::~DialogDriver()
{
    qApp->removeEventFilter(this);
}

void DialogDriver::onDialog(const QString& name, Step step)
{
    m_steps.push_back({name, std::move(step), false});
}

void DialogDriver::thenInSameRun(Step step)
{
    m_steps.push_back({QString(), std::move(step), true});
}

bool DialogDriver::waitDone(std::chrono::milliseconds timeout)
{
    return processEventsUntil([this] { return done(); }, timeout);
}

QDialog* DialogDriver::activeModalDialog()
{
    return qobject_cast<QDialog*>(QApplication::activeModalWidget());
}

bool DialogDriver::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && qobject_cast<QDialog*>(watched))
        ++m_shows[watched];
    return QObject::eventFilter(watched, event);
}

void DialogDriver::tick()
{
    // A step that runs a nested loop would otherwise see this timer again.
    if (m_running || m_steps.empty())
        return;
    QDialog* dialog = activeModalDialog();
    if (!dialog || !dialog->isVisible())
        return;
    Queued& next = m_steps.front();
    const int shows = m_shows[dialog];
    // A follow-up step needs the same dialog and count as the last step, a named one needs either
    // to differ. Two steps queued under one name thus run at counts 1 and 2, one per showing.
    if (next.sameRun) {
        if (dialog != m_lastDialog || shows != m_lastShow)
            return;
    } else {
        if (dialog->objectName() != next.name)
            return;
        if (dialog == m_lastDialog && shows == m_lastShow)
            return;
    }
    // The step is moved out because pop_front() ends the reference. Queue and last showing are
    // updated before the call, as the step may queue more or run a nested loop; done() is already
    // true while the last step runs.
    Queued step = std::move(next);
    m_steps.pop_front();
    m_lastDialog = dialog;
    m_lastShow = shows;
    m_running = true;
    step.step(*dialog);
    m_running = false;
}

void DialogDriver::type(QDialog& dialog, const QString& name, const QString& text)
{
    auto* widget = dialog.findChild<QWidget*>(name);
    if (!widget)
        return;
    widget->setFocus();
    QTest::keyClicks(widget, text);
}

void DialogDriver::click(QDialog& dialog, const QString& name)
{
    if (auto* widget = dialog.findChild<QWidget*>(name))
        QTest::mouseClick(widget, Qt::LeftButton);
}

void DialogDriver::logIn(QDialog& dialog, const QString& user, const QString& password)
{
    type(dialog, "authorizationUserName", user);
    type(dialog, "authorizationPassword", password);
    click(dialog, "login_button");
}

void DialogDriver::pressEscape(QDialog& dialog)
{
    QWidget* target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
    QTest::keyClick(target, Qt::Key_Escape);
}

void DialogDriver::pressReturn(QDialog& dialog)
{
    QWidget* target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
    QTest::keyClick(target, Qt::Key_Return);
}

}  // namespace FSpace::Client::Testing
