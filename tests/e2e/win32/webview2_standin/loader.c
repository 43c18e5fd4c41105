/* The loader's exports, the log, the UI thread's tasks and the script that a test gives
 * (README.md beside this file). */
#include "standin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- strings ---------------------------------------------------------------------------- */

char* utf8_of(const wchar_t* text) {
    if (text == NULL) text = L"";
    /* With -1 as the length, the measuring call counts the terminator too, so a successful `size`
       is never 0; for L"é" it is 3 bytes: two for é and one for the NUL. */
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    /* A failed measure (size 0) still yields a one-byte buffer holding "", so the caller always
       gets a string it can log and must free. */
    char* out = malloc(size > 0 ? (size_t)size : 1);
    out[0] = '\0';
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL);
    return out;
}

wchar_t* wide_of(const char* utf8) {
    /* This works like utf8_of in the other direction: it measures with -1, so the terminator is
       counted, then converts into that many wchar_t. */
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
    wchar_t* out = malloc(sizeof(wchar_t) * (size > 0 ? (size_t)size : 1));
    out[0] = L'\0';
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out, size);
    return out;
}

wchar_t* wide_dup(const wchar_t* text) {
    if (text == NULL) text = L"";
    /* The byte count includes the terminator, so memcpy copies it as well; L"abc" takes 4 wchar_t,
       which is 8 bytes on Windows. */
    const size_t size = (wcslen(text) + 1) * sizeof(wchar_t);
    return memcpy(malloc(size), text, size);
}

wchar_t* co_task_dup(const wchar_t* text) {
    const size_t size = (wcslen(text) + 1) * sizeof(wchar_t);
    /* CoTaskMemAlloc is used because a string handed out through a COM out parameter is freed by
       the caller with CoTaskMemFree. On allocation failure the function returns NULL. */
    wchar_t* out = CoTaskMemAlloc(size);
    return out == NULL ? NULL : memcpy(out, text, size);
}

/* ---- the log ------------------------------------------------------------------------------ */

static FILE* log_file;

/* One log line under construction. `length` excludes the NUL, while `capacity` is the size of the
   allocation, which has room for it. */
struct Line {
    char* text;
    size_t length, capacity;
};

static void line_append(Line* line, const char* text, size_t length) {
    /* The buffer grows to twice what is needed, so many small appends cost few reallocs. For
       example, at length 10, adding 5 bytes needs 16, so the capacity becomes 32. A fresh calloc'd
       Line has text NULL and capacity 0, so the first realloc acts as malloc. */
    if (line->length + length + 1 > line->capacity) {
        line->capacity = (line->length + length + 1) * 2;
        line->text = realloc(line->text, line->capacity);
    }
    memcpy(line->text + line->length, text, length);
    line->length += length;
    line->text[line->length] = '\0';
}

static void line_add(Line* line, const char* text) { line_append(line, text, strlen(text)); }

static void line_json_string(Line* line, const char* utf8) {
    line_add(line, "\"");
    for (const unsigned char* c = (const unsigned char*)utf8; *c != '\0'; ++c) {
        char escaped[8];
        if (*c == '"' || *c == '\\') {
            escaped[0] = '\\';
            escaped[1] = (char)*c;
            line_append(line, escaped, 2);
        } else if (*c < 0x20) {
            snprintf(escaped, sizeof escaped, "\\u%04x", *c);
            line_add(line, escaped);
        } else {
            line_append(line, (const char*)c, 1);
        }
    }
    line_add(line, "\"");
}

/* Each line carries its time: milliseconds since the stand-in was loaded. */
static ULONGLONG loaded_at;

/* Each line opens with "event" and "ms", and the log_* calls append ,"key":value after them. Every
   log_begin must be matched by exactly one log_end, which writes the line and frees it. */
Line* log_begin(const char* event) {
    Line* line = calloc(1, sizeof(Line));
    line_add(line, "{\"event\":");
    line_json_string(line, event);
    char ms[48];
    /* The time is relative to loaded_at, which load_script sets. Before that, loaded_at is 0, so
       the value is the raw tick count. */
    snprintf(ms, sizeof ms, ",\"ms\":%llu", GetTickCount64() - loaded_at);
    line_add(line, ms);
    return line;
}

static void line_key(Line* line, const char* key) {
    /* A leading comma is always right here, because log_begin has already written the first field. */
    line_add(line, ",");
    line_json_string(line, key);
    line_add(line, ":");
}

void log_str(Line* line, const char* key, const char* utf8) {
    line_key(line, key);
    line_json_string(line, utf8);
}

void log_wstr(Line* line, const char* key, const wchar_t* text) {
    char* utf8 = utf8_of(text);
    log_str(line, key, utf8);
    free(utf8);
}

void log_int(Line* line, const char* key, long long value) {
    char number[32];
    snprintf(number, sizeof number, "%lld", value);
    line_key(line, key);
    line_add(line, number);
}

void log_bool(Line* line, const char* key, BOOL value) {
    line_key(line, key);
    line_add(line, value ? "true" : "false");
}

void log_hresult(Line* line, const char* key, HRESULT value) {
    char number[16];
    /* The HRESULT is logged as a string of eight hex digits, so E_ACCESSDENIED appears as
       "0x80070005". */
    snprintf(number, sizeof number, "0x%08lx", (unsigned long)value);
    log_str(line, key, number);
}

void log_end(Line* line) {
    line_add(line, "}\n");
    /* The line is flushed at once, so a test reading the log during the run sees every finished
       line. With no log file the text is discarded, but the line is still freed. */
    if (log_file != NULL) {
        fwrite(line->text, 1, line->length, log_file);
        fflush(log_file);
    }
    free(line->text);
    free(line);
}

void log_note(const char* event, const char* key, const char* utf8) {
    Line* line = log_begin(event);
    /* With a NULL key, only the event and the time are written. */
    if (key != NULL) log_str(line, key, utf8);
    log_end(line);
}

/* ---- tasks on the UI thread -------------------------------------------------------------- */

#define WM_TASK (WM_APP + 1)
#define WAIT_TIMER 1

static HWND task_window;
static void wait_timed_out(void);

static LRESULT CALLBACK task_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    /* WM_TASK carries the function in wparam and its argument in lparam, as packed by post_task. */
    if (message == WM_TASK) {
        ((Task)wparam)((void*)lparam);
        return 0;
    }
    if (message == WM_TIMER && wparam == WAIT_TIMER) {
        /* Window timers repeat, so WAIT_TIMER is killed before anything else; wait_for and
           stall_tick arm it again when they need another expiry. */
        KillTimer(window, WAIT_TIMER);
        wait_timed_out();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void post_task(Task task, void* arg) {
    /* The message-only window is created on the first post, on the calling thread. From then on,
       every task runs on that thread, in posting order, when its message loop dispatches them. */
    if (task_window == NULL) {
        WNDCLASSW window_class = {0};
        window_class.lpfnWndProc = task_window_proc;
        window_class.hInstance = GetModuleHandleW(NULL);
        window_class.lpszClassName = L"KalvoWebView2StandIn";
        RegisterClassW(&window_class);
        task_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                                      window_class.hInstance, NULL);
    }
    /* The task never runs inside the caller; it runs later, from the program's own message loop. */
    PostMessageW(task_window, WM_TASK, (WPARAM)task, (LPARAM)arg);
}

/* One-shot thread timers, a few at a time. */
static struct {
    /* An id of 0 marks a free slot. */
    UINT_PTR id;
    Task task;
    void* arg;
} pending_timers[32];

static void CALLBACK timer_fired(HWND window, UINT message, UINT_PTR id, DWORD time) {
    (void)window;
    (void)message;
    (void)time;
    /* Thread timers repeat, so this one is killed at once. The slot is freed before the task runs,
       so the task can call timer_task and reuse it. */
    KillTimer(NULL, id);
    for (size_t i = 0; i < sizeof pending_timers / sizeof pending_timers[0]; ++i)
        if (pending_timers[i].id == id) {
            pending_timers[i].id = 0;
            pending_timers[i].task(pending_timers[i].arg);
            return;
        }
}

void timer_task(UINT milliseconds, Task task, void* arg) {
    for (size_t i = 0; i < sizeof pending_timers / sizeof pending_timers[0]; ++i)
        if (pending_timers[i].id == 0) {
            pending_timers[i].task = task;
            pending_timers[i].arg = arg;
            /* A NULL window with id 0 makes SetTimer choose a new id, and timer_fired looks that
               id up. */
            pending_timers[i].id = SetTimer(NULL, 0, milliseconds, timer_fired);
            return;
        }
    /* With all 32 slots busy, the task is not scheduled; it is only logged. */
    log_note("too-many-timers", NULL, NULL);
}

/* ---- the script --------------------------------------------------------------------------- */

typedef struct {
    char* verb;
    char* rest; /* the rest of the line, "" when none */
} Action;

static BOOL script_loaded;
/* This is used when no script can be read; otherwise the script's first meaningful line replaces
   it. */
static char scenario[64] = "succeeds";
static BOOL environments_fail; /* set by `environments-fail`: every environment from then on fails */
static Action* actions;
static int action_count, next_action;

/* At most one wait is active at a time, and run_next does nothing until it is cleared. */
static enum { WAIT_NONE, WAIT_NAVIGATION, WAIT_SCRIPT, WAIT_SLEEP, WAIT_STALL } waiting;
/* Points into the awaiting action's `rest`, which lives as long as `actions`. */
static const char* wait_text;

typedef struct {
    wchar_t* uri;
    BOOL reload;
} Navigation;
static Navigation* navigations; /* asked for by the program, not yet played */
static int navigation_count;

static char** scripts; /* every script the program ran, in order */
/* script_cursor is one past the last script an await-script matched. A later await therefore
   searches only scripts run after that one. */
static int script_count, script_cursor;

static char* read_file(const wchar_t* path) {
    FILE* file = _wfopen(path, L"rb");
    if (file == NULL) return NULL;
    size_t length = 0, capacity = 4096;
    char* text = malloc(capacity);
    size_t got;
    while ((got = fread(text + length, 1, capacity - length - 1, file)) > 0) {
        length += got;
        /* At least one byte is always kept free for the terminator added after the loop. */
        if (capacity - length < 2) text = realloc(text, capacity *= 2);
    }
    fclose(file);
    text[length] = '\0';
    return text;
}

static void load_script(void) {
    /* Both loader exports call this function, so the first call fixes the time origin, opens the
       log for appending and parses the script. Later calls do nothing. */
    if (script_loaded) return;
    script_loaded = TRUE;
    loaded_at = GetTickCount64();
    const wchar_t* log_path = _wgetenv(L"KALVO_WEBVIEW2_STANDIN_LOG");
    if (log_path != NULL && log_path[0] != L'\0') log_file = _wfopen(log_path, L"ab");
    const wchar_t* script_path = _wgetenv(L"KALVO_WEBVIEW2_STANDIN");
    char* text = script_path == NULL ? NULL : read_file(script_path);
    if (text == NULL) {
        log_note("no-script", "scenario", scenario);
        return;
    }
    BOOL first = TRUE;
    for (char* line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        size_t length = strlen(line);
        while (length > 0 && (line[length - 1] == '\r' || line[length - 1] == ' ')) line[--length] = '\0';
        if (length == 0 || line[0] == '#') continue;
        if (first) {
            /* The first line that is neither blank nor a comment names the scenario, truncated to
               63 characters. */
            snprintf(scenario, sizeof scenario, "%s", line);
            first = FALSE;
            continue;
        }
        actions = realloc(actions, sizeof(Action) * (size_t)(action_count + 1));
        char* space = strchr(line, ' ');
        /* The line is split at its first space: "await-script 5 ready()" gives verb "await-script"
           and rest "5 ready()". */
        if (space != NULL) *space = '\0';
        actions[action_count].verb = _strdup(line);
        actions[action_count].rest = _strdup(space != NULL ? space + 1 : "");
        ++action_count;
    }
    free(text);
    Line* line = log_begin("loaded");
    log_str(line, "scenario", scenario);
    log_int(line, "actions", action_count);
    log_end(line);
}

static void run_next(void* unused);

/* The script goes on through a posted run_next rather than a direct call, so it continues only
   after the current callback has returned. */
static void resume(void) {
    if (waiting == WAIT_NONE) return;
    waiting = WAIT_NONE;
    if (task_window != NULL) KillTimer(task_window, WAIT_TIMER);
    post_task(run_next, NULL);
}

static void wait_for(int kind, const char* seconds_text, const char* text) {
    /* atof reads the leading number of `rest`, so "2.5 ready()" waits 2500 ms. Zero, a negative
       value or no number at all means 30 seconds. */
    double seconds = atof(seconds_text);
    if (seconds <= 0) seconds = 30;
    waiting = kind;
    wait_text = text;
    SetTimer(task_window, WAIT_TIMER, (UINT)(seconds * 1000), NULL);
}

/* A renderer that does not answer: WebView2 reports it again and again, at a pace of its own,
 * until it answers. */
static ULONGLONG stall_next_report, stall_end;
static UINT stall_every_ms;

/* This runs once when the stall starts and again on each WAIT_TIMER expiry. For "stall 5 2"
   started at t=0, reports come at 0, 2000 and 4000 ms, and the renderer answers at 5000. */
static void stall_tick(void) {
    const ULONGLONG now = GetTickCount64();
    if (now >= stall_end) {
        log_note("stall-ended", NULL, NULL);
        browser_renderer_answers();
        resume();
        return;
    }
    if (now >= stall_next_report) {
        browser_process_failed("render-process-unresponsive");
        stall_next_report += stall_every_ms;
    }
    const ULONGLONG next = stall_next_report < stall_end ? stall_next_report : stall_end;
    /* The timer is set for at least 1 ms, even when the next moment has already passed. */
    SetTimer(task_window, WAIT_TIMER, (UINT)(next > now ? next - now : 1), NULL);
}

static void wait_timed_out(void) {
    /* A sleep ends normally when its timer fires; only a navigation or script wait counts as a
       timeout. */
    if (waiting == WAIT_SLEEP) {
        resume();
        return;
    }
    if (waiting == WAIT_STALL) {
        stall_tick();
        return;
    }
    Line* line = log_begin("timeout");
    /* run_next has already advanced next_action, so the waiting action is the one before it. */
    log_str(line, "verb", actions[next_action - 1].verb);
    log_str(line, "rest", actions[next_action - 1].rest);
    log_end(line);
    waiting = WAIT_NONE;
    /* No further action runs after this. */
    next_action = action_count; /* the rest of the script depends on what never came */
}

static BOOL find_script(const char* text) {
    for (int i = script_cursor; i < script_count; ++i)
        if (strstr(scripts[i], text) != NULL) {
            script_cursor = i + 1;
            return TRUE;
        }
    return FALSE;
}

static BOOL take_navigation(void) {
    if (navigation_count == 0) return FALSE;
    Navigation navigation = navigations[0];
    /* The count is decremented first, so memmove shifts exactly the entries that remain. */
    memmove(navigations, navigations + 1, sizeof(Navigation) * (size_t)--navigation_count);
    browser_navigation_start(navigation.uri, navigation.reload);
    free(navigation.uri);
    return TRUE;
}

/* The awaited navigation came: it is played, then the script goes on. */
static void play_navigation(void* unused) {
    (void)unused;
    take_navigation();
    post_task(run_next, NULL);
}

/* Plays one action; an action that waits resumes the script itself. */
static void run_next(void* unused) {
    (void)unused;
    /* A run_next posted while a wait is active is ignored; the wait's own resume posts it again. */
    if (waiting != WAIT_NONE) return;
    if (next_action >= action_count) {
        /* Incrementing past the end means "actions-done" is logged only once, however often
           run_next is posted afterwards. */
        if (next_action++ == action_count) log_note("actions-done", NULL, NULL);
        return;
    }
    const Action* action = &actions[next_action++];
    const char* verb = action->verb;
    char* rest = action->rest;
    Line* line = log_begin("action");
    log_str(line, "verb", verb);
    log_str(line, "rest", rest);
    log_end(line);

    /* The waits: SECONDS first, then what is awaited. */
    const char* after_number = strchr(rest, ' ');
    after_number = after_number != NULL ? after_number + 1 : "";
    if (strcmp(verb, "navigation") == 0) {
        /* A navigation already asked for is played at once; otherwise script_navigation_requested
           ends the wait. */
        if (!take_navigation()) {
            wait_for(WAIT_NAVIGATION, rest, NULL);
            return;
        }
    } else if (strcmp(verb, "await-script") == 0) {
        if (!find_script(after_number)) {
            wait_for(WAIT_SCRIPT, rest, after_number);
            return;
        }
    } else if (strcmp(verb, "sleep") == 0) {
        wait_for(WAIT_SLEEP, rest, NULL);
        return;
    } else if (strcmp(verb, "stall") == 0) {
        /* SECONDS [EVERY]: a report at once and every EVERY seconds (2 unless given) until the
         * renderer answers again, SECONDS after the start. */
        const double every = after_number[0] != '\0' ? atof(after_number) : 2;
        /* "stall 6" and "stall 6 0" both report every 2000 ms. */
        stall_every_ms = (UINT)((every > 0 ? every : 2) * 1000);
        stall_next_report = GetTickCount64();
        stall_end = stall_next_report + (ULONGLONG)(atof(rest) * 1000);
        browser_renderer_hangs();
        waiting = WAIT_STALL;
        stall_tick();
        return;
    } else if (strcmp(verb, "request") == 0 || strcmp(verb, "request-unfiltered") == 0) {
        char* path = strchr(rest, ' ');
        /* `rest` is "URI [PATH]". It is cut at the first space only for this call, and the space
           is put back afterwards, leaving the stored action unchanged. */
        if (path != NULL) *path++ = '\0';
        wchar_t* uri = wide_of(rest);
        browser_request(uri, path, strcmp(verb, "request-unfiltered") == 0);
        free(uri);
        if (path != NULL) path[-1] = ' ';
    } else if (strcmp(verb, "message") == 0 || strcmp(verb, "message-ascii") == 0) {
        browser_message(rest, strcmp(verb, "message-ascii") == 0);
    } else if (strcmp(verb, "dom-content-loaded") == 0) {
        browser_dom_content_loaded();
    } else if (strcmp(verb, "navigation-completed") == 0) {
        browser_navigation_completed();
    } else if (strcmp(verb, "environment-delay") == 0) {
        browser_delay_environments((UINT)atoi(rest));
    } else if (strcmp(verb, "environments-fail") == 0) {
        environments_fail = TRUE;
    } else if (strcmp(verb, "end-session") == 0) {
        browser_end_session(strcmp(rest, "cancelled") == 0);
    } else if (strcmp(verb, "process-failed") == 0) {
        /* FALSE means browser_process_failed does not know this kind. */
        if (!browser_process_failed(rest)) log_note("unknown-process-failure", "kind", rest);
    } else {
        log_note("unknown-action", "verb", verb);
    }
    /* Each action that does not wait posts the next one, so the program's own messages can run
       between actions. */
    post_task(run_next, NULL);
}

void script_navigation_requested(const wchar_t* uri, BOOL reload) {
    navigations = realloc(navigations, sizeof(Navigation) * (size_t)(navigation_count + 1));
    /* The URI is copied because the request stays queued until a navigation action plays it. */
    navigations[navigation_count].uri = wide_dup(uri);
    navigations[navigation_count].reload = reload;
    ++navigation_count;
    if (waiting == WAIT_NAVIGATION) {
        waiting = WAIT_NONE;
        KillTimer(task_window, WAIT_TIMER);
        /* The wait ends here, and the navigation is played from a posted task rather than inside
           this call. */
        post_task(play_navigation, NULL);
    }
}

void script_script_ran(const char* text) {
    scripts = realloc(scripts, sizeof(char*) * (size_t)(script_count + 1));
    /* The text is copied, and a pending await-script is checked against every script from the
       cursor onward. */
    scripts[script_count++] = _strdup(text);
    if (waiting == WAIT_SCRIPT && find_script(wait_text)) resume();
}

/* The script starts once the program has its first web view. */
void script_start(void) {
    /* Only the first web view starts the script. */
    static BOOL started;
    if (started) return;
    started = TRUE;
    post_task(run_next, NULL);
}

/* ---- the loader's exports ------------------------------------------------------------------ */

#define BROWSER_VERSION L"131.0.2903.70"

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserExecutableFolder, LPWSTR* versionInfo) {
    (void)browserExecutableFolder;
    load_script();
    log_note("version-asked", NULL, NULL);
    if (versionInfo == NULL) return E_POINTER;
    *versionInfo = co_task_dup(BROWSER_VERSION);
    return S_OK;
}

STDAPI GetAvailableCoreWebView2BrowserVersionStringWithOptions(PCWSTR browserExecutableFolder,
                                                                ICoreWebView2EnvironmentOptions* environmentOptions,
                                                                LPWSTR* versionInfo) {
    (void)environmentOptions;
    return GetAvailableCoreWebView2BrowserVersionString(browserExecutableFolder, versionInfo);
}

/* Versions are compared part by part as numbers, so "131.0.2903.70" is less than "131.0.10000.1"
   because 2903 < 10000. A missing part reads as 0, so "1.2" equals "1.2.0". */
static int compare_versions(const wchar_t* one, const wchar_t* two) {
    while (*one != L'\0' || *two != L'\0') {
        wchar_t* end_one;
        wchar_t* end_two;
        const unsigned long a = wcstoul(one, &end_one, 10), b = wcstoul(two, &end_two, 10);
        if (a != b) return a < b ? -1 : 1;
        one = *end_one == L'.' ? end_one + 1 : end_one;
        two = *end_two == L'.' ? end_two + 1 : end_two;
        /* The loop stops when neither side advanced, for example at a character that is neither a
           digit nor a dot. */
        if (end_one == one && end_two == two) break;
    }
    return 0;
}

STDAPI CompareBrowserVersions(PCWSTR version1, PCWSTR version2, int* result) {
    if (version1 == NULL || version2 == NULL || result == NULL) return E_POINTER;
    *result = compare_versions(version1, version2);
    return S_OK;
}

/* This runs as a posted task or a timer task. It reports E_ACCESSDENIED with no environment, then
   drops the reference taken when the environment was asked for. */
static void environment_fails(void* handler_pointer) {
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler = handler_pointer;
    Line* line = log_begin("environment-completed");
    log_hresult(line, "result", E_ACCESSDENIED);
    log_end(line);
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Invoke(handler, E_ACCESSDENIED, NULL);
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Release(handler);
}

STDAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                                ICoreWebView2EnvironmentOptions* environmentOptions,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    (void)browserExecutableFolder;
    (void)environmentOptions;
    load_script();
    Line* line = log_begin("create-environment");
    log_wstr(line, "user_data_folder", userDataFolder);
    log_str(line, "scenario", scenario);
    log_end(line);
    if (handler == NULL) return E_POINTER;
    /* The reference keeps the handler alive for the posted and timer paths. In
       "environment-never-completes" it is never released. */
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_AddRef(handler);
    /* Once the script has played `environments-fail`, every later request fails this way, whatever
       the scenario. */
    if (strcmp(scenario, "environment-fails posted") == 0 || environments_fail) {
        post_task(environment_fails, handler);
    } else if (strcmp(scenario, "environment-fails timer") == 0) {
        timer_task(10, environment_fails, handler);
    } else if (strcmp(scenario, "environment-never-completes") == 0) {
        /* The handler is kept, as a runtime that hangs would keep it. */
    } else {
        if (strcmp(scenario, "controller-fails") == 0) browser_fail_controller();
        else if (strcmp(scenario, "document-script-fails") == 0) browser_fail_document_scripts();
        else if (strcmp(scenario, "controller-never-completes") == 0) browser_wait_controller_forever();
        else if (strcmp(scenario, "controller-aborted-when-destroyed") == 0) browser_abort_controller_when_destroyed();
        else if (strcmp(scenario, "succeeds") != 0) log_note("unknown-scenario", "scenario", scenario);
        const HRESULT created = create_environment(handler);
        /* On this path the handler's extra reference is released as soon as create_environment
           returns. */
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler_Release(handler);
        return created;
    }
    return S_OK;
}

STDAPI CreateCoreWebView2Environment(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    /* With all options NULL, the log shows "" as the user data folder. */
    return CreateCoreWebView2EnvironmentWithOptions(NULL, NULL, NULL, handler);
}
