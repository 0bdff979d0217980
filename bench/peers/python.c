/* SPDX-License-Identifier: MIT */
/* Python's subprocess.run, in an interpreter embedded once: /bin/sh -c with
   every standard stream on DEVNULL and the defaults otherwise (close_fds).
   Each call takes the interpreter's lock, which subprocess.run lets go of
   while the child runs. */
#include "peers.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <stdlib.h>

static PyObject *run_function;
static pthread_once_t started = PTHREAD_ONCE_INIT;

static void start_interpreter(void)
{
    Py_InitializeEx(0);
    PyObject *globals = PyDict_New();
    if (globals == NULL ||
        PyRun_String(
            "import subprocess\n"
            "def run(command):\n"
            "    return subprocess.run(['/bin/sh', '-c', command],\n"
            "                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,\n"
            "                          stderr=subprocess.DEVNULL).returncode\n",
            Py_file_input, globals, globals) == NULL)
        abort();
    run_function = PyDict_GetItemString(globals, "run");
    if (run_function == NULL)
        abort();
    Py_INCREF(run_function);
    /* Let go of the lock the start took: every call takes it again. */
    (void)PyEval_SaveThread();
}

int python_subprocess_run(char *command)
{
    (void)pthread_once(&started, start_interpreter);
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject *code = PyObject_CallFunction(run_function, "s", command);
    const int status = code != NULL ? (int)PyLong_AsLong(code) : -1;
    Py_XDECREF(code);
    PyGILState_Release(state);
    return status;
}
