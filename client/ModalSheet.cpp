/*
 * Runs an application-modal dialog in a nested loop that can end in two ways: reject() announces a
 * cancel, stopLoop() does not. Two helpers look up localized text and strip a window's title bar
 * buttons.
 */
#include "ModalSheet.h"

#include "FFLocalizedText.h"

namespace FSpace::Client {

namespace {
// Ends the loop with neither Accepted nor Rejected, so no accepted or
// rejected signal follows.
constexpr int StoppedFromOutside = 2;
}  // namespace

ModalSheet::ModalSheet(QWidget* mainWindow, const QString& objectName) : QDialog(mainWindow)
{
    setObjectName(objectName);
    setWindowModality(Qt::ApplicationModal);
}

void ModalSheet::runModal()
{
    m_looping = true;
    exec();
    m_looping = false;
    hide();
}

void ModalSheet::stopLoop()
{
    // Without a running loop, done() would still close the dialog and emit finished.
    if (m_looping)
        done(StoppedFromOutside);
}

void ModalSheet::reject()
{
    // Emitted before the dialog closes, so directly connected listeners have changed their answer
    // by the time runModal returns.
    Q_EMIT cancelled();
    QDialog::reject();
}

QString localizedText(const std::string& key)
{
    return QString::fromStdString(FFLocalizedText::shared()->stringForKey(key));
}

void removeWindowButtons(QWidget& window)
{
    const Qt::WindowFlags buttons = Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                                    Qt::WindowMaximizeButtonHint | Qt::WindowSystemMenuHint;
    const Qt::WindowFlags flags = (window.windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) & ~buttons;
    // Setting the flags hides the window, so unchanged flags are left alone to spare it a flicker.
    if (flags == window.windowFlags())
        return;
    const bool shown = window.isVisible();
    window.setWindowFlags(flags);
    if (shown)
        window.show();
}

}  // namespace FSpace::Client
