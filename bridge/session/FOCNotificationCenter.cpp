/*
 * Keeps one process-wide table from token to name and callback behind one mutex. A post copies the
 * matching callbacks under the lock and calls them after releasing it, so one removed meanwhile by
 * another thread may still be called once more.
 */
#include "FOCNotificationCenter.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace FSpace {

namespace {

struct Centre {
    std::mutex lock;
    FOCNotificationCenter::Token next = 1;
    std::map<FOCNotificationCenter::Token, std::pair<std::string, std::shared_ptr<FOCNotificationCenter::Observer>>>
        observers;
};

Centre& centre()
{
    // Built on the first call, so static constructors elsewhere can already register.
    static Centre instance;
    return instance;
}

}  // namespace

FOCNotificationCenter::Token FOCNotificationCenter::addObserver(const std::string& name, Observer observer)
{
    Centre& c = centre();
    std::lock_guard<std::mutex> guard(c.lock);
    const Token token = c.next++;
    c.observers.emplace(token, std::make_pair(name, std::make_shared<Observer>(std::move(observer))));
    return token;
}

void FOCNotificationCenter::removeObserver(Token token)
{
    Centre& c = centre();
    std::lock_guard<std::mutex> guard(c.lock);
    c.observers.erase(token);
}

void FOCNotificationCenter::post(const std::string& name, const Object& object)
{
    std::vector<std::shared_ptr<Observer>> targets;
    {
        Centre& c = centre();
        std::lock_guard<std::mutex> guard(c.lock);
        // Tokens only grow, so observers are called in the order they registered.
        for (const auto& [token, entry] : c.observers) {
            if (entry.first == name) {
                targets.push_back(entry.second);
            }
        }
    }
    for (const auto& observer : targets) {
        (*observer)(name, object);
    }
}

}  // namespace FSpace
