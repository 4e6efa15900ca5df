// The access-request dialog while session threads feed it: workers send
// requests and revoke some of them as the session's threads do, and the GUI
// thread answers what is listed meanwhile (confirms, shares all, cancels,
// unticks rows). The tests' main loop stands for the GUI thread (Debian's Qt
// is not built for the thread checker, so nothing here goes through Qt's
// queued calls): the QApplication and the dialog are made, used and
// destroyed on the loop's thread. The requests reach no access control;
// the dialog's log lines tell which answer each one got.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDialog>
#include <QTableView>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FFLocalizedText.h"
#include "FOCAccessRequest.h"
#include "LogCapture.h"
#include "PermissionDialogController.h"
#include "qt_on_test_loop.h"

namespace FSpace::Client {
namespace {

constexpr int kWorkers = 4;
constexpr uint32_t kPerWorker = 150;

std::string keyText(uint32_t key)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", key);
    return hex;
}

class AccessDialogThreads : public Testing::QtOnTestLoop {
protected:
    void SetUp() override
    {
        onLoop([this] {
            FFLocalizedText::useLanguageFile(KMO_SOURCE_DIR "/bridge/session/resources/language.xml");
            makeApp();
            controller = PermissionDialogController::create();
        });
    }
    void TearDown() override
    {
        onLoop([this] {
            controller.reset();
            app.reset();
        });
    }

    FSpace::Testing::LogCapture log;
    // Made, used and destroyed on the loop's thread only.
    std::shared_ptr<PermissionDialogController> controller;
};

TEST_F(AccessDialogThreads, WorkersRequestAndRevokeWhileTheGuiAnswersAndEachRequestIsAnsweredOnce)
{
    // Worker w sends keys w * 1000 + 1 ... and revokes every third one at once.
    std::atomic<int> running{kWorkers};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([this, w, &running] {
            for (uint32_t i = 1; i <= kPerWorker; ++i) {
                const uint32_t key = uint32_t(w) * 1000 + i;
                const auto request =
                    std::make_shared<FOCAccessRequest>(key, "REQUEST", std::weak_ptr<FOCAccessControlLink>());
                controller->sessionObject_accessRequest(nullptr, request);
                if (i % 3 == 0)
                    controller->sessionObject_revokeRequest(nullptr, request);
            }
            --running;
        });
    }

    // The GUI thread answers in turns while the workers run: it reads the
    // table, unticks a row, and confirms, shares all or cancels. Keys it
    // unticked are remembered (GUI thread only) to check they were refused.
    std::set<uint32_t> unticked;
    int turn = 0;
    std::atomic<bool> guiDone{false};
    std::function<void()> answer = [&] {
        QAbstractItemModel* model = controller->permissionTable->model();
        for (int row = 0; row < model->rowCount(); ++row)
            model->data(model->index(row, 1));
        if (const auto entry = controller->entryAt(0)) {
            controller->setTicked(0, false);
            unticked.insert(entry->accessRequest->uniqueKey());
        }
        switch (turn++ % 3) {
        case 0: controller->shareClicked(); break;
        case 1: controller->shareAllClicked(); break;
        default: controller->cancelClicked(); break;
        }
        if (running.load() > 0)
            loop->post(answer);
        else
            guiDone = true;
    };
    ASSERT_TRUE(loop->post(answer));
    for (std::thread& worker : workers)
        worker.join();
    ASSERT_TRUE(loop->drain());
    ASSERT_TRUE(guiDone.load());
    EXPECT_GT(turn, 1) << "the GUI answered only after the workers had ended";
    bool hidden = false;
    onLoop([&] {
        controller->close();
        hidden = !controller->permissionControl->isVisible();
    });
    EXPECT_TRUE(hidden);

    // Every answer the dialog gave, by key: "accept", "reject" or "refused".
    std::map<uint32_t, std::vector<std::string>> answers;
    const auto keyOf = [](const std::string& line) {
        return uint32_t(std::stoul(line.substr(line.find("key: ") + 5), nullptr, 16));
    };
    for (const std::string& line : log.book().lines()) {
        if (line.find("<FOCAccessRequest: REQUEST, key: ") == std::string::npos)
            continue;
        if (line.find("PermissionDialogController: accept <") != std::string::npos)
            answers[keyOf(line)].push_back("accept");
        else if (line.find("PermissionDialogController: reject <") != std::string::npos)
            answers[keyOf(line)].push_back("reject");
        else if (line.find("requests pending, refusing <") != std::string::npos)
            answers[keyOf(line)].push_back("refused");
    }
    size_t accepted = 0;
    size_t listed = 0;
    for (int w = 0; w < kWorkers; ++w) {
        for (uint32_t i = 1; i <= kPerWorker; ++i) {
            const uint32_t key = uint32_t(w) * 1000 + i;
            const auto found = answers.find(key);
            const size_t count = found == answers.end() ? 0 : found->second.size();
            listed += found == answers.end() ? 0 : 1;
            SCOPED_TRACE("key " + keyText(key));
            // A revoked request may have gone before anyone answered it;
            // every other one was answered, and none twice.
            if (i % 3 == 0)
                EXPECT_LE(count, 1u);
            else
                EXPECT_EQ(count, 1u);
            if (count > 0 && found->second.front() == "accept") {
                ++accepted;
                EXPECT_EQ(unticked.count(key), 0u) << "an unticked row was accepted";
            }
        }
    }
    EXPECT_EQ(listed, answers.size()) << "answers to keys nobody sent";
    EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace FSpace::Client
