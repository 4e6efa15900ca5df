#pragma once

// The process's notices between parts of the client that do not know each
// other ("KCCSessionPermissionsChanged"): a name and the object it concerns.
//
// Threads: any. Observers run on the posting thread, outside the centre's
// lock, so an observer may add or remove observers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace FSpace {

class FOCNotificationCenter {
public:
    using Object = std::shared_ptr<const void>;
    using Observer = std::function<void(const std::string& name, const Object& object)>;
    using Token = uint64_t;

    // The observer hears every notice of that name; 0 never names one.
    static Token addObserver(const std::string& name, Observer observer);
    static void removeObserver(Token token);
    static void post(const std::string& name, const Object& object);
};

// Removes its observer when it goes.
class FOCScopedObserver {
public:
    FOCScopedObserver(const std::string& name, FOCNotificationCenter::Observer observer)
        : m_token(FOCNotificationCenter::addObserver(name, std::move(observer)))
    {
    }
    ~FOCScopedObserver() { FOCNotificationCenter::removeObserver(m_token); }
    FOCScopedObserver(const FOCScopedObserver&) = delete;
    FOCScopedObserver& operator=(const FOCScopedObserver&) = delete;

private:
    FOCNotificationCenter::Token m_token;
};

}  // namespace FSpace
