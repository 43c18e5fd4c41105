// empty_webview: the yardstick for the idle figures of idle_bench.sh. One window of the same
// toolkit and size as Kalvo PC's, holding a wxWebView with an empty page and nothing else, so
// that what the web view costs by itself can be told from what the page costs.
//
//   empty_webview                 (title "Empty web view", 960 x 680)
//   empty_webview --text-field    the same with one focused text field at the top left
//                                 (8, 8, 300 x 30), the yardstick of keys_bench.sh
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
        const bool field = argc > 1 && wxString(argv[1]) == "--text-field";
        view->SetPage(field ? "<!DOCTYPE html><html><head><title>Empty</title></head><body style=\"margin:8px\">"
                              "<input autofocus style=\"box-sizing:border-box;width:300px;height:30px;margin:0\"></body></html>"
                            : "<!DOCTYPE html><html><head><title>Empty</title></head><body></body></html>",
                      "about:blank");
        frame->Show();
        return true;
    }
};

} // namespace

wxIMPLEMENT_APP(EmptyWebViewApp);
