// SPDX-License-Identifier: MIT
// Qt's QProcess::execute: the child's output goes where the caller's goes
// (the harness's output is a file, and "true" writes nothing); and a
// QProcess whose output is read once it has finished, the other two
// streams on the null device.
#include "peers.h"

#include <QProcess>
#include <QStringList>

extern "C" int qt_execute(char *command)
{
    const int code = QProcess::execute(QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QString::fromUtf8(command)});
    return code < 0 ? -1 : code;
}

extern "C" int qt_process_capture(char *command, size_t *bytes)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(command)});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    *bytes = static_cast<size_t>(process.readAllStandardOutput().size());
    return process.exitCode();
}
