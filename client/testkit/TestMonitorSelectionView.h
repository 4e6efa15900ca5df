// A monitor selection view for the client's tests: a plain widget that
// records what the monitor controller tells it and answers a preferred size
// the test chooses.
#pragma once

#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "FxMonitorController.h"

namespace FSpace::Client::Testing {

class TestMonitorSelectionView : public QWidget, public FxMonitorSelectionView {
public:
    explicit TestMonitorSelectionView(QWidget* parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("TestMonitorSelectionView"));
    }

    void setMonitorController(const std::weak_ptr<FxMonitorController>& c) override { controller = c; }
    void setMonitors(const std::vector<FOCMonitor>& m, uint32_t s, int32_t a) override
    {
        monitors = m;
        shared = s;
        access = a;
        ++monitorUpdates;
    }
    FOCSize preferredSizeForMonitorSize(const FOCSize& monitorSize, FOCSize&) override
    {
        areaSizes.push_back(monitorSize);
        return preferred;
    }
    void updateMonitorThumb(const FRef<FWinDIBSurface>&) override { ++thumbs; }
    void waitForThumbUpdate() override {}
    void setFrame(const FOCRect& f) override
    {
        setGeometry(int(f.x), int(f.y), int(f.width), int(f.height));
        frames.push_back(f);
    }

    std::weak_ptr<FxMonitorController> controller;
    std::vector<FOCMonitor> monitors;
    uint32_t shared = 0;
    int32_t access = -1;
    int monitorUpdates = 0;
    int thumbs = 0;
    FOCSize preferred{300, 200};
    std::vector<FOCSize> areaSizes;
    std::vector<FOCRect> frames;
};

}  // namespace FSpace::Client::Testing
