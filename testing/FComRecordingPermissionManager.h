#pragma once

// A permission manager that records what the session does with it: every
// clone it makes and every parent binding of itself and of its clones, in
// one shared log, in order ("clone 1", "bind 1 <session id>", "unbind 1",
// "end 1"; 0 is the prototype, clones count up from 1).
//
// Threads: any; the log has its own lock, never held while the session is
// called.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FComSessionPermissionManager.h"

namespace FSpace::Testing {

class FComRecordingPermissionManager : public FComSessionPermissionManager {
public:
    struct Log {
        std::mutex lock;
        std::vector<std::string> lines;
        int clones = 0;
    };

    FComRecordingPermissionManager();
    ~FComRecordingPermissionManager() override;

    FComSessionPermissionManager* clone() const override;
    void setParentSession(FReference<FComSession> session) override;

    std::vector<std::string> lines() const;
    int number() const { return m_number; }

private:
    FComRecordingPermissionManager(std::shared_ptr<Log> log, int number);
    void add(const std::string& line) const;

    std::shared_ptr<Log> m_log;
    int m_number = 0;
};

}  // namespace FSpace::Testing
