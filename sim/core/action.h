// What an event does: any callable of no arguments, held in the event
// itself. Events come and go thousands of times a simulated second; a
// callable no larger than a few pointers (a lambda capturing `this` and a
// value or two, or a std::function) is kept inline, with no allocation and
// no indirect call to move or drop one that is trivially copyable.
#ifndef VELTOR_SIM_ACTION_H
#define VELTOR_SIM_ACTION_H

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace sim {

class Action {
 public:
  static constexpr std::size_t kCapacity = 48;

  Action() = default;

  // Not explicit: an event is scheduled with a lambda as it stands.
  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same<D, Action>::value>>
  Action(F&& callable) {
    static_assert(sizeof(D) <= kCapacity,
                  "an event's callable must fit in the event");
    static_assert(alignof(D) <= alignof(std::max_align_t),
                  "an event's callable must not be over-aligned");
    new (storage_) D(std::forward<F>(callable));
    invoke_ = [](void* self) { (*static_cast<D*>(self))(); };
    if (!std::is_trivially_copyable<D>::value ||
        !std::is_trivially_destructible<D>::value) {
      relocate_ = [](void* from, void* to) {
        new (to) D(std::move(*static_cast<D*>(from)));
        static_cast<D*>(from)->~D();
      };
      destroy_ = [](void* self) { static_cast<D*>(self)->~D(); };
    }
  }

  Action(Action&& other) noexcept { take(other); }
  Action& operator=(Action&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;
  ~Action() { reset(); }

  explicit operator bool() const { return invoke_ != nullptr; }
  void operator()() { invoke_(storage_); }

  // Drops the callable.
  void reset() {
    if (destroy_ != nullptr) destroy_(storage_);
    invoke_ = nullptr;
    relocate_ = nullptr;
    destroy_ = nullptr;
  }

 private:
  void take(Action& other) {
    if (other.relocate_ != nullptr) {
      other.relocate_(other.storage_, storage_);
    } else {
      std::memcpy(storage_, other.storage_, kCapacity);
    }
    invoke_ = other.invoke_;
    relocate_ = other.relocate_;
    destroy_ = other.destroy_;
    other.invoke_ = nullptr;
    other.relocate_ = nullptr;
    other.destroy_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[kCapacity] = {};
  void (*invoke_)(void*) = nullptr;
  void (*relocate_)(void* from, void* to) = nullptr;
  void (*destroy_)(void*) = nullptr;
};

}  // namespace sim

#endif
