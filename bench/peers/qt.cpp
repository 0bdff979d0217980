// SPDX-License-Identifier: MIT
// Qt's QProcess::execute: the child's output goes where the caller's goes
// (the harness's output is a file, and "true" writes nothing).
#include "peers.h"

#include <QProcess>
#include <QStringList>

extern "C" int qt_execute(char *command)
{
    const int code = QProcess::execute(QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QString::fromUtf8(command)});
    return code < 0 ? -1 : code;
}
