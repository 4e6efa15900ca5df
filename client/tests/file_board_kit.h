#pragma once

// The file board in the communication group of a real side bar, offscreen,
// with helpers that drag data over its drop area and read the alert that
// follows. Shared by the programs that read different language files (the
// process keeps the first one it reads).

#include "ClientTestKit.h"
#include "DialogDriver.h"
#include "ExpandableTabElement.h"
#include "FFLocalizedText.h"
#include "FileBoardController.h"
#include "FileBoardUploadDropArea.h"
#include "PlatMainLoopQt.h"
#include "ResizeableScrollViewSubViewsController.h"
#include "SessionInfoController.h"
#include "SideBarCommunicationController.h"
#include "SideBarWidgets.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMessageBox>
#include <QMimeData>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kmo_file_board {

using namespace FSpace;
using namespace FSpace::Client;
using FSpace::Client::Testing::DialogDriver;
using FSpace::Client::Testing::processEventsUntil;
using FSpace::Client::Testing::processPendingEvents;

// A window showing the communication group of its own side bar, short
// enough that the group scrolls, with the file board in its files tab.
class FileBoardWindow : public ::testing::Test {
protected:
    // The process keeps the first language file it reads.
    virtual std::string languageFile() const { return KMO_SOURCE_DIR "/bridge/session/resources/language.xml"; }

    void SetUp() override
    {
        FFLocalizedText::useLanguageFile(languageFile());
        FSpace::Client::Testing::qtTestApp();
        loop = std::make_unique<PlatMainLoopQt::Installed>();
        ResizeableScrollViewSubViewsController::setAnimationDurationMs(0);
        owner = std::make_unique<QWidget>();
        owner->setObjectName("mainWindow");
        groups = buildSideBarGroups(owner.get());
        auto* layout = new QVBoxLayout(owner.get());
        layout->setContentsMargins(0, 0, 0, 0);
        for (auto* g : groups.all())
            g->scrollView()->setVisible(g == groups.communication);
        layout->addWidget(groups.communication->scrollView());
        board = FileBoardController::inFilesTab(groups.communication->filesTabData, groups.communication,
                                                owner.get());
        ASSERT_NE(board, nullptr);
        owner->resize(253, 160);
        owner->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(owner.get(), 60000));
        ASSERT_TRUE(files.isValid());
    }
    void TearDown() override
    {
        delete groups.sessionInfo;
        for (auto* g : groups.all())
            delete g;
        owner.reset();
        processPendingEvents();
        loop.reset();
        ResizeableScrollViewSubViewsController::setAnimationDurationMs(250);
    }

    FileBoardUploadDropArea& area() const { return *board->uploadDropArea; }
    QString file(const char* name) const
    {
        const QString path = files.filePath(QString::fromUtf8(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kept");
        return path;
    }
    // A drag over the area and its drop; answers whether the drop was taken
    // and leaves what the enter and move events answered.
    bool drop(QMimeData& data, Qt::DropActions actions, bool* entered = nullptr, bool* moved = nullptr)
    {
        const QPoint at = area().rect().center();
        QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&area(), &enter);
        if (entered)
            *entered = enter.isAccepted() && enter.dropAction() == Qt::MoveAction;
        QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&area(), &move);
        if (moved)
            *moved = move.isAccepted() && move.dropAction() == Qt::MoveAction;
        QDropEvent dropped(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&area(), &dropped);
        return dropped.isAccepted() && dropped.dropAction() != Qt::IgnoreAction;
    }
    // The alert's text once it shows; closes it with its default button.
    QString alertText()
    {
        QString text;
        DialogDriver driver;
        driver.onDialog(QStringLiteral("fileBoardAlert"), [&text](QDialog& dialog) {
            auto& box = static_cast<QMessageBox&>(dialog);
            text = box.text();
            EXPECT_EQ(box.icon(), QMessageBox::Warning);
            EXPECT_EQ(box.textFormat(), Qt::PlainText);
            DialogDriver::pressReturn(dialog);
        });
        EXPECT_TRUE(driver.waitDone());
        // Closed: the code after the alert's loop runs too.
        EXPECT_TRUE(processEventsUntil([] { return DialogDriver::activeModalDialog() == nullptr; }));
        return text;
    }
    // No further alert comes once the queued events ran.
    static bool noFurtherAlert()
    {
        bool ran = false;
        QMetaObject::invokeMethod(qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
        return processEventsUntil([&ran] { return ran; }) && DialogDriver::activeModalDialog() == nullptr;
    }

    std::unique_ptr<PlatMainLoopQt::Installed> loop;
    std::unique_ptr<QWidget> owner;
    SideBarGroups groups;
    FileBoardController* board = nullptr;
    QTemporaryDir files;
};

}  // namespace kmo_file_board
