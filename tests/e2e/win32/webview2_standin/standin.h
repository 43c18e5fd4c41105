/* A stand-in for WebView2Loader.dll and the browser behind it, for the Windows program's tests
 * under Wine, where no WebView2 runtime exists. It speaks the SDK's own interfaces (the C form
 * of WebView2.h), plays the part a test script gives it and logs what the program does.
 * Everything runs on the thread that asked for the environment: the program's UI thread. */
#ifndef STANDIN_H
#define STANDIN_H

#define COBJMACROS
#include <windows.h>
#include <WebView2.h>

#include <stddef.h>

/* ---- COM objects with C vtables ---------------------------------------------------------
 * Every object starts with its interface pointer. A vtable is first filled whole with stubs
 * that log the call and return E_NOTIMPL, then the methods the stand-in plays are set by name,
 * so the compiler checks each against the SDK's declaration. */
typedef void (*Slot)(void);

typedef struct Object {
    const void* vtbl;
    LONG refs;
    const IID* const* iids; /* what QueryInterface answers, besides IUnknown; NULL-ended */
    void (*destroy)(struct Object* self);
} Object;

void vtable_fill(void* vtbl, size_t size, const char* name);
#define VTABLE_FILL(vtbl, name) vtable_fill(&(vtbl), sizeof(vtbl), (name))
void* object_new(size_t size, const void* vtbl, const IID* const* iids, void (*destroy)(Object*));
ULONG object_add_ref(void* self);
ULONG object_release(void* self);

/* ---- strings ------------------------------------------------------------------------------ */
char* utf8_of(const wchar_t* text);     /* malloc'd; "" for NULL */
wchar_t* wide_of(const char* utf8);     /* malloc'd */
wchar_t* wide_dup(const wchar_t* text); /* malloc'd; "" for NULL */
wchar_t* co_task_dup(const wchar_t* text);

/* ---- the log: one JSON object a line ({"event": NAME, ...}), flushed at once --------------- */
typedef struct Line Line;
Line* log_begin(const char* event);
void log_str(Line* line, const char* key, const char* utf8);
void log_wstr(Line* line, const char* key, const wchar_t* text);
void log_int(Line* line, const char* key, long long value);
void log_bool(Line* line, const char* key, BOOL value);
void log_hresult(Line* line, const char* key, HRESULT value);
void log_end(Line* line);
void log_note(const char* event, const char* key, const char* utf8);

/* ---- the UI thread's work: posted messages and timers ------------------------------------- */
typedef void (*Task)(void* arg);
void post_task(Task task, void* arg);
void timer_task(UINT milliseconds, Task task, void* arg); /* a thread timer (TIMERPROC), one-shot */

/* ---- the browser (browser.c) ---------------------------------------------------------------- */
HRESULT create_environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
void browser_wait_controller_forever(void);
void browser_abort_controller_when_destroyed(void); /* E_ABORT, inside its parent's DestroyWindow */
void browser_fail_controller(void);
void browser_fail_document_scripts(void);          /* their completions report E_FAIL */
void browser_delay_environments(UINT milliseconds); /* environments from now on complete this late */

/* What the script acts on: the one web view the program made. */
void browser_navigation_start(const wchar_t* uri, BOOL reload);
void browser_request(const wchar_t* uri, const char* body_path, BOOL unfiltered);
void browser_end_session(BOOL cancelled);
void browser_message(const char* text, BOOL ascii_only);
void browser_dom_content_loaded(void);
void browser_navigation_completed(void);
BOOL browser_process_failed(const char* kind);
/* A renderer that does not answer runs no script: the completions of scripts the program runs
 * meanwhile wait until it answers again. */
void browser_renderer_hangs(void);
void browser_renderer_answers(void);

/* ---- the script (loader.c) -------------------------------------------------------------------- */
void script_navigation_requested(const wchar_t* uri, BOOL reload);
void script_script_ran(const char* text);
void script_start(void); /* once the program has its web view */

#endif
