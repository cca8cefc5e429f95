#pragma once
// SharedPtr: the library's one smart pointer. Its count policy decides where the
// reference count lives:
//   SimpleReferenceCount       a separate 32-bit counter from the temporary allocator
//   MemberReferenceCount       the object's own ReferenceCounted count
//   LockedMemberReferenceCount the object's LockedReferenceCounted count, under its lock
// The default, AutoReferenceCount, picks the member policies for classes derived
// from the counted bases and the separate counter for everything else. Disposal
// (StandartObjectPolicy) is `delete`, so each class's own operator delete decides
// where the memory returns.
#include <nura/common/export.h>
#include <nura/common/referencecounted.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace NURA { namespace Common {

namespace Detail {
// The separate counters of SimpleReferenceCount: 4 bytes from the temporary
// allocator (the process heap before the library is initialised). A failed
// allocation throws Memory::OutOfMemoryException.
NURA_API unsigned int* createCounter(unsigned int initial);
NURA_API void destroyCounter(unsigned int* counter);
}  // namespace Detail

struct StandartObjectPolicy {
    template <typename T>
    static void dispose(T* object) {
        delete object;
    }
};

struct SimpleReferenceCount {};
struct MemberReferenceCount {};
struct LockedMemberReferenceCount {};
struct AutoReferenceCount {};

template <typename T, typename CountPolicy = AutoReferenceCount, typename ObjectPolicy = StandartObjectPolicy>
class SharedPtr {
    template <typename, typename, typename>
    friend class SharedPtr;

    template <typename U>
    static constexpr bool usesMemberCount() {
        if constexpr (std::is_same_v<CountPolicy, SimpleReferenceCount>)
            return false;
        else if constexpr (std::is_same_v<CountPolicy, AutoReferenceCount>)
            return std::is_base_of_v<ReferenceCounted, U> || std::is_base_of_v<LockedReferenceCounted, U>;
        else
            return true;
    }

public:
    SharedPtr() noexcept = default;
    SharedPtr(std::nullptr_t) noexcept {}

    // Adopts `object`; for the separate counter a failed counter allocation disposes
    // of the object and throws, so nothing leaks.
    explicit SharedPtr(T* object) : m_object(object) {
        if (!m_object) return;
        if constexpr (usesMemberCount<T>()) {
            m_object->addReference();
        } else {
            try {
                m_counter = Detail::createCounter(1);
            } catch (...) {
                ObjectPolicy::dispose(object);
                m_object = nullptr;
                throw;
            }
        }
    }

    SharedPtr(const SharedPtr& other) : m_counter(other.m_counter), m_object(other.m_object) { acquire(); }
    SharedPtr(SharedPtr&& other) noexcept : m_counter(other.m_counter), m_object(other.m_object) {
        other.m_counter = nullptr;
        other.m_object = nullptr;
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPtr(const SharedPtr<U, CountPolicy, ObjectPolicy>& other)
        : m_counter(other.m_counter),
          m_object(other.m_object) {
        acquire();
    }
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    SharedPtr(SharedPtr<U, CountPolicy, ObjectPolicy>&& other) noexcept
        : m_counter(other.m_counter),
          m_object(other.m_object) {
        other.m_counter = nullptr;
        other.m_object = nullptr;
    }

    ~SharedPtr() { release(); }

    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): the same object is tested first
    SharedPtr& operator=(const SharedPtr& other) {
        if (m_object == other.m_object) return *this;
        SharedPtr copy(other);
        swap(copy);
        return *this;
    }
    SharedPtr& operator=(SharedPtr&& other) noexcept {
        if (this != &other) {
            SharedPtr moved(std::move(other));
            swap(moved);
        }
        return *this;
    }
    SharedPtr& operator=(std::nullptr_t) {
        reset();
        return *this;
    }

    void reset() { release(); }
    void reset(T* object) { SharedPtr(object).swap(*this); }
    void swap(SharedPtr& other) noexcept {
        std::swap(m_counter, other.m_counter);
        std::swap(m_object, other.m_object);
    }

    T* get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    T& operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    bool isNull() const noexcept { return m_object == nullptr; }

    // Number of shared pointers holding the object (0 for a null pointer).
    unsigned int useCount() const {
        if (!m_object) return 0;
        if constexpr (usesMemberCount<T>())
            return m_object->getReferenceCount();
        else
            return *m_counter;
    }

    template <typename U>
    bool operator==(const SharedPtr<U, CountPolicy, ObjectPolicy>& o) const noexcept {
        return m_object == o.get();
    }
    template <typename U>
    bool operator!=(const SharedPtr<U, CountPolicy, ObjectPolicy>& o) const noexcept {
        return m_object != o.get();
    }
    bool operator==(std::nullptr_t) const noexcept { return m_object == nullptr; }
    bool operator!=(std::nullptr_t) const noexcept { return m_object != nullptr; }
    bool operator<(const SharedPtr& o) const noexcept { return m_object < o.m_object; }

    // Shares ownership with `other` while pointing at a related type (for the
    // member policies the count is in the object; for the separate counter the
    // counter is shared).
    template <typename U>
    static SharedPtr staticCast(const SharedPtr<U, CountPolicy, ObjectPolicy>& other) {
        SharedPtr result;
        result.m_object = static_cast<T*>(other.m_object);
        result.m_counter = other.m_counter;
        result.acquire();
        return result;
    }

private:
    void acquire() {
        if (!m_object) return;
        if constexpr (usesMemberCount<T>())
            m_object->addReference();
        else
            ++*m_counter;
    }
    void release() {
        T* object = m_object;
        if (!object) return;
        unsigned int* counter = m_counter;
        m_object = nullptr;
        m_counter = nullptr;
        if constexpr (usesMemberCount<T>()) {
            if (object->releaseReference() == 0) ObjectPolicy::dispose(object);
        } else {
            if (--*counter == 0) {
                ObjectPolicy::dispose(object);
                Detail::destroyCounter(counter);
            }
        }
    }

    unsigned int* m_counter = nullptr;  // separate counter; unused by member policies
    T* m_object = nullptr;
};

}}  // namespace NURA::Common
