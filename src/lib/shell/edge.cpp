#include "shell/edge.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <wx/msw/wrapwin.h>
#include <wx/webview.h>

#include <objbase.h>
#include <shlwapi.h>

#include <WebView2.h>

#include "core/utf.hpp"
#include "shell/capability.hpp"
// __uuidof for the WebView2 interfaces used here, generated at build time from the
// SDK's own WebView2.h (MinGW's __uuidof needs a declaration per interface).
#include "webview2_uuids.h"

namespace kalvo {

namespace {

std::wstring wide(std::string_view utf8) {
    const std::u16string units = utf8_to_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

// A failed call, in words for the user.
std::string failure(const char* call, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(result));
    return std::string("WebView2's ") + call + " failed (" + code + "); the page cannot be shown";
}

// IUnknown for an event handler that WebView2 keeps a reference to.
template <typename Interface>
class Handler : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Handler() = default;

private:
    std::atomic<ULONG> references_{1};
};

// Answers WebResourceRequested: a request under APP_ORIGIN gets the embedded asset that
// serve_asset picks, with its content type; anything else is left to the web view.
class AssetResponder final : public Handler<ICoreWebView2WebResourceRequestedEventHandler> {
public:
    AssetResponder(ICoreWebView2Environment* environment, const EmbeddedAssets& assets)
        : environment_(environment), assets_(assets) {
        environment_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* /*sender*/, ICoreWebView2WebResourceRequestedEventArgs* args) override {
        ICoreWebView2WebResourceRequest* request = nullptr;
        if (FAILED(args->get_Request(&request)) || request == nullptr) return S_OK;
        LPWSTR uri = nullptr;
        const HRESULT got = request->get_Uri(&uri);
        request->Release();
        if (FAILED(got) || uri == nullptr) return S_OK;
        const std::wstring_view uri_view(uri);
        const std::optional<std::string> url = utf16_to_utf8_strict(std::u16string(uri_view.begin(), uri_view.end()));
        CoTaskMemFree(uri);
        // The filter names our origin only; a host that merely starts like it is not ours.
        if (!url || !is_app_origin(*url)) return S_OK;

        ICoreWebView2WebResourceResponse* response = nullptr;
        HRESULT created = E_FAIL;
        if (std::optional<ServedAsset> served = serve_asset(assets_, request_path_of(*url))) {
            // SHCreateMemStream copies the bytes: the stream owns what the web view reads.
            IStream* content = SHCreateMemStream(served->bytes.data(), static_cast<UINT>(served->bytes.size()));
            if (content == nullptr) return S_OK;
            const std::wstring headers = L"Content-Type: " + wide(served->content_type);
            created = environment_->CreateWebResourceResponse(content, 200, L"OK", headers.c_str(), &response);
            content->Release();
        } else {
            created = environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
        }
        if (SUCCEEDED(created) && response != nullptr) {
            args->put_Response(response);
            response->Release();
        }
        return S_OK;
    }

private:
    ~AssetResponder() override { environment_->Release(); }

    ICoreWebView2Environment* environment_;
    const EmbeddedAssets& assets_;
};

// Answers ProcessFailed: the renderer's end or hang, and the browser's end, go to the shell;
// the other helper processes are started again by the browser itself.
class ProcessWatcher final : public Handler<ICoreWebView2ProcessFailedEventHandler> {
public:
    explicit ProcessWatcher(EdgeProcessWatch watch) : watch_(std::move(watch)) {}

    HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* /*sender*/, ICoreWebView2ProcessFailedEventArgs* args) override {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
        if (args == nullptr || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            if (watch_.browser_ended) watch_.browser_ended();
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            if (watch_.page_process_ended) watch_.page_process_ended();
            break;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
            if (watch_.page_unresponsive) watch_.page_unresponsive();
            break;
        default:
            break;
        }
        return S_OK;
    }

private:
    EdgeProcessWatch watch_;
};

// WebView2's confirmations of the scripts added for every document, counted: `ready` is told
// once, when the last has come or at the first refusal.
class ScriptConfirmations {
public:
    ScriptConfirmations(std::size_t expected, std::function<void(std::string)> ready)
        : left_(expected), ready_(std::move(ready)) {}

    void confirmed(HRESULT result) {
        if (!ready_) return;
        if (FAILED(result)) {
            std::exchange(ready_, {})(failure("AddScriptToExecuteOnDocumentCreated", result));
        } else if (--left_ == 0) {
            std::exchange(ready_, {})(std::string());
        }
    }

private:
    std::size_t left_;
    std::function<void(std::string)> ready_;
};

class ScriptAdded final : public Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> {
public:
    explicit ScriptAdded(std::shared_ptr<ScriptConfirmations> all) : all_(std::move(all)) {}

    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR /*id*/) override {
        all_->confirmed(result);
        return S_OK;
    }

private:
    std::shared_ptr<ScriptConfirmations> all_;
};

std::string add_document_scripts(ICoreWebView2* web_view, const std::vector<std::string>& scripts,
                                 std::function<void(std::string)> ready) {
    if (scripts.empty()) {
        ready(std::string());
        return {};
    }
    auto all = std::make_shared<ScriptConfirmations>(scripts.size(), std::move(ready));
    for (const std::string& script : scripts) {
        auto* added = new ScriptAdded(all);
        const HRESULT result = web_view->AddScriptToExecuteOnDocumentCreated(wide(script).c_str(), added);
        added->Release();
        if (FAILED(result)) return failure("AddScriptToExecuteOnDocumentCreated", result);
    }
    return {};
}

std::string serve_assets(ICoreWebView2* web_view, const EmbeddedAssets& assets) {
    // The responses are made by the web view's environment, reached through ICoreWebView2_2.
    ICoreWebView2_2* web_view_2 = nullptr;
    HRESULT result = web_view->QueryInterface(__uuidof(ICoreWebView2_2), reinterpret_cast<void**>(&web_view_2));
    if (FAILED(result) || web_view_2 == nullptr) return failure("QueryInterface(ICoreWebView2_2)", result);
    ICoreWebView2Environment* environment = nullptr;
    result = web_view_2->get_Environment(&environment);
    web_view_2->Release();
    if (FAILED(result) || environment == nullptr) return failure("get_Environment", result);

    const std::wstring filter = wide(APP_ORIGIN) + L"/*";
    result = web_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (FAILED(result)) {
        environment->Release();
        return failure("AddWebResourceRequestedFilter", result);
    }
    auto* responder = new AssetResponder(environment, assets);
    environment->Release();  // the responder holds its own reference
    EventRegistrationToken token{};
    // The web view takes its own reference to the handler and keeps it while it lives.
    result = web_view->add_WebResourceRequested(responder, &token);
    responder->Release();
    if (FAILED(result)) return failure("add_WebResourceRequested", result);
    return {};
}

// Answers ExecuteScript: only a script that ran counts as the page's answer.
class ScriptRan final : public Handler<ICoreWebView2ExecuteScriptCompletedHandler> {
public:
    explicit ScriptRan(std::function<void()> ran) : ran_(std::move(ran)) {}

    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR /*json*/) override {
        if (SUCCEEDED(result) && ran_) std::exchange(ran_, {})();
        return S_OK;
    }

private:
    std::function<void()> ran_;
};

} // namespace

std::string prepare_edge_web_view(wxWebView& view, const EmbeddedAssets& assets, EdgeProcessWatch watch,
                                  const std::vector<std::string>& document_scripts,
                                  std::function<void(std::string failure)> scripts_ready) {
    // wx's Edge back end hands out its ICoreWebView2 once WebView2 has created it.
    auto* web_view = static_cast<ICoreWebView2*>(view.GetNativeBackend());
    if (web_view == nullptr) return "WebView2 created no web view; the page cannot be shown";

    // Ctrl+wheel and Ctrl+plus/minus would zoom the page; the program keeps its zoom keys off.
    ICoreWebView2Settings* settings = nullptr;
    HRESULT result = web_view->get_Settings(&settings);
    if (FAILED(result) || settings == nullptr) return failure("get_Settings", result);
    result = settings->put_IsZoomControlEnabled(FALSE);
    settings->Release();
    if (FAILED(result)) return failure("put_IsZoomControlEnabled", result);

    auto* watcher = new ProcessWatcher(std::move(watch));
    EventRegistrationToken token{};
    result = web_view->add_ProcessFailed(watcher, &token);
    watcher->Release();
    if (FAILED(result)) return failure("add_ProcessFailed", result);

    if (std::string served = serve_assets(web_view, assets); !served.empty()) return served;
    return add_document_scripts(web_view, document_scripts, std::move(scripts_ready));
}

void ask_edge_page(wxWebView& view, std::function<void()> answered) {
    auto* web_view = static_cast<ICoreWebView2*>(view.GetNativeBackend());
    if (web_view == nullptr) return;
    auto* ran = new ScriptRan(std::move(answered));
    // A call WebView2 refuses (its browser process gone) is no answer either.
    web_view->ExecuteScript(L"0", ran);
    ran->Release();
}

} // namespace kalvo
