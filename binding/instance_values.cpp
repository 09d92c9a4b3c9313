/*
 * Decides once per process whether the attribute values of 3.11 class instances can be read and
 * replaced directly in the values array beside each object, and answers slot questions about a
 * type's shared keys. init_inline_values first checks the environment variable and the running
 * version. It then runs a probe that builds a fresh class and compares each direct read and write
 * against PyObject_GetAttr, the type version tag and a materialised __dict__. Only a fully passing
 * probe sets detail::inline_values_on. shared_keys_length and shared_key_index walk the 3.11 keys
 * layout through KeysHead and entries, and return -1 when the type does not qualify; outside a
 * 3.11 build all three functions are stubs.
 */
#include "binding/instance_values.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VELMOR_COMPILED_PY_MAJOR
// Without an explicit target version the build takes the headers' own version, so the 3.11 test
// below follows the headers.
#define VELMOR_COMPILED_PY_MAJOR PY_MAJOR_VERSION
#define VELMOR_COMPILED_PY_MINOR PY_MINOR_VERSION
#endif

#if VELMOR_COMPILED_PY_MAJOR == 3 && VELMOR_COMPILED_PY_MINOR == 11 && PY_VERSION_HEX >= 0x030B0000 && \
    PY_VERSION_HEX < 0x030C0000 && !defined(Py_LIMITED_API)
// Set only when the target version and the headers are both 3.11 and the full, non-limited API is
// in use, because the code below reads private layouts such as ht_cached_keys.
#define VELMOR_INLINE_VALUES 1
#endif

namespace binding {
namespace detail {
// Defined outside the 3.11 branch so inline_values_enabled() links in every build; it stays false
// unless the probe passes.
bool inline_values_on = false;
}

#ifdef VELMOR_INLINE_VALUES
namespace {

// Set once a final answer exists; a probe stopped by an error leaves it false, so a later call
// runs the probe again.
bool checked = false;

// The head of 3.11's dict keys table; the index table follows it, then the
// entries. Shared keys hold names only: the values live in each instance.
struct KeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
// The kind value that shared_keys accepts as split keys; any other kind makes it reject the type.
constexpr std::uint8_t kSplitKind = 2;

struct KeyEntry {
    PyObject* key;
    PyObject* value;
};

// Accepts only a heap type that has a managed dict, GC and split cached keys; any failed condition
// gives nullptr, which the public functions turn into -1.
const KeysHead* shared_keys(PyTypeObject* type) {
    constexpr unsigned long needed = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_HAVE_GC;
    if ((type->tp_flags & needed) != needed) return nullptr;
    auto* keys = reinterpret_cast<const KeysHead*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    if (!keys || keys->kind != kSplitKind) return nullptr;
    return keys;
}

// The index table takes 1 << log2_index_bytes bytes right after the head, so with log2_index_bytes
// 3 the entries start 8 bytes past the end of KeysHead.
const KeyEntry* entries(const KeysHead* keys) {
    const char* indices = reinterpret_cast<const char*>(keys) + sizeof(KeysHead);
    return reinterpret_cast<const KeyEntry*>(indices + (std::size_t{1} << keys->log2_index_bytes));
}

bool switched_off_by_environment() {
    const char* value = std::getenv("VELMOR_GENERIC_ATTRIBUTES");
    // Any non-empty value other than "0" switches the tier off, so "1" and "yes" both do; an
    // unset, empty or "0" value leaves the decision to the other checks.
    return value && *value && std::strcmp(value, "0") != 0;
}

bool running_311() {
    int major = 0, minor = 0;
    // Tests the running interpreter rather than the headers, so a 3.11 build loaded by another
    // version stays off.
    return std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) == 2 && major == 3 && minor == 11;
}

// The probe: a fresh class, two instances, and every answer of the tier
// held against the attribute protocol's.
bool layout_answers_as_getattr() {
    Ref name = Ref::steal(PyUnicode_FromString("_VelmorLayoutProbe"));
    if (!name) return false;
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) return false;
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return false;
    Ref cls = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), name.get(),
                                                      bases.get(), ns.get(), nullptr));
    if (!cls) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls.get());
    // The probe class must use the generic attribute protocol and have split keys, or the slot
    // reads below would not reflect its attributes.
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr ||
        !shared_keys(type))
        return false;

    Ref first = Ref::steal(PyUnicode_InternFromString("first"));
    if (!first) return false;
    Ref second = Ref::steal(PyUnicode_InternFromString("second"));
    if (!second) return false;
    Ref one = Ref::steal(PyLong_FromLong(1001));
    if (!one) return false;
    Ref two = Ref::steal(PyFloat_FromDouble(2.5));
    if (!two) return false;
    Ref three = Ref::steal(PyUnicode_FromString("three"));
    if (!three) return false;
    Ref obj = Ref::steal(PyObject_CallNoArgs(cls.get()));
    if (!obj) return false;
    Ref other = Ref::steal(PyObject_CallNoArgs(cls.get()));
    if (!other) return false;
    if (PyObject_SetAttr(obj.get(), first.get(), one.get()) < 0 ||
        PyObject_SetAttr(obj.get(), second.get(), two.get()) < 0)
        return false;

    // The probe expects first at slot 0, second at slot 1 and exactly two keys; the untouched
    // second instance shares those slots but must hold nullptr in both.
    Py_ssize_t i = shared_key_index(type, first.get());
    Py_ssize_t j = shared_key_index(type, second.get());
    PyObject** values = instance_values(obj.get());
    PyObject** other_values = instance_values(other.get());
    if (i != 0 || j != 1 || shared_keys_length(type) != 2 || !values || !other_values) return false;
    if (values[i] != one.get() || values[j] != two.get() || other_values[i] || other_values[j]) return false;

    // A replaced value is what getattr answers, and its reference moved.
    Py_ssize_t before = Py_REFCNT(one.get());
    // Replaces the slot the way the tier does: the new reference is taken before the old one is
    // dropped, and the old value's count must then fall by exactly one.
    PyObject* old = values[i];
    values[i] = Py_NewRef(three.get());
    Py_DECREF(old);
    Ref seen = Ref::steal(PyObject_GetAttr(obj.get(), first.get()));
    if (seen.get() != three.get() || Py_REFCNT(one.get()) != before - 1) return false;

    // The version tag: valid after a lookup, changed when the class changes.
    if (!_PyType_Lookup(type, first.get()) && PyErr_Occurred()) return false;
    // _PyType_Lookup has just run, so a valid nonzero tag is expected; setting a class attribute
    // must then change the tag, or the probe fails.
    unsigned int tag = type->tp_version_tag;
    if (!(type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || tag == 0) return false;
    if (PyObject_SetAttr(cls.get(), second.get(), one.get()) < 0) return false;
    if (type->tp_version_tag == tag) return false;

    // A real dict takes the values over: the instance has none left.
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
    // Materialising __dict__ must move the values into the dict and leave instance_values
    // returning nullptr, the case its callers must handle.
    if (!dict || instance_values(obj.get()) || PyDict_GetItemWithError(dict.get(), first.get()) != three.get())
        return false;
    return true;
}

}  // namespace

void init_inline_values() noexcept {
    if (checked) return;
    // Both outcomes are final, so checked is set and the probe never runs.
    if (switched_off_by_environment() || !running_311()) {
        checked = true;
        return;
    }
    PyObject *type, *value, *traceback;
    // Sets aside any error already pending, so the probe starts clean and the caller's error
    // survives the PyErr_Clear of whatever the probe raised.
    PyErr_Fetch(&type, &value, &traceback);
    detail::inline_values_on = layout_answers_as_getattr();
    // A probe cut short by an error (no memory, say) gave no answer: the tier
    // stays off, and the next import asks again.
    checked = detail::inline_values_on || !PyErr_Occurred();
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

Py_ssize_t shared_keys_length(PyTypeObject* type) noexcept {
    const KeysHead* keys = shared_keys(type);
    return keys ? keys->nentries : -1;
}

Py_ssize_t shared_key_index(PyTypeObject* type, PyObject* name) noexcept {
    const KeysHead* keys = shared_keys(type);
    if (!keys) return -1;
    const KeyEntry* table = entries(keys);
    // Compares pointers only, so name must be the very object stored as the key, like the interned
    // strings the probe uses; an equal but distinct string gives -1.
    for (Py_ssize_t i = 0; i < keys->nentries; ++i)
        if (table[i].key == name) return i;
    return -1;
}

#else  // not compiled for 3.11: the tier does not exist

// The stubs keep the same interface: no probe runs, the flag stays false and both lookups answer
// -1.
void init_inline_values() noexcept {}
Py_ssize_t shared_keys_length(PyTypeObject*) noexcept { return -1; }
Py_ssize_t shared_key_index(PyTypeObject*, PyObject*) noexcept { return -1; }

#endif

}  // namespace binding
