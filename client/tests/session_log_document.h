// The session log suites' document: joined to the loopback session server,
// closed with its notification panels before the room goes.
#pragma once

#include "FFNotificationCenter.h"
#include "document_join_kit.h"

#include <memory>
#include <string>

namespace kmo_client_test {

class SessionLogDocument : public DocumentJoinTest {
protected:
    using DocumentJoinTest::DocumentJoinTest;

    void TearDown() override
    {
        if (document)
            document->close();
        document.reset();
        FSpace::Client::FFNotificationCenter::closeNotificationPanels();
        DocumentJoinTest::TearDown();
    }
    std::unique_ptr<FSpace::Client::MyDocument> document;
};

}  // namespace kmo_client_test
