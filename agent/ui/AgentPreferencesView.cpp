/*
 * Shows the agent's log and status-bar settings in a form and carries them between the controls
 * and a RemoteServiceSettings object. The constructor creates the controls, updateControls() fills
 * them, and saveCurrentSettings() writes back what they hold at that moment, so unsaved edits
 * exist only in the controls. Positions come from agentSettingsLayout(), which is fed with the
 * controls' measured sizes and applied again at each resize and refill.
 */
#include "AgentPreferencesView.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include "AgentSettingsView.h"
#include "RemoteServiceSettings.h"

namespace FSpace {

namespace {

QString qtText(const std::string& text)
{
    return QString::fromStdString(text);
}

void place(QWidget* control, const AgentRect& rect)
{
    control->setGeometry(rect.x, rect.y, rect.width, rect.height);
}

}  // namespace

AgentPreferencesView::AgentPreferencesView(BundleText bundleText, std::function<void()> advanced, QWidget* parent)
    : DialogContentView(parent), m_advanced(std::move(advanced))
{
    const std::string blank = " ";
    m_loggingLabel = createLabel(bundleText("LogSettingsLabel"));
    // The cast is unchecked: createCheckBox() has to return a QCheckBox, just as createButton()
    // has to return a QPushButton for ButtonType::Push.
    m_sessionLogBox = static_cast<QCheckBox*>(createCheckBox(bundleText("LabelEnableSessionLogIn")));
    m_pathField = createEditField(&blank);
    m_transferLogBox = static_cast<QCheckBox*>(createCheckBox(bundleText("LabelEnableTransferLog")));
    m_infoLabel = createLabel(bundleText("LogSettingsChangeInfo"));
    QFont small = m_infoLabel->font();
    // Scaled from the label's own font, so it follows the size in use: 10 points become 8.5.
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_infoLabel->setFont(small);
    // A label takes no input, so disabling it merely greys the text.
    m_infoLabel->setEnabled(false);
    m_infoLabel->setWordWrap(true);
    m_separator = new QFrame(this);
    m_separator->setFrameShape(QFrame::HLine);
    m_statusBarBox = static_cast<QCheckBox*>(createCheckBox(bundleText("ShowStatusBarMenuLabel")));
    m_advancedButton =
        static_cast<QPushButton*>(createButton(bundleText("AdvancedButtonTitle"), ButtonType::Push));
    // Comes after the controls exist, as the resize event leads to layOut(), which uses all of
    // them.
    resize(Width, Height);
}

void AgentPreferencesView::buttonStateChanged(QAbstractButton* sender)
{
    // An empty m_advanced leaves the button without effect; calling it unchecked would throw.
    if (sender == m_advancedButton && m_advanced)
        m_advanced();
}

void AgentPreferencesView::layOut()
{
    AgentSettingsSizes sizes;
    sizes.loggingLabelWidth = m_loggingLabel->sizeHint().width();
    sizes.loggingLabelHeight = m_loggingLabel->sizeHint().height();
    sizes.sessionBoxWidth = m_sessionLogBox->sizeHint().width();
    sizes.sessionBoxHeight = m_sessionLogBox->sizeHint().height();
    sizes.pathFieldHeight = m_pathField->sizeHint().height();
    sizes.transferBoxHeight = m_transferLogBox->sizeHint().height();
    // One line's height: the size hint of a word-wrapped label may cover several lines.
    sizes.infoLabelHeight = m_infoLabel->fontMetrics().height();
    sizes.statusBarBoxHeight = m_statusBarBox->sizeHint().height();
    sizes.buttonHeight = m_advancedButton->sizeHint().height();
    const AgentSettingsLayout layout = agentSettingsLayout(width(), height(), sizes);
    place(m_loggingLabel, layout.loggingLabel);
    place(m_sessionLogBox, layout.sessionBox);
    place(m_pathField, layout.pathField);
    place(m_transferLogBox, layout.transferBox);
    place(m_infoLabel, layout.infoLabel);
    place(m_separator, layout.separator);
    place(m_statusBarBox, layout.statusBarBox);
    place(m_advancedButton, layout.advancedButton);
}

void AgentPreferencesView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layOut();
}

std::string AgentPreferencesView::sessionLogPath() const
{
    return m_pathField->text().toStdString();
}

bool AgentPreferencesView::sessionLogEnabled() const
{
    return m_sessionLogBox->isChecked();
}

bool AgentPreferencesView::transferLogEnabled() const
{
    return m_transferLogBox->isChecked();
}

void AgentPreferencesView::sessionLogEnabled(bool enabled, const std::string& path, bool canBeModified)
{
    m_pathField->setText(qtText(path));
    // A locked path is read-only instead of disabled, so it can still be selected and copied.
    m_pathField->setReadOnly(!canBeModified);
    QPalette palette = m_pathField->palette();
    // The greyed colour is set by hand, since being read-only does not grey the text. QWidget:: is
    // needed because the local variable hides the member function palette().
    palette.setColor(QPalette::Text, QWidget::palette().color(canBeModified ? QPalette::Active : QPalette::Disabled,
                                                                QPalette::WindowText));
    m_pathField->setPalette(palette);
    m_sessionLogBox->setChecked(enabled);
    m_sessionLogBox->setEnabled(canBeModified);
}

void AgentPreferencesView::transferLogEnabled(bool enabled, bool canBeModified)
{
    m_transferLogBox->setChecked(enabled);
    m_transferLogBox->setEnabled(canBeModified);
}

void AgentPreferencesView::updateControls(RemoteServiceSettings& settings)
{
    settings.updateSettings();
    sessionLogEnabled(settings.sessionLogEnabled(), settings.sessionLogPath(), settings.changeSessionLogAllowed());
    transferLogEnabled(settings.transferLogEnabled(), settings.changeTransferLogAllowed());
    m_statusBarBox->setChecked(settings.showStatusBarMenu());
    layOut();
}

// Call updateControls() first: the controls are stored whatever they hold, locked ones included,
// so an unfilled form would store its initial state.
void AgentPreferencesView::saveCurrentSettings(RemoteServiceSettings& settings) const
{
    settings.setTransferLogEnabled(transferLogEnabled());
    settings.setSessionLogEnabled(sessionLogEnabled(), sessionLogPath());
    settings.setShowStatusBarMenu(m_statusBarBox->isChecked());
}

}  // namespace FSpace
