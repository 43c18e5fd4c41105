// empty_webview: the yardstick for the idle figures of idle_bench.sh. One window of the same
// toolkit and size as Kalvo PC's, holding a wxWebView with an empty page and nothing else, so
// that what the web view costs by itself can be told from what the page costs.
//
//   empty_webview        (title "Empty web view", 960 x 680)
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/webview.h>

namespace {

class EmptyWebViewApp : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Empty web view");
        frame->SetClientSize(frame->FromDIP(wxSize(960, 680)));
        wxWebView* view = wxWebView::New(frame, wxID_ANY, "about:blank");
        view->SetPage("<!DOCTYPE html><html><head><title>Empty</title></head><body></body></html>", "about:blank");
        frame->Show();
        return true;
    }
};

} // namespace

wxIMPLEMENT_APP(EmptyWebViewApp);
