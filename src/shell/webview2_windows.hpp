// The WebView2 SDK as the Windows shell uses it: the SDK's header, a COM pointer, callback objects
// for its event and completion handlers, and the seam through which the shell obtains the
// function that creates a WebView2 environment (the runtime's loader, or a test's stand-in).
#pragma once

#include <windows.h>

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include <WebView2.h>  // restored by cmake/webview2.cmake; its include of EventToken.h: windows/

namespace brisvane::shell::webview2 {

/// Holds one reference to a COM object.
template <class T>
class Com {
public:
    Com() = default;
    Com(Com const& other) : m_p(other.m_p)
    {
        if (m_p) m_p->AddRef();
    }
    Com(Com&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) { }
    Com& operator=(Com other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }
    ~Com()
    {
        if (m_p) m_p->Release();
    }
    /// Takes a reference the caller already owns (a "new" object or an out-parameter's).
    static Com adopt(T* p)
    {
        Com c;
        c.m_p = p;
        return c;
    }
    /// Adds a reference of its own to a borrowed pointer.
    static Com borrow(T* p)
    {
        if (p) p->AddRef();
        return adopt(p);
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    /// For an out-parameter: drops what is held and hands the slot.
    T** put()
    {
        *this = Com{};
        return &m_p;
    }
    /// Another interface of the same object, or empty.
    template <class U>
    Com<U> as(IID const& iid) const
    {
        Com<U> out;
        if (m_p) m_p->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    T* m_p = nullptr;
};

namespace detail {
template <class Method>
struct InvokeSignature;
template <class I, class... A>
struct InvokeSignature<HRESULT (STDMETHODCALLTYPE I::*)(A...)> {
    using type = HRESULT(A...);
};

template <class Interface, class Signature>
class Handler;
}  // namespace detail

/// COM identity and reference counting for one interface, over `Base` (the interface itself, or a
/// class deriving from it): QueryInterface answers IUnknown and that interface, and the object
/// deletes itself at its last Release.
template <class Base, class Interface = Base>
class Unknown : public Base {
public:
    explicit Unknown(IID const& iid) : m_iid(iid) { }
    virtual ~Unknown() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_iid)) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        auto const left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
    IID const& m_iid;
};

namespace detail {
/// A handler object (every WebView2 handler interface has one method, Invoke) that runs `fn`.
template <class Interface, class... A>
class Handler<Interface, HRESULT(A...)> final : public Unknown<Interface> {
public:
    Handler(IID const& iid, std::function<HRESULT(A...)> fn) : Unknown<Interface>(iid), m_fn(std::move(fn)) { }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return m_fn(args...); }

private:
    std::function<HRESULT(A...)> m_fn;
};
}  // namespace detail

/// A new handler holding one reference for the caller.
template <class Interface, class Fn>
Com<Interface> handler(IID const& iid, Fn&& fn)
{
    using Signature = typename detail::InvokeSignature<decltype(&Interface::Invoke)>::type;
    return Com<Interface>::adopt(new detail::Handler<Interface, Signature>(iid, std::forward<Fn>(fn)));
}

/// The signature of the SDK's CreateCoreWebView2EnvironmentWithOptions.
using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                   ICoreWebView2EnvironmentOptions* options,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

/// The function the shell creates its environment with; fails with the sentence a user is shown
/// when the loader or the runtime is missing.
using EnvironmentSource = std::function<std::expected<CreateEnvironment, std::string>()>;

/// The runtime's own: WebView2Loader.dll beside the executable, and an installed runtime.
[[nodiscard]] std::expected<CreateEnvironment, std::string> installed_runtime();

/// The source the next run of the window takes.
[[nodiscard]] EnvironmentSource& environment_source();

/// Replaces the environment source for the next runs of the window (tests only).
void use_environment_source(EnvironmentSource source);

/// How an address leaves for the desktop: ShellExecuteW, or a test's stand-in.
using AddressOpener = std::function<std::expected<void, std::string>(std::string const& address)>;
[[nodiscard]] AddressOpener& address_opener();

/// UTF-8 to UTF-16 and back.
[[nodiscard]] std::wstring widen(std::string_view text);
[[nodiscard]] std::string narrow(std::wstring_view text);

/// A string the SDK handed over (CoTaskMemAlloc'd), taken and freed.
[[nodiscard]] std::string take_string(LPWSTR text);

}  // namespace brisvane::shell::webview2
