#pragma once
// Bindings of declared functions to callable code, and the call entry points.
//
// CFunction is one binding: the declaration it belongs to, two call stubs, a copy
// of the callable's bytes and, optionally, a copy of a bound object pointer.
// FunctionRegistrar keeps the bindings by FunctionID, the list of functions some
// formula requires, and calls functions with a FunctionArgumentList.
//
// Hosts bind functions with the typed templates below; the stubs they make check
// that the argument list has the declared count and types, read the arguments in
// place, call, and assign the return value to the result storage:
//
//   float scale(float v, int times);
//   registrar.registerFunction("scale", &scale);
//   registrar.registerMemberFunction("getHealth", &Unit::getHealth, &hero);    // bound object
//   registrar.registerMemberFunction("getHealth", &Unit::getHealth);           // object given per call
//   registrar.registerObjectFunction("GetLength", &lengthOf);  // float lengthOf(const Vec2f& self)
//
// Argument and return types must be registered datatypes (parameters may be taken
// by value, by const reference or by reference into the argument list; a function
// may return nothing); up to 10 arguments. The result storage handed to a call is
// a live value of the return type (null discards the result).
//
// Calls take no lock: re-binding an id (which replaces the callable) keeps the old
// binding alive until the registrar is destroyed, so a call running on another
// thread finishes safely.
#include <nura/common/basicstring.h>
#include <nura/common/container/containers.h>
#include <nura/common/export.h>
#include <nura/common/memory/allocator.h>
#include <nura/common/platform/criticalsection.h>
#include <nura/common/reflection/datatypemanager.h>
#include <nura/common/reflection/functionargumentlist.h>
#include <nura/common/reflection/functiondeclarationmanager.h>
#include <nura/common/reflection/reflectionids.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace NURA { namespace Common { namespace Reflection { namespace Function {

class NURA_API CFunction : public Memory::MemoryManaged {
public:
    // Called as (null, function, result, arguments) for plain calls and as
    // (result, function, object, arguments) for calls on an object; false when the
    // arguments do not fit the callable or there is no object to call on.
    using Stub = bool (*)(void*, CFunction* function, void*, const FunctionArgumentList& arguments);

    // Copies `callableSize` bytes at `callable` and `objectSize` bytes at `object`
    // (the object pointer's value; none when `object` is null) into blocks from
    // `allocator`, and the declaration's argument signature for checking calls.
    // `datatypes` names the manager of the signature's ids (null: the
    // catalogue's, else the process-wide one).
    CFunction(const SharedPtr<FunctionDeclarationManager>& declarations, FunctionID id, Stub first, Stub second,
              const void* object, unsigned int objectSize, const void* callable, unsigned int callableSize,
              const SharedPtr<Memory::Allocator>& allocator, const Datatype::DatatypeManager* datatypes = nullptr);
    CFunction(const CFunction& other);
    CFunction& operator=(const CFunction& other);
    ~CFunction() override;

    FunctionID getFunctionID() const { return m_id; }
    const SharedPtr<FunctionDeclarationManager>& getDeclarations() const { return m_declarations; }
    Stub getFirstStub() const { return m_first; }
    Stub getSecondStub() const { return m_second; }
    const void* getCallable() const { return m_callable; }
    unsigned int getCallableSize() const { return m_callableSize; }
    const void* getObject() const { return m_object; }
    unsigned int getObjectSize() const { return m_objectSize; }

    // Whether the list has the declared argument count and types ("Integer32" and
    // "UnsignedInteger32" stand for each other).
    bool argumentsFit(const FunctionArgumentList& arguments) const;

    // Copies the callable's bytes into `out`; false when the sizes differ.
    template <typename F>
    bool loadCallable(F& out) const {
        if (m_callableSize != sizeof(F) || !m_callable) return false;
        std::memcpy(static_cast<void*>(&out), m_callable, sizeof(F));
        return true;
    }
    // Reads the bound object pointer; false when none is bound.
    template <typename Object>
    bool loadObject(Object*& out) const {
        if (m_objectSize != sizeof(Object*) || !m_object) return false;
        std::memcpy(static_cast<void*>(&out), m_object, sizeof(Object*));
        return true;
    }

private:
    void copyBlocks(const void* object, unsigned int objectSize, const void* callable, unsigned int callableSize);
    void freeBlocks();

    SharedPtr<Memory::Allocator> m_allocator;
    SharedPtr<FunctionDeclarationManager> m_declarations;
    FunctionID m_id;
    Stub m_first;
    Stub m_second;
    void* m_callable = nullptr;
    unsigned int m_callableSize = 0;
    void* m_object = nullptr;
    unsigned int m_objectSize = 0;
    Signature m_arguments;
    DatatypeID m_integer32;
    DatatypeID m_unsignedInteger32;
};

namespace Detail {

template <typename T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;
template <typename T>
struct Identity {
    using type = T;
};
template <typename... A>
struct TypeList {};

// What a pointer to a function or member function looks like.
template <typename F>
struct CallableTraits {
    static constexpr int kind = 0;
};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...)> {
    static constexpr int kind = 1;
    using Result = R;
    using Arguments = TypeList<A...>;
};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...) noexcept> : CallableTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...)> {
    static constexpr int kind = 2;
    using Result = R;
    using Arguments = TypeList<A...>;
    using Object = C;
};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const> : CallableTraits<R (C::*)(A...)> {
    using Object = const C;
};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) noexcept> : CallableTraits<R (C::*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const noexcept> : CallableTraits<R (C::*)(A...)> {
    using Object = const C;
};

// A free function whose first parameter (a reference) is the object called on.
template <typename F, typename List = typename CallableTraits<F>::Arguments>
struct ObjectFirstTraits;
template <typename F, typename Self, typename... A>
struct ObjectFirstTraits<F, TypeList<Self, A...>> {
    static_assert(std::is_lvalue_reference<Self>::value, "the first parameter must be a reference to the object");
    using Object = std::remove_reference_t<Self>;
    using Result = typename CallableTraits<F>::Result;
    using Arguments = TypeList<A...>;
};

template <typename A>
Bare<A>& argumentAt(const FunctionArgumentList& arguments, unsigned int index) {
    return *static_cast<Bare<A>*>(arguments.getValuePtr(index));
}

template <typename R, typename Call>
void invokeInto(void* result, Call&& call) {
    if constexpr (std::is_void<R>::value) {
        (void)result;
        call();
    } else if (result) {
        *static_cast<Bare<R>*>(result) = call();
    } else {
        (void)call();
    }
}

enum class CallForm { Free, Member, ObjectFirst };

template <CallForm Form, typename F, typename Object, typename R, typename List>
struct Stubs;
template <CallForm Form, typename F, typename Object, typename R, typename... A>
struct Stubs<Form, F, Object, R, TypeList<A...>> {
    static bool run(void* result, CFunction* function, void* object, const FunctionArgumentList& arguments) {
        F callable{};
        if (!function || !function->loadCallable(callable) || !function->argumentsFit(arguments)) return false;
        Object* target = nullptr;
        if constexpr (Form != CallForm::Free) {
            if (object)
                target = static_cast<Object*>(object);
            else
                function->loadObject(target);
            if (!target) return false;
        } else {
            (void)object;
        }
        invoke(result, callable, target, arguments, std::index_sequence_for<A...>());
        return true;
    }
    template <std::size_t... I>
    static void invoke(void* result, F callable, Object* target, const FunctionArgumentList& arguments,
                       std::index_sequence<I...>) {
        (void)target;
        (void)arguments;
        invokeInto<R>(result, [&]() -> R {
            if constexpr (Form == CallForm::Free)
                return callable(argumentAt<A>(arguments, I)...);
            else if constexpr (Form == CallForm::Member)
                return (target->*callable)(argumentAt<A>(arguments, I)...);
            else
                return callable(*target, argumentAt<A>(arguments, I)...);
        });
    }
    static bool first(void*, CFunction* function, void* result, const FunctionArgumentList& arguments) {
        return run(result, function, nullptr, arguments);
    }
    static bool second(void* result, CFunction* function, void* object, const FunctionArgumentList& arguments) {
        return run(result, function, object, arguments);
    }
};

}  // namespace Detail

class NURA_API FunctionRegistrar : public Memory::MemoryManaged {
public:
    using Stub = CFunction::Stub;

    // Makes its own declaration manager, named "default".
    explicit FunctionRegistrar(const SharedPtr<Memory::Allocator>& allocator);
    // Shares `declarations` (a new "default" one when it is null).
    FunctionRegistrar(const SharedPtr<FunctionDeclarationManager>& declarations,
                      const SharedPtr<Memory::Allocator>& allocator);
    // Copies bind the same callables and share the declaration manager.
    FunctionRegistrar(const FunctionRegistrar& other);
    FunctionRegistrar& operator=(const FunctionRegistrar& other);
    ~FunctionRegistrar() override;

    // Plain call: the first stub as (null, binding, result, arguments). False when
    // the id is not bound (result untouched) or the stub refused the arguments.
    bool callFunction(FunctionID id, void* result, const FunctionArgumentList& arguments) const;
    // Call on an object: the second stub as (result, binding, object, arguments).
    // Free functions ignore the object; member functions fall back to their bound
    // object when it is null.
    bool callFunction(void* result, FunctionID id, void* object, const FunctionArgumentList& arguments) const;

    // Declares the function when needed and adds its id to the required list.
    FunctionID addRequiredFunction(const BasicString<char>& name, const Signature& fullSignature);
    void addRequiredFunction(FunctionID id);
    Container::Vector<FunctionID> getRequiredFunctions() const;
    // True when every required function is bound.
    bool checkRegisteredFunctions() const;

    // False when no overload matches; else true when `declarationSuffices`, or
    // whether the matching overload is bound.
    bool existsFunction(const BasicString<char>& name, const Signature& argumentSignature,
                        bool declarationSuffices) const;
    bool isRegistered(FunctionID id) const;
    // Removes a binding (kept alive until the registrar is destroyed, like a
    // replaced one). False when the id was not bound.
    bool unregisterFunction(FunctionID id);

    FunctionID getFunctionID(const BasicString<char>& name, const Signature& argumentSignature) const;
    FunctionID getFunctionIDWithFullSignature(const BasicString<char>& name, const Signature& fullSignature) const;
    bool getFunctionIDs(const BasicString<char>& name, Container::Vector<FunctionID>& out) const;
    DatatypeID getReturnValueType(FunctionID id) const;
    BasicString<char> getFunctionName(FunctionID id) const;
    void getArgumentSignature(Signature& out, FunctionID id) const;
    void getFullSignature(Signature& out, FunctionID id) const;
    const SharedPtr<FunctionDeclarationManager>& getFunctionDeclarations() const { return m_declarations; }
    const SharedPtr<Memory::Allocator>& getMemoryAllocator() const { return m_allocator; }

    // The datatype manager whose ids the typed templates and the declarations use
    // (null: the process-wide one); also set on the declaration manager. Set once,
    // before the registrar is used; datatypes set it on their own registrars.
    void setDatatypeManager(const Datatype::DatatypeManager* datatypes);
    const Datatype::DatatypeManager* getDatatypeManager() const;

    // Binds a free (or static member) function. A null function, or a parameter or
    // return type that is not a registered datatype, gives InvalidFunctionID (the
    // latter with an Error log entry). Re-binding a declared signature replaces the
    // previous callable. `argumentNames` as in createFunctionDeclaration.
    template <typename F>
    FunctionID registerFunction(const BasicString<char>& name, F function,
                                const BasicString<char>& classifier = BasicString<char>(),
                                const BasicString<char>& argumentNames = BasicString<char>()) {
        using Traits = Detail::CallableTraits<F>;
        static_assert(Traits::kind == 1, "registerFunction takes a pointer to a free function (use + on a lambda)");
        return registerTyped<Detail::CallForm::Free, F, void, typename Traits::Result>(
            name, function, nullptr, typename Traits::Arguments(), classifier, argumentNames);
    }

    // Binds a member function. With `object` the binding calls it on that object
    // (which must outlive the binding) unless a call names another; without one,
    // only calls that name an object run.
    template <typename F>
    FunctionID registerMemberFunction(const BasicString<char>& name, F method,
                                      typename Detail::CallableTraits<F>::Object* object = nullptr,
                                      const BasicString<char>& classifier = BasicString<char>(),
                                      const BasicString<char>& argumentNames = BasicString<char>()) {
        using Traits = Detail::CallableTraits<F>;
        static_assert(Traits::kind == 2, "registerMemberFunction takes a pointer to a member function");
        return registerTyped<Detail::CallForm::Member, F, typename Traits::Object, typename Traits::Result>(
            name, method, object, typename Traits::Arguments(), classifier, argumentNames);
    }

    // Binds a free function whose first parameter is a reference to the object it
    // works on, as a member function of that object's type (the first parameter
    // is not part of the declared signature).
    template <typename F>
    FunctionID registerObjectFunction(const BasicString<char>& name, F function,
                                      typename Detail::ObjectFirstTraits<F>::Object* object = nullptr,
                                      const BasicString<char>& classifier = BasicString<char>(),
                                      const BasicString<char>& argumentNames = BasicString<char>()) {
        using Traits = Detail::ObjectFirstTraits<F>;
        return registerTyped<Detail::CallForm::ObjectFirst, F, typename Traits::Object, typename Traits::Result>(
            name, function, object, typename Traits::Arguments(), classifier, argumentNames);
    }

    // The full signature of a function returning R and taking A...; false (with
    // `out` partly filled) when a type is not a registered datatype.
    template <typename R, typename... A>
    bool makeSignature(Signature& out) const {
        const Datatype::DatatypeManager* types = getDatatypeManager();
        if (!types) return false;
        if constexpr (std::is_void<R>::value)
            out.push_back(Datatype::VoidDatatypeID);
        else
            out.push_back(types->getDatatypeIDOf<Detail::Bare<R>>());
        (out.push_back(types->getDatatypeIDOf<Detail::Bare<A>>()), ...);
        for (const DatatypeID& id : out)
            if (id == Datatype::InvalidDatatypeID) return false;
        return true;
    }

protected:
    // Binds `callable` (a copy of its `callableSize` bytes) under the declaration
    // with this name and a matching full signature, declaring it when missing.
    // `object` points at an object pointer value to bind (null for none). A null
    // callable gives InvalidFunctionID and binds nothing.
    FunctionID internalRegister(const BasicString<char>& name, Stub firstStub, Stub secondStub, void* object,
                                unsigned int objectSize, void* callable, unsigned int callableSize,
                                const Signature& fullSignature);
    FunctionID internalRegister(const BasicString<char>& name, Stub firstStub, Stub secondStub, void* object,
                                unsigned int objectSize, void* callable, unsigned int callableSize,
                                const Signature& fullSignature, const BasicString<char>& classifier,
                                const BasicString<char>& argumentNames);

private:
    template <Detail::CallForm Form, typename F, typename Object, typename R, typename... A>
    FunctionID registerTyped(const BasicString<char>& name, F callable, Object* object, Detail::TypeList<A...>,
                             const BasicString<char>& classifier, const BasicString<char>& argumentNames) {
        static_assert(sizeof...(A) <= FunctionArgumentList::MaxArguments, "at most 10 arguments");
        static_assert(!(std::is_rvalue_reference<A>::value || ...), "rvalue reference parameters are not supported");
        if (!callable) return InvalidFunctionID;
        Signature signature;
        if (!makeSignature<R, A...>(signature)) return refuseSignature(name);
        using S = Detail::Stubs<Form, F, Object, R, Detail::TypeList<A...>>;
        Object* objectValue = object;
        return internalRegister(name, &S::first, &S::second, object ? static_cast<void*>(&objectValue) : nullptr,
                                // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer is stored
                                object ? static_cast<unsigned int>(sizeof(objectValue)) : 0u,
                                static_cast<void*>(&callable), static_cast<unsigned int>(sizeof(F)), signature,
                                classifier, argumentNames);
    }

    FunctionID refuseSignature(const BasicString<char>& name) const;
    CFunction* bindingOf(FunctionID id) const;
    void copyFrom(const FunctionRegistrar& other);
    void clear();

    SharedPtr<Memory::Allocator> m_allocator;
    SharedPtr<FunctionDeclarationManager> m_declarations;
    const Datatype::DatatypeManager* m_datatypes = nullptr;
    Container::Vector<CFunction*> m_bindings;
    Container::Vector<CFunction*> m_retired;
    Container::Vector<FunctionID> m_required;
    mutable Platform::CriticalSection m_lock;
};

}}}}  // namespace NURA::Common::Reflection::Function
