// Managed states: the app's shared holders (ChatApp, Store, Startup, …),
// registered once by type and looked up by type from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "app_log.h"

namespace tolvar::shell {

class ManagedStates {
public:
    // Registers value under its type; a type already registered keeps its
    // first value and the call answers false.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

    // Looking up a state that was never registered is a wiring fault.
    template <class T>
    std::shared_ptr<T> get() const {
        auto value = try_get<T>();
        if (!value) app_log::panic(std::string("state not managed: ") + typeid(T).name());
        return value;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

ManagedStates& managed();

}  // namespace tolvar::shell
