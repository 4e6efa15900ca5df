#pragma once

// The client's pictures, drawn in code once on first use and looked up by
// resource name and type the way the windows name them: the seven colour
// discs of the participant lists ("png"), the presenter's screen and the
// controller's cursor ("png"), the microphone and telephone on/off pictures
// ("ico"), the menu bar's recording mark and the planner's splash pattern
// ("png"). GUI thread only.

#include <QPixmap>
#include <QString>
#include <QStringList>

namespace FSpace::Client {

class FFDrawnImages {
public:
    static constexpr int Size = 16;

    // The picture of that name and type; a null pixmap for any other pair.
    static QPixmap imageNamed(const QString& name, const QString& type);
    // Every "name.type" the bundle holds.
    static QStringList names();
};

}  // namespace FSpace::Client
