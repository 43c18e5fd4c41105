#include "shell/edge.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include <wx/msw/wrapwin.h>
#include <wx/webview.h>

#include <objbase.h>
#include <shlwapi.h>

#include <WebView2.h>

#include "core/utf.hpp"
#include "shell/capability.hpp"
// __uuidof for the two WebView2 interfaces used here, generated at build time from the
// SDK's own WebView2.h (MinGW's __uuidof needs a declaration per interface).
#include "webview2_uuids.h"

namespace kalvo {

namespace {

std::wstring wide(std::string_view utf8) {
    const std::u16string units = utf8_to_utf16(utf8);
    return std::wstring(units.begin(), units.end());
}

void report_failure(const char* call, HRESULT result) {
    std::fprintf(stderr, "kalvo-shell: WebView2 %s failed (0x%08lx); the page cannot be served\n", call,
                 static_cast<unsigned long>(result));
}

// Answers WebResourceRequested: a request under APP_ORIGIN gets the embedded asset that
// serve_asset picks, with its content type; anything else is left to the web view.
class AssetResponder final : public ICoreWebView2WebResourceRequestedEventHandler {
public:
    AssetResponder(ICoreWebView2Environment* environment, const EmbeddedAssets& assets)
        : environment_(environment), assets_(assets) {
        environment_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(ICoreWebView2WebResourceRequestedEventHandler)) {
            *object = static_cast<ICoreWebView2WebResourceRequestedEventHandler*>(this);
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
    ~AssetResponder() { environment_->Release(); }

    std::atomic<ULONG> references_{1};
    ICoreWebView2Environment* environment_;
    const EmbeddedAssets& assets_;
};

} // namespace

EdgeServing serve_assets_on_edge(wxWebView& view, const EmbeddedAssets& assets) {
    // wx's Edge back end hands out its ICoreWebView2 once WebView2 has created it.
    auto* web_view = static_cast<ICoreWebView2*>(view.GetNativeBackend());
    if (web_view == nullptr) return EdgeServing::waiting;

    // The responses are made by the web view's environment, reached through ICoreWebView2_2.
    ICoreWebView2_2* web_view_2 = nullptr;
    HRESULT result = web_view->QueryInterface(__uuidof(ICoreWebView2_2), reinterpret_cast<void**>(&web_view_2));
    if (FAILED(result) || web_view_2 == nullptr) {
        report_failure("QueryInterface(ICoreWebView2_2)", result);
        return EdgeServing::failed;
    }
    ICoreWebView2Environment* environment = nullptr;
    result = web_view_2->get_Environment(&environment);
    web_view_2->Release();
    if (FAILED(result) || environment == nullptr) {
        report_failure("get_Environment", result);
        return EdgeServing::failed;
    }

    const std::wstring filter = wide(APP_ORIGIN) + L"/*";
    result = web_view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (FAILED(result)) {
        environment->Release();
        report_failure("AddWebResourceRequestedFilter", result);
        return EdgeServing::failed;
    }
    auto* responder = new AssetResponder(environment, assets);
    environment->Release();  // the responder holds its own reference
    EventRegistrationToken token{};
    // The web view takes its own reference to the handler and keeps it while it lives.
    result = web_view->add_WebResourceRequested(responder, &token);
    responder->Release();
    if (FAILED(result)) {
        report_failure("add_WebResourceRequested", result);
        return EdgeServing::failed;
    }
    return EdgeServing::serving;
}

} // namespace kalvo
