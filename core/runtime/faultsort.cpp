// velmor_runtime.core.runtime.faultsort: why a run ended abnormally.
#include "binding/constants.h"
#include "binding/module.h"

namespace {

using binding::Call;
using binding::Ref;
using binding::Str;

// The module's docstring, given to module_def in the definition at the end of the file.
constexpr const char kModuleDoc[] =
    "Pure failure classification algorithm.\n"
    "\n"
    "This module holds the algorithmic logic for classifying workflow failures\n"
    "from envelope data. It has no external dependencies (no Redis, no Django),\n"
    "so it can be used both by the runtime defaults and by the production recovery.\n"
    "\n"
    "Usage::\n"
    "\n"
    "    from velmor_runtime.core.runtime.faultsort import classify_failure\n"
    "\n"
    "    category = classify_failure(envelope_data)\n"
    "    # one of \"terminated_by_signal\", \"suspected_oom\", \"abnormal_exit\", \"unknown\"\n";

// The docstring of classify_failure, attached to the function through classify_spec.
constexpr const char kClassifyDoc[] =
    "Classify a workflow failure based on envelope data.\n"
    "\n"
    "Analyses the envelope's last event and memory usage to determine the likely\n"
    "cause of failure.\n"
    "\n"
    "Args:\n"
    "    envelope_data: Dict holding envelope state, typically with the keys\n"
    "        ``last_event`` (str, the last recorded event, e.g. \"signal_SIGTERM\")\n"
    "        and ``memory_rss_mb`` (int or str, resident memory in MB at failure time).\n"
    "\n"
    "Returns:\n"
    "    One of:\n"
    "    - \"terminated_by_signal\": the process received a signal (SIGTERM, SIGKILL, ...)\n"
    "    - \"suspected_oom\": a memory reading was recorded, pointing to the OOM killer\n"
    "    - \"abnormal_exit\": the process exited abnormally without a clear cause\n"
    "    - \"unknown\": no envelope data was available\n";

// Keys, method name and prefix that the classification reads, held at namespace scope so each call
// reuses them.
Str k_last_event{"last_event"};
Str k_memory_rss_mb{"memory_rss_mb"};
Str k_startswith{"startswith"};
Str k_signal_prefix{"signal_"};
Str k_empty{""};
// The four possible results; classify_failure hands back one of these objects through ref()
// instead of building a new str.
Str k_terminated_by_signal{"terminated_by_signal"};
Str k_suspected_oom{"suspected_oom"};
Str k_abnormal_exit{"abnormal_exit"};
Str k_unknown{"unknown"};

// `last_event.startswith("signal_")`, taken as a truth value.
int starts_with_signal(PyObject* last_event) {
    // An exact str is tested in C: direction -1 matches at the start, and the range covers the
    // whole string, so "signal_SIGTERM" gives true and "" gives false.
    if (PyUnicode_CheckExact(last_event))
        return PyUnicode_Tailmatch(last_event, k_signal_prefix, 0, PY_SSIZE_T_MAX, -1) > 0;
    // Any other object, a str subclass included, goes through its own startswith method as Python
    // code would; one without it, such as None, raises here and the error reaches the caller.
    Ref result = Ref::steal(PyObject_CallMethodOneArg(last_event, k_startswith, k_signal_prefix));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

// `int(memory_rss_mb) > 0`; -1 with an error set when the reading cannot be used.
int memory_above_zero(PyObject* envelope) {
    PyObject* found = PyDict_GetItemWithError(envelope, k_memory_rss_mb);  // borrowed
    // A missing key reads as the int 0, so it counts as no memory reading.
    if (!found) return PyErr_Occurred() ? -1 : 0;  // absent: the int 0
    Ref reading = Ref::borrow(found);
    // An exact int is used as it is; anything else passes through int(), so the str "512" becomes
    // 512, while "n/a" or None raises ValueError or TypeError.
    Ref megabytes = PyLong_CheckExact(found) ? reading : Ref::steal(PyNumber_Long(found));
    if (!megabytes) return -1;
    // An exact int needs only its sign; only an int subclass left by int() takes the comparison
    // with a real 0 below.
    if (PyLong_CheckExact(megabytes.get())) return _PyLong_Sign(megabytes.get()) > 0;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) return -1;
    return PyObject_RichCompareBool(megabytes.get(), zero.get(), Py_GT);
}

constexpr int classify_failure_line = __LINE__ + 1;
Ref classify_failure(const Call& call) {
    // An empty dict means no data and gives "unknown"; a non-empty dict with neither key still
    // ends as "abnormal_exit".
    PyObject* envelope = call[0];
    if (PyDict_GET_SIZE(envelope) == 0) return k_unknown.ref();

    PyObject* found = PyDict_GetItemWithError(envelope, k_last_event);  // borrowed
    if (!found && PyErr_Occurred()) return Ref();
    // A missing last_event counts as the empty string, which never starts with the prefix.
    Ref last_event = Ref::borrow(found ? found : k_empty.get());
    int signalled = starts_with_signal(last_event.get());
    if (signalled < 0) return Ref();
    // The signal test comes first: {"last_event": "signal_SIGKILL", "memory_rss_mb": 900} is
    // "terminated_by_signal", not "suspected_oom".
    if (signalled) return k_terminated_by_signal.ref();

    int oom = memory_above_zero(envelope);
    if (oom > 0) return k_suspected_oom.ref();
    if (oom < 0) {
        // Only a reading that int() cannot convert is forgiven and classified as "abnormal_exit";
        // any other error propagates to the caller.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
        PyErr_Clear();
    }
    return k_abnormal_exit.ref();
}

const binding::Param classify_params[] = {{.name = "envelope_data", .annotation = "dict"}};
const char* const classify_locals[] = {"last_event", "memory_mb"};
const binding::FunctionSpec classify_spec{
    .name = "classify_failure",
    .params = classify_params,
    .returns = "str",
    .doc = kClassifyDoc,
    .body = classify_failure,
    .locals = classify_locals,
    .line = classify_failure_line,
};

bool body(binding::ModuleBuilder& m) { return m.def(classify_spec); }

binding::ModuleDefinition definition{
    .def = binding::module_def("faultsort", kModuleDoc),
    .full_name = "velmor_runtime.core.runtime.faultsort",
    .source_file = "core/runtime/faultsort.cpp",
    .body = body,
};

}  // namespace

// Python imports the extension through the function named PyInit_ followed by the module name,
// here faultsort.
PyMODINIT_FUNC PyInit_faultsort() { return binding::init_module(definition); }
