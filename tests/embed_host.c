/* A small program embedding CPython, for the import tests: `embed_host -c CODE [ARG...]` runs CODE
 * in __main__ with sys.argv ["-c", ARG...], like `python -c`. PYTHONPATH and the other PYTHON*
 * variables work as for python.
 *
 * Linked with --export-dynamic, it puts its own Py_GetVersion, PyObject_SetAttrString,
 * PyInterpreterState_GetDict, PyModule_Create2 and PyType_Ready ahead of libpython's, so the
 * extension module binds to them. They forward to the real functions (dlsym(RTLD_NEXT)) unless one
 * of these variables, read at each call, asks otherwise; Python code in the host sets them through
 * os.environ between imports:
 *
 *   EMBED_HOST_VERSION      Py_GetVersion returns this string instead (only once the interpreter
 *                           is initialised, so sys.version stays the real one).
 *   EMBED_HOST_FAIL         setting this attribute on the module named "keldrin" fails with
 *                           RuntimeError("forced failure"), raised from Python code so that it
 *                           carries a traceback.
 *   EMBED_HOST_PLANT_ON     when the module named "keldrin" is given this attribute, first give it
 *   EMBED_HOST_PLANT        the attribute EMBED_HOST_PLANT (value "planted"), and keep the module
 *                           as builtins.planted_module, so it stays usable after a failed import.
 *   EMBED_HOST_FAIL_CALL    one of PyInterpreterState_GetDict, PyModule_Create2 and PyType_Ready:
 *                           every call of it fails as it does when memory runs out. GetDict returns
 *                           null with no error set, as CPython's does; the other two set
 *                           MemoryError, or nothing with EMBED_HOST_FAIL_SILENTLY set.
 *
 * Read once, at start:
 *
 *   EMBED_HOST_AT_EXIT      Python code run by a C atexit handler registered before the interpreter
 *                           starts. The host then ends with exit() and no Py_Finalize, so the handler
 *                           runs last, after the exit clean-up of every library loaded since.
 *
 * Exit status: 0, or 1 if CODE (or the at-exit code) raised, 120 if finalising fails (as python), 2
 * for a bad command line.
 */

#include <Python.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int initialized;
static char *atExitCode;

static void *next(const char *name) {
    void *function = dlsym(RTLD_NEXT, name);
    if (function == NULL) {
        fprintf(stderr, "embed_host: no %s after the host: %s\n", name, dlerror());
        abort();
    }
    return function;
}

const char *Py_GetVersion(void) {
    static const char *(*real)(void);
    const char *forced = getenv("EMBED_HOST_VERSION");
    if (initialized && forced != NULL) {
        return forced;
    }
    if (real == NULL) {
        real = (const char *(*)(void))next("Py_GetVersion");
    }
    return real();
}

static int isKeldrin(PyObject *object) {
    if (object == NULL || !PyModule_Check(object)) {
        return 0;
    }
    /* Borrowed and error-free: this runs for every module attribute libpython sets, too. */
    PyObject *name = PyDict_GetItemString(PyModule_GetDict(object), "__name__");
    return name != NULL && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "keldrin") == 0;
}

static int variableIs(const char *variable, const char *value) {
    const char *wanted = getenv(variable);
    return wanted != NULL && strcmp(wanted, value) == 0;
}

static void forceFailure(void) {
    PyObject *globals = PyDict_New();
    if (globals != NULL) {
        PyObject *result = PyRun_String("raise RuntimeError('forced failure')", Py_file_input, globals, globals);
        Py_XDECREF(result);
        Py_DECREF(globals);
    }
}

int PyObject_SetAttrString(PyObject *object, const char *name, PyObject *value) {
    static int (*real)(PyObject *, const char *, PyObject *);
    if (real == NULL) {
        real = (int (*)(PyObject *, const char *, PyObject *))next("PyObject_SetAttrString");
    }
    if (isKeldrin(object)) {
        if (variableIs("EMBED_HOST_FAIL", name)) {
            forceFailure();
            return -1;
        }
        const char *plant = getenv("EMBED_HOST_PLANT");
        if (plant != NULL && variableIs("EMBED_HOST_PLANT_ON", name)) {
            PyObject *planted = PyUnicode_FromString("planted");
            int status = planted == NULL ? -1 : real(object, plant, planted);
            Py_XDECREF(planted);
            if (status != 0 || PyDict_SetItemString(PyEval_GetBuiltins(), "planted_module", object) != 0) {
                return -1;
            }
        }
    }
    return real(object, name, value);
}

static int failing(const char *function) {
    if (!initialized || !variableIs("EMBED_HOST_FAIL_CALL", function)) {
        return 0;
    }
    if (strcmp(function, "PyInterpreterState_GetDict") != 0 && getenv("EMBED_HOST_FAIL_SILENTLY") == NULL) {
        PyErr_NoMemory();
    }
    return 1;
}

PyObject *PyInterpreterState_GetDict(PyInterpreterState *interpreter) {
    static PyObject *(*real)(PyInterpreterState *);
    if (real == NULL) {
        real = (PyObject * (*)(PyInterpreterState *)) next("PyInterpreterState_GetDict");
    }
    return failing("PyInterpreterState_GetDict") ? NULL : real(interpreter);
}

PyObject *PyModule_Create2(PyModuleDef *definition, int apiVersion) {
    static PyObject *(*real)(PyModuleDef *, int);
    if (real == NULL) {
        real = (PyObject * (*)(PyModuleDef *, int)) next("PyModule_Create2");
    }
    return failing("PyModule_Create2") ? NULL : real(definition, apiVersion);
}

int PyType_Ready(PyTypeObject *type) {
    static int (*real)(PyTypeObject *);
    if (real == NULL) {
        real = (int (*)(PyTypeObject *))next("PyType_Ready");
    }
    return failing("PyType_Ready") ? -1 : real(type);
}

/* Output written by Python code is in its own buffers; nothing flushes them without Py_Finalize. */
static void flushPython(void) {
    PyRun_SimpleString("import sys\nsys.stdout.flush()\nsys.stderr.flush()\n");
    fflush(NULL);
}

static void runAtExit(void) {
    int status = PyRun_SimpleString(atExitCode);
    flushPython();
    if (status != 0) {
        _exit(1);
    }
}

int main(int argc, char **argv) {
    if (argc < 3 || strcmp(argv[1], "-c") != 0) {
        fprintf(stderr, "usage: %s -c CODE [ARG...]\n", argv[0]);
        return 2;
    }
    const char *atExit = getenv("EMBED_HOST_AT_EXIT");
    if (atExit != NULL) {
        atExitCode = strdup(atExit);
        if (atExitCode == NULL || atexit(runAtExit) != 0) {
            return 2;
        }
    }

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    const char *code = argv[2];
    argv[2] = argv[1]; /* sys.argv is then "-c" and the ARGs, as with python -c */
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, argv[0]);
    if (!PyStatus_Exception(status)) {
        status = PyConfig_SetBytesArgv(&config, argc - 2, argv + 2);
    }
    if (!PyStatus_Exception(status)) {
        status = Py_InitializeFromConfig(&config);
    }
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        Py_ExitStatusException(status);
    }
    initialized = 1;

    int failed = PyRun_SimpleString(code) != 0;
    if (atExitCode != NULL) {
        flushPython();
        exit(failed);
    }
    if (Py_FinalizeEx() < 0) {
        return 120;
    }
    return failed;
}
