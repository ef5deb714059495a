#pragma once

#include "behaviorevent.h"
#include "watchspec.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class DropRescanner;
class OwnFileFilter;
class QuarantineManager;
class YaraScanner;

// Judges dropped files with the YARA rules found at start-up: a match is
// quarantined and becomes a critical drop event, which the caller scores and
// announces. While the monitor runs it also judges programs executed from a
// watched folder and, through a DropRescanner, the files the live events
// missed; those matches arrive as found().
class DropScanner : public QObject
{
    Q_OBJECT

public:
    // Loads the rules (and warns when there are none). filter and store must
    // outlive the scanner.
    DropScanner(const OwnFileFilter &filter, QuarantineManager &store, QObject *parent = nullptr);
    ~DropScanner() override;

    QStringList ruleFilePaths() const;

    // Starts looking at the watched roots (canonical from now on); the
    // rescanner lives until stopLooking().
    void startLooking();
    void stopLooking();
    DropRescanner *rescanner() const { return looks.get(); }
    // The watched roots, canonical, while looking.
    const QList<WatchSpec> &roots() const { return watchRoots; }

    // The critical drop event when the event's file matched and was
    // quarantined; only drops, modifications and persistence installs are
    // scanned.
    std::optional<BehaviorEvent> scanDrop(const BehaviorEvent &event);
    // The same for the program of an execution, when the file its image
    // reaches (links followed, for the process where it still runs) lies in
    // a watched folder: scanned again only when its stamp changed since its
    // last scan.
    std::optional<BehaviorEvent> scanExecuted(const BehaviorEvent &event);

    // The stored path, or empty after a line saying why it failed.
    QString quarantineFile(const QString &path);

signals:
    void quarantined(QString quarantinedPath);
    // A match among the files the rescanner looked at, quarantined.
    void found(BehaviorEvent critical);

private:
    // A file found by a look the live events missed, or executed from a
    // watched folder: judged like a drop.
    std::optional<BehaviorEvent> scanFoundFile(
        const QString &path, EventCategory category, int pid, bool fresh);

    const OwnFileFilter &filter;
    QuarantineManager &store;
    YaraScanner *yara = nullptr;
    QList<WatchSpec> watchRoots;
    // Goes before the scanner whose rules it uses.
    std::unique_ptr<DropRescanner> looks;
};
