// Steps that drive a modal window from inside its loop: queued on a timer
// before the loop starts, each runs once its window is the active modal
// one, so code after the loop's start waits for it.
#pragma once
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace FSpace::Client::Testing {

inline void whenModal(const std::function<QWidget*()>& window, std::function<void()> step)
{
    // The application owns the timer until its deferred delete runs.
    auto* timer = new QTimer(qApp);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, window, step] {
        QWidget* active = QApplication::activeModalWidget();
        if (!active || active != window())
            return;
        timer->stop();
        timer->deleteLater();
        step();
    });
    timer->start();
}

inline void whenModal(QWidget* window, std::function<void()> step)
{
    whenModal([window] { return window; }, std::move(step));
}

}  // namespace FSpace::Client::Testing
