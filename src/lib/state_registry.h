#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace korvo_studio_lib {

// The managed states, one per type, living as long as the application. Registering a type twice
// or asking for one that was never registered is a broken invariant.
class StateRegistry {
public:
    template <typename T> void manage(std::unique_ptr<T> state, const char* name)
    {
        auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), Holder{});
        if (!inserted) {
            std::fprintf(stderr, "state for type '%s' is already being managed\n", name);
            std::abort();
        }
        it->second.object = std::shared_ptr<void>(state.release(), [](void* p) { delete static_cast<T*>(p); });
    }

    template <typename T> T& get(const char* name)
    {
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) {
            std::fprintf(stderr, "state not managed for field `%s` on command; call .manage() before using it\n",
                         name);
            std::abort();
        }
        return *static_cast<T*>(it->second.object.get());
    }

private:
    struct Holder {
        std::shared_ptr<void> object;
    };
    std::unordered_map<std::type_index, Holder> states_;
};

} // namespace korvo_studio_lib
