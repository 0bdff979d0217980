/* SPDX-License-Identifier: MIT */
/* Python's subprocess.run, in an interpreter embedded once: /bin/sh -c with
   every standard stream on DEVNULL and the defaults otherwise (close_fds),
   or with capture_output=True (standard output and error on pipes).
   Each call takes the interpreter's lock, which subprocess.run lets go of
   while the child runs. */
#include "peers.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>
#include <stdlib.h>

static PyObject *run_function;
static PyObject *capture_function;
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
            "                          stderr=subprocess.DEVNULL).returncode\n"
            "def capture(command):\n"
            "    done = subprocess.run(['/bin/sh', '-c', command],\n"
            "                          stdin=subprocess.DEVNULL, capture_output=True)\n"
            "    return done.returncode, len(done.stdout)\n",
            Py_file_input, globals, globals) == NULL)
        abort();
    run_function = PyDict_GetItemString(globals, "run");
    if (run_function == NULL)
        abort();
    Py_INCREF(run_function);
    capture_function = PyDict_GetItemString(globals, "capture");
    if (capture_function == NULL)
        abort();
    Py_INCREF(capture_function);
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

int python_subprocess_capture(char *command, size_t *bytes)
{
    (void)pthread_once(&started, start_interpreter);
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject *done = PyObject_CallFunction(capture_function, "s", command);
    int status = -1;
    Py_ssize_t length = 0;
    if (done != NULL && PyArg_ParseTuple(done, "in", &status, &length))
        *bytes = (size_t)length;
    else
        status = -1;
    Py_XDECREF(done);
    PyGILState_Release(state);
    return status;
}
