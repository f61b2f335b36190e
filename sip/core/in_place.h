// A part of a message read where it is, without the copy the accessors make:
// read-only, and valid while the message lives and that part is not changed.
// For the paths every request takes, where each copy is dozens of
// allocations.
#pragma once

#include <utility>

namespace sipcore {

template <class T, class Raw>
class InPlace {
public:
    explicit InPlace(Raw* raw) : v(raw) {}
    ~InPlace() { (void)v.release(); }
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;

    const T& operator*() const { return v; }
    const T* operator->() const { return &v; }
    operator const T&() const { return v; }
    explicit operator bool() const { return v.valid(); }

private:
    T v;
};

}  // namespace sipcore
