// Quarantines argv[1] under the program's own identity (the tests start it as
// an unprivileged user) and prints the stored path; exit 1 when nothing was
// stored (and why on standard error).
#include "quarantinemanager.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The store location follows from these names, as in scanctl.
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvel"));
    QCoreApplication::setApplicationName(QStringLiteral("Halvane"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: quarantinestore <file>\n");
        return 2;
    }
    QString failure;
    const QString stored
        = QuarantineManager().quarantine(QString::fromLocal8Bit(argv[1]), &failure);
    std::printf("%s\n", stored.toLocal8Bit().constData());
    if (stored.isEmpty())
        std::fprintf(stderr, "not stored: %s\n", failure.toLocal8Bit().constData());
    return stored.isEmpty() ? 1 : 0;
}
