#pragma once

// Delegates: bound callables of zero to five arguments. Events, threads,
// executors and asynchronous streams hold them through these interfaces.
// A delegate is immutable once built and may be called from any thread.

#include <utility>

namespace FSpace {

template <class T = void>
class FDelegable_T;

template <>
class FDelegable_T<void> {
public:
    virtual ~FDelegable_T() = default;
};

template <class R>
class FDelegate0 : public FDelegable_T<void> {
public:
    virtual int ParamCount() const = 0;
    // True when nothing is bound, so the delegate cannot be called.
    virtual bool operator!() const = 0;
    // The bound object; null for a plain function.
    virtual void* Object() const = 0;
    ~FDelegate0() override = default;
    virtual R operator()() const = 0;
    // A new delegate of the same kind and target; the caller owns it.
    virtual FDelegate0* clone() const = 0;
    // Same target: same object and same function.
    virtual bool operator==(const FDelegate0& other) const = 0;
};

template <class R, class A1>
class FDelegate1 : public FDelegable_T<void> {
public:
    virtual int ParamCount() const = 0;
    virtual bool operator!() const = 0;
    virtual void* Object() const = 0;
    ~FDelegate1() override = default;
    virtual R operator()(A1 a1) const = 0;
    virtual FDelegate1* clone() const = 0;
    virtual bool operator==(const FDelegate1& other) const = 0;
};

template <class R, class A1, class A2>
class FDelegate2 : public FDelegable_T<void> {
public:
    virtual int ParamCount() const = 0;
    virtual bool operator!() const = 0;
    virtual void* Object() const = 0;
    ~FDelegate2() override = default;
    virtual R operator()(A1 a1, A2 a2) const = 0;
    virtual FDelegate2* clone() const = 0;
    virtual bool operator==(const FDelegate2& other) const = 0;
    // True when object is the address of the bound object.
    virtual bool operator==(const void* object) const { return object == Object(); }
};

template <class R, class A1, class A2, class A3>
class FDelegate3 : public FDelegable_T<void> {
public:
    virtual int ParamCount() const = 0;
    virtual bool operator!() const = 0;
    virtual void* Object() const = 0;
    ~FDelegate3() override = default;
    virtual R operator()(A1 a1, A2 a2, A3 a3) const = 0;
    virtual FDelegate3* clone() const = 0;
    virtual bool operator==(const FDelegate3& other) const = 0;
};

template <class R, class A1, class A2, class A3, class A4>
class FDelegate4 : public FDelegable_T<void> {
public:
    virtual int ParamCount() const = 0;
    virtual bool operator!() const = 0;
    virtual void* Object() const = 0;
    ~FDelegate4() override = default;
    virtual R operator()(A1 a1, A2 a2, A3 a3, A4 a4) const = 0;
    virtual FDelegate4* clone() const = 0;
    virtual bool operator==(const FDelegate4& other) const = 0;
};

template <class R, class A1, class A2, class A3, class A4, class A5>
class FDelegate5 : public FDelegable_T<void> {
public:
    virtual int ParamCount() const = 0;
    virtual bool operator!() const = 0;
    virtual void* Object() const = 0;
    ~FDelegate5() override = default;
    virtual R operator()(A1 a1, A2 a2, A3 a3, A4 a4, A5 a5) const = 0;
    virtual FDelegate5* clone() const = 0;
    virtual bool operator==(const FDelegate5& other) const = 0;
};

// The delegate interface of a result type and an argument list.
template <class R, class... A>
struct FDelegateFor;
template <class R>
struct FDelegateFor<R> {
    using type = FDelegate0<R>;
};
template <class R, class A1>
struct FDelegateFor<R, A1> {
    using type = FDelegate1<R, A1>;
};
template <class R, class A1, class A2>
struct FDelegateFor<R, A1, A2> {
    using type = FDelegate2<R, A1, A2>;
};
template <class R, class A1, class A2, class A3>
struct FDelegateFor<R, A1, A2, A3> {
    using type = FDelegate3<R, A1, A2, A3>;
};
template <class R, class A1, class A2, class A3, class A4>
struct FDelegateFor<R, A1, A2, A3, A4> {
    using type = FDelegate4<R, A1, A2, A3, A4>;
};
template <class R, class A1, class A2, class A3, class A4, class A5>
struct FDelegateFor<R, A1, A2, A3, A4, A5> {
    using type = FDelegate5<R, A1, A2, A3, A4, A5>;
};

// An object and one of its member functions (virtual ones dispatch through
// the object). Every member-function delegator of the same object type and
// signature derives from it, so any two of them compare by their binding.
template <class Obj, class R, class... A>
class FMemberBinding : public FDelegateFor<R, A...>::type {
public:
    using Interface = typename FDelegateFor<R, A...>::type;
    using Method = R (Obj::*)(A...);
    using Interface::operator==;

    FMemberBinding(Obj* object, Method method) noexcept : m_method(method), m_object(object) {}

    int ParamCount() const override { return static_cast<int>(sizeof...(A)); }
    bool operator!() const override { return m_method == nullptr || m_object == nullptr; }
    void* Object() const override { return static_cast<void*>(m_object); }

    // Arguments taken by value are this call's own copies, moved on to the target.
    R operator()(A... args) const override { return (m_object->*m_method)(std::forward<A>(args)...); }

    bool operator==(const Interface& other) const override
    {
        const auto* bound = dynamic_cast<const FMemberBinding*>(&other);
        return bound != nullptr && bound->m_object == m_object && bound->m_method == m_method;
    }

    Method method() const noexcept { return m_method; }
    Obj* object() const noexcept { return m_object; }

private:
    Method m_method;
    Obj* m_object;
};

// A plain function. The flag marks a function taken from a loaded library;
// nothing this system builds sets it, and a clone never has it.
template <class R, class... A>
class FFunctionBinding : public FDelegateFor<R, A...>::type {
public:
    using Interface = typename FDelegateFor<R, A...>::type;
    using Function = R (*)(A...);
    using Interface::operator==;

    explicit FFunctionBinding(Function function, bool fromLibrary = false) noexcept
        : m_function(function), m_fromLibrary(fromLibrary)
    {
    }

    int ParamCount() const override { return static_cast<int>(sizeof...(A)); }
    bool operator!() const override { return m_function == nullptr; }
    void* Object() const override { return nullptr; }
    R operator()(A... args) const override { return m_function(std::forward<A>(args)...); }

    bool operator==(const Interface& other) const override
    {
        const auto* bound = dynamic_cast<const FFunctionBinding*>(&other);
        return bound != nullptr && other.Object() == nullptr && bound->m_function == m_function;
    }

    Function function() const noexcept { return m_function; }
    bool fromLibrary() const noexcept { return m_fromLibrary; }

private:
    Function m_function;
    bool m_fromLibrary;
};

// Member-function delegators.

template <class Obj, class R, class A1, class A2>
class FDelegator2 : public FMemberBinding<Obj, R, A1, A2> {
public:
    FDelegator2(Obj* object, R (Obj::*method)(A1, A2)) noexcept : FMemberBinding<Obj, R, A1, A2>(object, method) {}
    FDelegator2* clone() const override { return new FDelegator2(*this); }
};

// The usual FEvent handler: void (Obj::*)(S*, A&).
template <class Obj, class S, class A>
class FEventDelegate : public FDelegator2<Obj, void, S*, A&> {
public:
    FEventDelegate(Obj* object, void (Obj::*method)(S*, A&)) noexcept : FDelegator2<Obj, void, S*, A&>(object, method) {}
    FEventDelegate* clone() const override { return new FEventDelegate(*this); }
};

template <class Obj>
class FDelegator0V : public FMemberBinding<Obj, void> {
public:
    FDelegator0V(Obj* object, void (Obj::*method)()) noexcept : FMemberBinding<Obj, void>(object, method) {}
    FDelegator0V* clone() const override { return new FDelegator0V(*this); }
};

template <class Obj, class A>
class FDelegator1V : public FMemberBinding<Obj, void, A> {
public:
    FDelegator1V(Obj* object, void (Obj::*method)(A)) noexcept : FMemberBinding<Obj, void, A>(object, method) {}
    FDelegator1V* clone() const override { return new FDelegator1V(*this); }
};

template <class Obj, class A1, class A2>
class FDelegator2V : public FMemberBinding<Obj, void, A1, A2> {
public:
    FDelegator2V(Obj* object, void (Obj::*method)(A1, A2)) noexcept : FMemberBinding<Obj, void, A1, A2>(object, method) {}
    FDelegator2V* clone() const override { return new FDelegator2V(*this); }
};

template <class Obj, class A1, class A2, class A3>
class FDelegator3V : public FMemberBinding<Obj, void, A1, A2, A3> {
public:
    FDelegator3V(Obj* object, void (Obj::*method)(A1, A2, A3)) noexcept
        : FMemberBinding<Obj, void, A1, A2, A3>(object, method)
    {
    }
    FDelegator3V* clone() const override { return new FDelegator3V(*this); }
};

template <class Obj, class A1, class A2, class A3, class A4, class A5>
class FDelegator5V : public FMemberBinding<Obj, void, A1, A2, A3, A4, A5> {
public:
    FDelegator5V(Obj* object, void (Obj::*method)(A1, A2, A3, A4, A5)) noexcept
        : FMemberBinding<Obj, void, A1, A2, A3, A4, A5>(object, method)
    {
    }
    FDelegator5V* clone() const override { return new FDelegator5V(*this); }
};

// Plain-function delegators.

template <class R = void>
class FDelegatorCdecl0 : public FFunctionBinding<R> {
public:
    explicit FDelegatorCdecl0(R (*function)(), bool fromLibrary = false) noexcept
        : FFunctionBinding<R>(function, fromLibrary)
    {
    }
    FDelegatorCdecl0* clone() const override { return new FDelegatorCdecl0(this->function()); }
};

template <class A1, class A2, class A3>
class FDelegatorCdecl3V : public FFunctionBinding<void, A1, A2, A3> {
public:
    explicit FDelegatorCdecl3V(void (*function)(A1, A2, A3), bool fromLibrary = false) noexcept
        : FFunctionBinding<void, A1, A2, A3>(function, fromLibrary)
    {
    }
    FDelegatorCdecl3V* clone() const override { return new FDelegatorCdecl3V(this->function()); }
};

// A plain function of one argument; thread entry points are bound with it.
template <class R, class A>
class FDelegatorStd1 : public FFunctionBinding<R, A> {
public:
    explicit FDelegatorStd1(R (*function)(A), bool fromLibrary = false) noexcept
        : FFunctionBinding<R, A>(function, fromLibrary)
    {
    }
    FDelegatorStd1* clone() const override { return new FDelegatorStd1(this->function()); }
};

}  // namespace FSpace
