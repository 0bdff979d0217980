/* SPDX-License-Identifier: MIT */
/* Python's asyncio.create_subprocess_shell in an interpreter embedded once:
   `width` tasks, each awaiting one process after another (wait(), or
   communicate() on a PIPE for the output), in asyncio.run with the
   default event loop and child watcher. */
#include "jobs_peers.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdlib.h>
#include <string.h>

/* Runs batches of shell jobs through one Python coroutine function, compiled on the first call and
   kept for the life of the process. python_jobs starts the interpreter if batch_function is still
   NULL, then turns its C arguments into Python ones and blocks until the batch ends. The thread
   making the first call keeps the interpreter's lock, so later calls must come from that same
   thread. */
static PyObject *batch_function;

/* A lane takes its job by lowering left[0] before its first await, so no two lanes claim the same
   one. With total 5 and width 2, two lanes start and whichever finishes first takes the third job. */
static void start_interpreter(void)
{
    /* 0 keeps Python from installing its own signal handlers in the host process. */
    Py_InitializeEx(0);
    PyObject *globals = PyDict_New();
    if (globals == NULL ||
        PyRun_String("import asyncio\n"
                     "from asyncio.subprocess import DEVNULL, PIPE\n"
                     "async def lanes(command, expected, total, width):\n"
                     "    left = [total]\n"
                     "    async def lane():\n"
                     "        while left[0] > 0:\n"
                     "            left[0] -= 1\n"
                     "            if expected is None:\n"
                     "                p = await asyncio.create_subprocess_shell(\n"
                     "                    command, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL)\n"
                     "                await p.wait()\n"
                     "            else:\n"
                     "                p = await asyncio.create_subprocess_shell(\n"
                     "                    command, stdin=DEVNULL, stdout=PIPE, stderr=DEVNULL)\n"
                     "                out, _ = await p.communicate()\n"
                     "                if out != expected:\n"
                     "                    raise RuntimeError('output')\n"
                     "            if p.returncode != 0:\n"
                     "                raise RuntimeError('status')\n"
                     "    await asyncio.gather(*(lane() for _ in range(min(width, total))))\n"
                     "def batch(command, expected, total, width):\n"
                     "    asyncio.run(lanes(command, expected, total, width))\n",
                     Py_file_input, globals, globals) == NULL)
        abort();
    batch_function = PyDict_GetItemString(globals, "batch");
    if (batch_function == NULL)
        abort();
    /* The dictionary lookup only lends its reference; this one keeps the function alive between
       calls. */
    Py_INCREF(batch_function);
}

int python_jobs(const char *command, const char *expected, int total, int width)
{
    if (batch_function == NULL)
        start_interpreter();
    /* None selects the DEVNULL branch. y# builds bytes, the type communicate() returns; a str
       would never compare equal. */
    PyObject *done =
        expected == NULL
            ? PyObject_CallFunction(batch_function, "sOii", command, Py_None, total, width)
            : PyObject_CallFunction(batch_function, "sy#ii", command, expected,
                                    (Py_ssize_t)strlen(expected), total, width);
    /* One lane's exception passes through gather and asyncio.run, which cancels the other lanes.
       Printing it also clears the error state before the next call. */
    if (done == NULL) {
        PyErr_Print();
        return -1;
    }
    Py_DECREF(done);
    return 0;
}
