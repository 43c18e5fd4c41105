/* COM objects with C vtables: reference counting, QueryInterface from a list of IIDs, and the
 * stubs that fill every slot the stand-in does not play. */
#include "standin.h"

#include <stdlib.h>

/* Which vtable belongs to which interface, for the log of calls that are not played. */
static struct {
    const void* vtbl;
    const char* name;
} names[64];
static int name_count;

static HRESULT not_implemented(void* self, int slot) {
    const void* vtbl = *(const void* const*)self;
    const char* name = "?";
    for (int i = 0; i < name_count; ++i)
        if (names[i].vtbl == vtbl) name = names[i].name;
    Line* line = log_begin("not-implemented");
    log_str(line, "interface", name);
    log_int(line, "slot", slot);
    log_end(line);
    return E_NOTIMPL;
}

/* A COM method takes its object first; on x64 the caller clears whatever else it passed, so
 * one stub per slot serves every signature. */
#define STUB(n) \
    static HRESULT STDMETHODCALLTYPE stub_##n(void* self) { return not_implemented(self, 0x##n); }
#define STUBS(h) \
    STUB(h##0) STUB(h##1) STUB(h##2) STUB(h##3) STUB(h##4) STUB(h##5) STUB(h##6) STUB(h##7) \
    STUB(h##8) STUB(h##9) STUB(h##a) STUB(h##b) STUB(h##c) STUB(h##d) STUB(h##e) STUB(h##f)
STUBS(0) STUBS(1) STUBS(2) STUBS(3) STUBS(4) STUBS(5) STUBS(6) STUBS(7)
#define REF(n) (Slot) stub_##n,
#define REFS(h) \
    REF(h##0) REF(h##1) REF(h##2) REF(h##3) REF(h##4) REF(h##5) REF(h##6) REF(h##7) \
    REF(h##8) REF(h##9) REF(h##a) REF(h##b) REF(h##c) REF(h##d) REF(h##e) REF(h##f)
static const Slot stubs[] = {REFS(0) REFS(1) REFS(2) REFS(3) REFS(4) REFS(5) REFS(6) REFS(7)};

static HRESULT STDMETHODCALLTYPE object_query_interface(void* self, REFIID iid, void** out) {
    if (out == NULL) return E_POINTER;
    const Object* object = self;
    BOOL known = IsEqualIID(iid, &IID_IUnknown);
    for (const IID* const* each = object->iids; !known && *each != NULL; ++each) known = IsEqualIID(iid, *each);
    *out = known ? self : NULL;
    if (!known) return E_NOINTERFACE;
    object_add_ref(self);
    return S_OK;
}

ULONG object_add_ref(void* self) { return (ULONG)InterlockedIncrement(&((Object*)self)->refs); }

ULONG object_release(void* self) {
    Object* object = self;
    const LONG left = InterlockedDecrement(&object->refs);
    if (left == 0) {
        if (object->destroy != NULL) object->destroy(object);
        free(object);
    }
    return (ULONG)left;
}

static ULONG STDMETHODCALLTYPE unknown_add_ref(void* self) { return object_add_ref(self); }
static ULONG STDMETHODCALLTYPE unknown_release(void* self) { return object_release(self); }

void vtable_fill(void* vtbl, size_t size, const char* name) {
    Slot* slots = vtbl;
    const size_t count = size / sizeof(Slot);
    if (count > sizeof stubs / sizeof stubs[0]) abort();
    for (size_t i = 0; i < count; ++i) slots[i] = stubs[i];
    slots[0] = (Slot)object_query_interface;
    slots[1] = (Slot)unknown_add_ref;
    slots[2] = (Slot)unknown_release;
    if (name_count < (int)(sizeof names / sizeof names[0])) {
        names[name_count].vtbl = vtbl;
        names[name_count++].name = name;
    }
}

void* object_new(size_t size, const void* vtbl, const IID* const* iids, void (*destroy)(Object*)) {
    Object* object = calloc(1, size);
    object->vtbl = vtbl;
    object->refs = 1;
    object->iids = iids;
    object->destroy = destroy;
    return object;
}
