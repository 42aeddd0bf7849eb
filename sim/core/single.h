// One object of a kind for the whole simulated board, made at its first
// use and kept to the end. The scheduler, the NVIC and SysTick are asked for
// at every kernel call, register access and exception: asking is a load and
// a test, with no guard of a function-local static.
#ifndef VELTOR_SIM_SINGLE_H
#define VELTOR_SIM_SINGLE_H

namespace sim {

template <typename T>
class Single {
 public:
  static T& get() {
    T* const object = object_;
    return object != nullptr ? *object : make();
  }

 private:
  [[gnu::noinline, gnu::cold]] static T& make() {
    if (object_ == nullptr) object_ = new T;
    return *object_;
  }
  static inline T* object_ = nullptr;
};

}  // namespace sim

#endif
