/*
 * Runs one persistence sweep in a local event loop, then prints each entry of the resulting model
 * and, if a format was asked for, exports a report. The sweepCompleted handler prints totals,
 * records ExitFlagged when anything is malicious, and quits the loop. Rows are read only after the
 * loop returns. A failed export returns ExitExportFailed in place of the sweep's code.
 */
#include "commands.h"

#include "persistencecontroller.h"
#include "persistenceentrymodel.h"
#include "textescape.h"

#include <QAbstractItemModel>
#include <QDebug>
#include <QEventLoop>

namespace {

QString shortHash(const QString &sha256)
{
    // Prints "-" when there is no hash; otherwise the first 16 characters, so a 64-digit SHA-256
    // shows as its first 16.
    if (sha256.isEmpty())
        return QStringLiteral("-");
    return sha256.size() > 16 ? sha256.left(16) : sha256;
}

void printRows(const QAbstractItemModel &model)
{
    // Only column 0 is read; every field comes from a custom role on that one index.
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        const auto text = [&](int role) { return model.data(index, role).toString(); };
        // Names and paths come from files anyone may have planted: control
        // characters must not forge lines. One multi-argument arg() keeps a
        // "%1" inside them literal.
        const QString note = text(PersistenceEntryModel::NoteRole);
        qInfo().noquote()
            << QStringLiteral("  [%1] %2 (%3) status=%4 pid=%5 sha=%6%7")
                   .arg(escapeControlChars(text(PersistenceEntryModel::LocationTypeRole)),
                       escapeControlChars(text(PersistenceEntryModel::NameRole)),
                       escapeControlChars(text(PersistenceEntryModel::FilePathRole)),
                       escapeControlChars(text(PersistenceEntryModel::StatusRole)),
                       QString::number(model.data(index, PersistenceEntryModel::PidRole).toInt()),
                       shortHash(text(PersistenceEntryModel::Sha256Role)),
                       note.isEmpty() ? QString()
                                      : QStringLiteral(" note=") + escapeControlChars(note));
    }
}

} // namespace

int runPersistenceCommand(const QString &reportFormat, const QString &exportPath)
{
    PersistenceController controller;
    QEventLoop loop;
    int exitCode = ExitDone;

    // Runs inside the scanner's delivery: print, note the result, leave the loop.
    QObject::connect(&controller, &PersistenceController::sweepCompleted, &loop, [&] {
        qInfo().noquote() << QStringLiteral("Persistence sweep complete: %1 entries, %2 flagged")
                                 .arg(controller.totalEntries())
                                 .arg(controller.maliciousCount());
        // Any malicious entry makes the command exit ExitFlagged even if printing and export
        // succeed.
        if (controller.maliciousCount() > 0)
            exitCode = ExitFlagged;
        loop.quit();
    });
    controller.startSweep();
    // Blocks until the sweepCompleted handler calls quit.
    loop.exec();

    // entries() may be null, in which case no results section is printed.
    if (const QAbstractItemModel *model = controller.entries()) {
        qInfo().noquote() << "";
        qInfo().noquote() << "Results:";
        printRows(*model);
    }

    // Without --json or --html the sweep's own code is returned and no file is written.
    if (reportFormat.isEmpty())
        return exitCode;
    const QString error = controller.exportReport(reportFormat, exportPath);
    // exportReport returns an empty string on success and the reason otherwise.
    if (!error.isEmpty()) {
        qCritical().noquote() << "Export failed:" << escapeControlChars(error);
        return ExitExportFailed;
    }
    qInfo().noquote()
        << QStringLiteral("Forensic report written to %1").arg(escapeControlChars(exportPath));
    return exitCode;
}
