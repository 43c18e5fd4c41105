/* The browser's side: the environment, the controller, the web view with its settings, and the
 * event arguments, requests and responses it hands the program. Every completion comes later,
 * from a posted message, as WebView2's do. */
#include "standin.h"

#include <commctrl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>


/* ---- objects ------------------------------------------------------------------------------- */

typedef struct {
    /* The base comes first because the BOOL_SETTING accessors cast the interface pointer they
       receive straight to Settings, so the object's address must also be the address of its
       Settings fields. */
    Object base;
    /* One BOOL per setting. The BOOL_SETTING and HOOK_SETTING macros reach each field by the same
       name, so a new setting needs a field here, a BOOL_SETTING line and a HOOK_SETTING line, all
       spelled alike. */
    BOOL IsScriptEnabled, IsWebMessageEnabled, AreDefaultScriptDialogsEnabled, IsStatusBarEnabled,
        AreDevToolsEnabled, AreDefaultContextMenusEnabled, AreHostObjectsAllowed, IsZoomControlEnabled,
        IsBuiltInErrorPageEnabled, AreBrowserAcceleratorKeysEnabled, IsPasswordAutosaveEnabled,
        IsGeneralAutofillEnabled, IsPinchZoomEnabled;
} Settings;

/* One AddWebResourceRequestedFilter call. The web view owns the pattern copy and frees it when the
   filter is removed or when the web view is destroyed. */
typedef struct {
    /* Matched by wildcard_match, where '*' stands for any run of characters and letters compare
       without case. */
    wchar_t* pattern;
    /* request_resource accepts a filter whose context is COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL for
       every resource; any other value must equal the resource's context. */
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
} Filter;

typedef struct {
    Object base;
    /* Holds a reference taken in environment_CreateCoreWebView2Controller, dropped in
       web_view_destroy. */
    Object* environment;
    /* Owned reference; get_Settings hands it out with one more reference added. */
    Settings* settings;
    /* The committed document's URI, owned. It starts as about:blank, commit_document replaces it,
       and Reload navigates to it again. */
    wchar_t* source;
    /* start_document raises it before each NavigationStarting; args_new copies it into every
       event's arguments when they are made. */
    UINT64 navigation_id;
    /* Set only by browser_process_failed for the browser-process-exited kind. From then on
       Navigate, Reload, AddScriptToExecuteOnDocumentCreated and ExecuteScript return BROWSER_GONE. */
    BOOL gone; /* its browser process has ended */
    /* browser_end_session climbs from this window to its root to find the program's top-level
       window. */
    HWND parent; /* the window its controller was made for */
    /* Grown by one with realloc per added filter. Removal moves the last filter into the gap, so
       the order of filters is not kept. */
    Filter* filters;
    int filter_count;
    /* Script ids run from 1 up to this count. The count is never lowered: removing a script leaves
       it unchanged. */
    int document_scripts;   /* added so far */
    /* Slot 0 stays unused because ids start at 1. Ids of 64 and above get no slot, so they are
       never shown as in effect. */
    BOOL script_in_effect[64]; /* by id: runs in documents created from now on */
} WebView;

typedef struct {
    Object base;
    /* Every controller refers to the global web_view as it was when its creation task ran, and
       keeps a reference until controller_destroy. */
    WebView* web_view;
    /* IsVisible, Bounds and ZoomFactor are only stored and read back. Nothing here raises
       ZoomFactorChanged when the zoom is put. */
    BOOL visible;
    RECT bounds;
    double zoom;
    /* The window given to CreateCoreWebView2Controller, returned unchanged by get_ParentWindow. */
    HWND parent;
    int number; /* 1 for the program's first controller, and so on */
} Controller;

/* Parallel arrays of count owned strings. Duplicate names may coexist, and lookups return the
   first of them. */
typedef struct {
    Object base;
    int count;
    /* names[i] and values[i] form one header; headers_add grows both arrays together so their
       lengths always match count. */
    wchar_t** names;
    wchar_t** values;
} Headers;

typedef struct {
    Object base;
    /* The requested URI, owned and freed by request_destroy. */
    wchar_t* uri;
    /* Starts empty and stays so, since nothing here adds request headers. */
    Headers* headers;
} Request;

typedef struct {
    Object base;
    /* Holds a reference to the body stream, or NULL for none. read_body consumes it from its
       current position. */
    IStream* content;
    int status;
    wchar_t* reason;
    /* Filled from CreateWebResourceResponse's header text and extended by AppendHeader. */
    Headers* headers;
} Response;

/* One kind of object serves every event's arguments; each interface reads its own fields. */
typedef struct {
    Object base;
    wchar_t* uri; /* the navigation's URI, or a message's source */
    /* A snapshot of the web view's navigation id when the arguments were made, not when they are
       read. */
    UINT64 navigation_id;
    /* put_Cancel writes it during NavigationStarting. start_document reads it once every handler
       has returned, so the last handler to write it decides. */
    BOOL cancel;
    BOOL flag; /* IsSuccess, IsNewDocument, IsErrorPage */
    /* The event's interface decides how this number is read: a web error status for
       NavigationCompleted, a process failed kind for ProcessFailed. */
    int status; /* WebErrorStatus, ProcessFailedKind */
    int reason, exit_code;
    /* The message as a JSON string literal, built by json_string_of; WebMessageAsJson returns a
       copy of it. */
    wchar_t* json;
    /* The message's plain text, returned by TryGetWebMessageAsString. */
    wchar_t* text;
    /* Owned. request_resource always sets it before firing WebResourceRequested, so get_Request
       never sees NULL there. */
    Request* request;
    /* NULL until a handler puts a response. Owned once put, and released by args_destroy. */
    Response* response;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
} Args;

/* Every vtable is static and starts empty; fill_vtables fills it once. create_environment calls
   fill_vtables before any object exists, so no object is made with an empty table. */
static ICoreWebView2EnvironmentVtbl environment_vtbl;
static ICoreWebView2Controller2Vtbl controller_vtbl;
static ICoreWebView2_2Vtbl web_view_vtbl;
static ICoreWebView2Settings5Vtbl settings_vtbl;
static ICoreWebView2HttpRequestHeadersVtbl request_headers_vtbl;
static ICoreWebView2HttpResponseHeadersVtbl response_headers_vtbl;
static ICoreWebView2WebResourceRequestVtbl request_vtbl;
static ICoreWebView2WebResourceResponseVtbl response_vtbl;
static ICoreWebView2NavigationStartingEventArgsVtbl navigation_starting_vtbl;
static ICoreWebView2ContentLoadingEventArgsVtbl content_loading_vtbl;
static ICoreWebView2SourceChangedEventArgsVtbl source_changed_vtbl;
static ICoreWebView2DOMContentLoadedEventArgsVtbl dom_content_loaded_vtbl;
static ICoreWebView2NavigationCompletedEventArgsVtbl navigation_completed_vtbl;
static ICoreWebView2WebMessageReceivedEventArgsVtbl web_message_vtbl;
static ICoreWebView2WebResourceRequestedEventArgsVtbl resource_requested_vtbl;
static ICoreWebView2ProcessFailedEventArgs2Vtbl process_failed_vtbl;

/* Builds a NULL-terminated array of interface ids, handed to object_new together with the object's
   vtable. */
#define IIDS(name, ...) static const IID* const name[] = {__VA_ARGS__, NULL}
IIDS(environment_iids, &IID_ICoreWebView2Environment);
/* Both ids share the single Controller2 table, whose leading methods are those of
   ICoreWebView2Controller. */
IIDS(controller_iids, &IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2);
IIDS(web_view_iids, &IID_ICoreWebView2, &IID_ICoreWebView2_2);
/* All five settings versions share the Settings5 table, which begins with the methods of the
   earlier versions. */
IIDS(settings_iids, &IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
     &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5);
IIDS(request_headers_iids, &IID_ICoreWebView2HttpRequestHeaders);
IIDS(response_headers_iids, &IID_ICoreWebView2HttpResponseHeaders);
IIDS(request_iids, &IID_ICoreWebView2WebResourceRequest);
IIDS(response_iids, &IID_ICoreWebView2WebResourceResponse);
IIDS(navigation_starting_iids, &IID_ICoreWebView2NavigationStartingEventArgs);
IIDS(content_loading_iids, &IID_ICoreWebView2ContentLoadingEventArgs);
IIDS(source_changed_iids, &IID_ICoreWebView2SourceChangedEventArgs);
IIDS(dom_content_loaded_iids, &IID_ICoreWebView2DOMContentLoadedEventArgs);
IIDS(navigation_completed_iids, &IID_ICoreWebView2NavigationCompletedEventArgs);
IIDS(web_message_iids, &IID_ICoreWebView2WebMessageReceivedEventArgs);
IIDS(resource_requested_iids, &IID_ICoreWebView2WebResourceRequestedEventArgs);
IIDS(process_failed_iids, &IID_ICoreWebView2ProcessFailedEventArgs, &IID_ICoreWebView2ProcessFailedEventArgs2);

/* Chosen by the test before a controller is asked for. Being static, it starts at zero, which is
   CONTROLLER_SUCCEEDS. */
static enum {
    CONTROLLER_SUCCEEDS,
    CONTROLLER_FAILS,
    CONTROLLER_NEVER_COMPLETES,
    CONTROLLER_ABORTED_WHEN_DESTROYED
} controller_outcome;
/* Replaced by each controller creation that is going to complete. Every browser_ entry point and
   every event fired here acts on this one view. */
static WebView* web_view; /* the program's, once it has one */
/* Counts controllers actually created, so the first is number 1 and the second number 2. */
static int controllers_made;

/* environment_CreateCoreWebView2Controller reads the outcome at the call, and controller_created
   reads it again when its task runs. Choosing CONTROLLER_FAILS between the two therefore fails a
   creation that is already pending. */
void browser_fail_controller(void) { controller_outcome = CONTROLLER_FAILS; }
void browser_wait_controller_forever(void) { controller_outcome = CONTROLLER_NEVER_COMPLETES; }
void browser_abort_controller_when_destroyed(void) { controller_outcome = CONTROLLER_ABORTED_WHEN_DESTROYED; }

/* ---- event handlers -------------------------------------------------------------------------- */

/* Every event handler interface is IUnknown plus Invoke(sender, args). */
typedef struct EventHandler EventHandler;
/* The same layout as every WebView2 event handler vtable, so any handler can be invoked through it
   with an untyped sender and untyped args. */
typedef struct {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(EventHandler* self, REFIID iid, void** out);
    ULONG(STDMETHODCALLTYPE* AddRef)(EventHandler* self);
    ULONG(STDMETHODCALLTYPE* Release)(EventHandler* self);
    HRESULT(STDMETHODCALLTYPE* Invoke)(EventHandler* self, void* sender, void* args);
} EventHandlerVtbl;
struct EventHandler {
    const EventHandlerVtbl* lpVtbl;
};

/* A fixed table of 256 registrations in no particular order, shared by every owner and every
   event. */
static struct Registration {
    const char* event;
    /* Compared by address in fire, so handlers added to an earlier web view stay tied to that
       object. */
    const void* owner; /* the object whose event it is */
    /* Taken from last_token, so tokens are unique and never reused, and the first one is 1. */
    INT64 token;
    /* Kept alive by the reference add_handler takes, until remove_handler releases it. */
    EventHandler* handler;
} registrations[256];
static int registration_count;
static INT64 last_token;

/* Records a handler under a fresh token. A NULL handler or token gives E_POINTER, and a full table
   gives E_OUTOFMEMORY, in both cases with nothing recorded. The event name is a string literal
   from EVENT_AS, so storing the pointer is enough. */
static HRESULT add_handler(const char* event, const void* owner, void* handler, EventRegistrationToken* token) {
    if (handler == NULL || token == NULL) return E_POINTER;
    if (registration_count == (int)(sizeof registrations / sizeof registrations[0])) return E_OUTOFMEMORY;
    struct Registration* added = &registrations[registration_count++];
    added->event = event;
    added->owner = owner;
    added->token = ++last_token;
    added->handler = handler;
    /* The registration holds its own reference, so the handler lives for as long as it stays
       registered, whatever the program does with its copy. */
    added->handler->lpVtbl->AddRef(added->handler);
    token->value = added->token;
    log_note("handler-added", "name", event);
    return S_OK;
}

/* Finds the registration with the token, removes it and drops its reference. An unknown or already
   removed token also returns S_OK, so removing twice is harmless. */
static HRESULT remove_handler(EventRegistrationToken token) {
    for (int i = 0; i < registration_count; ++i)
        if (registrations[i].token == token.value) {
            EventHandler* handler = registrations[i].handler;
            log_note("handler-removed", "name", registrations[i].event);
            /* The last entry fills the freed slot, so later firings may call the remaining
               handlers in a different order. */
            registrations[i] = registrations[--registration_count];
            /* Release runs only after the table is consistent again, so any code run by dropping
               the last reference sees a whole table. */
            handler->lpVtbl->Release(handler);
            return S_OK;
        }
    return S_OK;
}

/* Calls each handler of `sender`'s `event` registered now; a handler may add or remove
 * handlers. A web view whose browser process ended raises nothing any more: its handlers stay
 * registered, but only the new web view's are called. */
static int fire(const char* event, void* sender, void* args) {
    /* The snapshot has as many slots as the table, so it can hold every matching registration. */
    EventHandler* called[256];
    int count = 0;
    for (int i = 0; i < registration_count; ++i)
        if (registrations[i].owner == sender && strcmp(registrations[i].event, event) == 0) {
            called[count] = registrations[i].handler;
            /* Handlers added during this firing are not called, and a handler removed by an
               earlier one is still called once. The extra reference keeps it alive until its own
               call. */
            called[count]->lpVtbl->AddRef(called[count]);
            ++count;
        }
    for (int i = 0; i < count; ++i) {
        /* Invoke's result is ignored: a failing handler does not stop the others. */
        called[i]->lpVtbl->Invoke(called[i], sender, args);
        called[i]->lpVtbl->Release(called[i]);
    }
    /* The number of handlers called, which callers log as "handlers". */
    return count;
}

/* Generates the add and remove methods of one event. Name is the name recorded and fired; Handler
   picks the handler type, so two events can share one type. */
#define EVENT_AS(Owner, OwnerType, Name, Handler)                                                      \
    static HRESULT STDMETHODCALLTYPE Owner##_add_##Name(OwnerType* self, ICoreWebView2##Handler##EventHandler* handler, \
                                                        EventRegistrationToken* token) {               \
        return add_handler(#Name, self, handler, token);                                               \
    }                                                                                                  \
    static HRESULT STDMETHODCALLTYPE Owner##_remove_##Name(OwnerType* self, EventRegistrationToken token) { \
        (void)self;                                                                                    \
        return remove_handler(token);                                                                  \
    }
#define EVENT(Owner, OwnerType, Name) EVENT_AS(Owner, OwnerType, Name, Name)
/* Puts both generated methods into the vtable. An EVENT line without its HOOK_EVENT in
   fill_vtables leaves that event unreachable. */
#define HOOK_EVENT(vtbl, Owner, Name) ((vtbl).add_##Name = Owner##_add_##Name, (vtbl).remove_##Name = Owner##_remove_##Name)

/* ---- settings ------------------------------------------------------------------------------- */

#define BOOL_SETTING(Name)                                                                            \
    static HRESULT STDMETHODCALLTYPE get_##Name(ICoreWebView2Settings5* self, BOOL* value) {         \
        if (value == NULL) return E_POINTER;                                                          \
        *value = ((Settings*)self)->Name;                                                             \
        return S_OK;                                                                                  \
    }                                                                                                 \
    static HRESULT STDMETHODCALLTYPE put_##Name(ICoreWebView2Settings5* self, BOOL value) {          \
        ((Settings*)self)->Name = value;                                                              \
        Line* line = log_begin("setting");                                                            \
        log_str(line, "name", #Name);                                                                 \
        log_bool(line, "value", value);                                                               \
        log_end(line);                                                                                \
        return S_OK;                                                                                  \
    }
/* Puts the getter and setter generated for one setting into the settings vtable. */
#define HOOK_SETTING(Name) (settings_vtbl.get_##Name = get_##Name, settings_vtbl.put_##Name = put_##Name)
/* Each line generates a getter and a setter for one field. The setter logs every write, even when
   the value does not change. */
BOOL_SETTING(IsScriptEnabled)
BOOL_SETTING(IsWebMessageEnabled)
BOOL_SETTING(AreDefaultScriptDialogsEnabled)
BOOL_SETTING(IsStatusBarEnabled)
BOOL_SETTING(AreDevToolsEnabled)
BOOL_SETTING(AreDefaultContextMenusEnabled)
BOOL_SETTING(AreHostObjectsAllowed)
BOOL_SETTING(IsZoomControlEnabled)
BOOL_SETTING(IsBuiltInErrorPageEnabled)
BOOL_SETTING(AreBrowserAcceleratorKeysEnabled)
BOOL_SETTING(IsPasswordAutosaveEnabled)
BOOL_SETTING(IsGeneralAutofillEnabled)
BOOL_SETTING(IsPinchZoomEnabled)

static Settings* settings_new(void) {
    /* No destroy callback is needed: Settings owns no memory of its own. */
    Settings* settings = object_new(sizeof(Settings), &settings_vtbl, settings_iids, NULL);
    /* WebView2's defaults */
    settings->IsScriptEnabled = settings->IsWebMessageEnabled = settings->AreDefaultScriptDialogsEnabled = TRUE;
    /* Every field set here starts TRUE; a test can change any of them through the setters. */
    settings->IsStatusBarEnabled = settings->AreDevToolsEnabled = settings->AreDefaultContextMenusEnabled = TRUE;
    settings->AreHostObjectsAllowed = settings->IsZoomControlEnabled = settings->IsBuiltInErrorPageEnabled = TRUE;
    settings->AreBrowserAcceleratorKeysEnabled = settings->IsGeneralAutofillEnabled = TRUE;
    settings->IsPinchZoomEnabled = TRUE;
    return settings;
}

/* ---- headers, requests and responses ------------------------------------------------------- */

static void headers_destroy(Object* object) {
    /* Frees each name and value, then the two arrays. Request and response headers share this
       code. */
    Headers* headers = (Headers*)object;
    for (int i = 0; i < headers->count; ++i) {
        free(headers->names[i]);
        free(headers->values[i]);
    }
    free(headers->names);
    free(headers->values);
}

/* One struct serves both request and response headers. The vtable and ids decide which interface
   the object answers as. */
static Headers* headers_new(const void* vtbl, const IID* const* iids) {
    return object_new(sizeof(Headers), vtbl, iids, headers_destroy);
}

/* The name is a slice of length name_length, not yet terminated, so it is copied into a
   zero-filled buffer one longer. The value must already be terminated. For "Content-Type:
   text/html", name_length is 12. */
static void headers_add(Headers* headers, const wchar_t* name, size_t name_length, const wchar_t* value) {
    headers->names = realloc(headers->names, sizeof(wchar_t*) * (size_t)(headers->count + 1));
    headers->values = realloc(headers->values, sizeof(wchar_t*) * (size_t)(headers->count + 1));
    headers->names[headers->count] = calloc(name_length + 1, sizeof(wchar_t));
    wmemcpy(headers->names[headers->count], name, name_length);
    headers->values[headers->count++] = wide_dup(value);
}

/* Compares names without case and returns the first match, or -1 when there is none. */
static int headers_find(const Headers* headers, const wchar_t* name) {
    for (int i = 0; i < headers->count; ++i)
        if (_wcsicmp(headers->names[i], name) == 0) return i;
    return -1;
}

/* "Name: value" lines, separated by CR LF, as CreateWebResourceResponse takes them. */
static void headers_parse(Headers* headers, const wchar_t* text) {
    /* A NULL or empty text adds nothing. "Content-Type: text/html\r\nX-A: 1\r\n" gives two
       headers; the trailing CR LF leaves text at its terminator, which ends the loop. A line
       without a colon is skipped. */
    while (text != NULL && *text != L'\0') {
        const wchar_t* end = wcsstr(text, L"\r\n");
        const size_t length = end != NULL ? (size_t)(end - text) : wcslen(text);
        /* Searching only within the line's own length keeps a colon in the next line from being
           taken. */
        const wchar_t* colon = wmemchr(text, L':', length);
        if (colon != NULL) {
            const wchar_t* value = colon + 1;
            while (*value == L' ') ++value;
            /* The value runs from its first character to the line's end. For "A:  b", length is 5
               and value - text is 4, so the copy holds one character. */
            wchar_t* copy = calloc(length - (size_t)(value - text) + 1, sizeof(wchar_t));
            wmemcpy(copy, value, length - (size_t)(value - text));
            headers_add(headers, text, (size_t)(colon - text), copy);
            free(copy);
        }
        /* The step of 2 moves past the CR LF. */
        text = end != NULL ? end + 2 : NULL;
    }
}

/* Appends even when the name already exists. GetHeader and Contains then see the earlier entry
   first. */
static HRESULT STDMETHODCALLTYPE response_headers_AppendHeader(ICoreWebView2HttpResponseHeaders* self, LPCWSTR name,
                                                               LPCWSTR value) {
    if (name == NULL || value == NULL) return E_INVALIDARG;
    headers_add((Headers*)self, name, wcslen(name), value);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE response_headers_Contains(ICoreWebView2HttpResponseHeaders* self, LPCWSTR name,
                                                           BOOL* contains) {
    if (name == NULL || contains == NULL) return E_POINTER;
    *contains = headers_find((Headers*)self, name) >= 0;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE response_headers_GetHeader(ICoreWebView2HttpResponseHeaders* self, LPCWSTR name,
                                                            LPWSTR* value) {
    /* *value is left untouched when the name is missing, since the function returns before writing
       it. */
    if (name == NULL || value == NULL) return E_POINTER;
    const int found = headers_find((Headers*)self, name);
    /* A missing header gives ERROR_NOT_FOUND as an HRESULT. */
    if (found < 0) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    *value = co_task_dup(((Headers*)self)->values[found]);
    return S_OK;
}
/* Request headers use the same Headers struct, so the response accessors serve them through a
   cast. */
static HRESULT STDMETHODCALLTYPE request_headers_GetHeader(ICoreWebView2HttpRequestHeaders* self, LPCWSTR name,
                                                           LPWSTR* value) {
    return response_headers_GetHeader((ICoreWebView2HttpResponseHeaders*)self, name, value);
}
static HRESULT STDMETHODCALLTYPE request_headers_Contains(ICoreWebView2HttpRequestHeaders* self, LPCWSTR name,
                                                          BOOL* contains) {
    return response_headers_Contains((ICoreWebView2HttpResponseHeaders*)self, name, contains);
}

/* Frees the URI and drops the headers reference the request was made with. */
static void request_destroy(Object* object) {
    Request* request = (Request*)object;
    free(request->uri);
    object_release(request->headers);
}
/* Each call returns a fresh copy made by co_task_dup, so two calls give two strings. */
static HRESULT STDMETHODCALLTYPE request_get_Uri(ICoreWebView2WebResourceRequest* self, LPWSTR* uri) {
    if (uri == NULL) return E_POINTER;
    *uri = co_task_dup(((Request*)self)->uri);
    return S_OK;
}
/* Always GET, whatever the request. */
static HRESULT STDMETHODCALLTYPE request_get_Method(ICoreWebView2WebResourceRequest* self, LPWSTR* method) {
    (void)self;
    if (method == NULL) return E_POINTER;
    *method = co_task_dup(L"GET");
    return S_OK;
}
/* Requests carry no body: the result is NULL with S_OK. */
static HRESULT STDMETHODCALLTYPE request_get_Content(ICoreWebView2WebResourceRequest* self, IStream** content) {
    (void)self;
    if (content == NULL) return E_POINTER;
    *content = NULL;
    return S_OK;
}
/* The caller gets its own reference; the request keeps its own. */
static HRESULT STDMETHODCALLTYPE request_get_Headers(ICoreWebView2WebResourceRequest* self,
                                                     ICoreWebView2HttpRequestHeaders** headers) {
    if (headers == NULL) return E_POINTER;
    object_add_ref(((Request*)self)->headers);
    *headers = (ICoreWebView2HttpRequestHeaders*)((Request*)self)->headers;
    return S_OK;
}

/* The content may be NULL if no stream was given or a NULL stream was put. */
static void response_destroy(Object* object) {
    Response* response = (Response*)object;
    if (response->content != NULL) IStream_Release(response->content);
    free(response->reason);
    object_release(response->headers);
}
static HRESULT STDMETHODCALLTYPE response_get_Headers(ICoreWebView2WebResourceResponse* self,
                                                      ICoreWebView2HttpResponseHeaders** headers) {
    if (headers == NULL) return E_POINTER;
    /* The added reference is the caller's; it must be released separately from the response's own. */
    object_add_ref(((Response*)self)->headers);
    *headers = (ICoreWebView2HttpResponseHeaders*)((Response*)self)->headers;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE response_get_StatusCode(ICoreWebView2WebResourceResponse* self, int* status) {
    if (status == NULL) return E_POINTER;
    *status = ((Response*)self)->status;
    return S_OK;
}
/* Any int is stored as it is: no range is checked. */
static HRESULT STDMETHODCALLTYPE response_put_StatusCode(ICoreWebView2WebResourceResponse* self, int status) {
    ((Response*)self)->status = status;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE response_put_Content(ICoreWebView2WebResourceResponse* self, IStream* content) {
    /* AddRef comes before Release, so putting the stream already held does not free it in between. */
    Response* response = (Response*)self;
    if (content != NULL) IStream_AddRef(content);
    if (response->content != NULL) IStream_Release(response->content);
    response->content = content;
    return S_OK;
}

/* ---- event arguments ---------------------------------------------------------------------- */

static void args_destroy(Object* object) {
    /* free(NULL) does nothing, so arguments whose strings were never set are destroyed without
       checks. */
    Args* args = (Args*)object;
    free(args->uri);
    free(args->json);
    free(args->text);
    /* request and response are objects, not plain memory, so they are released only when set. */
    if (args->request != NULL) object_release(args->request);
    if (args->response != NULL) object_release(args->response);
}

/* Every kind of arguments gets the current navigation id, or 0 before any web view exists. */
static Args* args_new(const void* vtbl, const IID* const* iids) {
    Args* args = object_new(sizeof(Args), vtbl, iids, args_destroy);
    args->navigation_id = web_view != NULL ? web_view->navigation_id : 0;
    return args;
}

/* Treats any of the event args interfaces as the one shared Args object. */
#define ARGS(self) ((Args*)(self))
/* Generates one getter. Constant getters ignore self, and (void)self keeps the compiler quiet for
   them. */
#define GETTER(Interface, Name, Type, expression)                                                    \
    static HRESULT STDMETHODCALLTYPE Interface##_get_##Name(ICoreWebView2##Interface* self, Type* value) { \
        (void)self;                                                                                  \
        if (value == NULL) return E_POINTER;                                                         \
        *value = (expression);                                                                       \
        return S_OK;                                                                                 \
    }
/* Returns a fresh copy of the URI given to start_document. */
GETTER(NavigationStartingEventArgs, Uri, LPWSTR, co_task_dup(ARGS(self)->uri))
GETTER(NavigationStartingEventArgs, IsUserInitiated, BOOL, FALSE)
GETTER(NavigationStartingEventArgs, IsRedirected, BOOL, FALSE)
GETTER(NavigationStartingEventArgs, Cancel, BOOL, ARGS(self)->cancel)
GETTER(NavigationStartingEventArgs, NavigationId, UINT64, ARGS(self)->navigation_id)
GETTER(ContentLoadingEventArgs, IsErrorPage, BOOL, ARGS(self)->flag)
GETTER(ContentLoadingEventArgs, NavigationId, UINT64, ARGS(self)->navigation_id)
GETTER(SourceChangedEventArgs, IsNewDocument, BOOL, ARGS(self)->flag)
GETTER(DOMContentLoadedEventArgs, NavigationId, UINT64, ARGS(self)->navigation_id)
GETTER(NavigationCompletedEventArgs, IsSuccess, BOOL, ARGS(self)->flag)
GETTER(NavigationCompletedEventArgs, WebErrorStatus, COREWEBVIEW2_WEB_ERROR_STATUS,
       (COREWEBVIEW2_WEB_ERROR_STATUS)ARGS(self)->status)
GETTER(NavigationCompletedEventArgs, NavigationId, UINT64, ARGS(self)->navigation_id)
GETTER(WebMessageReceivedEventArgs, Source, LPWSTR, co_task_dup(ARGS(self)->uri))
GETTER(WebMessageReceivedEventArgs, WebMessageAsJson, LPWSTR, co_task_dup(ARGS(self)->json))
GETTER(WebResourceRequestedEventArgs, ResourceContext, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, ARGS(self)->context)
GETTER(ProcessFailedEventArgs2, ProcessFailedKind, COREWEBVIEW2_PROCESS_FAILED_KIND,
       (COREWEBVIEW2_PROCESS_FAILED_KIND)ARGS(self)->status)
GETTER(ProcessFailedEventArgs2, Reason, COREWEBVIEW2_PROCESS_FAILED_REASON,
       (COREWEBVIEW2_PROCESS_FAILED_REASON)ARGS(self)->reason)
GETTER(ProcessFailedEventArgs2, ExitCode, int, ARGS(self)->exit_code)
GETTER(ProcessFailedEventArgs2, ProcessDescription, LPWSTR, co_task_dup(L""))

static HRESULT STDMETHODCALLTYPE NavigationStartingEventArgs_put_Cancel(ICoreWebView2NavigationStartingEventArgs* self,
                                                                        BOOL cancel) {
    /* Only recorded here. start_document decides whether to cancel after all handlers have run. */
    ARGS(self)->cancel = cancel;
    return S_OK;
}
/* Returns the plain text for every message with S_OK, since every message sent here is a string. */
static HRESULT STDMETHODCALLTYPE WebMessageReceivedEventArgs_TryGetWebMessageAsString(
    ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* text) {
    if (text == NULL) return E_POINTER;
    *text = co_task_dup(ARGS(self)->text);
    return S_OK;
}
/* The caller gets its own reference to the request. */
static HRESULT STDMETHODCALLTYPE WebResourceRequestedEventArgs_get_Request(
    ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceRequest** request) {
    if (request == NULL) return E_POINTER;
    object_add_ref(ARGS(self)->request);
    *request = (ICoreWebView2WebResourceRequest*)ARGS(self)->request;
    return S_OK;
}
/* Before any handler has put a response, the result is NULL with S_OK. */
static HRESULT STDMETHODCALLTYPE WebResourceRequestedEventArgs_get_Response(
    ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceResponse** response) {
    if (response == NULL) return E_POINTER;
    if (ARGS(self)->response != NULL) object_add_ref(ARGS(self)->response);
    *response = (ICoreWebView2WebResourceResponse*)ARGS(self)->response;
    return S_OK;
}
/* The new response gets its reference before the old one is released, so putting the same response
   twice does not free it. request_resource reads Response fields directly, so the response must be
   one made by CreateWebResourceResponse. */
static HRESULT STDMETHODCALLTYPE WebResourceRequestedEventArgs_put_Response(
    ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceResponse* response) {
    if (response != NULL) ICoreWebView2WebResourceResponse_AddRef(response);
    if (ARGS(self)->response != NULL) object_release(ARGS(self)->response);
    ARGS(self)->response = (Response*)response;
    return S_OK;
}

/* ---- the environment ------------------------------------------------------------------------- */

typedef struct {
    /* Carries the handler reference taken in environment_CreateCoreWebView2Controller to
       controller_created, which releases it and frees this struct. */
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler;
    HWND parent;
} ControllerCreation;

/* Drops the settings and environment references, then frees the source and every filter pattern
   with the array. */
static void web_view_destroy(Object* object) {
    WebView* view = (WebView*)object;
    object_release(view->settings);
    object_release(view->environment);
    free(view->source);
    for (int i = 0; i < view->filter_count; ++i) free(view->filters[i].pattern);
    free(view->filters);
}

/* The controller's only owned member is its reference to the web view. */
static void controller_destroy(Object* object) { object_release(((Controller*)object)->web_view); }

/* Runs from the posted task. On failure the handler gets E_FAIL and NULL. On success it gets a new
   controller, and the release after Invoke drops this function's own reference, so the controller
   lives on only if the handler keeps one. */
static void controller_created(void* creation_pointer) {
    ControllerCreation* creation = creation_pointer;
    Line* line = log_begin("controller-completed");
    if (controller_outcome == CONTROLLER_FAILS) {
        log_hresult(line, "result", E_FAIL);
        log_end(line);
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Invoke(creation->handler, E_FAIL, NULL);
    } else {
        Controller* controller = object_new(sizeof(Controller), &controller_vtbl, controller_iids, controller_destroy);
        controller->number = ++controllers_made;
        controller->parent = creation->parent;
        controller->zoom = 1.0;
        /* Uses the global web_view as it stands when this task runs. */
        controller->web_view = web_view;
        object_add_ref(web_view);
        log_hresult(line, "result", S_OK);
        log_end(line);
        /* script_start is called before the program's handler hears of the controller. */
        script_start();
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Invoke(
            creation->handler, S_OK, (ICoreWebView2Controller*)controller);
        object_release(controller);
    }
    /* Both branches end here, balancing the AddRef from environment_CreateCoreWebView2Controller. */
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Release(creation->handler);
    free(creation);
}

/* WebView2 fails a controller creation whose parent window is destroyed with E_ABORT, calling
 * the handler before DestroyWindow returns. */
static LRESULT CALLBACK abort_creation_on_destroy(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                                  UINT_PTR id, DWORD_PTR data) {
    /* WM_NCDESTROY is the last message a window gets during DestroyWindow, so the handler hears of
       the abort before DestroyWindow returns. */
    if (message == WM_NCDESTROY) {
        /* The subclass data is the handler, with the reference taken in
           environment_CreateCoreWebView2Controller. */
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler = (void*)data;
        /* The subclass goes before the handler runs, so the abort is delivered once and the dying
           window keeps no subclass. */
        RemoveWindowSubclass(window, abort_creation_on_destroy, id);
        Line* line = log_begin("controller-completed");
        log_hresult(line, "result", E_ABORT);
        log_bool(line, "in_destroy_window", TRUE);
        log_end(line);
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Invoke(handler, E_ABORT, NULL);
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Release(handler);
        /* Logged after Invoke returns, so the log shows the handler ran to completion inside
           DestroyWindow. */
        log_note("controller-abort-returned", NULL, NULL);
    }
    /* The message still reaches the window's own procedure; WM_NCDESTROY included. */
    return DefSubclassProc(window, message, wparam, lparam);
}

/* Logs every call, then takes a handler reference that each outcome either keeps or hands on, so
   the later Release always balances it. */
static HRESULT STDMETHODCALLTYPE environment_CreateCoreWebView2Controller(
    ICoreWebView2Environment* self, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    Line* line = log_begin("create-controller");
    /* Logged before the NULL check, so even a failing call appears in the log. */
    log_bool(line, "parent_is_window", IsWindow(parent));
    log_end(line);
    if (handler == NULL) return E_POINTER;
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_AddRef(handler);
    /* With CONTROLLER_NEVER_COMPLETES the reference is held forever and the handler is never
       invoked. */
    if (controller_outcome == CONTROLLER_NEVER_COMPLETES) return S_OK; /* kept, never called */
    if (controller_outcome == CONTROLLER_ABORTED_WHEN_DESTROYED) {
        /* Kept until the parent window goes: the handler hears of it inside DestroyWindow. */
        if (!SetWindowSubclass(parent, abort_creation_on_destroy, 0, (DWORD_PTR)handler)) {
            log_note("subclass-failed", NULL, NULL);
            ICoreWebView2CreateCoreWebView2ControllerCompletedHandler_Release(handler);
        }
        return S_OK;
    }
    /* A new browser for each controller: the web view is made now, handed over later. */
    if (web_view != NULL) object_release(web_view);
    web_view = object_new(sizeof(WebView), &web_view_vtbl, web_view_iids, web_view_destroy);
    web_view->environment = (Object*)self;
    /* The web view's reference to the environment, dropped in web_view_destroy. */
    object_add_ref(self);
    web_view->settings = settings_new();
    /* The view starts on about:blank with no navigation events; events come only once the program
       navigates. */
    web_view->source = wide_dup(L"about:blank");
    web_view->parent = parent;
    ControllerCreation* creation = calloc(1, sizeof(ControllerCreation));
    creation->handler = handler;
    creation->parent = parent;
    /* The completion arrives later from a posted message, never inside this call. */
    post_task(controller_created, creation);
    return S_OK;
}

/* Makes a response from the given stream, status, reason and header text. A NULL header text
   leaves the headers empty, and the stream gets a reference of its own. */
static HRESULT STDMETHODCALLTYPE environment_CreateWebResourceResponse(ICoreWebView2Environment* self, IStream* content,
                                                                       int status, LPCWSTR reason, LPCWSTR headers,
                                                                       ICoreWebView2WebResourceResponse** out) {
    (void)self;
    if (out == NULL) return E_POINTER;
    Response* response = object_new(sizeof(Response), &response_vtbl, response_iids, response_destroy);
    if (content != NULL) IStream_AddRef(content);
    response->content = content;
    response->status = status;
    response->reason = wide_dup(reason);
    /* The response's own headers object, which AppendHeader on the returned response extends. */
    response->headers = headers_new(&response_headers_vtbl, response_headers_iids);
    headers_parse(response->headers, headers);
    *out = (ICoreWebView2WebResourceResponse*)response;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE environment_get_BrowserVersionString(ICoreWebView2Environment* self, LPWSTR* version) {
    (void)self;
    /* Forwards to GetAvailableCoreWebView2BrowserVersionString with NULL as the browser folder. */
    return GetAvailableCoreWebView2BrowserVersionString(NULL, version);
}

/* Handlers may be added and removed, but nothing here raises NewBrowserVersionAvailable. */
EVENT(environment, ICoreWebView2Environment, NewBrowserVersionAvailable)

/* ---- the controller ------------------------------------------------------------------------ */

#define CONTROLLER(self) ((Controller*)(self))
static HRESULT STDMETHODCALLTYPE controller_get_IsVisible(ICoreWebView2Controller2* self, BOOL* visible) {
    if (visible == NULL) return E_POINTER;
    *visible = CONTROLLER(self)->visible;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_put_IsVisible(ICoreWebView2Controller2* self, BOOL visible) {
    /* Stored only: nothing is logged or fired. */
    CONTROLLER(self)->visible = visible;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_get_Bounds(ICoreWebView2Controller2* self, RECT* bounds) {
    if (bounds == NULL) return E_POINTER;
    *bounds = CONTROLLER(self)->bounds;
    return S_OK;
}
/* Stores the rectangle and logs its size. For {10, 20, 810, 620} the log shows controller 1 (for
   the first controller), width 800 and height 600. */
static HRESULT STDMETHODCALLTYPE controller_put_Bounds(ICoreWebView2Controller2* self, RECT bounds) {
    CONTROLLER(self)->bounds = bounds;
    Line* line = log_begin("bounds");
    log_int(line, "controller", CONTROLLER(self)->number);
    log_int(line, "width", bounds.right - bounds.left);
    log_int(line, "height", bounds.bottom - bounds.top);
    log_end(line);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_get_ZoomFactor(ICoreWebView2Controller2* self, double* zoom) {
    if (zoom == NULL) return E_POINTER;
    *zoom = CONTROLLER(self)->zoom;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_put_ZoomFactor(ICoreWebView2Controller2* self, double zoom) {
    /* Stored only: no ZoomFactorChanged follows. */
    CONTROLLER(self)->zoom = zoom;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_MoveFocus(ICoreWebView2Controller2* self,
                                                      COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    (void)self;
    (void)reason;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_get_ParentWindow(ICoreWebView2Controller2* self, HWND* parent) {
    if (parent == NULL) return E_POINTER;
    *parent = CONTROLLER(self)->parent;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_NotifyParentWindowPositionChanged(ICoreWebView2Controller2* self) {
    (void)self;
    return S_OK;
}
/* Only logs. The controller keeps its web view, and the web view keeps raising events. */
static HRESULT STDMETHODCALLTYPE controller_Close(ICoreWebView2Controller2* self) {
    (void)self;
    log_note("controller-closed", NULL, NULL);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_get_CoreWebView2(ICoreWebView2Controller2* self, ICoreWebView2** view) {
    if (view == NULL) return E_POINTER;
    /* The caller gets its own reference to the shared web view. */
    object_add_ref(CONTROLLER(self)->web_view);
    *view = (ICoreWebView2*)CONTROLLER(self)->web_view;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_put_DefaultBackgroundColor(ICoreWebView2Controller2* self,
                                                                       COREWEBVIEW2_COLOR color) {
    (void)self;
    /* Only the colour's alpha is logged; the colour is not stored. */
    Line* line = log_begin("background-color");
    log_int(line, "alpha", color.A);
    log_end(line);
    return S_OK;
}
/* Registration works for each controller event, but none of them is fired here. */
EVENT(controller, ICoreWebView2Controller2, ZoomFactorChanged)
EVENT(controller, ICoreWebView2Controller2, MoveFocusRequested)
EVENT_AS(controller, ICoreWebView2Controller2, GotFocus, FocusChanged)
EVENT_AS(controller, ICoreWebView2Controller2, LostFocus, FocusChanged)
EVENT(controller, ICoreWebView2Controller2, AcceleratorKeyPressed)

/* ---- the web view -------------------------------------------------------------------------- */

#define VIEW(self) ((WebView*)(self))
/* After its browser process has ended, a web view refuses every call that needs it. */
#define BROWSER_GONE HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

static HRESULT STDMETHODCALLTYPE web_view_get_Settings(ICoreWebView2_2* self, ICoreWebView2Settings** settings) {
    /* The caller gets its own reference to the shared settings object. */
    if (settings == NULL) return E_POINTER;
    object_add_ref(VIEW(self)->settings);
    *settings = (ICoreWebView2Settings*)VIEW(self)->settings;
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE web_view_get_Source(ICoreWebView2_2* self, LPWSTR* uri) {
    if (uri == NULL) return E_POINTER;
    *uri = co_task_dup(VIEW(self)->source);
    return S_OK;
}

static HRESULT STDMETHODCALLTYPE web_view_get_DocumentTitle(ICoreWebView2_2* self, LPWSTR* title) {
    (void)self;
    /* The title is always empty. */
    if (title == NULL) return E_POINTER;
    *title = co_task_dup(L"");
    return S_OK;
}

/* Fires NavigationCompleted on the global web view with its current navigation id, logging success
   and the number of handlers called. */
static void fire_navigation_completed(BOOL success, COREWEBVIEW2_WEB_ERROR_STATUS status) {
    Args* args = args_new(&navigation_completed_vtbl, navigation_completed_iids);
    args->flag = success;
    args->status = status;
    Line* line = log_begin("navigation-completed");
    log_bool(line, "success", success);
    log_int(line, "handlers", fire("NavigationCompleted", web_view, args));
    log_end(line);
    object_release(args);
}

/* Starts a navigation: NavigationStarting, then, unless cancelled, the document. Returns FALSE
 * when the program cancelled it. */
static BOOL start_document(const wchar_t* uri) {
    web_view->navigation_id++;
    Args* starting = args_new(&navigation_starting_vtbl, navigation_starting_iids);
    starting->uri = wide_dup(uri);
    fire("NavigationStarting", web_view, starting);
    /* Read before the release, which may free the args. */
    const BOOL cancelled = starting->cancel;
    object_release(starting);
    Line* line = log_begin("navigation-starting");
    log_wstr(line, "uri", uri);
    log_bool(line, "cancelled", cancelled);
    log_end(line);
    if (cancelled) {
        /* A cancelled navigation ends with a failed NavigationCompleted, and the source stays
           unchanged. */
        fire_navigation_completed(FALSE, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED);
        return FALSE;
    }
    return TRUE;
}

/* The new document commits: its source, SourceChanged, ContentLoading; the scripts added to
 * run on document creation run now. */
static void commit_document(const wchar_t* uri) {
    /* The old source is freed first; the new one is a copy, so the caller keeps its uri. */
    free(web_view->source);
    web_view->source = wide_dup(uri);
    Args* changed = args_new(&source_changed_vtbl, source_changed_iids);
    /* Every commit here is a new document. */
    changed->flag = TRUE;
    fire("SourceChanged", web_view, changed);
    object_release(changed);
    Args* loading = args_new(&content_loading_vtbl, content_loading_iids);
    fire("ContentLoading", web_view, loading);
    object_release(loading);
    Line* line = log_begin("document-created");
    log_wstr(line, "uri", uri);
    log_int(line, "document_scripts", web_view->document_scripts);
    /* Holds the in-effect ids joined by commas, for example "1,3". Even ids 1 to 63 all in effect
       need 179 characters (9 one-digit ids, 54 two-digit ids, 62 commas), which fits. */
    char ids[256] = "";
    /* Goes up to the smaller of the scripts added and 63, the last slot script_in_effect has. */
    for (int id = 1; id <= web_view->document_scripts && id < 64; ++id)
        if (web_view->script_in_effect[id]) snprintf(ids + strlen(ids), sizeof ids - strlen(ids), "%s%d", ids[0] ? "," : "", id);
    log_str(line, "scripts_in_effect", ids);
    log_end(line);
}

/* Each Navigate or Reload supersedes the navigations asked for before it. */
static UINT_PTR navigations_asked;

/* about:blank needs no script: it loads at once, as the runtime's own page does, unless the
 * program has asked for another page since. */
static void load_blank(void* asked) {
    /* If Navigate(about:blank) posts with 1 and a later Navigate raises the count to 2, this task
       sees 1 != 2 and does nothing. A cancelled start has already fired its completion. */
    if ((UINT_PTR)asked != navigations_asked || web_view == NULL || !start_document(L"about:blank")) return;
    commit_document(L"about:blank");
    /* The blank page reaches DOMContentLoaded and a successful NavigationCompleted in the same
       task as its commit. */
    browser_dom_content_loaded();
    fire_navigation_completed(TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
}

/* Logs every call, including refused and NULL ones. about:blank is loaded here from a posted task;
   any other URI goes to script_navigation_requested as a fresh navigation. */
static HRESULT STDMETHODCALLTYPE web_view_Navigate(ICoreWebView2_2* self, LPCWSTR uri) {
    Line* line = log_begin("navigate");
    log_wstr(line, "uri", uri);
    log_bool(line, "refused", VIEW(self)->gone);
    log_end(line);
    if (uri == NULL) return E_INVALIDARG;
    if (VIEW(self)->gone) return BROWSER_GONE;
    ++navigations_asked;
    /* The counter is passed through the task's pointer argument. */
    if (wcscmp(uri, L"about:blank") == 0) post_task(load_blank, (void*)navigations_asked);
    else script_navigation_requested(uri, FALSE);
    return S_OK;
}

/* Reloads the current source through script_navigation_requested, even when it is about:blank. It
   also supersedes any pending blank load. */
static HRESULT STDMETHODCALLTYPE web_view_Reload(ICoreWebView2_2* self) {
    Line* line = log_begin("reload");
    log_wstr(line, "uri", VIEW(self)->source);
    log_bool(line, "refused", VIEW(self)->gone);
    log_end(line);
    if (VIEW(self)->gone) return BROWSER_GONE;
    ++navigations_asked;
    script_navigation_requested(VIEW(self)->source, TRUE);
    return S_OK;
}

/* Only logs; no navigation is stopped. */
static HRESULT STDMETHODCALLTYPE web_view_Stop(ICoreWebView2_2* self) {
    (void)self;
    log_note("stop", NULL, NULL);
    return S_OK;
}

/* Carries one pending script completion from AddScriptToExecuteOnDocumentCreated to script_added:
   the handler reference, a web view reference and the id. */
typedef struct {
    ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler;
    WebView* web_view;
    int id;
} ScriptAdded;

/* Read when each completion is delivered, not when the script is added, so it also fails scripts
   that are already pending. */
static BOOL document_scripts_fail;
void browser_fail_document_scripts(void) { document_scripts_fail = TRUE; }

/* A script added to run on document creation is in place only once its completion is
 * delivered: documents created before that run without it. */
static void script_added(void* pointer) {
    ScriptAdded* added = pointer;
    const HRESULT result = document_scripts_fail ? E_FAIL : S_OK;
    if (SUCCEEDED(result) && added->id < 64) added->web_view->script_in_effect[added->id] = TRUE;
    Line* line = log_begin("document-script-completed");
    log_int(line, "id", added->id);
    log_hresult(line, "result", result);
    log_end(line);
    wchar_t id[16];
    swprintf(id, 16, L"%d", added->id);
    /* A NULL handler is allowed: the script still takes effect, but no one hears of it. */
    if (added->handler != NULL) {
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler_Invoke(added->handler, result, id);
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler_Release(added->handler);
    }
    object_release(added->web_view);
    free(added);
}

/* WebView2 confirms a script well after the call returned: from a timer, here. */
#define SCRIPT_COMPLETION_MS 400

/* Gives the script the next id at once, even though the outcome is known only when the timer
   fires. Documents committed before then run without it. */
static HRESULT STDMETHODCALLTYPE web_view_AddScriptToExecuteOnDocumentCreated(
    ICoreWebView2_2* self, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
    if (script == NULL) return E_INVALIDARG;
    if (VIEW(self)->gone) return BROWSER_GONE;
    const int id = ++VIEW(self)->document_scripts;
    Line* line = log_begin("document-script");
    log_int(line, "id", id);
    log_wstr(line, "text", script);
    log_end(line);
    ScriptAdded* added = calloc(1, sizeof(ScriptAdded));
    added->handler = handler;
    added->web_view = VIEW(self);
    added->id = id;
    /* Keeps the view alive until script_added runs, which releases it. */
    object_add_ref(self);
    if (handler != NULL) ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler_AddRef(handler);
    timer_task(SCRIPT_COMPLETION_MS, script_added, added);
    return S_OK;
}

/* Only logs whether an id was given; the script stays in effect. */
static HRESULT STDMETHODCALLTYPE web_view_RemoveScriptToExecuteOnDocumentCreated(ICoreWebView2_2* self, LPCWSTR id) {
    (void)self;
    log_note("document-script-removed", "id", id != NULL ? "given" : "none");
    return S_OK;
}

/* wx runs a script as (function () { try { var res = eval("SCRIPT"); ...; the log shows the
 * program's own SCRIPT, unescaped again. */
static char* unwrap_script(const wchar_t* code) {
    static const wchar_t prefix[] = L"(function () { try { var res = eval(\"";
    const size_t prefix_length = wcslen(prefix);
    if (wcsncmp(code, prefix, prefix_length) != 0) return utf8_of(code);
    /* The decoded text is never longer than the code, so a buffer the length of the code is
       enough. */
    wchar_t* plain = calloc(wcslen(code) + 1, sizeof(wchar_t));
    size_t length = 0;
    for (const wchar_t* c = code + prefix_length; *c != L'\0' && *c != L'"'; ++c) {
        /* A backslash that is the last character is kept as it is. */
        if (*c != L'\\' || c[1] == L'\0') {
            plain[length++] = *c;
            continue;
        }
        switch (*++c) {
        case L'n': plain[length++] = L'\n'; break;
        case L'r': plain[length++] = L'\r'; break;
        case L'v': plain[length++] = L'\v'; break;
        case L't': plain[length++] = L'\t'; break;
        case L'b': plain[length++] = L'\b'; break;
        case L'f': plain[length++] = L'\f'; break;
        default: plain[length++] = *c;
        }
    }
    char* text = utf8_of(plain);
    free(plain);
    return text;
}

/* One ExecuteScript completion waiting to be delivered, with the handler reference taken at the
   call. */
typedef struct {
    ICoreWebView2ExecuteScriptCompletedHandler* handler;
} ScriptRun;

static BOOL renderer_hung;
/* Grown with realloc for each run held while the renderer is hung. */
static ScriptRun** held_runs; /* the scripts a hung renderer has not run yet */
static int held_count;

static void script_done(void* pointer);

void browser_renderer_hangs(void) { renderer_hung = TRUE; }

/* Posts every held run in the order it was held, then empties the list while keeping its
   allocation for reuse. */
void browser_renderer_answers(void) {
    renderer_hung = FALSE;
    for (int i = 0; i < held_count; ++i) post_task(script_done, held_runs[i]);
    held_count = 0;
}

static void script_done(void* pointer) {
    ScriptRun* run = pointer;
    /* What wx's wrapper returns for a script whose value is undefined, as JSON. */
    ICoreWebView2ExecuteScriptCompletedHandler_Invoke(run->handler, S_OK, L"\"undefined\"");
    /* Drops the reference ExecuteScript took, then frees the run. */
    ICoreWebView2ExecuteScriptCompletedHandler_Release(run->handler);
    free(run);
}

/* Logs the program's script and tells script_script_ran at once, before returning. A completion is
   queued only when there is a handler, and it is held back while the renderer is hung. */
static HRESULT STDMETHODCALLTYPE web_view_ExecuteScript(ICoreWebView2_2* self, LPCWSTR code,
                                                        ICoreWebView2ExecuteScriptCompletedHandler* handler) {
    if (code == NULL) return E_INVALIDARG;
    if (VIEW(self)->gone) return BROWSER_GONE;
    char* text = unwrap_script(code);
    log_note("script", "text", text);
    script_script_ran(text);
    free(text);
    if (handler != NULL) {
        ScriptRun* run = calloc(1, sizeof(ScriptRun));
        run->handler = handler;
        ICoreWebView2ExecuteScriptCompletedHandler_AddRef(handler);
        if (renderer_hung) {
            held_runs = realloc(held_runs, sizeof(ScriptRun*) * (size_t)(held_count + 1));
            held_runs[held_count++] = run;
        } else {
            post_task(script_done, run);
        }
    }
    return S_OK;
}

/* Appends the filter even if an identical one exists, so the same resource may match twice. Any
   context value is accepted. */
static HRESULT STDMETHODCALLTYPE web_view_AddWebResourceRequestedFilter(ICoreWebView2_2* self, const LPCWSTR uri,
                                                                        const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    if (uri == NULL) return E_INVALIDARG;
    WebView* view = VIEW(self);
    view->filters = realloc(view->filters, sizeof(Filter) * (size_t)(view->filter_count + 1));
    view->filters[view->filter_count].pattern = wide_dup(uri);
    view->filters[view->filter_count++].context = context;
    Line* line = log_begin("filter-added");
    log_wstr(line, "uri", uri);
    log_int(line, "context", context);
    log_end(line);
    return S_OK;
}

/* Removes the first filter whose pattern matches exactly, with case, and whose context is the
   same. A NULL uri or no match gives E_INVALIDARG. */
static HRESULT STDMETHODCALLTYPE web_view_RemoveWebResourceRequestedFilter(
    ICoreWebView2_2* self, const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    WebView* view = VIEW(self);
    for (int i = 0; uri != NULL && i < view->filter_count; ++i)
        if (wcscmp(view->filters[i].pattern, uri) == 0 && view->filters[i].context == context) {
            free(view->filters[i].pattern);
            view->filters[i] = view->filters[--view->filter_count];
            return S_OK;
        }
    return E_INVALIDARG;
}

static HRESULT STDMETHODCALLTYPE web_view_get_Environment(ICoreWebView2_2* self, ICoreWebView2Environment** environment) {
    if (environment == NULL) return E_POINTER;
    /* The caller gets its own reference to the environment. */
    object_add_ref(VIEW(self)->environment);
    *environment = (ICoreWebView2Environment*)VIEW(self)->environment;
    return S_OK;
}

/* Of the web view's events, only NavigationStarting, ContentLoading, SourceChanged,
   NavigationCompleted, WebMessageReceived, WebResourceRequested, DOMContentLoaded and
   ProcessFailed are ever fired here. */
EVENT(web_view, ICoreWebView2_2, NavigationStarting)
EVENT(web_view, ICoreWebView2_2, ContentLoading)
EVENT(web_view, ICoreWebView2_2, SourceChanged)
EVENT(web_view, ICoreWebView2_2, HistoryChanged)
EVENT(web_view, ICoreWebView2_2, NavigationCompleted)
EVENT_AS(web_view, ICoreWebView2_2, FrameNavigationStarting, NavigationStarting)
EVENT_AS(web_view, ICoreWebView2_2, FrameNavigationCompleted, NavigationCompleted)
EVENT(web_view, ICoreWebView2_2, ScriptDialogOpening)
EVENT(web_view, ICoreWebView2_2, PermissionRequested)
EVENT(web_view, ICoreWebView2_2, ProcessFailed)
EVENT(web_view, ICoreWebView2_2, WebMessageReceived)
EVENT(web_view, ICoreWebView2_2, NewWindowRequested)
EVENT(web_view, ICoreWebView2_2, DocumentTitleChanged)
EVENT(web_view, ICoreWebView2_2, ContainsFullScreenElementChanged)
EVENT(web_view, ICoreWebView2_2, WebResourceRequested)
EVENT(web_view, ICoreWebView2_2, WindowCloseRequested)
EVENT(web_view, ICoreWebView2_2, WebResourceResponseReceived)
EVENT(web_view, ICoreWebView2_2, DOMContentLoaded)

/* ---- start-up ------------------------------------------------------------------------------- */

static void fill_vtables(void) {
    /* Runs once, however many environments are created, since the flag stays set. */
    static BOOL filled;
    if (filled) return;
    filled = TRUE;

    /* Each table is first passed to VTABLE_FILL with its interface name. The assignments after it
       set the methods carried out here. */
    VTABLE_FILL(environment_vtbl, "ICoreWebView2Environment");
    environment_vtbl.CreateCoreWebView2Controller = environment_CreateCoreWebView2Controller;
    environment_vtbl.CreateWebResourceResponse = environment_CreateWebResourceResponse;
    environment_vtbl.get_BrowserVersionString = environment_get_BrowserVersionString;
    HOOK_EVENT(environment_vtbl, environment, NewBrowserVersionAvailable);

    VTABLE_FILL(controller_vtbl, "ICoreWebView2Controller2");
    controller_vtbl.get_IsVisible = controller_get_IsVisible;
    controller_vtbl.put_IsVisible = controller_put_IsVisible;
    controller_vtbl.get_Bounds = controller_get_Bounds;
    controller_vtbl.put_Bounds = controller_put_Bounds;
    controller_vtbl.get_ZoomFactor = controller_get_ZoomFactor;
    controller_vtbl.put_ZoomFactor = controller_put_ZoomFactor;
    controller_vtbl.MoveFocus = controller_MoveFocus;
    controller_vtbl.get_ParentWindow = controller_get_ParentWindow;
    controller_vtbl.NotifyParentWindowPositionChanged = controller_NotifyParentWindowPositionChanged;
    controller_vtbl.Close = controller_Close;
    controller_vtbl.get_CoreWebView2 = controller_get_CoreWebView2;
    controller_vtbl.put_DefaultBackgroundColor = controller_put_DefaultBackgroundColor;
    HOOK_EVENT(controller_vtbl, controller, ZoomFactorChanged);
    HOOK_EVENT(controller_vtbl, controller, MoveFocusRequested);
    HOOK_EVENT(controller_vtbl, controller, GotFocus);
    HOOK_EVENT(controller_vtbl, controller, LostFocus);
    HOOK_EVENT(controller_vtbl, controller, AcceleratorKeyPressed);

    VTABLE_FILL(web_view_vtbl, "ICoreWebView2_2");
    web_view_vtbl.get_Settings = web_view_get_Settings;
    web_view_vtbl.get_Source = web_view_get_Source;
    web_view_vtbl.get_DocumentTitle = web_view_get_DocumentTitle;
    web_view_vtbl.Navigate = web_view_Navigate;
    web_view_vtbl.Reload = web_view_Reload;
    web_view_vtbl.Stop = web_view_Stop;
    web_view_vtbl.AddScriptToExecuteOnDocumentCreated = web_view_AddScriptToExecuteOnDocumentCreated;
    web_view_vtbl.RemoveScriptToExecuteOnDocumentCreated = web_view_RemoveScriptToExecuteOnDocumentCreated;
    web_view_vtbl.ExecuteScript = web_view_ExecuteScript;
    web_view_vtbl.AddWebResourceRequestedFilter = web_view_AddWebResourceRequestedFilter;
    web_view_vtbl.RemoveWebResourceRequestedFilter = web_view_RemoveWebResourceRequestedFilter;
    web_view_vtbl.get_Environment = web_view_get_Environment;
    HOOK_EVENT(web_view_vtbl, web_view, NavigationStarting);
    HOOK_EVENT(web_view_vtbl, web_view, ContentLoading);
    HOOK_EVENT(web_view_vtbl, web_view, SourceChanged);
    HOOK_EVENT(web_view_vtbl, web_view, HistoryChanged);
    HOOK_EVENT(web_view_vtbl, web_view, NavigationCompleted);
    HOOK_EVENT(web_view_vtbl, web_view, FrameNavigationStarting);
    HOOK_EVENT(web_view_vtbl, web_view, FrameNavigationCompleted);
    HOOK_EVENT(web_view_vtbl, web_view, ScriptDialogOpening);
    HOOK_EVENT(web_view_vtbl, web_view, PermissionRequested);
    HOOK_EVENT(web_view_vtbl, web_view, ProcessFailed);
    HOOK_EVENT(web_view_vtbl, web_view, WebMessageReceived);
    HOOK_EVENT(web_view_vtbl, web_view, NewWindowRequested);
    HOOK_EVENT(web_view_vtbl, web_view, DocumentTitleChanged);
    HOOK_EVENT(web_view_vtbl, web_view, ContainsFullScreenElementChanged);
    HOOK_EVENT(web_view_vtbl, web_view, WebResourceRequested);
    HOOK_EVENT(web_view_vtbl, web_view, WindowCloseRequested);
    HOOK_EVENT(web_view_vtbl, web_view, WebResourceResponseReceived);
    HOOK_EVENT(web_view_vtbl, web_view, DOMContentLoaded);

    VTABLE_FILL(settings_vtbl, "ICoreWebView2Settings5");
    HOOK_SETTING(IsScriptEnabled);
    HOOK_SETTING(IsWebMessageEnabled);
    HOOK_SETTING(AreDefaultScriptDialogsEnabled);
    HOOK_SETTING(IsStatusBarEnabled);
    HOOK_SETTING(AreDevToolsEnabled);
    HOOK_SETTING(AreDefaultContextMenusEnabled);
    HOOK_SETTING(AreHostObjectsAllowed);
    HOOK_SETTING(IsZoomControlEnabled);
    HOOK_SETTING(IsBuiltInErrorPageEnabled);
    HOOK_SETTING(AreBrowserAcceleratorKeysEnabled);
    HOOK_SETTING(IsPasswordAutosaveEnabled);
    HOOK_SETTING(IsGeneralAutofillEnabled);
    HOOK_SETTING(IsPinchZoomEnabled);

    VTABLE_FILL(request_headers_vtbl, "ICoreWebView2HttpRequestHeaders");
    request_headers_vtbl.GetHeader = request_headers_GetHeader;
    request_headers_vtbl.Contains = request_headers_Contains;
    VTABLE_FILL(response_headers_vtbl, "ICoreWebView2HttpResponseHeaders");
    response_headers_vtbl.AppendHeader = response_headers_AppendHeader;
    response_headers_vtbl.Contains = response_headers_Contains;
    response_headers_vtbl.GetHeader = response_headers_GetHeader;

    VTABLE_FILL(request_vtbl, "ICoreWebView2WebResourceRequest");
    request_vtbl.get_Uri = request_get_Uri;
    request_vtbl.get_Method = request_get_Method;
    request_vtbl.get_Content = request_get_Content;
    request_vtbl.get_Headers = request_get_Headers;
    VTABLE_FILL(response_vtbl, "ICoreWebView2WebResourceResponse");
    response_vtbl.get_Headers = response_get_Headers;
    response_vtbl.get_StatusCode = response_get_StatusCode;
    response_vtbl.put_StatusCode = response_put_StatusCode;
    response_vtbl.put_Content = response_put_Content;

    VTABLE_FILL(navigation_starting_vtbl, "ICoreWebView2NavigationStartingEventArgs");
    navigation_starting_vtbl.get_Uri = NavigationStartingEventArgs_get_Uri;
    navigation_starting_vtbl.get_IsUserInitiated = NavigationStartingEventArgs_get_IsUserInitiated;
    navigation_starting_vtbl.get_IsRedirected = NavigationStartingEventArgs_get_IsRedirected;
    navigation_starting_vtbl.get_Cancel = NavigationStartingEventArgs_get_Cancel;
    navigation_starting_vtbl.put_Cancel = NavigationStartingEventArgs_put_Cancel;
    navigation_starting_vtbl.get_NavigationId = NavigationStartingEventArgs_get_NavigationId;
    VTABLE_FILL(content_loading_vtbl, "ICoreWebView2ContentLoadingEventArgs");
    content_loading_vtbl.get_IsErrorPage = ContentLoadingEventArgs_get_IsErrorPage;
    content_loading_vtbl.get_NavigationId = ContentLoadingEventArgs_get_NavigationId;
    VTABLE_FILL(source_changed_vtbl, "ICoreWebView2SourceChangedEventArgs");
    source_changed_vtbl.get_IsNewDocument = SourceChangedEventArgs_get_IsNewDocument;
    VTABLE_FILL(dom_content_loaded_vtbl, "ICoreWebView2DOMContentLoadedEventArgs");
    dom_content_loaded_vtbl.get_NavigationId = DOMContentLoadedEventArgs_get_NavigationId;
    VTABLE_FILL(navigation_completed_vtbl, "ICoreWebView2NavigationCompletedEventArgs");
    navigation_completed_vtbl.get_IsSuccess = NavigationCompletedEventArgs_get_IsSuccess;
    navigation_completed_vtbl.get_WebErrorStatus = NavigationCompletedEventArgs_get_WebErrorStatus;
    navigation_completed_vtbl.get_NavigationId = NavigationCompletedEventArgs_get_NavigationId;
    VTABLE_FILL(web_message_vtbl, "ICoreWebView2WebMessageReceivedEventArgs");
    web_message_vtbl.get_Source = WebMessageReceivedEventArgs_get_Source;
    web_message_vtbl.get_WebMessageAsJson = WebMessageReceivedEventArgs_get_WebMessageAsJson;
    web_message_vtbl.TryGetWebMessageAsString = WebMessageReceivedEventArgs_TryGetWebMessageAsString;
    VTABLE_FILL(resource_requested_vtbl, "ICoreWebView2WebResourceRequestedEventArgs");
    resource_requested_vtbl.get_Request = WebResourceRequestedEventArgs_get_Request;
    resource_requested_vtbl.get_Response = WebResourceRequestedEventArgs_get_Response;
    resource_requested_vtbl.put_Response = WebResourceRequestedEventArgs_put_Response;
    resource_requested_vtbl.get_ResourceContext = WebResourceRequestedEventArgs_get_ResourceContext;
    VTABLE_FILL(process_failed_vtbl, "ICoreWebView2ProcessFailedEventArgs2");
    process_failed_vtbl.get_ProcessFailedKind = ProcessFailedEventArgs2_get_ProcessFailedKind;
    process_failed_vtbl.get_Reason = ProcessFailedEventArgs2_get_Reason;
    process_failed_vtbl.get_ExitCode = ProcessFailedEventArgs2_get_ExitCode;
    process_failed_vtbl.get_ProcessDescription = ProcessFailedEventArgs2_get_ProcessDescription;
}

/* Each environment is a new bare Object without a destroy callback. The release after Invoke drops
   this function's own reference, so the environment lives on only through references the program
   or web views hold. */
static void environment_created(void* handler_pointer) {
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler = handler_pointer;
    Object* environment = object_new(sizeof(Object), &environment_vtbl, environment_iids, NULL);
    Line* line = log_begin("environment-completed");
    log_hresult(line, "result", S_OK);
    log_end(line);
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Invoke(handler, S_OK,
                                                                      (ICoreWebView2Environment*)environment);
    object_release(environment);
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Release(handler);
}

/* Zero means the environment completes from a posted message; any other value delays it by that
   many milliseconds on a timer. */
static UINT environment_delay_ms;
void browser_delay_environments(UINT milliseconds) { environment_delay_ms = milliseconds; }

/* The vtables are filled before anything can be made. The call always returns S_OK, and the
   handler is kept until environment_created releases it. */
HRESULT create_environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    fill_vtables();
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_AddRef(handler);
    if (environment_delay_ms > 0) timer_task(environment_delay_ms, environment_created, handler);
    else post_task(environment_created, handler);
    return S_OK;
}

/* ---- what the script plays --------------------------------------------------------------- */

static BOOL wildcard_match(const wchar_t* pattern, const wchar_t* text) {
    /* An empty pattern matches only empty text. '*' first tries matching nothing, then swallowing
       one more character. For example "*.png" matches "a.PNG", since letters compare lowered. */
    if (*pattern == L'\0') return *text == L'\0';
    if (*pattern == L'*') return wildcard_match(pattern + 1, text) || (*text != L'\0' && wildcard_match(pattern, text + 1));
    return *text != L'\0' && towlower(*pattern) == towlower(*text) && wildcard_match(pattern + 1, text + 1);
}

static COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_of(const wchar_t* uri) {
    const wchar_t* dot = wcsrchr(uri, L'.');
    if (dot == NULL) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
    if (_wcsicmp(dot, L".js") == 0) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT;
    if (_wcsicmp(dot, L".css") == 0) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET;
    if (_wcsicmp(dot, L".png") == 0) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE;
    if (_wcsicmp(dot, L".html") == 0) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
}

/* Reads a response's whole body; writes it to `body_path` when one is given. */
static long long read_body(IStream* content, const char* body_path) {
    FILE* out = NULL;
    if (body_path != NULL) {
        wchar_t* path = wide_of(body_path);
        out = _wfopen(path, L"wb");
        free(path);
    }
    long long total = 0;
    char buffer[65536];
    ULONG got = 0;
    /* Reads in 64 KiB chunks. A NULL stream gives a total of 0. */
    while (content != NULL && SUCCEEDED(IStream_Read(content, buffer, sizeof buffer, &got)) && got > 0) {
        if (out != NULL) fwrite(buffer, 1, got, out);
        total += got;
    }
    if (out != NULL) fclose(out);
    return total;
}

/* Asks the program for `uri` as the page would: only when a filter covers it (or, `unfiltered`,
 * whatever the filters say), through the WebResourceRequested handlers; the answer is logged
 * (and its body kept when asked). */
static void request_resource(const wchar_t* uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context, const char* body_path,
                             BOOL unfiltered) {
    Line* line = log_begin("response");
    log_wstr(line, "uri", uri);
    BOOL filtered = unfiltered;
    for (int i = 0; i < web_view->filter_count && !filtered; ++i)
        filtered = wildcard_match(web_view->filters[i].pattern, uri) &&
                   (web_view->filters[i].context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL ||
                    web_view->filters[i].context == context);
    log_bool(line, "filtered", filtered);
    if (!filtered) {
        log_end(line);
        return;
    }
    Args* args = args_new(&resource_requested_vtbl, resource_requested_iids);
    args->context = context;
    args->request = object_new(sizeof(Request), &request_vtbl, request_iids, request_destroy);
    args->request->uri = wide_dup(uri);
    args->request->headers = headers_new(&request_headers_vtbl, request_headers_iids);
    /* Handlers may each put a response; only the one in place when the last handler returns is
       read. */
    fire("WebResourceRequested", web_view, args);
    Response* response = args->response;
    log_bool(line, "answered", response != NULL);
    if (response != NULL) {
        log_int(line, "status", response->status);
        log_wstr(line, "reason", response->reason);
        /* Content-Type is found without regard to case. An absent one is logged as an empty
           string. */
        const int type = headers_find(response->headers, L"Content-Type");
        log_wstr(line, "content_type", type >= 0 ? response->headers->values[type] : L"");
        log_int(line, "bytes", read_body(response->content, body_path));
    }
    log_end(line);
    /* Releasing the args also releases the request and whatever response was put. */
    object_release(args);
}

/* Starts the navigation, lets WebResourceRequested handlers answer the document if a filter covers
   it, then commits whatever the answer. DOMContentLoaded and NavigationCompleted come only from
   their own browser_ calls. navigations_asked is untouched, so a pending blank load still runs. */
void browser_navigation_start(const wchar_t* uri, BOOL reload) {
    if (web_view == NULL) return;
    Line* line = log_begin("navigation-played");
    log_wstr(line, "uri", uri);
    log_bool(line, "reload", reload);
    log_end(line);
    if (!start_document(uri)) return;
    request_resource(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, NULL, FALSE);
    commit_document(uri);
}

void browser_request(const wchar_t* uri, const char* body_path, BOOL unfiltered) {
    /* The context comes from the URI's ending, as context_of decides it. */
    if (web_view != NULL) request_resource(uri, context_of(uri), body_path, unfiltered);
}

/* Windows asks the program's top-level window whether the session may end, as at log-off;
 * when `cancelled`, it then tells the window that the session goes on, as when another program
 * holds the end up and its user presses Cancel. */
void browser_end_session(BOOL cancelled) {
    /* Does nothing but log when there is no web view or parent. */
    HWND window = web_view != NULL ? web_view->parent : NULL;
    if (window != NULL) window = GetAncestor(window, GA_ROOT);
    Line* line = log_begin("end-session");
    log_bool(line, "window", window != NULL);
    log_bool(line, "cancelled", cancelled);
    if (window != NULL) {
        /* ENDSESSION_LOGOFF as lParam. A nonzero answer means the window lets the session end. */
        const LRESULT may_end = SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        log_bool(line, "may_end", may_end != 0);
        /* wParam FALSE tells the window that the session is not ending after all. */
        if (cancelled) SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    }
    log_end(line);
}

/* The JSON string literal WebView2 hands over for a posted string: Chromium's escaping
 * (\" \\ \b \f \n \r \t, other controls and < as \uXXXX, U+2028 and U+2029 escaped, the rest
 * as it is); with `ascii_only` every other non-ASCII unit is escaped too, surrogates one by one. */
static wchar_t* json_string_of(const wchar_t* text, BOOL ascii_only) {
    wchar_t* out = calloc(wcslen(text) * 6 + 3, sizeof(wchar_t));
    size_t length = 0;
    out[length++] = L'"';
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        const wchar_t* named = NULL;
        switch (*c) {
        case L'"': named = L"\\\""; break;
        case L'\\': named = L"\\\\"; break;
        case L'\b': named = L"\\b"; break;
        case L'\f': named = L"\\f"; break;
        case L'\n': named = L"\\n"; break;
        case L'\r': named = L"\\r"; break;
        case L'\t': named = L"\\t"; break;
        default: break;
        }
        if (named != NULL) {
            wcscpy(out + length, named);
            length += wcslen(named);
        } else if (*c < 0x20 || *c == L'<' || *c == 0x2028 || *c == 0x2029 || (ascii_only && *c > 0x7e)) {
            /* A limit of 7 fits the six characters of one escape and its terminator. */
            length += (size_t)swprintf(out + length, 7, L"\\u%04X", (unsigned)*c);
        } else {
            out[length++] = *c;
        }
    }
    /* calloc zeroed the buffer, so the string is already terminated after the closing quote. */
    out[length++] = L'"';
    return out;
}

void browser_message(const char* text, BOOL ascii_only) {
    if (web_view == NULL) return;
    Args* args = args_new(&web_message_vtbl, web_message_iids);
    /* The message's source is the web view's current document, copied. */
    args->uri = wide_dup(web_view->source);
    args->text = wide_of(text);
    /* The args keep both forms: the plain text for TryGetWebMessageAsString and the JSON for
       WebMessageAsJson. */
    args->json = json_string_of(args->text, ascii_only);
    Line* line = log_begin("message");
    log_wstr(line, "json", args->json);
    log_int(line, "handlers", fire("WebMessageReceived", web_view, args));
    log_end(line);
    object_release(args);
}

void browser_dom_content_loaded(void) {
    /* Fires DOMContentLoaded with the current navigation id; without a web view it does nothing. */
    if (web_view == NULL) return;
    Args* args = args_new(&dom_content_loaded_vtbl, dom_content_loaded_iids);
    fire("DOMContentLoaded", web_view, args);
    object_release(args);
}

void browser_navigation_completed(void) {
    if (web_view != NULL) fire_navigation_completed(TRUE, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN);
}

/* Returns FALSE only for an unknown kind name. Without a web view it returns TRUE and fires
   nothing. The browser-process-exited kind marks the view gone before its handlers run, so calls
   they make back are already refused. */
BOOL browser_process_failed(const char* kind) {
    static const struct {
        const char* name;
        COREWEBVIEW2_PROCESS_FAILED_KIND kind;
        COREWEBVIEW2_PROCESS_FAILED_REASON reason;
        int exit_code;
    } kinds[] = {
        {"render-process-exited", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, (int)0xC0000005},
        {"render-process-unresponsive", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
         COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE, 0},
        {"browser-process-exited", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
         COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, (int)0xC0000005},
    };
    if (web_view == NULL) return TRUE;
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; ++i) {
        if (strcmp(kinds[i].name, kind) != 0) continue;
        /* Only the browser process kind sets gone; the render process kinds leave the view
           working. */
        if (kinds[i].kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) web_view->gone = TRUE;
        Args* args = args_new(&process_failed_vtbl, process_failed_iids);
        args->status = kinds[i].kind;
        args->reason = kinds[i].reason;
        args->exit_code = kinds[i].exit_code;
        Line* line = log_begin("process-failed");
        log_str(line, "kind", kind);
        log_int(line, "handlers", fire("ProcessFailed", web_view, args));
        log_end(line);
        object_release(args);
        return TRUE;
    }
    return FALSE;
}
