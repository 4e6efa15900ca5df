#pragma once

// A side-bar tab header: the expand arrow, the title field and the tear-out
// button in one 22-pixel row.

#include "ExpandableContentItem.h"

namespace FSpace::Client {

class ExpandableTabItem : public ExpandableContentItem {
    Q_OBJECT
public:
    static constexpr int HeaderHeight = 22;

    explicit ExpandableTabItem(QWidget* parent = nullptr);
};

}  // namespace FSpace::Client
